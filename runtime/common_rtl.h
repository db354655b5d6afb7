// Recompiled-code runtime: shared records and the snapshot state stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The console's 128 KiB work RAM and the frames emulated since reset (C
// linkage: generated game code uses both).
extern "C" {
extern uint8_t g_ram[0x20000];
extern uint32_t snes_frame_counter;
}

// ---------------------------------------------------------------------------
// State stream
//
// One record per save or load, on the caller's stack. Every component moves
// its state through it with one routine for both directions. A memory stream
// without a buffer in saving mode only counts bytes (snapshot size probe).
// The failed flag is sticky: once set every later transfer does nothing.
// All multi-byte values in snapshot blocks are little-endian.
// ---------------------------------------------------------------------------
struct RtlStateStream;

// Moves len bytes in the stream's direction.
typedef void RtlStateTransferFunc(RtlStateStream *s, void *data, size_t len);
// Reads len bytes `ahead` bytes past the position without consuming them.
typedef bool RtlStatePeekFunc(RtlStateStream *s, size_t ahead, void *dst, size_t len);

struct RtlStateStream {
  RtlStateTransferFunc *transfer;
  RtlStatePeekFunc *peek;  // may be null
  // Memory kind.
  uint8_t *buf;  // null: count only (saving) / fail (loading)
  uint64_t capacity;
  uint64_t pos;
  // File kind.
  FILE *file;
  uint8_t saving;
  uint8_t failed;
};

// Memory stream over [buf, buf + capacity); buf null with saving = counter.
void RtlStateStreamInitMemory(RtlStateStream *s, uint8_t *buf, uint64_t capacity, bool saving);
// File stream over an open file (no peek when saving).
void RtlStateStreamInitFile(RtlStateStream *s, FILE *f, bool saving);

// Sets the failed flag of a memory or file stream; null and other kinds are ignored.
void RtlStateStreamFail(RtlStateStream *s);
// Bytes left to read; -1 for a null, saving or failed stream, an unknown kind
// or a seek error.
int64_t RtlStateBytesRemaining(RtlStateStream *s);

// Transfer and peek functions of the two kinds (a stream's kind is told by
// which transfer function it carries).
void memory_sli_func(RtlStateStream *s, void *data, size_t len);
void file_sli_func(RtlStateStream *s, void *data, size_t len);
bool memory_sli_peek(RtlStateStream *s, size_t ahead, void *dst, size_t len);
bool file_sli_peek(RtlStateStream *s, size_t ahead, void *dst, size_t len);

// Field helpers for saveload routines. Integers travel little-endian; the
// flag form stores 0 or 1 and reads any non-zero byte back as 1.
inline bool rtl_sl_saving(const RtlStateStream *s) { return s->saving != 0; }
inline bool rtl_sl_failed(const RtlStateStream *s) { return s->failed != 0; }
inline void rtl_sl_bytes(RtlStateStream *s, void *p, size_t n) { s->transfer(s, p, n); }
void rtl_sl_zero(RtlStateStream *s, size_t n);  // reserved bytes: written as 0, skipped on load
void rtl_sl_u8(RtlStateStream *s, uint8_t *v);
void rtl_sl_flag(RtlStateStream *s, uint8_t *v);
void rtl_sl_u16(RtlStateStream *s, uint16_t *v);
void rtl_sl_u32(RtlStateStream *s, uint32_t *v);
void rtl_sl_u64(RtlStateStream *s, uint64_t *v);
void rtl_sl_f64(RtlStateStream *s, double *v);
// An array of 16-bit words, little-endian in the stream.
void rtl_sl_u16_array(RtlStateStream *s, uint16_t *v, size_t count);

// Little-endian byte helpers for fixed-layout blocks.
inline uint16_t rtl_le16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }
inline uint32_t rtl_le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void rtl_put_le16(uint8_t *p, uint16_t v) { p[0] = (uint8_t)v; p[1] = (uint8_t)(v >> 8); }
inline void rtl_put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
inline uint64_t rtl_le64(const uint8_t *p) { return rtl_le32(p) | (uint64_t)rtl_le32(p + 4) << 32; }
inline void rtl_put_le64(uint8_t *p, uint64_t v) {
  rtl_put_le32(p, (uint32_t)v);
  rtl_put_le32(p + 4, (uint32_t)(v >> 32));
}

// ---------------------------------------------------------------------------
// Game registration
// ---------------------------------------------------------------------------

