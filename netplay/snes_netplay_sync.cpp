// Synced saves: the host's SRAM push, the host's save and load outside the
// menu, slot files and slot blobs, the dispatch of finished state transfers,
// the guests' probe answers, and the synced save-state menu in which every
// peer holds on one frame, shows the host's menu and resumes together.
// Main thread only, inside the session pump.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "host/snes_osd.h"
#include "host/snes_savestate_menu.h"
#include "netplay/rnet_session.h"
#include "netplay/snes_netplay.h"
#include "netplay/snes_netplay_rb.h"
#include "netplay/snes_state_digest.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_save.h"
#include "runtime/common_rtl_snapshot.h"
#include "runtime/cpu_state.h"

namespace {

// kSlotFileMax leaves room for the blob header, so header and slot file together stay within
// RNET_STATE_MAX_BYTES, and only a thumbnail can push a blob over it. Slot 255 lies outside both
// slot ranges and marks a probe that carries a command instead of a slot check.
enum : uint32_t {
  kKindSave = 0,
  kKindLoad = 1,
  kKindSram = 2,
  kKindPause = 6,
  kControlSlot = 255,
  kLoadValue = 0x4C4F4144u,  // "LOAD"
  kSlotsMax = 20,            // slots a peer may name outside the menu
  kMenuSlots = 12,           // slots of the menu
  kSlotFileMax = RNET_STATE_MAX_BYTES - 8,
  kBlobHeader = 8,
  kHostSaveBuffer = 512 * 1024,
  kLoadCooldownMs = 1500,
  kMenuTimeoutMs = 30000,
  kHoldLead = 16,
};

// A command travels in the value of a probe, with its number in bits 28 to 31. The two hold
// commands put a tick in the low 28 bits. The others put a running counter in bits 8 to 27 and a
// slot or flag in bits 0 to 7.
enum : uint32_t {
  kCmdHold = 1,
  kCmdAtHold = 2,
  kCmdCursor = 3,
  kCmdSave = 4,
  kCmdLoad = 5,
  kCmdClose = 6,
  kCmdResync = 7,
  kCmdResyncHold = 8,  // stop now for the host's state (low 28 bits: the host's tick)
  kCmdEnd = 9,         // the match ends (bits 0-3: why, below; 4-7: the seat it names plus one, 0 none)
};

enum : uint32_t { kEndDesync = 0, kEndLoad = 1 };

// Desync recovery: at most this many resynchronisations a match, then the
// match ends on every peer; a peer waits this long for the host's one.
constexpr uint32_t kResyncMax = 3;
constexpr uint32_t kDesyncWaitMs = 10000;
constexpr uint32_t kDesyncTellMs = 250;
constexpr uint32_t kEndWaitMs = 2000;
constexpr uint32_t kPhaseEnding = 10;
const char kDesyncReason[] = "desync";
const char kLoadReason[] = "load_timeout";
// A resynchronisation or load step that neither moves nor moves its
// transfer on for this long is given up, on whichever peer waits.
constexpr uint32_t kStepStillMs = 5000;
// A rollback guest behind the host's tick in a resync runs on to it for at
// most this long.
constexpr uint32_t kCatchUpMs = 1000;
// sizeof counts bytes, so this equals the number of ticks kept only while digest_have has one-byte
// elements.
constexpr uint32_t kDigestTicks = sizeof(g_np.digest_have);

enum : uint32_t { kReqNone = 0, kReqSave = 4, kReqLoad = 5, kReqClose = 6 };

bool running() { return g_np.running && g_np.session; }
// A spectator is not the host even if its seat reads 0, so it takes the guest's side of each step
// below.
bool host() { return g_np.seat == 0 && !g_np.spectator; }
uint32_t ticks() { return np_ticks_ms(); }
uint32_t sim_tick() { return rnet_session_sim_tick(g_np.session); }

// The bytes the running state transfer has moved: acknowledged by every
// receiver of this side's, or received of the first incoming one.
uint32_t transfer_progress() {
  RNetSessionStats st;
  rnet_session_get_stats(g_np.session, &st);
  return st.state_done;
}

// The step waited on moved: its clock starts again at the next look.
void step_moved() { g_np.step_ticks = 0; }

// Whether the step waited on has stood still (its transfer included) for
// longer than limit_ms.
bool step_still(uint32_t limit_ms) {
  // A zero step_ticks means the clock is not running, and "now | 1" keeps a started clock from
  // being zero. That can put the start one millisecond ahead of now, which the signed difference
  // below reads as -1 instead of a huge age. With a limit of 5000 and a start at 1001, the step
  // counts as still from 6002 on.
  const uint32_t now = ticks();
  const uint32_t progress = transfer_progress();
  if (!g_np.step_ticks || progress != g_np.step_progress) {
    g_np.step_ticks = now | 1;
    g_np.step_progress = progress;
    return false;
  }
  return (int32_t)(now - g_np.step_ticks) > (int32_t)limit_ms;
}

bool s_wedged;  // test seam: this process hangs in its resynchronisations
bool wedged() { return s_wedged && g_np.resync; }
// Test seam: a desync found once, at the next pump; set from a signal handler.
std::atomic<bool> s_forced_desync;

// ---- Slot files

bool slot_path(int slot, char *buf, size_t size) {
  int n = RtlSaveSlotPath(slot, buf, size);
  // The result is used like snprintf's: a length that does not fit the buffer means the path was
  // cut, and a cut path is refused because it would name another file.
  return n > 0 && (size_t)n < size;
}

}  // namespace

void np_thumb_path(int slot, char *out) {
  // The sizes fit together: 249 characters of path, 6 for ".thumb" and the final NUL make 256. The
  // caller's buffer must have those 256 bytes. An empty string means there is no usable path.
  char path[250];
  out[0] = 0;
  if (slot_path(slot, path, sizeof path)) snprintf(out, 256, "%.249s.thumb", path);
}

int np_read_slot_file(int slot, uint8_t **data, size_t *size) {
  *data = nullptr;
  *size = 0;
  char path[256];
  if (!slot_path(slot, path, sizeof path)) return -1;
  size_t n = 0;
  char *bytes = atomic_file_read_whole(path, kSlotFileMax, &n, nullptr);
  if (!bytes) return -1;
  // An empty file counts as no save. On success the caller owns the buffer and releases it with
  // free; on failure both outputs stay null and zero.
  if (n < 1) {
    free(bytes);
    return -1;
  }
  *data = reinterpret_cast<uint8_t *>(bytes);
  *size = n;
  return 0;
}

int np_write_slot_file(int slot, const uint8_t *data, size_t size) {
  char path[256];
  if (!slot_path(slot, path, sizeof path)) return -1;
  // The directory may not exist before the first save, so it is ensured before the file is
  // written. The result is 0 for success and -1 for failure, the reverse of the helpers that
  // return 1.
  RtlEnsureSaveDir();
  if (!atomic_file_write(path, data, size, 0666)) {
    fprintf(stderr, "snes_netplay: failed to write %s\n", path);
    return -1;
  }
  fprintf(stderr, "snes_netplay: wrote synced save %s (%zu bytes)\n", path, size);
  return 0;
}

int np_slot_crc(int slot, uint32_t *size, uint32_t *checksum) {
  uint8_t *data;
  size_t n;
  if (np_read_slot_file(slot, &data, &n) != 0) return 0;
  *size = (uint32_t)n;
  *checksum = rnet_checksum(data, n);
  free(data);
  return 1;
}

int np_apply_slot_file(int slot) {
  uint8_t *data;
  size_t n;
  if (np_read_slot_file(slot, &data, &n) != 0) {
    fprintf(stderr, "snes_netplay: load slot=%d \xe2\x80\x94 local file missing\n", slot);
    return 0;
  }
  int ok = RtlLoadSnapshotFromMemory(data, n);
  if (!ok) fprintf(stderr, "snes_netplay: load slot=%d \xe2\x80\x94 apply failed (%zu bytes)\n", slot, n);
  free(data);
  return ok ? 1 : 0;
}

// Builds what the menu sends for a slot: four marker bytes, the slot file's length as four bytes
// with the lowest first, the file, then the thumbnail if there is one. A length of 0x12345 is
// written as 45 23 01 00. The thumbnail needs no length, since it is whatever remains. The caller
// frees the blob.
int np_slot_blob(int slot, uint8_t **blob, size_t *size) {
  *blob = nullptr;
  *size = 0;
  uint8_t *file;
  size_t n;
  if (np_read_slot_file(slot, &file, &n) != 0) return 0;
  char thumb_path[256];
  np_thumb_path(slot, thumb_path);
  size_t thumb_n = 0;
  char *thumb = thumb_path[0] ? atomic_file_read_whole(thumb_path, RNET_STATE_MAX_BYTES, &thumb_n, nullptr) : nullptr;
  // A thumbnail is optional, so one that would push the blob over the transfer limit is left out
  // rather than failing the slot.
  if (thumb && n + kBlobHeader + thumb_n > RNET_STATE_MAX_BYTES) thumb_n = 0;
  uint8_t *out = static_cast<uint8_t *>(malloc(kBlobHeader + n + thumb_n));
  if (!out) {
    free(file);
    free(thumb);
    return 0;
  }
  memcpy(out, "PNST", 4);
  for (int i = 0; i < 4; i++) out[4 + i] = (uint8_t)(n >> (8 * i));
  memcpy(out + kBlobHeader, file, n);
  if (thumb && thumb_n) memcpy(out + kBlobHeader + n, thumb, thumb_n);
  free(file);
  free(thumb);
  *blob = out;
  *size = kBlobHeader + n + thumb_n;
  return 1;
}

