// The N64 binding store: input.cfg, a keyboard device and one pad device.
#pragma once

// Loads the store from the input.cfg path.
void rui_n64_binds_init(const char *path);
