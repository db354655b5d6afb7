// Self-test drivers: the virtual-pad overlay test and the netplay menu test.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/framedump.h"
#include "host/host_base.h"
#include "host/host_hooks.h"
#include "host/host_input.h"
#include "host/host_main_internal.h"
#include "host/snes_rewind.h"
#include "host/snes_savestate_menu.h"

// ---- Overlay pad test

enum {
  // The numbers match SDL's game controller button order, and the count of 15 covers buttons 0
  // through 14.
  kPadSouth = 0,
  kPadBack = 4,
  kPadRightStick = 8,
  kPadRightShoulder = 10,
  kPadDpadDown = 12,
  kPadDpadLeft = 13,
  kSelftestPadButtons = 15,
};

// -2 before attaching, -1 when the test is off, otherwise the frame on which the first chord
// starts.
static int64_t g_selftest_pad_frame = -2;
// 0 before the first chord, 1 during the browser part, 2 during the rewind part.
static int32_t g_selftest_pad_phase;
// Bit 0 records that the browser opened and bit 1 that rewind did, so 3 means both.
static uint32_t g_selftest_pad_opened;
static uint8_t g_selftest_pad_failed;

static SDL_Joystick *s_pad(void) { return static_cast<SDL_Joystick *>(g_host_input.selftest_pad); }

static void s_hold(int button, bool held) { SDL_JoystickSetVirtualButton(s_pad(), button, held ? SDL_PRESSED : SDL_RELEASED); }

static void SelftestPadReleaseAll(void) {
  for (int b = 0; b < kSelftestPadButtons; b++) s_hold(b, false);
}

void OverlaySelftestPadAttach(void) {
  const char *start = HostGetenv("OVERLAY_SELFTEST_PAD");
  // Base 0 lets the start frame be given in decimal or in hex with 0x.
  g_selftest_pad_frame = start ? strtoll(start, nullptr, 0) : -1;
  if (g_selftest_pad_frame < 0) {
    g_selftest_pad_frame = -1;
    return;
  }
  SDL_VirtualJoystickDesc desc = {};
  desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  desc.naxes = 6;
  desc.nbuttons = kSelftestPadButtons;
  desc.name = "quillfen self-test pad";
  int index = SDL_JoystickAttachVirtualEx(&desc);
  SDL_Joystick *pad = index >= 0 ? SDL_JoystickOpen(index) : nullptr;
  g_host_input.selftest_pad = pad;
  // Without a pad the per-frame functions return at once, so this flag and the message below are
  // the only trace of the failure.
  if (!pad) g_selftest_pad_failed = 1;
  fprintf(stderr, "[overlay_selftest_pad] virtual gamepad %s\n", pad ? "attached" : "FAILED to attach");
}

// Runs on a fixed timetable: with a start of 100, the first chord comes at frame 100, the second
// at 160 and the verdict at 220. Steps are matched by equality, so a skipped frame number would
// lose its step.
void OverlaySelftestPadFrame(uint32_t frame) {
  if (!s_pad()) return;
  int64_t f = g_selftest_pad_frame;
  if (frame == f) {
    fprintf(stderr, "[overlay_selftest_pad] frame %u: holding Select+R on the pad\n", frame);
    g_selftest_pad_phase = 1;
    s_hold(kPadBack, true);
    s_hold(kPadRightShoulder, true);
  } else if (frame == f + 60) {
    fprintf(stderr, "[overlay_selftest_pad] frame %u: holding Select+R3 on the pad\n", frame);
    g_selftest_pad_phase = 2;
    s_hold(kPadBack, true);
    s_hold(kPadRightStick, true);
  } else if (frame == f + 120) {
    if (g_selftest_pad_opened == 3) {
      fprintf(stderr, "[overlay_selftest_pad] %s\n",
              g_selftest_pad_failed ? "FAIL" : "ok: browser and rewind both opened and closed from the pad");
    } else {
      // If the browser bit is set, the missing one must be rewind; otherwise the browser is named,
      // even when both are missing.
      fprintf(stderr, "[overlay_selftest_pad] FAIL: %s never opened from the pad gesture\n",
              g_selftest_pad_opened & 1 ? "rewind" : "the save-state browser");
      g_selftest_pad_failed = 1;
      fprintf(stderr, "[overlay_selftest_pad] %s\n", "FAIL");
    }
  } else {
    // A chord stays held until its overlay opens (at most 30 frames): the
    // gesture is read when a frame is simulated, and a chord let go before the
    // next due frame would never be seen.
    uint32_t want = g_selftest_pad_phase == 1 ? 1u : 2u;
    // With a start of 100, the chords are held at most until frames 130 and 190.
    int64_t since = f + (g_selftest_pad_phase == 1 ? 0 : 60);
    bool waiting = g_selftest_pad_phase != 0 && !(g_selftest_pad_opened & want) && frame < since + 30;
    if (!waiting) SelftestPadReleaseAll();
  }
}

