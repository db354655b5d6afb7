#include "game/infinite_lives_mod.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void InfiniteLivesBeforeFrame(void) {}
void InfiniteLivesAfterFrame(void) {}
void InfiniteLivesReset(void) {}
