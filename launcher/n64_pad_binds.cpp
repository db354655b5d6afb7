/*
 * Ties the N64 inputs to the shared pad-binding store. A constant spec carries the key names,
 * default sources and header text, and the store functions pass their arguments on with that spec
 * in front, leaving the work to the rui_pad_binds functions. No changing state is held here;
 * callers name the file by path and the controller by guid.
 */
#include "launcher/n64_pad_binds.h"

namespace {

// Same order as kNames in n64_binds.cpp, in lower case, so an input's index agrees between the two
// tables. kDefaults below pairs with this list by index and must be reordered with it.
const char *const kKeys[18] = {"a",        "b",         "z",      "start",   "dpad_up",    "dpad_down",
                               "dpad_left", "dpad_right", "l",      "r",       "c_up",       "c_down",
                               "c_left",   "c_right",   "stick_up", "stick_down", "stick_left", "stick_right"};
const char *const kDefaults[18] = {"a",       "b",        "lefttrigger+", "start",   "dpup",   "dpdown",
                                   "dpleft",  "dpright",  "leftshoulder", "rightshoulder", "righty-", "righty+",
                                   "rightx-", "rightx+",  "lefty-",       "lefty+",  "leftx-", "leftx+"};

const char kHeader[] =
    "; velkor input mapping. An N64 input is active when its listed source is\n"
    "; pressed. Per-device overrides live in [mapping.<guid>], keyed by SDL\n"
    "; joystick GUID so each controller keeps its own layout.\n"
    "; [gamepads] lists previously used pads (guid = display name).\n"
    "; Keyboard binds are NOT here \xE2\x80\x94 they stay in the runners' own input.cfg.\n"
    "\n";

}  // namespace

// Filled by position, so the values must follow the field order of RuiPadSpec. It has static
// storage, so the pointer passed on stays valid for the whole run.
const RuiPadSpec kN64PadSpec = {kKeys, kDefaults, 18, 4, 15, 0, kHeader, nullptr, 4};

// Expects the input.cfg path, not the path of the ini file the other functions take; null or empty
// counts as "input.cfg", as in n64_binds.cpp.
void rui_n64_pad_binds_path(const char *cfg_path, char *out, size_t size) {
  rui_pad_binds_sibling_path(cfg_path && *cfg_path ? cfg_path : "input.cfg", "input.ini", out, size);
}

RuiPadStore *rui_n64_pad_binds_init(const char *path) { return rui_pad_binds_init(&kN64PadSpec, path); }

void rui_n64_pad_binds_source(const char *path, const char *guid, int button, char *out, size_t size) {
  rui_pad_binds_label(&kN64PadSpec, path, guid, button, out, size);
}

// The direction is a separate argument here, whereas rui_n64_binds_set has the axis sign inside
// its kind.
void rui_n64_pad_binds_set(const char *path, const char *guid, int button, int kind, int code, int direction) {
  rui_pad_binds_set(&kN64PadSpec, path, guid, button, kind, code, direction);
}

void rui_n64_pad_binds_reset(const char *path, const char *guid) { rui_pad_binds_reset(&kN64PadSpec, path, guid); }

void rui_n64_pad_binds_remember(const char *path, const char *guid, const char *name, int deadzone) {
  rui_pad_binds_remember(&kN64PadSpec, path, guid, name, deadzone);
}

void rui_n64_pad_binds_save_profile(const char *path, const char *guid, const char *name, int custom, int deadzone) {
  rui_pad_binds_save_profile(&kN64PadSpec, path, guid, name, custom, deadzone);
}

void rui_n64_pad_binds_rename(const char *path, const char *guid, const char *name) {
  rui_pad_binds_rename(&kN64PadSpec, path, guid, name);
}

void rui_n64_pad_binds_delete(const char *path, const char *guid) { rui_pad_binds_delete(&kN64PadSpec, path, guid); }

int rui_n64_pad_binds_known_count(const char *path) { return rui_pad_binds_known_count(&kN64PadSpec, path); }

int rui_n64_pad_binds_known_at(const char *path, int index, char *guid_out, size_t guid_size, char *name_out,
                      size_t name_size) {
  return rui_pad_binds_known_at(&kN64PadSpec, path, index, guid_out, guid_size, name_out, name_size);
}

void rui_n64_pad_binds_name(const char *path, const char *guid, char *out, size_t size) {
  rui_pad_binds_name(&kN64PadSpec, path, guid, out, size);
}

int rui_n64_pad_binds_name_is_custom(const char *path, const char *guid) {
  return rui_pad_binds_name_is_custom(&kN64PadSpec, path, guid);
}

int rui_n64_pad_binds_deadzone(const char *path, const char *guid) { return rui_pad_binds_deadzone(&kN64PadSpec, path, guid); }
