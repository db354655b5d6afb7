#include "game/selection_color_mod.h"

#include "game/game_rtl.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void SelectionColorBeforeFrame(void) {}
void SelectionColorAfterFrame(void) {}
bool SelectionColorEnabled(void) { return false; }
void SelectionColorObserve(Ppu *, int, void *) {}
void SelectionColorReset(void) {}
int SelectionColorSeat(unsigned) { return -1; }

// FIXME: registers nothing until the mod is built.
void register_selection_colors(void) {}

// FIXME: until the mod is built its block carries the starting values and a
// load checks only the tag.
void SelectionColorSave(RtlStateStream *s) {
  static const uint8_t block[16] = {};
  GameBlockSave(s, "SCL1", block, sizeof(block));
}

void SelectionColorLoad(RtlStateStream *s, uint32_t) {
  uint8_t body[16];
  if (!GameBlockAbsent(s)) GameBlockLoad(s, "SCL1", body, sizeof(body));
}
