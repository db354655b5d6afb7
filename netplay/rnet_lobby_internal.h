// What the lobby client's source files share among themselves.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "netplay/rnet_lobby.h"

// ---- Server messages as JSON (rnet_lobby_json.cpp)

using LobbyJson = nlohmann::json;

// Parses one message: 0 and the object, or -1 when the text is no JSON
// object or nests deeper than the lobby ever does.
int rnet_lobby_msg_parse(const char *text, LobbyJson *out);
// 0 when every key the client reads has the type it reads, at its own level
// of its own object (member rows, mod rows, match caps, ...); -1 otherwise,
// with the offending key logged. A message that fails is not applied.
int rnet_lobby_msg_check(const LobbyJson &msg);
// The same check for a "match_caps" object on its own.
int rnet_lobby_caps_check(const LobbyJson &caps);

// Readers of one object's own keys. A missing key, or one of another type
// (never the case after rnet_lobby_msg_check), gives the default.
// Copies a string into out (cut to size - 1 bytes); true when one was there.
bool lj_str(const LobbyJson &obj, const char *key, char *out, size_t size);
int lj_int(const LobbyJson &obj, const char *key, int def);
// true/false, or a number (non-zero for true).
int lj_flag(const LobbyJson &obj, const char *key, int def);
// The object or array value of key, or null.
const LobbyJson *lj_object(const LobbyJson &obj, const char *key);
const LobbyJson *lj_array(const LobbyJson &obj, const char *key);
// The value written as JSON text.
std::string lj_dump(const LobbyJson &value);

// Match caps and mod package rows from parsed objects (rnet_lobby_caps.cpp).
void rnet_lobby_caps_from_json(const LobbyJson &object, RNetMatchCaps *caps);
int rnet_lobby_pkg_rows_from_json(const LobbyJson *array, RNetModPkg *rows);

// Capacity of the buffer given to rnet_lobby_append_mod_offer.
constexpr size_t kRNetLobbyOfferMax = 4160;

// The installed caps codec (fields null when none); never null.
const RNetLobbyCapsCodec *rnet_lobby_installed_codec(void);
void rnet_lobby_installed_offer_supplier(RNetLobbyModOfferFn *supplier, void **context);

// The configured game name; never null.
const char *rnet_lobby_game_name(void);
// Handles the chat messages ("chat", "server_chat"); 1 when op was one.
int rnet_lobby_chat_dispatch(const char *op, const LobbyJson &msg);

// Automatch's part of the dispatcher: 1 when op was one of its messages.
int rnet_lobby_automatch_dispatch(const char *op, const LobbyJson &msg);
// An "error" while automatch is active: 1 when it failed automatch.
int rnet_lobby_automatch_on_error(const char *code, const LobbyJson &msg);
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
void rnet_lobby_handle_need_mods(const LobbyJson &msg);
// The member's announced package rows (null when it announced none).
const RNetModPkg *rnet_lobby_member_offer_rows(int index, int *count);
