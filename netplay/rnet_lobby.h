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

// The room's match settings, carried as the "match_caps" object.
struct RNetMatchCaps {
  int32_t enabled;
  int32_t input_delay;       // 2..20, 6 when absent
  int32_t input_prediction;  // 0, or 2..16
  int32_t force_turn;
  int32_t force_input_relay;
  int32_t relay_host;
  int32_t relay_via_ice;
  int32_t rollback;
  int32_t mod_plan_count;
  RNetModPkg mod_plan[16];
  char mod_set[512];
  char mod_cosmetic_allow[512];
  uint8_t engine[68];  // the game codec's own; copied, never read here
  int32_t session_variant;
  int32_t match_live;
  char disc_fp[65];  // the host's ROM fingerprint, 64 lower-case hex digits; empty when not given
};

// Gives up to capacity installed package rows; returns their count.
typedef int (*RNetLobbyModOfferFn)(RNetModPkg *rows, int capacity, void *context);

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
void rnet_lobby_set_mod_offer_supplier(RNetLobbyModOfferFn supplier, void *context);
void rnet_lobby_set_game_identity(const char *name, const char *version);
// 1 when room lists filter by the exact game version.
int rnet_lobby_version_filter_strict(void);
// Takes exactly 64 hexadecimal digits (stored in lower case); anything else
// leaves the fingerprint empty.
void rnet_lobby_set_disc_fp(const char *text);
// 1 with exactly 64 hexadecimal digits copied to out in lower case; else 0
// with out empty.
int rnet_lobby_normalise_fp(const char *text, char out[65]);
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

// ---- JSON of the lobby messages. The text is parsed as one JSON object and
// each key is read at the top level of that object, never inside a nested
// one; a text that is no JSON object, or a key whose value has another type,
// reads as absent.

int rnet_lobby_json_get_int(const char *text, const char *key, int def);
// 1 for true, 0 for false, def for anything else.
int rnet_lobby_json_get_bool(const char *text, const char *key, int def);
// Copies the string value (cut to size - 1 bytes) into out; out, or null
// (out emptied) when the key holds no string.
char *rnet_lobby_json_get_str(const char *text, const char *key, char *out, size_t size);
// Writes the object value of key as JSON text; 1 when it fitted in size.
int rnet_lobby_json_extract_object(const char *text, const char *key, char *out, size_t size);
// Escapes quotes, backslashes, tabs and line ends, drops other control
// characters; writes at most size - 2 characters and returns the length.
size_t rnet_lobby_json_escape(const char *src, char *out, size_t size);

// ---- Match caps and mod package rows (JSON of the room's settings)

// The ",\"match_caps\":{...}" suffix for operation op, or an empty text
// when the caps are absent, disabled or do not serialise (logged).
void rnet_lobby_caps_json_build(char *out, size_t capacity, const RNetMatchCaps *caps, const char *op);
// Fills caps from a "match_caps" object text; nothing unless it starts "{".
void rnet_lobby_parse_match_caps_object(const char *object, RNetMatchCaps *caps);
// Up to 16 rows of the array named name; the count.
int rnet_lobby_parse_mod_pkg_array(const char *text, const char *name, RNetModPkg *rows);
// "name":[...] of the rows with an id and a version; the length, 0 when
// anything does not fit.
size_t rnet_lobby_append_mod_pkg_array(char *out, size_t capacity, const char *name, const RNetModPkg *rows,
                                       int count);
// The ",\"mod_offer\":{\"pkgs\":[...]}" suffix of the installed mods (out
// holds 4,160 bytes); its length, 0 without a supplier or when too large.
size_t rnet_lobby_append_mod_offer(char *out);

// ---- Room list

struct RNetLobbyOnlinePlayer {
  char display_name[64];
  char country[4];
  char lobby_id[40];
  char lobby_name[64];
  int32_t hosting;
  char tag[12];
  char account[40];
  char game_name[64];
};

int rnet_lobby_online_count(void);
int rnet_lobby_online_get(int index, RNetLobbyOnlinePlayer *out);
// The server's round trip to the room's host plus ours; -1 when unknown.
int rnet_lobby_list_latency_estimate_ms(int index);
// A finished probe's figure (*measured 1), else the estimate.
int rnet_lobby_list_latency_ms(int index, int *measured);

// ---- Room requests

int rnet_lobby_create(const char *name, const char *game_name, const char *game_version, const char *password,
                      const char *host_bind, const RNetMatchCaps *caps, int max_slots);
int rnet_lobby_join(const char *lobby_id, const char *password, const char *guest_bind);
void rnet_lobby_leave(void);
int rnet_lobby_kick(int slot);
int rnet_lobby_move(int from_slot, int to_slot);
// Seats 0..11 and the four spectator slots.
int rnet_lobby_seat_valid(int slot);
int rnet_lobby_spectator_slot_base(void);

// ---- Members, seats, readiness and start

