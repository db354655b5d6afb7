/*
 * Connects the launcher's binding screen to the key and pad stores of the consoles and to
 * config.ini. launcher_binds_load records the paths, opens the store that fits the profile and
 * fills the label cells of the model; the later calls change a store and then refresh the labels
 * they affect. Profiles without a store of their own share the keyboard store, and the rest branch
 * to the functions with Other in their names. Pad data is kept per GUID, so a player needs a
 * chosen pad before a profile can be read or saved. Most state lives in the model, but the two
 * paths and the profile id are globals set by the load, which therefore has to come first.
 */
#include "launcher/launcher_binds.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "host/atomic_file.h"
#include "host/util.h"
#include "launcher/binds_text.h"
#include "launcher/gb_binds.h"
#include "launcher/genesis_binds.h"
#include "launcher/keybinds.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_model_internal.h"
#include "launcher/launcher_model_media.h"
#include "launcher/launcher_platform_sdl3.h"
#include "launcher/n64_binds.h"
#include "launcher/n64_pad_binds.h"
#include "launcher/nes_binds.h"
#include "launcher/pad_binds.h"
#include "launcher/psx_binds.h"
#include "launcher/psx_pad_binds.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

// Returns the line's size when nothing but blanks follows, which HasText uses to recognise an
// empty line.
size_t SkipBlanks(const std::string &line, size_t at) {
  while (at < line.size() && Blank(line[at])) at++;
  return at;
}

// The text without control characters.
std::string WithoutControls(const char *text) {
  // Line breaks are dropped with the other control characters, so a value cannot start a second
  // line in the file. The cast keeps bytes from 0x80 up, so UTF-8 text passes unchanged. Null
  // gives an empty string.
  std::string out;
  for (const char *p = text ? text : ""; *p; p++)
    if ((unsigned char)*p >= 0x20 && *p != 0x7f) out += *p;
  return out;
}

ConfigLine ReadLine(const std::string &line) { return ConfigLineRead(line.data(), line.size()); }

// Lines are read as the desktop host reads them (ConfigLineRead).
bool IsSection(const std::string &line, const std::string &section) {
  return ConfigLineIsSection(ReadLine(line), section.c_str());
}

bool IsHeader(const std::string &line) { return ReadLine(line).kind == kConfigLineHeader; }

bool IsLiveKey(const std::string &line, const std::string &key) { return ConfigLineIsKey(ReadLine(line), key.c_str()); }

bool HasText(const std::string &line) { return SkipBlanks(line, 0) < line.size(); }

}  // namespace

// Sets one key in one section and leaves the other settings as they are. Returns 0 with the file
// untouched when a name is empty, the text is too long, the reader would not recognise the result,
// or an existing file cannot be read. A missing file counts as empty and is created.
int launcher_ini_kv_write(const char *path, const char *section_text, const char *key_text, const char *value_text) {
  if (!path || !*path) return 0;
  const std::string section = WithoutControls(section_text);
  const std::string key = WithoutControls(key_text);
  const std::string value = WithoutControls(value_text);
  if (section.empty() || key.empty()) return 0;
  const std::string entry = key + " = " + value;
  const std::string header = "[" + section + "]";
  // A line or header that does not fit is not cut: a cut value is another value.
  if (entry.size() > 767 || header.size() > 95) return 0;
  // Nor is a name the reader would not find again (a '#', a '=' in the key,
  // blanks around it): each write would add another copy.
  if (!IsSection(header, section) || !IsLiveKey(entry, key)) return 0;

  std::vector<std::string> lines;
  int why = kAtomicFileReadOk;
  size_t size = 0;
  char *data = atomic_file_read_whole(path, kLauncherIniFileLimit, &size, &why);
  if (data) {
    const char *cursor = data, *p;
    size_t n = 0;
    while ((p = ConfigNextLine(&cursor, data + size, &n)) != nullptr) lines.emplace_back(p, n);
    free(data);
  } else if (why != kAtomicFileReadMissing) {
    return 0;  // there, but unreadable: never replace it
  }

  // The key takes the place of the copy the reader takes (ConfigKeyLine), as
  // in the desktop host's writer; every other live copy in a section of that
  // name goes.
  std::vector<std::string_view> views(lines.begin(), lines.end());
  // The views point into lines, so the target has to be found before lines is changed. From here
  // on only the index is used.
  const long target = ConfigKeyLine(views.data(), views.size(), section.c_str(), key.c_str());
  // Without a target, head stops at the first section of that name, or at the end when there is
  // none. With a target the loop does not run.
  size_t head = 0;
  while (target < 0 && head < lines.size() && !IsSection(lines[head], section)) head++;
  if (target >= 0) {
    std::vector<std::string> kept;
    bool inside = false;
    for (size_t i = 0; i < lines.size(); i++) {
      // The state changes only at headers, so a section that appears twice is cleaned in both
      // places while the same key in other sections stays.
      if (IsHeader(lines[i])) inside = IsSection(lines[i], section);
      if ((long)i == target)
        kept.push_back(entry);
      else if (!(inside && IsLiveKey(lines[i], key)))
        kept.push_back(std::move(lines[i]));
    }
    lines = std::move(kept);
  } else if (head < lines.size()) {
    // After the last line with text of the first section of that name, so
    // blank lines that close the section stay after it.
    size_t after = head + 1;
    for (size_t i = head + 1; i < lines.size() && !IsHeader(lines[i]); i++)
      if (HasText(lines[i])) after = i + 1;
    lines.insert(lines.begin() + (std::ptrdiff_t)after, entry);
  } else {
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.push_back(header);
    lines.push_back(entry);
  }

  std::string text;
  // Each line gets a newline, so a file whose last line had none ends with one after the rewrite.
  for (const std::string &line : lines) {
    text += line;
    text += '\n';
  }
  return atomic_file_write(path, text.data(), text.size(), 0666);
}

// ---- Binding stores facade

namespace {

std::string g_launcher_config_path;
std::string g_launcher_keybinds_path;

const char *const kUnbound = "(unbound)";

// Keyboard-store row of each screen button.
const int kKbIndexSnes[12] = {8, 9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7};
// The store's order is a, b, x, y, l, r, start, select, up, down, left, right. The GBA screen has
// no X and Y, so its list leaves out 2 and 3: screen button 6 goes to row 4, which is l.
const int kGbaKbIndex[10] = {8, 9, 10, 11, 0, 1, 4, 5, 6, 7};

// The SNES gamepad map: twelve tokens in the config order Up, Down, Left,
// Right, Select, Start, A, B, X, Y, L, R.
enum { kMapTokens = 12, kTokenMax = 47 };
using PadMap = std::vector<std::string>;
// The labels on the pad are crossed on purpose of position: the map's A entry holds token B and
// its X entry holds token Y.
const char *const kSnesDefaultMap[kMapTokens] = {"DpadUp", "DpadDown", "DpadLeft", "DpadRight", "Back", "Start",
                                                 "B",      "A",        "Y",        "X",         "Lb",   "Rb"};
// Index is the screen button, value the place in the map. Screen button 4, A, uses place 6, whose
// default token is B; the last two, Start and Select, use places 5 and 4.
const int kSnesUiToGamepadConfig[kMapTokens] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 5, 4};
// Token of each SDL gamepad button 0..14.
const char *const kPadButtonTokens[15] = {"A",  "B",  "X",      "Y",        "Back",     "Guide",    "Start",    "L3",
                                          "R3", "Lb", "Rb", "DpadUp", "DpadDown", "DpadLeft", "DpadRight"};
