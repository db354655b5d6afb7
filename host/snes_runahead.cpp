#include "host/snes_runahead.h"

#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "host/env_switch.h"
#include "runtime/audio_render.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_snapshot.h"
#include "snes/ppu.h"
#include "snes/snes.h"

enum { kMaxDepth = 4, kUnrewindableLimit = 119 };

static EnvSwitch s_env_runahead{"QUILLFEN_RUNAHEAD"};

static int s_depth;
static SnesRunaheadCaptureFunc *s_capture;
static void *s_capture_context;
static uint8_t *s_buffer;
static uint64_t s_capacity;
static int s_unrewindable;
// One latch for both warnings: no capture callback, no snapshot buffer.
static bool s_warned;

void snes_runahead_set_frames(int frames) {
  int depth = frames < 0 ? 0 : frames > kMaxDepth ? kMaxDepth : frames;
  if (depth == s_depth) return;
  s_depth = depth;
  fprintf(stderr, "[runahead] %d frame(s)%s\n", depth, frames <= 0 ? " (off)" : "");
}

int snes_runahead_frames(void) { return s_depth; }

void snes_runahead_configure(void) {
  if (!env_switch_nonempty(&s_env_runahead)) return;
  snes_runahead_set_frames((int)env_switch_int(&s_env_runahead, 0, INT_MIN, INT_MAX));
}

void snes_runahead_set_capture(SnesRunaheadCaptureFunc *capture, void *context) {
  s_capture = capture;
  s_capture_context = context;
}

int snes_runahead_active(void) { return s_depth > 0 && g_snes && !snes_netplay_active(); }

// The picture unit's port latches and status (VRAM address and prefetch,
// CGRAM and OAM ports, scroll and counter latches) are not part of a
// rollback image, and a frame can end between a VMADD write and the VRAM
// writes after it: run-ahead keeps them across its hidden frames and puts
// them back with the restore.
static_assert(std::is_standard_layout_v<Ppu>, "the latch group is copied by offset");
static constexpr size_t kLatchFirst = offsetof(Ppu, vram_addr);
static constexpr size_t kLatchEnd = offsetof(Ppu, extra_left);
static uint8_t s_latches[kLatchEnd - kLatchFirst];

static void s_keep_latches(const Ppu *ppu) {
  memcpy(s_latches, reinterpret_cast<const uint8_t *>(ppu) + kLatchFirst, sizeof(s_latches));
}
static void s_put_back_latches(Ppu *ppu) {
  memcpy(reinterpret_cast<uint8_t *>(ppu) + kLatchFirst, s_latches, sizeof(s_latches));
}

static int s_present(void) {
  s_capture(s_capture_context, 1);
  return 1;
}

int snes_runahead_run_frame(uint32_t input) {
  if (!snes_runahead_active()) return 0;
  if (!s_capture) {
    if (!s_warned) fprintf(stderr, "[runahead] host provided no frame capture; disabling run-ahead\n");
    s_warned = true;
    s_depth = 0;
    return 0;
  }
  RtlRunFrame(input);

  const RtlGameInfo *info = g_rtl_game_info;
  if (info && info->exec_state_bound && info->exec_state_bound() == 0) {
    if (s_unrewindable++ >= kUnrewindableLimit) {
      fprintf(stderr, "[runahead] this build cannot rewind the game's execution position; disabling run-ahead\n");
      s_depth = 0;
    }
    return s_present();
  }
  s_unrewindable = 0;
  // The game's gate holds run-ahead off too (a boss-rush run), frame by frame.
  if (!RtlSnapshotsAllowed()) return s_present();

  uint64_t bound = RtlRollbackSnapshotBound();
  if (bound > s_capacity) {
    uint8_t *grown = static_cast<uint8_t *>(realloc(s_buffer, (size_t)bound));
    if (grown) {
      s_buffer = grown;
      s_capacity = bound;
      fprintf(stderr, "[runahead] snapshot buffer is %zu bytes\n", (size_t)s_capacity);
    }
  }
  if (!bound || !s_buffer || s_capacity < bound) {
    if (!s_warned) fprintf(stderr, "[runahead] no snapshot buffer; running normally\n");
    s_warned = true;
    return s_present();
  }

  s_capture(s_capture_context, 0);
  uint64_t length = RtlRollbackSaveToMemory(s_buffer, s_capacity);
  if (!length) return s_present();

  uint8_t frame_skip = g_snes->frame_skip;
  uint32_t frame_counter = snes_frame_counter;
  s_keep_latches(g_snes->ppu);
  uint32_t cursor = RtlAudioProducerCursor();
  RtlSetSpeculativeFrame(1);
  // Only the last hidden frame is drawn.
  for (int i = 1; i <= s_depth; i++) {
    g_snes->frame_skip = i < s_depth ? 1 : 0;
    RtlRunFrame(input);
  }
  g_snes->frame_skip = frame_skip;
  s_capture(s_capture_context, 1);
  RtlSetSpeculativeFrame(0);
  RtlAudioRewindProducer(cursor);

  // A refused load leaves the machine whole at the last hidden frame, its
  // frame count included.
  if (RtlRollbackLoadFromMemory(s_buffer, length)) {
    snes_frame_counter = frame_counter;
    s_put_back_latches(g_snes->ppu);
  } else {
    fprintf(stderr, "[runahead] rollback load FAILED; disabling run-ahead (the guest has advanced %d extra frame(s))\n",
            s_depth);
    s_depth = 0;
  }
  g_snes->frame_skip = frame_skip;
  return 1;
}

void snes_runahead_shutdown(void) {
  free(s_buffer);
  s_buffer = nullptr;
  s_capacity = 0;
}