int np_slot_blob_split(const uint8_t *blob, size_t size, const uint8_t **file, size_t *file_size,
                       const uint8_t **thumb, size_t *thumb_size) {
  *file = *thumb = nullptr;
  *file_size = *thumb_size = 0;
  // The size test comes first, so the subtraction below cannot wrap around. The length field comes
  // from a peer and is accepted only if that many bytes follow the header. In a 100-byte blob with
  // a length of 60, the file starts at 8 and a 32-byte thumbnail at 68. The returned pointers lie
  // inside the blob and live as long as it does.
  if (!blob || size < kBlobHeader || memcmp(blob, "PNST", 4) != 0) return 0;
  uint32_t n = (uint32_t)blob[4] | (uint32_t)blob[5] << 8 | (uint32_t)blob[6] << 16 | (uint32_t)blob[7] << 24;
  if (n > size - kBlobHeader) return 0;
  *file = blob + kBlobHeader;
  *file_size = n;
  *thumb_size = size - kBlobHeader - n;
  *thumb = *thumb_size ? blob + kBlobHeader + n : nullptr;
  return 1;
}

int np_store_slot_blob(int slot, const uint8_t *blob, size_t size) {
  const uint8_t *file, *thumb;
  size_t n, thumb_n;
  if (!np_slot_blob_split(blob, size, &file, &n, &thumb, &thumb_n)) return 0;
  // The slot file decides the result. The thumbnail is written after it and does not change the
  // return value.
  if (np_write_slot_file(slot, file, n) != 0) return 0;
  if (thumb_n) {
    char thumb_path[256];
    np_thumb_path(slot, thumb_path);
    if (thumb_path[0]) atomic_file_write(thumb_path, thumb, thumb_n, 0666);
  }
  return 1;
}

void np_apply_sram_blob(const uint8_t *data, size_t size) {
  if (!data || !size || !g_sram || g_sram_size <= 0) return;
  // A block of another size is fitted to this machine: extra bytes are ignored and a short one is
  // padded with zeros. 2048 bytes into 8192 clear the remaining 6144, so no old local data is left
  // behind. RtlWriteSram then follows the change in memory.
  size_t n = size < g_sram_size ? size : g_sram_size;
  memcpy(g_sram, data, n);
  if (n < g_sram_size) memset(g_sram + n, 0, g_sram_size - n);
  RtlWriteSram();
}

