/*
 * Plays a script into the launcher by pushing SDL events and changing the model, at most one
 * command a frame. launcher_debug_init cuts the script into commands; launcher_debug_step and
 * launcher_debug_step_pending share one stepper and one position, so a script begun before the
 * model exists carries on with it. While drawing, the observer given to launcher_i18n_set_observer
 * collects labels with their places, and the stepper then turns them into the last whole frame's
 * list. It therefore has to run once a frame after drawing, or label commands would look at a
 * partial or mixed list.
 */
#include "launcher/launcher_debug.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include <GL/gl.h>
#include <imgui.h>

#include "host/env_switch.h"
#include "launcher/launcher_i18n.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_platform_sdl3.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

static EnvSwitch s_script_switch{"ZEZ_SCRIPT"};
static EnvSwitch s_label_log_switch{"ZEZ_LABEL_LOG"};

enum { kMaxCommands = 64 };

static char g_script[2048];
// These point into g_script, which is cut up in place, so its text must stay untouched while a
// script runs.
static char *g_cmds[kMaxCommands];
static int g_cmd_count;
static int g_cmd_index;
static int g_wait_frames;
static int g_active;
// The last "text:" command's text, kept past the events that carry it.
static char s_text[256];
// A key pressed by "key:" is released on the next step: a press and a
// release in the same frame do not reach the widgets.
static SDL_Keycode s_held_key = SDLK_UNKNOWN;

// The labels drawn in the frame being drawn and in the last whole one, with
// the cursor where each was asked for (its item's top left corner): the
// targets of "clicklabel:" and "hoverlabel:".
struct DebugLabel {
  std::string text;
  float x, y;
};
static std::vector<DebugLabel> s_labels_now, s_labels_last;
// Frames a label command has waited for its label.
static int s_label_waits;
static bool s_observing;
// ZEZ_LABEL_LOG: each label's text the first time it is drawn.
static FILE *s_label_log;
static std::unordered_set<std::string> s_logged;
enum { kLabelWaitMax = 300 };

// Records the place before the item is drawn, while the cursor is still at its corner. Lookups
// made without an ImGui context have no cursor and are ignored. The set's insert succeeds once per
// text, which keeps repeats out of the log.
static void s_observe_label(const char *text) {
  if (!text || !ImGui::GetCurrentContext()) return;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  s_labels_now.push_back({text, at.x, at.y});
  if (s_label_log && s_logged.insert(text).second) {
    fprintf(s_label_log, "%s\n", text);
    fflush(s_label_log);
  }
}

static const char *const kViewNames[] = {"Dashboard", "Settings", "Controller",   "Netplay",
                                         "Mods",      "Assist Tools", "Credits", "Lobby"};

// Script names map to view numbers independently of kViewNames: view 4 has no script name, and
// "netplay_mode" (8) lies past the display names, so launcher_view_name gives "?" for it.
static const struct {
  const char *name;
  int view;
} kScriptViews[] = {{"dashboard", 0}, {"settings", 1}, {"controller", 2}, {"netplay", 3},
                    {"assist_tools", 5}, {"credits", 6}, {"lobby", 7}, {"netplay_mode", 8}};

const char *launcher_view_name(int view) {
  return view >= 0 && view < (int)(sizeof(kViewNames) / sizeof(kViewNames[0])) ? kViewNames[view] : "?";
}