const char *rnet_lobby_host_player_id(void);
const RNetMatchCaps *rnet_lobby_match_caps(void);
int rnet_lobby_member_get(int index, RNetLobbyMember *out);
int rnet_lobby_member_is_host(const RNetLobbyMember *row);
int rnet_lobby_local_ready(void);
int rnet_lobby_all_ready(void);
int rnet_lobby_launch_pending(void);
void rnet_lobby_clear_launch_pending(void);
void rnet_lobby_clear_last_error(void);
// 1 with the joined room when a launch is pending and can be served.
int rnet_lobby_try_fill_launch(RNetLobbyJoinInfo *out);
int rnet_lobby_match_live(void);
void rnet_lobby_set_allow_spectators(int allow);
int rnet_lobby_allow_spectators_pref(void);
int rnet_lobby_allow_spectators(void);
int rnet_lobby_max_spectators(void);
int rnet_lobby_spectator_count(void);
int rnet_lobby_spectator_slot(int index);
// The match's relay slot of the spectator in lobby seat 'slot' (this
// client's own: the local one); -1 when the room has none for it.
int rnet_lobby_spectator_wire_slot(int slot);
int rnet_lobby_local_wire_slot(void);
int rnet_lobby_seat_move_self(int slot);
int rnet_lobby_seat_swap_request(int slot);
int rnet_lobby_seat_swap_incoming(char *name, size_t size, int *slot);
int rnet_lobby_seat_swap_respond(int accept);
// 0 none, 1 waiting, 2 accepted, -1 declined.
int rnet_lobby_seat_swap_outgoing(void);
void rnet_lobby_seat_swap_clear(void);
int rnet_lobby_set_ready(int ready);
void rnet_lobby_set_launch_blocked(int blocked);
// 1 while this client sits in a room as a guest and the room's ROM
// fingerprint differs from its own (both known): it then announces itself
// not ready, and text (when given) holds the line for the player naming
// the first 8 hex digits of both. Else 0 with an empty text.
int rnet_lobby_rom_refusal(char *text, size_t size);
// 1 when both ROM fingerprints are 64 hex digits and differ, with the line
// for the player (mine is this player's, hosts the room host's) in text
// (when given); else 0 with an empty text.
int rnet_lobby_rom_compare(const char *mine, const char *hosts, char *text, size_t size);
int rnet_lobby_match_blocked_by_unready(char *name, size_t size);
// Plan packages other members lack: the count, the first member's name
// and its first missing package "id@version".
int rnet_lobby_match_blocked_by_mods(char *name, size_t name_size, char *pkg, size_t pkg_size);
// Missing feature files of other seated members: the count, the first
// member's name and its first item "package/feature".
int rnet_lobby_match_blocked_by_files(char *name, size_t name_size, char *item, size_t item_size);
// The host's start: draws a key of its own for every other member of the
// room and hands each member its key alone before "start"; 0, or -1 when
// it cannot start.
int rnet_lobby_request_start(const RNetMatchCaps *caps);
// On the host, after its start: 1 with the key handed to that member for
// the match (out, 16 bytes), else 0.
int rnet_lobby_member_match_key(const char *player_id, uint8_t out[16]);
int rnet_lobby_set_match_caps(const RNetMatchCaps *caps);

struct RNetLobbyDesyncReport {
  uint32_t tick;
  const char *partition;  // the digest part that differed; null as "?"
  uint32_t mine;
  uint32_t theirs;
  int32_t is_host;
  const char *mod_exempt;
};
int rnet_lobby_report_desync(const RNetLobbyDesyncReport *report);

// ---- Signalling, relay preferences and the ICE hand-over

int rnet_lobby_send_signal_to(const char *to_player_id, int type, int flag, const char *text);
void rnet_lobby_set_relay_host_pref(int on);
int rnet_lobby_relay_host_pref(void);
void rnet_lobby_set_relay_via_ice(int on);
int rnet_lobby_relay_via_ice(void);
struct RNetHostIceStatus;
int rnet_lobby_host_ice_status(RNetHostIceStatus *out);
// The host relay's port opening and path probe; 1 while it runs.
struct RNetHostRelayStatus;
int rnet_lobby_host_relay_status(RNetHostRelayStatus *out);
// Frees the host's game port for the match (the router mapping stays).
void rnet_lobby_host_relay_release_port(void);
// Destroys every prepared agent and clears the hand-over.
void rnet_lobby_ice_discard(void);

// ---- Chat

// One received chat line (texts cut to their fields, NUL-terminated).
struct RNetLobbyChatLine {
  char player_id[40];
  char account[40];
  char sender_name[64];
  char text[256];  // after the word filter
  char message_id[40];  // empty for system lines
  int32_t is_self;
  int32_t is_system;
  uint32_t sequence;  // 1 for the ring's first line ever, then counting
};

