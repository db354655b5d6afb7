// Modal overlays over the frozen game (rewind filmstrip, save-state browser)
// and the in-game launcher. While one runs the game is not stepped, sound is
// paused and the window shows the last presented picture enlarged two times
// with the overlay on top.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "host/host_descriptor.h"
#include "host/host_hooks.h"
#include "host/host_input.h"
#include "host/host_main.h"
#include "host/host_main_internal.h"
#include "host/host_paths.h"
#include "host/host_report.h"
#include "host/host_startup.h"
#include "host/host_video.h"
#include "host/launcher_capi.h"
#include "host/qor_config.h"
#include "host/snes_overlay_draw.h"
#include "host/snes_rewind.h"
#include "host/snes_savestate_menu.h"
#include "host/touch_pad.h"
#include "host/util.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_snapshot.h"

// Holds the game still while the rewind filmstrip, the save-state browser or the launcher is up.
// The two overlay loops work alike: after HostModalEnter a pass pumps events, samples the pad,
// feeds navigation, presents the frozen picture and sleeps 8 ms, until the overlay closes or
// *running is cleared. The launcher path blocks in its own window instead, then compares the
// settings from before and after to choose between applying them live and requesting a restart
// through g_relaunch. All three paths end with HostModalLeave and add the buttons still held to
// overlay_release_mask.
enum : uint32_t {
  kPadB = 0x001,
  kPadLeft = 0x040,
  kPadRight = 0x080,
  kPadA = 0x100,
  kRepeatDelayMs = 350,
  kRepeatStepMs = 90,
};

// The mod runtime's whole-file reader takes no more.
enum : uint64_t { kModStateMaxBytes = 256ull << 20 };

static bool s_dumped_browser, s_dumped_filmstrip;

// Pad bits held now: keyboard word, device buttons, seat 1's stick, touch pad.
static uint32_t s_held_pad(void) {
  const HostInput *in = &g_host_input;
  // Both button words carry the second seat's buttons from bit 12 up, so those bits can appear in
  // the result beside the first seat's.
  return in->pad_buttons | in->input_state | in->gamepad[0].stick_dir | touch_pad_buttons();
}

// The held bits are ORed in, so releases still pending from an earlier overlay are kept. Call it
// at the moment of closing, while the button that closed the overlay is still down.
void OverlayNoteClosed(void) { g_host_input.overlay_release_mask |= s_held_pad(); }

// Drains the whole queue. HandleDeviceEvent looks first, and what it consumes reaches neither the
// commands nor the handler. A null handler is allowed: key presses are then dropped, while
// releases still go to HandleCommand.
void PumpOverlayEvents(uint8_t *running, OverlayKeyHandler *handler) {
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    if (HandleDeviceEvent(&ev)) continue;
    switch (ev.type) {
      // A quit only clears the flag. The calling loop has to notice it and close its overlay, and
      // events queued behind the quit are still handled in this call.
      case SDL_QUIT:
        *running = 0;
        break;
      case SDL_KEYUP:
        // Releases only: pad bits and turbo; hotkeys act on presses.
        HandleCommand(FindCmdForSdlKey(ev.key.keysym.sym, ev.key.keysym.mod), false);
        break;
      case SDL_KEYDOWN: {
        int command = FindCmdForSdlKey(ev.key.keysym.sym, ev.key.keysym.mod);
        // The handler pointer tells which overlay is open. Commands 1 to 12 pass as presses for
        // the browser alone. In the filmstrip, a key bound to pad Left would otherwise step twice:
        // once in RewindKeyDown and once through the held pad in RewindNavPump.
        if (handler == snes_savestate_menu_handle_key && command >= 1 && command <= 12) HandleCommand(command, true);
        if (handler) handler(ev.key.keysym.sym, ev.key.repeat);
        break;
      }
      default:
        break;
    }
  }
}

