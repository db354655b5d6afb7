// The launcher's keyboard binding store: keybinds.ini with sixteen buttons
// (a, b, x, y, l, r, start, select, up, down, left, right, l2, r2, l3, r3)
// for players 1 to 8; key codes are SDL scancodes, 0 unbound. Also the
// digest text helper of the launcher's files.
#pragma once

#include <cstdint>

// Opens keybinds.ini in the folder of path (the working folder for null or
// empty) and reads it.
void recompui_keybinds_init(const char *path);
// The scancode of a player's (1..8) row (0..15); 0 when unbound.
int recompui_keybinds_get_button(int player, int row);
// Stores a key in memory; rows above 15 are ignored.
void recompui_keybinds_set_button(int player, int row, int scancode);
// Restores the player's sixteen default keys in memory.
void recompui_keybinds_reset_player(int player);
// Rewrites keybinds.ini.
void recompui_keybinds_save(void);

// Writes the 20-byte SHA-1 digest as 40 lower-case hex digits and a NUL.
void recompui_sha1_hex(const uint8_t digest[20], char out[41]);
