// Texts from room peers and mod manifests that the room page takes apart:
// a member's missing-files text, a LAN room endpoint and an author line
// with its links (link names are slices of the input after its first NUL).
//   - the endpoint's address and port fit their fields; without a ':' the
//     address is the endpoint and the port "7777";
//   - the author parts put back together give the author text, and each
//     link part is its link's name;
//   - the missing-files labels are never longer than the text plus the
//     separators.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "launcher/launcher_imgui_mod_widgets.h"
#include "launcher/launcher_imgui_room.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string bytes(reinterpret_cast<const char *>(data), size);
  const std::string text = bytes.substr(0, strnlen(bytes.c_str(), bytes.size()));

  const std::string labels = lobby_files_labels(nullptr, text.c_str());
  FUZZ_CHECK(labels.size() <= text.size() * 3, "%zu bytes of labels from %zu", labels.size(), text.size());

  char address[64], port[16];
  lobby_split_endpoint(text.c_str(), address, sizeof(address), port, sizeof(port));
  FUZZ_CHECK(strlen(address) < sizeof(address) && strlen(port) < sizeof(port), "fields overrun");
  if (text.find(':') == std::string::npos) {
    FUZZ_CHECK(text.compare(0, strlen(address), address) == 0 && strcmp(port, "7777") == 0, "no colon: %s %s",
               address, port);
  }

  RecompLauncherCModAuthorLink links[8];
  memset(links, 0, sizeof(links));
  int count = 0;
  for (size_t at = text.size() + 1; at < bytes.size() && count < 8; count++) {
    const size_t end = std::min(bytes.find('\0', at), bytes.size());
    snprintf(links[count].name, sizeof(links[count].name), "%.*s", (int)(end - at), bytes.data() + at);
    snprintf(links[count].url, sizeof(links[count].url), "https://example.test/%d", count);
    at = end + 1;
  }
  std::string joined;
  for (const ModAuthorPart &p : mod_author_parts(text.c_str(), links, count)) {
    FUZZ_CHECK(!p.text.empty(), "empty part");
    FUZZ_CHECK(p.link < count, "link %d of %d", p.link, count);
    if (p.link >= 0) FUZZ_CHECK(p.text == links[p.link].name, "link part %s", p.text.c_str());
    joined += p.text;
  }
  FUZZ_CHECK(joined == text, "parts give %s", joined.c_str());
  return 0;
}
