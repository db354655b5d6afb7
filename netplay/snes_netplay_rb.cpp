// Rollback glue: binds the engine-neutral rollback driver to this console.
// It owns the snapshot ring, packs published rows into the frame's input
// word, runs and re-runs frames (not drawn, audio rewound afterwards),
// supplies the machine-state digests and drains the match on SIGUSR1.
// Emulation thread only; the signal handler only sets a flag.
#include "netplay/snes_netplay_rb.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rbe_mono_ms.h"
#include "netplay/rbe_snap_ring.h"
#include "netplay/rnet_protocol.h"
#include "netplay/rnet_rb_driver.h"
#include "netplay/snes_netplay.h"
#include "netplay/snes_state_digest.h"
#include "runtime/audio_render.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_snapshot.h"
#include "snes/snes.h"

namespace {

// An owed correction stays repairable while its snapshot is in the ring: the
// ring covers the seal span (64 ticks) and the prediction window (32).
constexpr uint32_t kDepthDefault = 96;
constexpr uint32_t kDepthMin = 16;
constexpr uint32_t kDepthMax = 240;

// The glue's whole state. The binding and the driver outlive a match. The ring, pads, sync bytes
// and audio cursor belong to one match and are reset by clear_state_after_binding.
struct RbGlue {
  SnesNetplayRbBinding binding;
  RNetRbDriver *driver;
  RbeSnapRing *ring;
  uint32_t depth;
  uint16_t pads[8];
  uint8_t sync[2];
  bool sync_pending;
  uint32_t audio_cursor;
  uint8_t saved_frame_skip;
};

RbGlue g_rb;
SnesNetplayReplayFrameHook *g_replay_frame;
int g_rb_default;
// volatile sig_atomic_t is the type a signal handler may portably write. The handler does nothing
// else, and snes_netplay_rb_poll_admit acts on the flag later.
volatile sig_atomic_t g_sigusr1;

void on_sigusr1(int) { g_sigusr1 = 1; }

// ---- Snapshots

// Straight into the ring's block, grown to the runtime's bound once.
size_t rb_snap_save_into(void *, uint32_t, void **blob, size_t *capacity) {
  // The block is reallocated when it is absent or smaller than the bound, so later saves into the
  // same block need no allocation. When realloc fails, the old block stays valid and still belongs
  // to the caller, and 0 reports the failed save.
  const uint64_t bound = RtlRollbackSnapshotBound();
  if (!*blob || *capacity < bound) {
    void *grown = realloc(*blob, bound);
    if (!grown) return 0;
    *blob = grown;
    *capacity = bound;
  }
  return RtlRollbackSaveToMemory(static_cast<uint8_t *>(*blob), *capacity);
}

int rb_snap_deserialize(void *, uint32_t, const void *blob, size_t size) {
  return RtlRollbackLoadFromMemory(static_cast<const uint8_t *>(blob), size);
}

// Initialised by position, so the entries must follow the order in which RbeSnapVt declares its
// members. The loader comes before the saver.
const RbeSnapVt g_snap_vt = {nullptr, nullptr, rb_snap_deserialize, rb_snap_save_into};

// ---- The driver's host table

int rb_host_snap_save(void *, uint32_t tick) { return g_rb.ring ? rbe_snap_ring_save(g_rb.ring, tick, &g_snap_vt) : 0; }
int rb_host_snap_load(void *, uint32_t tick) { return g_rb.ring ? rbe_snap_ring_load(g_rb.ring, tick, &g_snap_vt) : 0; }
int rb_host_snap_has(void *, uint32_t tick) { return rbe_snap_ring_has(g_rb.ring, tick); }
int rb_host_snap_oldest(void *, uint32_t *tick) {
  // With no ring or an empty one, *tick is left untouched, so the caller must look at the result
  // first.
  if (!g_rb.ring || !rbe_snap_ring_count(g_rb.ring)) return 0;
  *tick = rbe_snap_ring_oldest_tick(g_rb.ring);
  return 1;
}
void rb_host_snap_drop_after(void *, uint32_t tick) { rbe_snap_ring_drop_after(g_rb.ring, tick); }

void rb_host_publish(void *, uint32_t tick, const RNetInputRow *rows, int count, int) {
  // Each row is masked to its 12 button bits and at most eight seats are stored, the size of pads.
  // rb_host_run_tick later builds the input word from these same pads, so the rows must be
  // published before the tick runs.
  for (int seat = 0; seat < count && seat < 8; seat++) g_rb.pads[seat] = rows[seat].buttons & 0xFFF;
  if (g_rb.binding.publish) g_rb.binding.publish(tick, g_rb.pads, count);
  // sync_pending stays set once a sample has brought sync bytes, until the next start or shutdown.
  // Each publish in between applies the bytes admitted last.
  if (g_rb.sync_pending && g_rb.binding.apply_sync) g_rb.binding.apply_sync(g_rb.sync);
}

int rb_host_run_tick(void *, uint32_t tick) {
  uint32_t word = snes_netplay_rb_pack_word(g_rb.pads, g_rb.binding.slot_count);
  // The match's last tick is drawn even when an episode runs it again: a
  // peer that never ran it live (a repair took its tip past it) ends on
  // this picture.
  uint32_t end = 0;
  // frame_skip is non-zero while rb_host_resim_begin has drawing turned off, so a frame that is
  // already drawn needs no change here. With an agreed end of 600, the tick drawn this way is 599.
  const bool last = g_snes && g_snes->frame_skip && rnet_rb_driver_end_state(g_rb.driver, &end) != 0 &&
                    tick + 1 == end;
  if (last) g_snes->frame_skip = 0;
  if (g_replay_frame)
    g_replay_frame(word, tick, reinterpret_cast<int *>(g_rb.binding.slot_count));
  else
    RtlRunFrame(word);
  // Skipping goes back on so that any further frames of the same episode stay undrawn.
  if (last) g_snes->frame_skip = 1;
  return 1;
}

void rb_host_resim_begin(void *) {
  // The cursor is taken before any frame is run again. rb_host_resim_end rewinds to it, which
  // discards the sound those frames produce a second time.
  g_rb.audio_cursor = RtlAudioProducerCursor();
  RtlSetResimulatedFrame(1);
  if (g_snes) {
    // The earlier value is kept because skipping may already have been on before the episode. The
    // end call restores that state instead of simply turning drawing on.
    g_rb.saved_frame_skip = g_snes->frame_skip;
    g_snes->frame_skip = 1;
  }
}

void rb_host_resim_end(void *) {
  RtlSetResimulatedFrame(0);
  RtlAudioRewindProducer(g_rb.audio_cursor);
  if (g_snes) g_snes->frame_skip = g_rb.saved_frame_skip ? 1 : 0;
}

uint32_t rb_host_digest_master(void *) { return snes_state_digest(0); }

void rb_host_digest_parts(void *, uint32_t out[4]) {
  SnesStateDigestParts p;
  snes_state_digest_parts(&p);
  out[0] = p.master;
  out[1] = p.wram;
  out[2] = p.apu;
  out[3] = p.ppu;
}

void rb_host_decode(void *, int, const RNetWireRow *sample, RNetInputRow *out) {
  *out = {};
  // The first byte holds buttons 0 to 7 and the low half of the second holds 8 to 11. Payload
  // bytes 0x34 and 0xF2 give 0x234, and the upper half of the second byte is ignored.
  out->buttons = (uint16_t)(sample->payload[0] | (sample->payload[1] & 0x0F) << 8);
}

void rb_host_neutral(void *, int, RNetInputRow *out) {
  *out = {};
  out->buttons = 0;
}

void rb_host_admit_sample(void *, int seat, uint32_t, const RNetWireRow *sample) {
  // Sync bytes are taken from seat 0 alone. They sit in payload bytes 2 and 3, behind the two
  // button bytes, so a sample shorter than four bytes carries none.
  if (seat != 0 || sample->len < 4) return;
  g_rb.sync[0] = sample->payload[2];
  g_rb.sync[1] = sample->payload[3];
  g_rb.sync_pending = true;
}

void rb_host_boot_digest_noted(void *, uint32_t, uint32_t) {
  SnesStateDigestParts p;
  snes_state_digest_parts(&p);
  fprintf(stderr,
          "snes_netplay: RB boot parts master=%08x cpu=%08x wram=%08x apu=%08x ppu=%08x dma=%08x cart=%08x\n",
          p.master, p.cpu, p.wram, p.apu, p.ppu, p.dma, p.cart);
  uint64_t phase = 0, charged = 0;
  snes_refresh_state_get(&phase, &charged);
  fprintf(stderr, "snes_netplay: RB boot taken at frame=%llu apu_catchup=%.3f vpos=%u hpos=%u refresh_phase=%llu\n",
          (unsigned long long)snes_frame_counter, g_snes ? g_snes->apu_catchup : 0.0, g_snes ? g_snes->vpos : 0u,
          g_snes ? g_snes->hpos : 0u, (unsigned long long)phase);
}

void rb_host_return_to_lobby(void *) { snes_netplay_request_return_to_lobby(); }

uint32_t rb_host_now_ms(void *) { return rbe_mono_ms(); }

// Initialised by position: an entry added or moved must match the declaration order of
// RNetRbHostCallbacks. The functions ignore their first argument and reach the state through g_rb.
const RNetRbHostCallbacks kHost = {
    nullptr,           rb_host_snap_save,        rb_host_snap_load,     rb_host_snap_has,    rb_host_snap_oldest,
    rb_host_snap_drop_after, rb_host_publish,    rb_host_run_tick,      rb_host_resim_begin, rb_host_resim_end,
    rb_host_digest_master, rb_host_digest_parts, rb_host_decode,        snes_netplay_rb_sanitize_row, rb_host_neutral,
    rb_host_admit_sample, rb_host_boot_digest_noted, rb_host_return_to_lobby, nullptr, rb_host_now_ms,
};

// Resets what belongs to one match and leaves the binding and the driver alone, since
// snes_netplay_rb_start reads both right after this call.
void clear_state_after_binding() {
  rbe_snap_ring_destroy(g_rb.ring);
  g_rb.ring = nullptr;
  g_rb.depth = 0;
  memset(g_rb.pads, 0, sizeof(g_rb.pads));
  g_rb.sync[0] = g_rb.sync[1] = 0;
  g_rb.sync_pending = false;
  g_rb.audio_cursor = 0;
  g_rb.saved_frame_skip = 0;
  RtlSetResimulatedFrame(0);
}

// Creates the driver on first need, so the modset and the identity can be handed over before any
// match starts. snes_netplay_rb_start then reuses the same object.
bool ensure_driver() {
  if (!g_rb.driver) g_rb.driver = rnet_rb_driver_create();
  return g_rb.driver != nullptr;
}

}  // namespace

