#include "launcher/launcher_ng_capi.h"

#include <cstdio>

char g_last_relaunch_exe[512];

int recomp_launcher_relaunch_exe(char *out, size_t size) {
  if (!out || !size || !g_last_relaunch_exe[0]) return 0;
  snprintf(out, size, "%s", g_last_relaunch_exe);
  return 1;
}