// May be called again: it first drops the earlier run's observer, log file, labels and script
// position.
void launcher_debug_init(void) {
  g_script[0] = 0;
  g_cmd_count = g_cmd_index = g_wait_frames = g_active = 0;
  s_text[0] = 0;
  s_held_key = SDLK_UNKNOWN;
  s_labels_now.clear();
  s_labels_last.clear();
  s_label_waits = 0;
  if (s_observing) launcher_i18n_set_observer(nullptr);
  s_observing = false;
  if (s_label_log) fclose(s_label_log);
  s_label_log = nullptr;
  s_logged.clear();
  const char *log = env_switch_text(&s_label_log_switch);
  // Opened for appending, so earlier runs' lines stay; "first time drawn" counts from this call
  // only.
  if (log && *log) s_label_log = fopen(log, "a");
  if (s_label_log) {
    s_observing = true;
    launcher_i18n_set_observer(s_observe_label);
  }
  // Has to come before the handover below, after which ZEZ_SCRIPT in the environment is the next
  // program's script.
  const char *script = env_switch_text(&s_script_switch);
  // The script of the program this one starts next (its relaunch into the
  // launcher after a netplay match): ZEZ_SCRIPT_NEXT becomes its ZEZ_SCRIPT.
  if (const char *next = getenv("ZEZ_SCRIPT_NEXT")) {
    setenv("ZEZ_SCRIPT", next, 1);
    unsetenv("ZEZ_SCRIPT_NEXT");
  }
  if (!script || !*script) return;
  snprintf(g_script, sizeof(g_script), "%s", script);
  // "view:settings; wait:5;;quit" gives three commands: blanks before a command are skipped and
  // empty pieces dropped. Blanks after one stay part of its argument, and pieces past the 64th
  // command are ignored.
  for (char *piece = g_script; piece && g_cmd_count < kMaxCommands;) {
    char *end = strchr(piece, ';');
    if (end) *end = 0;
    while (*piece == ' ' || *piece == '\t') piece++;
    if (*piece) g_cmds[g_cmd_count++] = piece;
    piece = end ? end + 1 : nullptr;
  }
  g_active = g_cmd_count > 0;
  // Labels are collected only when a label command or the log needs them.
  for (int i = 0; i < g_cmd_count; i++)
    if (strncmp(g_cmds[i], "clicklabel:", 11) == 0 || strncmp(g_cmds[i], "hoverlabel:", 11) == 0) s_observing = true;
  if (s_observing) launcher_i18n_set_observer(s_observe_label);
  if (g_active) fprintf(stderr, "[dbg] script: %d commands\n", g_cmd_count);
}

int launcher_debug_active(void) { return g_active; }

// Sets arg only on a match, so a chain of tests leaves it at the matching command's argument.
static bool s_starts(const char *cmd, const char *prefix, const char **arg) {
  const size_t n = strlen(prefix);
  if (strncmp(cmd, prefix, n) != 0) return false;
  *arg = cmd + n;
  return true;
}

static int s_number(const char *text) { return (int)strtol(text, nullptr, 10); }

// An unknown command counts as needing a model, so it too waits until there is one.
static bool s_needs_no_model(const char *cmd) {
  static const char *const kFree[] = {"size:", "click:", "clicklabel:", "hoverlabel:", "key:", "text:", "wait:", "shot:"};
  for (const char *prefix : kFree)
    if (strncmp(cmd, prefix, strlen(prefix)) == 0) return true;
  return strcmp(cmd, "quit") == 0;
}

static Uint32 s_window_id(LauncherPlatform *p) { return p && p->window ? SDL_GetWindowID(p->window) : 0; }

void launcher_debug_pointer(SDL_Window *w, int x, int y, int press) {
  if (!w) return;
  SDL_WarpMouseInWindow(w, x, y);
  const Uint32 id = SDL_GetWindowID(w);
  SDL_Event e = {};
  e.motion.type = SDL_MOUSEMOTION;
  e.motion.windowID = id;
  e.motion.x = x;
  e.motion.y = y;
  // Queued ahead of the button events, so the pointer has arrived before the press is handled.
  SDL_PushEvent(&e);
  if (!press) return;
  for (Uint32 type : {SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}) {
    e = {};
    e.button.type = type;
    e.button.windowID = id;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = type == SDL_MOUSEBUTTONDOWN ? SDL_PRESSED : SDL_RELEASED;
    e.button.clicks = 1;
    e.button.x = x;
    e.button.y = y;
    SDL_PushEvent(&e);
  }
}

static void s_pointer(LauncherPlatform *p, int x, int y, bool press) {
  if (p) launcher_debug_pointer(p->window, x, y, press);
}

// A script position, held to a million pixels each way before it becomes
// an int; false for one that is not a number.
static bool s_coord(float v, int *out) {
  if (v != v) return false;
  // Converting a float outside int's range is undefined, hence the limit first: "click:1e9,20"
  // becomes (1000000, 20).
  const float kLimit = 1e6f;
  *out = v < -kLimit ? -(int)kLimit : v > kLimit ? (int)kLimit : (int)v;
  return true;
}

