#include "host/host_hooks.h"

// No launcher window in this build: the host goes on without it.
int recomp_launcher_run_window(const char *, RecompLauncherCSettings *, const RecompLauncherCDescriptor *,
                               const char *, const char *, char *, size_t) {
  return -1;
}

void recomp_launcher_set_preserve_sdl(int) {}