// The repeat argument is ignored, so a held arrow key scrubs at the system's own key repeat rate.
// The pad gets its repeat from RewindNavPump instead.
void RewindKeyDown(int32_t keycode, int) {
  switch (keycode) {
    case SDLK_RETURN:
    case SDLK_SPACE: snes_rewind_commit(); break;
    case SDLK_ESCAPE: snes_rewind_close(); break;
    case SDLK_RIGHT: snes_rewind_step(1); break;
    case SDLK_LEFT: snes_rewind_step(-1); break;
    default: break;
  }
}

// Turns the held buttons into actions and returns how many it wrote. New presses come first, in a
// fixed order that puts commit before close, then at most one repeat step. Four presses and one
// repeat bound the count, so the array needs room for five.
int RewindNavPump(RewindNav *nav, uint32_t pad, uint32_t now_ms, int *actions) {
  int n = 0;
  uint32_t newly = pad & ~nav->prev_pad;
  nav->prev_pad = pad;
  if (newly & kPadLeft) actions[n++] = kRewindNavBack;
  if (newly & kPadRight) actions[n++] = kRewindNavForward;
  if (newly & kPadA) actions[n++] = kRewindNavCommit;
  if (newly & kPadB) actions[n++] = kRewindNavClose;
  uint32_t dir = pad & (kPadLeft | kPadRight);
  // Left and Right together count as no direction: the repeat stops, and letting go of one of them
  // starts the delay afresh.
  if (dir != kPadLeft && dir != kPadRight) dir = 0;
  // A change of direction restarts both timers. With Left pressed at 1000 ms, the press itself
  // steps at once, the first repeat comes at the first pump from 1350 ms on, and the next at least
  // 90 ms after that. The unsigned differences stay right when the millisecond counter wraps.
  if (dir != nav->held_dir) {
    nav->held_dir = dir;
    nav->held_since = nav->last_step = now_ms;
  } else if (dir && now_ms - nav->held_since >= kRepeatDelayMs && now_ms - nav->last_step >= kRepeatStepMs) {
    actions[n++] = dir == kPadLeft ? kRewindNavBack : kRewindNavForward;
    // Takes the time of this pump, not the time the step was due, so a slow pass delays later
    // steps and does not bunch them up.
    nav->last_step = now_ms;
  }
  return n;
}

// A null breadcrumb skips the report. Pair the call with HostModalLeave, which clears
// overlay_modal again.
void HostModalEnter(const char *breadcrumb) {
  if (breadcrumb) host_report_breadcrumb("%s", breadcrumb);
  g_host_input.overlay_modal = 1;
  HostAudioPause(1);
}

// Queued sound dropped under the audio lock, the device resumed after it
// (SDL2 runs the callback under its own device lock) unless paused.
void HostModalLeave(void) {
  g_host_input.overlay_modal = 0;
  ResetAudioTimeline();
  HostAudioPause(g_host_input.paused);
}

// Blocks until the filmstrip closes. The caller opens it first: with none open the loop body is
// skipped, but the closing steps and GameReset still run.
void RunRewindLoop(uint8_t *running) {
  HostModalEnter(
      "rewind filmstrip OPEN - guest frozen until it closes (pad B, or Escape; Left/Right scrub, A or Enter commits)");
  RewindNav nav = {};
  uint32_t pumps = 0;
  while (snes_rewind_is_open() && *running) {
    PumpOverlayEvents(running, RewindKeyDown);
    // A quit leaves the filmstrip open, so it is closed here before the loop ends.
    if (!*running) {
      snes_rewind_close();
      break;
    }
    OverlaySelftestPadTick(pumps);
    int actions[5];
    int n = RewindNavPump(&nav, s_held_pad(), SDL_GetTicks(), actions);
    for (int i = 0; i < n; i++) {
      switch (actions[i]) {
        case kRewindNavBack: snes_rewind_step(-1); break;
        case kRewindNavForward: snes_rewind_step(1); break;
        case kRewindNavCommit: snes_rewind_commit(); break;
        default: snes_rewind_close(); break;
      }
    }
    PresentFrozenWithOverlay();
    SDL_Delay(8);
    pumps++;
  }
  HostModalLeave();
  // A commit's load is flushed here; the loop must not restart rewind for it.
  g_host_loop_shared.state_generation = RtlStateGeneration();
  OverlayNoteClosed();
  host_report_breadcrumb("rewind filmstrip CLOSED after %u pumps - guest resuming", pumps);
  GameReset();
}

