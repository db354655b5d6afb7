// What the lobby client's source files share among themselves.
#pragma once

#include <cstddef>

#include "netplay/rnet_lobby.h"

// Capacity of the buffer given to rnet_lobby_append_mod_offer.
constexpr size_t kRNetLobbyOfferMax = 4160;

// The installed caps codec (fields null when none); never null.
const RNetLobbyCapsCodec *rnet_lobby_installed_codec(void);
void rnet_lobby_installed_offer_supplier(RNetLobbyModOfferFn *supplier, void **context);

// The configured game name; never null.
const char *rnet_lobby_game_name(void);
// Handles the chat messages ("chat", "server_chat"); 1 when op was one.
int rnet_lobby_chat_dispatch(const char *op, const char *msg);