// ---- Pieces the tests reach

uint32_t snes_netplay_rb_snap_depth_setting(void) {
  const char *v = getenv("SNES_RB_SNAP_DEPTH");
  // The second name is read when the first is unset, not when it is empty. An empty
  // SNES_RB_SNAP_DEPTH therefore gives the default at once.
  if (!v) v = getenv("RNET_RB_SNAP_DEPTH");
  if (!v || !*v) return kDepthDefault;
  uint32_t n = 0;
  for (const char *p = v; *p; p++) {
    // Testing n before it is multiplied keeps the sum small: it is at most 240 here, so the next
    // value is at most 2409 and cannot overflow. "2400" passes the loop and is turned down by the
    // range test below, while a sign, blank or letter gives the default here.
    if (*p < '0' || *p > '9' || n > kDepthMax) return kDepthDefault;
    n = n * 10 + (uint32_t)(*p - '0');
  }
  return n < kDepthMin || n > kDepthMax ? kDepthDefault : n;
}

uint32_t snes_netplay_rb_pack_word(const uint16_t *pads, const uint32_t *slot_count) {
  // With two seats, pads 0x001 and 0x800 give 0xC0800001. Pads of seats beyond the second do not
  // enter the word.
  uint32_t word = pads[0] & 0xFFFu;
  if (slot_count && *slot_count >= 2) word |= (uint32_t)(pads[1] & 0xFFF) << 12;
  return word | 0xC0000000u;
}

