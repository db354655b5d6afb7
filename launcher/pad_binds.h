// The gamepad binding store's helpers.
#pragma once

#include <cstddef>

// out = path's folder (up to and with its last '/') then name; name alone
// when path is null or has no '/'; empty for a null or empty name. Cut to
// size - 1 characters and always terminated.
void rui_pad_binds_sibling_path(const char *path, const char *name, char *out, size_t size);
