// The N64 pad-profile store: input.ini, one profile per pad GUID.
#pragma once

// Loads the store from the input.ini path.
void rui_n64_pad_binds_init(const char *path);