void snes_netplay_rb_sanitize_row(void *, int, RNetInputRow *row) {
  // The idle test must come before the mask. Masking 0xFFFF first would give 0xFFF, which reads as
  // all twelve buttons held.
  row->buttons = row->buttons == 0xFFFF ? 0 : row->buttons & 0xFFF;
  row->stick_x = row->stick_y = 0;
  row->extra[0] = 0;
}

const RbeSnapVt *snes_netplay_rb_snap_table(void) { return &g_snap_vt; }

uint32_t snes_netplay_rb_snap_depth(void) { return g_rb.depth; }

// ---- Set-up and life cycle

void snes_netplay_rb_set_default(int rollback) { g_rb_default = rollback != 0; }
int snes_netplay_rb_enabled(void) { return g_rb_default; }

void snes_netplay_rb_set_replay_frame(SnesNetplayReplayFrameHook *hook) { g_replay_frame = hook; }

void snes_netplay_rb_set_modset(const char *text, SnesNetplayModsetFunc *check, SnesNetplayModsetFunc *adopt) {
  if (ensure_driver()) rnet_rb_driver_set_modset(g_rb.driver, text, check, adopt);
}

void snes_netplay_rb_set_identity(uint32_t build_id, uint32_t content_id) {
  if (ensure_driver()) rnet_rb_driver_set_identity(g_rb.driver, build_id, content_id);
}

