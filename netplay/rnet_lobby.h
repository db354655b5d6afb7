// The lobby client: rooms, members and the room list of the lobby server
// (their records and the queries the game layer makes are declared in
// game/game_hooks.h), and what the netplay glue asks of it when a match
// starts: the connection, TURN credentials, the ICE agents the lobby
// prepared, and peer signals.
#pragma once

#include <cstdint>

#include "game/game_hooks.h"

struct RNetIceAgent;

// STUN and TURN servers the lobby hands out; valid when a TURN host, a user
// and a password came.
struct RNetTurnCredentials {
  uint32_t valid;
  char stun_host[128];
  int32_t stun_port;
  char turn_host[128];
  int32_t turn_port;
  char turn_user[192];
  char turn_password[128];
  uint32_t lifetime_s;
  uint64_t arrived_wall_ms;
  uint32_t requested;
};

// A mod package of a match's mod plan.
struct RNetModPkg {
  char id[96];
  char ver[32];
  char name[64];
  char features[192];          // ids of its enabled features that count
  char missing_features[192];  // ids of features whose files are missing
};

// One seat of the host's ICE hand-over: the session slot and its agent.
struct RNetLobbyIceSeat {
  int32_t slot;
  char player_id[40];
  RNetIceAgent *agent;
};

// 1 while the connection to the lobby server is up.
int rnet_lobby_connected(void);
// The URL of the open connection; empty when not connected.
const char *rnet_lobby_url(void);
void rnet_lobby_pump(void);
// 1 when this client hosts its room.
int rnet_lobby_is_host(void);
// Host only: marks the room's match as running (1) or not; 0 when sent.
int rnet_lobby_set_match_live(int live);
// -1 when not connected; 0 when asked (or fresh credentials are held).
int rnet_lobby_request_turn_credentials(void);
// The credentials held (expired ones cleared); never null.
const RNetTurnCredentials *rnet_lobby_turn_credentials(void);
// The host's prepared agents: the seat count with the entries (now the
// caller's), or -1 with the reason in rnet_lobby_ice_launch_error.
int rnet_lobby_ice_take_hub(RNetLobbyIceSeat *out, int capacity);
// A guest's prepared agent (now the caller's), or null.
RNetIceAgent *rnet_lobby_ice_take_guest_agent(void);
// Why the last hand-over failed; empty when nothing is known.
const char *rnet_lobby_ice_launch_error(void);
// A peer signal to the room; -1 when not connected or not in a room.
int rnet_lobby_send_signal(int type, int flag, const char *text);
