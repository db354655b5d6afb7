/*
 * Keeps the N64 bindings of keyboard and pad in one process-wide table and mirrors it to a text
 * file. Getting, setting and resetting first go through Ready, which loads the file on first use
 * or when the path differs, while init loads it every time. Load lays down the defaults and lets
 * the file's lines override them one by one; set and reset change the table, then Write produces
 * the whole file from it. The label function stands apart and turns a kind and code into display
 * text without touching the table.
 */
#include "launcher/n64_binds.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/atomic_file.h"
#include "launcher/binds_text.h"
#include "launcher/launcher_platform_sdl3.h"

namespace {

struct Binding {
  int kind, code;
};

// The index is the input number used by s_binds and kDefaults, and the text is the key in the
// file, matched with its case. Reordering needs the rows of kDefaults moved as well; renaming
// makes saved lines for that input unreadable.
const char *const kNames[kRuiN64Inputs] = {"A",         "B",          "Z",      "START",   "DPAD_UP", "DPAD_DOWN",
                                           "DPAD_LEFT", "DPAD_RIGHT", "L",      "R",       "C_UP",    "C_DOWN",
                                           "C_LEFT",    "C_RIGHT",    "STICK_UP", "STICK_DOWN", "STICK_LEFT",
                                           "STICK_RIGHT"};

// Field name of each kind.
const char *const kFields[8] = {"none", "key", "button", "axis+", "axis-", "joybtn", "joyaxis+", "joyaxis-"};

// The code is -1 because 0 is a real code, as in button 0 and axis 0 of the pad defaults.
const Binding kNone = {0, -1};
// Indexed by device, input and slot, rows in kNames order. In the pad half, the row {3, 4}, {3, 5}
// is Z on axis 4+ or axis 5+, and {4, 3} is C_UP on axis 3-.
const Binding kDefaults[kRuiN64Devices][kRuiN64Inputs][kRuiN64Slots] = {
    {{{1, 27}, kNone},
     {{1, 29}, kNone},
     {{1, 225}, {1, 44}},
     {{1, 40}, {1, 88}},
     {{1, 82}, kNone},
     {{1, 81}, kNone},
     {{1, 80}, kNone},
     {{1, 79}, kNone},
     {{1, 20}, kNone},
     {{1, 8}, kNone},
     {{1, 12}, kNone},
     {{1, 14}, kNone},
     {{1, 13}, kNone},
     {{1, 15}, kNone},
     {{1, 26}, kNone},
     {{1, 22}, kNone},
     {{1, 4}, kNone},
     {{1, 7}, kNone}},
    {{{2, 0}, kNone},
     {{2, 1}, kNone},
     {{3, 4}, {3, 5}},
     {{2, 6}, kNone},
     {{2, 11}, kNone},
     {{2, 12}, kNone},
     {{2, 13}, kNone},
     {{2, 14}, kNone},
     {{2, 9}, kNone},
     {{2, 10}, kNone},
     {{4, 3}, kNone},
     {{3, 3}, kNone},
     {{4, 2}, kNone},
     {{3, 2}, kNone},
     {{4, 1}, kNone},
     {{3, 1}, kNone},
     {{4, 0}, kNone},
     {{3, 0}, kNone}},
};

const char kHeader[] =
    "# Halvorne input bindings - managed by the launcher's\n"
    "# per-controller rebinding menu. Format: <dev>.<input>.<idx>=<field>\n"
    "#   dev:   kb (keyboard) | pad (controller, shared by all gamepads)\n"
    "#   field: key:<scancode> | button:<n> | axis+:<n> | axis-:<n> | none\n";

// The live table, meaningful only once Load has run for s_path. The path is kept as a copy, so the
// caller's string need not outlive the call.
Binding s_binds[kRuiN64Devices][kRuiN64Inputs][kRuiN64Slots];
bool s_loaded;
std::string s_path;

const char *PathOr(const char *path) { return path && *path ? path : "input.cfg"; }

bool InRange(int device, int input, int slot) {
  return device >= 0 && device < kRuiN64Devices && input >= 0 && input < kRuiN64Inputs && slot >= 0 &&
         slot < kRuiN64Slots;
}

// The text is built from the table alone, so comments and unknown lines of the old file are not
// carried over, and bindings still at their defaults are written out too.
void Write() {
  std::string text = kHeader;
  char line[96];
  for (int d = 0; d < kRuiN64Devices; d++)
    for (int i = 0; i < kRuiN64Inputs; i++)
      for (int s = 0; s < kRuiN64Slots; s++) {
        const Binding &b = s_binds[d][i][s];
        if (b.kind == 0) continue;
        // The range test also keeps kFields from being indexed out of bounds, as rui_n64_binds_set
        // stores any kind it is given.
        if (b.kind > 0 && b.kind < 8)
          snprintf(line, sizeof(line), "%s.%s.%d=%s:%d\n", d ? "pad" : "kb", kNames[i], s, kFields[b.kind], b.code);
        else
          snprintf(line, sizeof(line), "%s.%s.%d=none\n", d ? "pad" : "kb", kNames[i], s);
        text += line;
      }
  rui_binds_replace(s_path.c_str(), text);
}

// "dev.INPUT.slot=value": false for any other line.
bool ParseLine(const std::string &line, int *device, int *input, int *slot, Binding *b) {
  // For "pad.Z.1=axis+:5" the result is device 1, input 2, slot 1 and binding {3, 5}. The outputs
  // may be partly filled when false is returned, so they count only on true.
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  const std::string name = line.substr(0, eq), value = line.substr(eq + 1);
  // The first dot ends the device and the last one starts the slot, so two separate dots are
  // required; "pad.Z" is refused.
  const size_t first = name.find('.'), last = name.rfind('.');
  if (first == std::string::npos || first == last) return false;
  const std::string dev = name.substr(0, first), in = name.substr(first + 1, last - first - 1),
                    idx = name.substr(last + 1);
  if (dev == "kb")
    *device = 0;
  else if (dev == "pad")
    *device = 1;
  else
    return false;
  *input = -1;
  for (int i = 0; i < kRuiN64Inputs; i++)
    if (in == kNames[i]) *input = i;
  if (*input < 0 || (idx != "0" && idx != "1")) return false;
  *slot = idx[0] - '0';
  // Handled before the colon test, which would refuse "none" because it carries no code.
  if (value == "none") {
    *b = kNone;
    return true;
  }
  const size_t colon = value.find(':');
  if (colon == std::string::npos) return false;
  const std::string field = value.substr(0, colon);
  // The matching index becomes the kind, so the order of kFields is part of the stored meaning.
  for (int k = 1; k < 8; k++)
    if (field == kFields[k]) {
      b->kind = k;
      return rui_binds_parse_int(value.substr(colon + 1), &b->code);
    }
  return false;
}

void Load(const char *path) {
  s_path = PathOr(path);
  // Set before the read, so a missing or unreadable file counts as loaded and later calls with
  // this path do not try it again.
  s_loaded = true;
  // Inputs the file does not mention keep these values, as does the whole table when the read
  // fails.
  memcpy(s_binds, kDefaults, sizeof(s_binds));
  std::vector<std::string> lines;
  if (rui_binds_read_lines(s_path.c_str(), &lines) != kAtomicFileReadOk) return;
  for (const std::string &line : lines) {
    if (line.empty() || line[0] == '#') continue;
    int device = 0, input = 0, slot = 0;
    Binding b = kNone;
    if (!ParseLine(line, &device, &input, &slot, &b)) continue;
    s_binds[device][input][slot] = b;
    // A slot 0 line drops the default of slot 1. With only "pad.Z.0=button:7" in the file, axis 5+
    // would otherwise stay bound to Z. A slot 1 line therefore has to come after its slot 0 line,
    // the order in which Write emits them.
    if (slot == 0) s_binds[device][input][1] = kNone;
  }
}

void Ready(const char *path) {
  // Paths are compared as text after the default name is filled in, so null and "input.cfg" mean
  // the same store. A file edited on disk under the same path is not noticed until
  // rui_n64_binds_init is called.
  if (!s_loaded || s_path != PathOr(path)) Load(path);
}

}  // namespace

