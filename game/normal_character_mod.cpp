#include "game/normal_character_mod.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "game/game_rtl.h"
#include "runtime/common_rtl_snapshot.h"

// FIXME: the picker is not built yet; it stays off and every frame entry
// returns at once. Its save block (block 1) stands.

void NormalCharacterBeforeFrame(void) {}
void NormalCharacterInstallHook(void) {}
void NormalCharacterFrame(void) {}
void NormalCharacterLoaded(uint32_t) {}

// FIXME: registers nothing until the picker is built.
void register_normal_characters(void) {}

// ---------------------------------------------------------------------------
// Block 1: the execution record, the frame driver's resume point, then the
// header "RNC2" (tag, picker state, players, resume size, block size), the
// resume snapshot and zero padding up to the block size.
// ---------------------------------------------------------------------------

enum : uint32_t {
  kBlockSize = 0x60000,
  kPadPiece = 4096,
};

static uint32_t s_state;  // 0 nothing chosen, 1/3/7 picking, 2/6 chosen
static uint32_t s_players = 1;
static uint8_t *s_resume;
static uint32_t s_resume_size;

static bool s_picking(uint32_t state) { return state == 1 || state == 3 || state == 7; }

void NormalCharacterReset(void) {
  s_state = 0;
  s_players = 1;
  free(s_resume);
  s_resume = nullptr;
  s_resume_size = 0;
}

void NormalCharacterSave(RtlStateStream *s) {
  RtlSaveExecutionState(s);
  GameSaveDriverBlock(s);
  uint32_t head[5] = {0, s_state, s_players, s_resume_size, kBlockSize};
  memcpy(&head[0], "RNC2", 4);
  for (uint32_t &v : head) rtl_sl_u32(s, &v);
  if (s_resume_size) rtl_sl_bytes(s, s_resume, s_resume_size);
  for (uint32_t left = kBlockSize - s_resume_size; left;) {
    uint32_t n = left < kPadPiece ? left : kPadPiece;
    rtl_sl_zero(s, n);
    left -= n;
  }
}

void NormalCharacterLoad(RtlStateStream *s, uint32_t) {
  NormalCharacterReset();
  if (!RtlLoadExecutionState(s)) {
    RtlStateStreamFail(s);
    return;
  }
  GameLoadDriverBlock(s);
  // A resume state from before the mods' blocks ends here.
  if (rtl_sl_failed(s) || GameBlockAbsent(s)) return;
  uint32_t tag = 0, state = 0, players = 0, resume_size = 0, block_size = 0;
  for (uint32_t *v : {&tag, &state, &players, &resume_size, &block_size}) rtl_sl_u32(s, v);
  uint8_t want[4];
  memcpy(want, "RNC2", 4);
  const bool ok = !rtl_sl_failed(s) && tag == rtl_le32(want) && players >= 1 && players <= 5 &&
                  (state <= 3 || state == 6 || state == 7) && (block_size == kBlockSize || block_size == 0) &&
                  block_size >= resume_size && (resume_size != 0) == s_picking(state);
  if (!ok) {
    RtlStateStreamFail(s);
    return;
  }
  uint8_t *resume = nullptr;
  if (resume_size) {
    resume = static_cast<uint8_t *>(malloc(resume_size));
    if (!resume) {
      RtlStateStreamFail(s);
      return;
    }
    rtl_sl_bytes(s, resume, resume_size);
  }
  uint8_t pad[kPadPiece];
  for (uint32_t left = block_size - resume_size; left && !rtl_sl_failed(s);) {
    uint32_t n = left < kPadPiece ? left : kPadPiece;
    rtl_sl_bytes(s, pad, n);
    left -= n;
  }
  if (rtl_sl_failed(s)) {
    free(resume);
    return;
  }
  s_state = state;
  s_players = players;
  s_resume = resume;
  s_resume_size = resume_size;
}
