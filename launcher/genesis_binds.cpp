/*
 * Holds the keys and pad bindings of four Genesis players in memory and keeps them in one section
 * per player of a shared settings file. Ready loads the file on first use or on a new path:
 * ResetPlayer sets the defaults, then the first section of each player overrides them line by
 * line. Setters change one table cell, or a whole player on reset, and call WriteSection, which
 * merges that player's lines into a fresh read of the file. PadField and ParsePad are the two
 * directions of the pad text and must change together.
 */
#include "launcher/genesis_binds.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/atomic_file.h"
#include "launcher/binds_text.h"

namespace {

struct Pad {
  int kind, index, direction;
};

const char *const kButtons[kRuiGenesisButtons] = {"Up", "Down", "Left", "Right", "A", "B",
                                                  "C",  "Start", "X",   "Y",     "Z", "Mode"};
const int kDefaultKeys[2][kRuiGenesisButtons] = {{82, 81, 80, 79, 29, 27, 6, 40, 4, 22, 7, 42},
                                                 {12, 14, 13, 15, 17, 16, 54, 229, 24, 18, 19, 56}};
const int kDefaultPadButtons[kRuiGenesisButtons] = {11, 12, 13, 14, 1, 0, 2, 6, 3, 9, 10, 4};

int s_keys[kRuiGenesisPlayers][kRuiGenesisButtons];
Pad s_pads[kRuiGenesisPlayers][kRuiGenesisButtons];
bool s_loaded;
std::string s_path;

bool InRange(int player, int button) {
  return player >= 0 && player < kRuiGenesisPlayers && button >= 0 && button < kRuiGenesisButtons;
}

void ResetPlayer(int p) {
  for (int b = 0; b < kRuiGenesisButtons; b++) {
    // kDefaultKeys has two rows, so the test on p also keeps players 3 and 4 from reading past it.
    s_keys[p][b] = p < 2 ? kDefaultKeys[p][b] : 0;
    s_pads[p][b] = {1, kDefaultPadButtons[b], 0};
  }
}

std::string SectionName(int player) { return "input.p" + std::to_string(player + 1); }

// The section a line opens, after leading blanks; false for other lines.
bool Header(const std::string &line, std::string *name) {
  const size_t at = line.find_first_not_of(" \t");
  return at != std::string::npos && rui_binds_section(rui_binds_trim_blanks(line.substr(at)), name);
}

// "name" then blanks and '=' after leading blanks.
bool IsEntry(const std::string &line, const std::string &name) {
  // A line shorter than the name fails the compare. The first non-blank after the name must be
  // '=', so key.A does not match a line such as key.A2 = 4.
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line.compare(at, name.size(), name) != 0) return false;
  at = line.find_first_not_of(" \t", at + name.size());
  return at != std::string::npos && line[at] == '=';
}

std::string PadField(const Pad &pad) {
  char text[48];
  if (pad.kind == 1)
    snprintf(text, sizeof(text), "button:%d", pad.index);
  else if (pad.kind == 2)
    snprintf(text, sizeof(text), "axis:%d:%c", pad.index, pad.direction < 0 ? '-' : '+');
  else
    return "none";
  return text;
}

// The number ends at the first character that is not a digit, so text behind it is ignored. For
// axis:5:- the digits are 5, and the '-' after the last colon makes the direction -1; axis:5 has
// no sign there and gets 1. On false the caller must not use pad, which may be half filled.
bool ParsePad(const std::string &value, Pad *pad) {
  if (value.compare(0, 7, "button:") == 0) {
    std::string digits = value.substr(7);
    digits = digits.substr(0, digits.find_first_not_of("0123456789", digits[0] == '-' || digits[0] == '+' ? 1 : 0));
    if (!rui_binds_parse_int(digits, &pad->index)) return false;
    pad->kind = 1;
    return true;
  }
  if (value.compare(0, 5, "axis:") == 0) {
    std::string digits = value.substr(5);
    digits = digits.substr(0, digits.find_first_not_of("0123456789", digits[0] == '-' || digits[0] == '+' ? 1 : 0));
    if (!rui_binds_parse_int(digits, &pad->index)) return false;
    pad->kind = 2;
    const size_t colon = value.rfind(':');
    pad->direction = colon + 1 < value.size() && value[colon + 1] == '-' ? -1 : 1;
    return true;
  }
  return false;
}

