// The SNES pad on the gamepad binding store (launcher/pad_binds.h): the
// twelve buttons as input.ini keys in store order up, down, left, right,
// select, start, a, b, x, y, l, r, their default SDL sources, and SNES entry
// points that pass kSnesPadSpec. Button indexes are store indexes; convert
// the launcher's order with rui_snes_pad_binds_index_from_ui.
#pragma once

#include <cstddef>

#include "launcher/pad_binds.h"

extern const RuiPadSpec kSnesPadSpec;

// The SDL source of a token of the older gamepad map ("DpadUp", "Lb", ...;
// case ignored); null for null, empty, 24 characters or more, or unknown.
const char *rui_snes_pad_binds_legacy_token(const char *token);
// Store index of a launcher button (Up, Down, Left, Right, A, B, X, Y, L, R,
// Start, Select); -1 above 11.
int rui_snes_pad_binds_index_from_ui(int ui_index);

RuiPadStore *rui_snes_pad_binds_init(const char *path);
void rui_snes_pad_binds_label(const char *path, const char *guid, int button, char *out, size_t size);
void rui_snes_pad_binds_set(const char *path, const char *guid, int button, int kind, int code, int direction);
void rui_snes_pad_binds_reset(const char *path, const char *guid);
void rui_snes_pad_binds_remember(const char *path, const char *guid, const char *name, int deadzone);
void rui_snes_pad_binds_save_profile(const char *path, const char *guid, const char *name, int custom, int deadzone);
void rui_snes_pad_binds_rename(const char *path, const char *guid, const char *name);
void rui_snes_pad_binds_delete(const char *path, const char *guid);
int rui_snes_pad_binds_known_count(const char *path);
int rui_snes_pad_binds_known_at(const char *path, int index, char *guid_out, size_t guid_size, char *name_out,
                                size_t name_size);
void rui_snes_pad_binds_name(const char *path, const char *guid, char *out, size_t size);
int rui_snes_pad_binds_name_is_custom(const char *path, const char *guid);
int rui_snes_pad_binds_deadzone(const char *path, const char *guid);
