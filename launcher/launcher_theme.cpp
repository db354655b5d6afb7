#include "launcher/launcher_theme.h"

// FIXME: only the default theme, which this system's own code ("snes") and a
// missing code pick, stands yet; the other consoles' themes come with the
// launcher screens.
LauncherTheme launcher_theme_by_name(const char *code) {
  (void)code;
  LauncherTheme t = {};
  t.bg = {0.039f, 0.051f, 0.086f, 1};
  t.bg_alt = {0.071f, 0.09f, 0.145f, 1};
  t.panel = {0.078f, 0.102f, 0.157f, 1};
  t.hover = {0.125f, 0.165f, 0.243f, 1};
  t.button = {0.106f, 0.137f, 0.208f, 1};
  t.selected = {0.145f, 0.188f, 0.278f, 1};
  t.border = {0.169f, 0.208f, 0.314f, 1};
  t.primary = {0.604f, 0.361f, 1, 1};
  t.primary_active = {0.431f, 0.247f, 0.812f, 1};
  t.on_primary = {1, 1, 1, 1};
  t.accent = {0.604f, 0.361f, 1, 1};
  t.text = {0.925f, 0.933f, 0.965f, 1};
  t.text_muted = {0.529f, 0.565f, 0.659f, 1};
  t.success = {0.275f, 0.89f, 0.608f, 1};
  t.warning = {0.961f, 0.698f, 0.235f, 1};
  t.info = {0.22f, 0.882f, 0.902f, 1};
  t.scanline = {0, 0, 0, 0.18f};
  t.gap = 4;
  t.spacing_y = 8;
  t.spacing_x = 16;
  t.window_padding = 24;
  t.frame_rounding = 6;
  t.window_rounding = 14;
  t.row_height = 44;
  t.font_size = 18;
  t.size_large = 34;
  t.size_small = 13;
  t.size_fine = 2.5f;
  t.scanlines = 1;
  return t;
}
