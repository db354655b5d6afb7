// The main loop: events, pause, pacing, one frame step with its picture, the
// five-second performance report, and the shutdown in its fixed order.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_descriptor.h"
#include "host/crc32.h"
#include "host/host_audio.h"
#include "host/host_chat.h"
#include "host/host_hooks.h"
#include "host/host_input.h"
#include "host/host_main.h"
#include "host/host_main_internal.h"
#include "host/host_netplay.h"
#include "host/host_relaunch.h"
#include "host/host_report.h"
#include "host/host_startup.h"
#include "host/host_video.h"
#include "host/qor_config.h"
#include "host/snes_osd.h"
#include "host/snes_rewind.h"
#include "host/snes_runahead.h"
#include "host/snes_savestate_menu.h"
#include "host/touch_pad.h"
#include "runtime/audio_render.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_save.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "launcher/recomp_frame_blend.h"

HostLoopShared g_host_loop_shared;
HostRelaunch g_relaunch;

enum { kSelectR = 0x804, kPadA = 0x100, kPadX = 0x200 };

struct PerfWindow {
  double start;
  double cpu;
  uint32_t frame;
  uint32_t underflows;
  uint32_t dropped;
  uint32_t skipped;
  double totals[kStageCount];
  uint32_t counts[kStageCount];
  uint32_t qualified;
};

static const SnesDesktopDescriptor *s_game(void) { return g_host_startup.game; }

int HostCheckStateGeneration(void) {
  uint64_t generation = RtlStateGeneration();
  if (generation == g_host_loop_shared.state_generation) return 0;
  ResetAudioTimeline();
  snes_rewind_shutdown();
  snes_rewind_configure();
  g_host_loop_shared.state_generation = generation;
  return 1;
}

static void s_perf_report(HostLoop *loop, PerfWindow *w) {
  double now = MonotonicSeconds();
  if (w->start == 0) {
    w->start = now;
    w->cpu = ProcessCpuSeconds();
    w->frame = loop->frame_counter;
    return;
  }
  double elapsed = now - w->start;
  if (elapsed < 5.0) return;
  uint32_t frames = loop->frame_counter - w->frame;
  double fps = frames / elapsed;
  uint32_t underflows = g_host_audio.underflow_blocks - w->underflows;
  uint32_t dropped = g_host_audio.excess_dropped - w->dropped;
  uint32_t skipped = loop->frames_skipped - w->skipped;
  bool noteworthy = underflows != 0 || dropped != 0 || skipped != 0 || fps < 58.0;
  double cpu = ProcessCpuSeconds();
  if (frames > 0 && noteworthy && (w->qualified < 24 || w->qualified % 12 == 0)) {
    double cpu_percent = (cpu < 0 || w->cpu < 0 || cpu < w->cpu) ? -1 : (cpu - w->cpu) * 100.0 / elapsed;
    char line[512];
    int n = snprintf(line, sizeof(line),
                     "perf: %.1f fps, %u not drawn, cpu %.0f%%, audio underflows %u, sound dropped %u, "
                     "audio made %.0f Hz played %.0f Hz, ms/frame",
                     fps, skipped, cpu_percent, underflows, dropped, RtlAudioSourceRate(), RtlAudioPlayedRate());
    for (int i = 0; i < kStageCount && n > 0 && (size_t)n < sizeof(line); i++) {
      uint32_t count = g_host_video.timings[i].count - w->counts[i];
      if (!count) continue;
      n += snprintf(line + n, sizeof(line) - (size_t)n, " %s=%.2f", kStageNames[i],
                    (g_host_video.timings[i].total - w->totals[i]) * 1000.0 / frames);
    }
    host_report_breadcrumb("%s", line);
  }
  if (noteworthy) w->qualified++;
  w->start = now;
  w->cpu = cpu;
  w->frame = loop->frame_counter;
  w->underflows = g_host_audio.underflow_blocks;
  w->dropped = g_host_audio.excess_dropped;
  w->skipped = loop->frames_skipped;
  for (int i = 0; i < kStageCount; i++) {
    w->totals[i] = g_host_video.timings[i].total;
    w->counts[i] = g_host_video.timings[i].count;
  }
}

// ---- Diagnostic switches

// A frame-number switch read once (base 0); -1 when unset.
struct FrameSwitch {
  const char *name;
  bool read;
  long value;
};

static long s_frame_switch(FrameSwitch *s) {
  if (!s->read) {
    s->read = true;
    const char *v = HostGetenv(s->name);
    s->value = v ? strtol(v, nullptr, 0) : -1;
  }
  return s->value;
}

static FrameSwitch s_overlay_loadat = {"OVERLAY_SELFTEST_LOADAT", false, -1};
static FrameSwitch s_overlay_selftest = {"OVERLAY_SELFTEST", false, -1};
static FrameSwitch s_launcher_selftest = {"INGAME_LAUNCHER_SELFTEST", false, -1};
static FrameSwitch s_volume_demo = {"VOLUME_DEMO", false, -1};