struct TokenLabel {
  const char *token;
  const char *label;
};
// Two spellings can share a label, as Lb and L1 do. Tokens that are not listed, such as A or X,
// are shown as they are.
const TokenLabel kPadTokenLabels[] = {
    {"DpadUp", "D-Pad Up"}, {"DpadDown", "D-Pad Down"}, {"DpadLeft", "D-Pad Left"}, {"DpadRight", "D-Pad Right"},
    {"Back", "Back"},       {"Guide", "Guide"},         {"Start", "Start"},         {"L1", "L1"},
    {"Lb", "L1"},           {"R1", "R1"},               {"Rb", "R1"},               {"L2", "L2"},
    {"R2", "R2"},           {"L3", "L3"},               {"R3", "R3"},
};

// [KeyMap] key of each hotkey, with the label shown before config.ini is read.
struct HotkeyRow {
  const char *key;
  const char *default_label;
};
// The position is the hotkey number that callers pass and the index into hotkey_labels.
// kMenuHotkeys refers to rows 14 and 15 by number, so a row inserted before them has to be
// reflected there.
const HotkeyRow kHotkeyKey[18] = {
    {"Fullscreen", "Alt+Return"}, {"Reset", "Ctrl+R"},        {"Pause", "Shift+P"},    {"PauseDimmed", "P"},
    {"Turbo", "Tab"},             {"WindowBigger", ""},       {"WindowSmaller", ""},   {"VolumeUp", "Keypad +"},
    {"VolumeDown", "Keypad -"},   {"DisplayPerf", "F"},       {"ToggleRenderer", "R"}, {"SolarBrighter", ""},
    {"SolarDimmer", ""},          {"SolarLive", ""},          {"Rewind", "F8"},        {"SaveStateMenu", "F7"},
    {"OpenLauncher", "Ctrl+L"},   {"TurboToggle", "F9"},
};

const char *ConfigPath() { return g_launcher_config_path.empty() ? "config.ini" : g_launcher_config_path.c_str(); }

bool IsProfile(const LauncherModel *m, const char *id) {
  return m && m->profile && m->profile->id && strcmp(m->profile->id, id) == 0;
}

// Profiles without a store of their own bind keys through the keyboard store.
bool UsesKeyboardStore(const LauncherModel *m) {
  // False also covers a missing model or profile. Callers then take the branch for the other
  // stores, whose functions test m for null themselves.
  if (!m || !m->profile || !m->profile->id) return false;
  for (const char *own : {"psx", "n64", "nes", "genesis", "gb", "gbc"})
    if (strcmp(m->profile->id, own) == 0) return false;
  return true;
}

// The keyboard-store rows of the profile's buttons; their count in *count.
const int *KeyboardRows(const LauncherModel *m, int *count) {
  // The model must have a profile here, which callers ensure by asking UsesKeyboardStore first.
  // The count is the smaller of the profile's buttons and the table's length, so rows is not read
  // past its end.
  const bool gba = IsProfile(m, "gba");
  const int rows = gba ? 10 : 12;
  *count = m->profile->button_count < rows ? m->profile->button_count : rows;
  return gba ? kGbaKbIndex : kKbIndexSnes;
}

template <size_t N>
void SetLabel(char (&cell)[N], const std::string &text) {
  // The size comes from the array's type, so longer text is cut to fit and stays terminated. The
  // text is passed as an argument and not as the format, so a '%' in a key name is harmless.
  snprintf(cell, N, "%s", text.c_str());
}

std::string KeyLabel(int code) {
  // Codes 513 to 517 are mouse buttons: 514 shows Mouse2. Codes of 0 or below, and codes for which
  // the platform has no name, show as unbound.
  if (code >= 513 && code <= 517) return "Mouse" + std::to_string(code - 512);
  const char *name = code > 0 ? launcher_platform_scancode_name(code) : "";
  return *name ? name : kUnbound;
}

std::string PadLabel(const std::string &token) {
  if (token.empty()) return kUnbound;
  for (const TokenLabel &t : kPadTokenLabels)
    if (strcasecmp(t.token, token.c_str()) == 0) return t.label;
  return token;
}

// Equal but for letter case (a NUL inside name makes it another name).
bool SameName(const std::string &name, const char *want) {
  return name.size() == strlen(want) && strncasecmp(name.data(), want, name.size()) == 0;
}

// A trailing NUL is removed too, because strchr also matches the terminator of blanks.
std::string TrimRight(std::string s, const char *blanks) {
  while (!s.empty() && strchr(blanks, s.back())) s.pop_back();
  return s;
}

std::string TrimLeft(const std::string &s) { return s.substr(SkipBlanks(s, 0)); }

// The "key = value" lines of every section of config.ini named section (case
// ignored), in file order, read as the desktop host reads them
// (ConfigLineRead); each value is the whole rest of its line, a '#' and what
// follows it included. A file that cannot be read (missing, not a regular
// file, larger than the limit) has none.
std::vector<std::pair<std::string, std::string>> SectionEntries(const char *section) {
  std::vector<std::pair<std::string, std::string>> entries;
  size_t size = 0;
  // The file is read anew on each call and nothing is cached, so a lookup sees what
  // launcher_ini_kv_write has just stored.
  char *data = atomic_file_read_whole(ConfigPath(), kLauncherIniFileLimit, &size, nullptr);
  if (!data) return entries;
  bool inside = false;
  const char *cursor = data, *p;
  size_t n = 0;
  while ((p = ConfigNextLine(&cursor, data + size, &n)) != nullptr) {
    const ConfigLine line = ConfigLineRead(p, n);
    // Each header decides afresh, so lines from repeated sections of the same name end up in one
    // list.
    if (line.kind == kConfigLineHeader) inside = ConfigLineIsSection(line, section);
    if (inside && line.kind == kConfigLineKey)
      entries.emplace_back(std::string(line.name, line.name_size), std::string(line.raw_value, line.raw_value_size));
  }
  free(data);
  return entries;
}

// The first value of key in the section; false when there is none.
bool FindValue(const char *section, const std::string &key, std::string *value) {
  for (const auto &entry : SectionEntries(section))
    if (SameName(entry.first, key.c_str())) {
      *value = entry.second;
      return true;
    }
  return false;
}

// Index 0 gives Controls without a number; index 1 gives ControlsP2, so the number is the player
// as counted from 1.
std::string MapKey(int player_index) {
  return player_index == 0 ? "Controls" : "ControlsP" + std::to_string(player_index + 1);
}

