#include "game/boss_rush_results.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void BossRushResultsBeforeFrame(void) {}
void BossRushResultsAfterFrame(void) {}
void BossRushResultsDraw(void) {}
void BossRushResultsReset(void) {}
