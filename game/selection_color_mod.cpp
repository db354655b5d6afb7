#include "game/selection_color_mod.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void SelectionColorBeforeFrame(void) {}
void SelectionColorAfterFrame(void) {}
bool SelectionColorEnabled(void) { return false; }
void SelectionColorObserve(Ppu *, int, void *) {}
void SelectionColorReset(void) {}
