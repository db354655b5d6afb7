#include "netplay/snes_netplay.h"

// No session exists until netplay starts one.
int snes_netplay_active(void) { return 0; }
int snes_netplay_is_host(void) { return 0; }
int snes_netplay_menu_paused(void) { return 0; }
int snes_netplay_menu_ready(void) { return 0; }
int snes_netplay_menu_open(void) { return 0; }
void snes_netplay_menu_cursor(int) {}
int snes_netplay_menu_save(int) { return 0; }
int snes_netplay_menu_load(int) { return 0; }
int snes_netplay_menu_close(void) { return 0; }
int snes_netplay_menu_idle(void) { return 0; }

#include <cstring>

void snes_netplay_config_defaults(SnesNetplayConfig *config) {
  if (!config) return;
  memset(config, 0, sizeof(*config));
  config->seats = 2;
  config->input_player = -1;
  config->delay = 2;
  config->rollback = 1;
  config->session_id = 1;
  strcpy(config->bind, "0.0.0.0:7777");
  strcpy(config->peer, "127.0.0.1:7778");
}

// FIXME: netplay is not built yet: no variable asks for a match and a match
// cannot start.
void snes_netplay_apply_env(SnesNetplayConfig *) {}

int snes_netplay_start(const SnesNetplayConfig *) { return -1; }

int snes_netplay_is_spectator(void) { return 0; }
