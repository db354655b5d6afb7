#include "game/gold_battle_mod.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void GoldBattleBeforeFrame(void) {}
void GoldBattleReset(void) {}