static void s_overlay_selftest_loadat(const HostLoop *loop) {
  long at = s_frame_switch(&s_overlay_loadat);
  if (at < 0 || (long)loop->frame_counter != at) return;
  fprintf(stderr, "[overlay_selftest] loading the state saved earlier, at frame %ld\n", at);
  snes_savestate_menu_poll_open(kSelectR);
  if (!snes_savestate_menu_is_open()) return;
  snes_savestate_menu_poll_nav(kPadA, SDL_GetTicks());
  snes_savestate_menu_poll_nav(0, SDL_GetTicks() + 1);
  snes_savestate_menu_close();
  GameReset();
  fprintf(stderr, "[overlay_selftest] load issued\n");
}

static void s_overlay_press(uint32_t bits) {
  snes_savestate_menu_poll_nav(bits, SDL_GetTicks());
  snes_savestate_menu_poll_nav(0, SDL_GetTicks() + 1);
}

static void s_overlay_selftest_run(const HostLoop *loop) {
  long at = s_frame_switch(&s_overlay_selftest);
  if (at < 0 || (long)loop->frame_counter != at) return;
  fprintf(stderr, "[overlay_selftest] opening save-state browser at frame %ld\n", at);
  snes_savestate_menu_poll_open(kSelectR);
  if (!snes_savestate_menu_is_open()) {
    fprintf(stderr, "[overlay_selftest] FAILED: gesture did not open it\n");
    return;
  }
  for (int i = 0; i < 30; i++) PresentFrozenWithOverlay();
  if (HostGetenv("OVERLAY_SELFTEST_SAVEONLY")) {
    fprintf(stderr, "[overlay_selftest] pad X (save) only\n");
    s_overlay_press(kPadX);
  } else if (HostGetenv("OVERLAY_SELFTEST_SAVELOAD")) {
    fprintf(stderr, "[overlay_selftest] pad X (save)...\n");
    s_overlay_press(kPadX);
    PresentFrozenWithOverlay();
    fprintf(stderr, "[overlay_selftest] pad A (load)...\n");
    s_overlay_press(kPadA);
    fprintf(stderr, "[overlay_selftest] after load, menu is %s\n", snes_savestate_menu_is_open() ? "open" : "closed");
  }
  snes_savestate_menu_close();
  fprintf(stderr, "[overlay_selftest] pumped 30 present passes, closed: %s\n",
          snes_savestate_menu_is_open() ? "STILL OPEN" : "ok");
  GameReset();
}

static void s_launcher_selftest_run(const HostLoop *loop) {
  static bool s_done;
  long at = s_frame_switch(&s_launcher_selftest);
  if (s_done || at < 0 || !s_game()->in_game_launcher || (long)loop->frame_counter != at) return;
  s_done = true;
  fprintf(stderr, "[ingame_launcher_selftest] opening the launcher at frame %ld\n", at);
  g_host_input.open_launcher_hotkey = 1;
}

static void s_event_diagnostics(const HostLoop *loop) {
  static uint32_t s_last_pad_frame = 0xffffffffu;
  if (loop->frame_counter != s_last_pad_frame) {
    s_last_pad_frame = loop->frame_counter;
    OverlaySelftestPadFrame(loop->frame_counter);
  }
  static bool s_volume_done;
  long at = s_frame_switch(&s_volume_demo);
  if (!s_volume_done && at >= 0 && (long)loop->frame_counter == at) {
    s_volume_done = true;
    HandleVolumeAdjustment(-1);
  }
}

// ---- Events

static void s_handle_event(HostLoop *loop, const SDL_Event *ev) {
  switch (ev->type) {
    case SDL_QUIT:
      // A match ends through its session, as on a close seen while a frame
      // waits: every peer hears of it, and a closed window never goes back
      // to the lobby.
      if (snes_netplay_active()) {
        g_host_netplay.exit_requested = 2;
        g_host_netplay.from_lobby = 0;
        break;
      }
      loop->running = 0;
      loop->exit_reason = "SDL_QUIT event";
      break;
    case SDL_KEYDOWN: {
      touch_pad_note_other_input();
      if (snes_netplay_active()) {
        if (snes_savestate_menu_is_open()) {
          snes_savestate_menu_handle_key(ev->key.keysym.sym, ev->key.repeat);
        } else if (ev->key.keysym.sym == SDLK_ESCAPE) {
          g_host_netplay.exit_requested = 1;
          break;
        }
      }
      int command = FindCmdForSdlKey(ev->key.keysym.sym, ev->key.keysym.mod);
      if (command) HandleCommand(command, true);
      break;
    }
    case SDL_KEYUP:
      ReleaseKeyCommand(FindCmdForSdlKey(ev->key.keysym.sym, ev->key.keysym.mod));
      break;
    case SDL_MOUSEBUTTONDOWN:
      if (ev->button.button == SDL_BUTTON_LEFT && ev->button.clicks == 2 && (SDL_GetModState() & KMOD_SHIFT) &&
          !(g_host_video.win_flags & SDL_WINDOW_FULLSCREEN) && g_host_video.window) {
        bool was_borderless = g_host_video.win_flags & SDL_WINDOW_BORDERLESS;
        g_host_video.win_flags ^= SDL_WINDOW_BORDERLESS;
        SDL_SetWindowBordered(g_host_video.window, was_borderless ? SDL_TRUE : SDL_FALSE);
      }
      break;
    case SDL_MOUSEWHEEL:
      if ((SDL_GetModState() & KMOD_CTRL) && ev->wheel.y != 0) ChangeWindowScale(ev->wheel.y > 0 ? 1 : -1);
      break;
    default:
      break;
  }
}

