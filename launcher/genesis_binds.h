// The Genesis binding store: the [input.p1] .. [input.p4] sections of
// settings.ini, which it shares with other settings: per player the keys
// (SDL scancodes, 0 none) and pad bindings of the 12 buttons Up, Down, Left,
// Right, A, B, C, Start, X, Y, Z, Mode. A pad binding is a kind (0 none, 1
// gamepad button, 2 gamepad axis), an SDL index and a direction (-1 or +1 for
// an axis, else 0). Every call takes the file first and loads it when the
// store was never loaded or the path changed. A change rewrites only the
// player's section, keeping every other line, through a temporary file; a
// file that exists but cannot be read whole is never rewritten. Process-wide,
// one thread.
#pragma once

enum { kRuiGenesisPlayers = 4, kRuiGenesisButtons = 12 };

// Loads the file afresh (a missing file leaves the defaults).
void rui_genesis_binds_init(const char *path);
// The key of player 0..3, button 0..11; 0 out of range.
int rui_genesis_binds_get_key(const char *path, int player, int button);
// The pad binding; all zero out of range. Any output may be null.
void rui_genesis_binds_get_pad(const char *path, int player, int button, int *kind, int *index, int *direction);
void rui_genesis_binds_set_key(const char *path, int player, int button, int code);
// Kinds other than 1 and 2 unbind; an axis direction becomes -1 or +1.
void rui_genesis_binds_set_pad(const char *path, int player, int button, int kind, int index, int direction);
// Keys back to the player's defaults (none for players 3 and 4), pads to the
// pad defaults.
void rui_genesis_binds_reset(const char *path, int player);