// Drives the open overlay by pump number: drop the chord, tap a direction, then press the south
// button. That button is let go by OverlaySelftestPadFrame, which releases everything once the
// opened bit is set.
void OverlaySelftestPadTick(uint32_t pump) {
  if (!s_pad() || g_selftest_pad_phase == 0) return;
  bool browser = g_selftest_pad_phase == 1;
  int direction = browser ? kPadDpadDown : kPadDpadLeft;
  switch (pump) {
    case 0: g_selftest_pad_opened |= browser ? 1u : 2u; break;
    case 2: SelftestPadReleaseAll(); break;
    case 6: s_hold(direction, true); break;
    case 9: s_hold(direction, false); break;
    case 14: s_hold(kPadSouth, true); break;
    // Getting this far means the button press did not close the overlay, so it is closed directly
    // and the timetable can go on.
    case 40:
      fprintf(stderr, "[overlay_selftest_pad] FAIL: %s did not close from the pad within 40 pumps\n",
              browser ? "save-state browser" : "rewind");
      g_selftest_pad_failed = 1;
      if (browser)
        snes_savestate_menu_close();
      else
        snes_rewind_close();
      break;
    default: break;
  }
}

// ---- Netplay menu test

namespace {

struct MenuTest {
  bool enabled;
  int hold_ms;
  int first_open;
  std::string shots;  // empty: no images
  // The host goes 0, 1, 2, 9 for the save, 3, 4, 5 for the load, 6, 7, 8 for the cancel, and rests
  // at 10. The guest uses it for its refusal check and to number its images.
  int phase;
  int mirror;  // 0 closed, 1 open (logged), 2 slot 11 shown
  // idle_since has a meaning only while this is true.
  bool waiting_idle;
  uint32_t idle_since;
  uint32_t resume_frame;
};

MenuTest s_menu_test;

// Missing, non-numeric, zero, negative and too large values all give the fallback.
int PositiveEnv(const char *name, int fallback) {
  const char *v = getenv(name);
  long n = v ? strtol(v, nullptr, 10) : 0;
  return n > 0 && n <= 0x7FFFFFFF ? (int)n : fallback;
}

}  // namespace

void NetplayMenuSelftestConfigure(void) {
  MenuTest *t = &s_menu_test;
  *t = MenuTest();
  t->enabled = getenv("SNES_NET_MENU_SELFTEST") != nullptr;
  t->hold_ms = PositiveEnv("SNES_NET_MENU_SELFTEST_HOLD_MS", 1000);
  t->first_open = PositiveEnv("SNES_NET_MENU_SELFTEST_START", 60);
  if (const char *shots = getenv("SNES_NET_MENU_SELFTEST_SHOTS")) t->shots = shots;
}

static void NetplayMenuSelftestShot(const char *name, int step) {
  const uint32_t *pixels = nullptr;
  int w = 0, h = 0;
  // Images are optional: without a folder or an overlay picture the test goes on without one.
  if (s_menu_test.shots.empty() || !snes_savestate_menu_overlay_image(&pixels, &w, &h) || !pixels || w <= 0 ||
      h <= 0)
    return;
  char path[1024];
  snprintf(path, sizeof(path), "%s/menu-%s-%d.bmp", s_menu_test.shots.c_str(), name, step);
  FILE *f = fopen(path, "wb");
  if (!f) return;
  std::vector<uint8_t> bmp = FrameDump_EncodeBmp(pixels, w * 4, w, h);
  fwrite(bmp.data(), 1, bmp.size(), f);
  fclose(f);
}

