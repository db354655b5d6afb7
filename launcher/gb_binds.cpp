/*
 * Keeps a two-slot key table for the Game Boy buttons in memory and mirrors it to a text file.
 * Public calls go through Ready or Load, which start from the defaults, lay the file's lines over
 * them and let Resolve remove double use. Setters change the table and then call Write, which
 * merges it into the lines the file holds at that moment. Table, path and loaded flag are globals,
 * so a call with another path replaces the whole table.
 */
#include "launcher/gb_binds.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/atomic_file.h"
#include "launcher/binds_text.h"

namespace {

const char *const kActions[kRuiGbActions] = {"up", "down", "left", "right", "a", "b", "start", "select"};
const int kDefaults[kRuiGbActions][kRuiGbSlots] = {{82, 26}, {81, 22}, {80, 4},  {79, 7},
                                                   {29, 13}, {27, 14}, {40, 0}, {42, 229}};

int s_keys[kRuiGbActions][kRuiGbSlots];
bool s_loaded;
std::string s_path;  // empty: no file

std::string Name(int action, int slot) { return "keyboard." + std::string(kActions[action]) + "." + std::to_string(slot); }

// "name" then blanks and '=' after leading blanks.
bool IsEntry(const std::string &line, const std::string &name) {
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string::npos || line.compare(at, name.size(), name) != 0) return false;
  at = line.find_first_not_of(" \t", at + name.size());
  return at != std::string::npos && line[at] == '=';
}

// Leaves K on one binding: one where K is not its default wins over one
// where it is; among equals the first, all slot 0 bindings before slot 1.
void Resolve() {
  // A key already zeroed in favour of another binding is skipped when the scan reaches it. If the
  // file puts 82 on a.0 while up.0 still has its default 82, a.0 is the custom one, so it stays
  // and up.0 becomes 0.
  for (int a = 0; a < kRuiGbActions; a++)
    for (int s = 0; s < kRuiGbSlots; s++) {
      const int k = s_keys[a][s];
      if (!k) continue;
      int keep_a = -1, keep_s = -1;
      bool keep_custom = false;
      for (int ss = 0; ss < kRuiGbSlots; ss++)
        for (int aa = 0; aa < kRuiGbActions; aa++) {
          if (s_keys[aa][ss] != k) continue;
          const bool custom = kDefaults[aa][ss] != k;
          if (keep_a < 0 || (custom && !keep_custom)) keep_a = aa, keep_s = ss, keep_custom = custom;
        }
      for (int aa = 0; aa < kRuiGbActions; aa++)
        for (int ss = 0; ss < kRuiGbSlots; ss++)
          if ((aa != keep_a || ss != keep_s) && s_keys[aa][ss] == k) s_keys[aa][ss] = 0;
    }
}

void Write() {
  if (s_path.empty()) return;
  std::vector<std::string> lines;
  const int why = rui_binds_read_lines(s_path.c_str(), &lines);
  // A missing file is a normal start and gets all 16 lines. Any other read failure stops here,
  // since writing would drop lines that were not read.
  if (why != kAtomicFileReadOk && why != kAtomicFileReadMissing) return;
  for (int a = 0; a < kRuiGbActions; a++)
    for (int s = 0; s < kRuiGbSlots; s++) {
      const std::string name = Name(a, s);
      const std::string line = name + (s_keys[a][s] ? "=key:" + std::to_string(s_keys[a][s]) : "=none");
      size_t i = 0;
      while (i < lines.size() && !IsEntry(lines[i], name)) i++;
      if (i < lines.size())
        lines[i] = line;
      else
        lines.push_back(line);
    }
  rui_binds_write_lines(s_path.c_str(), lines);
}

void Load(const char *path) {
  s_path = path ? path : "";
  s_loaded = true;
  // The defaults go in first, so a binding without a line, or with a value that is neither none
  // nor a readable key:<code>, keeps its default.
  memcpy(s_keys, kDefaults, sizeof(s_keys));
  std::vector<std::string> lines;
  if (!s_path.empty() && rui_binds_read_lines(s_path.c_str(), &lines) == kAtomicFileReadOk) {
    // The first line of a name counts: the one a rewrite changes.
    bool seen[kRuiGbActions][kRuiGbSlots] = {};
    for (const std::string &raw : lines) {
      const std::string line = rui_binds_trim_blanks(raw);
      const size_t eq = line.find('=');
      if (line.empty() || line[0] == '#' || line[0] == ';' || eq == std::string::npos) continue;
      const std::string name = rui_binds_trim_blanks(line.substr(0, eq));
      const std::string value = rui_binds_trim_blanks(line.substr(eq + 1));
      for (int a = 0; a < kRuiGbActions; a++)
        for (int s = 0; s < kRuiGbSlots; s++) {
          if (seen[a][s] || name != Name(a, s)) continue;
          seen[a][s] = true;
          int code = 0;
          if (value == "none")
            s_keys[a][s] = 0;
          else if (value.compare(0, 4, "key:") == 0 && rui_binds_parse_int(value.substr(4), &code))
            s_keys[a][s] = code;
        }
    }
  }
  Resolve();
}

void Ready(const char *path) {
  // While the path stays the same the file is not read again, so an outside edit shows only after
  // rui_gb_binds_init. A null path counts as the empty one.
  if (!s_loaded || s_path != (path ? path : "")) Load(path);
}

}  // namespace

void rui_gb_binds_init(const char *path) { Load(path); }

int rui_gb_binds_get(const char *path, int action) { return rui_gb_binds_get_slot(path, action, 0); }

int rui_gb_binds_get_slot(const char *path, int action, int slot) {
  Ready(path);
  return action >= 0 && action < kRuiGbActions && slot >= 0 && slot < kRuiGbSlots ? s_keys[action][slot] : 0;
}

void rui_gb_binds_set(const char *path, int action, int code) { rui_gb_binds_set_slot(path, action, 0, code); }

void rui_gb_binds_set_slot(const char *path, int action, int slot, int code) {
  Ready(path);
  if (action < 0 || action >= kRuiGbActions || slot < 0 || slot >= kRuiGbSlots || code >= 512) return;
  // Many bindings may hold 0 together, so only a real key is taken away. The sweep also hits the
  // target itself, which is why the store comes after it: 29 set on a.0 again is cleared and put
  // back.
  if (code != 0)
    for (auto &row : s_keys)
      for (int &key : row)
        if (key == code) key = 0;
  s_keys[action][slot] = code;
  Write();
}

void rui_gb_binds_reset(const char *path) {
  Ready(path);
  memcpy(s_keys, kDefaults, sizeof(s_keys));
  Write();
}