// ---- The local frame step

static bool s_display_rate_mode(bool paced) {
  const SnesDesktopDescriptor *g = s_game();
  return paced && g->display_rate && g->display_rate(0) > 0;
}

static void s_refresh_display_rate(HostLoop *loop, double now) {
  if (now < loop->next_display_check) return;
  const SnesDesktopDescriptor *g = s_game();
  double rate = g->display_rate ? g->display_rate(DisplayRefresh()) : 0;
  if (!(rate > 0)) rate = 0;
  double presentation_hz = rate > 0 ? rate : g_host_startup.simulation_hz;
  if (presentation_hz != loop->presentation_hz) {
    loop->presentation_hz = presentation_hz;
    loop->clock.presentation_hz = presentation_hz;
    loop->clock.presentation_deadline = now;
  }
  loop->next_display_check = now + 0.25;
}

// Presents and tells the clock when the picture was shown: the first one
// after a reset (the renderer's set-up) starts the pacing schedule.
static void s_present(HostLoop *loop, double alpha_now, bool interpolate) {
  g_host_video.present_alpha = interpolate ? snes_host_clock_alpha(&loop->clock, alpha_now) : 1.0;
  DrawPpuFrameWithPerf();
  loop->presentations++;
  snes_host_clock_presentation_done(&loop->clock, MonotonicSeconds());
}

void HostStateTraceLine(void *trace, uint32_t frame) {
  if (!trace) return;
  double t = ProfileStart();
  fprintf(static_cast<FILE *>(trace), "%u,%08x,%04x,%04x,%04x,%04x,%04x,%02x,%02x,%02x\n", frame,
          crc32_compute(g_ram, sizeof(g_ram)), g_cpu.A, g_cpu.X, g_cpu.Y, g_cpu.S, g_cpu.D, g_cpu.DB, g_cpu.PB,
          g_cpu.P);
  ProfileEnd(kStageTrace, t);
}

static void s_state_trace(HostLoop *loop) { HostStateTraceLine(loop->state_trace, loop->frame_counter); }

