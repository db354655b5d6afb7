// The launcher's screens drawn with Dear ImGui: the loop that runs one
// launcher window (launcher_backend_run), the frame with its header,
// navigation, page body, footer bar and modals (draw_ui), the panel registry
// the pages find their cards in, and the drawing helpers the cards share.
// Everything runs on the launcher's drawing thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/launcher_gl.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_theme.h"

struct LauncherModel;
struct LauncherPlatform;
struct LauncherModPreparation;

// ---- Loop

// Runs the launcher window until the model's action is set or the window
// closes; the action (1 launch, 2 quit, 3 relaunch).
int launcher_backend_run(LauncherPlatform *platform, LauncherModel *model, const LauncherTheme *theme);
// "Dear ImGui".
const char *launcher_backend_name(void);

// The UI clock in seconds (monotonic).
double launcher_ui_now(void);
// Test seam: a fixed UI clock (negative: the real one again).
void launcher_ui_clock_set(double seconds);

// ---- Panel registry

// One card: its page (0 home, 1 settings, 2 controller), its column (0 left,
// 1 right, 2 below), an availability test (null: always) and its drawing.
struct LauncherPanel {
  const char *name;
  int32_t page;
  int32_t column;
  int (*available)(const LauncherModel *model);
  void (*draw)(LauncherModel *model, const LauncherTheme *theme);
};

// The first row of the registry; it ends with an all-zero row.
const LauncherPanel *launcher_panels_all(void);
// The row with exactly that name, or null (also for null).
const LauncherPanel *launcher_panel_find(const char *name);
// False for null; true without a test; else the test's answer.
bool launcher_panel_available(const LauncherPanel *panel, const LauncherModel *model);

// The path of a launcher asset: absolute names unchanged, others under the
// program's folder ('\' becomes '/'). The text lives until the next call.
const char *asset(const char *name);

// Process-wide state of the screens.
extern const LauncherTheme *g_th;           // the run's theme
extern LauncherModPreparation *s_launch_commit;  // null outside launcher_backend_run
extern bool s_pad_nav_armed;
extern LauncherGamepadInfo g_pads[8];
extern int g_pad_count;
extern LauncherTexture g_boxart, g_pad, g_pad_analog, g_pad_digital, g_brand, g_wordmark, g_cart[5], g_tpak,
    g_verdict_ok, g_verdict_warn, g_verdict_bad, g_verdict_none, g_memcard;
extern bool g_settings_two_col;
extern bool g_game_fill_h;
extern float g_game_visible_h;
extern bool g_save_fill_h;
// Escape ended a capture in this frame's events (the capture takes the key,
// so the controller page's Auto Map learns of it here).
extern bool g_capture_escaped;

// ---- Frame

// One frame of the launcher window, width being its logical width.
void draw_ui(LauncherModel *model, const LauncherTheme *theme, float width);
// The background of a rectangle in the run's theme: gradient, glow band and
// (when the theme has them) scanlines.
void draw_crt_background(float x, float y, float width, float height);
// Dear ImGui's default dark style with the theme's metrics and colours.
void launcher_apply_style(const LauncherTheme *theme);

// ---- Drawing helpers

// Fits text into width pixels by cutting whole characters from its start
// behind "…"; written into out (size bytes) as snprintf does.
void elide_left(const char *text, float width, char *out, size_t size);
// The small card title: accent bar, then the text letter-spaced in accent.
void eyebrow_tracked(const char *text);
// Text in colour, wrapped to width pixels from the cursor (0 or less: to
// the right edge of the region) at spaces only: an address or path that
// does not fit gets a line of its own, and none is broken inside its host
// (text_wrap). One item, as high as wrapped_text_height says.
void wrapped_text(const LauncherThemeColor &colour, const char *text, float width = 0);
// The same in the current text colour.
void wrapped_text(const char *text, float width = 0);
float wrapped_text_height(const char *text, float width = 0);
