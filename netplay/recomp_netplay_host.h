// The netplay host layer: the engine-neutral layer between the launcher's
// netplay screens and the netplay library. The game binds it once with its
// configuration; it owns the room the player is in (online through the
// lobby client, or a two-seat LAN room announced by beacon, shared through
// the same-machine lobby file and joined by Direct IP) and the passage
// between matches. One host layer per process; main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/launcher_capi.h"

struct RNetLobbyCapsCodec;
struct RNetMatchCaps;

// One selectable session variant of the engine.
struct RecompNetplaySessionVariant {
  int32_t id;
  const char *label;
};

// A mod package row, laid out like the lobby client's RNetModPkg.
struct RecompNetplayModRow {
  char id[96];
  char version[32];
  char name[64];
  char features[192];       // comma-separated feature ids that count for the match
  char missing_files[192];  // features whose required files are missing
};

// The game's mod table; every slot but export, free and install takes the
// user value first. Any slot may be null; the whole table may be absent.
struct RecompNetplayModHooks {
  int (*plan_rows)(void *user, RecompNetplayModRow *rows, int n);
  int (*installed_rows)(void *user, RecompNetplayModRow *rows, int n);
  int (*effective_set)(void *user, char *out, size_t size);
  void (*set_cosmetic_allow)(void *user, const char *text);
  int (*check_set)(void *user, const char *text, char *message, size_t size);
  int (*adopt_set)(void *user, const char *text, char *message, size_t size);
  int (*have_package)(void *user, const char *id, const char *version, char *name, size_t size);
  int (*unapproved)(void *user, char *out, size_t size);
  int (*exempted)(void *user, char *out, size_t size);
  int (*export_package)(const char *id, const char *version, uint8_t **blob, size_t *size, char *digest,
                        size_t digest_size, char *error, size_t error_size);
  void (*free_blob)(uint8_t *blob);
  // id and version hold the requested package on entry, the installed one after.
  int (*install)(const uint8_t *blob, size_t size, const char *digest, char *id, size_t id_size, char *version,
                 size_t version_size, char *error, size_t error_size);
  void *user;
  int (*missing_files)(void *user, const char *id, char *out, size_t size);
};

// The game's binding, copied whole by init; the texts, tables and hooks it
// points to must outlive the layer. Every hook is optional.
struct RecompNetplayHostConfig {
  const char *game_id;  // required
  const char *game_version;
  const char *disc_fingerprint;
  const char *lobby_title;
  const char *lan_lobby_file;  // "netplay_lan_lobby.txt" when empty
  const char *platform;
  const char *env_prefix;
  int32_t max_players;
  int32_t slot_to_seat_mode;
  int32_t default_input_index;
  int (*exe_dir_path)(void *user, const char *name, char *out, size_t size);
  int (*name_store)(void *user, const char *name);
  int (*name_load)(void *user, char *out, size_t size);
  const RNetLobbyCapsCodec *caps_codec;
  void (*fill_caps)(void *user, const RecompLauncherCSettings *settings, RNetMatchCaps *caps);
  void (*launch_hook)(void *user, const RNetMatchCaps *caps, RecompLauncherCNetplayLaunch *launch);
  const RecompNetplayModHooks *mods;
  int (*mods_enabled)(void *user, ...);
  const char *cosmetic_allow;
  int (*last_fork)(void *user, uint32_t *tick, char *detail, size_t detail_size, uint32_t *local_digest,
                   uint32_t *peer_digest);
  uint32_t auto_ready;
  uint32_t ready_on_rematch;
  void *user;
  const RecompNetplaySessionVariant *session_variants;
  int32_t session_variant_count;
  int32_t default_session_variant;
  int32_t online_max_slots;
  int32_t rollback_default_limit;
};

// 0, or -1 (no configuration or game id, or a default variant that is not
// configured; nothing changes then).
int recomp_netplay_host_init(const RecompNetplayHostConfig *config);
void recomp_netplay_host_shutdown(void);
void recomp_netplay_host_disconnect(void);
void recomp_netplay_host_leave(void);
// Readies the room for the next match: the host listens again, a Direct IP
// guest re-joins. The online ready result (0 without a lobby room).
int recomp_netplay_host_prepare_rematch(void);
// The caller's return-to-lobby request.
struct RecompNetplayReturnRequest {
  int32_t request;
  const char *endpoint;
};
void recomp_netplay_host_begin_soft_return(RecompNetplayReturnRequest *request, int enabled);
// Never null; "" when unset.
const char *recomp_netplay_host_resume_endpoint(void);
int recomp_netplay_host_in_lan(void);
// 1 while the room's chat can carry a line: an online room on a live lobby
// connection, or a LAN room whose Direct IP link is open (also through a
// match, when both sides kept it).
int recomp_netplay_host_chat_open(void);
// The room a match was started from, for the way back after it ended.
struct RecompNetplayReturnInfo {
  int32_t in_room;   // 1 when the player was in a room
  int32_t lan;       // 1 for a LAN room
  int32_t reopen;    // 1 when the player hosts it and it has no password
  int32_t slots;     // its seats
  char room_name[64];
};
// Zeroes out, then fills it; 1 when the player is in a room.
int recomp_netplay_host_return_info(RecompNetplayReturnInfo *out);
// While a LAN match runs: the room's Direct IP link that carries its chat
// (lines in, pings both ways). Nothing otherwise; never blocks.
void recomp_netplay_host_match_pump(void);
int recomp_netplay_host_set_runtime_error(const char *text);
const char *recomp_netplay_host_runtime_error(void);
// The launcher's table; null while not initialised or while no table is served.
const RecompLauncherCNetplayCallbacks *recomp_netplay_host_callbacks(void);
// The scripted self-test of an online room; -1 while it is not served.
int recomp_netplay_host_auto_launch(const char *role, const char *player_name, const char *lobby_name,
                                    int timeout_ms, RecompLauncherCNetplayLaunch *out);