// The player's gamepad map from [GamepadMap], the defaults where the value
// gives nothing.
PadMap ReadMap(int player_index) {
  PadMap map(kSnesDefaultMap, kSnesDefaultMap + kMapTokens);
  std::string value;
  if (!FindValue("GamepadMap", MapKey(player_index), &value)) return map;
  // A '#' starts a comment in this value, so it is cut off before the commas are counted.
  value = value.substr(0, value.find('#'));
  size_t at = 0;
  for (int i = 0; i < kMapTokens; i++) {
    // An empty place between commas unbinds that button, while places behind the last comma keep
    // their defaults. "DpadDown, , A" sets Up to DpadDown, leaves Down empty, sets Left to A and
    // keeps the other nine.
    const size_t comma = value.find(',', at);
    std::string piece = TrimRight(TrimLeft(value.substr(at, comma == std::string::npos ? std::string::npos : comma - at)), "\t\r ");
    map[i] = piece.substr(0, kTokenMax);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return map;
}

// The counterpart of ReadMap: all twelve places are written, an unbound one as nothing between its
// commas. Twelve tokens of 47 characters and eleven separators make 586, and "ControlsP8 = "
// brings that to 599, below the limit of 767 in launcher_ini_kv_write.
std::string JoinMap(const PadMap &map) {
  std::string out;
  for (int i = 0; i < kMapTokens; i++) out += (i ? ", " : "") + map[i];
  return out;
}

std::string ProfileSection(const char *guid) {
  char name[96];
  snprintf(name, sizeof(name), "Controller.%s", guid);
  return name;
}

// A key of the pad profile of guid; empty when there is none.
std::string ProfileGet(const char *guid, const char *key) {
  // An absent key and a key with an empty value look the same to callers. Deleting a profile
  // relies on this, as it empties the values and leaves the lines.
  std::string value;
  if (!guid || !*guid || !FindValue(ProfileSection(guid).c_str(), key, &value)) return "";
  return value;
}

void ProfileSet(const char *guid, const char *key, const char *value) {
  launcher_ini_kv_write(ConfigPath(), ProfileSection(guid).c_str(), key, value);
}

void ReloadOtherPlayer(LauncherModel *m, int player);

void ReloadPlayer(LauncherModel *m, int player) {
  if (!UsesKeyboardStore(m)) {
    ReloadOtherPlayer(m, player);
    return;
  }
  // The keyboard-store path does not check player, so callers must pass 1 to 8.
  const int p = player - 1;
  int count = 0;
  const int *rows = KeyboardRows(m, &count);
  // The loop runs over screen buttons and rows translates each to its column in the store; the
  // label cell is indexed by the screen button.
  for (int b = 0; b < count; b++) SetLabel(m->key_labels[p][b], KeyLabel(recompui_keybinds_get_button(player, rows[b])));
  if (!IsProfile(m, "snes")) return;
  const PadMap map = ReadMap(p);
  // The labels come from the map in config.ini and not from the model, so they show what was
  // really stored.
  for (int i = 0; i < kMapTokens; i++) SetLabel(m->pad_labels[p][i], PadLabel(map[kSnesUiToGamepadConfig[i]]));
}

// The pad-profile operations need the SNES, a player 1..8 and its GUID.
const char *SnesGuid(const LauncherModel *m, int player) {
  if (!IsProfile(m, "snes") || player < 1 || player > 8 || !m->settings.player_pad_guid[player - 1][0]) return nullptr;
  return m->settings.player_pad_guid[player - 1];
}

// A text field of a pad row, which need not be terminated.
template <size_t N>
std::string RowText(const char (&field)[N]) {
  return std::string(field, strnlen(field, N));
}

// The pad is held by a gamepad player other than player among the first players.
bool HeldByOther(const LauncherModel *m, int players, int player, uint32_t instance_id) {
  for (int q = 0; q < players; q++)
    if (q != player && m->settings.player_source[q] == 2 &&
        m->settings.player_pad_instance1[q] == (int32_t)(instance_id + 1))
      return true;
  return false;
}

// The store's file: the keybinds path, else the store's default name.
const char *StorePath(const char *fallback) {
  return g_launcher_keybinds_path.empty() ? fallback : g_launcher_keybinds_path.c_str();
}

// The profile of the last load, for the operations that take no model.
std::string g_launcher_profile_id;

void OpenStore(LauncherModel *m) {
  char pads[1024];
  // Kept as a copy, so the calls without a model can still tell which store is open.
  g_launcher_profile_id = m->profile && m->profile->id ? m->profile->id : "";
  if (IsProfile(m, "psx")) {
    rui_psx_binds_init(StorePath("keybinds.ini"));
    // The pad bindings live in input.ini next to the key file, whatever name the key file itself
    // has.
    rui_pad_binds_sibling_path(StorePath("keybinds.ini"), "input.ini", pads, sizeof(pads));
    rui_psx_pad_binds_init(pads);
    // The pad store has to be open before this, because the names are looked up in it.
    launcher_binds_hydrate_psx_pad_names(m);
  } else if (IsProfile(m, "n64")) {
    rui_n64_binds_init(StorePath("input.cfg"));
    rui_pad_binds_sibling_path(StorePath("input.cfg"), "input.ini", pads, sizeof(pads));
    rui_n64_pad_binds_init(pads);
  } else if (IsProfile(m, "nes")) {
    int mouse = 1, crosshair = 1;
    // When the bindings live in the settings, the NES file is neither opened nor read. A zapper
    // setting below 0 means off there; 0 and above mean on.
    if (m->bindings_in_settings) {
      mouse = m->settings.zapper_mouse_setting >= 0;
      crosshair = m->settings.zapper_crosshair_setting >= 0;
    } else {
      rui_nes_binds_init(StorePath("keybinds.ini"));
      rui_nes_zapper_get(StorePath("keybinds.ini"), &mouse, &crosshair);
    }
    m->zapper_mouse = mouse != 0;
    m->zapper_crosshair = crosshair != 0;
  } else if (IsProfile(m, "genesis")) {
    rui_genesis_binds_init(StorePath("settings.ini"));
  } else if (IsProfile(m, "gb") || IsProfile(m, "gbc")) {
    rui_gb_binds_init(StorePath("runtime_prefs.ini"));
  } else {
    // The SNES keyboard store always opens keybinds.ini in the working folder.
    recompui_keybinds_init(nullptr);
  }
}

void LoadHotkeyLabels(LauncherModel *m) {
  // The built-in labels are the starting point, so a hotkey that config.ini does not mention still
  // shows its key.
  for (int i = 0; i < 18; i++) SetLabel(m->hotkey_labels[i], kHotkeyKey[i].default_label);
  bool seen[18] = {};
  for (const auto &entry : SectionEntries("KeyMap"))
    for (int i = 0; i < 18; i++) {
      // The first line of a key decides; later copies are ignored, even when the first one is
      // empty and so reads as unbound.
      if (seen[i] || !SameName(entry.first, kHotkeyKey[i].key)) continue;
      seen[i] = true;
      const std::string value = TrimRight(entry.second.substr(0, entry.second.find('#')), " \t\r\n");
      const bool unbound = value.empty() || strcasecmp(value.c_str(), "None") == 0 ||
                           strcasecmp(value.c_str(), kUnbound) == 0;
      SetLabel(m->hotkey_labels[i], unbound ? kUnbound : value);
    }
}

// The keys of the save-state slots: [KeyMap] Load and Save list one key per
// slot, separated by commas (every line of either key binds). Without a line
// the host's defaults hold. As in the host, a slot key that the state menu
// or rewind also has gives way to it.
const char *const kSlotKeyRows[2] = {"Save", "Load"};
const char *const kSlotKeyDefaults[2][kLauncherSlotKeys] = {
    {"Shift+F1", "Shift+F2", "Shift+F3", "Shift+F4", "Shift+F5", "Shift+F6", "Shift+F7", "Shift+F8", "Shift+F9",
     "Shift+F10"},
    {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10"},
};
const int kMenuHotkeys[] = {14, 15};  // Rewind, Save states menu

// Two passes: the first gathers the keys that config.ini lists for each slot, the second adds the
// defaults and drops keys the menu hotkeys use. LoadHotkeyLabels must have run before, since the
// second pass compares against its labels.
void LoadSlotKeyLabels(LauncherModel *m) {
  memset(m->slot_key_labels, 0, sizeof(m->slot_key_labels));
  if (!IsProfile(m, "snes")) return;
  std::string keys[2][kLauncherSlotKeys];
  bool listed[2] = {};
  for (const auto &entry : SectionEntries("KeyMap"))
    for (int kind = 0; kind < 2; kind++) {
      if (!SameName(entry.first, kSlotKeyRows[kind])) continue;
      // Set as soon as a line exists, even an empty one, so a user who clears the list does not
      // get the defaults back.
      listed[kind] = true;
      const std::string list = entry.second.substr(0, entry.second.find('#'));
      size_t at = 0;
      // The n-th place belongs to slot n, and an empty or None place still uses up its slot: "F1,
      // None, F3" fills slots 0 and 2. After the last piece, at passes list.size() and the loop
      // ends.
      for (int slot = 0; slot < kLauncherSlotKeys && at <= list.size(); slot++) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        std::string key = TrimRight(TrimLeft(list.substr(at, comma - at)), " \t\r\n");
        at = comma + 1;
        if (key.empty() || strcasecmp(key.c_str(), "None") == 0 || key == kUnbound) continue;
        // Several lines may give a slot several keys. They are parted by a newline here because
        // text taken from a single line has none.
        keys[kind][slot] += (keys[kind][slot].empty() ? "" : "\n") + key;
      }
    }
  for (int kind = 0; kind < 2; kind++)
    for (int slot = 0; slot < kLauncherSlotKeys; slot++) {
      // Defaults exist for ten slots; slots beyond that start empty.
      if (!listed[kind]) keys[kind][slot] = slot < 10 ? kSlotKeyDefaults[kind][slot] : "";
      std::string shown;
      size_t at = 0;
      while (at < keys[kind][slot].size()) {
        size_t end = keys[kind][slot].find('\n', at);
        if (end == std::string::npos) end = keys[kind][slot].size();
        const std::string key = keys[kind][slot].substr(at, end - at);
        at = end + 1;
        bool taken = false;
        // With the built-in labels, Rewind is F8 and the state menu F7, so the default Load keys
        // of slots 6 and 7 are dropped and those two cells stay empty.
        for (int menu : kMenuHotkeys) taken = taken || strcasecmp(m->hotkey_labels[menu], key.c_str()) == 0;
        if (!taken) shown += (shown.empty() ? "" : ", ") + key;
      }
      SetLabel(m->slot_key_labels[kind][slot], shown);
    }
}

void SetOtherButton(LauncherModel *m, int player, int button, int key_code);
void SetOtherPadButton(LauncherModel *m, int player, int button, int kind, int index, int direction);
void ResetOtherPlayer(LauncherModel *m, int player);

}  // namespace

