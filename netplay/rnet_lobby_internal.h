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

// Automatch's part of the dispatcher: 1 when op was one of its messages.
int rnet_lobby_automatch_dispatch(const char *op, const char *msg);
// An "error" while automatch is active: 1 when it failed automatch.
int rnet_lobby_automatch_on_error(const char *code, const char *msg);
// A room was joined (marks an automatch room), or left (clears the mark).
void rnet_lobby_automatch_on_joined(void);
void rnet_lobby_automatch_on_left(void);
// Back to idle with no probe running (a disconnect).
void rnet_lobby_automatch_reset(void);
// The pump's latency probe step.
void rnet_lobby_automatch_probe_pump(void);
// 1 when the host ICE hub is up.
int rnet_lobby_host_ice_available(void);

// A mod transfer signal (110, 111, 121 to 126) from a room member.
void rnet_lobby_mod_signal(int type, int flag, const char *from, const char *text);
// A refused join: the server's "need_mods" message.
void rnet_lobby_handle_need_mods(const char *msg);
// The member's announced package rows (null when it announced none).
const RNetModPkg *rnet_lobby_member_offer_rows(int index, int *count);
