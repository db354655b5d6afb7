/*
 * Drives the emulated console one frame at a time. RtlRunFrame filters the input word, hands the
 * pads to the joypad code, runs the registered game's frame function under the watchdog's jump
 * point, then writes the captures, advances snes_frame_counter and brings the audio unit up to the
 * frame's end. The pacing state links these steps: g_cpu.master_clock stamps the start of a frame,
 * and FrameBoundaryTarget turns the clocks that passed into audio cycles. RtlReset restarts the
 * machine and this pacing together, and calls the game's own reset hook last.
 */
#include "runtime/common_rtl.h"

#include <bit>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/env_switch.h"
#include "runtime/audio_render.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/cpu_state.h"
#include "runtime/interp_bridge_coverage.h"
#include "runtime/runtime_hooks.h"
#include "runtime/tier2_capture.h"
#include "snes/apu.h"
#include "snes/cpu.h"
#include "snes/dsp.h"
#include "snes/interp816.h"
#include "snes/joypad.h"
#include "snes/msu1.h"
#include "snes/ppu.h"
#include "snes/snes.h"

uint8_t g_ram[0x20000];
uint32_t snes_frame_counter;

// ---------------------------------------------------------------------------
// Game registration and frame runner
// ---------------------------------------------------------------------------

const RtlGameInfo *g_rtl_game_info;

// Set when RtlRunFrame stamps a frame's start and left set afterwards; ResetPacing clears it and
// rtl_apu_restore_pacing overwrites it.
uint8_t g_apu_frame_time_valid;
uint64_t g_apu_frame_start_master;
// Slot 0 is the master clock at the frame's start, slot 1 the audio cycle it starts at, slot 2 the
// audio cycle it ends at and slot 3 its length in audio cycles. Slots 2 and 3 are written only
// with extended timing.
uint64_t g_apu_frame_clock[4];
uint8_t g_extended_frame_timing;
uint64_t g_main_cpu_cycles_estimate;
uint64_t g_apu_pace_cycles_estimate;
uint64_t g_apu_last_sync_cycles;
uint64_t g_apu_last_sync_master;
uint8_t g_rtl_speculative_frame;

static uint64_t s_state_generation;
static uint64_t s_last_frame_target;
// Both grow only while QUILLFEN_PHASE_MS is on.
static uint64_t s_perf_ns, s_perf_count;

// Keeps the pointer rather than a copy, so info must stay alive while the game is registered. Null
// is accepted and turns the capture default off.
void RtlRegisterGame(const RtlGameInfo *info) {
  g_rtl_game_info = info;
  tier2_capture_set_default_enabled(info && info->tier2_capture_default ? 1 : 0);
  msu1_init();
}

const char *rtl_game_title(void) {
  return g_rtl_game_info && g_rtl_game_info->title ? g_rtl_game_info->title : "unknown";
}

// ---- pads ----

static uint16_t CancelOpposites(uint16_t pad) {
  // Opposite directions held together cancel each other, as a real pad cannot press both: up +
  // down + left leaves just left.
  if ((pad & (kPadUp | kPadDown)) == (kPadUp | kPadDown)) pad &= ~(kPadUp | kPadDown);
  if ((pad & (kPadLeft | kPadRight)) == (kPadLeft | kPadRight)) pad &= ~(kPadLeft | kPadRight);
  return pad;
}

void RtlSetPadState(int seat, uint16_t word) {
  if (seat < 0 || seat > 7) return;
  word = CancelOpposites(word & 0xfff);
  joypad_set_pad(seat, word);
}

uint16_t RtlGetPadState(int seat) { return joypad_get_pad(seat); }
void RtlSetPadConnected(int seat, int connected) { joypad_set_connected(seat, connected); }
int RtlGetPadConnected(int seat) { return joypad_get_connected(seat); }
void RtlSetMultitap(int port, int on) { joypad_set_multitap(port, on); }
int RtlGetMultitap(int port) { return joypad_get_multitap(port); }
int RtlPlayerCount(void) { return joypad_player_count(); }

// ---- small state ----

