#include "netplay/snes_lobby_client.h"

#include <cstring>

// FIXME: the lobby client is not built yet: a room never has match caps and
// there is no lobby server to name.
const SnesMatchCaps *snes_lobby_match_caps(void) {
  static SnesMatchCaps s_caps;
  memset(&s_caps, 0, sizeof(s_caps));
  return &s_caps;
}

const char *snes_lobby_default_url(void) { return ""; }
