// Game-side netplay glue: what the runtime and the host tools ask of a session.
#pragma once

int snes_netplay_active(void);
int snes_netplay_is_host(void);
int snes_netplay_menu_paused(void);
int snes_netplay_menu_ready(void);
int snes_netplay_menu_open(void);
void snes_netplay_menu_cursor(int slot);
int snes_netplay_menu_save(int slot);
int snes_netplay_menu_load(int slot);
int snes_netplay_menu_close(void);