// Room chat: -1 when the text is empty or not in a room; 0 when sent.
int rnet_lobby_send_chat(const char *text);
// Server chat among everyone connected for this game; -1 when the text is
// empty or not connected.
int rnet_lobby_send_server_chat(const char *text);
// The last 64 lines of each chat, index 0 the oldest; get gives 1 and the
// line, 0 for a bad index or a null output.
int rnet_lobby_chat_count(void);
int rnet_lobby_chat_get(int index, RNetLobbyChatLine *out);
int rnet_lobby_server_chat_count(void);
int rnet_lobby_server_chat_get(int index, RNetLobbyChatLine *out);
// Empties the room chat (its sequence keeps counting).
void rnet_lobby_chat_clear(void);
// Reports up to 16 chat lines by message id; -1 when not connected or no
// report can be built.
int rnet_lobby_report_chat(const char *const *message_ids, int count, const char *reason, const char *note);

// ---- Automatch

struct RNetAutomatchRuleset {
  char id[48];
  char label[64];
  char caps_summary[96];
  RNetMatchCaps caps;
  char game_version[32];
};

struct RNetAutomatchOffer {
  char opponent[64];
  char opponent_country[8];
  char ruleset_id[48];
  char ruleset_label[64];
  int32_t est_rtt_ms;
  int32_t accept_secs_left;  // rounded up when read
};

enum {
  kRNetAutomatchIdle = 0,
  kRNetAutomatchQueued = 1,
  kRNetAutomatchOffer = 2,
  kRNetAutomatchAccepted = 3,
  kRNetAutomatchFailed = 4,
};

// -1 without a game name; 0 when asked (or a request is outstanding).
int rnet_lobby_automatch_request_rulesets(void);
int rnet_lobby_automatch_available(void);
int rnet_lobby_automatch_ruleset_count(void);
int rnet_lobby_automatch_ruleset_get(int index, RNetAutomatchRuleset *out);
// Queues for a ruleset (empty: the first); mod_exempt holds items
// separated by line feeds or ";". 0 when sent, else -1.
int rnet_lobby_automatch_queue(const char *ruleset_id, int mods_enabled, const char *mod_exempt);
int rnet_lobby_automatch_cancel(void);
// Answers the waiting offer; declining returns to idle at once.
int rnet_lobby_automatch_accept(int accept);
int rnet_lobby_automatch_state(void);
int rnet_lobby_automatch_queued_secs(void);
int rnet_lobby_automatch_pool(void);
const char *rnet_lobby_automatch_error(void);
// 1 when the current room came from an automatch offer.
int rnet_lobby_automatch_room(void);
int rnet_lobby_automatch_found_get(RNetAutomatchOffer *out);
void rnet_lobby_automatch_refuse_local(const char *text);

// ---- Mod readiness and mod transfer

// Packs an installed package: 1 with a blob (freed by the free hook), its
// length and SHA-256 in hex (65 bytes), or 0 with a reason (192 bytes).
typedef int (*RNetLobbyModExportFn)(const char *id, const char *version, uint8_t **blob, uint64_t *length,
                                    char *sha256_hex, char *error, void *context);
typedef void (*RNetLobbyModFreeFn)(uint8_t *blob, void *context);
// Installs a received package that must be the requested id and version
// with the given SHA-256: 1 with the installed id (96) and version (32), or
// 0 with a reason (192).
typedef int (*RNetLobbyModInstallFn)(const uint8_t *blob, uint64_t length, const char *sha256_hex,
                                     const char *requested_id, const char *requested_version, char *id_out,
                                     char *version_out, char *error, void *context);

void rnet_lobby_set_mod_transfer_hooks(RNetLobbyModExportFn export_fn, RNetLobbyModFreeFn free_fn,
                                       RNetLobbyModInstallFn install_fn, void *context);
// Plan packages the local member's announced set lacks.
int rnet_lobby_local_missing_mods(void);
// 1 with the member's missing package and file counts and the missing
// items as text; 0 outside a room, for a bad index or an empty plan.
int rnet_lobby_member_mod_readiness(int index, int *missing_pkgs, int *missing_files, char *text, size_t size);
// The packages a refused join named ("need_mods").
int rnet_lobby_need_mods_count(void);
const RNetModPkg *rnet_lobby_need_mods_get(int index);
int rnet_lobby_need_mods_can_transfer(void);
// Guest: asks the room's host for a package; 0, -1, or -2 while another
// transfer runs.
int rnet_lobby_mod_request(const char *id, const char *version);
void rnet_lobby_mod_cancel(void);
// 0..100 in flight; -2 after a failure; else -1.
int rnet_lobby_mod_progress(void);
int rnet_lobby_mod_failed(char *text, size_t size);
// The package id in flight, else empty.
const char *rnet_lobby_mod_in_flight(void);
// 0 with the relay message when a "relay" path would carry more than
// 5 MiB; else 1 (also for a null path).
int rnet_lobby_mod_relay_size_allows(const char *path, uint64_t length, const char *name, char *text, size_t size);
void rnet_lobby_mod_xfer_pump(void);