static void s_local_step(HostLoop *loop) {
  HostInput *in = &g_host_input;
  const SnesDesktopDescriptor *g = s_game();
  bool paced = !g_config.disable_frame_delay && !in->turbo;
  bool display_mode = s_display_rate_mode(paced);
  s_refresh_display_rate(loop, MonotonicSeconds());
  if (g_host_loop_shared.reset_clock) {
    snes_host_clock_reset(&loop->clock, MonotonicSeconds(), g_host_startup.simulation_hz, loop->presentation_hz);
    g_host_loop_shared.reset_clock = 0;
  }

  if (paced && !snes_host_clock_simulation_due(&loop->clock, MonotonicSeconds())) {
    double now = MonotonicSeconds();
    if (display_mode && snes_host_clock_presentation_due(&loop->clock, now)) {
      s_present(loop, now, loop->presentation_hz != g_host_startup.simulation_hz);
    }
    WaitUntil(display_mode ? snes_host_clock_next_deadline(&loop->clock) : loop->clock.simulation_deadline);
    return;
  }

  PollKeyboardControls(SDL_GetKeyboardState(nullptr));
  s_overlay_selftest_loadat(loop);

  uint32_t raw = in->pad_buttons | in->input_state | in->gamepad[0].stick_dir | touch_pad_buttons();
  uint32_t filtered = snes_savestate_menu_filter_guest_input(raw);
  in->overlay_release_mask &= filtered;
  uint32_t usable = filtered & ~in->overlay_release_mask;

  s_overlay_selftest_run(loop);
  s_launcher_selftest_run(loop);

  if (g->in_game_launcher && (in->open_launcher_hotkey || PadGesturePressed(&in->launcher_gesture)) &&
      !snes_rewind_is_open() && !snes_savestate_menu_is_open()) {
    in->open_launcher_hotkey = 0;
    RunInGameLauncher(&loop->running, &loop->exit_reason);
    return;
  }
  in->open_launcher_hotkey = 0;

  if ((in->rewind_hotkey || PadGesturePressed(&in->rewind_gesture)) && !snes_rewind_is_open() &&
      !snes_savestate_menu_is_open() && snes_rewind_open()) {
    // Cleared here too: a request left set would reopen the filmstrip at once.
    in->rewind_hotkey = 0;
    RunRewindLoop(&loop->running);
    return;
  }
  in->rewind_hotkey = 0;

  snes_savestate_menu_poll_open(usable);
  if (in->savestate_menu_hotkey) {
    in->savestate_menu_hotkey = 0;
    if (!snes_savestate_menu_is_open()) snes_savestate_menu_poll_open(kSelectR);
  }
  if (snes_savestate_menu_is_open()) {
    RunSavestateMenuLoop(&loop->running);
    GameReset();
    return;
  }

  if (in->paused) return;

  uint32_t script_bits = TickScript();
  if (in->script_quit) {
    loop->running = 0;
    loop->exit_reason = in->script_failed ? "script until timed out" : "script quit";
    return;
  }

  double t = ProfileStart();
  double step_start = MonotonicSeconds();
  PushExtraSeats();
  if (g->before_input) g->before_input();
  uint32_t pad = (uint32_t)in->gamepad[1].stick_dir << 12 | script_bits | GetActiveControllers() | usable;
  bool ran_ahead = !in->turbo && snes_runahead_run_frame(pad);
  if (!ran_ahead) RtlRunFrame(pad);
  ApplyScriptForcePokes();
  snes_osd_note_frame();
  ProfileEnd(kStageGuest, t);

  loop->frame_counter++;
  g_host_video.present_frame = loop->frame_counter;
  if (g->frame_stats) {
    t = ProfileStart();
    double now = MonotonicSeconds();
    SnesHostFrameStats stats = {};
    stats.frame = loop->frame_counter;
    stats.delta_a = now - loop->start_time;
    stats.delta_b = now - step_start;
    stats.value = g_host_audio.device ? (uint32_t)(int32_t)(RtlAudioOutputRate() + 0.5) : 0;
    g->frame_stats(&stats);
    ProfileEnd(kStageHook, t);
  }
  if (loop->frame_counter == 1) host_report_breadcrumb("first frame simulated");
  if (loop->frame_counter % 3600 == 0) host_report_breadcrumb("heartbeat: frame=%u", loop->frame_counter);

  bool skip_render = in->turbo && loop->frame_counter % 16 != 0;
  if (g_snes) g_snes->frame_skip = skip_render;
  snes_osd_set_turbo(in->turbo);

  t = ProfileStart();
  if (!ran_ahead) CaptureSimulationFrame(loop->frame_counter);
  NoteStateFrame();
  if (paced && g_host_audio.device) HostAudioDropExcess();
  ProfileEnd(kStageRaster, t);

  s_state_trace(loop);

  // Paced: the clock keeps its schedule through late frames and the loop
  // makes the time up by running the next frames at once, dropping their
  // pictures (never the frames) until it is due no more.
  double periods = RtlLastFramePeriods();
  double now = MonotonicSeconds();
  bool dropped = false;
  if (paced) {
    HostAudioNoteFrame(loop->clock.simulation_deadline, periods);
    double behind = now - (loop->clock.simulation_deadline + periods / loop->clock.simulation_hz);
    if (snes_host_clock_simulation_done(&loop->clock, now, periods, g->pacing_catch_up ? g->pacing_catch_up() : 0) &&
        (loop->clock.stalls <= 8 || loop->clock.stalls % 100 == 0))
      host_report_breadcrumb("pacing: %.0f ms behind, the schedule starts again (stall %llu)", behind * 1000.0,
                             (unsigned long long)loop->clock.stalls);
    if (!display_mode && !snes_netplay_active() && FrameSkipAllowed() &&
        snes_host_clock_drop_picture(&loop->clock, now, loop->frames_dropped_in_a_row)) {
      dropped = true;
      loop->frames_skipped++;
      loop->frames_dropped_in_a_row++;
    }
  } else {
    HostAudioNoteUnpaced();
    snes_host_clock_reset(&loop->clock, now, g_host_startup.simulation_hz, loop->presentation_hz);
  }
  if (!dropped) loop->frames_dropped_in_a_row = 0;

  bool past_limit = loop->frame_counter > loop->run_frames_limit;
  if (!dropped && !skip_render &&
      (!display_mode || snes_host_clock_presentation_due(&loop->clock, now) || past_limit)) {
    s_present(loop, now, display_mode && loop->presentation_hz != g_host_startup.simulation_hz);
  }
  if (past_limit) {
    loop->running = 0;
    loop->exit_reason = "RUN_FRAMES reached";
  }
}

