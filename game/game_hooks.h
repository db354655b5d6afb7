// Calls the game layer makes into the layers built on top of it, and the
// plain records those calls carry. Each call is declared here and defined
// above, under its own module's name; until that module stands its
// definition answers as if nothing were there. The defining modules include
// this header.
#pragma once

#include <cstdint>

// ---- Lobby client (netplay/rnet_lobby)

// The room this client is seated in.
struct RNetLobbyJoinInfo {
  int32_t valid;
  char lobby_id[40];  // the room code; LAN rooms begin "lan:"
  int32_t session_id;
  int32_t local_slot;
  char host_endpoint[64];
  char guest_endpoint[64];
  char bind[64];
  char peer[64];
  int32_t player_count;
  int32_t max_slots;
  int32_t local_spectator;
  int32_t allow_spectators;
  int32_t max_spectators;
  int32_t spectator_count;
  int32_t spectator_slot_base;
  int32_t spectator_relay_base;
  int32_t server_input_relay;
  int32_t transport_host;
  int32_t ice_handover;
  int32_t host_spectates;
  char error[64];
  // The key of the room's next match, from the host (who draws it when it
  // starts the match); match_keyed 1 when one arrived.
  int32_t match_keyed;
  uint8_t match_key[16];
};

// One row of the lobby's room list.
struct RNetLobbyRoom {
  char lobby_id[40];
  char name[64];
  char game_name[64];
  char game_version[32];
  int32_t player_count;
  int32_t max_slots;
  int32_t has_password;
  char host_country[4];
  int32_t allow_spectators;
  int32_t max_spectators;
  int32_t spectator_count;
  int32_t live;
};

// 1 while seated in a lobby room.
int rnet_lobby_in_lobby(void);
// The joined room's information, or null when there is none.
const RNetLobbyJoinInfo *rnet_lobby_join_info(void);
int rnet_lobby_member_count(void);
int rnet_lobby_local_is_spectator(void);
// Rows of the last room list; get copies row index into out (1), else 0.
int rnet_lobby_list_count(void);
int rnet_lobby_list_get(int index, RNetLobbyRoom *out);
// The game version given to the lobby (empty or "dev" when unset).
const char *rnet_lobby_game_version(void);
