// The PSX pad on the gamepad binding store (launcher/pad_binds.h): the 24
// inputs of the PSX keyboard store as input.ini keys, their default SDL
// sources, and PSX entry points that pass kPsxPadSpec. The first argument of
// each is the input.ini path.
#pragma once

#include <cstddef>

#include "launcher/pad_binds.h"

extern const RuiPadSpec kPsxPadSpec;

RuiPadStore *rui_psx_pad_binds_init(const char *path);
void rui_psx_pad_binds_label(const char *path, const char *guid, int button, char *out, size_t size);
void rui_psx_pad_binds_set(const char *path, const char *guid, int button, int kind, int code, int direction);
void rui_psx_pad_binds_reset(const char *path, const char *guid);
void rui_psx_pad_binds_remember(const char *path, const char *guid, const char *name, int deadzone);
void rui_psx_pad_binds_save_profile(const char *path, const char *guid, const char *name, int custom, int deadzone);
void rui_psx_pad_binds_rename(const char *path, const char *guid, const char *name);
void rui_psx_pad_binds_delete(const char *path, const char *guid);
int rui_psx_pad_binds_known_count(const char *path);
int rui_psx_pad_binds_known_at(const char *path, int index, char *guid_out, size_t guid_size, char *name_out,
                      size_t name_size);
void rui_psx_pad_binds_name(const char *path, const char *guid, char *out, size_t size);
int rui_psx_pad_binds_name_is_custom(const char *path, const char *guid);
int rui_psx_pad_binds_deadzone(const char *path, const char *guid);