void launcher_binds_load(LauncherModel *m, const char *config_path, const char *keybinds_path) {
  // The paths are stored even when there is no model. Null becomes empty, which makes ConfigPath
  // and StorePath fall back to their default names.
  g_launcher_config_path = config_path ? config_path : "";
  g_launcher_keybinds_path = keybinds_path ? keybinds_path : "";
  if (!m) return;
  // The order matters: the store has to be open before its labels are read, and the slot keys need
  // the hotkey labels.
  OpenStore(m);
  launcher_binds_refresh(m);
  launcher_binds_refresh_camera(m);
  LoadHotkeyLabels(m);
  LoadSlotKeyLabels(m);
}

void launcher_binds_refresh(LauncherModel *m) {
  for (int player = 1; player <= 8; player++) ReloadPlayer(m, player);
}

// For the keyboard store the key changes in memory, the whole file is saved and one label is
// updated. A key that another button already uses stays there as well, so no other label has to
// change.
void launcher_binds_set_button(LauncherModel *m, int player, int button, int key_code) {
  if (!UsesKeyboardStore(m)) {
    SetOtherButton(m, player, button, key_code);
    return;
  }
  if (player < 1 || player > 8) return;
  int count = 0;
  const int *rows = KeyboardRows(m, &count);
  // count may be smaller than the table when the profile has fewer buttons, and such buttons are
  // refused before rows is read.
  if (button < 0 || button >= count) return;
  recompui_keybinds_set_button(player, rows[button], key_code);
  recompui_keybinds_save();
  SetLabel(m->key_labels[player - 1][button], KeyLabel(key_code));
}

void launcher_binds_set_pad_button(LauncherModel *m, int player, int button, int kind, int index, int direction) {
  if (!UsesKeyboardStore(m)) {
    SetOtherPadButton(m, player, button, kind, index, direction);
    return;
  }
  if (!IsProfile(m, "snes") || player < 1 || player > 8 || button < 0 || button >= kMapTokens) return;
  const char *token = "";
  // Kind 0 leaves the token empty, which unbinds. Of the axes only 4 and 5 in the positive
  // direction have a token, L2 and R2. Anything else returns before the file is touched, so an
  // unsupported input does not erase the old binding.
  if (kind == 1 && index >= 0 && index <= 14)
    token = kPadButtonTokens[index];
  else if (kind == 2 && direction >= 0 && (index == 4 || index == 5))
    token = index == 4 ? "L2" : "R2";
  else if (kind != 0)
    return;
  // The map is one line for all twelve buttons, so it is read, changed in one place and written
  // whole. A player without a line starts from the defaults and gets a complete line.
  PadMap map = ReadMap(player - 1);
  map[kSnesUiToGamepadConfig[button]] = token;
  launcher_ini_kv_write(ConfigPath(), "GamepadMap", MapKey(player - 1).c_str(), JoinMap(map).c_str());
  SetLabel(m->pad_labels[player - 1][button], PadLabel(token));
}

void launcher_binds_reset_player(LauncherModel *m, int player) {
  if (!UsesKeyboardStore(m)) {
    ResetOtherPlayer(m, player);
    return;
  }
  if (player < 1 || player > 8) return;
  recompui_keybinds_reset_player(player);
  recompui_keybinds_save();
  // Only the SNES has a pad map in config.ini; for other keyboard-store profiles a reset concerns
  // the keys alone.
  if (IsProfile(m, "snes")) {
    const PadMap defaults(kSnesDefaultMap, kSnesDefaultMap + kMapTokens);
    launcher_ini_kv_write(ConfigPath(), "GamepadMap", MapKey(player - 1).c_str(), JoinMap(defaults).c_str());
  }
  // The labels are read back from the stores, so the key and pad columns are refreshed in one
  // step.
  ReloadPlayer(m, player);
}

void launcher_binds_set_hotkey(LauncherModel *m, int hotkey, int keycode, int modifiers) {
  if (!m || !m->profile || !m->profile->id || hotkey < 0 || hotkey > 17) return;
  std::string text = "None";
  // Key code 0, or a key without a name, leaves the text at None, which is written to the file and
  // shown as unbound.
  const char *name = keycode != 0 ? launcher_platform_key_name(keycode) : "";
  if (*name) {
    // Each mask covers the left and right key of a modifier, and the order of the prefixes is
    // fixed. Modifiers 0x0041 with the key R give Ctrl+Shift+R.
    text = std::string(modifiers & 0x00C0 ? "Ctrl+" : "") + (modifiers & 0x0300 ? "Alt+" : "") +
           (modifiers & 0x0003 ? "Shift+" : "") + name;
    text = text.substr(0, 63);
  }
  launcher_ini_kv_write(ConfigPath(), "KeyMap", kHotkeyKey[hotkey].key, text.c_str());
  SetLabel(m->hotkey_labels[hotkey], text == "None" ? kUnbound : text);
}

// Matches the players' gamepad settings to the connected pads in three passes: pads for players
// without a GUID, live instances for players with one, then names. The order matters, because a
// player who gets a GUID in the first pass takes part in the other two. With no pads the first two
// passes are skipped, so instances stay as they were and only stored names are filled in.
void launcher_binds_hydrate_snes_pad_names(LauncherModel *m, const LauncherGamepadInfo *pads, int count) {
  if (!IsProfile(m, "snes")) return;
  if (!pads || count < 0) count = 0;
  const int players = lm_clamp(m->player_count, 0, 8);
  RecompLauncherCSettings &s = m->settings;
  // Gamepad players without a GUID take the first free pad that has one.
  for (int p = 0; count > 0 && p < players; p++) {
    if (s.player_source[p] != 2 || s.player_pad_guid[p][0]) continue;
    for (int i = 0; i < count; i++) {
      // Pads without a GUID are passed over, since a profile could not be found for them again.
      if (!pads[i].guid[0] || HeldByOther(m, players, p, pads[i].instance_id)) continue;
      launcher_model_set_source(m, p, 2, (int)pads[i].instance_id, RowText(pads[i].name).c_str(),
                                RowText(pads[i].guid).c_str());
      // This runs after the source is set, because the profile is looked up by the GUID the player
      // now has. It expects the player counted from 1, hence p + 1.
      launcher_binds_apply_snes_pad_profile(m, p + 1);
      break;
    }
  }
  // Players with a GUID keep their pad while it is connected, else take a
  // free one with the same GUID.
  for (int p = 0; count > 0 && p < players; p++) {
    if (s.player_source[p] != 2 || !s.player_pad_guid[p][0]) continue;
    bool connected = false;
    for (int i = 0; i < count && !connected; i++) connected = s.player_pad_instance1[p] == (int32_t)(pads[i].instance_id + 1);
    if (connected) continue;
    // The stale instance is cleared first, so a player whose pad is gone ends with 0 unless a free
    // pad of the same GUID turns up below.
    s.player_pad_instance1[p] = 0;
    for (int i = 0; i < count; i++)
      if (RowText(pads[i].guid) == s.player_pad_guid[p] && !HeldByOther(m, players, p, pads[i].instance_id)) {
        s.player_pad_instance1[p] = (int32_t)(pads[i].instance_id + 1);
        m->player_pad_instance[p] = (int32_t)pads[i].instance_id;
        break;
      }
  }
  // Names: the profile's, else the first connected pad with that GUID.
  for (int p = 0; p < players; p++) {
    if (s.player_source[p] != 2 || !s.player_pad_guid[p][0]) continue;
    // A stored name wins over the one the pad reports, so a renamed pad keeps its name while
    // connected.
    const std::string name = ProfileGet(s.player_pad_guid[p], "Name");
    if (!name.empty()) {
      lm_copy_text(m->player_pad_name[p], name.c_str());
      continue;
    }
    for (int i = 0; i < count; i++)
      if (RowText(pads[i].guid) == s.player_pad_guid[p]) {
        lm_copy_text(m->player_pad_name[p], RowText(pads[i].name).c_str());
        m->player_pad_instance[p] = (int32_t)pads[i].instance_id;
        break;
      }
  }
}