// The guest's side: its own menu requests must all be refused; the host's
// menu shows up mirrored.
static void s_menu_test_guest(MenuTest *t, uint32_t frame) {
  if (t->phase == 0 && frame >= 30) {
    // The chain stops at the first request that is accepted, and that aborts the run.
    if (snes_netplay_menu_open() || snes_netplay_menu_save(11) || snes_netplay_menu_load(11) ||
        snes_netplay_menu_close())
      abort();  // a guest must never drive the shared menu
    fprintf(stderr, "[netplay_menu_test] guest actions refused\n");
    t->phase = 1;
  }
  if (!snes_savestate_menu_is_open()) {
    // Resetting on close lets each reopening be logged and captured again.
    t->mirror = 0;
  } else if (t->mirror == 0) {
    fprintf(stderr, "[netplay_menu_test] guest mirror open frame=%u\n", frame);
    t->mirror = 1;
  } else if (t->mirror == 1 && snes_savestate_menu_selected() == 11) {
    t->phase++;
    NetplayMenuSelftestShot("guest", t->phase);
    t->mirror = 2;
  }
}

void NetplayMenuSelftest(uint32_t frame) {
  MenuTest *t = &s_menu_test;
  if (!t->enabled) return;
  if (!snes_netplay_is_host()) {
    s_menu_test_guest(t, frame);
    return;
  }
  uint32_t now = SDL_GetTicks();
  switch (t->phase) {
    case 0:
    case 3:
    case 6:
      // The first opening waits for the configured frame; later ones wait 60 frames after the menu
      // was last seen unpaused.
      if (t->phase == 0 ? frame < (uint32_t)t->first_open : frame < t->resume_frame + 60) break;
      if (!snes_netplay_menu_paused()) {
        // Polling with no buttons first makes the chord that follows count as newly pressed.
        snes_savestate_menu_poll_open(0);
        snes_savestate_menu_poll_open(0x804);
      }
      if (snes_netplay_menu_paused() || snes_savestate_menu_is_open()) {
        // The phase advances only once the menu is seen paused or open; otherwise the chord is
        // tried again on the next frame.
        t->phase++;
        t->waiting_idle = false;
      }
      break;
    case 1:
    case 4:
    case 7:
      if (!snes_netplay_menu_idle()) {
        // Any break in idleness restarts the hold time from zero.
        t->waiting_idle = false;
        break;
      }
      if (!t->waiting_idle) {
        t->waiting_idle = true;
        t->idle_since = now;
      }
      // Unsigned subtraction keeps the elapsed time right even when the millisecond counter wraps.
      if (now - t->idle_since < (uint32_t)t->hold_ms) break;
      t->waiting_idle = false;
      if (t->phase == 7) {
        snes_savestate_menu_handle_key(27, 0);
        fprintf(stderr, "[netplay_menu_test] action=cancel frame=%u\n", frame);
        t->phase = 8;
      } else {
        snes_savestate_menu_handle_key(61, 0);
        snes_savestate_menu_poll_nav(0, now);
        NetplayMenuSelftestShot("host", t->phase);
        uint32_t button = t->phase == 1 ? 0x200 : 0x100;
        // The empty polls before and after turn this into one complete press and release within a
        // single frame.
        snes_savestate_menu_poll_nav(button, now);
        snes_savestate_menu_poll_nav(0, now);
        fprintf(stderr, "[netplay_menu_test] action=%s frame=%u\n", t->phase == 1 ? "save" : "load", frame);
        t->phase++;
      }
      break;
    case 2:
      // After the save, the button goes out only when the menu is idle again; phase 9 then waits
      // for the pause to end.
      if (!snes_netplay_menu_idle()) break;
      snes_savestate_menu_poll_nav(0x001, now);
      snes_savestate_menu_poll_nav(0, now);
      t->phase = 9;
      break;
    case 5:
    case 8:
    case 9:
      if (snes_netplay_menu_paused()) break;
      t->resume_frame = frame;
      // After the load comes 6, after the cancel 10, and after the save 3. Phase 10 has no case,
      // so the test ends there.
      t->phase = t->phase == 5 ? 6 : t->phase == 8 ? 10 : 3;
      break;
    default: break;
  }
}
