// The PSX keyboard store: keybinds.ini with the 24 inputs of a DualShock-style
// pad for 5 players, a primary and a second key each. Codes are SDL scancodes
// (1..511), mouse buttons 1..5 (513..517) or 0 for unbound. Every call takes
// the file first and loads it when the store was never loaded or the path
// changed. A file in the 16-button SNES format of the same name is replaced by
// the PSX defaults. Rewrites go through a temporary file; a file that exists
// but cannot be read whole is never rewritten. Process-wide, one thread.
#pragma once

enum { kRuiPsxPlayers = 5, kRuiPsxInputs = 24 };

// Input names in index order ("up" .. "rs_right"); null out of range.
const char *rui_psx_binds_input_name(int input);
// The scancode of a key name: SDL's name, else the aliases (enter, space,
// lalt, mouse1..5, lmb, ...); 0 for empty, "none" or no key.
int psx_kb_name_to_scancode(const char *name);

// Loads the file afresh; a missing file is written with the defaults.
void rui_psx_binds_init(const char *path);
// The primary key of player 0..4, input 0..23; 0 out of range.
int rui_psx_binds_get(const char *path, int player, int input);
// The second key for slot 1, else the primary; 0 out of range.
int rui_psx_binds_get_slot(const char *path, int player, int input, int slot);
// Sets the primary (a non-zero code equal to the second clears the second)
// and rewrites the file.
void rui_psx_binds_set(const char *path, int player, int input, int code);
// Slot 1 sets the second (a non-zero code equal to the primary clears the
// primary); any other slot is rui_psx_binds_set.
void rui_psx_binds_set_slot(const char *path, int player, int input, int slot, int code);
void rui_psx_binds_save(const char *path);
// The player's primaries back to the defaults, second keys none; rewrites.
void rui_psx_binds_reset(const char *path, int player);
