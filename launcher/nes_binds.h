// The NES binding store: keybinds.ini with the keys of 4 players (up, down,
// left, right, a, b, start, select), the Zapper light gun's mouse and
// crosshair switches, and 12 camera keys of 3D-view games. Codes are SDL
// scancodes, 0 none. Every call takes the file first and loads it when the
// store was never loaded or the path changed. Single keys are written with
// launcher_ini_kv_write, which keeps every other line and never rewrites a
// file that exists but cannot be read whole. Process-wide, one thread.
#pragma once

enum { kRuiNesPlayers = 4, kRuiNesButtons = 8, kRuiNesCameraKeys = 12 };

// Loads the file afresh. A missing file is written with the defaults; a
// file without some camera keys gains them in [camera].
void rui_nes_binds_init(const char *path);
// The key of player 0..3, button 0..7; 0 out of range.
int rui_nes_binds_get(const char *path, int player, int button);
// Stores the key and writes it into [player%d].
void rui_nes_binds_set(const char *path, int player, int button, int code);
// Players 1 and 2 back to their defaults, 3 and 4 to none; writes the 8 keys.
void rui_nes_binds_reset(const char *path, int player);
// The Zapper's mouse and crosshair switches (either output may be null).
void rui_nes_zapper_get(const char *path, int *mouse, int *crosshair);
// Stores both switches (without loading the file) and writes them into
// [zapper] as "true" or "false".
void rui_nes_zapper_set(const char *path, int mouse, int crosshair);
// Camera key 0..11 ("look_up" .. "toggle"); 0 out of range.
int rui_nes_camera_bind_get(const char *path, int index);
void rui_nes_camera_bind_set(const char *path, int index, int code);
// All 12 camera keys back to their defaults, written into [camera].
void rui_nes_camera_bind_reset(const char *path);
