/*
 * Opens the launcher's window through SDL2 and records its context and sizes in the caller's
 * LauncherPlatform. launcher_platform_open first shrinks the request to the display, then creates
 * window and context, reads the metrics, and sizes and places the window with the pixel ratio they
 * gave. The quit switch and the environment switches are shared by the whole process, not kept per
 * window. The name lookups at the end take no LauncherPlatform and turn a missing name into an
 * empty string.
 */
#include "launcher/launcher_platform_sdl3.h"

#define SDL_MAIN_HANDLED
#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdio>

#include "host/env_switch.h"
#include "launcher/launcher_boot_timing.h"
#include "launcher/launcher_gl.h"

// Read when opening fails and on close, so a change counts only if made before those calls.
static int s_quit_sdl = 1;

static EnvSwitch s_script{"ZEZ_SCRIPT"};
static EnvSwitch s_test_hidden{"ZEZ_TEST_HIDDEN"};
static EnvSwitch s_force_bounds{"ZEZ_FORCE_USABLE_BOUNDS"};
static EnvSwitch s_force_scale{"ZEZ_FORCE_SCALE"};

// The forced scale, or 0 when none (valid: above 1, at most 4).
static float s_forced_scale() {
  double scale = env_switch_real(&s_force_scale, 0.0);
  return scale > 1.0 && scale <= 4.0 ? (float)scale : 0.0f;
}

