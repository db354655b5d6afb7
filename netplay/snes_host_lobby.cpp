#include "netplay/snes_host_app.h"
#include "host/host_hooks.h"

// The host layer is not there yet: nothing starts and the launcher gets no
// netplay table, so its netplay screens stay hidden.
int snes_host_lobby_init(const SnesHostLobbyInfo *, const SnesHostLobbyOptions *) { return 0; }

const RecompLauncherCNetplayCallbacks *snes_host_lobby_callbacks(void) { return nullptr; }

// Without the host layer there is no room to tell, rematch or resume in.
void snes_host_lobby_set_runtime_error(const char *) {}
void snes_host_lobby_prepare_rematch(void) {}
const char *snes_host_lobby_resume_endpoint(void) { return ""; }