namespace {

// A slot byte from a peer, checked before any path is made of it.
bool peer_slot_ok(uint32_t slot, bool menu) { return slot < (menu ? kMenuSlots : kSlotsMax); }

int clamp_slot(int slot) { return slot < 0 ? 0 : slot >= (int)kSlotsMax ? (int)kSlotsMax - 1 : slot; }

// True while a load or the menu runs, a transfer is busy, or a finished one has not been released
// yet. Host steps that start a transfer from scratch ask this first, because the steps share one
// session and its transfer.
bool transfer_blocked() {
  return g_np.load_phase || g_np.menu_phase || rnet_session_state_busy(g_np.session) ||
         rnet_session_state_take_ready(g_np.session, nullptr, nullptr, nullptr, nullptr);
}

// A neutral row for the ticks of the input delay after a resync.
void prime_neutral() {
  uint8_t payload[4] = {0, 0, 0, 0};
  // Bytes 0 and 1 are the buttons and stay zero. The sync bytes go to 2 and 3, the same layout
  // rb_host_decode and rb_host_admit_sample read.
  if (g_capture_sync_bytes) g_capture_sync_bytes(&payload[2]);
  rnet_session_prime_delay_inputs(g_np.session, payload, 4);
}

void end_on_every_peer(uint32_t why);

// Every peer goes on from one new state: digests of the old ticks are moot.
void digests_forget() {
  memset(g_np.digest_have, 0, sizeof(g_np.digest_have));
  g_np.digest_apart = 0;
}

// ---- Load synchronisation

void commit_load_sync() {
  rnet_session_hard_resync(g_np.session);
  digests_forget();
  prime_neutral();
  RtlNetplayAudioReset();
  g_np.admitted = g_np.staged_for_tick = g_np.local_pad_staged = 0;
  g_np.load_applied = g_np.load_phase = 0;
  uint32_t until = ticks() + kLoadCooldownMs;
  // Zero means no cooldown, so a deadline that happens to wrap to exactly 0 is stored as 1.
  g_np.load_cooldown_until_ticks = until ? until : 1;
  fprintf(stderr, "snes_netplay: load sync committed (hard_resync)\n");
}

// Phase 3: this peer has the slot's state. A guest returns here and waits for the host's probe.
// The host sends that probe, with size 0 and kLoadValue, and host_load_step commits when the
// answers are in.
void enter_load_ready(uint32_t slot) {
  g_np.load_phase = 3;
  g_np.load_slot = slot;
  g_np.load_applied = 1;
  step_moved();
  if (!host()) return;
  if (rnet_session_state_probe(g_np.session, kKindLoad, (uint8_t)slot, 0, kLoadValue) != 0) {
    fprintf(stderr, "snes_netplay: load ready probe failed \xe2\x80\x94 forcing resync\n");
    commit_load_sync();
    return;
  }
  fprintf(stderr, "snes_netplay: load slot=%u \xe2\x80\x94 waiting mutual ready\n", slot);
}

// Loads a finished load transfer; true when load-ready follows, which the
// caller enters once the transfer is released (the host's mutual-ready
// probe cannot start while its own block is still held).
bool load_apply(uint32_t slot, const uint8_t *data, size_t size) {
  // A peer that already applied its own matching file must not load again, but it still has to go
  // on to load-ready.
  if (g_np.load_applied) {
    fprintf(stderr, "snes_netplay: load slot=%u transfer done (already applied)\n", slot);
    return true;
  }
  if (!RtlLoadSnapshotFromMemory(data, size)) {
    fprintf(stderr, "snes_netplay: load snapshot failed (%zu bytes)\n", size);
    g_np.load_phase = 0;
    return false;
  }
  fprintf(stderr, "snes_netplay: applied synced load slot=%u (%zu bytes)\n", slot, size);
  // Outside the menu the block is the bare slot file, so a guest can store it as it arrived. The
  // host already has the file. A slot number out of range skips the write but not the load.
  if (!host() && peer_slot_ok(slot, false)) np_write_slot_file((int)slot, data, size);
  return true;
}

// A load that stands still ends the match on every peer: some may hold the
// slot's state and some not.
bool load_gave_up() {
  if (!g_np.load_phase || !step_still(kStepStillMs)) return false;
  fprintf(stderr, "snes_netplay: load slot=%u gave up: %s in %u ms (load phase %u)\n", g_np.load_slot,
          host() ? "not every peer answered or took the slot" : "the host did not go on", kStepStillMs,
          g_np.load_phase);
  // The phase is cleared before the match is ended, so a later pump does not give up the same load
  // twice.
  g_np.load_phase = 0;
  g_np.load_applied = 0;
  if (host())
    end_on_every_peer(kEndLoad);
  else
    snes_netplay_end_match(kLoadReason);
  return true;
}

// Moves a load outside the menu along on the host. Phase 1 waits for the answers to the checksum
// probe. If all match, every peer uses its own file; otherwise phase 2 transfers the host's. Phase
// 2 has no branch here, because finished_transfers applies the block and enters phase 3, which
// waits for the ready answers and commits.
void host_load_step() {
  if (!host() || !g_np.load_phase || load_gave_up()) return;
  int all = 0;
  if (g_np.load_phase == 1) {
    if (!rnet_session_state_probe_take_reply(g_np.session, &all)) return;
    // The answered probe is released before the next one or a transfer is started. The steps below
    // follow the same order.
    rnet_session_state_probe_finish(g_np.session);
    int slot = (int)g_np.load_slot;
    if (all) {
      if (!np_apply_slot_file(slot)) {
        g_np.load_phase = 0;
        return;
      }
      fprintf(stderr, "snes_netplay: host load slot=%d \xe2\x80\x94 hashes match, skip transfer\n", slot);
      enter_load_ready((uint32_t)slot);
      return;
    }
    uint8_t *data;
    size_t n;
    if (np_read_slot_file(slot, &data, &n) != 0) {
      g_np.load_phase = 0;
      return;
    }
    if (rnet_session_state_begin(g_np.session, kKindLoad, (uint8_t)slot, data, (uint32_t)n) != 0) {
      fprintf(stderr, "snes_netplay: state_begin(load) failed\n");
      g_np.load_phase = 0;
    } else {
      g_np.load_phase = 2;
      step_moved();
      fprintf(stderr, "snes_netplay: host load slot=%d \xe2\x80\x94 transferring %zu bytes\n", slot, n);
    }
    free(data);
  } else if (g_np.load_phase == 3) {
    if (!rnet_session_state_probe_take_reply(g_np.session, &all)) return;
    rnet_session_state_probe_finish(g_np.session);
    commit_load_sync();
  }
}

// ---- SRAM

void sram_done(const uint8_t *data, size_t size) {
  // After its own push the host already holds this SRAM and skips the copy. A guest applies it.
  // Both then count as synced, and the admitted and staged marks return to 0.
  if (!host() || !g_np.sram_pushed) {
    np_apply_sram_blob(data, size);
    fprintf(stderr, "snes_netplay: applied synced SRAM (%zu bytes)\n", size);
  }
  g_np.sram_synced = 1;
  g_np.sram_pushed = 0;
  g_np.admitted = g_np.staged_for_tick = 0;
}

void host_sram_push() {
  // sram_push_started and sram_synced make this happen once, although the pump calls it each time.
  if (!host() || !rnet_session_is_running(g_np.session) || g_np.sram_push_started || g_np.sram_synced ||
      transfer_blocked())
    return;
  // Without save memory there is nothing to send. The flag is still set, because
  // snes_netplay_menu_open and the resynchronisation both wait for it.
  if (!g_sram || g_sram_size <= 0) {
    g_np.sram_synced = 1;
    return;
  }
  g_np.sram_pushed = 1;
  if (rnet_session_state_begin(g_np.session, kKindSram, 0, g_sram, g_sram_size) != 0) {
    fprintf(stderr, "snes_netplay: state_begin(SRAM) failed\n");
    g_np.sram_synced = 1;
    g_np.sram_pushed = 0;
    return;
  }
  g_np.sram_push_started = 1;
  fprintf(stderr, "snes_netplay: syncing host SRAM (%d bytes)\n", (int)g_sram_size);
}

// ---- Menu

struct MenuKnob {
  bool read, on, state_done, save_done, empty_done;
};
MenuKnob s_knob;

bool force_mismatch() {
  if (!s_knob.read) {
    // The environment is read once and kept. Unset, empty, or a value starting with '0' leaves the
    // switch off.
    const char *v = getenv("SNES_NET_MENU_FORCE_MISMATCH");
    s_knob.on = v && v[0] && v[0] != '0';
    s_knob.read = true;
  }
  return s_knob.on;
}

bool hold_reached() {
  if (!g_np.hold_armed) return false;
  // A resynchronisation stops every peer at the host's tick when it can get
  // there, else where it stands.
  if (g_np.resync) {
    // Without a catch-up the peer is already where it should stop. With one, it must reach the
    // host's tick and have no predicted rows left, or run out of kCatchUpMs. The hold is then
    // moved to the tick where it stands, so it runs no further.
    if (!g_np.resync_catch_up) return true;
    const uint32_t sim = snes_netplay_rb_sim_tick();
    if (sim >= g_np.hold_tick && snes_netplay_rb_hold_settled()) return true;
    if ((int32_t)(ticks() - g_np.resync_catch_up_until) < 0) return false;
    fprintf(stderr, "snes_netplay: resync: the host's tick %u not reached in %u ms \xe2\x80\x94 stopping at %u\n",
            g_np.hold_tick, kCatchUpMs, sim);
    g_np.resync_catch_up = 0;
    snes_netplay_rb_set_hold(sim);
    return true;
  }
  uint32_t sim = g_np_rollback ? snes_netplay_rb_sim_tick() : sim_tick();
  // The signed difference keeps the order right across a wrap of the tick. A peer past the tick,
  // for example at 1020 with a hold at 1018, counts as held at once; the hash comparison that
  // follows finds any difference and the host's state repairs it.
  int32_t d = (int32_t)(sim - g_np.hold_tick);
  if (d > 0) return true;
  // At the tick, a rollback peer also waits until no predicted row is left.
  return d == 0 && (!g_np_rollback || snes_netplay_rb_hold_settled());
}

void menu_fail(const char *reason) {
  // There is no menu to leave in a resynchronisation, so failure ends the match: by a command to
  // every peer from the host, and locally on a guest. The test for kPhaseEnding keeps a host that
  // is already ending from sending the command again.
  if (g_np.resync) {
    fprintf(stderr, "snes_netplay: resync failed: %s (phase %u)\n", reason, g_np.menu_phase);
    if (host() && g_np.menu_phase != kPhaseEnding)
      end_on_every_peer(kEndDesync);
    else
      snes_netplay_end_match(kDesyncReason);
    return;
  }
  fprintf(stderr, "snes_netplay: menu sync failed: %s\n", reason);
  snes_netplay_request_return_to_lobby();
  // A non-zero phase keeps snes_netplay_menu_paused true while the return to the lobby is pending.
  g_np.menu_phase = 2;
  g_np.state_touched = 1;
}

bool take_pause_snapshot() {
  // The machine's own image, taken during a boss-rush run too.
  uint64_t cap = RtlRollbackSnapshotBound();
  if (!cap) return false;
  uint8_t *buf = static_cast<uint8_t *>(malloc(cap));
  if (!buf) return false;
  uint64_t n = RtlNetplaySnapshotToMemory(buf, cap);
  if (!n) {
    free(buf);
    return false;
  }
  // The old image is released only after the new one is complete, so a failed attempt leaves the
  // previous snapshot in place.
  free(g_np.pause_state);
  g_np.pause_state = buf;
  g_np.pause_state_size = n;
  // The hash covers the part of the image that RtlNetplaySnapshotHashedBytes names, while the
  // whole image is kept and sent.
  g_np.pause_state_hash = rnet_checksum(buf, (size_t)RtlNetplaySnapshotHashedBytes(n));
  return true;
}

// Sends data to the receivers of the finished probe that are in mask; the
// others, whose copy already matched, leave the transfer alone.
bool send_to(uint8_t kind, uint8_t slot, const uint8_t *data, size_t size, uint32_t mask) {
  // Finishing the probe comes before the transfer, so the mask has to be worked out by the caller
  // before this call, while the replies can still be read.
  rnet_session_state_probe_finish(g_np.session);
  if (rnet_session_state_begin_to(g_np.session, kind, slot, data, (uint32_t)size, mask) != 0) return false;
  g_np.phase_start_ticks = ticks();
  return true;
}

// The receivers that answered no (or did not answer).
uint32_t probe_mismatch() {
  uint32_t receivers = 0, replied = 0, matched = 0;
  rnet_session_state_probe_replies(g_np.session, &receivers, &replied, &matched);
  // With receivers 0110 and matched 0010 the result is 0100. A receiver that has not replied has
  // no matched bit and so gets the transfer too.
  return receivers & ~matched;
}

bool send_control(uint32_t command, uint32_t value) {
  // A command is a probe of kind save, the control slot and size 0, which is how guest_probes
  // recognises it. The command is remembered because host_menu_step needs it when the answers
  // arrive in phase 7.
  if (rnet_session_state_probe(g_np.session, kKindSave, kControlSlot, 0, value) != 0) return false;
  g_np.last_command = command;
  g_np.last_command_value = value;
  g_np.phase_start_ticks = ticks();
  return true;
}

// Commands 2-7: the slot or flag in bits 0-7, the control counter above.
bool send_command(uint32_t command, uint32_t payload) {
  // The counter makes two identical commands differ, so a guest can tell a second save to the same
  // slot from a repeat of the first probe. Save is 4, so slot 3 with counter 5 becomes 0x40000503.
  // The counter wraps after 20 bits, before it would reach the command number.
  g_np.control_counter = (g_np.control_counter + 1) & 0xFFFFF;
  return send_control(command, command << 28 | (g_np.control_counter << 8) | (payload & 0xFF));
}

void show_menu() {
  g_np.menu_phase = 6;
  if (g_np.resync) {
    // Every peer holds the host's state now: close at once, and every peer
    // resumes as after a load.
    g_np.state_touched = 1;
    g_np.phase_start_ticks = ticks();
    step_moved();
    if (host()) g_np.menu_request = kReqClose;
    return;
  }
  snes_savestate_menu_netplay_show();
}

void menu_resume(bool touched) {
  // Leaves the hold. An untouched match goes on in its old epoch with its staged input intact. A
  // touched one gets new session state, a restarted rollback ring at the hold tick, neutral input
  // and fresh audio, since rows and snapshots from before no longer fit the machine.
  g_np.hold_armed = 0;
  if (g_np_rollback) snes_netplay_rb_clear_hold();
  const char *epoch = "kept";
  if (touched) {
    // The close normally came after a kCmdResync step that already did this on each side. Doing it
    // again here would discard what the session has built up since.
    if (!g_np.hard_resync_done) rnet_session_hard_resync(g_np.session);
    // Every peer goes on from the hold's tick with one state, so the frames
    // keep their numbers.
    rnet_session_set_sim_tick(g_np.session, g_np.hold_tick);
    if (g_np_rollback && !snes_netplay_rb_start_at(g_np.hold_tick)) {
      menu_fail("rollback restart");
      return;
    }
    g_np.local_pad_staged = g_np.admitted = g_np.staged_for_tick = g_np.host_sync_pending = 0;
    memset(g_np.published_pads, 0, sizeof g_np.published_pads);
    digests_forget();
    prime_neutral();
    RtlNetplayAudioReset();
    epoch = "new";
  }
  g_np.menu_phase = 0;
  g_np.state_touched = 0;
  g_np.hard_resync_done = 0;
  // A resynchronisation did not open the menu, so there is none to hide. Clearing the desync marks
  // lets a later desync be noticed anew, and the count brings the match closer to kResyncMax.
  if (g_np.resync) {
    g_np.resync = 0;
    g_np.resyncs++;
    g_np.desync_ticks = g_np.desync_logged = g_np.desync_told = 0;
    fprintf(stderr, "snes_netplay: resync #%u done at tick %u \xe2\x80\x94 every peer goes on from the host's state\n",
            g_np.resyncs, g_np.hold_tick);
    return;
  }
  snes_savestate_menu_netplay_hide();
  fprintf(stderr, "snes_netplay: menu resumed serial=%u hold=%u epoch=%s\n", g_np.menu_serial, g_np.hold_tick, epoch);
}

uint32_t match_tick() { return g_np_rollback ? snes_netplay_rb_sim_tick() : sim_tick(); }

// Every peer stops where it stands (tick: the host's) until the host's state
// has reached the peers whose state differs; then all go on from that tick.
void resync_enter(uint32_t tick) {
  g_np.menu_serial++;
  g_np.resync = 1;
  // The host starts at 1, waiting for the answers to its hold command. A guest has just received
  // that command and starts at 2, waiting for its own hold.
  g_np.menu_phase = host() ? 1 : 2;
  g_np.state_touched = 0;
  g_np.hard_resync_done = 0;
  g_np.phase_start_ticks = ticks();
  step_moved();
  g_np.hold_tick = tick;
  g_np.hold_armed = 1;
  g_np.host_cursor = g_np.cursor_sent = -1;
  g_np.menu_request = kReqNone;
  g_np.resync_catch_up = 0;
  if (g_np_rollback) {
    // A guest compares its state at the host's tick: one past it goes back
    // to its snapshot of that tick, one behind runs on to it for a moment;
    // only a state that then differs takes the host's.
    uint32_t sim = snes_netplay_rb_sim_tick();
    // With the host at 500, a guest at 503 tries to go back to 500 and a guest at 498 gets a hold
    // at 500 and runs on. If the rewind fails, the guest stays at 503 and the later hash
    // comparison decides whether it needs the host's state.
    if (!host() && sim > tick && snes_netplay_rb_rewind_to(tick)) sim = tick;
    if (!host() && sim < tick) {
      g_np.resync_catch_up = 1;
      g_np.resync_catch_up_until = ticks() + kCatchUpMs;
    }
    snes_netplay_rb_set_hold(g_np.resync_catch_up ? tick : sim);
  }
  fprintf(stderr, "snes_netplay: resync #%u: every peer stops for the host's state (host tick %u, sim %u)\n",
          g_np.resyncs + 1, tick, match_tick());
  snes_osd_push(snes_netplay_resync_words(), 3000);
}

void menu_hard_resync() {
  // Both the kCmdResync step and menu_resume can reach a hard resync, and this flag limits it to
  // one per hold.
  if (g_np.hard_resync_done) return;
  rnet_session_hard_resync(g_np.session);
  g_np.hard_resync_done = 1;
}

void drop_request() {
  g_np.menu_request = kReqNone;
}

void save_status(const char *format) { snes_savestate_menu_netplay_status(format, (int)g_np.menu_request_slot); }

void host_menu_request();

void host_menu_transfer_done() {
  switch (g_np.menu_phase) {
    case 5:
      // The host loads the image it has just sent, so it goes on from the same restored snapshot
      // as the peers that received it.
      if (!g_np.pause_state || !RtlRollbackLoadFromMemory(g_np.pause_state, g_np.pause_state_size)) {
        menu_fail("host could not apply its pause state");
        return;
      }
      fprintf(stderr, "snes_netplay: menu state sent; every peer paused on host state\n");
      show_menu();
      break;
    case 9:
      g_np.menu_phase = 6;
      // For a load, the peers now have the slot file but have not applied it; the load command
      // does that on all of them. For a save, the delivered copy completes the request.
      if (g_np.menu_request == kReqLoad) {
        if (send_command(kCmdLoad, g_np.menu_request_slot))
          g_np.menu_phase = 7;
        else
          menu_fail("load command");
      } else {
        save_status("SAVED SLOT %02d (SENT TO PEERS)");
        snes_osd_push_slot_saved((int)g_np.menu_request_slot);
        drop_request();
      }
      break;
    default:
      break;
  }
}

// Drives the menu and the resynchronisation on the host. Phases: 1 hold command out, 2 waiting for
// its own hold, 3 waiting for the guests' holds, 4 pause hash out, 5 pause state on its way, 6
// menu open, 7 command out, 8 slot checksum out, 9 slot on its way, 10 ending. Each answer is
// taken and its probe finished before the next is sent.
void host_menu_step() {
  if (!host() || !g_np.menu_phase || wedged()) return;
  uint32_t now = ticks();
  // A resynchronisation has no player at its menu: every phase is bounded,
  // by seconds, and a transfer that moves keeps its phase alive.
  if (g_np.menu_phase == 5 || g_np.menu_phase == 9) {
    const uint32_t progress = transfer_progress();
    if (progress != g_np.step_progress) {
      g_np.step_progress = progress;
      g_np.phase_start_ticks = now;
    }
  }
  const uint32_t limit = g_np.resync ? kStepStillMs : kMenuTimeoutMs;
  // Phase 6 waits for a player and has no limit in the menu. In a resynchronisation nobody is
  // choosing anything, so it is bounded as well.
  if ((g_np.menu_phase != 6 || g_np.resync) && now - g_np.phase_start_ticks > limit) {
    menu_fail("timeout");
    return;
  }
  int all = 0;
  switch (g_np.menu_phase) {
    case 1:
      if (!rnet_session_state_probe_take_reply(g_np.session, &all)) return;
      rnet_session_state_probe_finish(g_np.session);
      g_np.menu_phase = 2;
      g_np.phase_start_ticks = now;
      return;
    case 2:
      // If the command cannot be sent, the phase stays at 2 and the next pump tries again.
      if (hold_reached() && send_command(kCmdAtHold, 0)) g_np.menu_phase = 3;
      return;
    case 3:
      if (!rnet_session_state_probe_take_reply(g_np.session, &all)) return;
      rnet_session_state_probe_finish(g_np.session);
      // All guests have answered, so every peer stands still and the images can be compared by
      // size and hash before anything is transferred.
      if (!take_pause_snapshot()) {
        menu_fail("snapshot");
        return;
      }
      if (rnet_session_state_probe(g_np.session, kKindPause, 0, (uint32_t)g_np.pause_state_size,
                                   g_np.pause_state_hash) != 0) {
        menu_fail("verify probe");
        return;
      }
      g_np.menu_phase = 4;
      g_np.phase_start_ticks = now;
      return;
    case 4: {
      if (!rnet_session_state_probe_take_reply(g_np.session, &all)) return;
      fprintf(stderr, "snes_netplay: menu paused at tick %u hash=%08x peers %s\n", g_np.hold_tick,
              g_np.pause_state_hash, all ? "match" : "MISMATCH - sending host state");
      if (!all) {
        // probe_mismatch runs as an argument, before send_to finishes the probe it reads from.
        if (!send_to(kKindPause, 0, g_np.pause_state, (size_t)g_np.pause_state_size, probe_mismatch())) {
          menu_fail("state transfer");
          return;
        }
        g_np.state_touched = 1;
        g_np.menu_phase = 5;
        return;
      }
      rnet_session_state_probe_finish(g_np.session);
      show_menu();
      return;
    }
    case 6:
      // Cursor moves go before requests, so the guests' menu points at the slot before a save or
      // load of it begins. Moves made while a command is out are merged: only the latest position
      // is sent.
      if (g_np.host_cursor >= 0 && g_np.host_cursor != g_np.cursor_sent) {
        if (send_command(kCmdCursor, (uint32_t)g_np.host_cursor)) {
          g_np.cursor_sent = g_np.host_cursor;
          g_np.menu_phase = 7;
        }
        return;
      }
      host_menu_request();
      return;
    case 7: {
      if (!rnet_session_state_probe_take_reply(g_np.session, &all)) return;
      rnet_session_state_probe_finish(g_np.session);
      // Back to the open menu by default. The save branch overrides it with its next phase, and a
      // pending close request makes the next pump send the following command.
      g_np.menu_phase = 6;
      int slot = (int)g_np.menu_request_slot;
      switch (g_np.last_command) {
        // The guests' yes or no is not looked at here, because the checksum probe settles it: a
        // guest that could not write its file fails that check and receives the host's copy.
        case kCmdSave: {
          uint32_t size = 0, sum = 0;
          if (!np_slot_crc(slot, &size, &sum) ||
              rnet_session_state_probe(g_np.session, kKindSave, (uint8_t)slot, size, sum) != 0) {
            menu_fail("save verify probe");
            return;
          }
          g_np.menu_phase = 8;
          g_np.phase_start_ticks = now;
          return;
        }
        case kCmdLoad:
          if (!all) {
            menu_fail("guest could not apply the slot");
            return;
          }
          // The guests have applied the slot and the host follows. The close is queued after that,
          // so a load leaves the menu by itself, with state_touched making the resume start a new
          // epoch.
          drop_request();
          if (!np_apply_slot_file(slot)) {
            menu_fail("host could not apply the slot");
            return;
          }
          g_np.state_touched = 1;
          fprintf(stderr, "snes_netplay: menu load slot=%d applied on every peer\n", slot);
          snes_osd_push_slot_loaded(slot);
          g_np.menu_request = kReqClose;
          return;
        case kCmdClose:
          drop_request();
          // Bit 0 of the command is the flag the guests received too, so each side takes the same
          // path in menu_resume.
          menu_resume((g_np.last_command_value & 1) != 0);
          return;
        case kCmdResync:
          menu_hard_resync();
          return;
        default:
          return;
      }
    }
    case kPhaseEnding:
      // A lost answer must not keep the host here. kEndWaitMs, 2000, is shorter than kStepStillMs,
      // 5000, so this exit comes before the general timeout above.
      if (!rnet_session_state_probe_take_reply(g_np.session, &all) &&
          (int32_t)(now - g_np.phase_start_ticks) < (int32_t)kEndWaitMs)
        return;
      rnet_session_state_probe_finish(g_np.session);
      g_np.menu_phase = 2;
      snes_netplay_end_match((g_np.last_command_value & 0x0F) == kEndLoad ? kLoadReason : kDesyncReason);
      return;
    case 8: {
      if (!rnet_session_state_probe_take_reply(g_np.session, &all)) return;
      bool load = g_np.menu_request == kReqLoad;
      int slot = (int)g_np.menu_request_slot;
      fprintf(stderr, "snes_netplay: menu %s slot=%d verify peers %s\n", load ? "load" : "save", slot,
              all ? "match" : "MISMATCH - sending host slot");
      if (all) {
        rnet_session_state_probe_finish(g_np.session);
        g_np.menu_phase = 6;
        if (load) {
          if (send_command(kCmdLoad, (uint32_t)slot))
            g_np.menu_phase = 7;
          else
            menu_fail("load command");
        } else {
          save_status("SAVED SLOT %02d ON EVERY PEER");
          snes_osd_push_slot_saved(slot);
          drop_request();
        }
        return;
      }
      uint8_t *blob;
      size_t n;
      // The mask is taken first, since send_to ends the probe that holds the replies.
      uint32_t mask = probe_mismatch();
      if (!np_slot_blob(slot, &blob, &n)) {
        menu_fail("slot transfer");
        return;
      }
      bool ok = send_to(load ? kKindLoad : kKindSave, (uint8_t)slot, blob, n, mask);
      free(blob);
      if (!ok) {
        menu_fail("slot transfer");
        return;
      }
      g_np.menu_phase = 9;
      return;
    }
    default:
      return;
  }
}

// Phase 6 by request: close, load or save.
void host_menu_request() {
  int slot = (int)g_np.menu_request_slot;
  switch (g_np.menu_request) {
    case kReqClose: {
      bool touched = g_np.state_touched != 0;
      // Closing a touched match takes two rounds. The first sends kCmdResync and both sides
      // resynchronise their sessions; the request stays set, so the next round sends kCmdClose and
      // they resume. An untouched menu closes in one.
      uint32_t command = touched && !g_np.hard_resync_done ? kCmdResync : kCmdClose;
      if (send_command(command, touched ? 1 : 0)) g_np.menu_phase = 7;
      return;
    }
    case kReqLoad: {
      uint32_t size = 0, sum = 0;
      // The host must have the slot itself. Its size and checksum go out with the load kind, and
      // guests whose own file matches need no transfer.
      if (!np_slot_crc(slot, &size, &sum) ||
          rnet_session_state_probe(g_np.session, kKindLoad, (uint8_t)slot, size, sum) != 0) {
        save_status("LOAD FAILED: SLOT %02d");
        drop_request();
        return;
      }
      g_np.menu_phase = 8;
      g_np.phase_start_ticks = ticks();
      return;
    }
    case kReqSave:
      // The host writes its file first, because the verification that follows compares the guests'
      // files with it.
      if (!snes_savestate_menu_netplay_write_slot(slot) || !send_command(kCmdSave, (uint32_t)slot)) {
        save_status("SAVE FAILED: SLOT %02d");
        drop_request();
        return;
      }
      g_np.menu_phase = 7;
      return;
    default:
      return;
  }
}

// ---- Guests

void guest_control(uint32_t value) {
  uint32_t command = value >> 28;
  uint32_t slot = value & 0xFF;
  int yes = 1;
  step_moved();
  switch (command) {
    case kCmdHold: {
      uint32_t tick = value & 0x0FFFFFFF;
      // A repeat of the hold already entered is answered again without restarting the phases.
      if (g_np.menu_phase && tick == g_np.hold_tick) break;
      g_np.menu_serial++;
      g_np.menu_phase = 2;
      g_np.state_touched = 0;
      g_np.phase_start_ticks = ticks();
      g_np.hold_tick = tick;
      g_np.hold_armed = 1;
      if (g_np_rollback) snes_netplay_rb_set_hold(tick);
      fprintf(stderr, "snes_netplay: menu serial=%u hold at tick %u (sim %u%s)\n", g_np.menu_serial, tick,
              sim_tick(), (int32_t)(sim_tick() - tick) > 0 ? ", already past - host state will follow" : "");
      break;
    }
    case kCmdResyncHold: {
      uint32_t tick = value & 0x0FFFFFFF;
      if (g_np.menu_phase && g_np.resync && tick == g_np.hold_tick) break;
      resync_enter(tick);
      break;
    }
    case kCmdEnd:
      // The answer goes out before the match is ended here, since the host waits for it in
      // kPhaseEnding.
      rnet_session_state_probe_reply(g_np.session, 1);
      // An older host sends the reason alone.
      if ((slot & 0x0F) != kEndLoad) g_np.end_seat1 = slot >> 4 <= 8 ? slot >> 4 : 0;
      snes_netplay_end_match((slot & 0x0F) == kEndLoad ? kLoadReason : kDesyncReason);
      return;
    case kCmdAtHold:
      if (!hold_reached()) return;  // answered once the hold is reached
      break;
    case kCmdCursor:
      if (peer_slot_ok(slot, true)) snes_savestate_menu_netplay_cursor((int)slot);
      break;
    case kCmdSave:
      // The whole value is compared, counter included, so a repeated probe does not write the slot
      // a second time, while a new save to the same slot does.
      if (value == g_np.last_guest_command) break;
      g_np.last_guest_command = value;
      if (!peer_slot_ok(slot, true)) {
        yes = 0;
        break;
      }
      snes_savestate_menu_netplay_cursor((int)slot);
      if (!snes_savestate_menu_netplay_write_slot((int)slot)) {
        yes = 0;
        break;
      }
      fprintf(stderr, "snes_netplay: menu save slot=%u written locally\n", slot);
      // With the switch on, one byte in the middle of the file is changed once, so the checksum
      // comparison and the transfer of the host's copy get exercised.
      if (force_mismatch() && !s_knob.save_done) {
        s_knob.save_done = true;
        uint8_t *data;
        size_t n;
        if (np_read_slot_file((int)slot, &data, &n) == 0) {
          if (n > 64) {
            data[n / 2] ^= 0x5A;
            np_write_slot_file((int)slot, data, n);
            fprintf(stderr, "snes_netplay: menu FORCED save divergence (validation knob)\n");
          }
          free(data);
        }
      }
      break;
    case kCmdLoad:
      if (value == g_np.last_guest_command) break;
      g_np.last_guest_command = value;
      if (!peer_slot_ok(slot, true) || !np_apply_slot_file((int)slot)) {
        yes = 0;
        break;
      }
      g_np.state_touched = 1;
      fprintf(stderr, "snes_netplay: menu load slot=%u applied\n", slot);
      snes_osd_push_slot_loaded((int)slot);
      break;
    default:
      break;
  }
  // The answer is given before the session is resynchronised or the match resumed, because it
  // belongs to the epoch in which the host asked.
  rnet_session_state_probe_reply(g_np.session, yes);
  if (command == kCmdResync && g_np.menu_phase) menu_hard_resync();
  if (command == kCmdClose && g_np.menu_phase) menu_resume((value & 1) != 0);
}

void guest_pause_probe(uint32_t size, uint32_t hash) {
  if (!g_np.menu_phase) return;
  // No reply until this peer stands at the hold. Its image would otherwise be taken at a different
  // moment than the host's.
  if (!hold_reached()) return;
  step_moved();
  if (force_mismatch() && !s_knob.state_done) {
    s_knob.state_done = true;
    g_ram[0x1FFF0] ^= 0x5A;
    fprintf(stderr, "snes_netplay: menu FORCED state divergence (validation knob)\n");
  }
  bool match = take_pause_snapshot() && g_np.pause_state_size == size && g_np.pause_state_hash == hash;
  rnet_session_state_probe_reply(g_np.session, match ? 1 : 0);
  fprintf(stderr, "snes_netplay: menu paused at tick %u hash=%08x host=%08x %s\n", sim_tick(), g_np.pause_state_hash,
          hash, match ? "match" : "MISMATCH - waiting for host state");
  // A match opens the menu directly. Otherwise the guest waits in phase 4 until finished_transfers
  // brings the host's image to guest_pause_state.
  if (match)
    show_menu();
  else
    g_np.menu_phase = 4;
}

void guest_menu_slot_verify(uint8_t kind, uint32_t slot, uint32_t size, uint32_t sum) {
  bool load = kind == kKindLoad;
  bool ok = peer_slot_ok(slot, true);
  if (ok && load && force_mismatch() && !s_knob.empty_done) {
    s_knob.empty_done = true;
    char path[256];
    if (slot_path((int)slot, path, sizeof path)) remove(path);
    fprintf(stderr, "snes_netplay: menu FORCED empty slot=%u (validation knob)\n", slot);
  }
  uint32_t have_size = 0, have_sum = 0;
  // Size and checksum must both agree. An out-of-range slot gives no match, and no path is made
  // from it.
  bool match = ok && np_slot_crc((int)slot, &have_size, &have_sum) && have_size == size && have_sum == sum;
  rnet_session_state_probe_reply(g_np.session, match ? 1 : 0);
  fprintf(stderr, "snes_netplay: menu %s slot=%u verify %s\n", load ? "load" : "save", slot,
          match ? "match" : "MISMATCH - waiting for host copy");
  if (match && !load) snes_savestate_menu_netplay_status("SAVED SLOT %02d (VERIFIED)", (int)slot);
}

// Set once the guest has committed the load it was asked to be ready for.
// Its one reply can be lost, and the host probes again until it hears one:
// a repeated ready probe is answered again, without a second commit.
bool s_ready_answered = false;

// Sorts a pending probe by kind, slot and size. The order matters: control commands use the save
// kind with size 0, and the ready probe is a load with size 0, so both must be recognised before
// the general answer to size 0 below.
void guest_probes() {
  uint8_t kind = 0, slot = 0;
  uint32_t size = 0, value = 0;
  if (wedged() || !rnet_session_state_probe_pending(g_np.session, &kind, &slot, &size, &value)) return;
  if (kind == kKindSave && slot == kControlSlot && size == 0) {
    guest_control(value);
    return;
  }
  if (kind == kKindPause && size) {
    guest_pause_probe(size, value);
    return;
  }
  if ((kind == kKindSave || kind == kKindLoad) && size && g_np.menu_phase) {
    guest_menu_slot_verify(kind, slot, size, value);
    return;
  }
  if (kind == kKindLoad && size == 0 && value == kLoadValue) {
    // commit_load_sync clears load_applied, so a repeated probe falls to the second branch. If
    // neither holds, the guest stays silent and the host goes on waiting, because its transfer is
    // not applied yet.
    if (g_np.load_applied) {
      rnet_session_state_probe_reply(g_np.session, 1);
      commit_load_sync();
      s_ready_answered = true;
    } else if (s_ready_answered) {
      rnet_session_state_probe_reply(g_np.session, 1);
    }
    return;
  }
  if (size == 0) {
    rnet_session_state_probe_reply(g_np.session, 1);
    return;
  }
  if (kind == kKindSram) {
    // Equal SRAM counts as synced at once, without a transfer.
    bool match = g_sram && g_sram_size > 0 && size == g_sram_size && rnet_checksum(g_sram, g_sram_size) == value;
    rnet_session_state_probe_reply(g_np.session, match ? 1 : 0);
    if (match) g_np.sram_synced = 1;
    return;
  }
  uint32_t have_size = 0, have_sum = 0;
  bool ok = peer_slot_ok(slot, false);
  int have = ok && np_slot_crc(slot, &have_size, &have_sum) && have_size == size && have_sum == value;
  // A matching file is applied before the answer, so a yes to a load means the state is in place.
  // If applying fails, the answer becomes no and the host sends its copy.
  if (kind == kKindLoad && have && !g_np.load_applied && !np_apply_slot_file(slot)) {
    fprintf(stderr, "snes_netplay: guest load slot=%u \xe2\x80\x94 hash matched but apply failed; requesting transfer\n",
            slot);
    have = 0;
  }
  rnet_session_state_probe_reply(g_np.session, have);
  if (kind != kKindLoad) return;
  // A new load begins, so a ready answer from the previous one no longer counts.
  s_ready_answered = false;
  g_np.load_slot = slot;
  step_moved();
  if (have) {
    g_np.load_applied = 1;
    g_np.load_phase = 3;
    fprintf(stderr, "snes_netplay: guest load slot=%u \xe2\x80\x94 hashes match, applied (skip transfer)\n", slot);
  } else {
    g_np.load_phase = 2;
    fprintf(stderr, "snes_netplay: guest load slot=%u \xe2\x80\x94 hash miss, waiting transfer\n", slot);
  }
}

// ---- Finished transfers

void guest_pause_state(const uint8_t *data, size_t size) {
  if (!RtlRollbackLoadFromMemory(data, size)) {
    menu_fail("invalid snapshot");
    return;
  }
  g_np.state_touched = 1;
  step_moved();
  fprintf(stderr, "snes_netplay: menu applied host state at tick %u (%zu bytes)\n", g_np.hold_tick, size);
  show_menu();
}

// A finished transfer by kind; true when load-ready is to follow.
bool dispatch(uint8_t kind, uint8_t slot, const uint8_t *data, size_t size) {
  bool menu = g_np.menu_phase != 0;
  // A guest's state (op 5) is nothing this game asks for: never loaded.
  constexpr uint8_t kKindUpload = 5;
  if (host() && kind == kKindUpload) {
    fprintf(stderr, "snes_netplay: a guest's state transfer (%zu bytes) refused; this game takes none\n", size);
    return false;
  }
  if (host() && menu) {
    if (kind == kKindSram) {
      sram_done(data, size);
      return false;
    }
    return load_apply(slot, data, size);
  }
  if (kind == kKindSave) {
    if (host() || !peer_slot_ok(slot, menu)) return false;
    // Outside the menu a save is the bare slot file. In the menu it is a blob with header and
    // thumbnail, which np_store_slot_blob takes apart.
    if (!menu) {
      np_write_slot_file(slot, data, size);
    } else if (np_store_slot_blob(slot, data, size)) {
      fprintf(stderr, "snes_netplay: menu save slot=%u replaced by host copy\n", slot);
      snes_savestate_menu_netplay_status("SLOT %02d: HOST COPY RECEIVED", slot);
    }
    return false;
  }
  if (!host() && kind == kKindPause) {
    if (menu) guest_pause_state(data, size);
    return false;
  }
  if (!host() && menu && kind == kKindLoad) {
    // In the menu the slot is only stored here. The host's kCmdLoad applies it later, once every
    // peer has the file.
    if (!peer_slot_ok(slot, true) || !np_store_slot_blob(slot, data, size)) {
      menu_fail("load slot transfer");
      return false;
    }
    fprintf(stderr, "snes_netplay: menu load slot=%u received host copy\n", slot);
    return false;
  }
  if (kind == kKindSram) {
    sram_done(data, size);
    return false;
  }
  return load_apply(slot, data, size);
}

void finished_transfers() {
  uint8_t kind = 0, slot = 0;
  const uint8_t *data = nullptr;
  uint32_t size = 0;
  // Goes on until no finished transfer is left. Each pass has to release its block with
  // rnet_session_state_finish, or the same one would come up again.
  while (running() && rnet_session_state_take_ready(g_np.session, &kind, &slot, &data, &size)) {
    // The host's own block of a menu step: the next step may start a probe
    // or transfer, which needs the finished one released first.
    if (host() && g_np.menu_phase && (kind == kKindSave || kind == kKindLoad || kind == kKindPause)) {
      rnet_session_state_finish(g_np.session, 0);
      host_menu_transfer_done();
      continue;
    }
    bool ready = data && size && dispatch(kind, slot, data, size);
    // dispatch can fail a step and end the match, so the session is checked again before it is
    // used.
    if (!running()) return;
    rnet_session_state_finish(g_np.session, 0);
    // The slot enters load-ready after the release, because the host starts its probe in there.
    if (ready) enter_load_ready(slot);
  }
}

// ---- Desync recovery

// Host authority: digests are kept, sent and compared (a spectator only
// follows; eight seats admit as plain delay-sync, with input confirmations).
bool digest_mode() {
  return running() && g_np.host_authority && !g_np_rollback && !g_np.spectator && g_np.seats <= 7;
}

// Whether this side's digests and a peer's differ (the host compares with
// every guest, a guest with the host), or a guest told the host it found
// them apart: the reason into why. A guest remembers the first tick apart
// to tell the host.
bool digests_apart(char *why, size_t size, int *seat_out) {
  const uint32_t alarms = host() ? rnet_session_state_digest_alarms(g_np.session) : 0;
  for (int seat = 1; seat < (int)g_np.seats && seat < 8; seat++)
    if ((alarms >> seat) & 1) {
      snprintf(why, size, "P%d found its machine state apart from the host's", seat + 1);
      *seat_out = seat;
      return true;
    }
  bool apart = false;
  uint32_t first = 0, local = 0, remote = 0;
  int first_seat = 0;
  // The host walks the guests' seats and a guest looks at seat 0 alone. Among the ticks where both
  // sides have a digest and they differ, the smallest is kept: with differences at 620 and 600,
  // the report names 600. Ticks for which the peer's digest is not there are passed over.
  for (int seat = host() ? 1 : 0; seat < (host() ? (int)g_np.seats : 1) && seat < 8; seat++)
    for (uint32_t i = 0; i < kDigestTicks; i++) {
      uint32_t theirs = 0;
      if (!g_np.digest_have[i] || (apart && g_np.digest_tick[i] >= first) ||
          !rnet_session_peer_state_digest(g_np.session, seat, g_np.digest_tick[i], &theirs) ||
          theirs == g_np.digest_value[i])
        continue;
      apart = true;
      first = g_np.digest_tick[i];
      local = g_np.digest_value[i];
      remote = theirs;
      first_seat = seat;
    }
  if (!apart) return false;
  snprintf(why, size, "the machine states after tick %u differ (local=%08x P%d=%08x)", first, local, first_seat + 1,
           remote);
  *seat_out = first_seat;
  if (!host()) {
    g_np.digest_apart = 1;
    g_np.digest_apart_tick = first;
    g_np.digest_apart_value = local;
  }
  return true;
}

// A desync found here: the rollback driver's, an input desync of the
// session, or digests apart under host authority. Remembered until a
// resynchronisation repairs it.
void note_desync() {
  char why[sizeof(g_np.desync_why)] = "";
  uint32_t tick = 0, local = 0, remote = 0;
  int seat = -1;
  // exchange reads and clears the flag in one step, so one request from a signal handler yields
  // one desync.
  if (s_forced_desync.exchange(false)) {
    snprintf(why, sizeof(why), "a test forced one at tick %u", match_tick());
  } else if (g_np_rollback) {
    // The rollback driver is asked even while a desync is already noted, and a new report replaces
    // the stored reason. The other sources stop at the first.
    if (!snes_netplay_rb_take_desync(why, (int)sizeof(why))) return;
    seat = snes_netplay_rb_desync_seat();
  } else if (rnet_session_input_desync(g_np.session, &tick, &local, &remote)) {
    if (g_np.desync_ticks) return;
    snprintf(why, sizeof(why), "the peers' inputs of tick %u differ (local=%08x remote=%08x)", tick, local, remote);
  } else if (!digest_mode() || g_np.desync_ticks || g_np.resync || !digests_apart(why, sizeof(why), &seat)) {
    return;
  }
  // A repair or the end is already under way, and the states being replaced say nothing new.
  if (g_np.resync || g_np.menu_phase == kPhaseEnding) return;
  snprintf(g_np.desync_why, sizeof(g_np.desync_why), "%s", why);
  // A seat is named only where the others can tell it apart: three seats or
  // more, or the host's state as the reference (host authority).
  const bool told_apart = g_np.seats >= 3 || digest_mode();
  g_np.desync_seat1 = told_apart && seat >= 0 && seat < 8 ? (uint32_t)seat + 1 : 0;
  // Zero stands for no desync, so the time is kept odd. The first time is kept as well, since a
  // guest's wait for the host is measured from it.
  if (!g_np.desync_ticks) g_np.desync_ticks = ticks() | 1;
  if (!g_np.desync_logged) {
    g_np.desync_logged = 1;
    fprintf(stderr, "snes_netplay: DESYNC at sim %u: %s \xe2\x80\x94 %s\n", match_tick(), why,
            host() ? "sending the host's state to every peer" : "waiting for the host's state");
  }
}

// The host ends the match on every peer: the end command, whose answers it
// awaits a moment; when it cannot be sent (a transfer runs), the goodbye
// says it.
void end_on_every_peer(uint32_t why) {
  g_np.resync = 1;  // every peer stays frozen until it leaves
  g_np.hold_armed = 1;
  // An unanswered probe is given up here, so the end command can take its place.
  rnet_session_state_probe_finish(g_np.session);
  if (why == kEndDesync) {
    g_np.end_seat1 = g_np.desync_seat1;
    // With desync_seat1 at 3 and reason 0 the byte becomes 0x30, which guest_control takes apart
    // again.
    why |= g_np.end_seat1 << 4;
  }
  if (!send_command(kCmdEnd, why)) {
    snes_netplay_end_match((why & 0x0F) == kEndLoad ? kLoadReason : kDesyncReason);
    return;
  }
  g_np.menu_phase = kPhaseEnding;
}

void host_end_for_desync() {
  fprintf(stderr, "snes_netplay: %u resyncs did not keep the peers in step \xe2\x80\x94 ending the match\n",
          g_np.resyncs);
  end_on_every_peer(kEndDesync);
}

// A guest in a resynchronisation that the host does not move on gives up.
void guest_resync_bound() {
  if (host() || !g_np.resync || !g_np.menu_phase || wedged() || g_np.end_reason[0]) return;
  // Each command, matching probe or moving transfer restarts the step's clock, so this fires after
  // the host has been silent for kStepStillMs.
  if (step_still(kStepStillMs)) menu_fail("no word from the host");
}

// Acts on a noted desync. A guest tells the host every kDesyncTellMs and ends its match when
// kDesyncWaitMs has passed without a repair. The host starts a resynchronisation, or ends the
// match after kResyncMax of them.
void desync_step() {
  note_desync();
  if (!g_np.desync_ticks || g_np.resync || g_np.end_reason[0]) return;
  if (!host()) {
    const uint32_t now = ticks();
    if ((int32_t)(now - g_np.desync_ticks) > (int32_t)kDesyncWaitMs) {
      fprintf(stderr, "snes_netplay: the host's state did not come within %u ms\n", kDesyncWaitMs);
      snes_netplay_end_match(kDesyncReason);
    } else if ((g_np_rollback || g_np.digest_apart) &&
               (!g_np.desync_told || (int32_t)(now - g_np.desync_told) >= (int32_t)kDesyncTellMs)) {
      // The host may not have seen it: tell it, again until it acts.
      if (g_np_rollback)
        snes_netplay_rb_report_desync();
      else
        rnet_session_send_state_digest(g_np.session, g_np.digest_apart_tick, g_np.digest_apart_value, 1);
      g_np.desync_told = now | 1;
    }
    return;
  }
  // The host waits here until loads, menu, SRAM push and transfers are out of the way. The desync
  // stays noted, so a later pump tries again.
  if (g_np.menu_phase || g_np.load_phase || !g_np.sram_synced || transfer_blocked()) return;
  if (g_np.resyncs >= kResyncMax) {
    host_end_for_desync();
    return;
  }
  const uint32_t tick = match_tick();
  // The host enters the hold itself only when the command is on its way. Had it stopped first, a
  // failed send would leave it waiting for guests that know nothing.
  if (!send_control(kCmdResyncHold, kCmdResyncHold << 28 | (tick & 0x0FFFFFFF))) return;
  resync_enter(tick);
}

}  // namespace

