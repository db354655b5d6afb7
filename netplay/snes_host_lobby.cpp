#include "host/host_hooks.h"

// The host layer is not there yet: nothing starts and the launcher gets no
// netplay table, so its netplay screens stay hidden.
int snes_host_lobby_init(const SnesHostLobbyInfo *, const SnesHostLobbyOptions *) { return 0; }

const RecompLauncherCNetplayCallbacks *snes_host_lobby_callbacks(void) { return nullptr; }