uint64_t RtlStateGeneration(void) { return s_state_generation; }
void rtl_bump_state_generation(void) { s_state_generation++; }
void rtl_set_state_generation(uint64_t generation) { s_state_generation = generation; }
void RtlSetSpeculativeFrame(int speculative) { g_rtl_speculative_frame = speculative ? 1 : 0; }
int RtlSpeculativeFrame(void) { return g_rtl_speculative_frame; }
static uint8_t s_rtl_resimulated_frame;
void RtlSetResimulatedFrame(int resimulated) { s_rtl_resimulated_frame = resimulated ? 1 : 0; }
int RtlRepeatedFrame(void) { return g_rtl_speculative_frame || s_rtl_resimulated_frame; }
void RtlEnableExtendedFrameTiming(void) { g_extended_frame_timing = 1; }
int rtl_apu_extended_frame_timing(void) { return g_extended_frame_timing; }

double RtlLastFramePeriods(void) {
  // Gives 1.0 until a frame has been measured. A speculative frame does not update slot 3, so the
  // result still describes the last frame that synced audio.
  if (!g_extended_frame_timing || !g_apu_frame_clock[3]) return 1.0;
  return (double)g_apu_frame_clock[3] / (double)kApuCyclesPerFrame;
}

int rtl_apu_frame_timeline_active(void) { return g_apu_frame_time_valid; }

void rtl_apu_snapshot_pacing(uint64_t *frame_start_master, uint8_t *valid) {
  if (frame_start_master) *frame_start_master = g_apu_frame_start_master;
  if (valid) *valid = g_apu_frame_time_valid;
}

void rtl_apu_restore_pacing(uint64_t frame_start_master, uint8_t valid) {
  g_apu_frame_start_master = frame_start_master;
  g_apu_frame_time_valid = valid ? 1 : 0;
}

uint64_t rtl_apu_last_frame_target(void) { return s_last_frame_target; }

void rtl_apu_perf_snapshot(uint64_t *ns, uint64_t *count) {
  if (ns) *ns = s_perf_ns;
  if (count) *count = s_perf_count;
}

void RtlNetplayAudioReset(void) {}

void SnesEnterNativeMode(void) {
  // Sets up the console's own CPU record, not g_cpu: 16-bit accumulator and index registers,
  // interrupts masked, binary arithmetic, stack at the top of page 1.
  Cpu *cpu = g_snes_cpu;
  if (!cpu) return;
  cpu->e = 0;
  cpu->mf = cpu->xf = 0;
  cpu->i = 1;
  cpu->d = 0;
  cpu->sp = 0x01ff;
  cpu->dp = 0;
}

static void ResetPacing() {
  // The master clock keeps running across a reset, so the stamps restart at its present value;
  // zeroing them would make all earlier time look like elapsed time.
  uint64_t mc = g_cpu.master_clock;
  snes_frame_counter = 0;
  g_apu_frame_time_valid = 0;
  memset(g_apu_frame_clock, 0, sizeof(g_apu_frame_clock));
  g_apu_frame_start_master = g_apu_last_sync_master = mc;
  g_main_cpu_cycles_estimate = g_apu_pace_cycles_estimate = 0;
  g_apu_last_sync_cycles = 0;
}

// Restarts the host-side timing alone: the machine, its memories and the state generation stay as
// they are.
void rtl_reset_host_pacing(void) {
  ResetPacing();
  snes_mod_audio_stop_all();
  snes_refresh_state_set(0, g_cpu.master_clock);
}

void RtlReset(int flags) {
  s_state_generation++;
  ResetPacing();
  snes_mod_audio_stop_all();
  // Marks all clocks so far as already charged, so the first refresh charge after the reset does
  // not bill for time before it.
  snes_refresh_state_set(0, g_cpu.master_clock);
  if (g_snes) {
    snes_reset(g_snes, 1);
    g_snes->master_clock = g_cpu.master_clock;
  }
  // Compiled code and the interpreter run on g_cpu: it restarts with the
  // machine, on the same clock.
  cpu_state_init(&g_cpu, g_ram);
  SnesEnterNativeMode();
  if (g_ppu) ppu_reset(g_ppu);
  // Bit 0 of flags keeps the cartridge's save RAM; without it the reset clears it.
  if (!(flags & 1) && g_sram && g_sram_size) memset(g_sram, 0, g_sram_size);
  RtlApuLock();
  RtlAudioRenderReset(1);
  RtlApuUnlock();
  const RtlGameInfo *info = g_rtl_game_info;
  if (info && info->hardware_reset) info->hardware_reset();
}