// Copies the pad's profile to the player: its map goes into the player's line of [GamepadMap], the
// deadzone and name into the model. Without stored controls the player's present map stays.
void launcher_binds_apply_snes_pad_profile(LauncherModel *m, int player) {
  const char *guid = SnesGuid(m, player);
  if (!guid) return;
  const std::string controls = ProfileGet(guid, "Controls").substr(0, 767);
  if (!controls.empty())
    launcher_ini_kv_write(ConfigPath(), "GamepadMap", MapKey(player - 1).c_str(), controls.c_str());
  const std::string deadzone = ProfileGet(guid, "Deadzone");
  // An absent value gives 10. Otherwise the number is held to 0..100: 250 becomes 100, and text
  // without a number reads as 0.
  m->settings.player_deadzone[player - 1] =
      deadzone.empty() ? 10 : (int32_t)std::min(std::max(strtol(deadzone.c_str(), nullptr, 10), 0L), 100L);
  const std::string name = ProfileGet(guid, "Name");
  if (!name.empty()) lm_copy_text(m->player_pad_name[player - 1], name.c_str());
  ReloadPlayer(m, player);
}

void launcher_binds_save_snes_gamepad(LauncherModel *m, int player) {
  const char *guid = SnesGuid(m, player);
  if (!guid) return;
  // The player's map is stored after ReadMap has completed it, so the profile holds all twelve
  // places even if the player's own line was short.
  ProfileSet(guid, "Controls", JoinMap(ReadMap(player - 1)).c_str());
  ProfileSet(guid, "Deadzone", std::to_string(lm_clamp(m->settings.player_deadzone[player - 1], 0, 100)).c_str());
  if (m->player_pad_name[player - 1][0]) ProfileSet(guid, "Name", m->player_pad_name[player - 1]);
}

void launcher_binds_rename_snes_gamepad(LauncherModel *m, int player, const char *name) {
  const char *guid = SnesGuid(m, player);
  if (!guid || !name || !*name) return;
  ProfileSet(guid, "Name", name);
  ProfileSet(guid, "NameCustom", "1");
  lm_copy_text(m->player_pad_name[player - 1], name);
}

void launcher_binds_delete_snes_gamepad(LauncherModel *m, int player) {
  const char *guid = SnesGuid(m, player);
  if (!guid) return;
  // The lines stay in the file with empty values, which the lookups treat as absent. The player's
  // map and the model are not changed.
  ProfileSet(guid, "Controls", "");
  ProfileSet(guid, "Name", "");
  ProfileSet(guid, "NameCustom", "0");
  ProfileSet(guid, "Deadzone", "");
}

int launcher_binds_snes_profile_exists(const LauncherModel *m, int player) {
  const char *guid = SnesGuid(m, player);
  // Either a map or a name is enough; a deadzone alone does not count as a profile.
  return guid && (!ProfileGet(guid, "Controls").empty() || !ProfileGet(guid, "Name").empty());
}

// ---- The other consoles' stores

