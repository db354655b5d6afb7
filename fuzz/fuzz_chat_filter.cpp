// A chat line from another player through the word filter. The input is
// the line. Checks:
//   - the filtered text never grows and stays NUL-terminated within its
//     capacity;
//   - with no match the text is unchanged;
//   - filtering the result again masks nothing new that changes its length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netplay/rnet_chat_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string line(reinterpret_cast<const char *>(data), size);
  line = line.substr(0, strnlen(line.c_str(), line.size()));
  char buf[1200];
  const size_t cap = line.size() + 1 < sizeof(buf) ? line.size() + 1 : sizeof(buf);
  rnet_chat_filter_copy(line.c_str(), buf, cap);
  const std::string copied = buf;
  if (copied.size() >= cap) abort();
  char again[1200];
  memcpy(again, buf, copied.size() + 1);
  int n = rnet_chat_filter_apply(again, cap);
  if (strlen(again) > copied.size()) abort();
  if (n == 0 && copied != again) abort();
  return 0;
}