static void s_click(LauncherPlatform *p, const char *arg) {
  float fx = 0, fy = 0;
  int x, y;
  if (sscanf(arg, "%f,%f", &fx, &fy) == 2 && s_coord(fx, &x) && s_coord(fy, &y)) s_pointer(p, x, y, true);
}

// Points at (and clicks) the last item drawn with the label in the frame
// just drawn: a modal's button over the page's of the same name. False
// while the label is not there yet.
static bool s_label_pointer(LauncherPlatform *p, const char *text, bool press) {
  for (auto l = s_labels_last.rbegin(); l != s_labels_last.rend(); ++l)
    if (l->text == text) {
      // Eight units in from the corner, to land inside the item: a label recorded at (100, 40) is
      // pointed at (108, 48).
      s_pointer(p, (int)l->x + 8, (int)l->y + 8, press);
      return true;
    }
  return false;
}

static void s_key_event(LauncherPlatform *p, SDL_Keycode key, Uint32 type) {
  SDL_Event e = {};
  e.key.type = type;
  e.key.windowID = s_window_id(p);
  e.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
  e.key.keysym.sym = key;
  e.key.keysym.scancode = SDL_GetScancodeFromKey(key);
  SDL_PushEvent(&e);
}

static void s_release_held_key(LauncherPlatform *p) {
  if (s_held_key == SDLK_UNKNOWN) return;
  s_key_event(p, s_held_key, SDL_KEYUP);
  s_held_key = SDLK_UNKNOWN;
}

static void s_key(LauncherPlatform *p, const char *name) {
  const SDL_Keycode key = strcmp(name, "escape") == 0 ? SDLK_ESCAPE : SDL_GetKeyFromName(name);
  if (key == SDLK_UNKNOWN) {
    fprintf(stderr, "[dbg] unknown key: %s\n", name);
    return;
  }
  s_release_held_key(p);
  s_key_event(p, key, SDL_KEYDOWN);
  s_held_key = key;
}

// SDL2's text event holds 31 bytes: the text goes in pieces cut between
// UTF-8 characters.
static void s_text_input(LauncherPlatform *p, const char *text) {
  snprintf(s_text, sizeof(s_text), "%s", text);
  const size_t piece_max = sizeof(SDL_TextInputEvent::text) - 1;
  for (size_t at = 0, len = strlen(s_text); at < len;) {
    // If byte 31 of a 40-byte text is the second byte of a character, the cut moves back to 30 and
    // the pieces are 30 and 10 bytes. A run with no character start keeps the full length, so the
    // loop always advances.
    size_t n = len - at < piece_max ? len - at : piece_max;
    if (at + n < len) {
      size_t cut = n;
      while (cut > 0 && ((unsigned char)s_text[at + cut] & 0xC0) == 0x80) cut--;
      if (cut > 0) n = cut;
    }
    SDL_Event e = {};
    e.text.type = SDL_TEXTINPUT;
    e.text.windowID = s_window_id(p);
    memcpy(e.text.text, s_text + at, n);
    SDL_PushEvent(&e);
    at += n;
  }
}

static void s_view(LauncherModel *m, const char *name) {
  for (const auto &v : kScriptViews) {
    if (strcmp(v.name, name) != 0) continue;
    if (v.view == kLauncherViewLobbyBrowser) m->netplay_entered = 0;
    launcher_model_set_view(m, v.view);
    return;
  }
}