// ---- Pump

void snes_netplay_sync_pump(void) {
  // One pass of the synced saves. Guests answer probes first, then finished transfers are handled,
  // so the host steps after them see the new phases. Any of these can end the match, hence the
  // second check of running().
  if (!running() || !rnet_session_is_running(g_np.session)) return;
  if (!host()) guest_probes();
  finished_transfers();
  host_load_step();
  host_menu_step();
  host_sram_push();
  if (!running()) return;
  // The host makes the same check inside host_load_step.
  if (!host() && !g_np.end_reason[0]) load_gave_up();
  guest_resync_bound();
  desync_step();
}

void snes_netplay_digest_tick(uint32_t tick) {
  if (!digest_mode()) return;
  const uint32_t digest = snes_state_digest(0);
  // The tick picks its place by remainder, so each new digest replaces the one kDigestTicks
  // earlier. digest_tick holds the real tick, because the index alone cannot tell the two apart.
  const uint32_t i = tick % kDigestTicks;
  g_np.digest_tick[i] = tick;
  g_np.digest_value[i] = digest;
  g_np.digest_have[i] = 1;
  rnet_session_send_state_digest(g_np.session, tick, digest, 0);
}

void snes_netplay_test_wedge_resync(int on) { s_wedged = on != 0; }

void snes_netplay_test_force_desync(void) { s_forced_desync = true; }

