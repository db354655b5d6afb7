// The mod set a host publishes with its match caps, as a guest reads it: the
// input is the caps' mod-set text (cut to its field) over a plan of two
// packages.
//   - a result of 1 writes a non-empty set whose every line ends with a
//     line feed; -1 and 0 leave the output empty;
//   - a plain set reads back as its entries, one a line;
//   - a compact set ("~") is unreadable exactly when an entry names a plan
//     row index that the plan does not have.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "netplay/recomp_netplay_host.h"
#include "netplay/rnet_lobby.h"

namespace {

bool BadIndex(const std::string &set, int rows) {
  size_t start = 1;
  while (start <= set.size()) {
    size_t end = set.find(';', start);
    if (end == std::string::npos) end = set.size();
    std::string entry = set.substr(start, end - start);
    size_t digits = 0;
    while (digits < entry.size() && entry[digits] >= '0' && entry[digits] <= '9') digits++;
    if (digits && digits < entry.size() && entry[digits] == '/' && (digits > 4 || std::stol(entry.substr(0, digits)) >= rows))
      return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  RNetMatchCaps caps;
  memset(&caps, 0, sizeof(caps));
  caps.enabled = 1;
  size_t n = strnlen(reinterpret_cast<const char *>(data), size < sizeof(caps.mod_set) ? size : sizeof(caps.mod_set) - 1);
  memcpy(caps.mod_set, data, n);
  caps.mod_plan_count = 2;
  snprintf(caps.mod_plan[0].id, sizeof(caps.mod_plan[0].id), "alpha");
  snprintf(caps.mod_plan[0].ver, sizeof(caps.mod_plan[0].ver), "1.0");
  snprintf(caps.mod_plan[0].features, sizeof(caps.mod_plan[0].features), "a,b");
  snprintf(caps.mod_plan[1].id, sizeof(caps.mod_plan[1].id), "beta");
  snprintf(caps.mod_plan[1].ver, sizeof(caps.mod_plan[1].ver), "2");
  static char out[4096];
  int rc = recomp_netplay_room_want_set(&caps, out, sizeof(out));
  const std::string set = caps.mod_set, got = out;
  if (rc != 1) {
    if (!got.empty()) fuzz::Fail("result %d with output", rc);
    if (rc == -1 && set != "(plan-too-large)" && !(set[0] == '~' && BadIndex(set, 2))) fuzz::Fail("unreadable set");
    return 0;
  }
  if (got.empty() || got.back() != '\n') fuzz::Fail("set without its final line feed");
  if (!set.empty() && set[0] != '~') {
    std::string want = set;
    for (char &c : want)
      if (c == ';') c = '\n';
    if (got != want + "\n") fuzz::Fail("plain set changed");
  }
  if (!set.empty() && set[0] == '~' && BadIndex(set, 2)) fuzz::Fail("a bad index read");
  return 0;
}
