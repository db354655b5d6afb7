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

#include <cstdint>

// The configuration a match starts from; plain data.
struct SnesNetplayConfig {
  uint32_t enabled;  // netplay requested
  int32_t seat;      // local seat, 0 = host
  int32_t seats;
  uint32_t spectator;
  int32_t relay_slot;
  int32_t input_player;  // 1 selects the second pad, anything else the first
  int32_t delay;         // input delay in frames
  int32_t prediction;    // rollback window in frames, 0 = the driver's default
  uint32_t rollback;     // 1 rollback, 0 delay-sync
  uint32_t session_id;
  char bind[64];  // local UDP endpoint, host:port
  char peer[64];  // remote UDP endpoint
  int32_t transport;  // 0 decided at start, 1 ICE, 2 LAN
  uint32_t force_turn;
  uint32_t force_input_relay;
  uint32_t lan_hub;
  uint32_t ice_hub;
};

// Zeroes the record and writes the defaults (netplay off); null is ignored.
void snes_netplay_config_defaults(SnesNetplayConfig *config);
// Overrides from the SNES_NETPLAY and SNES_NET_ variables; null is ignored.
void snes_netplay_apply_env(SnesNetplayConfig *config);
// Starts a match: 0 on success, a non-zero code on failure.
int snes_netplay_start(const SnesNetplayConfig *config);
int snes_netplay_is_spectator(void);
