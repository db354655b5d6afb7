// The N64 pad on the gamepad binding store (launcher/pad_binds.h): the 18
// inputs as input.ini keys, their default SDL sources, and N64 entry points
// that pass kN64PadSpec. The first argument of each is the input.ini path.
#pragma once

#include <cstddef>

#include "launcher/pad_binds.h"

// The input.ini beside the input.cfg path (null or empty: "input.cfg").
void rui_n64_pad_binds_path(const char *cfg_path, char *out, size_t size);

extern const RuiPadSpec kN64PadSpec;

RuiPadStore *rui_n64_pad_binds_init(const char *path);
void rui_n64_pad_binds_source(const char *path, const char *guid, int button, char *out, size_t size);
void rui_n64_pad_binds_set(const char *path, const char *guid, int button, int kind, int code, int direction);
void rui_n64_pad_binds_reset(const char *path, const char *guid);
void rui_n64_pad_binds_remember(const char *path, const char *guid, const char *name, int deadzone);
void rui_n64_pad_binds_save_profile(const char *path, const char *guid, const char *name, int custom, int deadzone);
void rui_n64_pad_binds_rename(const char *path, const char *guid, const char *name);
void rui_n64_pad_binds_delete(const char *path, const char *guid);
int rui_n64_pad_binds_known_count(const char *path);
int rui_n64_pad_binds_known_at(const char *path, int index, char *guid_out, size_t guid_size, char *name_out,
                      size_t name_size);
void rui_n64_pad_binds_name(const char *path, const char *guid, char *out, size_t size);
int rui_n64_pad_binds_name_is_custom(const char *path, const char *guid);
int rui_n64_pad_binds_deadzone(const char *path, const char *guid);