// The menu module takes both keys and pad and does its own navigation timing. Unlike
// RunRewindLoop, this loop leaves state_generation alone and does not call GameReset.
void RunSavestateMenuLoop(uint8_t *running) {
  HostModalEnter("save-state browser OPEN - guest frozen until it closes (pad B, or Escape/Backspace on the keyboard)");
  uint32_t pumps = 0;
  while (snes_savestate_menu_is_open() && *running) {
    PumpOverlayEvents(running, snes_savestate_menu_handle_key);
    if (!*running) {
      snes_savestate_menu_close();
      break;
    }
    OverlaySelftestPadTick(pumps);
    snes_savestate_menu_poll_nav(s_held_pad(), SDL_GetTicks());
    PresentFrozenWithOverlay();
    SDL_Delay(8);
    pumps++;
  }
  HostModalLeave();
  OverlayNoteClosed();
  host_report_breadcrumb("save-state browser CLOSED after %u pumps - guest resuming", pumps);
}

// The output as a raw PPM, once per kind and process, when its switch names a
// file; a file that cannot be opened is tried again on the next pump.
static void s_overlay_dump(bool browser, const uint32_t *pixels, int pitch, int width, int height) {
  bool *done = browser ? &s_dumped_browser : &s_dumped_filmstrip;
  if (*done) return;
  const char *path = HostGetenv(browser ? "OVERLAY_DUMP" : "REWIND_DUMP");
  if (!path || !WritePpmFile(path, pixels, pitch, width, height)) return;
  *done = true;
  fprintf(stderr, "[overlay_dump] wrote %s (%dx%d, %s)\n", path, width, height,
          browser ? "save-state browser" : "rewind filmstrip");
}

void PresentFrozenWithOverlay(void) {
  const HostVideo *v = &g_host_video;
  const uint32_t *image = nullptr;
  int iw = 0, ih = 0;
  // The browser comes first; the filmstrip is asked for its image only when the browser has none.
  bool browser = snes_savestate_menu_overlay_image(&image, &iw, &ih) && image;
  if (!browser) {
    image = nullptr;
    iw = ih = 0;
    snes_rewind_overlay_image(&image, &iw, &ih);
  }

  // Until a present has filled frozen_frame, the current frame geometry gives the size and the
  // picture is cleared to black below. A 256x224 frame gives a 512x448 output.
  int fw = v->frozen_w > 0 ? v->frozen_w : v->snes_width;
  int fh = v->frozen_h > 0 ? v->frozen_h : v->snes_height;
  int ow = fw * 2, oh = fh * 2;
  uint32_t *dst = nullptr;
  int pitch = 0;
  g_renderer_funcs.BeginDraw(ow, oh, &dst, &pitch);
  // EndDraw is called even without a buffer, so that each BeginDraw has its partner.
  if (!dst) {
    g_renderer_funcs.EndDraw();
    return;
  }

  if (v->frozen_w > 0 && v->frozen_h > 0) {
    snes_ovl_upscale_frame(dst, pitch, ow, oh, v->frozen_frame, v->frozen_w * 4, v->frozen_w, v->frozen_h);
  } else {
    // Cleared row by row, because the pitch may be larger than the visible ow * 4 bytes.
    for (int y = 0; y < oh; y++) memset(reinterpret_cast<uint8_t *>(dst) + (size_t)y * (size_t)pitch, 0, (size_t)ow * 4);
  }
  bool have_image = image && iw > 0 && ih > 0;
  if (have_image && browser) {
    snes_ovl_blit_panel(dst, pitch, ow, oh, image, iw, ih);
  } else if (have_image) {
    // A strip no taller than the unscaled frame keeps its height; a taller one gets a third of the
    // output. With fh 224 and oh 448, a 120-row image fills rows 328 to 447, and a 300-row image
    // is squeezed into 149 rows from row 299.
    int height = ih <= fh ? ih : oh / 3;
    snes_ovl_blit_panel_rect(dst, pitch, ow, oh, image, iw, ih, 0, oh - height, ow, height);
  }
  ComposeOsd(dst, pitch, ow, oh, fw < 256 ? 2 : 1);
  if (have_image) s_overlay_dump(browser, dst, pitch, ow, oh);
  g_renderer_funcs.EndDraw();
}

