#include "game/infinite_time_mod.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void InfiniteTimeBeforeFrame(void) {}
void InfiniteTimeReset(void) {}
