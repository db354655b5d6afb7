// The PSX keyboard store: keybinds.ini with 24 buttons and two keys each.
#pragma once

// Loads the store from path.
void rui_psx_binds_init(const char *path);
