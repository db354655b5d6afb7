// The PSX pad-profile store: input.ini, one profile per pad GUID.
#pragma once

// Loads the store from the input.ini path.
void rui_psx_pad_binds_init(const char *path);
