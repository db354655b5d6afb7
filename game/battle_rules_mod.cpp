#include "game/battle_rules_mod.h"

#include "game/game_rtl.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void BattleRulesBeforeFrame(void) {}
void BattleRulesAfterFrame(void) {}
void BattleRulesPrepareDraw(void) {}
void BattleRulesFinishDraw(void) {}
void BattleRulesDraw(void) {}
void BattleRulesReset(void) {}

// FIXME: registers nothing until the mod is built.
void register_battle_rules(void) {}

// FIXME: until the mod is built its block carries the starting values and a
// load checks only the tag.

void BattleRulesSave(RtlStateStream *s) {
  // Instant start on, a non-zero rng word at 27 and throw range 3 at 36.
  uint8_t block[57] = {1};
  block[27] = 1;
  block[36] = 3;
  GameBlockSave(s, "RBRS", block, sizeof(block));
}

void BattleRulesLoad(RtlStateStream *s, uint32_t) {
  uint8_t body[35], tail[22];
  if (GameBlockAbsent(s) || !GameBlockLoad(s, "RBRS", body, sizeof(body))) return;
  GameBlockLoadTail(s, tail, sizeof(tail));
}

// FIXME: closed, and nothing to write, until the mod is built.
bool BattleRulesPageOpen(void) { return false; }
void BattleRulesApplyText(Ppu *) {}
