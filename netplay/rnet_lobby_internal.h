// What the lobby client's source files share among themselves.
#pragma once

#include <cstddef>

#include <nlohmann/json.hpp>

#include "netplay/rnet_lobby.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_host_relay.h"
#include "netplay/rnet_ice_agent.h"
#include "netplay/rnet_ice_rtt.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_tls.h"
#include "netplay/rnet_ws.h"

// ---- Server messages as JSON (rnet_lobby_json.cpp)

using LobbyJson = nlohmann::json;

// Parses one message: 0 and the object, or -1 when the text is no JSON
// object or nests deeper than the lobby ever does.
int rnet_lobby_msg_parse(const char *text, LobbyJson *out);
// 0 when every key the client reads has the type it reads, at its own level
// of its own object (member rows, mod rows, match caps, ...); -1 otherwise,
// with the offending key logged. A message that fails is not applied.
int rnet_lobby_msg_check(const LobbyJson &msg);
// 0 when a member row of "slots" or "spectators" has every key it holds of
// the type read; -1 (with a line on standard error) for a row to drop.
int rnet_lobby_member_row_check(const LobbyJson &row);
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

// ---- The lobby client itself (rnet_lobby.cpp and the files split from it:
// websocket, dispatch, room, members, signal)

namespace lobby_client {

constexpr size_t kMsgMax = 12288;  // one lobby text, NUL included
constexpr int kPendingMax = 8;
constexpr size_t kHandshakeMax = 4096;
constexpr size_t kRecvMax = 65536;
constexpr int kSignalsMax = 32;
constexpr int kMembersMax = 12;
constexpr int kLatencyMax = 12;
constexpr int kRoomsMax = 32;
constexpr int kOnlineMax = 64;
constexpr int kPkgsMax = 16;
constexpr int kHandoverSeats = 8;
constexpr int kListProbes = 32;
constexpr int kListAnswers = 8;

// The signal by which the room host hands each member the next match's key.
constexpr int kSigMatchKey = 140;

// The key the host handed one member for the next match.
struct MemberKey {
  char player_id[40];
  uint8_t key[16];
};

struct LobbySignal {
  int type;
  int flag;
  char text[2048];
};

// The connection and everything it mirrors; zeroed by a disconnect except
// for the identity kept there.
struct LobbyClient {
  RNetTlsStream stream = {-1, nullptr};
  int connected;  // TCP (and TLS) up and the Upgrade sent
  int handshake_complete;
  int secure;
  char player_id[40];
  char display_name[64];
  char host[128];
  int port;
  char path[128];
  char url[256];
  char accept_expected[29];
  char handshake[kHandshakeMax];
  size_t handshake_fill;
  uint8_t recv[kRecvMax];
  size_t recv_fill;
  int in_room;
  int is_host;
  char host_player_id[40];
  char game_name[64];
  char game_version[32] = "dev";
  RNetLobbyJoinInfo join;
  RNetLobbyMember members[kMembersMax];
  int member_count;
  MemberKey member_keys[kMembersMax];  // the host's, from its last start
  int member_key_count;
  int launch_pending;
  char pending[kPendingMax][kMsgMax];
  int pending_count;
  RNetWsTxQueue tx;
  int lost;
  char lost_reason[64];
  LobbySignal signals[kSignalsMax];
  int sig_head, sig_tail, sig_count;
  RNetTurnCredentials turn;
  int latency[kLatencyMax] = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};
  uint64_t next_latency_ms;
  RNetLobbyRoom rooms[kRoomsMax];
  int room_rtt[kRoomsMax];
  int room_count;
  RNetLobbyOnlinePlayer online[kOnlineMax];
  int online_count;
  char own_bind[64];
  RNetMatchCaps caps;
  RNetModPkg offers[kMembersMax][kPkgsMax];
  int offer_count[kMembersMax];
  int local_ready;
  int all_ready;
  int swap_in;
  char swap_asker_id[40];
  char swap_asker_name[64];
  int swap_asker_slot;
  int swap_out;
  int launch_named_ice;
};

