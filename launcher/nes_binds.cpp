/*
 * Keeps the NES key bindings in memory and in step with keybinds.ini. Load puts the built-in
 * defaults in place, lays the file's lines over them and adds absent camera keys to the file; a
 * missing file is created from the defaults instead. Apart from the Zapper setter, the getters and
 * setters pass through Ready, which calls Load when nothing was loaded yet or another path is
 * given. Setters change the static state first and then write just their own lines, so later reads
 * need no file access.
 */
#include "launcher/nes_binds.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/atomic_file.h"
#include "host/keybinds.h"
#include "host/util.h"
#include "launcher/binds_text.h"
#include "launcher/launcher_binds.h"

namespace {

const char *const kButtons[kRuiNesButtons] = {"up", "down", "left", "right", "a", "b", "start", "select"};
// Columns follow kButtons, so 82, the SDL scancode of the Up arrow, belongs to "up". Players 3 and
// 4 have no row: code that indexes this table must keep the player index below 2.
const int kDefaultKeys[2][kRuiNesButtons] = {{82, 81, 80, 79, 29, 27, 40, 49}, {26, 22, 4, 7, 14, 15, 49, 229}};
const char *const kCameraNames[kRuiNesCameraKeys] = {"look_up",  "look_down",      "look_left",     "look_right",
                                                     "roll_left", "roll_right",    "zoom_in",       "zoom_out",
                                                     "sprite_smaller", "sprite_larger", "reset", "toggle"};
const int kCameraDefaults[kRuiNesCameraKeys] = {96, 90, 92, 94, 95, 97, 87, 86, 89, 91, 93, 98};

int s_keys[kRuiNesPlayers][kRuiNesButtons];
int s_mouse = 1, s_crosshair = 1;
int s_camera[kRuiNesCameraKeys];
bool s_loaded;
std::string s_path;

void Defaults() {
  // The default table covers two of the four players, so everything is cleared first; the copy
  // then takes the size of the smaller table and leaves players 3 and 4 at 0, unbound.
  memset(s_keys, 0, sizeof(s_keys));
  memcpy(s_keys, kDefaultKeys, sizeof(kDefaultKeys));
  s_mouse = s_crosshair = 1;
  memcpy(s_camera, kCameraDefaults, sizeof(s_camera));
}

std::string Section(int player) { return "player" + std::to_string(player + 1); }

// Writes to s_path, so callers go through Ready or Load first; otherwise the line would land in
// the file of an earlier path.
void WriteKey(const std::string &section, const char *name, int code) {
  launcher_ini_kv_write(s_path.c_str(), section.c_str(), name, rui_binds_scancode_name(code).c_str());
}

// Builds the text from the static state, so Defaults has to run before it. Players 3 and 4 get no
// section here; theirs is written when a key is set or reset.
void WriteDefaultFile() {
  std::string t =
      "# NES Controller Keybinds\n"
      "# Edit key names to customize. Use SDL key names.\n"
      "# Common keys: Z, X, Tab, Return, Up, Down, Left, Right\n"
      "# A, B, C, ..., W, S, D, K, L, Space, Left Shift, Right Shift\n"
      "\n";
  static const int kFileOrder[kRuiNesButtons] = {4, 5, 7, 6, 0, 1, 2, 3};  // a, b, select, start, up, ...
  for (int p = 0; p < 2; p++) {
    t += "[" + Section(p) + "]\n";
    for (int b : kFileOrder) t += std::string(kButtons[b]) + " = " + rui_binds_scancode_name(s_keys[p][b]) + "\n";
    t += "\n";
  }
  t += "[zapper]\n"
       "# Mouse as the Zapper light gun (default on for Zapper games):\n"
       "# left click = trigger, mouse position = aim.  Set false to disable.\n";
  t += std::string("mouse = ") + (s_mouse ? "true" : "false") + "\n";
  t += "# Show a crosshair at the aim point (and hide the OS cursor).\n";
  t += std::string("crosshair = ") + (s_crosshair ? "true" : "false") + "\n\n";
  t += "[camera]\n"
       "# Optional Voxel/3D camera keys. Gamepad look defaults to the right stick.\n";
  for (int i = 0; i < kRuiNesCameraKeys; i++)
    t += std::string(kCameraNames[i]) + " = " + rui_binds_scancode_name(s_camera[i]) + "\n";
  t += "\n"
       "# Gamepad bindings (SDL game-controller button names).\n"
       "# Values may list multiple buttons separated by commas, e.g. \"a, b\".\n"
       "# Valid names: a b x y back start guide leftshoulder rightshoulder\n"
       "#   leftstick rightstick dpup dpdown dpleft dpright (use \"none\" to unbind).\n"
       "# deadzone: left-stick threshold 0-32767.  analog: stick also moves the d-pad.\n"
       "# Names are positional (a=bottom, b=right, x=left, y=top on an Xbox pad).\n"
       "\n";
  // The gamepad sections are fixed text: Load has no entry for them in kSections and passes over
  // their lines.
  for (int n = 1; n <= 2; n++)
    t += "[gamepad" + std::to_string(n) +
         "]\n"
         "a = a,b\n"
         "b = x,y\n"
         "select = back\n"
         "start = start\n"
         "up = dpup\n"
         "down = dpdown\n"
         "left = dpleft\n"
         "right = dpright\n"
         "deadzone = 16000\n"
         "analog = true\n"
         "\n";
  rui_binds_replace(s_path.c_str(), t);
}

bool Truthy(const std::string &value) {
  const std::string v = rui_binds_lower(value);
  return v == "1" || v == "yes" || v == "true";
}

void Load(const char *path) {
  s_path = path ? path : "";
  // Set before the file is read, so a file that cannot be read leaves the defaults in use and is
  // not tried again until the path changes or rui_nes_binds_init is called.
  s_loaded = true;
  Defaults();
  std::vector<std::string> lines;
  const int why = rui_binds_read_lines(s_path.c_str(), &lines);
  if (why == kAtomicFileReadMissing) {
    WriteDefaultFile();
    return;
  }
  if (why != kAtomicFileReadOk) return;
  // Lines are read as launcher_ini_kv_write reads them (ConfigLineRead):
  // every section of a name counts (case ignored) and the last live line of
  // a key, the one the writer replaces. A value is the rest of its line, so
  // a key named with a '#' ("Keypad #") reads back.
  enum { kNone = -1, kZapper = 4, kCamera = 5 };
  // The order ties in with the enum and s_keys: indices 0 to 3 are the player rows, 4 is kZapper
  // and 5 is kCamera.
  static const char *const kSections[6] = {"player1", "player2", "player3", "player4", "zapper", "camera"};
  bool seen_camera[kRuiNesCameraKeys] = {};
  int section = kNone;
  for (const std::string &raw : lines) {
    const ConfigLine line = ConfigLineRead(raw.data(), raw.size());
    if (line.kind == kConfigLineHeader) {
      // Cleared before the search, so lines under a header not listed here, such as [gamepad1],
      // are skipped instead of counting for the section before it.
      section = kNone;
      for (int i = 0; i < 6; i++)
        if (ConfigLineIsSection(line, kSections[i])) section = i;
      continue;
    }
    if (section == kNone || line.kind != kConfigLineKey) continue;
    const std::string value(line.raw_value, line.raw_value_size);
    if (section < kRuiNesPlayers) {
      for (int b = 0; b < kRuiNesButtons; b++)
        if (ConfigLineIsKey(line, kButtons[b])) s_keys[section][b] = (int)keybinds_key_from_name(value.c_str());
    } else if (section == kZapper) {
      if (ConfigLineIsKey(line, "mouse")) s_mouse = Truthy(value);
      if (ConfigLineIsKey(line, "crosshair")) s_crosshair = Truthy(value);
    } else {
      for (int i = 0; i < kRuiNesCameraKeys; i++)
        if (ConfigLineIsKey(line, kCameraNames[i])) {
          // Marked whatever value the line holds, so a camera key the player unbound is not put
          // back to its default below.
          seen_camera[i] = true;
          s_camera[i] = (int)keybinds_key_from_name(value.c_str());
        }
    }
  }
  // Camera keys absent from the file are added with their defaults. Absent player keys keep their
  // defaults in memory only.
  for (int i = 0; i < kRuiNesCameraKeys; i++)
    if (!seen_camera[i]) WriteKey("camera", kCameraNames[i], s_camera[i]);
}

void Ready(const char *path) {
  // s_loaded is needed besides the path: s_path starts empty and would match a null or empty path
  // before anything was loaded.
  if (!s_loaded || s_path != (path ? path : "")) Load(path);
}

}  // namespace