// The mod selection file, whole; null when unset or unreadable.
static char *s_read_mod_state(size_t *length) {
  *length = 0;
  const char *path = g_host_startup.mod_state_path;
  // The buffer passes to the caller, who frees it.
  return path[0] ? ReadWholeFile(path, kModStateMaxBytes, length) : nullptr;
}

static bool s_mod_state_changed(const char *before, size_t before_length) {
  size_t length = 0;
  char *now = s_read_mod_state(&length);
  // A file present on one side only counts as a change, and absent on both sides as none. Lengths
  // are compared before memcmp, so it never reads past the shorter buffer.
  bool changed = !before != !now || (now && (length != before_length || memcmp(now, before, length) != 0));
  free(now);
  return changed;
}

// The self-test's restart happens once: its switches leave the environment
// the new process inherits.
static void s_forget_selftest_switches(void) {
  const char *prefix = g_host_startup.game ? g_host_startup.game->env_prefix : nullptr;
  for (const char *name : {"INGAME_LAUNCHER_SELFTEST_RESTART", "INGAME_LAUNCHER_SELFTEST"}) {
    char var[96];
    snprintf(var, sizeof(var), "QUILLFEN_%s", name);
    unsetenv(var);
    // A name too long for the buffer is skipped, since its cut-off form would be a different
    // variable.
    if (prefix && *prefix && snprintf(var, sizeof(var), "%s_%s", prefix, name) < (int)sizeof(var)) unsetenv(var);
  }
}

// The first change a running game cannot take, by name; null when none.
static const char *s_restart_reason(const Config *before, bool same_rom, const char *mod_state,
                                    size_t mod_state_length) {
  const Config *c = &g_config;
  if (!same_rom) return "a different ROM";
  if (c->enable_audio != before->enable_audio) return "audio output";
  if (c->output_method != before->output_method || strcmp(c->renderer, before->renderer) != 0) return "the renderer";
  if (c->audio_freq != before->audio_freq) return "the audio rate";
  if (s_mod_state_changed(mod_state, mod_state_length)) return "the mods";
  if (HostGetenv("INGAME_LAUNCHER_SELFTEST_RESTART")) {
    s_forget_selftest_switches();
    return "the self-test";
  }
  return nullptr;
}

// Fills g_relaunch and asks for the restart, or falls back to applying what can change live. A
// different ROM restarts without a snapshot, because the running game's state is of no use to it.
static void s_restart_or_apply(const char *reason, const Config *before, const char *chosen_rom, bool same_rom,
                               uint8_t *running, const char **exit_reason) {
  HostRelaunch *r = &g_relaunch;
  // The launcher's choice wins, then the ROM already running, then an empty string, so snprintf is
  // not handed a null pointer.
  const char *rom = chosen_rom[0] ? chosen_rom : g_host_startup.rom_path ? g_host_startup.rom_path : "";
  snprintf(r->rom_path, sizeof(r->rom_path), "%s", rom);
  r->resume_saved = 0;
  if (same_rom && quillfen_abspath("saves/resume.sav", r->resume_path, sizeof(r->resume_path)))
    r->resume_saved = RtlSaveSnapshot(r->resume_path) ? 1 : 0;
  // With the same ROM, a restart without a saved snapshot would lose the player's progress, so a
  // failed save keeps the game running.
  if (!same_rom || r->resume_saved) {
    r->requested = 1;
    *running = 0;
    *exit_reason = "in-game launcher: restarting to apply a setting";
    host_report_breadcrumb("in-game launcher: %s changed, which a running game cannot take; restarting%s", reason,
                           r->resume_saved ? " from this moment" : "");
    return;
  }
  host_report_breadcrumb(
      "in-game launcher: %s changed but the game could not be saved to restart; it applies next time the game starts",
      reason);
  ApplyLiveSettings(before);
}

