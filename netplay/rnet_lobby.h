// The lobby client: one process-wide WebSocket connection (ws://, or
// wss:// under TLS) to the lobby server, its greeting, pump and server
// message dispatch; rooms, members and the room list of the lobby server
// (their records and the queries the game layer makes are declared in
// game/game_hooks.h), and what the netplay glue asks of it when a match
// starts: the connection, TURN credentials, the ICE agents the lobby
// prepared, and peer signals. Main thread only; results follow the netplay
// rules (0 or a negative code, queries 1 or 0, texts owned by the client).
#pragma once

#include <cstddef>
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

// One member of the joined room.
struct RNetLobbyMember {
  int32_t slot;
  char player_id[40];
  char display_name[64];
  int32_t ready;
  int32_t spectator;
  char country[4];
  char path[8];
  int32_t path_fresh;
};

// ---- Configuration and identity

struct RNetMatchCaps;

// The game's extension of the match settings JSON.
struct RNetLobbyCapsCodec {
  int (*write)(const RNetMatchCaps *caps, char *out, size_t capacity, void *user);
  void (*parse)(const char *object_json, RNetMatchCaps *caps, void *user, int match_live);
  void *user;
};

struct RNetLobbyConfig {
  const char *game_name;
  const char *game_version;
  const char *platform;
  int max_players;
  int min_slots;
  const char *env_prefix;
};

void rnet_lobby_configure(const RNetLobbyConfig *config);
void rnet_lobby_set_caps_codec(const RNetLobbyCapsCodec *codec);
void rnet_lobby_set_game_identity(const char *name, const char *version);
// 1 when room lists filter by the exact game version.
int rnet_lobby_version_filter_strict(void);
// Takes exactly 64 hexadecimal digits (stored in lower case); anything else
// leaves the fingerprint empty.
void rnet_lobby_set_disc_fp(const char *text);
const char *rnet_lobby_disc_fp(void);
// RNET_LOBBY_URL (or the configured prefix + "LOBBY_URL"), else the built-in
// endpoint.
const char *rnet_lobby_default_url(void);
// The configured platform, max players and min slots.
const char *rnet_lobby_platform(void);
int rnet_lobby_max_players(void);
int rnet_lobby_min_slots(void);

// ---- Connection

enum {
  kRNetLobbyConnectOk = 0,
  kRNetLobbyConnectNoName = -2,   // the host name does not resolve
  kRNetLobbyConnectRefused = -3,  // no address connects, or TLS refuses the server
  kRNetLobbyConnectNoSend = -4,   // the Upgrade request cannot be sent
};

// Opens ws://host[:port][/path] or wss://... (default port 8765, path "/");
// null or empty takes rnet_lobby_default_url. Blocks for the name lookup,
// the TCP connect and the TLS handshake.
int rnet_lobby_connect(const char *url);
void rnet_lobby_disconnect(void);
// 1 once the server's "welcome" gave this client its player id.
int rnet_lobby_ready(void);
// Stores up to 63 characters; while connected a change sends a new hello.
void rnet_lobby_set_display_name(const char *name);
const char *rnet_lobby_display_name(void);
const char *rnet_lobby_player_id(void);
// Sends the ";"-separated blocked accounts; -1 when not connected.
int rnet_lobby_set_blocks(const char *list);
// The smoothed round trip to the server, -1 until measured or when closed.
int rnet_lobby_server_rtt_ms(void);
// Sends one built JSON message by the lobby's send rule: refused over
// 12,287 bytes, held (up to 8) until the handshake, then framed and flushed.
// 0 when sent or held.
int rnet_lobby_send_text(const char *json);
// Sends the room-list request and measures the server round trip again.
int rnet_lobby_request_list(void);

// ---- Server messages

// The oldest queued peer signal: 1 with its type, flag and text (cut to
// size - 1), or 0 when none waits.
int rnet_lobby_poll_signal(int *type, int *flag, char *text, size_t size);
// The round trip measured to the member in slot (-1 when unknown).
int rnet_lobby_member_latency_ms(int slot);
// 1 when the server said it cannot relay room-list probes.
int rnet_lobby_list_probe_unsupported(void);

// ---- JSON of the lobby messages: a flat search for the first "key"
// anywhere in the text (nested objects included).

int rnet_lobby_json_get_int(const char *text, const char *key, int def);
// 1 for true, 0 for false, def for anything else.
int rnet_lobby_json_get_bool(const char *text, const char *key, int def);
// Copies the string value (unescaping \n, \r, \t; other escapes keep their
// second character) into out; out, or null when the key holds no string.
char *rnet_lobby_json_get_str(const char *text, const char *key, char *out, size_t size);
// Copies the object value, braces included; 1 when it closed within size.
int rnet_lobby_json_extract_object(const char *text, const char *key, char *out, size_t size);
// Escapes quotes, backslashes, tabs and line ends, drops other control
// characters; writes at most size - 2 characters and returns the length.
size_t rnet_lobby_json_escape(const char *src, char *out, size_t size);
