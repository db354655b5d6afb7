// The kernel's IPv4 route table text (/proc/net/route) as the address
// ranking reads it. The input is the table. Checks:
//   - the interface found is terminated inside its buffer, holds no blank
//     or line break, and is empty exactly when none is reported.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "netplay/rnet_address.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string table(reinterpret_cast<const char *>(data), size);
  for (size_t cap : {sizeof(char[RNET_IFNAME_MAX]), size_t{5}}) {
    char name[RNET_IFNAME_MAX];
    memset(name, 'x', sizeof(name));
    const int rc = rnet_default_route_ifname(table.c_str(), name, cap);
    FUZZ_CHECK(memchr(name, 0, cap) != nullptr, "name unterminated");
    FUZZ_CHECK(strpbrk(name, " \t\r\n") == nullptr, "name holds a blank");
    FUZZ_CHECK((rc == 0) == (name[0] != 0), "rc %d with name '%s'", rc, name);
  }
  return 0;
}
