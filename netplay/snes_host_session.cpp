// Session utilities of the host binding: the soft exit from a match.
#include <cstdio>

#include "netplay/snes_netplay.h"

void snes_netplay_soft_exit_to_lobby(const char *reason, int announce) {
  snes_netplay_shutdown();
  if (!announce) return;
  fprintf(stderr, "snes_netplay: ended (%s) — returning to lobby\n", reason && *reason ? reason : "?");
  snes_netplay_request_return_to_lobby();
}