// The frame's statistics record for the descriptor's hook (a netplay step
// takes no step time).
static void s_frame_stats(HostLoop *loop, double step_seconds) {
  const SnesDesktopDescriptor *g = s_game();
  if (!g->frame_stats) return;
  double t = ProfileStart();
  double now = MonotonicSeconds();
  SnesHostFrameStats stats = {};
  stats.frame = loop->frame_counter;
  stats.delta_a = now - loop->start_time;
  stats.delta_b = step_seconds;
  stats.value = g_host_audio.device ? (uint32_t)(int32_t)(RtlAudioOutputRate() + 0.5) : 0;
  g->frame_stats(&stats);
  ProfileEnd(kStageHook, t);
}

// One admitted netplay frame with the agreed inputs; drawn unless skip.
static void s_netplay_frame(HostLoop *loop, bool skip) {
  const SnesDesktopDescriptor *g = s_game();
  uint32_t inputs = snes_netplay_published_inputs() | snes_netplay_active_mask();
  ppu_setSkipLineDraw(skip);
  double t = ProfileStart();
  if (g->before_input) g->before_input();
  // A frame is numbered by the tick it runs: a rollback peer that followed
  // an episode ending behind its tip runs those ticks again, and after a
  // resynchronisation every peer goes on from the host's tick.
  const uint32_t tick = snes_netplay_sim_tick();
  RtlRunFrame(inputs);
  loop->frame_counter = tick;
  loop->frame_counter++;
  // An undrawn catch-up frame leaves the last drawn picture to present.
  if (!skip) g_host_video.present_frame = loop->frame_counter;
  ProfileEnd(kStageGuest, t);
  s_frame_stats(loop, 0);
  snes_osd_note_frame();
  if (loop->frame_counter == 1) host_report_breadcrumb("first frame simulated");
  if (loop->frame_counter % 3600 == 0) host_report_breadcrumb("heartbeat: frame=%u", loop->frame_counter);
  t = ProfileStart();
  CaptureSimulationFrame(loop->frame_counter);
  NoteStateFrame();
  ppu_setSkipLineDraw(0);
  ProfileEnd(kStageRaster, t);
  s_state_trace(loop);
}

int NetplayNoteFrameSkip(NetplayFrameSkipWindow *w, uint32_t now_ms, bool skipped, double seconds,
                         double simulation_hz) {
  int done = 0;
  if (w->start_ms == 0 || now_ms - w->start_ms > 4999) {
    if (w->start_ms != 0 && w->skipped > 59) {
      double average = w->drawn ? w->drawn_seconds * 1000.0 / w->drawn : 0.0;
      bool slow = average >= 850.0 / simulation_hz;
      fprintf(stderr,
              "snes_netplay: frame_skip %u pictures skipped in %u ms to keep up with the host (drawn frame avg "
              "%.1f ms: %s)\n",
              w->skipped, now_ms - w->start_ms, average,
              slow ? "this PC is not holding 60 fps" : "uneven arrival of the host's frames");
      done = kFrameSkipReported;
      if (slow && (w->last_notice_ms == 0 || now_ms - w->last_notice_ms > 29999)) {
        snes_osd_push("Slow PC: skipping frames to keep up with the host", 4000);
        w->last_notice_ms = now_ms ? now_ms : 1;
        done |= kFrameSkipNoticed;
      }
    }
    w->start_ms = now_ms ? now_ms : 1;
    w->drawn = w->skipped = 0;
    w->drawn_seconds = 0;
  }
  if (skipped) {
    w->skipped++;
  } else {
    w->drawn++;
    w->drawn_seconds += seconds;
  }
  return done;
}

static NetplayFrameSkipWindow s_frame_skip_window;

// The session's host drives its save-state browser with its own pad; the
// synced menu closes when the browser did.
static void s_netplay_host_browser(void) {
  HostInput *in = &g_host_input;
  if (snes_netplay_is_host()) {
    uint32_t pad = snes_savestate_menu_filter_guest_input(netplay_capture_pad(nullptr, 0, 0));
    if (snes_savestate_menu_is_open())
      snes_savestate_menu_poll_nav(pad, SDL_GetTicks());
    else if (!snes_netplay_menu_paused())
      snes_savestate_menu_poll_open(in->savestate_menu_hotkey ? (uint32_t)kSelectR : pad);
    if (snes_netplay_menu_ready() && !snes_savestate_menu_is_open()) snes_netplay_menu_close();
  }
  in->savestate_menu_hotkey = 0;
}

// While the host's browser pauses the match every peer is frozen: sound
// paused, and a notice; when it ends the game resumes with held buttons masked.
static void s_netplay_menu_pause(void) {
  HostInput *in = &g_host_input;
  bool paused = snes_netplay_menu_paused() != 0;
  if (paused && !in->overlay_modal) {
    if (snes_netplay_resyncing()) {
      HostModalEnter("netplay: the match is paused while the players' games are brought back in step");
      snes_osd_push(snes_netplay_resync_words(), 3000);
    } else {
      HostModalEnter("netplay: the match is paused while the host manages savestates");
      snes_osd_push("Host is managing savestates", 3000);
    }
  } else if (!paused && in->overlay_modal) {
    in->overlay_modal = 0;
    GameReset();
    HostModalLeave();
    OverlayNoteClosed();
    host_report_breadcrumb("netplay: the match resumes after the host's savestate menu");
  }
}

