// Keyboard bindings of the twelve SNES buttons for eight players, kept in
// keybinds.ini beside the program; key codes are SDL scancodes (0 unbound).
// Main thread only.
#pragma once

#include <cstdint>
#include <cstdio>

enum { kKeybindsPlayers = 8, kKeybindsButtons = 12 };

// Button order of a row: a, b, x, y, l, r, start, select, up, down, left, right.
typedef uint32_t KeybindsRow[kKeybindsButtons];

// Player numbers select rows: 2 to 8 their own, any other number player 1.

// Resets to the defaults, then loads keybinds.ini from the folder of the
// running AppImage (quillfen_appimage_path) or of program_path, or the
// working folder; only a regular file
// is read (a FIFO is not waited on). Writes the default file when there is
// none; anything else that cannot be read is left as it is (stderr says why).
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

// ---- The file's lines, shared with the launcher's wider store

// One "button = key" line of a player section: row 0..7, button index into
// the names given, the key's scancode (0 unbound). With button -1 it is the
// header of a player section (rows 2..7 only).
typedef void KeybindsVisit(void *user, int row, int button, uint32_t scancode);
// Reads keybinds.ini at path line by line (255 characters at a time), passing
// the lines of [player1] .. [player8] whose key is one of names[0..count).
// Only a regular file is read. kAtomicFileReadOk, or why nothing was read
// (host/atomic_file.h; kAtomicFileReadDangling for a link to nothing, which
// is not replaced by a new file).
int keybinds_read_file(const char *path, const char *const *names, int count, KeybindsVisit *visit, void *user);
// Scancode of a key value: SDL's name (case ignored), else the alias table
// (enter, tab, space, lshift, ...); 0 for an empty value, "None" or no key.
uint32_t keybinds_key_from_name(const char *value);
// Writes "%-7s = %s\n": the button and SDL's name of the scancode, "None"
// for 0 or a scancode without a name.
void keybinds_write_line(FILE *f, const char *button, uint32_t scancode);
