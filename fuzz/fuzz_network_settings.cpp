// The netplay network settings file ("saves/netplay/network settings") from
// outside (hand-edited or damaged). The input is the file. Checks:
//   - every field it fills stays terminated inside its buffer and holds no
//     line break;
//   - the URL, address and port read are written back and read again
//     unchanged.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_common.h"
#include "launcher/launcher_imgui_netplay.h"
#include "launcher/launcher_model.h"

namespace {

template <size_t N>
void CheckField(const char (&field)[N], const char *name) {
  FUZZ_CHECK(memchr(field, 0, N) != nullptr, "%s unterminated", name);
  FUZZ_CHECK(strpbrk(field, "\r\n") == nullptr, "%s holds a line break", name);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_network_settings");
  mkdir("saves", 0755);
  mkdir("saves/netplay", 0755);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FUZZ_CHECK(fuzz::WriteFile(kNpNetworkSettingsPath, data, size), "write");
  auto first = std::make_unique<LauncherModel>();
  FUZZ_CHECK(np_load_network_settings(first.get()), "the file was not read");
  CheckField(first->netplay_server_url, "url");
  CheckField(first->local_address, "host address");
  CheckField(first->preferred_ip, "preferred address");
  CheckField(first->host_port, "port");
  np_save_network_settings(first.get());
  auto again = std::make_unique<LauncherModel>();
  FUZZ_CHECK(np_load_network_settings(again.get()), "the written file was not read");
  FUZZ_CHECK(strcmp(first->netplay_server_url, again->netplay_server_url) == 0, "url changed");
  FUZZ_CHECK(strcmp(first->preferred_ip, again->preferred_ip) == 0, "address changed");
  FUZZ_CHECK(strcmp(first->host_port, again->host_port) == 0, "port changed");
  return 0;
}