// How long a silent peer is waited for mid-match before the match ends.
static constexpr int kNetplayStallBudgetMs = 4000;

// Rollback: how many whole frame periods the schedule is behind, beyond the
// frame due now; at most the pictures that may go undrawn in a row.
static int s_rollback_catchup(const HostLoop *loop) {
  const double behind = (MonotonicSeconds() - loop->clock.simulation_deadline) * loop->clock.simulation_hz;
  if (!(behind >= 1.0)) return 0;
  return behind >= (double)kSnesHostMaxDropsInARow ? (int)kSnesHostMaxDropsInARow : (int)behind;
}

// A match's iteration: the session admits frames; after a stall the planned
// catch-up frames run at once (possibly undrawn), then one present.
static void s_netplay_step(HostLoop *loop) {
  HostInput *in = &g_host_input;
  const double hz = g_host_startup.simulation_hz;
  in->open_launcher_hotkey = 0;
  snes_netplay_pump();
  NetplayMenuSelftest(loop->frame_counter);
  if (!loop->running) return;
  // The run's frame limit is the match's end, agreed with every peer: they
  // all stop at the same tick, every input real, and show the same last
  // picture.
  if (loop->run_frames_limit != 0xffffffffu) {
    snes_netplay_end_request(loop->run_frames_limit + 1);
    // A netplay layer that agrees no end (state 0) ends the run at the limit.
    // A host whose guests are still there leaves after them (the barrier
    // waits for them).
    const int end = snes_netplay_end_state();
    const bool host_waits = end >= 2 && snes_netplay_is_host() && snes_netplay_end_peers_remaining();
    if ((end >= 2 || end == 0) && !host_waits && loop->frame_counter > loop->run_frames_limit) {
      loop->running = 0;
      loop->exit_reason = "RUN_FRAMES reached";
      DrawPpuFrameWithPerf();
      return;
    }
  }
  s_netplay_host_browser();
  s_netplay_menu_pause();

  double now = MonotonicSeconds();
  if (!snes_host_clock_simulation_due(&loop->clock, now)) {
    snes_netplay_pump();
    if (!snes_netplay_host_authority_guest()) {
      WaitUntil(loop->clock.simulation_deadline);
      return;
    }
    int32_t code = 0;
    netplay_poll_events(nullptr, &code);
    if (code) g_host_netplay.exit_requested = (uint8_t)code;
    snes_netplay_refresh_local(netplay_capture_pad(nullptr, 0, 0));
    now = MonotonicSeconds();
    if (!(snes_host_auth_row_ready() && now >= loop->clock.simulation_deadline - 0.5 / hz)) {
      double soon = now + 0.002;
      WaitUntil(loop->clock.simulation_deadline < soon ? loop->clock.simulation_deadline : soon);
      return;
    }
    loop->clock.simulation_deadline = now;
  }

  SnesHostBarrierHooks hooks = {};
  hooks.sample_local = netplay_capture_pad;
  hooks.poll_events = netplay_poll_events;
  // A peer that stalls (a hitch, a dropped link) is waited for this long,
  // with a notice on screen, before the match ends.
  hooks.peer_disconnect_grace_ms = kNetplayStallBudgetMs;
  hooks.connect_timeout_ms = 30000;
  int keep = 1;
  int admitted = snes_host_barrier_admit(g_host_netplay.from_lobby, &keep, &hooks);
  if (!keep) {
    loop->running = 0;
    loop->exit_reason = "netplay barrier requested exit";
    if (snes_netplay_end_state() >= 2) {
      // The match ended where every peer stood: its last frame is shown (an
      // episode may have drawn it again since), at this run's frame limit.
      if (loop->frame_counter > loop->run_frames_limit) loop->exit_reason = "RUN_FRAMES reached";
      DrawPpuFrameWithPerf();
    }
    return;
  }
  const bool rollback = snes_netplay_rollback_active() != 0;
  if (!admitted) {
    // A rollback wait the frames make up afterwards (an episode, a short
    // grace for a row about to arrive) keeps the schedule; any other wait
    // (the pacing's own hold, a peer far behind) moves it.
    if (!rollback || !snes_netplay_rb_stall_made_up())
      snes_host_clock_reset(&loop->clock, MonotonicSeconds(), hz, loop->presentation_hz);
    SDL_Delay(1);
  } else {
    const double budget = 2.0 / hz;
    // Rollback: the frames the schedule is behind run back to back, their
    // pictures undrawn (the clock bounds how far it may fall behind).
    const int plan = rollback ? s_rollback_catchup(loop) : snes_host_catchup_plan();
    int i = 0;
    double spent = 0;
    const double t0 = MonotonicSeconds();
    for (;;) {
      double ts = MonotonicSeconds();
      spent += ts - t0;
      // The run's last frame is always drawn: it is the one presented. The
      // tick about to run names it (an episode may have run ticks past the
      // last frame drawn here).
      // So is the frame the screenshot waits for, and presented: the
      // programs of a match take it at the same frame.
      const bool shot = HostScreenshotFrame(snes_netplay_sim_tick() + 1);
      // Asked last: a frame it leaves undrawn binds the next one to run.
      bool skip = !shot && spent <= budget && snes_netplay_sim_tick() + 1 <= loop->run_frames_limit &&
                  (rollback ? i < plan : snes_host_catchup_skip_draw(i, plan) != 0);
      s_netplay_frame(loop, skip);
      snes_netplay_finish_frame();
      if (rollback) snes_host_clock_simulation_done(&loop->clock, MonotonicSeconds(), RtlLastFramePeriods(), 0);
      double d = MonotonicSeconds() - ts;
      snes_netplay_note_frame(i != 0, d * 1000.0);
      if (skip) snes_netplay_note_draw_skip();
      NetplayNoteFrameSkip(&s_frame_skip_window, SDL_GetTicks(), skip, d, hz);
      // The frame limit ends the run once every peer stands at it (above).
      if (loop->frame_counter > loop->run_frames_limit) break;
      if (shot || i >= plan || spent > budget) break;
      snes_netplay_stage_local(netplay_capture_pad(nullptr, 0, 0));
      if (!snes_netplay_poll_admit()) break;
      i++;
      spent = d;
    }
    if (!rollback) snes_host_clock_simulation_done(&loop->clock, MonotonicSeconds(), RtlLastFramePeriods(), 0);
  }
  g_host_video.present_alpha = 1.0;
  if (snes_savestate_menu_is_open())
    PresentFrozenWithOverlay();
  else
    DrawPpuFrameWithPerf();
  loop->presentations++;
  snes_netplay_note_present();
}

