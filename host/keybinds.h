// Keyboard bindings of the twelve SNES buttons for eight players, kept in
// keybinds.ini beside the program; key codes are SDL scancodes (0 unbound).
// Main thread only.
#pragma once

#include <cstdint>

enum { kKeybindsPlayers = 8, kKeybindsButtons = 12 };

// Button order of a row: a, b, x, y, l, r, start, select, up, down, left, right.
typedef uint32_t KeybindsRow[kKeybindsButtons];

// Player numbers select rows: 2 to 8 their own, any other number player 1.

// Resets to the defaults, then loads keybinds.ini from the folder of APPIMAGE
// (when set) or of program_path, or the working folder; only a regular file
// is read (a FIFO is not waited on). Writes the default file when it cannot
// be read.
void keybinds_init(const char *program_path);
// Rewrites the file (whole, through a temporary file); silently nothing when
// it cannot be written.
void keybinds_save(void);
// The process-wide table: kKeybindsPlayers rows, player 1 first.
KeybindsRow *keybinds_get(void);
int keybinds_button_count(void);
// "a" … "right"; "?" for an index out of range. Static text.
const char *keybinds_button_name(int index);
// The scancode; 0 for an index out of range.
uint32_t keybinds_get_button(int player, int index);
// An index out of range is ignored.
void keybinds_set_button(int player, int index, uint32_t scancode);
// Copies the player's default row.
void keybinds_reset_player(int player);
// The player's pad bits (B, Y, Select, Start, Up, Down, Left, Right, A, X, L,
// R from bit 0) from a keyboard state of SDL_NUM_SCANCODES bytes (non-zero =
// held); 0 for a null state. Scancodes beyond the state are never held.
uint16_t keybinds_read_player_runner(const uint8_t *keyboard_state, int player);
// The same twelve buttons in reverse order: R in bit 0 up to B in bit 11.
uint16_t keybinds_read_player(const uint8_t *keyboard_state, int player);