namespace {

bool IsGb(const LauncherModel *m) { return IsProfile(m, "gb") || IsProfile(m, "gbc"); }

std::string PadsPath(const char *fallback) {
  char pads[1024];
  rui_pad_binds_sibling_path(StorePath(fallback), "input.ini", pads, sizeof(pads));
  return pads;
}

// keybinds.ini of the PSX and NES stores.
const char *KeybindsIni() { return StorePath("keybinds.ini"); }
const char *N64Cfg() { return StorePath("input.cfg"); }

// The player's chosen pad; empty when none.
const char *PlayerGuid(const LauncherModel *m, int player) {
  // Gives an empty string and not null, so callers can test guid[0] without a further check.
  return player >= 1 && player <= 8 ? m->settings.player_pad_guid[player - 1] : "";
}

bool OnGamepad(const LauncherModel *m, int player) {
  return player >= 1 && player <= 8 && m->settings.player_source[player - 1] == 2;
}

// A name the pad itself gives, as opposed to SDL's stand-in.
bool RealName(const char *name) { return name && *name && strcmp(name, "Gamepad") != 0; }

std::string DefaultPadName(const char *guid) {
  const size_t n = guid ? strlen(guid) : 0;
  if (n == 0) return "Controller";
  // Long GUIDs are cut to their last eight characters behind an ellipsis: 0123456789ab shows as
  // 456789ab. A GUID under eight characters is shown whole.
  if (n < 8) return std::string("Controller ") + guid;
  return std::string("Controller \xE2\x80\xA6") + (guid + n - 8);
}

std::string GenesisPadLabel(int kind, int index, int direction) {
  if (kind == 2) {
    // An axis without a name still gets the word axis and its sign, so it differs from an unbound
    // button.
    const char *axis = launcher_platform_gamepad_axis_name(index);
    return std::string(*axis ? axis : "axis") + (direction < 0 ? "-" : "+");
  }
  if (kind == 1) {
    const char *button = launcher_platform_gamepad_button_name(index);
    return *button ? button : kUnbound;
  }
  return kUnbound;
}

std::string N64KeyLabel(int kind, int code) {
  if (kind == 0) return kUnbound;
  char label[32];
  rui_n64_binds_label(kind, code, label, sizeof(label));
  return label;
}

void ClearLabels(LauncherModel *m, int p) {
  memset(m->key_labels[p], 0, sizeof(m->key_labels[p]));
  memset(m->key_labels_alt[p], 0, sizeof(m->key_labels_alt[p]));
  memset(m->pad_labels[p], 0, sizeof(m->pad_labels[p]));
}

// Fills one player's labels from the store of the open profile. Consoles that show fewer players
// return early and leave the remaining cells alone. Pad labels for PSX and N64 follow the player's
// chosen pad, while those for Genesis follow the player number.
void ReloadOtherPlayer(LauncherModel *m, int player) {
  if (!m || player < 1 || player > 8) return;
  const int p = player - 1;
  const char *guid = PlayerGuid(m, player);
  char label[48];
  if (IsProfile(m, "psx")) {
    const std::string pads = PadsPath("keybinds.ini");
    for (int b = 0; b < kRuiPsxInputs; b++) {
      SetLabel(m->key_labels[p][b], KeyLabel(rui_psx_binds_get_slot(KeybindsIni(), p, b, 0)));
      SetLabel(m->key_labels_alt[p][b], KeyLabel(rui_psx_binds_get_slot(KeybindsIni(), p, b, 1)));
      rui_psx_pad_binds_label(pads.c_str(), guid, b, label, sizeof(label));
      SetLabel(m->pad_labels[p][b], label);
    }
  } else if (IsProfile(m, "n64")) {
    const std::string pads = PadsPath("input.cfg");
    for (int f = 0; f < kRuiN64Inputs; f++) {
      int kind = 0, code = -1;
      // The keys are read from device 0 without the player number, so each player shows the same
      // N64 keys. This is why N64 changes refresh all players.
      rui_n64_binds_get(N64Cfg(), 0, f, 0, &kind, &code);
      SetLabel(m->key_labels[p][f], N64KeyLabel(kind, code));
      rui_n64_pad_binds_source(pads.c_str(), guid, f, label, sizeof(label));
      SetLabel(m->pad_labels[p][f], label);
    }
  } else if (IsProfile(m, "nes")) {
    // With the bindings in the settings this store is not open, so the labels are left as they
    // are.
    if (m->bindings_in_settings) return;
    for (int b = 0; b < kRuiNesButtons; b++)
      SetLabel(m->key_labels[p][b], KeyLabel(rui_nes_binds_get(KeybindsIni(), p, b)));
  } else if (IsProfile(m, "genesis")) {
    // The store has four players, but only the first two are shown and edited here.
    if (player > 2) return;
    const char *path = StorePath("settings.ini");
    for (int b = 0; b < kRuiGenesisButtons; b++) {
      SetLabel(m->key_labels[p][b], KeyLabel(rui_genesis_binds_get_key(path, p, b)));
      int kind = 0, index = 0, direction = 0;
      rui_genesis_binds_get_pad(path, p, b, &kind, &index, &direction);
      SetLabel(m->pad_labels[p][b], GenesisPadLabel(kind, index, direction));
    }
  } else if (IsGb(m)) {
    if (player != 1) return;
    // Clearing first empties the cells beyond the eight Game Boy buttons and the pad column, which
    // the loop does not fill.
    ClearLabels(m, p);
    const char *path = StorePath("runtime_prefs.ini");
    for (int b = 0; b < kRuiGbActions; b++) {
      SetLabel(m->key_labels[p][b], KeyLabel(rui_gb_binds_get_slot(path, b, 0)));
      SetLabel(m->key_labels_alt[p][b], KeyLabel(rui_gb_binds_get_slot(path, b, 1)));
    }
  }
}

// Sends a key change to the store of the open profile. PSX and Game Boy go through the slot call
// with slot 0, and N64 through the field call, so those two public functions do the range checks
// and the label refresh.
void SetOtherButton(LauncherModel *m, int player, int button, int key_code) {
  if (!m || player < 1 || player > 8 || button < 0) return;
  if (IsProfile(m, "psx") || IsGb(m)) {
    launcher_binds_set_button_slot(m, player, button, 0, key_code);
  } else if (IsProfile(m, "nes")) {
    if (button >= kRuiNesButtons) return;
    rui_nes_binds_set(KeybindsIni(), player - 1, button, key_code);
    // The label is read back from the store, so it shows what the store holds and not merely what
    // was asked for.
    SetLabel(m->key_labels[player - 1][button], KeyLabel(rui_nes_binds_get(KeybindsIni(), player - 1, button)));
  } else if (IsProfile(m, "genesis")) {
    if (player > 2 || button >= kRuiGenesisButtons) return;
    rui_genesis_binds_set_key(StorePath("settings.ini"), player - 1, button, key_code);
    SetLabel(m->key_labels[player - 1][button], KeyLabel(key_code));
  } else if (IsProfile(m, "n64")) {
    // A code of 0 or below becomes kind 0 with value -1, the form in which this code passes an
    // unbound N64 field.
    launcher_binds_set_field(m, player, button, 0, key_code > 0 ? 1 : 0, key_code > 0 ? key_code : -1);
  }
}

void SetOtherPadButton(LauncherModel *m, int player, int button, int kind, int index, int direction) {
  if (!m || player < 1 || player > 8 || button < 0) return;
  const char *guid = PlayerGuid(m, player);
  char label[48];
  if (IsProfile(m, "psx")) {
    // PSX bindings belong to a pad and not to a player, so without a chosen pad there is nowhere
    // to store one.
    if (button >= kRuiPsxInputs || !guid[0]) return;
    const std::string pads = PadsPath("keybinds.ini");
    rui_psx_pad_binds_set(pads.c_str(), guid, button, kind, index, direction);
    rui_psx_pad_binds_remember(pads.c_str(), guid, m->player_pad_name[player - 1], -1);
    rui_psx_pad_binds_label(pads.c_str(), guid, button, label, sizeof(label));
    SetLabel(m->pad_labels[player - 1][button], label);
  } else if (IsProfile(m, "n64")) {
    if (button >= kRuiN64Inputs || !guid[0]) return;
    const std::string pads = PadsPath("input.cfg");
    rui_n64_pad_binds_set(pads.c_str(), guid, button, kind, index, direction);
    rui_n64_pad_binds_remember(pads.c_str(), guid, m->player_pad_name[player - 1], -1);
    // The N64 key file numbers its pad inputs differently: a button is 2, a positive axis 3 and a
    // negative axis 4. Axis 5 with direction -1 is thus stored as kind 4 with value 5. Other kinds
    // become 0 with -1, which unbinds.
    const int pad_kind = kind == 1 ? 2 : kind == 2 ? (direction >= 0 ? 3 : 4) : 0;
    // The binding is written twice, once to the pad's profile and once to device 1 of the key
    // file, so a change to one call has to be made to the other.
    rui_n64_binds_set(N64Cfg(), 1, button, 0, pad_kind, pad_kind ? index : -1);
    rui_n64_pad_binds_source(pads.c_str(), guid, button, label, sizeof(label));
    SetLabel(m->pad_labels[player - 1][button], label);
  } else if (IsProfile(m, "genesis")) {
    if (player > 2 || button >= kRuiGenesisButtons) return;
    rui_genesis_binds_set_pad(StorePath("settings.ini"), player - 1, button, kind, index, direction);
    SetLabel(m->pad_labels[player - 1][button], GenesisPadLabel(kind, index, direction));
  }
}

void ResetOtherPlayer(LauncherModel *m, int player) {
  if (!m || player < 1 || player > 8) return;
  const char *guid = PlayerGuid(m, player);
  if (IsProfile(m, "n64")) {
    // Only the device in use is reset: a gamepad player with a chosen pad gets pad defaults and
    // the keys stay, and any other player gets key defaults.
    if (OnGamepad(m, player) && guid[0]) {
      rui_n64_pad_binds_reset(PadsPath("input.cfg").c_str(), guid);
      rui_n64_binds_reset_device(N64Cfg(), 1);
    } else {
      rui_n64_binds_reset_device(N64Cfg(), 0);
    }
    // All players are reloaded, as they share these bindings.
    launcher_binds_refresh(m);
    return;
  }
  if (IsProfile(m, "psx")) {
    if (OnGamepad(m, player) && guid[0])
      rui_psx_pad_binds_reset(PadsPath("keybinds.ini").c_str(), guid);
    else
      rui_psx_binds_reset(KeybindsIni(), player - 1);
  } else if (IsProfile(m, "nes")) {
    rui_nes_binds_reset(KeybindsIni(), player - 1);
  } else if (IsProfile(m, "genesis")) {
    if (player > 2) return;
    rui_genesis_binds_reset(StorePath("settings.ini"), player - 1);
  } else if (IsGb(m)) {
    if (player != 1) return;
    rui_gb_binds_reset(StorePath("runtime_prefs.ini"));
  } else {
    return;
  }
  ReloadPlayer(m, player);
}

// The PSX pad-profile operations need the profile, a player 1..8 and its GUID.
const char *PsxGuid(const LauncherModel *m, int player) {
  if (!IsProfile(m, "psx") || player < 1 || player > 8 || !m->settings.player_pad_guid[player - 1][0]) return nullptr;
  return m->settings.player_pad_guid[player - 1];
}

const char *N64Guid(const LauncherModel *m, int player) {
  if (!IsProfile(m, "n64") || player < 1 || player > 8 || !m->settings.player_pad_guid[player - 1][0]) return nullptr;
  return m->settings.player_pad_guid[player - 1];
}

// The pad's stored name, else the default name.
std::string StoredPsxName(const char *guid) {
  char name[kRuiPadNameSize];
  // The name is usable only if the store gives one other than the generic "Gamepad"; otherwise one
  // is built from the GUID.
  rui_psx_pad_binds_name(PadsPath("keybinds.ini").c_str(), guid, name, sizeof(name));
  return RealName(name) ? std::string(name) : DefaultPadName(guid);
}

// The player's profile into input.ini; name as given when real, else the
// default name.
void SavePsxProfile(LauncherModel *m, int p, const char *name) {
  const char *guid = m->settings.player_pad_guid[p];
  const std::string pads = PadsPath("keybinds.ini");
  const std::string shown = RealName(name) ? std::string(name) : DefaultPadName(guid);
  // The flag for a custom name is read from the store and handed back, so saving a profile does
  // not turn a user's name into an automatic one.
  rui_psx_pad_binds_save_profile(pads.c_str(), guid, shown.c_str(), rui_psx_pad_binds_name_is_custom(pads.c_str(), guid),
                                 lm_clamp(m->settings.player_deadzone[p], 0, 100));
}

const LauncherGamepadInfo *ConnectedPad(const LauncherGamepadInfo *pads, int count, const char *guid) {
  // A null or empty GUID matches no pad. Two pads of the same GUID cannot be told apart here, and
  // the first is returned.
  for (int i = 0; guid && *guid && i < count; i++)
    if (RowText(pads[i].guid) == guid) return &pads[i];
  return nullptr;
}

// Another gamepad player among the first players holds the GUID.
bool GuidHeldByOther(const LauncherModel *m, int players, int player, const std::string &guid) {
  for (int q = 0; q < players; q++)
    if (q != player && m->settings.player_source[q] == 2 && guid == m->settings.player_pad_guid[q]) return true;
  return false;
}

int VisiblePlayers(const LauncherModel *m) { return lm_clamp(launcher_model_visible_player_count(m), 0, 8); }

}  // namespace