// One iteration; false when the loop ends here.
static bool s_iteration(HostLoop *loop, PerfWindow *perf) {
  HostInput *in = &g_host_input;
  g_host_video.profile_frame = loop->frame_counter + 1;
  if (!g_host_video.profile && g_host_video.profile_frame >= loop->profile_start_frame) {
    g_host_video.profile = 1;
    loop->profile_window_start = MonotonicSeconds();
  }
  HostCheckStateGeneration();
  s_perf_report(loop, perf);
  host_report_crash_test_tick();
  HostChatFrame();

  double t = ProfileStart();
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    if (HandleDeviceEvent(&ev) || HostChatHandleEvent(&ev)) continue;
    s_handle_event(loop, &ev);
  }
  if (!loop->running) return false;
  s_event_diagnostics(loop);
  ProfileEnd(kStageEvents, t);

  if (in->paused != loop->last_paused) {
    HostAudioPause(in->paused);
    loop->last_paused = in->paused;
  }
  if (in->paused && !in->savestate_menu_hotkey && !in->rewind_hotkey && !in->open_launcher_hotkey) {
    snes_host_clock_reset(&loop->clock, MonotonicSeconds(), g_host_startup.simulation_hz, loop->presentation_hz);
    SDL_Delay(16);
    return true;
  }

  if (in->input_state & 0xF0) in->gamepad[0].stick_dir = 0;
  if (in->input_state & 0xF0000) in->gamepad[1].stick_dir = 0;

  if (snes_netplay_active())
    s_netplay_step(loop);
  else
    s_local_step(loop);
  return true;
}

// ---- Shutdown

static void s_profile_report(const HostLoop *loop, double end) {
  host_report_breadcrumb("video profile window: first=%u last=%u seconds=%.6f presentations=%u",
                         loop->profile_start_frame, loop->frame_counter, end - loop->profile_window_start,
                         g_host_video.timings[kStagePresent].count);
  for (int i = 0; i < kStageCount; i++) {
    const HostStageTimer *s = &g_host_video.timings[i];
    host_report_breadcrumb("video profile: stage=%s count=%u total_ms=%.3f mean_ms=%.3f max_ms=%.3f max_frame=%u",
                           kStageNames[i], s->count, s->total * 1000.0,
                           s->count ? s->total * 1000.0 / s->count : 0.0, s->longest * 1000.0, s->longest_frame);
  }
}

int HostRelaunchArgs(const HostRelaunch *relaunch, const char *config_file, const char **args) {
  int n = 0;
  args[n++] = relaunch->open_launcher ? "--launcher" : "--no-launcher";
  if (config_file) {
    args[n++] = "--config";
    args[n++] = config_file;
  }
  if (relaunch->resume_saved) {
    args[n++] = "--resume-state";
    args[n++] = relaunch->resume_path;
  }
  args[n++] = "--rom";
  args[n++] = relaunch->rom_path;
  return n;
}

