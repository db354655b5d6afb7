// Self-test drivers: the virtual-pad overlay test and the netplay menu test.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>

#include "host/framedump.h"
#include "host/host_base.h"
#include "host/host_hooks.h"
#include "host/host_input.h"
#include "host/host_main_internal.h"
#include "host/snes_rewind.h"
#include "host/snes_savestate_menu.h"

// ---- Overlay pad test

enum {
  kPadSouth = 0,
  kPadBack = 4,
  kPadRightStick = 8,
  kPadRightShoulder = 10,
  kPadDpadDown = 12,
  kPadDpadLeft = 13,
  kSelftestPadButtons = 15,
};

static int64_t g_selftest_pad_frame = -2;
static int32_t g_selftest_pad_phase;
static uint32_t g_selftest_pad_opened;
static uint8_t g_selftest_pad_failed;

static SDL_Joystick *s_pad(void) { return static_cast<SDL_Joystick *>(g_host_input.selftest_pad); }

static void s_hold(int button, bool held) { SDL_JoystickSetVirtualButton(s_pad(), button, held ? SDL_PRESSED : SDL_RELEASED); }

static void SelftestPadReleaseAll(void) {
  for (int b = 0; b < kSelftestPadButtons; b++) s_hold(b, false);
}

void OverlaySelftestPadAttach(void) {
  const char *start = HostGetenv("OVERLAY_SELFTEST_PAD");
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
  if (!pad) g_selftest_pad_failed = 1;
  fprintf(stderr, "[overlay_selftest_pad] virtual gamepad %s\n", pad ? "attached" : "FAILED to attach");
}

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
      fprintf(stderr, "[overlay_selftest_pad] FAIL: %s never opened from the pad gesture\n",
              g_selftest_pad_opened & 1 ? "rewind" : "the save-state browser");
      g_selftest_pad_failed = 1;
      fprintf(stderr, "[overlay_selftest_pad] %s\n", "FAIL");
    }
  } else {
    SelftestPadReleaseAll();
  }
}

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

static void NetplayMenuSelftestShot(const char *name, int step) {
  const char *folder = getenv("SNES_NET_MENU_SELFTEST_SHOTS");
  const uint32_t *pixels = nullptr;
  int w = 0, h = 0;
  if (!folder || !snes_savestate_menu_overlay_image(&pixels, &w, &h) || !pixels || w <= 0 || h <= 0) return;
  char path[1024];
  snprintf(path, sizeof(path), "%s/menu-%s-%d.bmp", folder, name, step);
  FILE *f = fopen(path, "wb");
  if (!f) return;
  std::vector<uint8_t> bmp = FrameDump_EncodeBmp(pixels, w * 4, w, h);
  fwrite(bmp.data(), 1, bmp.size(), f);
  fclose(f);
}

static int s_positive_env(const char *name, int fallback) {
  const char *v = getenv(name);
  long n = v ? strtol(v, nullptr, 10) : 0;
  return n > 0 && n <= 0x7FFFFFFF ? (int)n : fallback;
}

void NetplayMenuSelftest(uint32_t frame) {
  static int s_enabled = -1, s_hold_ms = 1000, s_first_open = 60, s_phase, s_mirror;
  static bool s_waiting_idle;
  static uint32_t s_idle_since, s_resume_frame;
  if (s_enabled < 0) {
    s_enabled = getenv("SNES_NET_MENU_SELFTEST") != nullptr;
    s_hold_ms = s_positive_env("SNES_NET_MENU_SELFTEST_HOLD_MS", 1000);
    s_first_open = s_positive_env("SNES_NET_MENU_SELFTEST_START", 60);
  }
  if (!s_enabled) return;
  uint32_t now = SDL_GetTicks();

  if (!snes_netplay_is_host()) {
    if (s_phase == 0 && frame >= 30) {
      if (snes_netplay_menu_open() || snes_netplay_menu_save(11) || snes_netplay_menu_load(11) ||
          snes_netplay_menu_close())
        abort();  // a guest must never drive the shared menu
      fprintf(stderr, "[netplay_menu_test] guest actions refused\n");
      s_phase = 1;
    }
    if (!snes_savestate_menu_is_open()) {
      s_mirror = 0;
    } else if (s_mirror == 0) {
      fprintf(stderr, "[netplay_menu_test] guest mirror open frame=%u\n", frame);
      s_mirror = 1;
    } else if (s_mirror == 1 && snes_savestate_menu_selected() == 11) {
      s_phase++;
      NetplayMenuSelftestShot("guest", s_phase);
      s_mirror = 2;
    }
    return;
  }

  switch (s_phase) {
    case 0:
    case 3:
    case 6:
      if (s_phase == 0 ? frame < (uint32_t)s_first_open : frame < s_resume_frame + 60) break;
      if (!snes_netplay_menu_paused()) {
        snes_savestate_menu_poll_open(0);
        snes_savestate_menu_poll_open(0x804);
      }
      if (snes_netplay_menu_paused() || snes_savestate_menu_is_open()) {
        s_phase++;
        s_waiting_idle = false;
      }
      break;
    case 1:
    case 4:
    case 7:
      if (!snes_netplay_menu_idle()) {
        s_waiting_idle = false;
        break;
      }
      if (!s_waiting_idle) {
        s_waiting_idle = true;
        s_idle_since = now;
      }
      if (now - s_idle_since < (uint32_t)s_hold_ms) break;
      s_waiting_idle = false;
      if (s_phase == 7) {
        snes_savestate_menu_handle_key(27, 0);
        fprintf(stderr, "[netplay_menu_test] action=cancel frame=%u\n", frame);
        s_phase = 8;
      } else {
        snes_savestate_menu_handle_key(61, 0);
        snes_savestate_menu_poll_nav(0, now);
        NetplayMenuSelftestShot("host", s_phase);
        uint32_t button = s_phase == 1 ? 0x200 : 0x100;
        snes_savestate_menu_poll_nav(button, now);
        snes_savestate_menu_poll_nav(0, now);
        fprintf(stderr, "[netplay_menu_test] action=%s frame=%u\n", s_phase == 1 ? "save" : "load", frame);
        s_phase++;
      }
      break;
    case 2:
      if (!snes_netplay_menu_idle()) break;
      snes_savestate_menu_poll_nav(0x001, now);
      snes_savestate_menu_poll_nav(0, now);
      s_phase = 9;
      break;
    case 5:
    case 8:
    case 9:
      if (snes_netplay_menu_paused()) break;
      s_resume_frame = frame;
      s_phase = s_phase == 5 ? 6 : s_phase == 8 ? 10 : 3;
      break;
    default: break;
  }
}