// What the game tells the runtime. The game owns it (static storage) for the
// whole run; the runtime keeps the pointer. Empty callbacks are skipped.
struct RtlGameInfo {
  const char *title;             // save-file names and coverage records
  void (*initialize)(void);      // once, by the console start-up
  void (*run_one_frame)(void);   // one frame of game code
  void (*draw_ppu_frame)(void);  // renders the frame into the picture unit's output
  const char *save_prefix;
  void (*save_extra)(RtlStateStream *s);
  void (*load_extra)(RtlStateStream *s, uint32_t version);
  void (*after_load)(uint32_t version);
  void (*session_reset)(void);
  void (*hardware_reset)(void);  // last step of RtlReset
  uint32_t tier2_capture_default;
  uint32_t min_snapshot_version;
  uint64_t (*exec_state_bound)(void);
  uint64_t (*exec_state_save)(uint8_t *dst, uint64_t capacity);
  bool (*exec_state_load)(const uint8_t *src, uint64_t length);
  const char *(*snapshot_identity)(void);
  bool (*pre_load)(const uint8_t *image, uint64_t size);
  bool (*snapshot_allowed)(void);
  bool (*input_filter)(uint32_t *input);  // may rewrite the input word; false cancels the frame
  void (*post_frame)(void);
};

// The registered record (null before the first registration).
extern const RtlGameInfo *g_rtl_game_info;

// Stores the record, sets the coverage default and re-initialises the MSU-1.
void RtlRegisterGame(const RtlGameInfo *info);
// The registered title, or "unknown".
const char *rtl_game_title(void);

// ---------------------------------------------------------------------------
// Frame runner
//
// The packed input word: pad 1 in bits 0-11 and pad 2 in bits 12-23, each
// B, Y, Select, Start, Up, Down, Left, Right, A, X, L, R; the rest is ignored.
// ---------------------------------------------------------------------------

// Runs one frame: input filter, pads, game code under the watchdog, frame
// counter, audio catch-up to the frame boundary, mod tick, post-frame; 0.
int RtlRunFrame(uint32_t input);
// Resets the machine; bit 0 of flags keeps cartridge SRAM. g_cpu returns to
// its power-on registers with its master clock kept.
void RtlReset(int flags);

// Pads and seats 0..7 (seats 0 and 1 are also the two ports' pad words).
// Opposite directions cancel (both cleared); only the low 12 bits are kept.
void RtlSetPadState(int seat, uint16_t word);
uint16_t RtlGetPadState(int seat);
void RtlSetPadConnected(int seat, int connected);
int RtlGetPadConnected(int seat);
// Multitap on controller port 0 or 1; switching marks the new seats connected.
void RtlSetMultitap(int port, int on);
int RtlGetMultitap(int port);
// 2, 5 or 8.
int RtlPlayerCount(void);

// Bumped by every reset and every snapshot load that is not a rollback load.
uint64_t RtlStateGeneration(void);
void rtl_bump_state_generation(void);
void rtl_set_state_generation(uint64_t generation);

// Run-ahead's frames to be thrown away: no frame-boundary audio, no mod tick.
void RtlSetSpeculativeFrame(int speculative);
int RtlSpeculativeFrame(void);

// Extended frame timing (on for good once enabled): a frame that ran long
// gives the audio unit proportionally more cycles.
void RtlEnableExtendedFrameTiming(void);
int rtl_apu_extended_frame_timing(void);
// Last frame's audio length in nominal frames (1.0 without extended timing).
double RtlLastFramePeriods(void);
int rtl_apu_frame_timeline_active(void);
void rtl_apu_snapshot_pacing(uint64_t *frame_start_master, uint8_t *valid);
void rtl_apu_restore_pacing(uint64_t frame_start_master, uint8_t valid);
// Guest cycle the last frame-boundary synchronisation ran the audio unit to.
uint64_t rtl_apu_last_frame_target(void);
// The pacing part of a reset, hardware untouched.
void rtl_reset_host_pacing(void);
// System CPU record into native mode with 16-bit registers.
void SnesEnterNativeMode(void);
// Netplay's audio reset at start, menu resume and synced load: nothing to do.
void RtlNetplayAudioReset(void);
// Time (ns) and count of frame-boundary audio synchronisations while QUILLFEN_PHASE_MS is set.
void rtl_apu_perf_snapshot(uint64_t *ns, uint64_t *count);

// Frame-timing state (read by the register routing, the bridge and the
// execution record).
extern uint8_t g_apu_frame_time_valid;
extern uint64_t g_apu_frame_start_master;
// Frame start master clock; guest APU cycle at frame start; guest cycle the
// frame ended at and APU cycles it lasted (both extended timing only).
extern uint64_t g_apu_frame_clock[4];
extern uint8_t g_extended_frame_timing;
extern uint64_t g_main_cpu_cycles_estimate;
extern uint64_t g_apu_pace_cycles_estimate;
extern uint64_t g_apu_last_sync_cycles;
extern uint64_t g_apu_last_sync_master;
extern uint8_t g_rtl_speculative_frame;

// ---------------------------------------------------------------------------
// Snapshots (common_rtl_snapshot.cpp)
//
// A plain image is "SLTR", the stream version (10 when written, 6-10 read),
// the hardware state and the game's extra state; a game with an identity
// wraps it in the guard envelope (runtime/snapshot_guard.h). A rollback image
// adds the game's rollback extra, its length and the execution record.
// Results are 1/0 or a size (0 = failure). A load that is refused, or fails
// part-way, leaves the running machine as it was. Emulation thread only; the
// hardware part runs under the audio lock.
// ---------------------------------------------------------------------------
enum {
  kRtlSnapshotVersion = 10,
  kRtlSnapshotOldestVersion = 6,
  kRtlExecStateSize = 18568,    // execution record, version 7
  kRtlExecStateSizeV6 = 18536,  // version 6: no frame clock
  kRtlRollbackTrailer = 18572,  // rollback extra length and the record
  kRtlRollbackFixedBound = 1067148,
};

