/*
 * Ties the SNES buttons to the generic binding store through constant tables and thin forwarding
 * calls, and keeps no state of its own. Each forwarding call puts the address of the one spec
 * before its caller's arguments, so results come straight from the store functions. Two helpers
 * stand apart and only translate: one older token names, the other launcher button numbers.
 */
#include "launcher/snes_pad_binds.h"

#include <strings.h>

#include <cstring>

namespace {

// A key's place here is its store index. kDefaults and kUiToStore rely on the same order, so
// moving a key means moving its default and renumbering the map.
const char *const kKeys[12] = {"up", "down", "left", "right", "select", "start", "a", "b", "x", "y", "l", "r"};
// Face buttons by position: SNES A (east) is the pad's "b", B (south) "a",
// X (north) "y", Y (west) "x".
const char *const kDefaults[12] = {"dpup", "dpdown", "dpleft", "dpright", "back", "start",
                                   "b",    "a",      "y",      "x",       "leftshoulder", "rightshoulder"};

const char kHeader[] =
    "; quillfen input mapping. A SNES button is active when any listed\n"
    "; source is pressed. Per-device overrides live in [mapping.<guid>],\n"
    "; keyed by SDL joystick GUID so each controller keeps its own layout.\n"
    "; [gamepads] lists previously used pads (guid = display name).\n"
    "\n";

// Launcher 4 (A) gives 6, the place of "a" in kKeys; launcher 10 (Start) gives 5 and 11 (Select)
// gives 4.
const int kUiToStore[12] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 5, 4};

// Tokens may share a source, as l1 and lb do. The size must equal the number of rows: a spare row
// would hold a null token, which the lookup would pass to strcasecmp.
const struct {
  const char *token;
  const char *source;
} kLegacyToken[19] = {
    {"dpadup", "dpup"},  {"dpaddown", "dpdown"}, {"dpadleft", "dpleft"}, {"dpadright", "dpright"},
    {"a", "a"},          {"b", "b"},             {"x", "x"},             {"y", "y"},
    {"back", "back"},    {"start", "start"},     {"guide", "guide"},     {"l1", "leftshoulder"},
    {"lb", "leftshoulder"}, {"r1", "rightshoulder"}, {"rb", "rightshoulder"}, {"l2", "lefttrigger"},
    {"r2", "righttrigger"}, {"l3", "leftstick"},   {"r3", "rightstick"},
};

}  // namespace

const RuiPadSpec kSnesPadSpec = {kKeys, kDefaults, 12, 4, 10, 0, kHeader, nullptr, 0};

const char *rui_snes_pad_binds_legacy_token(const char *token) {
  if (!token || !*token || strlen(token) >= 24) return nullptr;
  // "Lb" matches the row lb and yields leftshoulder. The result is a literal from the table, so
  // callers must not free it.
  for (const auto &t : kLegacyToken)
    if (strcasecmp(token, t.token) == 0) return t.source;
  return nullptr;
}

// Both bounds are tested before the table is read, so a negative index gives -1 too.
int rui_snes_pad_binds_index_from_ui(int ui_index) {
  return ui_index >= 0 && ui_index < 12 ? kUiToStore[ui_index] : -1;
}

RuiPadStore *rui_snes_pad_binds_init(const char *path) { return rui_pad_binds_init(&kSnesPadSpec, path); }

void rui_snes_pad_binds_label(const char *path, const char *guid, int button, char *out, size_t size) {
  rui_pad_binds_label(&kSnesPadSpec, path, guid, button, out, size);
}

// The button goes on unconverted: launcher 4 (A) passed as it is would name store index 4, select.
void rui_snes_pad_binds_set(const char *path, const char *guid, int button, int kind, int code, int direction) {
  rui_pad_binds_set(&kSnesPadSpec, path, guid, button, kind, code, direction);
}

void rui_snes_pad_binds_reset(const char *path, const char *guid) { rui_pad_binds_reset(&kSnesPadSpec, path, guid); }

void rui_snes_pad_binds_remember(const char *path, const char *guid, const char *name, int deadzone) {
  rui_pad_binds_remember(&kSnesPadSpec, path, guid, name, deadzone);
}

void rui_snes_pad_binds_save_profile(const char *path, const char *guid, const char *name, int custom, int deadzone) {
  rui_pad_binds_save_profile(&kSnesPadSpec, path, guid, name, custom, deadzone);
}

void rui_snes_pad_binds_rename(const char *path, const char *guid, const char *name) {
  rui_pad_binds_rename(&kSnesPadSpec, path, guid, name);
}

void rui_snes_pad_binds_delete(const char *path, const char *guid) { rui_pad_binds_delete(&kSnesPadSpec, path, guid); }

int rui_snes_pad_binds_known_count(const char *path) { return rui_pad_binds_known_count(&kSnesPadSpec, path); }

int rui_snes_pad_binds_known_at(const char *path, int index, char *guid_out, size_t guid_size, char *name_out,
                                size_t name_size) {
  return rui_pad_binds_known_at(&kSnesPadSpec, path, index, guid_out, guid_size, name_out, name_size);
}

void rui_snes_pad_binds_name(const char *path, const char *guid, char *out, size_t size) {
  rui_pad_binds_name(&kSnesPadSpec, path, guid, out, size);
}

int rui_snes_pad_binds_name_is_custom(const char *path, const char *guid) {
  return rui_pad_binds_name_is_custom(&kSnesPadSpec, path, guid);
}

int rui_snes_pad_binds_deadzone(const char *path, const char *guid) {
  return rui_pad_binds_deadzone(&kSnesPadSpec, path, guid);
}
