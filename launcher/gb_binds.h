// The Game Boy binding store: runtime_prefs.ini, two keys (SDL scancodes, 0
// none) for each of the 8 actions up, down, left, right, a, b, start, select,
// in flat "keyboard.<action>.<slot>=key:<code>" lines. A key drives one
// binding only. Every call takes the file first (null: the defaults, nothing
// written) and loads it when the store was never loaded or the path changed.
// Changes replace the store's lines, keep every other line, and go through a
// temporary file; a file that exists but cannot be read whole is never
// rewritten. Process-wide, one thread.
#pragma once

enum { kRuiGbActions = 8, kRuiGbSlots = 2 };

// Loads the file afresh.
void rui_gb_binds_init(const char *path);
// Slot 0's key of action 0..7; 0 out of range.
int rui_gb_binds_get(const char *path, int action);
int rui_gb_binds_get_slot(const char *path, int action, int slot);
// Codes of 512 and above are refused. The code is taken from every other
// binding, stored, and the file rewritten.
void rui_gb_binds_set(const char *path, int action, int code);
void rui_gb_binds_set_slot(const char *path, int action, int slot, int code);
// All defaults; the file rewritten.
void rui_gb_binds_reset(const char *path);