// Plain images. The file forms report on stdout; files are written through a
// temporary file and renamed. The memory save counts without a buffer.
int RtlSaveSnapshot(const char *path);
uint64_t RtlSaveSnapshotToMemory(uint8_t *buf, uint64_t capacity);
int RtlLoadSnapshot(const char *path);
int RtlLoadSnapshotFromMemory(const uint8_t *data, uint64_t size);
// Size of "SLTR", version and hardware state without the game's extra; the
// version (10) goes to *version. 0 on failure.
uint64_t RtlSnapshotGuestSize(uint32_t *version);

// The execution record in stream form (what the game's extra-state
// callbacks use): 32-bit length, record, and the CX4 clock when there is one.
void RtlSaveExecutionState(RtlStateStream *s);
// Reads a record into the pending slot: 1 when it is valid and its port queue
// and interpreter-bridge blocks would be accepted, else 0 (slot empty).
int RtlLoadExecutionState(RtlStateStream *s);
// Applies the pending record and empties the slot; 1 when one was applied.
int RtlApplyExecutionState(void);

// Rollback and netplay images (from peers: every count and position in them
// is checked, and they are refused above RtlRollbackSnapshotBound bytes).
uint64_t RtlRollbackSnapshotBound(void);
uint64_t RtlRollbackSaveToMemory(uint8_t *buf, uint64_t capacity);
// Keeps the audio output ring and the state generation as they were.
int RtlRollbackLoadFromMemory(const uint8_t *data, uint64_t size);
// A rollback image taken with a blank output ring, so every peer writes the
// same bytes; the first RtlNetplaySnapshotHashedBytes of it are compared.
uint64_t RtlNetplaySnapshotToMemory(uint8_t *buf, uint64_t capacity);
uint64_t RtlNetplaySnapshotHashedBytes(uint64_t size);
int RtlSaveSnapshotRingBlanked(const char *path);
// 1 while a rollback load runs (game modules ask while loading).
int RtlIsRollbackLoad(void);

// ---------------------------------------------------------------------------
// Save root, save slots and SRAM (common_rtl_save.cpp)
//
// Paths are relative to the working folder. Slot 12 is the quick slot; the
// host's autosave has its own file (kRtlAutosaveSlot), apart from slot 0.
// ---------------------------------------------------------------------------
enum {
  kRtlSaveRootMax = 95,
  kRtlQuickSlot = 12,
  kRtlAutosaveSlot = -1,
};

// Stores the root (cut to 95 characters, trailing '/' and '\' removed while
// more than one character remains); null or empty gives "saves".
void RtlSetSaveRoot(const char *root);
const char *RtlSaveRoot(void);
// The quick slot's own root; null or empty: the save root.
void RtlSetQuickSaveRoot(const char *root);
// Creates the save root (and "saves" first for "saves/..."), then the quick
// root; errors are ignored.
void RtlEnsureSaveDir(void);
// The slot file's path, cut to the buffer; the length it needs.
int RtlSaveSlotPath(int slot, char *buf, size_t size);
// Mode 1 saves the slot, anything else loads it; prints "*** ..." on stdout.
int RtlSaveLoad(int mode, int slot);

// "<root>/save.srm", the raw cartridge SRAM.
void RtlSramFilePath(char *buf, size_t size);
// Reads the SRAM file, or its ".bak" when the file is missing or short;
// SRAM is never cleared by a failed read.
void RtlReadSram(void);
// Writes SRAM crash-safely: ".tmp", sync, the old file kept as ".bak", then
// an atomic rename. 1 on success (also without SRAM).
int RtlWriteSram(void);
int RtlTryWriteSram(void);
// Copies "saves/<title>.srm" to "saves/save.srm" when only the old name exists.
void RtlMigrateLegacySram(const char *title);

// Files that must not tear: write into "<path>.tmp" (tmp receives its name),
// then commit (flush, fsync, close, rename, fsync the folder) or abort (close
// and remove). Commit removes the temporary file on failure.
FILE *rtl_atomic_file_open(const char *path, char *tmp, size_t tmp_size);
int rtl_atomic_file_commit(FILE *f, const char *tmp, const char *path);
void rtl_atomic_file_abort(FILE *f, const char *tmp);
// fsyncs the folder holding path; 1 on success.
int rtl_sync_parent_dir(const char *path);

// Test seam: called after each step of an SRAM write (1 temporary file
// written and synced, 2 old backup removed, 3 backup made, 4 published).
typedef void RtlSramWriteStepHook(int step);
void rtl_sram_set_write_step_hook(RtlSramWriteStepHook *hook);
