#include "game/normal_coop_mod.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void NormalCoopBeforeFrame(void) {}
void NormalCoopAfterFrame(void) {}
void NormalCoopReset(void) {}
