/*
 * Puts the 24 inputs of a PSX pad onto a general gamepad binding store. Two parallel tables and a
 * file header are tied together in one constant spec, and the entry points pass its address ahead
 * of their own arguments, which go through unchanged. No state is kept here, and results go
 * straight back to the caller.
 */
#include "launcher/psx_pad_binds.h"

namespace {

// A position here is the input's index and pairs with the same position in kDefaults: index 4 is
// "triangle" and starts out as "y". Moving an entry in one table alone shifts defaults onto the
// wrong inputs.
const char *const kKeys[24] = {
    "up", "down", "left", "right", "triangle", "circle", "cross", "square", "l1",    "l2",      "r1",    "r2",
    "l3", "r3",   "start", "select", "ls_up", "ls_down", "ls_left", "ls_right", "rs_up", "rs_down", "rs_left", "rs_right",
};
// SDL's vertical axes grow downward, so ls_up at index 16 takes "lefty-" and ls_down at 17 takes
// "lefty+".
const char *const kDefaults[24] = {
    "dpup",      "dpdown",    "dpleft", "dpright",    "y",       "b",       "a",       "x",
    "leftshoulder", "lefttrigger", "rightshoulder", "righttrigger", "leftstick", "rightstick", "start", "back",
    "lefty-",    "lefty+",    "leftx-", "leftx+",     "righty-", "righty+", "rightx-", "rightx+",
};
// The two prefixes cover the stick keys, indexes 16 to 23; the null entry marks the end of the
// list.
const char *const kProbePrefixes[] = {"ls_", "rs_", nullptr};

const char kHeader[] =
    "; Zorbel input mapping. PSX buttons are active when any listed\n"
    "; source is pressed. Per-device overrides live in [mapping.<guid>].\n"
    "; [gamepads] lists previously used pads (guid = display name).\n"
    "\n"
    "[controller]\n"
    "enabled = true\n"
    "device = 0\n"
    "deadzone = 3277\n"
    "\n";

}  // namespace

// The extern declaration in the header gives this constant external linkage; a const at namespace
// level is otherwise private to its file. The 24 has to match the length of both tables.
const RuiPadSpec kPsxPadSpec = {kKeys, kDefaults, 24, 4, 10, 9, kHeader, kProbePrefixes, 0};

RuiPadStore *rui_psx_pad_binds_init(const char *path) { return rui_pad_binds_init(&kPsxPadSpec, path); }

void rui_psx_pad_binds_label(const char *path, const char *guid, int button, char *out, size_t size) {
  rui_pad_binds_label(&kPsxPadSpec, path, guid, button, out, size);
}

void rui_psx_pad_binds_set(const char *path, const char *guid, int button, int kind, int code, int direction) {
  rui_pad_binds_set(&kPsxPadSpec, path, guid, button, kind, code, direction);
}

void rui_psx_pad_binds_reset(const char *path, const char *guid) { rui_pad_binds_reset(&kPsxPadSpec, path, guid); }

void rui_psx_pad_binds_remember(const char *path, const char *guid, const char *name, int deadzone) {
  rui_pad_binds_remember(&kPsxPadSpec, path, guid, name, deadzone);
}

void rui_psx_pad_binds_save_profile(const char *path, const char *guid, const char *name, int custom, int deadzone) {
  rui_pad_binds_save_profile(&kPsxPadSpec, path, guid, name, custom, deadzone);
}

void rui_psx_pad_binds_rename(const char *path, const char *guid, const char *name) {
  rui_pad_binds_rename(&kPsxPadSpec, path, guid, name);
}

void rui_psx_pad_binds_delete(const char *path, const char *guid) { rui_pad_binds_delete(&kPsxPadSpec, path, guid); }

int rui_psx_pad_binds_known_count(const char *path) { return rui_pad_binds_known_count(&kPsxPadSpec, path); }

int rui_psx_pad_binds_known_at(const char *path, int index, char *guid_out, size_t guid_size, char *name_out,
                      size_t name_size) {
  return rui_pad_binds_known_at(&kPsxPadSpec, path, index, guid_out, guid_size, name_out, name_size);
}

void rui_psx_pad_binds_name(const char *path, const char *guid, char *out, size_t size) {
  rui_pad_binds_name(&kPsxPadSpec, path, guid, out, size);
}

int rui_psx_pad_binds_name_is_custom(const char *path, const char *guid) {
  return rui_pad_binds_name_is_custom(&kPsxPadSpec, path, guid);
}

int rui_psx_pad_binds_deadzone(const char *path, const char *guid) { return rui_pad_binds_deadzone(&kPsxPadSpec, path, guid); }
