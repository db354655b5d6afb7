#include "game/boss_rush_mod.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void BossRushBeforeFrame(void) {}
void BossRushAfterFrame(void) {}
void BossRushDraw(void) {}
void BossRushReset(void) {}
bool BossRushSnapshotsAllowed(void) { return true; }