// Sets one of the two keys of a button; only PSX and Game Boy have a second slot. The player is
// reloaded as a whole because storing a key can take it from another button, as the Game Boy store
// does, and that label has to change too.
void launcher_binds_set_button_slot(LauncherModel *m, int player, int button, int slot, int key_code) {
  if (!m || player < 1 || player > 8 || button < 0 || (slot != 0 && slot != 1)) return;
  if (IsProfile(m, "psx")) {
    if (button >= kRuiPsxInputs) return;
    rui_psx_binds_set_slot(KeybindsIni(), player - 1, button, slot, key_code);
  } else if (IsGb(m)) {
    if (player != 1 || button >= kRuiGbActions) return;
    rui_gb_binds_set_slot(StorePath("runtime_prefs.ini"), button, slot, key_code);
  } else {
    return;
  }
  ReloadPlayer(m, player);
}

void launcher_binds_set_field(LauncherModel *m, int player, int field, int index, int kind, int value) {
  if (!IsProfile(m, "n64") || player < 1 || player > 8 || field < 0 || field >= kRuiN64Inputs) return;
  // Kind 1 is a key and always goes to device 0. Other kinds, unbinding included, go to the device
  // the player is using at the moment.
  const int device = kind != 1 && OnGamepad(m, player) ? 1 : 0;
  rui_n64_binds_set(N64Cfg(), device, field, index, kind, value);
  launcher_binds_refresh(m);
}

void launcher_binds_set_zapper(int mouse, int crosshair) {
  // There is no model here, so the profile id of the last load decides. This keeps the call from
  // writing zapper lines into another console's file.
  if (g_launcher_profile_id != "nes") return;
  rui_nes_zapper_set(KeybindsIni(), mouse, crosshair);
}

void launcher_binds_refresh_camera(LauncherModel *m) {
  if (!IsProfile(m, "nes") || m->bindings_in_settings) return;
  for (int i = 0; i < kRuiNesCameraKeys; i++) SetLabel(m->camera_labels[i], KeyLabel(rui_nes_camera_bind_get(KeybindsIni(), i)));
}

void launcher_binds_set_camera(LauncherModel *m, int action, int key_code) {
  if (!IsProfile(m, "nes") || m->bindings_in_settings || action < 0 || action >= kRuiNesCameraKeys) return;
  rui_nes_camera_bind_set(KeybindsIni(), action, key_code);
  SetLabel(m->camera_labels[action], KeyLabel(rui_nes_camera_bind_get(KeybindsIni(), action)));
}

void launcher_binds_reset_camera(LauncherModel *m) {
  // Nothing is done when the bindings live in the settings, because the NES file is then not in
  // use.
  if (!IsProfile(m, "nes") || m->bindings_in_settings) return;
  rui_nes_camera_bind_reset(KeybindsIni());
  launcher_binds_refresh_camera(m);
}

// ---- PSX pad profiles

void launcher_binds_sync_psx_pad_sources(LauncherModel *m, const LauncherGamepadInfo *pads, int count) {
  if (!IsProfile(m, "psx")) return;
  if (!pads || count < 0) count = 0;
  const std::string ini = PadsPath("keybinds.ini");
  const int players = VisiblePlayers(m);
  RecompLauncherCSettings &s = m->settings;
  for (int p = 0; p < players; p++) {
    if (s.player_source[p] != 2) continue;
    if (!s.player_pad_guid[p][0]) {
      if (count > 0) {
        // If other players hold all the pads, pick stays 0 and the first pad is shared.
        int pick = 0;
        for (int i = 0; i < count; i++)
          if (pads[i].guid[0] && !GuidHeldByOther(m, players, p, RowText(pads[i].guid))) {
            pick = i;
            break;
          }
        launcher_model_set_source(m, p, 2, (int)pads[pick].instance_id, RowText(pads[pick].name).c_str(),
                                  RowText(pads[pick].guid).c_str());
      } else {
        char guid[kRuiPadGuidSize], name[kRuiPadNameSize];
        // Remembered pads are tried in the store's order until one is free. The player gets it
        // with instance 0, as it is not connected.
        for (int k = 0; rui_psx_pad_binds_known_at(ini.c_str(), k, guid, sizeof(guid), name, sizeof(name)); k++)
          if (!GuidHeldByOther(m, players, p, guid)) {
            launcher_model_set_source(m, p, 2, 0, name, guid);
            break;
          }
      }
      // Neither a connected nor a remembered pad was found, so there is nothing to name.
      if (!s.player_pad_guid[p][0]) continue;
    }
    const char *guid = s.player_pad_guid[p];
    if (const LauncherGamepadInfo *pad = ConnectedPad(pads, count, guid)) {
      s.player_pad_instance1[p] = (int32_t)(pad->instance_id + 1);
      m->player_pad_instance[p] = (int32_t)pad->instance_id;
      // A name the user chose wins over the one the pad reports and is not overwritten in the
      // store.
      if (rui_psx_pad_binds_name_is_custom(ini.c_str(), guid)) {
        lm_copy_text(m->player_pad_name[p], StoredPsxName(guid).c_str());
        continue;
      }
      const std::string sdl = RowText(pad->name);
      if (!RealName(sdl.c_str())) continue;
      lm_copy_text(m->player_pad_name[p], sdl.c_str());
      char stored[kRuiPadNameSize];
      rui_psx_pad_binds_name(ini.c_str(), guid, stored, sizeof(stored));
      // The store is written only when the reported name differs, so repeated calls do not rewrite
      // the file each time.
      if (sdl != stored) rui_psx_pad_binds_remember(ini.c_str(), guid, sdl.c_str(), -1);
    } else {
      lm_copy_text(m->player_pad_name[p], StoredPsxName(guid).c_str());
      // A pad that is not connected keeps its GUID and name but loses its instance, so it can be
      // matched again when it returns.
      s.player_pad_instance1[p] = 0;
      m->player_pad_instance[p] = 0;
    }
  }
}