// The room size the lobby client was configured with (2..8).
int recomp_netplay_host_room_size(void);
// The resolved same-machine lobby file path.
const char *recomp_netplay_host_lan_path(void);

// ---- Match pieces (recomp_netplay_host_match)

// Input delay 2..20 (below 3 gives 2); prediction 0 or 2..16 (1 gives 2).
int recomp_netplay_norm_delay(int frames);
int recomp_netplay_norm_prediction(int frames);

// The launcher's match choices and the lobby client's relay preferences.
struct RecompNetplayCapsChoices {
  int32_t input_delay;
  int32_t rollback;
  int32_t input_prediction;
  int32_t session_variant;
  int32_t force_turn;
  int32_t force_input_relay;
  int32_t relay_host;
  int32_t relay_via_ice;
};
// The match caps published for the choices: the fill-caps hook applied
// (settings may be null), the mod table's plan rows and its effective mod
// set, joined with ';' or, when over 511 characters, in the compact form
// "~" with plan row indexes for the id and version (empty when that is
// also too long).
void recomp_netplay_build_caps(const RecompNetplayHostConfig *config, const RecompNetplayCapsChoices *choices,
                               const RecompLauncherCSettings *settings, RNetMatchCaps *caps);
// The mod set a guest adopts for the room's caps, one entry a line: 1,
// 0 without caps (out empty), -1 when it cannot be read (out empty).
int recomp_netplay_room_want_set(const RNetMatchCaps *caps, char *out, size_t size);

// Session slots for lobby seats: local slot (-1 when not seated), slot
// count, active mask and the lobby seat of each slot (-1 unused).
struct RecompNetplaySlotPlan {
  int32_t local_slot;
  int32_t slot_count;
  uint32_t active_mask;
  int32_t seat_table[9];
};
// Mode 1 maps slot s to seat s; otherwise slot 0 is the host's seat and the
// other seats follow in ascending order.
void recomp_netplay_plan_session_slots(const int *seats, int count, int host_seat, int local_seat, int local_is_host,
                                       int slot_to_seat_mode, RecompNetplaySlotPlan *plan);
// The LAN session id after last (never 0); a last of 0 seeds from the wall
// clock seconds and the monotonic milliseconds.
uint32_t recomp_netplay_next_lan_session_id(uint32_t last, uint32_t wall_s, uint32_t mono_ms);

struct RNetHostIceStatus;
struct RNetHostRelayStatus;
struct RNetLobbyMember;
// A hub peer's state word: "connected (path)", "connected", "failed" or
// "connecting".
void recomp_netplay_ice_state_word(int state, const char *path_kind, char *out, size_t size);
// The relay status shown to the player from the host ICE hub's status, or
// else the host relay's status with the room's members (guests are the
// non-spectators other than host_id); 1 when a text was written.
int recomp_netplay_relay_status_text(const RNetHostIceStatus *ice, const RNetMatchCaps *caps,
                                     const RNetHostRelayStatus *relay, const RNetLobbyMember *members, int member_count,
                                     const char *host_id, char *out, size_t size);

// ---- The launcher's callbacks for LAN rooms (user data ignored)

int32_t cb_create(void *user, const char *room_name, char *endpoint, const char *password,
                  const RecompLauncherCSettings *settings, int32_t lan, int32_t max_slots);
int32_t cb_join(void *user, const char *lobby_id, const char *password, const char *bind_endpoint);
void cb_leave(void *user);
void cb_pump(void *user);
int32_t cb_in_lobby(void *user);
int32_t cb_is_host(void *user);
int32_t cb_member_count(void *user);
int32_t cb_member_get(void *user, int32_t index, RecompLauncherCNetplayMember *out);
int32_t cb_move_member(void *user, int32_t from_seat, int32_t to_seat);
int32_t cb_local_ready(void *user);
int32_t cb_all_ready(void *user);
int32_t cb_set_ready(void *user, int32_t ready);
int32_t cb_request_start(void *user, const RecompLauncherCSettings *settings);
int32_t cb_launch_pending(void *user);
void cb_clear_launch_pending(void *user);
int32_t cb_kick_member(void *user, int32_t seat);
const char *cb_last_error(void *user);
void cb_clear_last_error(void *user);
int32_t cb_seat_move_self(void *user, int32_t target_seat);
int32_t cb_seat_swap_request(void *user, int32_t target_seat);
int32_t cb_seat_swap_incoming(void *user, char *name, size_t name_size, int32_t *seat);
int32_t cb_seat_swap_respond(void *user, int32_t accept);
int32_t cb_seat_swap_outgoing(void *user);
void cb_seat_swap_clear(void *user);
int32_t cb_chat_send(void *user, const char *text);
int32_t cb_chat_count(void *user);
int32_t cb_chat_get(void *user, int32_t index, RecompLauncherCNetplayChatLine *out);

// Lobby-browser rows of LAN rooms: the hosted or same-machine room, and the
// index-th listed beacon room (rooms of other games, started rooms, this
// machine's own room and the excluded endpoint skipped). 1 when filled or,
// without a row, when it exists.
int recomp_netplay_host_fill_lan_row(RecompLauncherCNetplayLobby *out);
int recomp_netplay_host_fill_beacon_row(int index, const char *excluded_endpoint, RecompLauncherCNetplayLobby *out);

struct RNetLanBeacon;
// The LAN beacon listener the pump opened (null before the first pump).
RNetLanBeacon *recomp_netplay_host_beacon_listener(void);