// Rewrites the player's section; every other line stays.
void WriteSection(int player) {
  // The file is read anew rather than kept from Load, so changes that others made to their
  // settings in the meantime survive the rewrite.
  std::vector<std::string> lines;
  const int why = rui_binds_read_lines(s_path.c_str(), &lines);
  if (why != kAtomicFileReadOk && why != kAtomicFileReadMissing) return;
  std::vector<std::pair<std::string, std::string>> entries;  // prefix, line
  char text[96];
  for (int b = 0; b < kRuiGenesisButtons; b++) {
    snprintf(text, sizeof(text), "key.%s = %d", kButtons[b], s_keys[player][b]);
    entries.emplace_back(std::string("key.") + kButtons[b], text);
  }
  for (int b = 0; b < kRuiGenesisButtons; b++)
    entries.emplace_back(std::string("pad.") + kButtons[b],
                         std::string("pad.") + kButtons[b] + " = " + PadField(s_pads[player][b]));

  const std::string want = SectionName(player);
  size_t head = 0;
  std::string name;
  while (head < lines.size() && !(Header(lines[head], &name) && name == want)) head++;
  if (head == lines.size()) {
    // A blank line separates the new section from the text before it, unless the file is empty or
    // already ends in one.
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.push_back("[" + want + "]");
    for (const auto &e : entries) lines.push_back(e.second);
  } else {
    // An insertion moves the lines behind it, so the section's end and the entry's line are
    // searched again for each entry.
    for (const auto &e : entries) {
      size_t end = head + 1;
      while (end < lines.size() && !Header(lines[end], &name)) end++;
      size_t found = end;
      for (size_t i = head + 1; i < end && found == end; i++)
        if (IsEntry(lines[i], e.first)) found = i;
      if (found < end) {
        lines[found] = e.second;
        continue;
      }
      size_t after = head + 1;
      for (size_t i = head + 1; i < end; i++)
        if (lines[i].find_first_not_of(" \t") != std::string::npos) after = i + 1;
      lines.insert(lines.begin() + (std::ptrdiff_t)after, e.second);
    }
  }
  rui_binds_write_lines(s_path.c_str(), lines);
}

void Load(const char *path) {
  s_path = path ? path : "";
  s_loaded = true;
  for (int p = 0; p < kRuiGenesisPlayers; p++) ResetPlayer(p);
  std::vector<std::string> lines;
  if (rui_binds_read_lines(s_path.c_str(), &lines) != kAtomicFileReadOk) return;
  // The first section of a player and the first line of a key count: the
  // ones a rewrite changes.
  bool seen_section[kRuiGenesisPlayers] = {};
  // The middle index tells key lines (0) from pad lines (1), since a button has one of each.
  bool seen[kRuiGenesisPlayers][2][kRuiGenesisButtons] = {};
  int player = -1;
  for (const std::string &raw : lines) {
    const std::string line = rui_binds_trim_blanks(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    std::string name;
    if (Header(raw, &name)) {
      // Any header ends the section before it, even one that names no player. A second [input.p1]
      // finds its flag set, so player stays -1 and its lines are skipped.
      player = -1;
      for (int p = 0; p < kRuiGenesisPlayers; p++)
        if (name == SectionName(p) && !seen_section[p]) player = p;
      if (player >= 0) seen_section[player] = true;
      continue;
    }
    const size_t eq = line.find('=');
    if (player < 0 || eq == std::string::npos) continue;
    const std::string key = rui_binds_trim_blanks(line.substr(0, eq));
    const std::string value = rui_binds_trim_blanks(line.substr(eq + 1));
    for (int b = 0; b < kRuiGenesisButtons; b++) {
      if (key == std::string("key.") + kButtons[b] && !seen[player][0][b]) {
        seen[player][0][b] = true;
        int code = 0;
        // An unreadable key leaves the default in place, whereas an unreadable pad value below
        // unbinds the button.
        if (rui_binds_parse_int(value, &code)) s_keys[player][b] = code;
      } else if (key == std::string("pad.") + kButtons[b] && !seen[player][1][b]) {
        seen[player][1][b] = true;
        Pad pad = {0, 0, 0};
        s_pads[player][b] = ParsePad(value, &pad) ? pad : Pad{0, 0, 0};
      }
    }
  }
}

void Ready(const char *path) {
  if (!s_loaded || s_path != (path ? path : "")) Load(path);
}

}  // namespace

void rui_genesis_binds_init(const char *path) { Load(path); }

int rui_genesis_binds_get_key(const char *path, int player, int button) {
  Ready(path);
  return InRange(player, button) ? s_keys[player][button] : 0;
}

void rui_genesis_binds_get_pad(const char *path, int player, int button, int *kind, int *index, int *direction) {
  Ready(path);
  const Pad pad = InRange(player, button) ? s_pads[player][button] : Pad{0, 0, 0};
  if (kind) *kind = pad.kind;
  if (index) *index = pad.index;
  if (direction) *direction = pad.direction;
}

void rui_genesis_binds_set_key(const char *path, int player, int button, int code) {
  Ready(path);
  if (!InRange(player, button)) return;
  // The same key may sit on several buttons or players; it is not taken from the others.
  s_keys[player][button] = code;
  WriteSection(player);
}

void rui_genesis_binds_set_pad(const char *path, int player, int button, int kind, int index, int direction) {
  Ready(path);
  if (!InRange(player, button)) return;
  // The binding is stored in the form that PadField writes and ParsePad returns, so a reload gives
  // the same values. An axis with direction 0 becomes 1, is written with '+' and is read back as
  // 1.
  if (kind == 1)
    s_pads[player][button] = {1, index, 0};
  else if (kind == 2)
    s_pads[player][button] = {2, index, direction < 0 ? -1 : 1};
  else
    s_pads[player][button] = {0, 0, 0};
  WriteSection(player);
}

void rui_genesis_binds_reset(const char *path, int player) {
  Ready(path);
  if (player < 0 || player >= kRuiGenesisPlayers) return;
  ResetPlayer(player);
  WriteSection(player);
}
