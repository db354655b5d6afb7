#include "game/subordinate_mod.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void SubordinateBeforeFrame(void) {}
bool SubordinateEnabled(void) { return false; }
void SubordinateObserve(Ppu *, int, void *) {}

// FIXME: registers nothing until the mod is built.
void register_subordinate(void) {}
