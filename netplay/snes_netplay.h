// Game-side netplay glue: what the runtime and the host tools ask of a
// session. The record SnesNetplayConfig and the calls the desktop host makes
// (defaults, overrides, start, host and spectator queries) are declared in
// host/host_hooks.h; snes_netplay_active in runtime/runtime_hooks.h.
#pragma once

#include "host/host_hooks.h"
#include "runtime/runtime_hooks.h"

int snes_netplay_menu_paused(void);
int snes_netplay_menu_ready(void);
int snes_netplay_menu_open(void);
void snes_netplay_menu_cursor(int slot);
int snes_netplay_menu_save(int slot);
int snes_netplay_menu_load(int slot);
int snes_netplay_menu_close(void);