const char *snes_netplay_resync_words(void) {
  // The text lives in one static buffer, so a later call can overwrite it. Callers that keep it
  // must copy it.
  static char words[64];
  const uint32_t seat1 = g_np.desync_seat1;
  // With two players a differing state does not show whose is wrong, so a seat is named from three
  // seats on.
  if (!running() || !seat1 || g_np.seats < 3) return "Resynchronising with the other players";
  if (seat1 - 1 == g_np.seat)
    snprintf(words, sizeof(words), "Resynchronising: your game fell out of step");
  else
    snprintf(words, sizeof(words), "Resynchronising: P%u's game fell out of step", seat1);
  return words;
}

int snes_netplay_desync_seat(void) { return running() && g_np.end_seat1 ? (int)g_np.end_seat1 - 1 : -1; }

void snes_netplay_end_match(const char *reason) {
  // The first reason stands. Later calls, for example from a step that fails while the match is
  // already ending, change nothing. A null or empty reason is stored as "ended", because an empty
  // end_reason means the match goes on.
  if (!g_np.running || g_np.end_reason[0]) return;
  snprintf(g_np.end_reason, sizeof(g_np.end_reason), "%s", reason && *reason ? reason : "ended");
  if (strcmp(g_np.end_reason, kDesyncReason) == 0 && g_np.end_seat1)
    fprintf(stderr,
            "snes_netplay: MATCH ENDED \xe2\x80\x94 P%u's game kept falling out of step with the others' and could "
            "not be brought back together; every player leaves the match\n",
            g_np.end_seat1);
  else if (strcmp(g_np.end_reason, kDesyncReason) == 0)
    fprintf(stderr,
            "snes_netplay: MATCH ENDED \xe2\x80\x94 the players' games fell out of step and could not be brought "
            "back together; every player leaves the match\n");
  else
    fprintf(stderr, "snes_netplay: MATCH ENDED (%s)\n", g_np.end_reason);
  snes_netplay_request_return_to_lobby();
}