static int s_relaunch(void) {
  const char *args[kRelaunchArgsMax];
  int n = HostRelaunchArgs(&g_relaunch, g_host_startup.active_config_file, args);
  if (quillfen_host_relaunch(n, args)) {
    host_report_breadcrumb("in-game launcher: restarted");
    return 0;
  }
  host_report_breadcrumb("in-game launcher: restart FAILED; start the game again");
  return 1;
}

static int s_shutdown(HostLoop *loop) {
  const SnesDesktopDescriptor *g = s_game();
  double end = MonotonicSeconds();
  double end_cpu = ProcessCpuSeconds();
  g_host_loop_shared.state_trace = nullptr;
  if (loop->state_trace) fclose(static_cast<FILE *>(loop->state_trace));
  loop->state_trace = nullptr;

  if (g_host_video.frame_timings) {
    if (!HostWriteFrameTimings(loop->frame_timing_path, loop->profile_window_start))
      host_report_breadcrumb("could not write frame timing file: %s", loop->frame_timing_path);
    free(g_host_video.frame_timings);
    g_host_video.frame_timings = nullptr;
    g_host_video.frame_timing_count = 0;
  }

  double seconds = end - loop->start_time;
  host_report_breadcrumb("exit: %s after %u frames", loop->exit_reason, loop->frame_counter);
  host_report_breadcrumb("video totals: simulations=%u presentations=%llu seconds=%.3f skipped=%u", loop->frame_counter,
                         (unsigned long long)loop->presentations, seconds, loop->frames_skipped);
  host_report_breadcrumb("pacing totals: stalls=%llu", (unsigned long long)loop->clock.stalls);
  if (g_host_audio.device)
    host_report_breadcrumb("audio totals: underflow blocks=%u sound dropped=%u made %.0f Hz played %.0f Hz",
                           g_host_audio.underflow_blocks, g_host_audio.excess_dropped, RtlAudioSourceRate(),
                           RtlAudioPlayedRate());
  double cpu = (end_cpu < 0 || loop->start_cpu < 0 || end_cpu < loop->start_cpu) ? -1 : end_cpu - loop->start_cpu;
  host_report_breadcrumb("frame service: implementation=%s seconds=%.9f fps=%.3f cpu_seconds=%.9f", "LLE", seconds,
                         seconds > 0 ? loop->frame_counter / seconds : 0.0, cpu);
  if (loop->profile_report && g_host_video.profile) s_profile_report(loop, end);
  if (g_host_netplay.replay_frames)
    host_report_breadcrumb("netplay: rollback replay frames=%u drawn=%u", g_host_netplay.replay_frames,
                           g_host_netplay.replay_frames_drawn);

  if (g_config.autosave && !g_host_netplay.session) RtlSaveLoad(1, kRtlAutosaveSlot);
  if (g_host_input.volume_changed || g_host_input.fullscreen_changed)
    WriteConfigFile(g_host_startup.active_config_file);
  if (!g_host_netplay.session || g_host_netplay.host_owns_sram) RtlWriteSram();

  // A match the launcher started goes back to it when the session asks.
  if (g_host_netplay.from_lobby && snes_netplay_return_to_lobby_requested()) {
    g_relaunch.requested = 1;
    g_relaunch.resume_saved = 0;
    g_relaunch.open_launcher = 1;
    snprintf(g_relaunch.rom_path, sizeof(g_relaunch.rom_path), "%s",
             g_host_startup.rom_path ? g_host_startup.rom_path : "");
    // The launcher that opens next goes back to the room (or its netplay
    // page) and says why the match ended.
    SnesNetplayReturn back;
    if (snes_host_lobby_match_end(&back)) {
      HostNetplayReturnExport(&back);
      host_report_breadcrumb("netplay: returning to the lobby: %s", back.reason);
    } else {
      host_report_breadcrumb("netplay: returning to the lobby");
    }
  }
  // A guest's shutdown keeps the match's save data apart and brings its own back.
  snes_netplay_shutdown();
  snes_host_lobby_shutdown();
  snes_rewind_shutdown();
  snes_runahead_shutdown();
  recomp_frame_blend_destroy(g_host_video.blend);
  g_host_video.blend = nullptr;
  if (g->shutdown) g->shutdown();

  HostCloseAudio();
  g_renderer_funcs.Destroy();
  if (g_host_video.window) SDL_DestroyWindow(g_host_video.window);
  g_host_video.window = nullptr;
  SDL_Quit();

  // A program that handed over to its launcher (after a match, too) has
  // done what it was asked.
  if (g_relaunch.requested) return s_relaunch() != 0 ? 1 : 0;
  if (g_host_input.script_failed) return 3;
  return snes_netplay_ended_early() ? 1 : 0;
}

int HostRunMainLoop(HostLoop *loop) {
  PerfWindow perf = {};
  g_host_loop_shared.state_trace = loop->state_trace;
  while (loop->running && s_iteration(loop, &perf)) {
  }
  return s_shutdown(loop);
}
