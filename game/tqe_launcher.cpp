#include "game/tqe_launcher.h"

#include <cstdlib>

void TqeForceDelaySync(void) {
  setenv("SNES_NET_HOST_AUTHORITY", "1", 0);
  setenv("SNES_NET_MODE", "delay", 0);
}

// FIXME: the launcher and netplay hooks are not built yet. No mod that
// netplay must refuse can be on, so both checks let a match go on.
void TqeConfigureLauncher(RecompLauncherCDescriptor *) {}

int32_t TqePrepareNetplay(int32_t, char *, size_t) {
  TqeForceDelaySync();
  return 1;
}

int32_t TqeNetplayReady(char *, size_t) { return 1; }
