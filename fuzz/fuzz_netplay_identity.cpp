// The player's name in config.ini: the input up to its first NUL byte is
// config.ini, the rest the name to store. Loading never overruns; storing
// keeps the name to one clean line that the loader reads back, storing it
// again changes nothing, and on a fresh file the host's own reader sees the
// same name.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "host/host_hooks.h"
#include "host/qor_config.h"
#include "netplay/snes_netplay_identity.h"

namespace {

std::string s_config;

std::string Read() {
  fuzz::Bytes b = fuzz::ReadFile(s_config);
  return std::string(b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string &dir = fuzz::EnterTempDir("fuzz_netplay_identity");
  setenv("SDL_VIDEODRIVER", "dummy", 1);  // a fatal error shows no message box
  // The program's folder is the working folder: config.ini lands here.
  fuzz::RunAsAppImage(dir + "/Tessaline.AppImage");
  s_config = dir + "/config.ini";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Bytes file, name_bytes;
  bool split = false;
  fuzz::SplitOn(data, size, std::string(1, '\0'), &file, &name_bytes, &split);
  const std::string name(name_bytes.begin(), name_bytes.end());  // up to its first NUL as a C string
  char clean[SNES_PLAYER_NAME_MAX + 1];
  snes_netplay_identity_clean(name.c_str(), clean, sizeof(clean));
  FUZZ_CHECK(strlen(clean) <= SNES_PLAYER_NAME_MAX && !strpbrk(clean, "\r\n#"), "unclean name '%s'", clean);

  FUZZ_CHECK(fuzz::WriteFile(s_config, file), "cannot write config.ini");
  char out[64];
  int found = snes_netplay_identity_load(out, sizeof(out));
  FUZZ_CHECK(found == (out[0] != 0), "load said %d for '%s'", found, out);

  FUZZ_CHECK(snes_netplay_identity_store(name.c_str()) == 1, "store failed");
  const std::string stored = Read();
  FUZZ_CHECK(snes_netplay_identity_load(out, sizeof(out)) == (clean[0] != 0) && strcmp(out, clean) == 0,
             "stored '%s', loaded '%s'", clean, out);
  FUZZ_CHECK(snes_netplay_identity_store(name.c_str()) == 1 && Read() == stored, "a second store changed the file");

  remove(s_config.c_str());
  FUZZ_CHECK(snes_netplay_identity_store(name.c_str()) == 1, "store into a missing file failed");
  ParseConfigFile(s_config.c_str());
  FUZZ_CHECK(strcmp(g_config.player_name, clean) == 0, "the host read '%s' for '%s'", g_config.player_name, clean);
  return 0;
}
