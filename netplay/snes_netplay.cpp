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