// Result 0 resumes with the settings checked, 1 quits, and other values just resume. Returns the
// pad bits held at closing, the same ones it adds to the release mask.
uint32_t RunInGameLauncher(uint8_t *running, const char **exit_reason) {
  const HostStartup *st = &g_host_startup;
  SDL_Window *window = g_host_video.window;
  // The configuration and the mod file are captured before the window opens, because both are
  // compared with their new contents afterwards.
  const Config before = g_config;
  g_host_input.turbo = 0;
  size_t mod_state_length = 0;
  char *mod_state = s_read_mod_state(&mod_state_length);
  HostModalEnter("in-game launcher OPEN - guest frozen until RESUME (or closing the launcher window)");
  if (window) SDL_HideWindow(window);
  // Set only around the launcher's run: the game window and the sound device belong to the same
  // SDL instance and are needed again afterwards.
  recomp_launcher_set_preserve_sdl(1);

  RecompLauncherCSettings settings;
  RecompLauncherCDescriptor descriptor;
  LauncherSeed(&settings, &descriptor, st->active_config_file, 1);
  char chosen[1024] = "";
  const char *current = st->rom_path && st->rom_path[0] ? st->rom_path : nullptr;
  int result = recomp_launcher_run_window(st->launcher_title, &settings, &descriptor, ".", current, chosen,
                                          sizeof(chosen));
  recomp_launcher_set_preserve_sdl(0);
  host_report_breadcrumb("in-game launcher: action=%d rom=%s", result, chosen[0] ? chosen : "(unchanged)");
  // Result 2 is the one outcome that discards the edits; quitting with 1 still commits them.
  if (result != 2) LauncherCommit(&settings, st->active_config_file);

  if (window) {
    SDL_ShowWindow(window);
    SDL_RaiseWindow(window);
  }
  // A quit event still queued from the time in the launcher would otherwise end the game at the
  // next event pump.
  SDL_FlushEvent(SDL_QUIT);
  SDL_ShowCursor(g_host_input.cursor == 1 ? SDL_ENABLE : SDL_DISABLE);
  if (g_renderer_funcs.Reconfigure) g_renderer_funcs.Reconfigure();

  if (result == 0) {
    bool same_rom = SameRomImage(chosen, current);
    const char *reason = s_restart_reason(&before, same_rom, mod_state, mod_state_length);
    if (reason) {
      s_restart_or_apply(reason, &before, chosen, same_rom, running, exit_reason);
    } else {
      ApplyLiveSettings(&before);
      host_report_breadcrumb("in-game launcher CLOSED - settings applied, guest resuming");
      if (HostGetenv("INGAME_LAUNCHER_SELFTEST")) RequestScreenshot();
    }
  } else if (result == 1) {
    *running = 0;
    *exit_reason = "player quit from the in-game launcher";
  }

  free(mod_state);
  // Modal state is left only after the commit, the live apply or the restart snapshot, so the game
  // stays frozen through all of them.
  HostModalLeave();
  uint32_t held = s_held_pad();
  g_host_input.overlay_release_mask |= held;
  g_host_loop_shared.reset_clock = 1;
  return held;
}
