#include "game/normal_coop_mod.h"

#include "game/game_rtl.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void NormalCoopBeforeFrame(void) {}
void NormalCoopAfterFrame(void) {}
void NormalCoopReset(void) {}

// FIXME: registers nothing until the mod is built.
void register_normal_coop(void) {}

// FIXME: until the mod is built its block carries the starting values and a
// load checks only the tag.
void NormalCoopSave(RtlStateStream *s) {
  static const uint8_t block[87] = {1, 0, 0, 0, 1};  // count 1, active mask 1
  GameBlockSave(s, "NCP1", block, sizeof(block));
}

void NormalCoopLoad(RtlStateStream *s, uint32_t) {
  uint8_t body[36], tail[51];
  if (GameBlockAbsent(s) || !GameBlockLoad(s, "NCP1", body, sizeof(body))) return;
  GameBlockLoadTail(s, tail, sizeof(tail));
}

// FIXME: closed until the mod is built.
bool NormalCoopPlayerMenu(void) { return false; }
unsigned NormalCoopPlayerCount(void) { return 0; }
