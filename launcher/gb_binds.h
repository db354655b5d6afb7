// The Game Boy binding store: runtime_prefs.ini, one player, two keys a button.
#pragma once

// Loads the store from path.
void rui_gb_binds_init(const char *path);