// Returns 1 once the script has run out or met "quit", else 0.
static int launcher_debug_step_impl(LauncherPlatform *p, LauncherModel *m) {
  // Called once a frame, after drawing: the frame's labels are whole.
  s_labels_last.swap(s_labels_now);
  // Done ahead of the early returns, so the list does not grow when only the label log is on.
  s_labels_now.clear();
  // A pending model action pauses the script.
  if (!g_active || (m && m->action != kLauncherActionNone)) return 0;
  // Comes before the end check, so a key pressed by the last command is still released.
  s_release_held_key(p);
  if (g_wait_frames > 0) {
    g_wait_frames--;
    return 0;
  }
  if (g_cmd_index >= g_cmd_count) return 1;
  const char *cmd = g_cmds[g_cmd_index];
  // The position does not move, so the same command is tried again next frame.
  if (!m && !s_needs_no_model(cmd)) return 0;
  const char *arg = nullptr;
  const bool click_label = s_starts(cmd, "clicklabel:", &arg);
  if (click_label || s_starts(cmd, "hoverlabel:", &arg)) {
    // A label found at once skips the counter. For a missing one, the 300th failed try reports it
    // and the script goes on to the next command.
    if (!s_label_pointer(p, arg, click_label) && ++s_label_waits < kLabelWaitMax) return 0;
    if (s_label_waits >= kLabelWaitMax) fprintf(stderr, "[dbg] label not found: %s\n", arg);
    s_label_waits = 0;
    g_cmd_index++;
    return 0;
  }
  // Moved on before the command runs, so one that fails is not repeated.
  g_cmd_index++;
  if (s_starts(cmd, "view:", &arg)) {
    s_view(m, arg);
  } else if (s_starts(cmd, "player:", &arg)) {
    const int n = s_number(arg);
    // Players count from 0 here: "player:9" selects 7.
    m->config_player = n < 0 ? 0 : n > 7 ? 7 : n;
  } else if (s_starts(cmd, "capbtn:", &arg)) {
    launcher_model_begin_capture(m, s_number(arg));
  } else if (s_starts(cmd, "caphk:", &arg)) {
    launcher_model_begin_hk_capture(m, s_number(arg));
  } else if (s_starts(cmd, "size:", &arg)) {
    int w = 0, h = 0;
    if (sscanf(arg, "%dx%d", &w, &h) == 2 && w > 0 && h > 0 && p && p->window) {
      SDL_SetWindowSize(p->window, w, h);
      launcher_platform_refresh_metrics(p);
    }
  } else if (s_starts(cmd, "click:", &arg)) {
    s_click(p, arg);
  } else if (s_starts(cmd, "key:", &arg)) {
    s_key(p, arg);
  } else if (s_starts(cmd, "text:", &arg)) {
    s_text_input(p, arg);
  } else if (s_starts(cmd, "wait:", &arg)) {
    // "wait:5" lets the next five steps pass and the sixth runs the following command; zero or
    // less adds no wait.
    g_wait_frames = s_number(arg);
  } else if (s_starts(cmd, "shot:", &arg)) {
    if (p && p->window) {
      int w = 0, h = 0;
      // glReadPixels counts framebuffer pixels, which can outnumber window units on high-density
      // displays.
      SDL_GL_GetDrawableSize(p->window, &w, &h);
      launcher_capture_png(arg, w, h);
    }
  } else if (strcmp(cmd, "quit") == 0) {
    // Skips the remaining commands, so later steps also report the end.
    g_cmd_index = g_cmd_count;
    return 1;
  } else {
    fprintf(stderr, "[dbg] unknown command: %s\n", cmd);
  }
  return 0;
}

void launcher_debug_step(LauncherPlatform *p, LauncherModel *m) {
  // The action set here makes later steps return early.
  if (launcher_debug_step_impl(p, m) == 1 && m) m->action = kLauncherActionQuit;
}

// With no model to carry the quit action, the caller has to act on the 1 itself.
int launcher_debug_step_pending(LauncherPlatform *p) { return launcher_debug_step_impl(p, nullptr); }

int launcher_capture_png(const char *path, int width, int height) {
  if (!path || width <= 0 || height <= 0) return 0;
  const size_t w = (size_t)width, h = (size_t)height;
  std::vector<uint8_t> rgba(w * h * 4), rgb(w * h * 3);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  // OpenGL's rows run bottom to top, the file's top to bottom.
  for (size_t y = 0; y < h; y++) {
    // With a height of 3, file row 0 takes framebuffer row 2.
    const uint8_t *src = &rgba[(h - 1 - y) * w * 4];
    uint8_t *dst = &rgb[y * w * 3];
    // Copies three of each pixel's four bytes, leaving alpha out so the picture is opaque.
    for (size_t x = 0; x < w; x++) memcpy(dst + 3 * x, src + 4 * x, 3);
  }
  if (!stbi_write_png(path, width, height, 3, rgb.data(), width * 3)) {
    fprintf(stderr, "[dbg] shot FAILED -> %s\n", path);
    return 0;
  }
  fprintf(stderr, "[dbg] shot -> %s (%dx%d)\n", path, width, height);
  return 1;
}
