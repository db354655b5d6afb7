#include "game/normal_hud_mod.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void NormalHudBeforeFrame(void) {}
bool NormalHudEnabled(void) { return false; }
void NormalHudObserve(Ppu *, int, void *) {}
void NormalHudReset(void) {}

// FIXME: registers nothing until the mod is built.
void register_normal_hud(void) {}