// ---- SNES_MULTITAP, applied at the first frame ----

static EnvSwitch s_multitap{"SNES_MULTITAP"};

static void ApplyMultitapSwitch() {
  // An unset or empty switch leaves the ports as they were configured, whereas "off" actively sets
  // both to 0.
  const char *v = env_switch_text(&s_multitap);
  if (!v || !*v) return;
  int p1, p2;
  if (!strcmp(v, "off") || !strcmp(v, "none") || !strcmp(v, "0")) p1 = 0, p2 = 0;
  else if (!strcmp(v, "port1") || !strcmp(v, "1")) p1 = 1, p2 = 0;
  else if (!strcmp(v, "port2") || !strcmp(v, "2")) p1 = 0, p2 = 1;
  else if (!strcmp(v, "both") || !strcmp(v, "8")) p1 = 1, p2 = 1;
  else {
    fprintf(stderr, "SNES_MULTITAP=%s not understood (expected port1, port2, both, or off) \u2014 ignoring\n", v);
    return;
  }
  RtlSetMultitap(0, p1);
  RtlSetMultitap(1, p2);
  fprintf(stderr, "quillfen: multitap port1=%d port2=%d (%d seats)\n", p1, p2, RtlPlayerCount());
}

// ---- per-frame diagnostic captures ----

// A JSON-lines capture of a block of bytes: every byte on its first frame,
// then every byte that changed.
struct ByteCapture {
  EnvSwitch *path_switch;
  uint32_t size;
  int state;  // 0 switch not read, 1 off, 2 on
  FILE *f;
  // The bytes as last written to the file, size bytes long; the next frame is compared with it.
  uint8_t *copy;
  // Counts the frames this capture has seen, starting at 1, and is not tied to snes_frame_counter.
  uint32_t frames;
};

static EnvSwitch s_wram_trace_file{"QUILLFEN_WRAM_TRACE_FILE"};
static EnvSwitch s_apuram_trace_file{"QUILLFEN_APURAM_TRACE_FILE"};
static EnvSwitch s_dspreg_trace_file{"QUILLFEN_DSPREG_TRACE_FILE"};
// Covers only the first 8 KiB of the 128 KiB in g_ram.
static ByteCapture s_wram_capture = {&s_wram_trace_file, 8192, 0, nullptr, nullptr, 0};
static ByteCapture s_apuram_capture = {&s_apuram_trace_file, 65536, 0, nullptr, nullptr, 0};
static ByteCapture s_dspreg_capture = {&s_dspreg_trace_file, 128, 0, nullptr, nullptr, 0};

static void RunByteCapture(ByteCapture *c, const uint8_t *bytes) {
  if (c->state == 0) {
    const char *path = env_switch_text(c->path_switch);
    // Marked off before the open is tried, so a path that fails is not tried again every frame.
    c->state = 1;
    if (path && *path) {
      c->f = fopen(path, "a");
      c->copy = static_cast<uint8_t *>(calloc(1, c->size));
      if (c->f && c->copy) {
        c->state = 2;
      } else {
        if (c->f) fclose(c->f);
        free(c->copy);
        c->f = nullptr;
        c->copy = nullptr;
      }
    }
  }
  if (c->state != 2 || !bytes) return;
  c->frames++;
  for (uint32_t i = 0; i < c->size; i++) {
    if (c->frames > 1 && bytes[i] == c->copy[i]) continue;
    // A byte at 0x10 going from 5 to 6 on the third frame gives f 3, adr 0x00010, old 0x05, val
    // 0x06. On the first frame old is printed as 0.
    fprintf(c->f, "{\"f\":%u,\"adr\":\"0x%05x\",\"old\":\"0x%02x\",\"val\":\"0x%02x\"}\n", c->frames, i,
            c->frames > 1 ? c->copy[i] : 0, bytes[i]);
    c->copy[i] = bytes[i];
  }
  if (c->frames % 30 == 0) fflush(c->f);
}

// Raw output-ring frames written since the previous frame.
static int s_dspout_state;
static FILE *s_dspout_file;
static bool s_dspout_primed;
static uint32_t s_dspout_last;
static EnvSwitch s_dspout{"QUILLFEN_DSPOUT"};

