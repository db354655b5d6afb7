// The NES binding store: keybinds.ini with players, zapper and camera keys.
#pragma once

// Loads the store from path.
void rui_nes_binds_init(const char *path);
// The zapper's mouse and crosshair switches (either output may be null);
// outputs the file does not give are left as they are.
void rui_nes_zapper_get(const char *path, int *mouse, int *crosshair);