void rui_nes_binds_init(const char *path) { Load(path); }

int rui_nes_binds_get(const char *path, int player, int button) {
  Ready(path);
  return player >= 0 && player < kRuiNesPlayers && button >= 0 && button < kRuiNesButtons ? s_keys[player][button]
                                                                                         : 0;
}

void rui_nes_binds_set(const char *path, int player, int button, int code) {
  Ready(path);
  if (player < 0 || player >= kRuiNesPlayers || button < 0 || button >= kRuiNesButtons) return;
  s_keys[player][button] = code;
  WriteKey(Section(player), kButtons[button], code);
}

void rui_nes_binds_reset(const char *path, int player) {
  Ready(path);
  if (player < 0 || player >= kRuiNesPlayers) return;
  for (int b = 0; b < kRuiNesButtons; b++) {
    // kDefaultKeys has no rows for players 3 and 4, so the test keeps the index inside the table
    // and gives them 0.
    s_keys[player][b] = player < 2 ? kDefaultKeys[player][b] : 0;
    WriteKey(Section(player), kButtons[b], s_keys[player][b]);
  }
}

void rui_nes_zapper_get(const char *path, int *mouse, int *crosshair) {
  Ready(path);
  if (mouse) *mouse = s_mouse;
  if (crosshair) *crosshair = s_crosshair;
}

void rui_nes_zapper_set(const char *path, int mouse, int crosshair) {
  s_mouse = mouse != 0;
  s_crosshair = crosshair != 0;
  // Written to the path argument and not through WriteKey, because without Ready s_path may be
  // empty or name another file.
  launcher_ini_kv_write(path, "zapper", "mouse", s_mouse ? "true" : "false");
  launcher_ini_kv_write(path, "zapper", "crosshair", s_crosshair ? "true" : "false");
}

int rui_nes_camera_bind_get(const char *path, int index) {
  Ready(path);
  return index >= 0 && index < kRuiNesCameraKeys ? s_camera[index] : 0;
}

void rui_nes_camera_bind_set(const char *path, int index, int code) {
  Ready(path);
  if (index < 0 || index >= kRuiNesCameraKeys) return;
  s_camera[index] = code;
  WriteKey("camera", kCameraNames[index], code);
}

void rui_nes_camera_bind_reset(const char *path) {
  Ready(path);
  for (int i = 0; i < kRuiNesCameraKeys; i++) {
    s_camera[i] = kCameraDefaults[i];
    WriteKey("camera", kCameraNames[i], s_camera[i]);
  }
}