static void RunDspOutCapture(const Dsp *dsp) {
  if (s_dspout_state == 0) {
    const char *path = env_switch_text(&s_dspout);
    s_dspout_state = 1;
    if (path && *path && (s_dspout_file = fopen(path, "wb"))) s_dspout_state = 2;
  }
  if (s_dspout_state != 2 || !dsp) return;
  uint32_t w = dsp->ringWrite;
  if (s_dspout_primed) {
    // Unsigned subtraction stays right when the counter wraps: from 0xFFFFFFFE to 3 is 5 frames.
    uint32_t n = w - s_dspout_last;
    // Older frames have been overwritten in the ring by then, so only its last kDspRingFrames can
    // be written out.
    if (n > kDspRingFrames) n = kDspRingFrames;
    for (uint32_t i = w - n; i != w; i++) {
      const int16_t *fr = dsp->ring[i % kDspRingFrames];
      // Low byte first whatever the host's byte order: a sample of -2 becomes FE FF.
      uint8_t b[4] = {(uint8_t)fr[0], (uint8_t)((uint16_t)fr[0] >> 8), (uint8_t)fr[1], (uint8_t)((uint16_t)fr[1] >> 8)};
      fwrite(b, 1, 4, s_dspout_file);
    }
  }
  // The first call only notes the position, so output from before the capture began is not
  // written.
  s_dspout_primed = true;
  s_dspout_last = w;
}

static void RunCaptures() {
  Apu *apu = g_snes ? g_snes->apu : nullptr;
  Dsp *dsp = apu ? apu->dsp : nullptr;
  RunByteCapture(&s_wram_capture, g_ram);
  RunByteCapture(&s_apuram_capture, apu ? apu->ram : nullptr);
  RunByteCapture(&s_dspreg_capture, dsp ? dsp->regs : nullptr);
  RunDspOutCapture(dsp);
}

// ---- frame boundary ----

// The guest cycle the frame ends at, and in *span the frame's length in audio
// cycles (one frame, or more for a long frame with extended timing).
static uint64_t FrameBoundaryTarget(uint64_t *span) {
  *span = kApuCyclesPerFrame;
  // RtlRunFrame has already advanced the counter, so the first frame after a reset ends at one
  // full kApuCyclesPerFrame.
  if (!g_extended_frame_timing)
    return (uint64_t)((int64_t)(int32_t)snes_frame_counter * kApuCyclesPerFrame);
  uint64_t mc = g_cpu.master_clock;
  // A master clock that stands before the frame's start counts as no time instead of wrapping to a
  // huge value.
  uint64_t elapsed = mc > g_apu_frame_clock[0] ? mc - g_apu_frame_clock[0] : 0;
  uint64_t start = g_apu_frame_clock[1];
  // Scales console clocks to audio cycles: a frame that took two kSnesClocksPerFrame ends two
  // kApuCyclesPerFrame after start. The next line raises anything shorter than one frame to one
  // frame.
  uint64_t target = start + elapsed * kApuCyclesPerFrame / kSnesClocksPerFrame;
  if (target < start + kApuCyclesPerFrame) target = start + kApuCyclesPerFrame;
  g_apu_frame_clock[3] = *span = target - start;
  g_apu_frame_clock[2] = target;
  return target;
}

static EnvSwitch s_phase_ms{"QUILLFEN_PHASE_MS"};

static void SyncAudioToFrameBoundary() {
  bool phase = env_switch_set(&s_phase_ms);
  // Taken before the lock, so the measured time includes waiting for it.
  uint64_t t0 = phase ? quillfen_host_now_ns() : 0;
  RtlApuLock();
  audio_trace_set_producer(1);
  uint64_t span;
  uint64_t target = FrameBoundaryTarget(&span);
  s_last_frame_target = target;
  // The unit stands at least at the frame's start: it owes at most the
  // frame's length, and a cycle for a write stamped at its very end. A frame
  // without port writes anchors the guest clock at its start, so the unit
  // keeps pace whether or not the game talks to it.
  bool ok = true;
  if (g_snes) {
    apu_anchorGuestClock(g_snes->apu, target - span, target);
    uint64_t before = g_snes->apu->apuCycles;
    ok = apu_runToGuestCycle(g_snes->apu, target, span + 1);
    audio_trace_on_guest_sync(1, g_snes->apu->apuCycles - before);
  }
  audio_trace_set_producer(0);
  if (!ok) fprintf(stderr, "[apu] frame-boundary guest-clock sync timed out\n");
  RtlApuUnlock();
  if (phase) {
    s_perf_ns += quillfen_host_now_ns() - t0;
    s_perf_count++;
  }
}

