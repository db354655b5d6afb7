// The Genesis binding store: settings.ini, keys and pad inputs of two players.
#pragma once

// Loads the store from path.
void rui_genesis_binds_init(const char *path);