void launcher_binds_apply_psx_pad_profile(LauncherModel *m, int player) {
  if (!IsProfile(m, "psx")) return;
  // Numbers out of range are moved to the nearest player, so 0 acts on player 1.
  player = lm_clamp(player, 1, 8);
  const char *guid = PsxGuid(m, player);
  if (!guid) return;
  const std::string ini = PadsPath("keybinds.ini");
  char name[kRuiPadNameSize];
  rui_psx_pad_binds_name(ini.c_str(), guid, name, sizeof(name));
  // The generic name is not copied, so a better one already in the model stays.
  if (RealName(name)) lm_copy_text(m->player_pad_name[player - 1], name);
  m->settings.player_deadzone[player - 1] = rui_psx_pad_binds_deadzone(ini.c_str(), guid);
  ReloadPlayer(m, player);
}

void launcher_binds_save_psx_gamepad(LauncherModel *m, int player) {
  if (!PsxGuid(m, player)) return;
  SavePsxProfile(m, player - 1, m->player_pad_name[player - 1]);
}

void launcher_binds_save_psx_keyboard(LauncherModel *m) {
  if (IsProfile(m, "psx")) rui_psx_binds_save(KeybindsIni());
}

void launcher_binds_rename_psx_gamepad(LauncherModel *m, int player, const char *name) {
  const char *guid = PsxGuid(m, player);
  if (!guid || !name || !*name) return;
  rui_psx_pad_binds_rename(PadsPath("keybinds.ini").c_str(), guid, name);
  lm_copy_text(m->player_pad_name[player - 1], name);
}

// Forgets the pad; every gamepad player on it falls back to the keyboard.
static void DeletePad(LauncherModel *m, const char *guid_in, bool psx) {
  // A copy is needed: guid_in points into the player settings, and switching that player to the
  // keyboard below can change the text while the loop still compares with it.
  const std::string guid = guid_in;
  const std::string ini = PadsPath(psx ? "keybinds.ini" : "input.cfg");
  if (psx)
    rui_psx_pad_binds_delete(ini.c_str(), guid.c_str());
  else
    rui_n64_pad_binds_delete(ini.c_str(), guid.c_str());
  // All eight players are checked, not just the visible ones, so a hidden player does not keep a
  // deleted pad.
  for (int q = 0; q < 8; q++)
    if (m->settings.player_source[q] == 2 && guid == m->settings.player_pad_guid[q])
      launcher_model_set_source(m, q, 1, 0, nullptr, nullptr);
  launcher_binds_refresh(m);
}

void launcher_binds_delete_psx_gamepad(LauncherModel *m, int player) {
  if (const char *guid = PsxGuid(m, player)) DeletePad(m, guid, true);
}

// Last step before a PSX game starts: gamepad players without a pad get one, then the profile of
// each visible gamepad player is saved, so that the pad file has an entry with name and deadzone
// for each pad in use.
void launcher_binds_prepare_psx_launch(LauncherModel *m, const LauncherGamepadInfo *pads, int count) {
  if (!IsProfile(m, "psx")) return;
  if (!pads || count < 0) count = 0;
  const int players = VisiblePlayers(m);
  RecompLauncherCSettings &s = m->settings;
  for (int p = 0; count > 0 && p < players; p++) {
    if (s.player_source[p] != 2 || s.player_pad_guid[p][0]) continue;
    int pick = 0;
    for (int i = 0; i < count; i++) {
      bool used = !pads[i].guid[0];
      // Only players before p are compared. As the loop goes upwards, pads it has just handed out
      // are seen here. If none is free, the first pad is taken.
      for (int q = 0; q < p && !used; q++)
        used = s.player_source[q] == 2 && RowText(pads[i].guid) == s.player_pad_guid[q];
      if (!used) {
        pick = i;
        break;
      }
    }
    launcher_model_set_source(m, p, 2, (int)pads[pick].instance_id, RowText(pads[pick].name).c_str(),
                              RowText(pads[pick].guid).c_str());
  }
  const std::string ini = PadsPath("keybinds.ini");
  for (int p = 0; p < players; p++) {
    if (s.player_source[p] != 2 || !s.player_pad_guid[p][0]) continue;
    const char *guid = s.player_pad_guid[p];
    std::string name = m->player_pad_name[p];
    const LauncherGamepadInfo *pad = ConnectedPad(pads, count, guid);
    // The pad's own name replaces the one in the model only if it is a real name and the user has
    // not chosen another.
    if (pad && RealName(RowText(pad->name).c_str()) && !rui_psx_pad_binds_name_is_custom(ini.c_str(), guid))
      name = RowText(pad->name);
    SavePsxProfile(m, p, name.c_str());
  }
}

void launcher_binds_hydrate_psx_pad_names(LauncherModel *m) {
  if (!IsProfile(m, "psx")) return;
  for (int p = 0; p < 8; p++)
    if (m->settings.player_pad_guid[p][0] && !RealName(m->player_pad_name[p]))
      lm_copy_text(m->player_pad_name[p], StoredPsxName(m->settings.player_pad_guid[p]).c_str());
}

int launcher_binds_psx_known_count(void) {
  // Returns 0 unless the last load opened a PSX profile, so a list built from this count is empty
  // for other consoles.
  if (g_launcher_profile_id != "psx") return 0;
  return rui_psx_pad_binds_known_count(PadsPath("keybinds.ini").c_str());
}

int launcher_binds_psx_known_at(int index, char *guid, size_t guid_size, char *name, size_t name_size) {
  if (g_launcher_profile_id != "psx") return 0;
  return rui_psx_pad_binds_known_at(PadsPath("keybinds.ini").c_str(), index, guid, guid_size, name, name_size);
}

int launcher_binds_psx_name_is_custom(const char *guid) {
  if (g_launcher_profile_id != "psx" || !guid || !*guid) return 0;
  return rui_psx_pad_binds_name_is_custom(PadsPath("keybinds.ini").c_str(), guid);
}

// ---- N64 pad profiles

void launcher_binds_save_n64_gamepad(LauncherModel *m, int player) {
  const char *guid = N64Guid(m, player);
  if (!guid) return;
  const std::string ini = PadsPath("input.cfg");
  const char *name = m->player_pad_name[player - 1];
  // A generic name is replaced by one built from the GUID, so that the stored profiles can be told
  // apart.
  const std::string shown = RealName(name) ? std::string(name) : DefaultPadName(guid);
  rui_n64_pad_binds_save_profile(ini.c_str(), guid, shown.c_str(), rui_n64_pad_binds_name_is_custom(ini.c_str(), guid),
                                 lm_clamp(m->settings.player_deadzone[player - 1], 0, 100));
  // Players on the same pad share its profile, so all of them are refreshed.
  launcher_binds_refresh(m);
}

void launcher_binds_rename_n64_gamepad(LauncherModel *m, int player, const char *name) {
  const char *guid = N64Guid(m, player);
  if (!guid || !name || !*name) return;
  rui_n64_pad_binds_rename(PadsPath("input.cfg").c_str(), guid, name);
  lm_copy_text(m->player_pad_name[player - 1], name);
  launcher_binds_refresh(m);
}

void launcher_binds_delete_n64_gamepad(LauncherModel *m, int player) {
  // The last argument selects the N64 pad store, next to input.cfg, in place of the PSX one.
  if (const char *guid = N64Guid(m, player)) DeletePad(m, guid, false);
}