// The usable area: ZEZ_FORCE_USABLE_BOUNDS, else the display's. 1 when known.
static int s_usable_area(int display, SDL_Rect *area) {
  const char *forced = env_switch_text(&s_force_bounds);
  int w = 0, h = 0;
  // Both numbers must parse and be positive: "1280x800" gives that area at 0,0, while "1280" or
  // "0x800" falls through to the display.
  if (forced && sscanf(forced, "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
    *area = SDL_Rect{0, 0, w, h};
    return 1;
  }
  return display >= 0 && SDL_GetDisplayUsableBounds(display, area) == 0;
}

void launcher_platform_set_quit_sdl(int quit) { s_quit_sdl = quit; }

int launcher_platform_active_renderer(void) { return 0; }

static void s_quit_if_asked() {
  if (s_quit_sdl) SDL_Quit();
}

static int s_create_context(LauncherPlatform *p) {
  // Tried in order. The 3.0 entry asks for no profile, since OpenGL profiles begin with 3.2.
  static const struct {
    int major, minor, profile;
  } kTries[] = {{3, 3, SDL_GL_CONTEXT_PROFILE_CORE}, {3, 0, 0}};
  for (const auto &t : kTries) {
    // SDL keeps these attributes between calls, so each try sets all three before creating its
    // context.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, t.major);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, t.minor);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, t.profile);
    SDL_GLContext context = SDL_GL_CreateContext(p->window);
    if (!context) {
      fprintf(stderr, "[launcher] SDL_GL_CreateContext(%d.%d) failed: %s\n", t.major, t.minor, SDL_GetError());
      continue;
    }
    SDL_GL_MakeCurrent(p->window, context);
    char text[256];
    int major = 0, minor = 0;
    // The version is read back from the current context, because a driver may grant another one
    // than was asked for.
    if (launcher_gl_context_version(&major, &minor, text, sizeof(text)) && major >= 3) {
      p->gl_context = context;
      p->gl_major = major;
      p->gl_minor = minor;
      fprintf(stderr, "[launcher] OpenGL %s\n", text);
      return 1;
    }
    fprintf(stderr, "[launcher] OpenGL context below 3.0 (GL_VERSION=%s)\n", text);
    SDL_GL_MakeCurrent(p->window, nullptr);
    SDL_GL_DeleteContext(context);
  }
  return 0;
}

void launcher_platform_refresh_metrics(LauncherPlatform *p) {
  if (!p || !p->window) return;
  int lw = 0, lh = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(p->window, &lw, &lh);
  SDL_GL_GetDrawableSize(p->window, &pw, &ph);
  // SDL2 has no content scale: 1 unless forced.
  float scale = 1.0f;
  if (float forced = s_forced_scale(); forced > 0) scale = forced;
  p->width = lw;
  p->height = lh;
  p->pixel_width = pw;
  p->pixel_height = ph;
  p->display_scale = scale;
  p->pixel_ratio = 1.0f;
  // The system does not scale this window: the launcher does.
  if (scale > 1.0f && lw > 0 && pw == lw) {
    // With 1920x1080 pixels and a scale of 1.5 the logical size becomes 1280x720. Where the
    // drawable is already wider than the window, the system scales and the ratio stays 1.
    int w = (int)(pw / scale), h = (int)(ph / scale);
    if (w > 0) {
      p->width = w;
      p->height = h;
      // Taken from the truncated width rather than from scale, so that width times ratio leads
      // back to the real pixels: 1000 at 1.5 gives 666 and a ratio of about 1.5015.
      p->pixel_ratio = (float)pw / (float)w;
    }
  }
}

// Takes the caller's original request in logical units, so pixel_ratio must already be current.
static void s_fit_window_to_display(LauncherPlatform *p, int width, int height) {
  if (width <= 0 || height <= 0) return;
  const float ratio = p->pixel_ratio > 0 ? p->pixel_ratio : 1.0f;
  const int tw = (int)(width * ratio), th = (int)(height * ratio);
  SDL_Rect area;
  // Without a known area the window is only enlarged by the ratio and centred; at ratio 1 it is
  // left as created.
  if (!s_usable_area(SDL_GetWindowDisplayIndex(p->window), &area)) {
    if (ratio != 1.0f) {
      SDL_SetWindowSize(p->window, tw, th);
      SDL_SetWindowPosition(p->window, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
      launcher_platform_refresh_metrics(p);
    }
    return;
  }
  int top = 0, left = 0, bottom = 0, right = 0;
  if (SDL_GetWindowBordersSize(p->window, &top, &left, &bottom, &right) != 0) top = left = bottom = right = 0;
  // 16 logical units on both sides: 48 pixels in all at ratio 1.5.
  const int margin = 2 * (int)(16 * ratio);
  const int room_w = area.w - margin - left - right, room_h = area.h - margin - top - bottom;
  const bool shrink = room_w > 0 && room_h > 0 && (tw > room_w || th > room_h);
  // Each axis is cut on its own, so proportions may change. A 1280x800 request at ratio 1.5 wants
  // 1920x1200; a borderless 1920x1040 area leaves room for 1872x992, and that is used.
  const int w = shrink ? std::min(room_w, tw) : tw, h = shrink ? std::min(room_h, th) : th;
  const int dx = area.w - left - right - w;
  // The position is that of the client area, hence the added border. A window too large for the
  // area starts at its left edge instead of off screen.
  const int x = area.x + left + (dx < -1 ? 0 : dx / 2);
  const int y = std::max(area.y + top + (area.h - h - top - bottom) / 2, area.y + top);
  SDL_SetWindowSize(p->window, w, h);
  SDL_SetWindowPosition(p->window, x, y);
  if (shrink) SDL_MaximizeWindow(p->window);
  launcher_platform_refresh_metrics(p);
}

// The size to create the window at: the request scaled into the usable
// area less 64 on each axis, keeping at least 820 x 600 on large areas.
static void s_fit_request(int *width, int *height) {
  const int w = *width, h = *height;
  SDL_Rect area;
  // Display 0 is asked because no window exists yet. From 65 up, the room left after subtracting
  // 64 is at least 1.
  if (w <= 0 || h <= 0 || !s_usable_area(0, &area) || area.w < 65 || area.h < 65) return;
  const int room_w = area.w - 64, room_h = area.h - 64;
  if (w <= room_w && h <= room_h) return;
  // One factor serves both axes: 1600x1200 in a 1344x664 area has room for 1280x600, so the factor
  // is 0.5 and gives 800x600. The minimum below then widens it to 820x600.
  const double f = std::min((double)room_w / w, (double)room_h / h);
  if (f <= 0 || f >= 1) return;
  int nh = (int)(h * f), nw = (int)(w * f);
  // Above 663 the room is at least 600, so this minimum always fits; 883 and 820 pair up the same
  // way.
  if (area.h > 663) nh = std::max(nh, 600);
  if (area.w > 883) nw = std::max(nw, 820);
  *width = std::min(nw, room_w);
  *height = std::min(nh, room_h);
}

int launcher_platform_open(LauncherPlatform *p, const char *title, int width, int height) {
  if (!p) return 0;
  *p = {};
  launcher_boot_timing_mark("rui:platform_open:begin");
  // SDL_MAIN_HANDLED leaves main to the program, so SDL must be told before SDL_Init that it is
  // ready.
  SDL_SetMainReady();
  SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS5", "1");
  if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR) != 0) {
    fprintf(stderr, "[launcher] SDL_Init failed: %s\n", SDL_GetError());
    return 0;
  }
  SDL_version v;
  SDL_GetVersion(&v);
  fprintf(stderr, "[launcher] SDL runtime %d.%d.%d (%s)\n", v.major, v.minor, v.patch, SDL_GetRevision());
  // Set before the window is created, since SDL picks the window's pixel format from these
  // attributes.
  SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
  SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
  Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
  if (env_switch_nonempty(&s_script) && env_switch_nonempty(&s_test_hidden)) flags |= SDL_WINDOW_HIDDEN;
  int w = width, h = height;
  // Works on copies: the unshrunk request is needed again by s_fit_window_to_display.
  s_fit_request(&w, &h);
  p->window = SDL_CreateWindow(title ? title : "Launcher", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, w, h, flags);
  if (!p->window) {
    fprintf(stderr, "[launcher] SDL_CreateWindow failed: %s\n", SDL_GetError());
    s_quit_if_asked();
    return 0;
  }
  if (!s_create_context(p)) {
    SDL_DestroyWindow(p->window);
    *p = {};
    s_quit_if_asked();
    return 0;
  }
  SDL_GL_SetSwapInterval(1);
  launcher_platform_refresh_metrics(p);
  s_fit_window_to_display(p, width, height);
  launcher_boot_timing_mark("rui:platform_open:window+gl_ready");
  return 1;
}

