#include "launcher/launcher_binds.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/atomic_file.h"
#include "launcher/binds_text.h"
#include "launcher/gb_binds.h"
#include "launcher/genesis_binds.h"
#include "launcher/keybinds.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_model_internal.h"
#include "launcher/launcher_platform_sdl3.h"
#include "launcher/n64_binds.h"
#include "launcher/n64_pad_binds.h"
#include "launcher/nes_binds.h"
#include "launcher/pad_binds.h"
#include "launcher/psx_binds.h"
#include "launcher/psx_pad_binds.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

size_t SkipBlanks(const std::string &line, size_t at) {
  while (at < line.size() && Blank(line[at])) at++;
  return at;
}

// The text without control characters.
std::string Printable(const char *text) {
  std::string out;
  for (const char *p = text ? text : ""; *p; p++)
    if ((unsigned char)*p >= 0x20 && *p != 0x7f) out += *p;
  return out;
}

bool EqualNoCase(const std::string &a, size_t at, size_t len, const std::string &b) {
  return len == b.size() && strncasecmp(a.data() + at, b.data(), len) == 0;
}

// A header line naming section (the text after '[' up to the first ']').
bool IsSection(const std::string &line, const std::string &section) {
  size_t at = SkipBlanks(line, 0);
  if (at >= line.size() || line[at] != '[') return false;
  at++;
  size_t end = line.find(']', at);
  if (end == std::string::npos) end = line.size();
  return EqualNoCase(line, at, end - at, section);
}

bool IsHeader(const std::string &line) {
  size_t at = SkipBlanks(line, 0);
  return at < line.size() && line[at] == '[';
}

// "key" then optional blanks and '=' from at.
bool KeyAt(const std::string &line, size_t at, const std::string &key) {
  if (line.size() - at < key.size() || strncasecmp(line.data() + at, key.data(), key.size()) != 0) return false;
  at = SkipBlanks(line, at + key.size());
  return at < line.size() && line[at] == '=';
}

bool IsLiveKey(const std::string &line, const std::string &key) {
  size_t at = SkipBlanks(line, 0);
  return at < line.size() && line[at] != '#' && KeyAt(line, at, key);
}

bool IsCommentedKey(const std::string &line, const std::string &key) {
  size_t at = SkipBlanks(line, 0);
  if (at >= line.size() || line[at] != '#') return false;
  return KeyAt(line, SkipBlanks(line, at + 1), key);
}

bool HasText(const std::string &line) { return SkipBlanks(line, 0) < line.size(); }

}  // namespace

int launcher_ini_kv_write(const char *path, const char *section_text, const char *key_text, const char *value_text) {
  if (!path || !*path) return 0;
  const std::string section = Printable(section_text);
  const std::string key = Printable(key_text);
  const std::string value = Printable(value_text);
  if (section.empty() || key.empty()) return 0;
  const std::string entry = key + " = " + value;
  const std::string header = "[" + section + "]";
  // A line or header that does not fit is not cut: a cut value is another value.
  if (entry.size() > 767 || header.size() > 95) return 0;

  std::vector<std::string> lines;
  int why = kAtomicFileReadOk;
  size_t size = 0;
  char *data = atomic_file_read_whole(path, kLauncherIniFileLimit, &size, &why);
  if (data) {
    lines = rui_binds_split_lines(data, size);
    free(data);
  } else if (why != kAtomicFileReadMissing) {
    return 0;  // there, but unreadable: never replace it
  }

  size_t head = 0;
  while (head < lines.size() && !IsSection(lines[head], section)) head++;
  if (head < lines.size()) {
    size_t end = head + 1;
    while (end < lines.size() && !IsHeader(lines[end])) end++;
    size_t found = end;
    for (size_t i = head + 1; i < end && found == end; i++)
      if (IsLiveKey(lines[i], key)) found = i;
    for (size_t i = head + 1; i < end && found == end; i++)
      if (IsCommentedKey(lines[i], key)) found = i;
    if (found < end) {
      lines[found] = entry;
    } else {
      // After the last line with text, so blank lines that close the section stay after it.
      size_t after = head + 1;
      for (size_t i = head + 1; i < end; i++)
        if (HasText(lines[i])) after = i + 1;
      lines.insert(lines.begin() + (std::ptrdiff_t)after, entry);
    }
  } else {
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.push_back(header);
    lines.push_back(entry);
  }

  std::string text;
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
const int kGbaKbIndex[10] = {8, 9, 10, 11, 0, 1, 4, 5, 6, 7};

// The SNES gamepad map: twelve tokens in the config order Up, Down, Left,
// Right, Select, Start, A, B, X, Y, L, R.
enum { kMapTokens = 12, kTokenMax = 47 };
using PadMap = std::vector<std::string>;
const char *const kSnesDefaultMap[kMapTokens] = {"DpadUp", "DpadDown", "DpadLeft", "DpadRight", "Back", "Start",
                                                 "B",      "A",        "Y",        "X",         "Lb",   "Rb"};
const int kSnesUiToGamepadConfig[kMapTokens] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 5, 4};
// Token of each SDL gamepad button 0..14.
const char *const kPadButtonTokens[15] = {"A",  "B",  "X",      "Y",        "Back",     "Guide",    "Start",    "L3",
                                          "R3", "Lb", "Rb", "DpadUp", "DpadDown", "DpadLeft", "DpadRight"};