const char *rui_n64_binds_input_name(int input) {
  return input >= 0 && input < kRuiN64Inputs ? kNames[input] : nullptr;
}

void rui_n64_binds_init(const char *path) { Load(path); }

void rui_n64_binds_get(const char *path, int device, int input, int slot, int *kind, int *code) {
  // Filled in first so that an out-of-range request still leaves "none" in the outputs; either
  // pointer may be null.
  if (kind) *kind = 0;
  if (code) *code = -1;
  Ready(path);
  if (!InRange(device, input, slot)) return;
  if (kind) *kind = s_binds[device][input][slot].kind;
  if (code) *code = s_binds[device][input][slot].code;
}

void rui_n64_binds_set(const char *path, int device, int input, int slot, int kind, int code) {
  Ready(path);
  if (!InRange(device, input, slot)) return;
  s_binds[device][input][slot] = {kind, code};
  Write();
}

void rui_n64_binds_reset_device(const char *path, int device) {
  Ready(path);
  if (device < 0 || device >= kRuiN64Devices) return;
  // Copies one device's block, leaving the other device's bindings as they are.
  memcpy(s_binds[device], kDefaults[device], sizeof(s_binds[device]));
  Write();
}

void rui_n64_binds_label(int kind, int code, char *out, size_t size) {
  static const char *const kButtons[15] = {"A",  "B",  "X",  "Y",        "Back",       "Guide",      "Start",
                                           "L3", "R3", "LB", "RB",       "D-Pad Up",   "D-Pad Down", "D-Pad Left",
                                           "D-Pad Right"};
  static const char *const kAxisPlus[6] = {"L-Stick Right", "L-Stick Down", "R-Stick Right", "R-Stick Down", "LT", "RT"};
  static const char *const kAxisMinus[6] = {"L-Stick Left", "L-Stick Up", "R-Stick Left", "R-Stick Up", "LT", "RT"};
  if (!out || size == 0) return;
  // Bounds for the tables above: 15 buttons and 6 axes. A code outside them gets the generic word,
  // so button 20 reads "Button". Axes 4 and 5 read LT and RT for either sign.
  const bool small = code >= 0 && code < 15, axis = code >= 0 && code < 6;
  switch (kind) {
    case 1: {
      const char *name = launcher_platform_scancode_name(code);
      if (*name)
        snprintf(out, size, "%s", name);
      else
        snprintf(out, size, "Key %d", code);
      break;
    }
    case 2: snprintf(out, size, "%s", small ? kButtons[code] : "Button"); break;
    case 3: snprintf(out, size, "%s", axis ? kAxisPlus[code] : "Axis+"); break;
    case 4: snprintf(out, size, "%s", axis ? kAxisMinus[code] : "Axis-"); break;
    case 5: snprintf(out, size, "Btn %d", code); break;
    case 6: snprintf(out, size, "Axis %d+", code); break;
    case 7: snprintf(out, size, "Axis %d-", code); break;
    default: snprintf(out, size, "\xE2\x80\x94"); break;
  }
}
