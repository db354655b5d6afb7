// The N64 binding store: input.cfg, two bindings per N64 input for two
// devices, the keyboard (0) and the pad (1, one layout shared by all
// gamepads). A binding is a kind and a code: 0 none (-1), 1 key (SDL
// scancode), 2 gamepad button, 3 and 4 gamepad axis + and -, 5 raw joystick
// button, 6 and 7 raw joystick axis + and -. Every call takes the input.cfg
// path first (null or empty: "input.cfg") and loads it when the store was
// never loaded or the path changed; changes rewrite the whole file through a
// temporary file, never over a file that exists but was not read whole.
// Process-wide, one thread.
#pragma once

#include <cstddef>

enum { kRuiN64Inputs = 18, kRuiN64Devices = 2, kRuiN64Slots = 2 };

// The input.cfg name of input 0..17 ("A" .. "STICK_RIGHT"); null out of range.
const char *rui_n64_binds_input_name(int input);

// Loads the file afresh (a missing file leaves the defaults and writes nothing).
void rui_n64_binds_init(const char *path);
// Kind and code of a binding: 0 and -1 out of range.
void rui_n64_binds_get(const char *path, int device, int input, int slot, int *kind, int *code);
// Stores a binding and rewrites the file; out of range does nothing.
void rui_n64_binds_set(const char *path, int device, int input, int slot, int kind, int code);
// The device's 18 inputs back to the defaults; rewrites the file.
void rui_n64_binds_reset_device(const char *path, int device);
// A short text for a binding ("X", "D-Pad Up", "L-Stick Up", "Btn 3", ...),
// "—" for an unknown kind. Cut to the buffer.
void rui_n64_binds_label(int kind, int code, char *out, size_t size);
