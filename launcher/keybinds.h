// The launcher's keyboard binding store: keybinds.ini with sixteen buttons
// (a, b, x, y, l, r, start, select, up, down, left, right, l2, r2, l3, r3)
// for players 1 to 8; key codes are SDL scancodes, 0 unbound.
#pragma once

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