void launcher_platform_set_icon(LauncherPlatform *p, const char *path) {
  if (!p || !p->window) return;
  int w = 0, h = 0;
  uint8_t *pixels = launcher_image_load_rgba(path, &w, &h);
  if (!pixels) return;
  // The surface borrows the pixels without copying them, so they are freed only after the surface
  // is.
  SDL_Surface *icon = SDL_CreateRGBSurfaceWithFormatFrom(pixels, w, h, 32, 4 * w, SDL_PIXELFORMAT_RGBA32);
  if (icon) {
    SDL_SetWindowIcon(p->window, icon);
    SDL_FreeSurface(icon);
  }
  launcher_image_free(pixels);
}

void launcher_platform_present(LauncherPlatform *p) {
  if (p && p->window) SDL_GL_SwapWindow(p->window);
}

void launcher_platform_close(LauncherPlatform *p) {
  if (p) {
    // The context goes before its window, and the nulled fields keep a second close from
    // destroying either again.
    if (p->gl_context) SDL_GL_DeleteContext(p->gl_context);
    if (p->window) SDL_DestroyWindow(p->window);
    p->gl_context = nullptr;
    p->window = nullptr;
  }
  s_quit_if_asked();
}

const char *launcher_platform_scancode_name(int scancode) {
  if (scancode <= 0 || scancode >= SDL_NUM_SCANCODES) return "";
  const char *name = SDL_GetScancodeName((SDL_Scancode)scancode);
  return name ? name : "";
}

const char *launcher_platform_key_name(int keycode) {
  if (keycode == 0) return "";
  // SDL may build the name in a buffer that its next call reuses, so copy the text to keep it.
  const char *name = SDL_GetKeyName((SDL_Keycode)keycode);
  return name ? name : "";
}

const char *launcher_platform_gamepad_button_name(int button) {
  if (button < 0 || button >= SDL_CONTROLLER_BUTTON_MAX) return "";
  const char *name = SDL_GameControllerGetStringForButton((SDL_GameControllerButton)button);
  return name ? name : "";
}

const char *launcher_platform_gamepad_axis_name(int axis) {
  if (axis < 0 || axis >= SDL_CONTROLLER_AXIS_MAX) return "";
  const char *name = SDL_GameControllerGetStringForAxis((SDL_GameControllerAxis)axis);
  return name ? name : "";
}