struct TokenLabel {
  const char *token;
  const char *label;
};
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
  if (!m || !m->profile || !m->profile->id) return false;
  for (const char *own : {"psx", "n64", "nes", "genesis", "gb", "gbc"})
    if (strcmp(m->profile->id, own) == 0) return false;
  return true;
}

// The keyboard-store rows of the profile's buttons; their count in *count.
const int *KeyboardRows(const LauncherModel *m, int *count) {
  const bool gba = IsProfile(m, "gba");
  const int rows = gba ? 10 : 12;
  *count = m->profile->button_count < rows ? m->profile->button_count : rows;
  return gba ? kGbaKbIndex : kKbIndexSnes;
}

template <size_t N>
void SetLabel(char (&cell)[N], const std::string &text) {
  snprintf(cell, N, "%s", text.c_str());
}

std::string KeyLabel(int code) {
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

std::string TrimRight(std::string s, const char *blanks) {
  while (!s.empty() && strchr(blanks, s.back())) s.pop_back();
  return s;
}

std::string TrimLeft(const std::string &s) { return s.substr(SkipBlanks(s, 0)); }

// The "key = value" lines of every section of config.ini named section (case
// ignored), in file order; lines that begin with a character of comments are
// skipped. A file that cannot be read (missing, not a regular file, larger
// than the limit) has none.
std::vector<std::pair<std::string, std::string>> SectionEntries(const char *section, const char *comments) {
  std::vector<std::pair<std::string, std::string>> entries;
  size_t size = 0;
  char *data = atomic_file_read_whole(ConfigPath(), kLauncherIniFileLimit, &size, nullptr);
  if (!data) return entries;
  bool inside = false;
  size_t start = 0;
  while (start < size) {
    const char *lf = static_cast<const char *>(memchr(data + start, '\n', size - start));
    const size_t end = lf ? (size_t)(lf - data) : size;
    std::string line = TrimRight(TrimLeft(std::string(data + start, end - start)), "\t\r ");
    start = end + 1;
    if (line.empty()) continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      const std::string name = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      inside = SameName(name, section);
      continue;
    }
    const size_t eq = line.find('=');
    if (!inside || strchr(comments, line[0]) || eq == std::string::npos) continue;
    entries.emplace_back(TrimRight(line.substr(0, eq), " \t"), TrimLeft(line.substr(eq + 1)));
  }
  free(data);
  return entries;
}

// The first value of key in the section; false when there is none.
bool FindValue(const char *section, const char *comments, const std::string &key, std::string *value) {
  for (const auto &entry : SectionEntries(section, comments))
    if (SameName(entry.first, key.c_str())) {
      *value = entry.second;
      return true;
    }
  return false;
}

std::string MapKey(int player_index) {
  return player_index == 0 ? "Controls" : "ControlsP" + std::to_string(player_index + 1);
}

// The player's gamepad map from [GamepadMap], the defaults where the value
// gives nothing.
PadMap ReadMap(int player_index) {
  PadMap map(kSnesDefaultMap, kSnesDefaultMap + kMapTokens);
  std::string value;
  if (!FindValue("GamepadMap", "#", MapKey(player_index), &value)) return map;
  value = value.substr(0, value.find('#'));
  size_t at = 0;
  for (int i = 0; i < kMapTokens; i++) {
    const size_t comma = value.find(',', at);
    std::string piece = TrimRight(TrimLeft(value.substr(at, comma == std::string::npos ? std::string::npos : comma - at)), "\t\r ");
    map[i] = piece.substr(0, kTokenMax);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return map;
}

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
  std::string value;
  if (!guid || !*guid || !FindValue(ProfileSection(guid).c_str(), "#;", key, &value)) return "";
  return value;
}

