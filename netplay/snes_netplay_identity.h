// The player's netplay name: PlayerName in the [Netplay] section of the
// game's config.ini (beside the program, else in the working folder).
// snes_netplay_identity_load, which the desktop host calls, is declared in
// host/host_hooks.h.
#pragma once

#include <cstddef>

enum { SNES_PLAYER_NAME_MAX = 63 };

// Stores the name (control characters and '#' left out, blanks at both ends
// trimmed, cut to 63 bytes on a character boundary) in config.ini, keeping
// every other line as it was; a null name stores an empty value. 1 when the
// file was written; 0, with the file untouched, when the existing file
// cannot be read to its end or the new one cannot be written.
int snes_netplay_identity_store(const char *name);
// The name as it is stored: what snes_netplay_identity_store writes.
void snes_netplay_identity_clean(const char *name, char *out, size_t size);
// 1 when the line, stripped (at most 63 characters up to the first NUL, CR
// or LF), is exactly "[Netplay]" in any case.
int ident_is_section(const char *line);
