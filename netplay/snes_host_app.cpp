#include "host/host_hooks.h"

// Without a host layer no launch record is ever valid; the settings stay off.
void snes_host_app_apply_launch(const RecompLauncherCNetplayLaunch *, SnesNetplayLaunchSettings *out) {
  if (out) snes_netplay_config_defaults(&out->netplay);
}
