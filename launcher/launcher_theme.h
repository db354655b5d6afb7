// Launcher themes: the colours and size metrics shared by the launcher
// screens and the in-game menu's renderers.
#pragma once

#include <cstdint>

// Red, green, blue, alpha in 0..1.
struct LauncherThemeColor {
  float r, g, b, a;
};

struct LauncherTheme {
  LauncherThemeColor bg, bg_alt, panel, hover, button, selected, border, primary, primary_active, on_primary, accent,
      text, text_muted, success, warning, info, scanline;
  float gap, spacing_y, spacing_x, window_padding, frame_rounding, window_rounding, row_height, font_size, size_large,
      size_small, size_fine;
  int32_t scanlines;  // non-zero: scanline overlay every 3 pixels
};

// The theme for a short console code (may be null); the first three
// characters decide, case ignored: "ps" PlayStation, "gba", "gbc", "gb"
// (any other third character), "ge" Genesis, "nds", "n64", "nes"; anything
// else, "snes" among them, gives the default theme.
LauncherTheme launcher_theme_by_name(const char *code);
LauncherTheme launcher_theme_n64(void);
LauncherTheme launcher_theme_nes(void);
LauncherTheme launcher_theme_gbc(void);
LauncherTheme launcher_theme_gb(void);
LauncherTheme launcher_theme_genesis(void);