int snes_netplay_desync_waiting(void) { return running() && g_np.desync_ticks != 0; }

int snes_netplay_resyncing(void) { return running() && g_np.resync != 0; }

void snes_netplay_sync_reset_for_test(void) {
  s_knob = MenuKnob{};
  s_ready_answered = false;
  s_wedged = false;
  s_forced_desync = false;
}

// ---- Host save and load outside the menu

int snes_netplay_request_save(int slot) {
  if (!running() || !rnet_session_is_running(g_np.session)) return 0;
  if (!host()) {
    fprintf(stderr, "snes_netplay: ignore save (guest; host-only)\n");
    return 1;
  }
  if (transfer_blocked()) {
    fprintf(stderr, "snes_netplay: save busy\n");
    return 1;
  }
  slot = clamp_slot(slot);
  RtlSaveLoad(1, slot);
  RtlWriteSram();
  // The image's own size: a fixed buffer would refuse every machine whose
  // image outgrows it.
  uint64_t cap = RtlSaveSnapshotToMemory(nullptr, 0);
  if (cap < kHostSaveBuffer) cap = kHostSaveBuffer;
  uint8_t *buf = static_cast<uint8_t *>(malloc(cap));
  if (!buf) return 1;
  uint64_t n = RtlSaveSnapshotToMemory(buf, cap);
  if (!n) {
    fprintf(stderr, "snes_netplay: snapshot serialize failed\n");
  } else if (rnet_session_state_begin(g_np.session, kKindSave, (uint8_t)slot, buf, (uint32_t)n) != 0) {
    fprintf(stderr, "snes_netplay: state_begin(save) failed\n");
  } else {
    fprintf(stderr, "snes_netplay: host saved; async sync slot=%d (%zu bytes)\n", slot, (size_t)n);
  }
  free(buf);
  return 1;
}

