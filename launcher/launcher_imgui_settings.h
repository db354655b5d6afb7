// The settings page's cards: display, audio, hotkeys, BIOS ("system"),
// input, solar sensor, and the home page's online identity card; with the
// shader preset list the display card offers. Drawing thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "launcher/launcher_theme.h"

struct LauncherModel;

// One row of a combo table.
struct SettingsChoice {
  int32_t value;
  const char *label;
};
extern const SettingsChoice kScaleChoices[6];
extern const SettingsChoice kFullscreenChoices[3];
extern const SettingsChoice kRunAheadChoices[5];

// A labelled combo over rows: the preview is the label of the row whose
// value is current (empty when none). The picked value, else current.
int settings_combo_row(const char *label, const LauncherTheme *th, const char *id, const SettingsChoice *rows,
                       int count, int current);

// ---- Display card
void draw_display_controls(LauncherModel *m, const LauncherTheme *th);
void draw_aspect_row(LauncherModel *m, const LauncherTheme *th);
void draw_shader_row(LauncherModel *m, const LauncherTheme *th);

// ---- Shader presets
struct ShaderPresetEntry {
  std::string name;  // "Crt Crt Royale Fast" for crt/crt-royale_fast.glslp
  std::string path;  // the file below the shader root, forward slashes
};
// Sorted by name (bytes); rebuilt by every refresh_shader_presets.
extern std::vector<ShaderPresetEntry> g_shader_presets;
// The .glsl and .glslp files below the shader root, skipping every path
// with a component that begins with '.' or '_'. An unreadable root gives
// an empty list.
void refresh_shader_presets(void);
// True when stored names the same file as preset, directly or through the
// asset resolver; an error counts as no match.
bool shader_path_matches(const char *preset, const char *stored);
// Stores the preset as the model's shader: "assets/shaders/" and its path
// below the root for the SNES system, else relative to the working folder
// (as found when that fails).
void shader_preset_choose(LauncherModel *m, const char *preset);
// The folder of the presets (asset "assets/shaders", found once).
const char *launcher_shader_root(void);
// Test seam: another root (null: the asset folder again).
void launcher_shader_root_set(const char *root);

// ---- Audio card
void draw_audio_controls(LauncherModel *m, const LauncherTheme *th);

// ---- Hotkeys, solar sensor
// Bit n set when the hotkeys card shows hotkey n.
uint32_t launcher_hotkeys_shown(const LauncherModel *m);
// Columns of the hotkeys card for an available width: width / 280, 1..3.
int launcher_hotkey_columns(float width);
void draw_solar_controls(LauncherModel *m, const LauncherTheme *th);
