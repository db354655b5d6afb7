// A "match_caps" object as a room message carries it: the caps reader and
// its mod package arrays, then the writer on what was read.
#include <cstdint>
#include <cstring>
#include <string>

#include "netplay/rnet_lobby.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text((const char *)data, size);
  RNetMatchCaps caps;
  memset(&caps, 0, sizeof(caps));
  rnet_lobby_parse_match_caps_object(text.c_str(), &caps);
  RNetModPkg rows[16];
  rnet_lobby_parse_mod_pkg_array(text.c_str(), "pkgs", rows);
  static char out[4352];
  rnet_lobby_caps_json_build(out, sizeof(out), &caps, "fuzz");
  return 0;
}
