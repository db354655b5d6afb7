// moderation.ini from outside (hand-edited or damaged). The input is the
// file. Checks:
//   - at most 512 entries, each with a non-empty id under 40 characters and
//     level 1 or 2;
//   - saved and read back, the list is the same, entry for entry, and
//     saving it again writes the same bytes;
//   - the blocked list for the server has one ';'-separated id per blocked
//     entry.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "launcher/recomp_moderation.h"

namespace {

struct Entry {
  std::string id, name;
  int level;
  bool operator==(const Entry &o) const { return id == o.id && name == o.name && level == o.level; }
};

std::vector<Entry> List() {
  std::vector<Entry> out;
  for (int i = 0; i < recomp_moderation_count(); i++) {
    char id[40], name[64];
    int level = 0;
    FUZZ_CHECK(recomp_moderation_get(i, id, sizeof(id), name, sizeof(name), &level), "entry %d", i);
    out.push_back({id, name, level});
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_moderation");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FUZZ_CHECK(fuzz::WriteFile("moderation.ini", data, size), "write");
  recomp_moderation_load(".");
  const std::vector<Entry> first = List();
  FUZZ_CHECK(first.size() <= 512, "%zu entries", first.size());
  size_t blocked = 0, blocked_len = 0;
  for (const Entry &e : first) {
    FUZZ_CHECK(!e.id.empty() && e.id.size() < 40 && (e.level == 1 || e.level == 2), "bad entry");
    if (e.level == 2) blocked_len += (blocked++ ? 1 : 0) + e.id.size();
  }
  std::vector<char> buf(blocked_len + 1);
  FUZZ_CHECK((size_t)recomp_moderation_blocked_list(buf.data(), buf.size()) == blocked_len, "blocked length");
  size_t parts = blocked ? 1 : 0;
  for (char c : std::string(buf.data())) parts += c == ';';
  FUZZ_CHECK(parts == blocked, "%zu ids for %zu blocked", parts, blocked);

  FUZZ_CHECK(recomp_moderation_save() == 0, "save");
  const fuzz::Bytes saved = fuzz::ReadFile("moderation.ini");
  recomp_moderation_load(".");
  std::vector<Entry> again = List();
  // The file groups ignored entries before blocked ones.
  std::vector<Entry> grouped;
  for (int level = 1; level <= 2; level++)
    for (const Entry &e : first)
      if (e.level == level) grouped.push_back(e);
  FUZZ_CHECK(again == grouped, "read back differs");
  FUZZ_CHECK(recomp_moderation_save() == 0, "save again");
  FUZZ_CHECK(fuzz::ReadFile("moderation.ini") == saved, "saved twice differs");
  return 0;
}
