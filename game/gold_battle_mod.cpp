#include "game/gold_battle_mod.h"

#include "game/game_rtl.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void GoldBattleBeforeFrame(void) {}
void GoldBattleReset(void) {}

// FIXME: registers nothing until the mod is built.
void register_gold_battle(void) {}

// FIXME: until the mod is built its block carries the starting values and a
// load checks only the tag.
void GoldBattleSave(RtlStateStream *s) {
  static const uint8_t block[31] = {};
  GameBlockSave(s, "GLD1", block, sizeof(block));
}

void GoldBattleLoad(RtlStateStream *s, uint32_t) {
  uint8_t body[31];
  if (!GameBlockAbsent(s)) GameBlockLoad(s, "GLD1", body, sizeof(body));
}

// FIXME: false until the mod is built.
bool GoldBattleHyper(void) { return false; }
