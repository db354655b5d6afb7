#include "game/pause_menu_mod.h"

#include "game/game_rtl.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void PauseMenuBeforeFrame(void) {}
void PauseMenuAfterFrame(void) {}
bool PauseMenuEnabled(void) { return false; }
void PauseMenuObserve(Ppu *, int, void *) {}
void PauseMenuReset(void) {}

// FIXME: registers nothing until the mod is built.
void register_pause_menu(void) {}

// FIXME: until the mod is built its block carries the starting values and a
// load checks only the tag.
void PauseMenuSave(RtlStateStream *s) {
  static const uint8_t block[69] = {};
  GameBlockSave(s, "PMS1", block, sizeof(block));
}

void PauseMenuLoad(RtlStateStream *s, uint32_t) {
  uint8_t body[69];
  if (!GameBlockAbsent(s)) GameBlockLoad(s, "PMS1", body, sizeof(body));
}
