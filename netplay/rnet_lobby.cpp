#include "netplay/rnet_lobby.h"

// FIXME: the lobby client is not built yet: it is never in a room and holds
// no room list.
int rnet_lobby_in_lobby(void) { return 0; }
const RNetLobbyJoinInfo *rnet_lobby_join_info(void) { return nullptr; }
int rnet_lobby_member_count(void) { return 0; }
int rnet_lobby_local_is_spectator(void) { return 0; }
int rnet_lobby_list_count(void) { return 0; }
int rnet_lobby_list_get(int, RNetLobbyRoom *) { return 0; }
const char *rnet_lobby_game_version(void) { return ""; }
