// The gamepad binding store: which gamepad source drives each console
// button, globally ([mapping]) and per physical pad ([mapping.<guid>], keyed
// by SDL joystick GUID, with its name and dead zone), kept in one INI file
// (input.ini by default) whose other sections are left as they are. A
// console describes its pad with a RuiPadSpec and passes it to every call.
// Sources are lower-case SDL gamepad names: a button ("a", "dpup",
// "leftshoulder", ...) or an axis with '+' or '-' ("leftx-"); empty is
// unbound. Process-wide state, drawing thread only.
#pragma once

#include <cstddef>
#include <cstdint>

enum {
  kRuiPadMaxButtons = 24,
  kRuiPadMaxControllers = 16,
  RUI_PAD_MAX_STORES = 4,
  kRuiPadSourceSize = 48,
  kRuiPadGuidSize = 40,
  kRuiPadNameSize = 64,
  kRuiPadPathSize = 1024,
};

// A console's pad, constant.
struct RuiPadSpec {
  const char *const *button_keys;      // INI key of each button, lower case
  const char *const *default_sources;  // per button, may hold nulls
  int32_t button_count;                // only the first 24 are used
  int32_t cardinal_count;              // d-pad directions in a row
  int32_t default_deadzone;            // percent
  int32_t key_width;                   // <= 0: the longest key, at least 11
  const char *header;                  // top of a new file; may be null
  const char *const *probe_prefixes;   // null-ended; may be null
  int32_t cardinal_first;              // index of the first direction
};

struct RuiPadController {
  char guid[kRuiPadGuidSize];
  char name[kRuiPadNameSize];  // display name, may be empty
  uint32_t name_custom;        // the player named it
  int32_t deadzone;            // 0..100
  char sources[kRuiPadMaxButtons][kRuiPadSourceSize];
  uint32_t in_use;
};

struct RuiPadStore {
  const RuiPadSpec *spec;  // null: a free slot
  char global[kRuiPadMaxButtons][kRuiPadSourceSize];
  RuiPadController controllers[kRuiPadMaxControllers];
  int32_t loaded;
  char path[kRuiPadPathSize];
};

// Every call takes the pad description and the file (null: "input.ini") first and loads
// the description's store from that file when it was never loaded, the path
// changed, or the path is null. Calls that change the store rewrite the file
// at once, through a temporary file; a file that exists but cannot be read
// whole (not a regular file, above 4 MiB, unreadable) is never rewritten.
// GUIDs are compared without regard to case.

// Loads the file afresh. The store; null for a null description or when all
// RUI_PAD_MAX_STORES stores belong to other descriptions.
RuiPadStore *rui_pad_binds_init(const RuiPadSpec *spec, const char *path);
// Finds or adds the pad; takes name as its display name unless it is empty,
// "Gamepad", or the stored name is the player's own; deadzone >= 0 is stored
// (at most 100).
void rui_pad_binds_remember(const RuiPadSpec *spec, const char *path, const char *guid, const char *name,
                            int deadzone);
// Finds or adds the pad; a non-empty name replaces its name; stores the custom
// flag and the dead zone (negative: the description's; clamped to 0..100).
void rui_pad_binds_save_profile(const RuiPadSpec *spec, const char *path, const char *guid, const char *name,
                                int custom, int deadzone);
// Names the pad (the player's own name). Both texts must be non-empty.
void rui_pad_binds_rename(const RuiPadSpec *spec, const char *path, const char *guid, const char *name);
// Forgets the pad's whole mapping.
void rui_pad_binds_delete(const RuiPadSpec *spec, const char *path, const char *guid);
// The button's source: the pad's, else the global one, else the description's default;
// "(unbound)" when none or the button is out of range.
void rui_pad_binds_label(const RuiPadSpec *spec, const char *path, const char *guid, int button, char *out,
                         size_t size);
// Sets one button of the pad: kind 1 the SDL gamepad button code, kind 2 the
// SDL axis code with direction (< 0: '-', else '+'), other kinds unbound.
void rui_pad_binds_set(const RuiPadSpec *spec, const char *path, const char *guid, int button, int kind, int code,
                       int direction);
// Sets all the pad's buttons to the description's defaults.
void rui_pad_binds_reset(const RuiPadSpec *spec, const char *path, const char *guid);
// The number of pads in the store.
int rui_pad_binds_known_count(const RuiPadSpec *spec, const char *path);
// The index-th pad: its GUID and display name ("Controller …" and the GUID's
// last 8 characters when it has none). 1, or 0 when there is no such pad.
int rui_pad_binds_known_at(const RuiPadSpec *spec, const char *path, int index, char *guid_out, size_t guid_size,
                           char *name_out, size_t name_size);
// The pad's display name; empty when unknown or unnamed.
void rui_pad_binds_name(const RuiPadSpec *spec, const char *path, const char *guid, char *out, size_t size);
// 1 when the store holds the pad and the player named it.
int rui_pad_binds_name_is_custom(const RuiPadSpec *spec, const char *path, const char *guid);
// The pad's dead zone; the pad description's default for a pad the store does not hold.
int rui_pad_binds_deadzone(const RuiPadSpec *spec, const char *path, const char *guid);

// out = path's folder (up to and with its last '/') then name; name alone
// when path is null or has no '/'; empty for a null or empty name. Cut to
// size - 1 characters and always terminated.
void rui_pad_binds_sibling_path(const char *path, const char *name, char *out, size_t size);