int snes_netplay_request_load(int slot) {
  if (!running() || !rnet_session_is_running(g_np.session)) return 0;
  if (!host()) {
    fprintf(stderr, "snes_netplay: ignore load (guest; host-only)\n");
    return 1;
  }
  if (transfer_blocked()) {
    fprintf(stderr, "snes_netplay: load busy\n");
    return 1;
  }
  if (g_np.load_cooldown_until_ticks) {
    // The signed difference works across a wrap of the millisecond clock. Once the deadline has
    // passed it is set to 0, so an old value is not compared again much later.
    if ((int32_t)(ticks() - g_np.load_cooldown_until_ticks) < 0) {
      fprintf(stderr, "snes_netplay: load cooldown\n");
      return 1;
    }
    g_np.load_cooldown_until_ticks = 0;
  }
  slot = clamp_slot(slot);
  uint32_t size = 0, sum = 0;
  if (!np_slot_crc(slot, &size, &sum)) {
    fprintf(stderr, "snes_netplay: no save in slot %d\n", slot);
    return 1;
  }
  // The load starts with a checksum probe, so guests that already have the same file need no
  // transfer. host_load_step goes on from phase 1.
  if (rnet_session_state_probe(g_np.session, kKindLoad, (uint8_t)slot, size, sum) != 0) {
    fprintf(stderr, "snes_netplay: load probe failed\n");
    return 1;
  }
  g_np.load_phase = 1;
  g_np.load_slot = (uint32_t)slot;
  g_np.load_applied = 0;
  step_moved();
  fprintf(stderr, "snes_netplay: host load slot=%d \xe2\x80\x94 hash probe (%u bytes)\n", slot, size);
  return 1;
}

