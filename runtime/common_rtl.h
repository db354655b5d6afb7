// Recompiled-code runtime: game registration, the frame runner, pads and
// seats, and the frame-timing state. The console's work RAM g_ram and the
// frame counter snes_frame_counter are declared in runtime/cpu_state.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/cpu_state.h"

struct RtlStateStream;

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
// Called after every game frame with the frame counter (before it advances)
// and the 128 KiB of work RAM; null none. The frame dumper installs it.
typedef void RtlFrameDumpCallback(uint32_t frame, const uint8_t *wram);
extern RtlFrameDumpCallback *g_framedump_callback;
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
// A rollback's re-simulation of frames already run once: set around the
// replayed frames only.
void RtlSetResimulatedFrame(int resimulated);
// Whether the running frame is run-ahead's or a rollback's re-run, whose
// one-off effects (sounds started by mods) must not happen again.
int RtlRepeatedFrame(void);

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