// The ICE agents prepared at "launch" until the match takes them.
struct IceHandover {
  int ready;
  int hub_role;  // 1: the host's agents per seat; 0: a guest's one agent
  int seat_count;
  RNetLobbyIceSeat seats[kHandoverSeats];
  RNetIceAgent *guest;
  uint64_t prepared_ms;
  char error[200];
};

// A latency probe towards a listed room's host.
struct ListProbe {
  char room_id[40];
  int active;
  int state;  // 0 none, 1 wanted, 2 probing, 3 done
  int generation;
  int rtt_ms;
  uint64_t start_ms;
  RNetIceRtt *probe;
};

// The answering side of another client's probe of the room this one hosts.
struct ListAnswer {
  char requester[40];
  int active;
  int generation;
  uint64_t start_ms;
  RNetIceRtt *probe;
};

// Module state kept across connections.
struct LobbyModule {
  char platform[16] = "unknown";
  int max_players = 4;
  int min_slots = 2;
  char env_prefix[24] = "";
  RNetLobbyCapsCodec codec = {};
  char disc_fp[65] = "";
  int env_disagree_told = 0;
  uint64_t ping_sent_ms = 0;
  int ping_wanted = 0;
  int srv_rtt_ms = -1;
  int srv_rtt_reported = -1;
  int probe_unsupported = 0;
  RNetLobbyModOfferFn offer_supplier = nullptr;
  void *offer_context = nullptr;
  int relay_host_pref = 0;
  int relay_via_ice_pref = 0;
  int allow_spectators_pref = 0;
  int launch_blocked = 0;
  int rom_refused = 0;  // the room's ROM fingerprint differs from this client's
  IceHandover handover = {};
  RNetHostIce *hub = nullptr;
  RNetHostRelay *relay = nullptr;
  ListProbe probes[kListProbes] = {};
  ListAnswer answers[kListAnswers] = {};
  int probes_armed = 0;
  int probe_generation = 0;
  char msg[kRecvMax];  // the payload being dispatched
  size_t msg_fill;     // bytes of a fragmented message gathered so far
  int msg_open;        // a fragmented text message awaits its continuation
};

// The client and the module state (rnet_lobby.cpp).
extern LobbyClient g_lc;
extern LobbyModule s_mod;

// rnet_lobby.cpp
void copy_text(char *dst, size_t cap, const char *src);
const char *lobby_env(const char *name, const char *suffix);
void handle_welcome(const LobbyJson &msg);
void handle_pong();

// rnet_lobby_websocket.cpp
void flush_pending();
int queue_send(const char *text);
int lobby_send(const char *text);
int read_handshake();
void read_frames();

// rnet_lobby_room.cpp
const RNetLobbyMember *member_by_id(const char *player_id);
int member_is_spectator(const char *player_id);
int latency_index(int slot);
int ends_in_port(const char *text);
void handover_discard();
void leave_room_state();
void send_set_ready(int ready);
// Notes whether the room's ROM fingerprint still matches this client's;
// on a change it logs it and, when announce is set, announces readiness
// (1 when it did).
int rom_gate_step(int announce);
void handle_room_entered(const LobbyJson &msg, int hosting);
void handle_room_update(const LobbyJson &msg);
void handle_launch(const LobbyJson &msg);
void handle_seat_swap_ask(const LobbyJson &msg);
void handle_lobby_list(const LobbyJson &msg);

// rnet_lobby_members.cpp
// Wipes the keys the host handed the members.
void forget_member_keys();

// rnet_lobby_signal.cpp
void handle_turn_credentials(const LobbyJson &msg);
void turn_expire();
void list_probes_reset();
void list_probe_unsupported();
void list_probe_on_list();
void list_probes_pump();
void handle_probe_signal(const LobbyJson &msg);

// rnet_lobby_dispatch.cpp
int send_signal_to(const char *to, int type, int flag, const char *text);
void latency_signals_due();
void handle_server_json(const char *text);

}  // namespace lobby_client
