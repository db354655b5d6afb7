#include <cstdio>
#include <cstdlib>

#include "host/host_hooks.h"

// No rebuild host yet: nothing is wired, and a relaunch has no program to start.
void quillfen_codegen_host_autowire(RecompLauncherCDescriptor *, const char *) {}

void quillfen_codegen_host_relaunch_or_exit(const char *) {
  fprintf(stderr, "quillfen-codegen: relaunch requested but no path\n");
  exit(1);
}