void snes_netplay_rb_bind(const SnesNetplayRbBinding *binding) {
  // The struct is copied, but its session, slot, delay and prediction members are pointers. The
  // cells they point to must stay valid while a match runs, because the driver's configuration
  // receives the same pointers.
  if (binding)
    g_rb.binding = *binding;
  else
    g_rb.binding = {};
}

// Starts a match on the current binding. A driver that exists is shut down first, then the match
// state is cleared, the ring is created and the driver is started with it. Calling this during a
// match therefore restarts rollback from an empty ring, which is how snes_netplay_rb_start_at is
// used after a resynchronisation.
int snes_netplay_rb_start(void) {
  if (!g_rb.driver) {
    g_rb.driver = rnet_rb_driver_create();
    if (!g_rb.driver) {
      fprintf(stderr, "snes_netplay: RB start refused — could not allocate the rollback driver\n");
      return 0;
    }
  } else {
    rnet_rb_driver_shutdown(g_rb.driver);
  }
  clear_state_after_binding();
  if (!g_rb.binding.session) {
    fprintf(stderr,
            "snes_netplay: RB start with no session binding — call snes_netplay_rb_bind() before "
            "snes_netplay_rb_start().\n");
    return 0;
  }
  g_rb.depth = snes_netplay_rb_snap_depth_setting();
  g_rb.ring = rbe_snap_ring_create(g_rb.depth);
  if (!g_rb.ring) return 0;
  RNetRbConfig cfg = {};
  cfg.session = g_rb.binding.session;
  cfg.local_seat = g_rb.binding.local_slot;
  cfg.slot_count = g_rb.binding.slot_count;
  cfg.input_delay = reinterpret_cast<int32_t *>(g_rb.binding.delay);
  cfg.prediction = reinterpret_cast<int32_t *>(g_rb.binding.prediction);
  cfg.delay_floor_high = (uint32_t)g_rb.binding.delay_floor_high;
  cfg.replay_mode = 0;
  cfg.part_names[0] = "wram";
  cfg.part_names[1] = "apu";
  cfg.part_names[2] = "ppu";
  cfg.snap_depth = g_rb.depth;
  cfg.log_tag = "snes_netplay";
  cfg.settings_prefix = "SNES_RB";
  // The driver saves into the ring through kHost, so the ring has to exist before this call. If
  // the driver refuses to start, the ring is released again and the host callbacks find a null
  // pointer.
  if (!rnet_rb_driver_start(g_rb.driver, &cfg, &kHost)) {
    rbe_snap_ring_destroy(g_rb.ring);
    g_rb.ring = nullptr;
    return 0;
  }
  // Cleared before the handler is installed, so a request left from before this start does not
  // drain the new match. SA_RESTART lets interrupted system calls that support it resume instead
  // of failing with EINTR.
  g_sigusr1 = 0;
  struct sigaction sa = {};
  sa.sa_handler = on_sigusr1;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);
  return 1;
}

int snes_netplay_rb_start_at(uint32_t tick) {
  if (!snes_netplay_rb_start()) return 0;
  // A plain start comes first because the resume applies to a running driver. The machine must
  // already hold the state that belongs to this tick.
  rnet_rb_driver_resume_at(g_rb.driver, tick);
  return 1;
}

// The ring goes after the driver that uses it has been shut down. The driver object and the
// binding are kept for another start.
void snes_netplay_rb_shutdown(void) {
  rnet_rb_driver_shutdown(g_rb.driver);
  rbe_snap_ring_destroy(g_rb.ring);
  g_rb.ring = nullptr;
  g_rb.sync_pending = false;
}

// ---- Per frame

void snes_netplay_rb_stage_local(uint32_t) {}

int snes_netplay_rb_poll_admit(void) {
  // The quiesce state is tested so that the request and its message go out once, although
  // g_sigusr1 stays set on later polls.
  if (g_sigusr1 && rnet_rb_driver_quiesce_state(g_rb.driver) == 0) {
    fputs("snes_netplay: SIGUSR1 — draining rollback, then exiting\n", stderr);
    rnet_rb_driver_request_quiesce(g_rb.driver);
  }
  // Only a result of exactly 1 admits a frame. Any other value from the driver is reported as 0.
  return rnet_rb_driver_poll_admit(g_rb.driver) == 1;
}

