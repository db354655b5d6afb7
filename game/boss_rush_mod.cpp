#include "game/boss_rush_mod.h"

#include "game/game_rtl.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void BossRushBeforeFrame(void) {}
void BossRushAfterFrame(void) {}
void BossRushDraw(void) {}
void BossRushReset(void) {}
bool BossRushActive(void) { return false; }
bool BossRushSnapshotsAllowed(void) { return true; }
bool BossRushEnabled(void) { return false; }
void BossRushQuitToTitle(void) {}

// FIXME: registers nothing until the mod is built.
void register_boss_rush(void) {}

// FIXME: until the mod is built its block carries the starting values and a
// load checks only the tag.
void BossRushSave(RtlStateStream *s) {
  static const uint8_t block[12] = {};
  GameBlockSave(s, "BRSH", block, sizeof(block));
}

void BossRushLoad(RtlStateStream *s, uint32_t) {
  uint8_t body[12];
  if (!GameBlockAbsent(s)) GameBlockLoad(s, "BRSH", body, sizeof(body));
}

// FIXME: false until the mod is built.
bool BossRushTitleMenu(void) { return false; }