void ProfileSet(const char *guid, const char *key, const char *value) {
  launcher_ini_kv_write(ConfigPath(), ProfileSection(guid).c_str(), key, value);
}

void ReloadPlayer(LauncherModel *m, int player) {
  if (!UsesKeyboardStore(m)) return;
  const int p = player - 1;
  int count = 0;
  const int *rows = KeyboardRows(m, &count);
  for (int b = 0; b < count; b++) SetLabel(m->key_labels[p][b], KeyLabel(recompui_keybinds_get_button(player, rows[b])));
  if (!IsProfile(m, "snes")) return;
  const PadMap map = ReadMap(p);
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

void OpenStore(LauncherModel *m) {
  char pads[1024];
  if (IsProfile(m, "psx")) {
    rui_psx_binds_init(StorePath("keybinds.ini"));
    rui_pad_binds_sibling_path(StorePath("keybinds.ini"), "input.ini", pads, sizeof(pads));
    rui_psx_pad_binds_init(pads);
  } else if (IsProfile(m, "n64")) {
    rui_n64_binds_init(StorePath("input.cfg"));
    rui_pad_binds_sibling_path(StorePath("input.cfg"), "input.ini", pads, sizeof(pads));
    rui_n64_pad_binds_init(pads);
  } else if (IsProfile(m, "nes")) {
    int mouse = 1, crosshair = 1;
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
  for (int i = 0; i < 18; i++) SetLabel(m->hotkey_labels[i], kHotkeyKey[i].default_label);
  bool seen[18] = {};
  for (const auto &entry : SectionEntries("KeyMap", "#"))
    for (int i = 0; i < 18; i++) {
      if (seen[i] || !SameName(entry.first, kHotkeyKey[i].key)) continue;
      seen[i] = true;
      const std::string value = TrimRight(entry.second.substr(0, entry.second.find('#')), " \t\r\n");
      const bool unbound = value.empty() || strcasecmp(value.c_str(), "None") == 0 ||
                           strcasecmp(value.c_str(), kUnbound) == 0;
      SetLabel(m->hotkey_labels[i], unbound ? kUnbound : value);
    }
}

}  // namespace

void launcher_binds_load(LauncherModel *m, const char *config_path, const char *keybinds_path) {
  g_launcher_config_path = config_path ? config_path : "";
  g_launcher_keybinds_path = keybinds_path ? keybinds_path : "";
  if (!m) return;
  OpenStore(m);
  launcher_binds_refresh(m);
  LoadHotkeyLabels(m);
}

void launcher_binds_refresh(LauncherModel *m) {
  for (int player = 1; player <= 8; player++) ReloadPlayer(m, player);
}

void launcher_binds_set_button(LauncherModel *m, int player, int button, int key_code) {
  if (!UsesKeyboardStore(m) || player < 1 || player > 8) return;
  int count = 0;
  const int *rows = KeyboardRows(m, &count);
  if (button < 0 || button >= count) return;
  recompui_keybinds_set_button(player, rows[button], key_code);
  recompui_keybinds_save();
  SetLabel(m->key_labels[player - 1][button], KeyLabel(key_code));
}

void launcher_binds_set_pad_button(LauncherModel *m, int player, int button, int kind, int index, int direction) {
  if (!IsProfile(m, "snes") || player < 1 || player > 8 || button < 0 || button >= kMapTokens) return;
  std::string token;
  if (kind == 1 && index >= 0 && index <= 14)
    token = kPadButtonTokens[index];
  else if (kind == 2 && direction >= 0 && (index == 4 || index == 5))
    token = index == 4 ? "L2" : "R2";
  else if (kind != 0)
    return;
  PadMap map = ReadMap(player - 1);
  map[kSnesUiToGamepadConfig[button]] = token;
  launcher_ini_kv_write(ConfigPath(), "GamepadMap", MapKey(player - 1).c_str(), JoinMap(map).c_str());
  SetLabel(m->pad_labels[player - 1][button], PadLabel(token));
}

void launcher_binds_reset_player(LauncherModel *m, int player) {
  if (!UsesKeyboardStore(m) || player < 1 || player > 8) return;
  recompui_keybinds_reset_player(player);
  recompui_keybinds_save();
  if (IsProfile(m, "snes")) {
    const PadMap defaults(kSnesDefaultMap, kSnesDefaultMap + kMapTokens);
    launcher_ini_kv_write(ConfigPath(), "GamepadMap", MapKey(player - 1).c_str(), JoinMap(defaults).c_str());
  }
  ReloadPlayer(m, player);
}

void launcher_binds_set_hotkey(LauncherModel *m, int hotkey, int keycode, int modifiers) {
  if (!m || !m->profile || !m->profile->id || hotkey < 0 || hotkey > 17) return;
  std::string text = "None";
  const char *name = keycode != 0 ? launcher_platform_key_name(keycode) : "";
  if (*name) {
    text = std::string(modifiers & 0x00C0 ? "Ctrl+" : "") + (modifiers & 0x0300 ? "Alt+" : "") +
           (modifiers & 0x0003 ? "Shift+" : "") + name;
    text = text.substr(0, 63);
  }
  launcher_ini_kv_write(ConfigPath(), "KeyMap", kHotkeyKey[hotkey].key, text.c_str());
  SetLabel(m->hotkey_labels[hotkey], text == "None" ? kUnbound : text);
}

void launcher_binds_hydrate_snes_pad_names(LauncherModel *m, const LauncherGamepadInfo *pads, int count) {
  if (!IsProfile(m, "snes")) return;
  if (!pads || count < 0) count = 0;
  const int players = lm_clamp(m->player_count, 0, 8);
  RecompLauncherCSettings &s = m->settings;
  // Gamepad players without a GUID take the first free pad that has one.
  for (int p = 0; count > 0 && p < players; p++) {
    if (s.player_source[p] != 2 || s.player_pad_guid[p][0]) continue;
    for (int i = 0; i < count; i++) {
      if (!pads[i].guid[0] || HeldByOther(m, players, p, pads[i].instance_id)) continue;
      launcher_model_set_source(m, p, 2, (int)pads[i].instance_id, RowText(pads[i].name).c_str(),
                                RowText(pads[i].guid).c_str());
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

void launcher_binds_apply_snes_pad_profile(LauncherModel *m, int player) {
  const char *guid = SnesGuid(m, player);
  if (!guid) return;
  const std::string controls = ProfileGet(guid, "Controls").substr(0, 767);
  if (!controls.empty())
    launcher_ini_kv_write(ConfigPath(), "GamepadMap", MapKey(player - 1).c_str(), controls.c_str());
  const std::string deadzone = ProfileGet(guid, "Deadzone");
  m->settings.player_deadzone[player - 1] =
      deadzone.empty() ? 10 : (int32_t)std::min(std::max(strtol(deadzone.c_str(), nullptr, 10), 0L), 100L);
  const std::string name = ProfileGet(guid, "Name");
  if (!name.empty()) lm_copy_text(m->player_pad_name[player - 1], name.c_str());
  ReloadPlayer(m, player);
}

void launcher_binds_save_snes_gamepad(LauncherModel *m, int player) {
  const char *guid = SnesGuid(m, player);
  if (!guid) return;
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
  ProfileSet(guid, "Controls", "");
  ProfileSet(guid, "Name", "");
  ProfileSet(guid, "NameCustom", "0");
  ProfileSet(guid, "Deadzone", "");
}

int launcher_binds_snes_profile_exists(const LauncherModel *m, int player) {
  const char *guid = SnesGuid(m, player);
  return guid && (!ProfileGet(guid, "Controls").empty() || !ProfileGet(guid, "Name").empty());
}

// FIXME: the NES store's zapper switches and camera keys are not written yet.
void launcher_binds_set_zapper(int, int) {}
void launcher_binds_refresh_camera(LauncherModel *) {}
void launcher_binds_reset_camera(LauncherModel *) {}

// FIXME: the PSX pad-profile facade is not built yet: no known pads, nothing
// applied.
int launcher_binds_psx_known_count(void) { return 0; }
int launcher_binds_psx_known_at(int, char *, size_t, char *, size_t) { return 0; }
int launcher_binds_psx_name_is_custom(const char *) { return 0; }
void launcher_binds_apply_psx_pad_profile(LauncherModel *, int) {}
