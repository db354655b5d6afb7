#include "game/battle_variants_mod.h"

#include "game/game_rtl.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void BattleVariantsBeforeFrame(void) {}
void BattleVariantsAfterFrame(void) {}
void BattleVariantsDraw(void) {}
void BattleVariantsReset(void) {}

// FIXME: registers nothing until the mod is built.
void register_battle_variants(void) {}

// FIXME: until the mod is built its block carries the starting values and a
// load checks only the tag.
void BattleVariantsSave(RtlStateStream *s) {
  static const uint8_t block[17] = {};
  GameBlockSave(s, "BVAR", block, sizeof(block));
}

void BattleVariantsLoad(RtlStateStream *s, uint32_t) {
  uint8_t body[6], tail[11];
  if (GameBlockAbsent(s) || !GameBlockLoad(s, "BVAR", body, sizeof(body))) return;
  GameBlockLoadTail(s, tail, sizeof(tail));
}
