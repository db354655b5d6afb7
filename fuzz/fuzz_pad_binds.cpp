// input.ini of the gamepad binding store from outside, with the SNES pad
// description: the input is the file. After one change (a pad remembered, unless
// the file fills the store's 16 pads) checks:
//   - the file begins with the input's lines outside the store's sections
//     ([mapping], [mapping.<guid>], [gamepads]), in order, blank ones dropped;
//   - once read back a few times (each d-pad repair pass can make way for
//     another, and a pad made before a repair can need one itself), a
//     further write and read keeps the global mapping and every pad with a
//     plain GUID: same sources, dead zone and custom-name flag.
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "launcher/snes_pad_binds.h"

namespace {

const char kPath[] = "input.ini";

std::string Trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && isspace((unsigned char)s[a])) a++;
  while (b > a && isspace((unsigned char)s[b - 1])) b--;
  return s.substr(a, b - a);
}

// The input's lines that a rewrite keeps.
std::string Kept(const std::string &text) {
  std::string kept;
  bool own = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string t = Trim(line);
    if (!t.empty() && t[0] == '[') {
      std::string name = t.substr(1, t.find(']') == std::string::npos ? std::string::npos : t.find(']') - 1);
      for (char &c : name) c = (char)tolower((unsigned char)c);
      name = name.substr(0, 95);
      own = name == "mapping" || name == "gamepads" || (name.size() > 8 && name.compare(0, 8, "mapping.") == 0);
    }
    if (own || t.empty()) continue;
    kept += line + "\n";
  }
  return kept;
}

bool Plain(const char *guid) {
  for (const char *p = guid; *p; p++)
    if (!isalnum((unsigned char)*p) && *p != '-' && *p != '_' && *p != '.') return false;
  return *guid != 0;
}

struct Pad {
  std::string guid;
  std::vector<std::string> labels;
  int deadzone, custom;
};

std::vector<std::string> Labels(const char *guid) {
  std::vector<std::string> labels;
  for (int b = 0; b < 12; b++) {
    char out[48];
    rui_snes_pad_binds_label(kPath, guid, b, out, sizeof(out));
    labels.push_back(out);
  }
  return labels;
}

std::vector<Pad> Snapshot() {
  std::vector<Pad> pads = {{"", Labels(nullptr), 0, 0}};
  const int count = rui_snes_pad_binds_known_count(kPath);
  FUZZ_CHECK(count >= 0 && count <= kRuiPadMaxControllers, "%d pads", count);
  for (int i = 0; i < count; i++) {
    char guid[40], name[64];
    FUZZ_CHECK(rui_snes_pad_binds_known_at(kPath, i, guid, sizeof(guid), name, sizeof(name)) == 1, "pad %d", i);
    if (!Plain(guid)) continue;
    const int dz = rui_snes_pad_binds_deadzone(kPath, guid);
    FUZZ_CHECK(dz >= 0 && dz <= 100, "dead zone %d", dz);
    pads.push_back({guid, Labels(guid), dz, rui_snes_pad_binds_name_is_custom(kPath, guid)});
  }
  return pads;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_pad_binds");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string input(data, data + size);
  FUZZ_CHECK(fuzz::WriteFile(kPath, input), "cannot write %s", kPath);
  rui_snes_pad_binds_init(kPath);
  rui_snes_pad_binds_remember(kPath, "fuzzpad", "Fuzz Pad", 33);

  const fuzz::Bytes b = fuzz::ReadFile(kPath);
  const std::string text(b.begin(), b.end());
  const std::string kept = Kept(input);
  const bool written = rui_snes_pad_binds_deadzone(kPath, "fuzzpad") == 33;  // not when 16 pads fill the store
  FUZZ_CHECK(!written || text.compare(0, kept.size(), kept) == 0, "other lines not kept:\n--- kept\n%s\n--- file\n%s",
             kept.c_str(), text.c_str());

  for (int pass = 0; pass < 4; pass++) rui_snes_pad_binds_init(kPath);
  const std::vector<Pad> before = Snapshot();
  rui_snes_pad_binds_remember(kPath, "fuzzpad", "Fuzz Pad", 33);
  rui_snes_pad_binds_init(kPath);
  for (const Pad &pad : before) {
    const char *guid = pad.guid.empty() ? nullptr : pad.guid.c_str();
    FUZZ_CHECK(Labels(guid) == pad.labels, "pad '%s' reads other sources after the write", pad.guid.c_str());
    if (!guid) continue;
    FUZZ_CHECK(rui_snes_pad_binds_deadzone(kPath, guid) == pad.deadzone, "pad '%s' dead zone", guid);
    FUZZ_CHECK(rui_snes_pad_binds_name_is_custom(kPath, guid) == pad.custom, "pad '%s' custom flag", guid);
  }
  return 0;
}