static EnvSwitch s_fps{"QUILLFEN_FPS"};
static int s_fps_frames;
static time_t s_fps_second;
static bool s_fps_started;

static void FpsHeartbeat() {
  // Counts every frame RtlRunFrame completes, speculative ones included. The first call only
  // starts the clock.
  if (!env_switch_nonempty(&s_fps)) return;
  time_t now = time(nullptr);
  if (!s_fps_started) {
    s_fps_started = true;
    s_fps_second = now;
    s_fps_frames = 0;
    return;
  }
  s_fps_frames++;
  if (now != s_fps_second) {
    fprintf(stderr, "[fps] %d fps (frame=%d)\n", s_fps_frames, (int)snes_frame_counter);
    s_fps_frames = 0;
    s_fps_second = now;
  }
}

RtlFrameDumpCallback *g_framedump_callback;

static bool s_multitap_read;

int RtlRunFrame(uint32_t input) {
  const RtlGameInfo *info = g_rtl_game_info;
  // A filter that returns 0 skips the whole frame: no clock, counter or pad changes here. The
  // return value is 0 either way, so the caller cannot tell.
  if (info && info->input_filter && !info->input_filter(&input)) return 0;
  // Bits 0-11 are pad 1, bits 12-23 pad 2, and the top byte passes through unchanged. Before
  // cancelling, 0x345012 holds 0x012 for pad 1 and 0x345 for pad 2.
  input = CancelOpposites((uint16_t)(input & 0xfff)) | (uint32_t)CancelOpposites((uint16_t)((input >> 12) & 0xfff)) << 12 |
          (input & 0xff000000u);
  if (!s_multitap_read) {
    s_multitap_read = true;
    ApplyMultitapSwitch();
  }
  uint16_t pad1 = input & 0xfff, pad2 = (input >> 12) & 0xfff;
  joypad_set_pad(0, pad1);
  joypad_set_pad(1, pad2);

  g_apu_frame_start_master = g_apu_frame_clock[0] = g_cpu.master_clock;
  g_apu_frame_time_valid = 1;
  // Each frame starts where the last synced one ended, so audio time has no gaps. Speculative
  // frames leave slot 2 alone and therefore share the same start.
  g_apu_frame_clock[1] = g_apu_frame_clock[2];

  // The watchdog jumps back here when the frame's game code runs away; the
  // rest of the frame then goes on as usual.
  WatchdogFrameStart();
  // Taken before any game code runs, so that recovery releases only the lock levels taken inside
  // the frame.
  volatile int lock_depth = RtlApuLockDepth();
  if (setjmp(g_watchdog_jmp) == 0) {
    g_watchdog_jmp_armed = 1;
    if (info && info->run_one_frame) info->run_one_frame();
    // The jump buffer is valid only while this call is active, so it is disarmed as soon as the
    // game code returns.
    g_watchdog_jmp_armed = 0;
  } else {
    WatchdogRecover(lock_depth);
  }

  if (g_framedump_callback) g_framedump_callback(snes_frame_counter, g_ram);
  ppudma_frame_snapshot();
  RunCaptures();
  // Must come before the audio sync, whose fixed-length target is computed from the new count. The
  // dump callback above still sees the old one, 0 for the first frame.
  snes_frame_counter++;
  Tier2CoverageTick();
  // A speculative frame leaves the audio unit and the mods' frame tick where they were, though the
  // frame counter has moved on.
  if (!g_rtl_speculative_frame) {
    SyncAudioToFrameBoundary();
    snes_mod_runtime_frame_tick_c();
  }
  FpsHeartbeat();
  snes_rb_probe_after_frame(input);
  if (info && info->post_frame) info->post_frame();
  return 0;
}
