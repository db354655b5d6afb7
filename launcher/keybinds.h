// The launcher's keyboard binding store: keybinds.ini with sixteen buttons
// (a, b, x, y, l, r, start, select, up, down, left, right, l2, r2, l3, r3)
// for players 1 to 8; key codes are SDL scancodes, 0 unbound. The game reads
// the same file with its own twelve-button reader (host/keybinds.h), which
// skips the four extra rows. Also the digest text helper of the launcher's
// files. Process-wide state, drawing thread only.
#pragma once

#include <cstdint>

enum { kRecompKeybindsPlayers = 8, kRecompKeybindsButtons = 16 };

typedef int32_t RecompKeybindsRow[kRecompKeybindsButtons];

// Player numbers 1..8 select their rows; any other number player 1's.

// Sets the file to keybinds.ini in the folder of path (the working folder
// for null, a path without '/' or '\\', or a folder above 497 characters),
// forgets which players 3..8 the file named, and reads the file over the
// current table (buttons it does not name keep their keys). A missing file is
// written from the table; one that cannot be read is left alone.
void recompui_keybinds_init(const char *path);
// The table: kRecompKeybindsPlayers rows, player 1 first.
RecompKeybindsRow *recompui_keybinds_get(void);
int recompui_keybinds_button_count(void);
// "a" .. "r3"; "?" for an index out of range. Static text.
const char *recompui_keybinds_button_name(int button);
// The scancode of a player's button (0..15); 0 when unbound or out of range.
int recompui_keybinds_get_button(int player, int button);
// Stores a key in memory; buttons out of range are ignored.
void recompui_keybinds_set_button(int player, int button, int scancode);
// Restores the player's sixteen default keys in memory.
void recompui_keybinds_reset_player(int player);
// Rewrites keybinds.ini whole through a temporary file ("keybinds.ini" in
// the working folder before any init); silently nothing when it cannot.
void recompui_keybinds_save(void);
// The player's SNES buttons from a keyboard state of 512 bytes indexed by
// scancode (non-zero held): b 0x800, y 0x400, select 0x200, start 0x100, up
// 0x80, down 0x40, left 0x20, right 0x10, a 0x08, x 0x04, l 0x02, r 0x01.
// Only scancodes 1..511 are read; 0 for a null state.
uint16_t recompui_keybinds_read_player(const uint8_t *keyboard_state, int player);

// Writes the 20-byte SHA-1 digest as 40 lower-case hex digits and a NUL.
void recompui_sha1_hex(const uint8_t digest[20], char out[41]);