// ---- The menu's requests

int snes_netplay_menu_paused(void) { return running() && g_np.menu_phase != 0; }
int snes_netplay_menu_ready(void) { return running() && g_np.menu_phase >= 6 && g_np.menu_phase <= 9; }
// Idle also means that the guests have been sent the host's latest cursor, not just that no
// request waits.
int snes_netplay_menu_idle(void) {
  return running() && g_np.menu_phase == 6 && g_np.menu_request == kReqNone && g_np.cursor_sent == g_np.host_cursor;
}

int snes_netplay_menu_open(void) {
  if (!running() || !host() || g_np.menu_phase || !rnet_session_is_running(g_np.session) || g_np.load_phase ||
      transfer_blocked() || !g_np.sram_synced)
    return 0;
  int delay = snes_netplay_input_delay();
  // The hold lies far enough ahead for the command to reach the guests before they get there. At
  // tick 1000 with a delay of 3 it is 1000 + 3 + 16 = 1019, and a delay of 0 counts as 2 and gives
  // 1018.
  uint32_t hold = sim_tick() + (uint32_t)(delay ? delay : 2) + kHoldLead;
  if (!send_control(kCmdHold, kCmdHold << 28 | (hold & 0x0FFFFFFF))) return 0;
  g_np.menu_serial++;
  g_np.menu_phase = 1;
  g_np.cursor_sent = -1;
  g_np.menu_request = kReqNone;
  g_np.hold_tick = hold;
  g_np.hold_armed = 1;
  g_np.state_touched = 0;
  if (g_np_rollback) snes_netplay_rb_set_hold(hold);
  fprintf(stderr, "snes_netplay: menu serial=%u hold at tick %u (sim %u)\n", g_np.menu_serial, hold, sim_tick());
  return 1;
}

void snes_netplay_menu_cursor(int slot) {
  // Only noted here. host_menu_step sends it in phase 6 when it differs from the position sent
  // last.
  if (running() && host() && g_np.menu_phase) g_np.host_cursor = slot;
}

int snes_netplay_menu_save(int slot) {
  // One request is held at a time and host_menu_request carries it out on a later pump. A 1 means
  // accepted, not saved.
  if (!running() || !host() || g_np.menu_phase != 6 || g_np.menu_request || slot < 0 || slot >= (int)kMenuSlots)
    return 0;
  g_np.menu_request = kReqSave;
  g_np.menu_request_slot = (uint32_t)slot;
  return 1;
}

int snes_netplay_menu_load(int slot) {
  if (!running() || !host() || g_np.menu_phase != 6 || g_np.menu_request || slot < 0 || slot >= (int)kMenuSlots)
    return 0;
  g_np.menu_request = kReqLoad;
  g_np.menu_request_slot = (uint32_t)slot;
  return 1;
}

int snes_netplay_menu_close(void) {
  // A close may be asked for in any phase and waits until phase 6. A pending save or load refuses
  // it, since the close would overwrite that request.
  if (!running() || !host() || !g_np.menu_phase || (g_np.menu_request && g_np.menu_request != kReqClose)) return 0;
  g_np.menu_request = kReqClose;
  return 1;
}
