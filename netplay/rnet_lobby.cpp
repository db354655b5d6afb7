#include "netplay/rnet_lobby.h"

// FIXME: the lobby client is not built yet: it is never connected or in a
// room, holds no room list and no credentials, and prepares no ICE agents.
int rnet_lobby_in_lobby(void) { return 0; }
const RNetLobbyJoinInfo *rnet_lobby_join_info(void) { return nullptr; }
int rnet_lobby_member_count(void) { return 0; }
int rnet_lobby_local_is_spectator(void) { return 0; }
int rnet_lobby_list_count(void) { return 0; }
int rnet_lobby_list_get(int, RNetLobbyRoom *) { return 0; }
const char *rnet_lobby_game_version(void) { return ""; }

int rnet_lobby_connected(void) { return 0; }
const char *rnet_lobby_url(void) { return ""; }
void rnet_lobby_pump(void) {}
int rnet_lobby_is_host(void) { return 0; }
int rnet_lobby_set_match_live(int) { return -1; }
int rnet_lobby_request_turn_credentials(void) { return -1; }

const RNetTurnCredentials *rnet_lobby_turn_credentials(void) {
  static const RNetTurnCredentials s_none = {};
  return &s_none;
}

int rnet_lobby_ice_take_hub(RNetLobbyIceSeat *, int) { return -1; }
RNetIceAgent *rnet_lobby_ice_take_guest_agent(void) { return nullptr; }
const char *rnet_lobby_ice_launch_error(void) { return ""; }
int rnet_lobby_send_signal(int, int, const char *) { return -1; }