int snes_netplay_rb_stall_made_up(void) {
  // Every peer waits out an episode together, and a grace waits a few ms
  // for a row that is on its way: running the frames back to back after
  // them changes no peer's place against the others.
  static const char *const kMadeUp[] = {"episode", "replay", "gap1_grace", "runway_grace", "correction_hold"};
  // No tag means no stall, which gives 0. A stall whose tag is not in the list also gives 0.
  const char *tag = rnet_rb_driver_stall_tag(g_rb.driver);
  if (!tag) return 0;
  for (const char *t : kMadeUp)
    if (strcmp(tag, t) == 0) return 1;
  return 0;
}

void snes_netplay_rb_finish_frame(void) { rnet_rb_driver_finish_frame(g_rb.driver); }
void snes_netplay_rb_request_end(uint32_t tick) { rnet_rb_driver_request_end(g_rb.driver, tick); }
int snes_netplay_rb_end_state(void) { return rnet_rb_driver_end_state(g_rb.driver, nullptr); }
uint32_t snes_netplay_rb_sim_tick(void) { return rnet_rb_driver_sim_tick(g_rb.driver); }
void snes_netplay_rb_set_hold(uint32_t tick) { rnet_rb_driver_set_hold(g_rb.driver, tick); }
int snes_netplay_rb_rewind_to(uint32_t tick) { return rnet_rb_driver_rewind_to(g_rb.driver, tick); }
void snes_netplay_rb_clear_hold(void) { rnet_rb_driver_clear_hold(g_rb.driver); }
int snes_netplay_rb_hold_settled(void) { return rnet_rb_driver_hold_settled(g_rb.driver); }
uint32_t snes_netplay_rb_episode_count(void) { return rnet_rb_driver_episode_count(g_rb.driver); }
uint32_t snes_netplay_rb_invent_count(void) { return rnet_rb_driver_invent_count(g_rb.driver); }
uint32_t snes_netplay_rb_promote_count(void) { return rnet_rb_driver_promote_count(g_rb.driver); }
uint64_t snes_netplay_rb_resim_ticks(void) { return rnet_rb_driver_resim_ticks(g_rb.driver); }
uint32_t snes_netplay_rb_desync_count(void) { return rnet_rb_driver_desync_count(g_rb.driver); }
uint32_t snes_netplay_rb_rtt_estimate_ms(void) { return rnet_rb_driver_rtt_estimate_ms(g_rb.driver); }
uint32_t snes_netplay_rb_confirmed_through(void) { return rnet_rb_driver_confirmed_through(g_rb.driver); }
uint32_t snes_netplay_rb_confirmed_remaining(void) { return rnet_rb_driver_confirmed_remaining(g_rb.driver); }
int snes_netplay_rb_episode_active(void) { return rnet_rb_driver_episode_active(g_rb.driver); }
const char *snes_netplay_rb_stall_tag(void) { return rnet_rb_driver_stall_tag(g_rb.driver); }
const char *snes_netplay_rb_refusal(void) { return rnet_rb_driver_refusal(g_rb.driver); }
int snes_netplay_rb_last_fork(uint32_t *tick, const char **part) {
  return rnet_rb_driver_last_fork(g_rb.driver, tick, part);
}
int snes_netplay_rb_fork_digests(uint32_t *local, uint32_t *peer) {
  return rnet_rb_driver_fork_digests(g_rb.driver, local, peer);
}
int snes_netplay_rb_take_desync(char *why, int size) { return rnet_rb_driver_take_desync(g_rb.driver, why, size); }
int snes_netplay_rb_desync_seat(void) { return rnet_rb_driver_desync_seat(g_rb.driver); }
void snes_netplay_rb_report_desync(void) { rnet_rb_driver_report_desync(g_rb.driver); }
int snes_netplay_rb_draining(void) { return rnet_rb_driver_quiesce_state(g_rb.driver) == 1; }
int snes_netplay_rb_quiesced(void) {
  // State 1 is still draining and is reported by snes_netplay_rb_draining. States 2 and 3 both
  // count as finished here.
  const int q = rnet_rb_driver_quiesce_state(g_rb.driver);
  return q == 2 || q == 3;
}
