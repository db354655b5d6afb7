#include "netplay/rnet_lobby.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rnet_auth.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_host_relay.h"
#include "netplay/rnet_ice_agent.h"
#include "netplay/rnet_ice_rtt.h"
#include "netplay/rnet_lobby_internal.h"
#include "netplay/rnet_address.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_protocol.h"
#include "netplay/rnet_stun.h"
#include "netplay/rnet_tls.h"
#include "netplay/rnet_ws.h"

namespace {

constexpr int kDefaultPort = 8765;
const char kDefaultUrl[] = "wss://lobby.tessaline.net:8765/lobby";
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
constexpr uint64_t kHandoverTtlMs = 60000;
constexpr int kListProbes = 32;
constexpr int kListAnswers = 8;
constexpr int kListProbesAtOnce = 4;
constexpr uint32_t kListProbeSamples = 4;
constexpr uint64_t kListProbeMaxMs = 6000;
constexpr uint64_t kListProbeFreshMs = 3000;
constexpr uint64_t kListAnswerMaxMs = 15000;
constexpr size_t kRowMax = 4608;  // a member row or a caps object, as JSON text
// The signal by which the room host hands each member the next match's key.
constexpr int kSigMatchKey = 140;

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

LobbyClient g_lc;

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
LobbyModule s_mod;

// Copies src (null as empty), cut to cap - 1 bytes, always terminated.
void copy_text(char *dst, size_t cap, const char *src) {
  if (!cap) return;
  size_t n = src ? strnlen(src, cap - 1) : 0;
  if (n) memmove(dst, src, n);
  dst[n] = '\0';
}

// name, or the configured prefix + suffix; the first wins when both are set.
const char *lobby_env(const char *name, const char *suffix) {
  const char *plain = getenv(name);
  const char *prefixed = nullptr;
  if (suffix && s_mod.env_prefix[0]) {
    char full[64];
    snprintf(full, sizeof(full), "%s%s", s_mod.env_prefix, suffix);
    prefixed = getenv(full);
    if (plain && *plain && prefixed && *prefixed && strcmp(plain, prefixed) != 0 && !s_mod.env_disagree_told) {
      s_mod.env_disagree_told = 1;
      fprintf(stderr, "rnet_lobby: %s=\"%s\" and %s=\"%s\" disagree; using %s\n", name, plain, full, prefixed, name);
    }
  }
  if (plain && *plain) return plain;
  if (prefixed && *prefixed) return prefixed;
  return nullptr;
}

// ---- Send path

void mark_lost(const char *reason) {
  g_lc.lost = 1;
  copy_text(g_lc.lost_reason, sizeof(g_lc.lost_reason), reason);
  fprintf(stderr,
          "rnet_lobby: lobby connection lost on send: %s (backlog %zu bytes, %llu would-blocks, %llu mid-frame); "
          "disconnecting\n",
          reason, rnet_ws_tx_pending(&g_lc.tx), (unsigned long long)g_lc.tx.would_blocks,
          (unsigned long long)g_lc.tx.mid_frame_stalls);
}

int ws_send(const char *text) {
  if (g_lc.lost) return -1;
  int rc = rnet_ws_tx_queue_text(&g_lc.tx, text, 1);
  if (rc == -2) {
    mark_lost("outbound backlog over its cap (server not reading)");
    return -1;
  }
  if (rc != 0) {
    fprintf(stderr, "rnet_lobby: cannot frame a %zu-byte message: %.40s...\n", strlen(text), text);
    return -1;
  }
  if (!rnet_tls_is_open(&g_lc.stream)) return -1;
  if (rnet_ws_tx_flush(&g_lc.tx, &g_lc.stream) < 0) {
    mark_lost("socket error");
    return -1;
  }
  return 0;
}

void flush_pending() {
  if (!g_lc.handshake_complete) return;
  for (int i = 0; i < g_lc.pending_count; ++i) {
    if (ws_send(g_lc.pending[i]) != 0) break;
  }
  g_lc.pending_count = 0;
  if (g_lc.lost || !rnet_tls_is_open(&g_lc.stream)) return;
  if (rnet_ws_tx_flush(&g_lc.tx, &g_lc.stream) < 0) mark_lost("socket error");
}

// The send rule without the final flush.
int queue_send(const char *text) {
  size_t len = strlen(text);
  if (len > kMsgMax - 1) {
    fprintf(stderr, "rnet_lobby: refusing to send a %zu-byte frame (limit %zu): %.40s...\n", len, kMsgMax - 1, text);
    return -1;
  }
  if (g_lc.handshake_complete && rnet_tls_is_open(&g_lc.stream)) return ws_send(text);
  if (g_lc.pending_count >= kPendingMax) {
    fprintf(stderr, "rnet_lobby: send queue full before the handshake; dropping %.40s...\n", text);
    return -1;
  }
  memcpy(g_lc.pending[g_lc.pending_count++], text, len + 1);
  return 0;
}

int lobby_send(const char *text) {
  int rc = queue_send(text);
  flush_pending();
  return rc;
}

// ---- Greeting and requests

void send_hello() {
  char name[136], game[136];
  rnet_lobby_json_escape(g_lc.display_name, name, sizeof(name));
  rnet_lobby_json_escape(g_lc.game_name, game, sizeof(game));
  char text[2600];
  int n = snprintf(text, sizeof(text), "{\"op\":\"hello\",\"display_name\":\"%s\",\"game_name\":\"%s\"", name, game);
  // The session token goes only over TLS or to this machine.
  const char *session = rnet_account_session();
  if (session[0] && (g_lc.secure || rnet_tls_host_is_loopback(g_lc.host))) {
    char escaped[2048];
    rnet_lobby_json_escape(session, escaped, sizeof(escaped));
    n += snprintf(text + n, sizeof(text) - (size_t)n, ",\"session\":\"%s\"", escaped);
  }
  snprintf(text + n, sizeof(text) - (size_t)n, "}");
  lobby_send(text);
  fprintf(stderr, "rnet_lobby: hello as \"%s\" for game \"%s\"\n", g_lc.display_name,
          g_lc.game_name[0] ? g_lc.game_name : "(none)");
}

int queue_list_request() {
  char game[136], version[72];
  rnet_lobby_json_escape(g_lc.game_name, game, sizeof(game));
  rnet_lobby_json_escape(rnet_lobby_game_version(), version, sizeof(version));
  char text[256];
  if (rnet_lobby_version_filter_strict()) {
    snprintf(text, sizeof(text), "{\"op\":\"list\",\"game_name\":\"%s\",\"game_version\":\"%s\"}", game, version);
  } else if (g_lc.game_name[0]) {
    snprintf(text, sizeof(text), "{\"op\":\"list\",\"game_name\":\"%s\"}", game);
  } else {
    snprintf(text, sizeof(text), "{\"op\":\"list\"}");
  }
  return queue_send(text);
}

void handle_welcome(const LobbyJson &msg) {
  lj_str(msg, "player_id", g_lc.player_id, sizeof(g_lc.player_id));
  send_hello();
  queue_list_request();
  if (g_lc.connected) {
    lobby_send("{\"op\":\"get_turn_credentials\"}");
    g_lc.turn.requested = 1;
  }
}

void handle_pong() {
  if (!s_mod.ping_sent_ms) return;
  uint64_t now = rnet_os_monotonic_ms();
  uint64_t elapsed = now >= s_mod.ping_sent_ms ? now - s_mod.ping_sent_ms : 0;
  int sample = elapsed > 2000 ? 2000 : (int)elapsed;
  s_mod.srv_rtt_ms = s_mod.srv_rtt_ms >= 0 ? (3 * s_mod.srv_rtt_ms + sample + 2) / 4 : sample;
  s_mod.ping_sent_ms = 0;
  if (s_mod.srv_rtt_reported < 0 || abs(s_mod.srv_rtt_ms - s_mod.srv_rtt_reported) > 5) {
    char text[64];
    snprintf(text, sizeof(text), "{\"op\":\"automatch_rtt\",\"rtt_ms\":%d}", s_mod.srv_rtt_ms);
    lobby_send(text);
    s_mod.srv_rtt_reported = s_mod.srv_rtt_ms;
  }
}

// ---- Room state the dispatcher touches

const RNetLobbyMember *member_by_id(const char *player_id) {
  if (!player_id || !player_id[0]) return nullptr;
  for (int i = 0; i < g_lc.member_count; ++i) {
    if (strcmp(g_lc.members[i].player_id, player_id) == 0) return &g_lc.members[i];
  }
  return nullptr;
}

int member_is_spectator(const char *player_id) {
  const RNetLobbyMember *m = member_by_id(player_id);
  return m && m->spectator;
}

// Latency table index of a slot: seats 0-7 as is, spectator slots 8 + index.
int latency_index(int slot) {
  if (slot >= 0 && slot < 8) return slot;
  int base = g_lc.join.spectator_slot_base;
  if (base > 0 && slot >= base && slot - base < kLatencyMax - 8) return 8 + (slot - base);
  return -1;
}

// 1 when text ends in ":" and 1 to 5 digits forming a port of 1..65535.
int ends_in_port(const char *text) {
  const char *colon = text ? strrchr(text, ':') : nullptr;
  if (!colon || !colon[1]) return 0;
  long port = 0;
  for (const char *p = colon + 1; *p; ++p) {
    if (!isdigit((unsigned char)*p) || p - colon > 5) return 0;
    port = port * 10 + (*p - '0');
  }
  return port >= 1 && port <= 65535;
}

void handover_destroy_agents(IceHandover &h) {
  for (int i = 0; i < h.seat_count && i < kHandoverSeats; ++i) {
    rnet_host_ice_destroy_agent(h.seats[i].agent);
    h.seats[i].agent = nullptr;
  }
  rnet_host_ice_destroy_agent(h.guest);
  h.guest = nullptr;
}

// Destroys every prepared agent and clears the record.
void handover_discard() {
  handover_destroy_agents(s_mod.handover);
  memset(&s_mod.handover, 0, sizeof(s_mod.handover));
}

void caps_reset(RNetMatchCaps &caps) {
  memset(&caps, 0, sizeof(caps));
  caps.input_delay = 6;
}

// The per-room state a room entered, left or closed starts from.
void reset_room_extras() {
  g_lc.local_ready = 0;
  g_lc.all_ready = 0;
  g_lc.launch_pending = 0;
  g_lc.swap_in = 0;
  g_lc.swap_asker_id[0] = '\0';
  g_lc.swap_asker_name[0] = '\0';
  g_lc.swap_asker_slot = -1;
  g_lc.swap_out = 0;
  g_lc.launch_named_ice = 0;
  memset(g_lc.offer_count, 0, sizeof(g_lc.offer_count));
  for (int &l : g_lc.latency) l = -1;
  g_lc.next_latency_ms = 0;
}

void leave_room_state() {
  memset(&g_lc.join, 0, sizeof(g_lc.join));
  g_lc.in_room = 0;
  g_lc.is_host = 0;
  g_lc.host_player_id[0] = '\0';
  g_lc.member_count = 0;
  reset_room_extras();
  handover_discard();
  rnet_lobby_chat_clear();
  rnet_lobby_automatch_on_left();
  // The next room starts from its own settings.
  caps_reset(g_lc.caps);
}

// Reads the rows of the array named key into the member table from index
// `at`. A row too large for the lobby's row buffer keeps its seat but its mod
// set counts as unknown.
int parse_seat_array(const LobbyJson &msg, const char *key, int at, int spectator) {
  const LobbyJson *rows = lj_array(msg, key);
  if (!rows) return at;
  for (const LobbyJson &row : *rows) {
    if (at >= kMembersMax) break;
    if (!row.is_object()) continue;
    const bool cut = lj_dump(row).size() >= kRowMax;
    if (cut) fprintf(stderr, "rnet_lobby: slot %d row did not fit; treating its mod set as unknown\n", at);
    RNetLobbyMember &m = g_lc.members[at];
    memset(&m, 0, sizeof(m));
    m.slot = lj_int(row, "slot", at);
    lj_str(row, "player_id", m.player_id, sizeof(m.player_id));
    lj_str(row, "display_name", m.display_name, sizeof(m.display_name));
    m.ready = lj_flag(row, "ready", 0);
    m.spectator = spectator;
    lj_str(row, "country", m.country, sizeof(m.country));
    lj_str(row, "path", m.path, sizeof(m.path));
    m.path_fresh = lj_flag(row, "path_fresh", 0);
    g_lc.offer_count[at] = 0;
    const LobbyJson *offer = lj_object(row, "mod_offer");
    if (!cut && offer && lj_dump(*offer).size() < kRNetLobbyOfferMax) {
      g_lc.offer_count[at] = rnet_lobby_pkg_rows_from_json(lj_array(*offer, "pkgs"), g_lc.offers[at]);
    }
    ++at;
  }
  return at;
}

// The member table from "slots" then "spectators".
void parse_slots_array(const LobbyJson &msg) {
  RNetLobbyJoinInfo &j = g_lc.join;
  g_lc.member_count = 0;
  g_lc.local_ready = 0;
  j.local_spectator = 0;
  j.allow_spectators = lj_flag(msg, "allow_spectators", j.allow_spectators);
  j.max_spectators = lj_int(msg, "max_spectators", j.max_spectators);
  j.spectator_count = lj_int(msg, "spectator_count", j.spectator_count);
  j.spectator_relay_base = lj_int(msg, "spectator_relay_base", j.spectator_relay_base);
  j.spectator_slot_base = lj_int(msg, "spectator_slot_base", j.spectator_slot_base > 0 ? j.spectator_slot_base : 64);
  int count = parse_seat_array(msg, "slots", 0, 0);
  g_lc.member_count = parse_seat_array(msg, "spectators", count, 1);
  for (int i = 0; i < g_lc.member_count; ++i) {
    const RNetLobbyMember &m = g_lc.members[i];
    if (g_lc.player_id[0] && strcmp(m.player_id, g_lc.player_id) == 0) {
      g_lc.local_ready = m.ready;
      j.local_slot = m.slot;
      j.local_spectator = m.spectator;
    }
  }
}

// Whether the match's inputs go through the server's relay.
int using_server_input_relay() {
  if (g_lc.launch_named_ice) return 0;
  if (g_lc.caps.enabled && g_lc.caps.force_input_relay) return 1;
  const RNetLobbyJoinInfo &j = g_lc.join;
  return j.host_endpoint[0] && j.guest_endpoint[0] && ends_in_port(j.host_endpoint) &&
         ends_in_port(j.guest_endpoint) && strcmp(j.host_endpoint, j.guest_endpoint) == 0 &&
         (!g_lc.own_bind[0] || strcmp(j.host_endpoint, g_lc.own_bind) != 0);
}

// The local address the match binds and the remote one it sends to.
void fill_peer_bind_from_join() {
  RNetLobbyJoinInfo &j = g_lc.join;
  j.bind[0] = '\0';
  j.peer[0] = '\0';
  if (j.ice_handover) {
    copy_text(j.bind, sizeof(j.bind), "0.0.0.0:0");
    return;
  }
  if (!j.transport_host && using_server_input_relay()) {
    copy_text(j.bind, sizeof(j.bind), "0.0.0.0:0");
    copy_text(j.peer, sizeof(j.peer), j.host_endpoint);
    return;
  }
  if (g_lc.is_host) {
    const char *colon = strrchr(g_lc.own_bind, ':');
    if (colon && colon[1]) {
      snprintf(j.bind, sizeof(j.bind), "0.0.0.0:%s", colon + 1);
    } else {
      copy_text(j.bind, sizeof(j.bind), g_lc.own_bind);
    }
    if (!j.transport_host && ends_in_port(j.guest_endpoint)) copy_text(j.peer, sizeof(j.peer), j.guest_endpoint);
  } else {
    copy_text(j.bind, sizeof(j.bind), g_lc.own_bind);
    copy_text(j.peer, sizeof(j.peer), j.host_endpoint);
  }
}

// The room's caps from the message's "match_caps" object, when present.
void read_room_caps(const LobbyJson &msg) {
  const LobbyJson *caps = lj_object(msg, "match_caps");
  if (caps && lj_dump(*caps).size() < kRowMax) rnet_lobby_caps_from_json(*caps, &g_lc.caps);
}

// Announces readiness with the installed mods when they fit.
void send_set_ready(int ready) {
  const int value = ready && !s_mod.launch_blocked;
  static char offer[kRNetLobbyOfferMax];
  offer[0] = '\0';
  if (s_mod.offer_supplier && rnet_lobby_append_mod_offer(offer) == 0) {
    fprintf(stderr,
            "rnet_lobby: could not announce the installed mod set (too large); the host will see this peer as having "
            "none\n");
    offer[0] = '\0';
  }
  char text[4352];
  int n = snprintf(text, sizeof(text), "{\"op\":\"set_ready\",\"ready\":%s%s}", value ? "true" : "false", offer);
  if (n < 0 || (size_t)n >= sizeof(text)) {
    snprintf(text, sizeof(text), "{\"op\":\"set_ready\",\"ready\":%s}", value ? "true" : "false");
  }
  queue_send(text);
}

// "created" and "joined": the room this client now sits in.
void handle_room_entered(const LobbyJson &msg, int hosting) {
  handover_discard();
  rnet_lobby_chat_clear();
  memset(&g_lc.join, 0, sizeof(g_lc.join));
  g_lc.member_count = 0;
  reset_room_extras();
  // A guest takes the room's settings from the server alone.
  if (!hosting) caps_reset(g_lc.caps);
  RNetLobbyJoinInfo &j = g_lc.join;
  g_lc.in_room = 1;
  g_lc.is_host = hosting;
  j.valid = 1;
  lj_str(msg, "lobby_id", j.lobby_id, sizeof(j.lobby_id));
  j.session_id = lj_int(msg, "session_id", 1);
  j.local_slot = lj_int(msg, "local_slot", hosting ? 0 : 1);
  lj_str(msg, "host_endpoint", j.host_endpoint, sizeof(j.host_endpoint));
  lj_str(msg, "guest_endpoint", j.guest_endpoint, sizeof(j.guest_endpoint));
  lj_str(msg, "host_player_id", g_lc.host_player_id, sizeof(g_lc.host_player_id));
  if (hosting && !g_lc.host_player_id[0]) copy_text(g_lc.host_player_id, sizeof(g_lc.host_player_id), g_lc.player_id);
  j.player_count = lj_int(msg, "player_count", hosting ? 1 : 2);
  j.max_slots = lj_int(msg, "max_slots", 2);
  read_room_caps(msg);
  fill_peer_bind_from_join();
  parse_slots_array(msg);
  if (g_lc.member_count == 0) {
    RNetLobbyMember &own = g_lc.members[0];
    memset(&own, 0, sizeof(own));
    copy_text(own.player_id, sizeof(own.player_id), g_lc.player_id);
    copy_text(own.display_name, sizeof(own.display_name), g_lc.display_name);
    g_lc.offer_count[0] = 0;
    g_lc.member_count = 1;
    g_lc.local_ready = 0;
  }
  send_set_ready(1);
  flush_pending();
}

void handle_room_update(const LobbyJson &msg) {
  if (!g_lc.in_room) return;
  RNetLobbyJoinInfo &j = g_lc.join;
  lj_str(msg, "host_endpoint", j.host_endpoint, sizeof(j.host_endpoint));
  lj_str(msg, "guest_endpoint", j.guest_endpoint, sizeof(j.guest_endpoint));
  lj_str(msg, "host_player_id", g_lc.host_player_id, sizeof(g_lc.host_player_id));
  j.player_count = lj_int(msg, "player_count", j.player_count);
  j.max_slots = lj_int(msg, "max_slots", j.max_slots);
  j.session_id = lj_int(msg, "session_id", j.session_id);
  g_lc.all_ready = lj_flag(msg, "all_ready", 0);
  read_room_caps(msg);
  fill_peer_bind_from_join();
  parse_slots_array(msg);
  // The server forgot the own path: probe the host again.
  const RNetLobbyMember *own = member_by_id(g_lc.player_id);
  if (own && !own->spectator && !own->path[0]) rnet_host_relay_path_cleared(s_mod.relay);
  if (!g_lc.local_ready && !g_lc.join.local_spectator && !s_mod.launch_blocked) {
    send_set_ready(1);
    flush_pending();
  }
}

// Takes the hub's completed agents (host) or the agent to the host (guest)
// into the hand-over; the error text, or empty when armed.
const char *prepare_handover() {
  IceHandover &h = s_mod.handover;
  memset(&h, 0, sizeof(h));
  h.hub_role = g_lc.is_host;
  h.prepared_ms = rnet_os_monotonic_ms();
  if (!s_mod.hub) {
    copy_text(h.error, sizeof(h.error), "no ICE agents exist (this build cannot run ICE, or the room was not seated)");
  } else if (g_lc.is_host) {
    for (int i = 0; i < g_lc.member_count && !h.error[0]; ++i) {
      const RNetLobbyMember &m = g_lc.members[i];
      if (m.spectator || !m.player_id[0] || strcmp(m.player_id, g_lc.player_id) == 0) continue;
      if (h.seat_count == kHandoverSeats) {
        copy_text(h.error, sizeof(h.error), "too many guests for the ICE hub");
        break;
      }
      RNetIceAgent *agent = rnet_host_ice_take_completed(s_mod.hub, m.player_id);
      if (!agent) {
        snprintf(h.error, sizeof(h.error), "\"%s\" (seat %d) is not connected over ICE",
                 m.display_name[0] ? m.display_name : m.player_id, m.slot);
        break;
      }
      RNetLobbyIceSeat &seat = h.seats[h.seat_count++];
      seat.slot = m.slot;
      copy_text(seat.player_id, sizeof(seat.player_id), m.player_id);
      seat.agent = agent;
    }
    if (!h.error[0] && h.seat_count == 0) copy_text(h.error, sizeof(h.error), "no guest is seated");
  } else {
    h.guest = rnet_host_ice_take_completed(s_mod.hub, g_lc.host_player_id);
    if (!h.guest) copy_text(h.error, sizeof(h.error), "this client is not connected to the host over ICE");
  }
  if (h.error[0]) {
    char error[200];
    copy_text(error, sizeof(error), h.error);
    handover_discard();
    copy_text(h.error, sizeof(h.error), error);
    return h.error;
  }
  h.ready = 1;
  return "";
}

// "launch": the server starts the match.
void handle_launch(const LobbyJson &msg) {
  if (!g_lc.in_room) return;
  RNetLobbyJoinInfo &j = g_lc.join;
  char relay_endpoint[64], transport[16], relay_via[12];
  lj_str(msg, "host_endpoint", j.host_endpoint, sizeof(j.host_endpoint));
  lj_str(msg, "guest_endpoint", j.guest_endpoint, sizeof(j.guest_endpoint));
  lj_str(msg, "relay_endpoint", relay_endpoint, sizeof(relay_endpoint));
  lj_str(msg, "transport", transport, sizeof(transport));
  j.transport_host = strcmp(transport, "host") == 0;
  g_lc.launch_named_ice = (strcmp(transport, "ice") == 0 || strcmp(transport, "ice_p2p") == 0) && !relay_endpoint[0];
  // The match binds the game port; the router mapping stays.
  rnet_host_relay_release_port(s_mod.relay);
  handover_discard();
  j.player_count = lj_int(msg, "player_count", j.player_count);
  j.max_slots = lj_int(msg, "max_slots", j.max_slots);
  j.session_id = lj_int(msg, "session_id", j.session_id);
  j.host_spectates = lj_flag(msg, "host_spectates", 0);
  read_room_caps(msg);
  lj_str(msg, "relay_via", relay_via, sizeof(relay_via));
  if (strcmp(relay_via, "ice") == 0) {
    g_lc.caps.relay_via_ice = 1;
    g_lc.caps.enabled = 1;
  } else {
    g_lc.caps.relay_via_ice = 0;
  }
  j.ice_handover = g_lc.caps.relay_via_ice && j.transport_host;
  if (ends_in_port(relay_endpoint)) {
    copy_text(j.host_endpoint, sizeof(j.host_endpoint), relay_endpoint);
    copy_text(j.guest_endpoint, sizeof(j.guest_endpoint), relay_endpoint);
    g_lc.caps.enabled = 1;
    g_lc.caps.force_input_relay = 1;
  }
  if (j.transport_host) {
    g_lc.caps.force_input_relay = 0;
    j.server_input_relay = 0;
  } else {
    j.server_input_relay = using_server_input_relay();
  }
  fill_peer_bind_from_join();
  parse_slots_array(msg);
  if (j.ice_handover) {
    const char *error = prepare_handover();
    if (error[0]) {
      copy_text(j.error, sizeof(j.error), "ice_not_connected");
      g_lc.launch_pending = 0;
      fprintf(stderr, "rnet_lobby: launch refused - %s\n", error);
      return;
    }
  } else if (!j.host_endpoint[0] || !j.bind[0] || !(g_lc.is_host || j.peer[0] || using_server_input_relay())) {
    copy_text(j.error, sizeof(j.error), "missing_endpoints");
    g_lc.launch_pending = 0;
    return;
  }
  // Every datagram of the match carries a tag under the key the host drew
  // when it started the match; without it there is nothing to play with.
  if (!j.match_keyed) {
    handover_discard();
    copy_text(j.error, sizeof(j.error), "missing_match_key");
    g_lc.launch_pending = 0;
    fprintf(stderr, "rnet_lobby: launch refused - %s\n",
            g_lc.is_host ? "this client did not start the match (no match key was drawn)"
                         : "the host sent no match key (its build cannot authenticate the match)");
    return;
  }
  j.valid = 1;
  j.error[0] = '\0';
  g_lc.launch_pending = 1;
}

void handle_seat_swap_ask(const LobbyJson &msg) {
  g_lc.swap_in = 1;
  lj_str(msg, "asker_player_id", g_lc.swap_asker_id, sizeof(g_lc.swap_asker_id));
  lj_str(msg, "asker_name", g_lc.swap_asker_name, sizeof(g_lc.swap_asker_name));
  g_lc.swap_asker_slot = lj_int(msg, "from_slot", -1);
}

void handle_turn_credentials(const LobbyJson &msg) {
  RNetTurnCredentials &t = g_lc.turn;
  if (!lj_flag(msg, "ok", 0)) {
    char error[96];
    if (!lj_str(msg, "error", error, sizeof(error)) || !error[0]) copy_text(error, sizeof(error), "unknown");
    memset(&t, 0, sizeof(t));
    fprintf(stderr,
            "rnet_lobby: turn_credentials failed (%s) \xE2\x80\x94 ICE will be STUN-only unless the engine's TURN "
            "override is set\n",
            error);
    return;
  }
  memset(&t, 0, sizeof(t));
  lj_str(msg, "stun_host", t.stun_host, sizeof(t.stun_host));
  lj_str(msg, "turn_host", t.turn_host, sizeof(t.turn_host));
  lj_str(msg, "username", t.turn_user, sizeof(t.turn_user));
  lj_str(msg, "password", t.turn_password, sizeof(t.turn_password));
  t.stun_port = lj_int(msg, "stun_port", 3478);
  t.turn_port = lj_int(msg, "turn_port", 3478);
  int ttl_secs = lj_int(msg, "ttl_secs", 86400);
  t.lifetime_s = ttl_secs > 0 ? (uint32_t)ttl_secs : 0;
  if (t.turn_host[0] && t.turn_user[0] && t.turn_password[0]) {
    t.valid = 1;
    t.arrived_wall_ms = rnet_os_wall_ms();
    fprintf(stderr, "rnet_lobby: turn_credentials ok stun=%s:%d turn=%s:%d user=%s ttl=%us\n",
            t.stun_host[0] ? t.stun_host : "(none)", t.stun_port, t.turn_host, t.turn_port, t.turn_user, t.lifetime_s);
  } else {
    fprintf(stderr, "rnet_lobby: turn_credentials ok but incomplete fields\n");
  }
}

// Clears credentials whose lifetime has passed (or whose clock went back).
void turn_expire() {
  RNetTurnCredentials &t = g_lc.turn;
  if (!t.valid || !t.arrived_wall_ms || !t.lifetime_s) return;
  uint64_t now = rnet_os_wall_ms();
  if (now < t.arrived_wall_ms || now - t.arrived_wall_ms >= (uint64_t)t.lifetime_s * 1000) memset(&t, 0, sizeof(t));
}

// ---- Room-list latency probes

// STUN of valid credentials, else the public server; never TURN.
void probe_ice_config(RNetIceConfig &config, int offerer) {
  memset(&config, 0, sizeof(config));
  turn_expire();
  const RNetTurnCredentials &t = g_lc.turn;
  if (t.valid && t.stun_host[0]) {
    config.stun_host = t.stun_host;
    config.stun_port = (uint16_t)(t.stun_port > 0 ? t.stun_port : 3478);
  } else {
    config.stun_host = rnet_stun_default_host();
    config.stun_port = config.stun_host ? RNET_STUN_DEFAULT_PORT : 0;
  }
  // The host ICE hub's machine settings hold for the probes' agents too: a
  // bind address, and no STUN server at all.
  config.bind_address = getenv("RNET_HOST_ICE_BIND");
  const char *no_stun = getenv("RNET_HOST_ICE_NO_STUN");
  if (no_stun && no_stun[0] == '1') {
    config.stun_host = nullptr;
    config.stun_port = 0;
  }
  config.offerer = (uint8_t)(offerer ? 1 : 0);
}

void send_probe_signal(const char *room_id, const char *to, int type, int generation, const char *text) {
  if (!rnet_lobby_connected()) return;
  char e_id[96], e_to[96];
  static char escaped[4096];
  rnet_lobby_json_escape(room_id, e_id, sizeof(e_id));
  rnet_lobby_json_escape(to, e_to, sizeof(e_to));
  rnet_lobby_json_escape(text, escaped, sizeof(escaped));
  static char msg[4400];
  snprintf(msg, sizeof(msg),
           "{\"op\":\"probe_signal\",\"lobby_id\":\"%s\",\"to_player_id\":\"%s\",\"type\":%d,\"flag\":%d,"
           "\"text\":\"%s\"}",
           e_id, e_to, type, generation, escaped);
  lobby_send(msg);
}

bool probe_signal_sent(int type) {
  return type == RNET_ICE_SIG_LOCAL_DESC || type == RNET_ICE_SIG_LOCAL_CAND || type == RNET_ICE_SIG_GATHER_DONE;
}

// The prober's signals go to the room, its generation as the flag.
void list_probe_emit(const RNetIceSignal *signal, void *user) {
  const ListProbe *e = (const ListProbe *)user;
  if (signal && probe_signal_sent(signal->type)) send_probe_signal(e->room_id, "", signal->type, e->generation, signal->text);
}

// The answering side's signals go back to the requester.
void list_answer_emit(const RNetIceSignal *signal, void *user) {
  const ListAnswer *a = (const ListAnswer *)user;
  if (signal && probe_signal_sent(signal->type)) {
    send_probe_signal(g_lc.join.lobby_id, a->requester, signal->type, a->generation, signal->text);
  }
}

void list_probe_clear(ListProbe &e) {
  rnet_ice_rtt_close(&e.probe);
  memset(&e, 0, sizeof(e));
}

void list_answer_clear(ListAnswer &a) {
  rnet_ice_rtt_close(&a.probe);
  memset(&a, 0, sizeof(a));
}

// Keeps a measured round trip, closes the probe and marks it done.
void list_probe_finish(ListProbe &e) {
  const int rtt = rnet_ice_rtt_ms(e.probe);
  if (e.probe && rtt >= 0) e.rtt_ms = rtt;
  rnet_ice_rtt_close(&e.probe);
  e.state = 3;
}

void list_probes_reset() {
  for (ListProbe &e : s_mod.probes) list_probe_clear(e);
  for (ListAnswer &a : s_mod.answers) list_answer_clear(a);
  s_mod.probes_armed = 0;
  s_mod.probe_unsupported = 0;
}

// The server cannot relay probes: nothing more is wanted or probing.
void list_probe_unsupported() {
  s_mod.probe_unsupported = 1;
  for (ListProbe &e : s_mod.probes) {
    if (e.active && (e.state == 1 || e.state == 2)) list_probe_finish(e);
  }
}

// A new room list: entries follow its rooms; an armed list wants probes
// of the rooms without a password (results refreshed once 3 s old).
void list_probe_on_list() {
  for (ListProbe &e : s_mod.probes) {
    if (!e.active) continue;
    bool listed = false;
    for (int i = 0; i < g_lc.room_count && !listed; ++i) listed = strcmp(g_lc.rooms[i].lobby_id, e.room_id) == 0;
    if (!listed) list_probe_clear(e);
  }
  const int armed = s_mod.probes_armed;
  s_mod.probes_armed = 0;
  if (!armed || s_mod.probe_unsupported || !rnet_host_ice_available() || g_lc.room_count == 0) return;
  const uint64_t now = rnet_os_monotonic_ms();
  for (int i = 0; i < g_lc.room_count; ++i) {
    const RNetLobbyRoom &room = g_lc.rooms[i];
    if (room.has_password || !room.lobby_id[0]) continue;
    if (g_lc.in_room && strcmp(room.lobby_id, g_lc.join.lobby_id) == 0) continue;
    ListProbe *entry = nullptr;
    for (ListProbe &e : s_mod.probes) {
      if (e.active && strcmp(e.room_id, room.lobby_id) == 0) {
        entry = &e;
        break;
      }
    }
    if (!entry) {
      for (ListProbe &e : s_mod.probes) {
        if (!e.active) {
          entry = &e;
          break;
        }
      }
      if (!entry) return;
      memset(entry, 0, sizeof(*entry));
      entry->active = 1;
      entry->rtt_ms = -1;
      copy_text(entry->room_id, sizeof(entry->room_id), room.lobby_id);
    }
    if (entry->state == 1 || entry->state == 2) continue;
    if (entry->state == 3 && now - entry->start_ms < kListProbeFreshMs) continue;
    entry->state = 1;
  }
}

// Finishes probes that have their figure, then starts wanted ones while
// fewer than four run; answers live while this client hosts the room.
void list_probes_pump() {
  const uint64_t now = rnet_os_monotonic_ms();
  int running = 0;
  for (ListProbe &e : s_mod.probes) {
    if (!e.active || e.state != 2) continue;
    rnet_ice_rtt_pump(e.probe);
    if (rnet_ice_rtt_samples(e.probe) >= kListProbeSamples || now - e.start_ms > kListProbeMaxMs ||
        rnet_ice_rtt_state(e.probe) == RNET_ICE_FAILED) {
      list_probe_finish(e);
    } else {
      ++running;
    }
  }
  for (ListProbe &e : s_mod.probes) {
    if (running >= kListProbesAtOnce) break;
    if (!e.active || e.state != 1) continue;
    s_mod.probe_generation = s_mod.probe_generation % 255 + 1;
    e.generation = s_mod.probe_generation;
    e.start_ms = now;
    RNetIceConfig config;
    probe_ice_config(config, 1);
    if (rnet_ice_rtt_open(&e.probe, &config, list_probe_emit, &e) != 0) {
      e.state = 3;
    } else {
      e.state = 2;
      ++running;
    }
  }
  for (ListAnswer &a : s_mod.answers) {
    if (!a.active) continue;
    if (now - a.start_ms > kListAnswerMaxMs || !g_lc.is_host || !g_lc.in_room || g_lc.launch_pending) {
      list_answer_clear(a);
    } else {
      rnet_ice_rtt_pump(a.probe);
    }
  }
}

// "probe_signal": a requester's signal to the room this client hosts, or
// the host's answer to one of this client's probes.
void handle_probe_signal(const LobbyJson &msg) {
  char room_id[40], from[40];
  static char text[2048];
  lj_str(msg, "lobby_id", room_id, sizeof(room_id));
  lj_str(msg, "from_player_id", from, sizeof(from));
  const int type = lj_int(msg, "type", 0);
  const int generation = lj_int(msg, "flag", 0);
  lj_str(msg, "text", text, sizeof(text));
  if (!room_id[0] || generation < 1 || generation > 255 || !from[0] || !probe_signal_sent(type)) return;
  RNetIceSignal signal;
  memset(&signal, 0, sizeof(signal));
  signal.type = type == RNET_ICE_SIG_LOCAL_DESC   ? RNET_ICE_SIG_REMOTE_DESC
                : type == RNET_ICE_SIG_LOCAL_CAND ? RNET_ICE_SIG_REMOTE_CAND
                                                  : RNET_ICE_SIG_GATHER_DONE;
  signal.flag = (uint8_t)generation;
  signal.seat = 255;
  copy_text(signal.text, sizeof(signal.text), text);
  if (g_lc.in_room && g_lc.is_host && !g_lc.launch_pending && strcmp(room_id, g_lc.join.lobby_id) == 0) {
    ListAnswer *entry = nullptr;
    for (ListAnswer &a : s_mod.answers) {
      if (a.active && strcmp(a.requester, from) == 0) {
        entry = &a;
        break;
      }
    }
    if (type == RNET_ICE_SIG_LOCAL_DESC && !(entry && entry->generation == generation)) {
      if (!entry) {
        for (ListAnswer &a : s_mod.answers) {
          if (!a.active) {
            entry = &a;
            break;
          }
        }
      }
      if (!entry) {
        entry = &s_mod.answers[0];
        for (ListAnswer &a : s_mod.answers) {
          if (a.start_ms < entry->start_ms) entry = &a;
        }
      }
      list_answer_clear(*entry);
      entry->active = 1;
      entry->generation = generation;
      entry->start_ms = rnet_os_monotonic_ms();
      copy_text(entry->requester, sizeof(entry->requester), from);
      RNetIceConfig config;
      probe_ice_config(config, 0);
      if (rnet_ice_rtt_open(&entry->probe, &config, list_answer_emit, entry) != 0) {
        list_answer_clear(*entry);
        return;
      }
    }
    if (entry && entry->active && entry->generation == generation) rnet_ice_rtt_push_signal(entry->probe, &signal);
    return;
  }
  for (ListProbe &e : s_mod.probes) {
    if (e.active && e.state == 2 && e.generation == generation && strcmp(e.room_id, room_id) == 0) {
      rnet_ice_rtt_push_signal(e.probe, &signal);
      return;
    }
  }
}

// The "lobby_list" answer: online players, then the rooms.
void handle_lobby_list(const LobbyJson &msg) {
  g_lc.online_count = 0;
  if (const LobbyJson *players = lj_array(msg, "players")) {
    for (const LobbyJson &obj : *players) {
      if (g_lc.online_count >= kOnlineMax) break;
      if (!obj.is_object()) continue;
      RNetLobbyOnlinePlayer &o = g_lc.online[g_lc.online_count];
      memset(&o, 0, sizeof(o));
      lj_str(obj, "display_name", o.display_name, sizeof(o.display_name));
      lj_str(obj, "country", o.country, sizeof(o.country));
      lj_str(obj, "lobby_id", o.lobby_id, sizeof(o.lobby_id));
      lj_str(obj, "lobby_name", o.lobby_name, sizeof(o.lobby_name));
      o.hosting = lj_flag(obj, "hosting", 0);
      lj_str(obj, "tag", o.tag, sizeof(o.tag));
      lj_str(obj, "account", o.account, sizeof(o.account));
      lj_str(obj, "game_name", o.game_name, sizeof(o.game_name));
      if (g_lc.game_name[0] && o.game_name[0] && strcmp(g_lc.game_name, o.game_name) != 0) continue;
      if (o.display_name[0]) ++g_lc.online_count;
    }
  }
  g_lc.room_count = 0;
  const LobbyJson *lobbies = lj_array(msg, "lobbies");
  if (!lobbies) return;
  const bool version_free = lobby_env("RNET_LOBBY_GAME_VERSION", "GAME_VERSION") != nullptr;
  const char *own_version = g_lc.game_version;
  for (const LobbyJson &obj : *lobbies) {
    if (g_lc.room_count >= kRoomsMax) break;
    if (!obj.is_object()) continue;
    RNetLobbyRoom &r = g_lc.rooms[g_lc.room_count];
    memset(&r, 0, sizeof(r));
    lj_str(obj, "lobby_id", r.lobby_id, sizeof(r.lobby_id));
    lj_str(obj, "name", r.name, sizeof(r.name));
    lj_str(obj, "game_name", r.game_name, sizeof(r.game_name));
    lj_str(obj, "game_version", r.game_version, sizeof(r.game_version));
    if (!r.game_version[0]) copy_text(r.game_version, sizeof(r.game_version), "dev");
    if (g_lc.game_name[0] && strcmp(g_lc.game_name, r.game_name) != 0) continue;
    if (!version_free && own_version[0] && !strchr(own_version, '+') && strcmp(r.game_version, own_version) != 0) {
      continue;
    }
    r.player_count = lj_int(obj, "player_count", 0);
    r.max_slots = lj_int(obj, "max_slots", 2);
    r.has_password = lj_flag(obj, "has_password", 0);
    lj_str(obj, "host_country", r.host_country, sizeof(r.host_country));
    r.allow_spectators = lj_flag(obj, "allow_spectators", 0);
    r.max_spectators = lj_int(obj, "max_spectators", 0);
    r.spectator_count = lj_int(obj, "spectator_count", 0);
    r.live = (lj_int(obj, "lobby_kind", 0) & 0x1ff) >> 8;
    g_lc.room_rtt[g_lc.room_count] = lj_int(obj, "host_rtt_ms", -1);
    ++g_lc.room_count;
  }
  list_probe_on_list();
}

void enqueue_signal(int type, int flag, const char *text) {
  if (g_lc.sig_count == kSignalsMax) {
    g_lc.sig_head = (g_lc.sig_head + 1) % kSignalsMax;
    g_lc.sig_count--;
  }
  LobbySignal &s = g_lc.signals[g_lc.sig_tail];
  s.type = type;
  s.flag = flag;
  copy_text(s.text, sizeof(s.text), text);
  g_lc.sig_tail = (g_lc.sig_tail + 1) % kSignalsMax;
  g_lc.sig_count++;
}

int send_signal_to(const char *to, int type, int flag, const char *text) {
  if (!rnet_lobby_connected() || !g_lc.in_room) return -1;
  char lobby_id[96], target[96], escaped[4096];
  rnet_lobby_json_escape(g_lc.join.lobby_id, lobby_id, sizeof(lobby_id));
  rnet_lobby_json_escape(to ? to : "", target, sizeof(target));
  rnet_lobby_json_escape(text ? text : "", escaped, sizeof(escaped));
  char msg[4400];
  snprintf(msg, sizeof(msg),
           "{\"op\":\"signal\",\"lobby_id\":\"%s\",\"to_player_id\":\"%s\",\"type\":%d,\"flag\":%d,\"text\":\"%s\"}",
           lobby_id, target, type, flag, escaped);
  lobby_send(msg);
  return 0;
}

void handle_latency_signal(int type, const char *from, const char *text) {
  if (type == 100) {
    if (g_lc.is_host) send_signal_to("", 101, 0, text);
    return;
  }
  if (type == 101) {
    if (g_lc.is_host) return;
    uint64_t sent = strtoull(text, nullptr, 10);
    uint64_t now = rnet_os_monotonic_ms();
    if (!sent || now < sent) return;
    const int rtt = now - sent > 60000 ? 60000 : (int)(now - sent);
    const RNetLobbyMember *own = member_by_id(g_lc.player_id);
    int index = own ? latency_index(own->slot) : -1;
    if (index >= 0) g_lc.latency[index] = rtt;
    char value[24];
    snprintf(value, sizeof(value), "%d", rtt);
    send_signal_to("", 102, 0, value);
    return;
  }
  // 102: a member reports its round trip to the host.
  char *end = nullptr;
  long value = strtol(text, &end, 10);
  if (end == text || value < 0 || value > 60000) return;
  const RNetLobbyMember *sender = member_by_id(from);
  int index = sender ? latency_index(sender->slot) : -1;
  if (index >= 0) g_lc.latency[index] = (int)value;
}

// The room host's key for the next match (signal 140, 32 hexadecimal
// digits); taken from the host of this room alone.
void take_match_key(const char *from, const char *text) {
  if (!g_lc.in_room || g_lc.is_host || !from[0] || strcmp(from, g_lc.host_player_id) != 0) {
    fprintf(stderr, "rnet_lobby: match key from \"%s\" refused (not this room's host)\n", from);
    return;
  }
  uint8_t key[RNET_MATCH_KEY_BYTES];
  if (rnet_proto_parse_match_key(text, key) != 0) {
    fprintf(stderr, "rnet_lobby: the host's match key is malformed; ignored\n");
    return;
  }
  memcpy(g_lc.join.match_key, key, sizeof(key));
  g_lc.join.match_keyed = 1;
}

void handle_signal(const LobbyJson &msg) {
  int type = lj_int(msg, "type", 0);
  int flag = lj_int(msg, "flag", 0);
  static char text[2048];
  char from[40];
  lj_str(msg, "text", text, sizeof(text));
  lj_str(msg, "from_player_id", from, sizeof(from));
  if (type == kSigMatchKey) {
    take_match_key(from, text);
    return;
  }
  if (type >= 100 && type <= 102) {
    handle_latency_signal(type, from, text);
    return;
  }
  if (type == 110 || type == 111 || (type >= 121 && type <= 126)) {
    if (member_by_id(from)) rnet_lobby_mod_signal(type, flag, from, text);
    return;
  }
  if (rnet_host_ice_sig_is_ours(type)) {
    const RNetLobbyMember *sender = member_by_id(from);
    if (!sender || sender->spectator || !s_mod.hub) {
      fprintf(stderr, "rnet_lobby: host-ice signal from \"%s\" refused (not a seated player)\n", from);
      return;
    }
    rnet_host_ice_push_signal(s_mod.hub, from, sender->slot, type, flag, text);
    return;
  }
  if (type >= 1 && type <= 6) {
    if (rnet_lobby_local_is_spectator()) {
      fprintf(stderr, "rnet_lobby: dropping ICE signal type=%d — this build is spectating and negotiates with nobody\n",
              type);
      return;
    }
    if (member_is_spectator(from)) {
      fprintf(stderr,
              "rnet_lobby: dropping ICE signal type=%d from a spectator — the gallery does not negotiate with a "
              "player's agent\n",
              type);
      return;
    }
  }
  enqueue_signal(type, flag, text);
}

void handle_error(const LobbyJson &msg) {
  char detail[32];
  lj_str(msg, "detail", detail, sizeof(detail));
  if (strcmp(detail, "probe_signal") == 0) {
    list_probe_unsupported();
    return;
  }
  // The code is stored first, also when automatch takes it.
  lj_str(msg, "code", g_lc.join.error, sizeof(g_lc.join.error));
  if (rnet_lobby_automatch_on_error(g_lc.join.error, msg)) return;
  if (!g_lc.in_room) g_lc.join.valid = 0;
}

void handle_server_json(const char *text) {
  LobbyJson msg;
  if (rnet_lobby_msg_parse(text, &msg) != 0) {
    fprintf(stderr, "rnet_lobby: ignoring a server message that is not a JSON object\n");
    return;
  }
  if (rnet_lobby_msg_check(msg) != 0) return;
  char op[32];
  if (!lj_str(msg, "op", op, sizeof(op))) return;
  if (strcmp(op, "welcome") == 0) {
    handle_welcome(msg);
  } else if (strcmp(op, "created") == 0) {
    handle_room_entered(msg, 1);
  } else if (strcmp(op, "joined") == 0) {
    handle_room_entered(msg, 0);
    rnet_lobby_automatch_on_joined();
  } else if (strcmp(op, "lobby_update") == 0) {
    handle_room_update(msg);
  } else if (strcmp(op, "signal") == 0) {
    handle_signal(msg);
  } else if (strcmp(op, "pong") == 0) {
    handle_pong();
  } else if (strcmp(op, "launch") == 0) {
    handle_launch(msg);
  } else if (strcmp(op, "lobby_list") == 0) {
    handle_lobby_list(msg);
  } else if (strcmp(op, "probe_signal") == 0) {
    handle_probe_signal(msg);
  } else if (strcmp(op, "seat_swap_ask") == 0) {
    handle_seat_swap_ask(msg);
  } else if (strcmp(op, "seat_swap_result") == 0) {
    g_lc.swap_out = lj_flag(msg, "accept", 0) ? 2 : -1;
  } else if (strcmp(op, "turn_credentials") == 0) {
    handle_turn_credentials(msg);
  } else if (strcmp(op, "error") == 0) {
    handle_error(msg);
  } else if (strcmp(op, "lobby_closed") == 0 || strcmp(op, "left") == 0 || strcmp(op, "kicked") == 0) {
    leave_room_state();
  } else if (strcmp(op, "need_mods") == 0) {
    rnet_lobby_handle_need_mods(msg);
    g_lc.in_room = 0;
    g_lc.join.valid = 0;
    copy_text(g_lc.join.error, sizeof(g_lc.join.error), "need_mods");
  } else if (!rnet_lobby_chat_dispatch(op, msg)) {
    rnet_lobby_automatch_dispatch(op, msg);
  }
}

// ---- Reading

// Answers a ping with a pong carrying its payload (RFC 6455, 5.5.3).
void send_pong(const uint8_t *payload, size_t len) {
  if (g_lc.lost || len > 125) return;
  int rc = rnet_ws_tx_queue_pong(&g_lc.tx, payload, len);
  if (rc == -2) {
    mark_lost("outbound backlog over its cap (server not reading)");
    return;
  }
  if (rc == 0 && rnet_tls_is_open(&g_lc.stream) && rnet_ws_tx_flush(&g_lc.tx, &g_lc.stream) < 0) mark_lost("socket error");
}

// One data frame of a text message: a whole message (FIN) is dispatched at
// once; a fragmented one is gathered from its continuation frames until the
// frame with FIN, within the size of one message (larger ones are dropped).
void take_text(int opcode, bool fin, const uint8_t *payload, size_t len) {
  const size_t cap = kRecvMax - 2;
  if (opcode == 1) {
    s_mod.msg_fill = 0;
    s_mod.msg_open = 1;
  } else if (!s_mod.msg_open) {
    return;  // a continuation of nothing we gather (or of a binary message)
  }
  if (s_mod.msg_fill + len > cap) {
    fprintf(stderr, "rnet_lobby: server message larger than %zu bytes; dropped\n", cap);
    s_mod.msg_open = 0;
    s_mod.msg_fill = 0;
    return;
  }
  memcpy(s_mod.msg + s_mod.msg_fill, payload, len);
  s_mod.msg_fill += len;
  if (!fin) return;
  s_mod.msg[s_mod.msg_fill] = '\0';
  s_mod.msg_open = 0;
  s_mod.msg_fill = 0;
  handle_server_json(s_mod.msg);
}

// Dispatches every complete frame at the front of the receive buffer.
void dispatch_frames() {
  while (g_lc.connected && g_lc.recv_fill >= 2) {
    const uint8_t *f = g_lc.recv;
    size_t len = f[1] & 0x7f;
    // A server never masks, and no lobby message needs the 64-bit length:
    // either leaves the stream unreadable from here on.
    if ((f[1] & 0x80) || len == 127) {
      fprintf(stderr, "rnet_lobby: server sent a %s frame; disconnecting\n",
              (f[1] & 0x80) ? "masked" : "64-bit-length");
      rnet_lobby_disconnect();
      return;
    }
    size_t head = 2;
    if (len == 126) {
      if (g_lc.recv_fill < 4) return;
      len = ((size_t)f[2] << 8) | f[3];
      head = 4;
    }
    if (g_lc.recv_fill < head + len) return;
    const int opcode = f[0] & 0x0f;
    const bool fin = (f[0] & 0x80) != 0;
    if (opcode == 8) {
      rnet_lobby_disconnect();
      return;
    }
    if (opcode == 9) {
      send_pong(f + head, len);
    } else if (opcode == 0 || opcode == 1) {
      take_text(opcode, fin, f + head, len);
      if (!g_lc.connected) return;
    } else if (opcode == 2) {
      s_mod.msg_open = 0;  // a binary message: its continuations are not text
    }
    size_t frame = head + len;
    memmove(g_lc.recv, g_lc.recv + frame, g_lc.recv_fill - frame);
    g_lc.recv_fill -= frame;
  }
}

// 1 when the server's answer is "HTTP/1.1 101" with our accept key.
int upgrade_accepted(const char *answer) {
  if (strncmp(answer, "HTTP/1.1 101", 12) != 0 || (answer[12] != ' ' && answer[12] != '\r')) return 0;
  const char *line = strstr(answer, "\r\n");
  while (line && line[2] != '\r') {
    line += 2;
    if (strncasecmp(line, "Sec-WebSocket-Accept:", 21) == 0) {
      const char *v = line + 21;
      while (*v == ' ' || *v == '\t') ++v;
      size_t n = strcspn(v, " \t\r");
      return n == 28 && strncmp(v, g_lc.accept_expected, 28) == 0;
    }
    line = strstr(line, "\r\n");
  }
  return 0;
}

// 1 when the handshake is complete after this read; 0 to end the pump.
int read_handshake() {
  char buf[kHandshakeMax];
  size_t room = kHandshakeMax - 1 - g_lc.handshake_fill;
  int would_block = 0;
  long n = rnet_tls_recv(&g_lc.stream, buf, room, &would_block);
  if (n < 0 && would_block) return 0;
  if (n <= 0) {
    rnet_lobby_disconnect();
    return 0;
  }
  memcpy(g_lc.handshake + g_lc.handshake_fill, buf, (size_t)n);
  g_lc.handshake_fill += (size_t)n;
  g_lc.handshake[g_lc.handshake_fill] = '\0';
  const char *blank = strstr(g_lc.handshake, "\r\n\r\n");
  if (!blank) {
    if (g_lc.handshake_fill >= kHandshakeMax - 1) rnet_lobby_disconnect();
    return 0;
  }
  if (!upgrade_accepted(g_lc.handshake)) {
    fprintf(stderr, "rnet_lobby: server refused the WebSocket upgrade: %.*s\n",
            (int)strcspn(g_lc.handshake, "\r\n") > 80 ? 80 : (int)strcspn(g_lc.handshake, "\r\n"), g_lc.handshake);
    rnet_lobby_disconnect();
    return 0;
  }
  size_t body = (size_t)(blank + 4 - g_lc.handshake);
  size_t rest = g_lc.handshake_fill - body;
  memcpy(g_lc.recv, g_lc.handshake + body, rest);
  g_lc.recv_fill = rest;
  g_lc.handshake_fill = 0;
  g_lc.handshake[0] = '\0';
  g_lc.handshake_complete = 1;
  return 1;
}

void read_frames() {
  flush_pending();
  if (g_lc.lost) {
    rnet_lobby_disconnect();
    return;
  }
  dispatch_frames();
  while (g_lc.connected) {
    if (g_lc.recv_fill == kRecvMax) {
      fprintf(stderr, "rnet_lobby: server frame larger than %zu bytes; disconnecting\n", kRecvMax);
      rnet_lobby_disconnect();
      return;
    }
    int would_block = 0;
    long n = rnet_tls_recv(&g_lc.stream, g_lc.recv + g_lc.recv_fill, kRecvMax - g_lc.recv_fill, &would_block);
    if (n < 0 && would_block) return;
    if (n <= 0) {
      rnet_lobby_disconnect();
      return;
    }
    g_lc.recv_fill += (size_t)n;
    dispatch_frames();
  }
}

void host_ice_send_signal(const char *to, int type, int flag, const char *text, void *) {
  send_signal_to(to, type, flag, text);
}

int host_relay_send(const char *json, void *) {
  if (!rnet_lobby_connected() || !g_lc.in_room) return -1;
  return lobby_send(json);
}

// The host relay follows the room while the match goes through the host
// over plain UDP: the host opens its game port and publishes it, a guest
// probes the host's endpoint and reports its path.
void relay_upkeep() {
  if (!s_mod.relay) s_mod.relay = rnet_host_relay_create();
  if (!s_mod.relay) return;
  const char *colon = strrchr(g_lc.own_bind, ':');
  long port = 0;
  if (colon && ends_in_port(g_lc.own_bind)) port = strtol(colon + 1, nullptr, 10);
  RNetHostRelayConfig config = {};
  config.enabled = rnet_lobby_connected() && g_lc.in_room && !g_lc.launch_pending && !rnet_lobby_local_is_spectator() &&
                   g_lc.caps.enabled && g_lc.caps.relay_host && !g_lc.caps.relay_via_ice &&
                   (!g_lc.is_host || port > 0);
  config.is_host = g_lc.is_host;
  config.port = (uint16_t)port;
  config.host_endpoint = g_lc.join.host_endpoint;
  config.send_json = host_relay_send;
  rnet_host_relay_update(s_mod.relay, &config);
}

// The host ICE hub follows the room: the host keeps an agent per seated
// guest, a guest one towards the host, while the caps relay over ICE.
void hub_upkeep() {
  if (!s_mod.hub) s_mod.hub = rnet_host_ice_create();
  if (!s_mod.hub) return;
  uint64_t now = rnet_os_monotonic_ms();
  IceHandover &h = s_mod.handover;
  if (h.ready && now - h.prepared_ms > kHandoverTtlMs) handover_discard();
  const RNetLobbyMember *own = member_by_id(g_lc.player_id);
  int own_slot = own ? own->slot : -1;
  RNetHostIcePlayer players[RNET_HOST_ICE_PEERS];
  int count = 0;
  int enabled = rnet_lobby_connected() && g_lc.in_room && !g_lc.launch_pending && !rnet_lobby_local_is_spectator() &&
                g_lc.caps.enabled && g_lc.caps.relay_via_ice && own_slot >= 0;
  if (enabled && g_lc.is_host) {
    for (int i = 0; i < g_lc.member_count && count < RNET_HOST_ICE_PEERS; ++i) {
      const RNetLobbyMember &m = g_lc.members[i];
      if (m.spectator || !m.player_id[0] || strcmp(m.player_id, g_lc.player_id) == 0) continue;
      players[count++] = RNetHostIcePlayer{m.player_id, m.slot};
    }
  } else if (enabled) {
    const RNetLobbyMember *host = member_by_id(g_lc.host_player_id);
    if (host && host->slot >= 0) {
      players[count++] = RNetHostIcePlayer{host->player_id, host->slot};
    } else {
      enabled = 0;
    }
  }
  turn_expire();
  RNetHostIceConfig config = {};
  config.enabled = enabled;
  config.is_host = g_lc.is_host;
  config.own_seat = own_slot;
  config.players = players;
  config.player_count = count;
  if (g_lc.turn.valid && g_lc.turn.stun_host[0]) {
    config.stun_host = g_lc.turn.stun_host;
    config.stun_port = (uint16_t)(g_lc.turn.stun_port > 0 ? g_lc.turn.stun_port : 3478);
  }
  config.send_signal = host_ice_send_signal;
  config.send_json = host_relay_send;
  rnet_host_ice_update(s_mod.hub, &config);
}

void pump_disconnected() {
  s_mod.msg_open = 0;
  s_mod.msg_fill = 0;
  s_mod.ping_sent_ms = 0;
  s_mod.ping_wanted = 0;
  s_mod.srv_rtt_reported = -1;
  list_probes_reset();
}

}  // namespace

// ---- Configuration and identity

void rnet_lobby_configure(const RNetLobbyConfig *config) {
  if (!config) return;
  copy_text(s_mod.platform, sizeof(s_mod.platform),
            config->platform && config->platform[0] ? config->platform : "unknown");
  int mp = config->max_players;
  s_mod.max_players = mp <= 0 ? 4 : mp <= 2 ? 2 : mp >= 8 ? 8 : mp;
  s_mod.min_slots = config->min_slots < 3 ? 2 : config->min_slots;
  copy_text(s_mod.env_prefix, sizeof(s_mod.env_prefix), config->env_prefix);
  if (config->game_name) {
    rnet_lobby_set_game_identity(config->game_name, config->game_version);
  } else if (config->game_version) {
    char name[64];
    copy_text(name, sizeof(name), g_lc.game_name);
    rnet_lobby_set_game_identity(name, config->game_version);
  }
}

const char *rnet_lobby_platform(void) { return s_mod.platform; }
int rnet_lobby_max_players(void) { return s_mod.max_players; }
int rnet_lobby_min_slots(void) { return s_mod.min_slots; }

void rnet_lobby_set_caps_codec(const RNetLobbyCapsCodec *codec) {
  if (codec) {
    s_mod.codec = *codec;
  } else {
    s_mod.codec = RNetLobbyCapsCodec{};
  }
}

void rnet_lobby_set_game_identity(const char *name, const char *version) {
  copy_text(g_lc.game_name, sizeof(g_lc.game_name), name);
  const char *given = version && version[0] ? version : "dev";
  const char *forced = lobby_env("RNET_LOBBY_GAME_VERSION", "GAME_VERSION");
  if (forced) {
    copy_text(g_lc.game_version, sizeof(g_lc.game_version), forced);
    const bool pre = s_mod.env_prefix[0] != '\0';
    fprintf(stderr,
            "rnet_lobby: game_version FORCED to \"%s\" by RNET_LOBBY_GAME_VERSION%s%s%s (this build is really \"%s\"). "
            "Testing override -- both peers must be the same build.\n",
            g_lc.game_version, pre ? " / " : "", pre ? s_mod.env_prefix : "", pre ? "GAME_VERSION" : "", given);
  } else {
    copy_text(g_lc.game_version, sizeof(g_lc.game_version), given);
  }
}

const char *rnet_lobby_game_name(void) { return g_lc.game_name; }

const char *rnet_lobby_game_version(void) { return g_lc.game_version[0] ? g_lc.game_version : "dev"; }

int rnet_lobby_version_filter_strict(void) {
  if (lobby_env("RNET_LOBBY_GAME_VERSION", "GAME_VERSION")) return 0;
  return g_lc.game_version[0] && !strchr(g_lc.game_version, '+');
}

void rnet_lobby_set_disc_fp(const char *text) {
  s_mod.disc_fp[0] = '\0';
  if (!text || strlen(text) != 64) return;
  for (int i = 0; i < 64; ++i) {
    if (!isxdigit((unsigned char)text[i])) return;
  }
  for (int i = 0; i < 64; ++i) s_mod.disc_fp[i] = (char)tolower((unsigned char)text[i]);
  s_mod.disc_fp[64] = '\0';
  fprintf(stderr, "rnet_lobby: rom fingerprint %.16s... (disc_fp)\n", s_mod.disc_fp);
}

const char *rnet_lobby_disc_fp(void) { return s_mod.disc_fp; }

const char *rnet_lobby_default_url(void) {
  const char *env = lobby_env("RNET_LOBBY_URL", "LOBBY_URL");
  return env ? env : kDefaultUrl;
}

// ---- Connection

int rnet_lobby_connect(const char *url) {
  fprintf(stderr, "rnet_lobby: this build presents game_version=\"%s\"\n", rnet_lobby_game_version());
  rnet_lobby_disconnect();
  if (!url || !url[0]) url = rnet_lobby_default_url();
  const char *rest = url;
  int tls = 0;
  if (strncmp(rest, "ws://", 5) == 0) {
    rest += 5;
  } else if (strncmp(rest, "wss://", 6) == 0) {
    rest += 6;
    tls = 1;
  }
  size_t host_len = strcspn(rest, "/");
  char hostpart[192];
  copy_text(hostpart, sizeof(hostpart), "");
  memcpy(hostpart, rest, host_len < sizeof(hostpart) - 1 ? host_len : sizeof(hostpart) - 1);
  hostpart[host_len < sizeof(hostpart) - 1 ? host_len : sizeof(hostpart) - 1] = '\0';
  char path[128];
  copy_text(path, sizeof(path), rest[host_len] == '/' ? rest + host_len : "/");
  int port = kDefaultPort;
  char *colon = strrchr(hostpart, ':');
  if (colon && !strchr(hostpart, ']')) {
    port = atoi(colon + 1);
    *colon = '\0';
  }
  copy_text(g_lc.host, sizeof(g_lc.host), hostpart);
  g_lc.port = port;
  copy_text(g_lc.path, sizeof(g_lc.path), path);

  int rc = rnet_tls_open(&g_lc.stream, g_lc.host, port, tls, 5000);
  if (rc != kRNetTlsOpenOk) {
    rnet_tls_init(&g_lc.stream);
    return rc == kRNetTlsOpenNoName ? kRNetLobbyConnectNoName : kRNetLobbyConnectRefused;
  }

  uint8_t nonce[16];
  char key[25];
  if (rnet_os_random_bytes(nonce, sizeof(nonce)) != 0) {
    rnet_tls_close(&g_lc.stream);
    return kRNetLobbyConnectNoSend;
  }
  rnet_ws_base64(nonce, sizeof(nonce), key);
  rnet_ws_accept_key(key, g_lc.accept_expected);
  char request[600];
  int n = snprintf(request, sizeof(request),
                   "GET %s HTTP/1.1\r\nHost: %s:%d\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                   "Sec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n\r\n",
                   g_lc.path, g_lc.host, port, key);
  for (int off = 0; off < n;) {
    long sent = rnet_tls_send(&g_lc.stream, request + off, (size_t)(n - off), nullptr);
    if (sent <= 0) {
      rnet_tls_close(&g_lc.stream);
      return kRNetLobbyConnectNoSend;
    }
    off += (int)sent;
  }
  rnet_tls_set_nonblocking(&g_lc.stream);
  copy_text(g_lc.url, sizeof(g_lc.url), url);
  g_lc.secure = tls;
  g_lc.connected = 1;
  g_lc.handshake_complete = 0;
  g_lc.handshake_fill = 0;
  return kRNetLobbyConnectOk;
}

void rnet_lobby_disconnect(void) {
  rnet_host_relay_leave(s_mod.relay);
  rnet_tls_close(&g_lc.stream);
  handover_discard();
  if (s_mod.hub) rnet_host_ice_destroy(&s_mod.hub);
  rnet_lobby_automatch_reset();
  // One ping per connection: the next one measures afresh.
  pump_disconnected();
  rnet_ws_tx_free(&g_lc.tx);
  char name[64], game[64], version[32];
  memcpy(name, g_lc.display_name, sizeof(name));
  memcpy(game, g_lc.game_name, sizeof(game));
  memcpy(version, g_lc.game_version, sizeof(version));
  memset((void *)&g_lc, 0, sizeof(g_lc));
  memcpy(g_lc.display_name, name, sizeof(name));
  memcpy(g_lc.game_name, game, sizeof(game));
  memcpy(g_lc.game_version, version, sizeof(version));
  if (!g_lc.game_version[0]) strcpy(g_lc.game_version, "dev");
  g_lc.stream.fd = -1;
  for (int &l : g_lc.latency) l = -1;
  g_lc.next_latency_ms = 0;
}

int rnet_lobby_connected(void) { return g_lc.connected && rnet_tls_is_open(&g_lc.stream); }

int rnet_lobby_ready(void) { return rnet_lobby_connected() && g_lc.handshake_complete && g_lc.player_id[0]; }

const char *rnet_lobby_url(void) { return rnet_lobby_connected() ? g_lc.url : ""; }

void rnet_lobby_set_display_name(const char *name) {
  if (!name) return;
  char next[64];
  copy_text(next, sizeof(next), name);
  bool changed = strcmp(next, g_lc.display_name) != 0;
  memcpy(g_lc.display_name, next, sizeof(next));
  if (changed && rnet_lobby_connected()) send_hello();
}

const char *rnet_lobby_display_name(void) { return g_lc.display_name; }
const char *rnet_lobby_player_id(void) { return g_lc.player_id; }

int rnet_lobby_set_blocks(const char *list) {
  if (!rnet_lobby_connected()) return -1;
  char accounts[10560];
  size_t used = 0;
  accounts[0] = '\0';
  const char *p = list ? list : "";
  while (*p) {
    size_t len = strcspn(p, ";");
    if (len >= 1 && len <= 39 && used + len + 8 <= 10495) {
      char entry[40], escaped[84];
      memcpy(entry, p, len);
      entry[len] = '\0';
      size_t elen = rnet_lobby_json_escape(entry, escaped, sizeof(escaped));
      used += (size_t)snprintf(accounts + used, sizeof(accounts) - used, "%s\"%s\"", used ? "," : "", escaped);
      (void)elen;
    }
    p += len;
    if (*p == ';') ++p;
  }
  char text[10700];
  snprintf(text, sizeof(text), "{\"op\":\"set_blocks\",\"accounts\":[%s]}", accounts);
  lobby_send(text);
  return 0;
}

int rnet_lobby_send_text(const char *json) { return json ? lobby_send(json) : -1; }

int rnet_lobby_request_list(void) {
  if (!rnet_lobby_connected()) return -1;
  queue_list_request();
  flush_pending();
  s_mod.ping_wanted = 0;
  s_mod.probes_armed = 1;
  return 0;
}

int rnet_lobby_request_turn_credentials(void) {
  if (!rnet_lobby_connected()) return -1;
  turn_expire();
  const RNetTurnCredentials &t = g_lc.turn;
  if (t.valid && (uint64_t)t.lifetime_s * 1000 > rnet_os_wall_ms() - t.arrived_wall_ms + 60000) return 0;
  lobby_send("{\"op\":\"get_turn_credentials\"}");
  g_lc.turn.requested = 1;
  return 0;
}

const RNetTurnCredentials *rnet_lobby_turn_credentials(void) {
  turn_expire();
  return &g_lc.turn;
}

int rnet_lobby_server_rtt_ms(void) { return rnet_lobby_connected() ? s_mod.srv_rtt_ms : -1; }

// ---- Pump

void rnet_lobby_pump(void) {
  relay_upkeep();
  hub_upkeep();
  rnet_lobby_mod_xfer_pump();
  rnet_lobby_automatch_probe_pump();
  if (!rnet_lobby_connected()) {
    pump_disconnected();
    return;
  }
  list_probes_pump();
  uint64_t now = rnet_os_monotonic_ms();
  if (s_mod.ping_sent_ms && now - s_mod.ping_sent_ms > 10000) s_mod.ping_sent_ms = 0;
  if (!s_mod.ping_sent_ms && !s_mod.ping_wanted) {
    lobby_send("{\"op\":\"ping\"}");
    s_mod.ping_sent_ms = now ? now : 1;
    s_mod.ping_wanted = 1;
  }
  if (g_lc.lost) {
    rnet_lobby_disconnect();
    return;
  }
  if (!g_lc.handshake_complete && !read_handshake()) return;
  read_frames();
  if (!rnet_lobby_connected()) return;
  if (g_lc.in_room && !g_lc.is_host && !g_lc.launch_pending && now >= g_lc.next_latency_ms) {
    char text[24];
    snprintf(text, sizeof(text), "%llu", (unsigned long long)now);
    send_signal_to("", 100, 0, text);
    g_lc.next_latency_ms = now + 1000;
  }
}

// ---- Room and signals

int rnet_lobby_in_lobby(void) { return g_lc.in_room; }
const RNetLobbyJoinInfo *rnet_lobby_join_info(void) { return &g_lc.join; }
int rnet_lobby_member_count(void) { return g_lc.member_count; }
int rnet_lobby_is_host(void) { return g_lc.is_host; }

int rnet_lobby_local_is_spectator(void) {
  const RNetLobbyMember *own = member_by_id(g_lc.player_id);
  return own && own->spectator;
}

int rnet_lobby_member_latency_ms(int slot) {
  int index = latency_index(slot);
  if (index < 0) return -1;
  const RNetLobbyMember *own = member_by_id(g_lc.player_id);
  if (own && own->slot == slot) return -1;
  const int hub_rtt = rnet_host_ice_peer_rtt_ms(s_mod.hub, slot);
  if (hub_rtt >= 0) return hub_rtt;
  const RNetLobbyMember *host = member_by_id(g_lc.host_player_id);
  if (host && host->slot == slot && own) {
    int own_index = latency_index(own->slot);
    return own_index >= 0 ? g_lc.latency[own_index] : -1;
  }
  return g_lc.latency[index];
}

int rnet_lobby_list_probe_unsupported(void) { return s_mod.probe_unsupported; }

int rnet_lobby_send_signal(int type, int flag, const char *text) { return send_signal_to("", type, flag, text); }

int rnet_lobby_poll_signal(int *type, int *flag, char *text, size_t size) {
  if (g_lc.sig_count == 0) return 0;
  const LobbySignal &s = g_lc.signals[g_lc.sig_head];
  if (type) *type = s.type;
  if (flag) *flag = s.flag;
  if (text && size) copy_text(text, size, s.text);
  g_lc.sig_head = (g_lc.sig_head + 1) % kSignalsMax;
  g_lc.sig_count--;
  return 1;
}

// ---- Room list

int rnet_lobby_list_count(void) { return g_lc.room_count; }

int rnet_lobby_list_get(int index, RNetLobbyRoom *out) {
  if (!out || index < 0 || index >= g_lc.room_count) return 0;
  *out = g_lc.rooms[index];
  return 1;
}

int rnet_lobby_online_count(void) { return g_lc.online_count; }

int rnet_lobby_online_get(int index, RNetLobbyOnlinePlayer *out) {
  if (!out || index < 0 || index >= g_lc.online_count) return 0;
  *out = g_lc.online[index];
  return 1;
}

int rnet_lobby_list_latency_estimate_ms(int index) {
  if (index < 0 || index >= g_lc.room_count || g_lc.room_rtt[index] < 0) return -1;
  int server = rnet_lobby_server_rtt_ms();
  return server >= 0 ? g_lc.room_rtt[index] + server : -1;
}

int rnet_lobby_list_latency_ms(int index, int *measured) {
  if (measured) *measured = 0;
  if (index < 0 || index >= g_lc.room_count) return -1;
  for (const ListProbe &e : s_mod.probes) {
    if (!e.active || strcmp(e.room_id, g_lc.rooms[index].lobby_id) != 0) continue;
    if (e.rtt_ms >= 0) {
      if (measured) *measured = 1;
      return e.rtt_ms;
    }
    break;
  }
  return rnet_lobby_list_latency_estimate_ms(index);
}

// ---- Room requests

int rnet_lobby_spectator_slot_base(void) {
  return g_lc.join.spectator_slot_base > 0 ? g_lc.join.spectator_slot_base : 64;
}

int rnet_lobby_seat_valid(int slot) {
  if (slot < 0) return 0;
  int base = rnet_lobby_spectator_slot_base();
  return slot < 12 || (slot >= base && slot < base + 4);
}

int rnet_lobby_create(const char *name, const char *game_name, const char *game_version, const char *password,
                      const char *host_bind, const RNetMatchCaps *caps, int max_slots) {
  if (!rnet_lobby_connected()) return -1;
  int slots = max_slots < 3 ? 2 : max_slots;
  if (slots > s_mod.max_players) slots = s_mod.max_players;
  const char *game = game_name && game_name[0] ? game_name : g_lc.game_name[0] ? g_lc.game_name : "Game";
  const char *version = game_version && game_version[0] ? game_version : rnet_lobby_game_version();
  char game_copy[64], version_copy[32];
  copy_text(game_copy, sizeof(game_copy), game);
  copy_text(version_copy, sizeof(version_copy), version);
  if (game_name && game_name[0]) rnet_lobby_set_game_identity(game_copy, version_copy);
  copy_text(g_lc.own_bind, sizeof(g_lc.own_bind), host_bind && host_bind[0] ? host_bind : "0.0.0.0:7777");
  g_lc.join.error[0] = '\0';
  if (caps && caps->enabled) g_lc.caps = *caps;
  static char caps_json[4352];
  rnet_lobby_caps_json_build(caps_json, sizeof(caps_json), caps && caps->enabled ? caps : nullptr, "create");
  char e_name[264], e_game[136], e_version[72], e_password[264], e_bind[136], e_display[136];
  rnet_lobby_json_escape(name && name[0] ? name : "Lobby", e_name, sizeof(e_name));
  rnet_lobby_json_escape(game_copy, e_game, sizeof(e_game));
  rnet_lobby_json_escape(version_copy, e_version, sizeof(e_version));
  rnet_lobby_json_escape(password ? password : "", e_password, sizeof(e_password));
  rnet_lobby_json_escape(g_lc.own_bind, e_bind, sizeof(e_bind));
  rnet_lobby_json_escape(g_lc.display_name[0] ? g_lc.display_name : "Host", e_display, sizeof(e_display));
  static char text[5120];
  int n = snprintf(text, sizeof(text),
                   "{\"op\":\"create\",\"name\":\"%s\",\"game_name\":\"%s\",\"game_version\":\"%s\",\"password\":\"%s\","
                   "\"max_slots\":%d,\"allow_spectators\":%s,\"host_bind\":\"%s\",\"display_name\":\"%s\"%s}",
                   e_name, e_game, e_version, e_password, slots, s_mod.allow_spectators_pref ? "true" : "false", e_bind,
                   e_display, caps_json);
  if (n < 0 || (size_t)n >= sizeof(text)) return -1;
  lobby_send(text);
  return 0;
}

int rnet_lobby_join(const char *lobby_id, const char *password, const char *guest_bind) {
  if (!lobby_id || !rnet_lobby_connected()) return -1;
  if (guest_bind && strlen(guest_bind) <= 63 && ends_in_port(guest_bind)) {
    copy_text(g_lc.own_bind, sizeof(g_lc.own_bind), guest_bind);
  } else {
    int port = rnet_udp_find_free_port(7778, 32);
    snprintf(g_lc.own_bind, sizeof(g_lc.own_bind), "0.0.0.0:%d", port > 0 ? port : 7778);
  }
  g_lc.join.error[0] = '\0';
  static char offer[kRNetLobbyOfferMax];
  offer[0] = '\0';
  if (s_mod.offer_supplier && rnet_lobby_append_mod_offer(offer) == 0) {
    copy_text(g_lc.join.error, sizeof(g_lc.join.error), "mod_offer_too_large");
    return -1;
  }
  char e_id[88], e_password[264], e_bind[136], e_display[136], e_game[136], e_version[72];
  rnet_lobby_json_escape(lobby_id, e_id, sizeof(e_id));
  rnet_lobby_json_escape(password ? password : "", e_password, sizeof(e_password));
  rnet_lobby_json_escape(g_lc.own_bind, e_bind, sizeof(e_bind));
  rnet_lobby_json_escape(g_lc.display_name[0] ? g_lc.display_name : "Guest", e_display, sizeof(e_display));
  rnet_lobby_json_escape(g_lc.game_name, e_game, sizeof(e_game));
  rnet_lobby_json_escape(rnet_lobby_game_version(), e_version, sizeof(e_version));
  static char text[5888];
  int n = snprintf(text, sizeof(text),
                   "{\"op\":\"join\",\"lobby_id\":\"%s\",\"password\":\"%s\",\"guest_bind\":\"%s\",\"display_name\":\"%s\","
                   "\"game_name\":\"%s\",\"game_version\":\"%s\"%s}",
                   e_id, e_password, e_bind, e_display, e_game, e_version, offer);
  if (n < 0 || (size_t)n >= sizeof(text)) {
    copy_text(g_lc.join.error, sizeof(g_lc.join.error), "join_too_large");
    return -1;
  }
  lobby_send(text);
  return 0;
}

void rnet_lobby_leave(void) {
  rnet_host_relay_leave(s_mod.relay);
  handover_discard();
  lobby_send("{\"op\":\"leave\"}");
  g_lc.in_room = 0;
  g_lc.is_host = 0;
  g_lc.host_player_id[0] = '\0';
  g_lc.member_count = 0;
  g_lc.local_ready = 0;
  g_lc.all_ready = 0;
  g_lc.launch_pending = 0;
  caps_reset(g_lc.caps);
  // The join information and the room chat stay until the server's "left".
  rnet_lobby_automatch_on_left();
}

int rnet_lobby_kick(int slot) {
  if (!rnet_lobby_connected() || !g_lc.in_room || !g_lc.is_host || !rnet_lobby_seat_valid(slot)) return -1;
  char text[64];
  snprintf(text, sizeof(text), "{\"op\":\"kick\",\"slot\":%d}", slot);
  lobby_send(text);
  return 0;
}

int rnet_lobby_move(int from_slot, int to_slot) {
  if (!rnet_lobby_connected() || !g_lc.in_room || !g_lc.is_host) return -1;
  if (!rnet_lobby_seat_valid(from_slot) || !rnet_lobby_seat_valid(to_slot) || from_slot == to_slot) return -1;
  char text[80];
  snprintf(text, sizeof(text), "{\"op\":\"move\",\"from_slot\":%d,\"to_slot\":%d}", from_slot, to_slot);
  lobby_send(text);
  return 0;
}

// ---- Members, seats, readiness and start

const char *rnet_lobby_host_player_id(void) { return g_lc.host_player_id; }
const RNetMatchCaps *rnet_lobby_match_caps(void) { return &g_lc.caps; }

int rnet_lobby_member_get(int index, RNetLobbyMember *out) {
  if (!out || index < 0 || index >= g_lc.member_count) return 0;
  *out = g_lc.members[index];
  return 1;
}

int rnet_lobby_member_is_host(const RNetLobbyMember *row) {
  return row && row->player_id[0] && g_lc.host_player_id[0] && strcmp(row->player_id, g_lc.host_player_id) == 0;
}

int rnet_lobby_local_ready(void) { return g_lc.local_ready; }
int rnet_lobby_all_ready(void) { return g_lc.in_room && g_lc.join.player_count > 1 && g_lc.all_ready; }
int rnet_lobby_launch_pending(void) { return g_lc.launch_pending; }
void rnet_lobby_clear_launch_pending(void) { g_lc.launch_pending = 0; }
void rnet_lobby_clear_last_error(void) { g_lc.join.error[0] = '\0'; }

int rnet_lobby_try_fill_launch(RNetLobbyJoinInfo *out) {
  if (!out) return 0;
  memset(out, 0, sizeof(*out));
  const RNetLobbyJoinInfo &j = g_lc.join;
  if (!g_lc.launch_pending || !j.bind[0]) return 0;
  if (j.local_slot != 0 && !j.peer[0] && !j.ice_handover) return 0;
  *out = j;
  return 1;
}

int rnet_lobby_match_live(void) { return g_lc.caps.enabled && g_lc.in_room && g_lc.caps.match_live; }

void rnet_lobby_set_allow_spectators(int allow) { s_mod.allow_spectators_pref = allow ? 1 : 0; }
int rnet_lobby_allow_spectators_pref(void) { return s_mod.allow_spectators_pref; }
int rnet_lobby_allow_spectators(void) { return g_lc.join.allow_spectators; }
int rnet_lobby_max_spectators(void) { return g_lc.join.max_spectators; }
int rnet_lobby_spectator_count(void) { return g_lc.join.spectator_count; }

int rnet_lobby_spectator_slot(int index) {
  return index >= 0 && index < 4 ? rnet_lobby_spectator_slot_base() + index : -1;
}

int rnet_lobby_local_wire_slot(void) {
  const RNetLobbyJoinInfo &j = g_lc.join;
  if (!rnet_lobby_local_is_spectator() || j.spectator_relay_base <= 0) return -1;
  int index = j.local_slot - rnet_lobby_spectator_slot_base();
  return index >= 0 && index <= 3 ? j.spectator_relay_base + index : -1;
}

int rnet_lobby_seat_move_self(int slot) {
  if (!rnet_lobby_connected() || !g_lc.in_room || !rnet_lobby_seat_valid(slot)) return -1;
  char text[64];
  snprintf(text, sizeof(text), "{\"op\":\"seat_move\",\"to_slot\":%d}", slot);
  lobby_send(text);
  return 0;
}

int rnet_lobby_seat_swap_request(int slot) {
  if (!rnet_lobby_connected() || !g_lc.in_room || !rnet_lobby_seat_valid(slot) || g_lc.swap_out == 1) return -1;
  char text[80];
  snprintf(text, sizeof(text), "{\"op\":\"seat_swap_request\",\"target_slot\":%d}", slot);
  lobby_send(text);
  g_lc.swap_out = 1;
  return 0;
}

int rnet_lobby_seat_swap_incoming(char *name, size_t size, int *slot) {
  if (!g_lc.swap_in) return 0;
  if (name && size) copy_text(name, size, g_lc.swap_asker_name);
  if (slot) *slot = g_lc.swap_asker_slot;
  return 1;
}

int rnet_lobby_seat_swap_respond(int accept) {
  if (!g_lc.swap_in) return -1;
  char asker[40];
  copy_text(asker, sizeof(asker), g_lc.swap_asker_id);
  g_lc.swap_in = 0;
  g_lc.swap_asker_id[0] = '\0';
  g_lc.swap_asker_name[0] = '\0';
  g_lc.swap_asker_slot = -1;
  if (!rnet_lobby_connected() || !g_lc.in_room) return -1;
  char e_asker[88];
  rnet_lobby_json_escape(asker, e_asker, sizeof(e_asker));
  char text[192];
  snprintf(text, sizeof(text), "{\"op\":\"seat_swap_answer\",\"accept\":%s,\"asker_player_id\":\"%s\"}",
           accept ? "true" : "false", e_asker);
  lobby_send(text);
  return 0;
}

int rnet_lobby_seat_swap_outgoing(void) { return g_lc.swap_out; }

void rnet_lobby_seat_swap_clear(void) {
  if (g_lc.swap_out != 1) g_lc.swap_out = 0;
}

int rnet_lobby_set_ready(int ready) {
  if (!rnet_lobby_connected() || !g_lc.in_room) return -1;
  send_set_ready(ready);
  flush_pending();
  return 0;
}

void rnet_lobby_set_launch_blocked(int blocked) {
  blocked = blocked ? 1 : 0;
  if (blocked == s_mod.launch_blocked) return;
  s_mod.launch_blocked = blocked;
  fprintf(stderr, "rnet_lobby: %s\n",
          blocked ? "no bootable game image; announcing not ready" : "game image ready; announcing ready");
  if (rnet_lobby_connected() && g_lc.in_room && !rnet_lobby_local_is_spectator()) {
    send_set_ready(!blocked);
    flush_pending();
  }
}

int rnet_lobby_match_blocked_by_unready(char *name, size_t size) {
  if (name && size) name[0] = '\0';
  if (!g_lc.in_room) return 0;
  int count = 0;
  for (int i = 0; i < g_lc.member_count; ++i) {
    const RNetLobbyMember &m = g_lc.members[i];
    if (m.spectator || m.ready || strcmp(m.player_id, g_lc.player_id) == 0) continue;
    if (count++ == 0 && name && size) copy_text(name, size, m.display_name);
  }
  return count;
}

namespace {

// The offer row of member i for package id, or null.
const RNetModPkg *member_offer(int i, const char *id) {
  for (int k = 0; k < g_lc.offer_count[i]; ++k) {
    if (strcmp(g_lc.offers[i][k].id, id) == 0) return &g_lc.offers[i][k];
  }
  return nullptr;
}

// 1 when the comma-separated list holds item.
int list_has(const char *list, const char *item, size_t len) {
  for (const char *p = list; *p;) {
    size_t n = strcspn(p, ",");
    if (n == len && strncmp(p, item, len) == 0) return 1;
    p += n;
    if (*p == ',') ++p;
  }
  return 0;
}

}  // namespace

const RNetModPkg *rnet_lobby_member_offer_rows(int index, int *count) {
  if (count) *count = 0;
  if (index < 0 || index >= g_lc.member_count || g_lc.offer_count[index] <= 0) return nullptr;
  if (count) *count = g_lc.offer_count[index];
  return g_lc.offers[index];
}

int rnet_lobby_local_missing_mods(void) {
  const RNetMatchCaps &caps = g_lc.caps;
  if (!g_lc.in_room || !caps.enabled || caps.mod_plan_count <= 0) return 0;
  for (int i = 0; i < g_lc.member_count; ++i) {
    if (strcmp(g_lc.members[i].player_id, g_lc.player_id) != 0) continue;
    int missing = 0;
    for (int k = 0; k < caps.mod_plan_count && k < kPkgsMax; ++k) {
      const RNetModPkg &want = caps.mod_plan[k];
      if (want.id[0] && !member_offer(i, want.id)) ++missing;
    }
    return missing;
  }
  return 0;
}

int rnet_lobby_member_mod_readiness(int index, int *missing_pkgs, int *missing_files, char *text, size_t size) {
  if (text && size) text[0] = '\0';
  const RNetMatchCaps &caps = g_lc.caps;
  if (!g_lc.in_room || !caps.enabled || caps.mod_plan_count <= 0 || index < 0 || index >= g_lc.member_count) return 0;
  int pkgs = 0, files = 0;
  size_t used = 0;
  auto add = [&](const char *item) {
    if (!text || !size) return;
    int n = snprintf(text + used, size - used, "%s%s", used ? ";" : "", item);
    if (n > 0) used = used + (size_t)n < size ? used + (size_t)n : size - 1;
  };
  for (int k = 0; k < caps.mod_plan_count && k < kPkgsMax; ++k) {
    const RNetModPkg &want = caps.mod_plan[k];
    if (!want.id[0]) continue;
    const RNetModPkg *have = member_offer(index, want.id);
    if (!have) {
      ++pkgs;
      char item[160];
      snprintf(item, sizeof(item), "%s@%s", want.id, want.ver);
      add(item);
      continue;
    }
    for (const char *p = want.features; *p;) {
      size_t n = strcspn(p, ",");
      if (n && list_has(have->missing_features, p, n)) {
        ++files;
        char item[320];
        snprintf(item, sizeof(item), "%s/%.*s", want.id, (int)n, p);
        add(item);
      }
      p += n;
      if (*p == ',') ++p;
    }
  }
  if (missing_pkgs) *missing_pkgs = pkgs;
  if (missing_files) *missing_files = files;
  return 1;
}

int rnet_lobby_match_blocked_by_mods(char *name, size_t name_size, char *pkg, size_t pkg_size) {
  if (name && name_size) name[0] = '\0';
  if (pkg && pkg_size) pkg[0] = '\0';
  const RNetMatchCaps &caps = g_lc.caps;
  if (!g_lc.in_room || !caps.enabled || caps.mod_plan_count <= 0) return 0;
  int missing = 0;
  for (int i = 0; i < g_lc.member_count; ++i) {
    const RNetLobbyMember &m = g_lc.members[i];
    if (strcmp(m.player_id, g_lc.player_id) == 0) continue;
    for (int k = 0; k < caps.mod_plan_count && k < kPkgsMax; ++k) {
      const RNetModPkg &want = caps.mod_plan[k];
      if (!want.id[0] || !want.ver[0]) continue;
      const RNetModPkg *have = member_offer(i, want.id);
      if (have && strcmp(have->ver, want.ver) == 0) continue;
      if (missing++ == 0) {
        if (name && name_size) copy_text(name, name_size, m.display_name);
        if (pkg && pkg_size) snprintf(pkg, pkg_size, "%s@%s", want.id, want.ver);
      }
    }
  }
  return missing;
}

int rnet_lobby_match_blocked_by_files(char *name, size_t name_size, char *item, size_t item_size) {
  if (name && name_size) name[0] = '\0';
  if (item && item_size) item[0] = '\0';
  const RNetMatchCaps &caps = g_lc.caps;
  if (!g_lc.in_room || !caps.enabled || caps.mod_plan_count <= 0) return 0;
  int missing = 0;
  for (int i = 0; i < g_lc.member_count; ++i) {
    const RNetLobbyMember &m = g_lc.members[i];
    if (m.spectator || strcmp(m.player_id, g_lc.player_id) == 0) continue;
    for (int k = 0; k < caps.mod_plan_count && k < kPkgsMax; ++k) {
      const RNetModPkg &want = caps.mod_plan[k];
      const RNetModPkg *have = member_offer(i, want.id);
      if (!have) continue;
      // A plan feature the member lists among those lacking their files.
      for (const char *p = have->missing_features; *p;) {
        size_t n = strcspn(p, ",");
        if (n && list_has(want.features, p, n)) {
          if (missing++ == 0) {
            if (name && name_size) copy_text(name, name_size, m.display_name);
            if (item && item_size) snprintf(item, item_size, "%s/%.*s", want.id, (int)n, p);
          }
        }
        p += n;
        if (*p == ',') ++p;
      }
    }
  }
  return missing;
}

int rnet_lobby_set_match_caps(const RNetMatchCaps *caps) {
  if (!rnet_lobby_connected() || !g_lc.in_room || !g_lc.is_host || !caps || !caps->enabled) return -1;
  RNetMatchCaps copy = *caps;
  g_lc.caps = copy;
  static char caps_json[4352];
  rnet_lobby_caps_json_build(caps_json, sizeof(caps_json), &copy, "set_match_caps");
  char text[4352];
  int n = snprintf(text, sizeof(text), "{\"op\":\"set_match_caps\"%s}", caps_json);
  if (n < 0 || (size_t)n >= sizeof(text)) return -1;
  lobby_send(text);
  return 0;
}

int rnet_lobby_set_match_live(int live) {
  if (!g_lc.is_host || !g_lc.caps.enabled) return -1;
  live = live ? 1 : 0;
  if (g_lc.caps.match_live == live) return 0;
  RNetMatchCaps caps = g_lc.caps;
  caps.match_live = live;
  return rnet_lobby_set_match_caps(&caps);
}

namespace {

// Draws the next match's key and hands it to every other member of the room
// (spectators too: they read the match's datagrams) before the start, so
// that each has it when "launch" arrives; -1 when no key could be drawn.
int send_match_key() {
  uint8_t key[RNET_MATCH_KEY_BYTES];
  if (rnet_os_random_bytes(key, sizeof(key)) != 0) {
    copy_text(g_lc.join.error, sizeof(g_lc.join.error), "no_match_key");
    fprintf(stderr, "rnet_lobby: not starting -- no random bytes for the match key\n");
    return -1;
  }
  memcpy(g_lc.join.match_key, key, sizeof(key));
  g_lc.join.match_keyed = 1;
  char hex[2 * RNET_MATCH_KEY_BYTES + 1];
  rnet_proto_format_match_key(key, hex);
  for (int i = 0; i < g_lc.member_count; ++i) {
    const RNetLobbyMember &m = g_lc.members[i];
    if (m.player_id[0] && strcmp(m.player_id, g_lc.player_id) != 0) send_signal_to(m.player_id, kSigMatchKey, 0, hex);
  }
  return 0;
}

}  // namespace

int rnet_lobby_request_start(const RNetMatchCaps *caps) {
  if (!rnet_lobby_connected() || !g_lc.in_room || !g_lc.is_host) return -1;
  char who[64], what[160];
  if (rnet_lobby_match_blocked_by_mods(who, sizeof(who), what, sizeof(what)) > 0) {
    copy_text(g_lc.join.error, sizeof(g_lc.join.error), "peer_needs_mods");
    fprintf(stderr,
            "rnet_lobby: not starting -- %s does not have %s (and possibly more). They can download it from you in "
            "the lobby.\n",
            who[0] ? who : "a player", what[0] ? what : "a required mod");
    return -1;
  }
  if (rnet_lobby_match_blocked_by_files(who, sizeof(who), what, sizeof(what)) > 0) {
    copy_text(g_lc.join.error, sizeof(g_lc.join.error), "peer_needs_files");
    fprintf(stderr, "rnet_lobby: not starting -- %s has not selected the files %s needs (and possibly more).\n",
            who[0] ? who : "a player", what[0] ? what : "a required mod");
    return -1;
  }
  if (s_mod.launch_blocked) {
    copy_text(g_lc.join.error, sizeof(g_lc.join.error), "local_not_ready");
    fprintf(stderr, "rnet_lobby: not starting -- this peer has no bootable game image.\n");
    return -1;
  }
  if (rnet_lobby_match_blocked_by_unready(who, sizeof(who)) > 0) {
    copy_text(g_lc.join.error, sizeof(g_lc.join.error), "peer_not_ready");
    fprintf(stderr, "rnet_lobby: not starting -- %s is not ready (no game image selected, or still settling).\n",
            who[0] ? who : "a player");
    return -1;
  }
  if (caps && caps->enabled) g_lc.caps = *caps;
  if (send_match_key() != 0) return -1;
  static char caps_json[4352];
  rnet_lobby_caps_json_build(caps_json, sizeof(caps_json), &g_lc.caps, "start");
  static char text[5120];
  int n = snprintf(text, sizeof(text), "{\"op\":\"start\"%s}", caps_json);
  if (n < 0 || (size_t)n >= sizeof(text)) return -1;
  lobby_send(text);
  return 0;
}

int rnet_lobby_report_desync(const RNetLobbyDesyncReport *report) {
  if (!rnet_lobby_connected() || !report) return -1;
  char e_id[88], e_version[68], e_part[96], e_fp[132], e_exempt[512];
  rnet_lobby_json_escape(g_lc.in_room ? g_lc.join.lobby_id : "", e_id, sizeof(e_id));
  rnet_lobby_json_escape(rnet_lobby_game_version(), e_version, sizeof(e_version));
  rnet_lobby_json_escape(report->partition && report->partition[0] ? report->partition : "?", e_part, sizeof(e_part));
  rnet_lobby_json_escape(s_mod.disc_fp, e_fp, sizeof(e_fp));
  rnet_lobby_json_escape(report->mod_exempt ? report->mod_exempt : "", e_exempt, sizeof(e_exempt));
  char text[1024];
  int n = snprintf(text, sizeof(text),
                   "{\"op\":\"desync_report\",\"v\":1,\"lobby_id\":\"%s\",\"game_version\":\"%s\",\"tick\":%u,"
                   "\"partition\":\"%s\",\"mine\":\"%08x\",\"theirs\":\"%08x\",\"role\":\"%s\",\"disc_fp\":\"%s\","
                   "\"mod_exempt\":\"%s\"}",
                   e_id, e_version, report->tick, e_part, report->mine, report->theirs,
                   report->is_host ? "host" : "guest", e_fp, e_exempt);
  if (n < 0 || (size_t)n >= sizeof(text)) return -1;
  lobby_send(text);
  return 0;
}

// ---- Signalling, relay preferences and the ICE hand-over

int rnet_lobby_send_signal_to(const char *to_player_id, int type, int flag, const char *text) {
  return send_signal_to(to_player_id, type, flag, text);
}

void rnet_lobby_set_relay_host_pref(int on) { s_mod.relay_host_pref = on ? 1 : 0; }
int rnet_lobby_relay_host_pref(void) { return s_mod.relay_host_pref; }
void rnet_lobby_set_relay_via_ice(int on) { s_mod.relay_via_ice_pref = on ? 1 : 0; }
int rnet_lobby_relay_via_ice(void) { return s_mod.relay_via_ice_pref; }

int rnet_lobby_host_relay_status(RNetHostRelayStatus *out) {
  if (!out) return 0;
  rnet_host_relay_status(s_mod.relay, out);
  return out->mode != 0;
}

void rnet_lobby_host_relay_release_port(void) { rnet_host_relay_release_port(s_mod.relay); }

int rnet_lobby_host_ice_available(void) { return s_mod.hub != nullptr; }

int rnet_lobby_host_ice_status(RNetHostIceStatus *out) {
  if (!out) return 0;
  rnet_host_ice_status(s_mod.hub, out);
  return out->role != 0;
}

int rnet_lobby_ice_take_hub(RNetLobbyIceSeat *out, int capacity) {
  if (!out || capacity <= 0) return -1;
  IceHandover &h = s_mod.handover;
  if (h.ready && h.hub_role) {
    if (capacity < h.seat_count) {
      snprintf(h.error, sizeof(h.error), "output array too small for %d seats", h.seat_count);
      return -1;
    }
    int count = h.seat_count;
    memcpy(out, h.seats, sizeof(RNetLobbyIceSeat) * (size_t)count);
    memset(&h, 0, sizeof(h));
    return count;
  }
  if (!h.error[0]) copy_text(h.error, sizeof(h.error), "no ICE hub handover is pending");
  return -1;
}

RNetIceAgent *rnet_lobby_ice_take_guest_agent(void) {
  IceHandover &h = s_mod.handover;
  if (h.ready && !h.hub_role && h.guest) {
    RNetIceAgent *agent = h.guest;
    memset(&h, 0, sizeof(h));
    return agent;
  }
  if (!h.error[0]) copy_text(h.error, sizeof(h.error), "no ICE guest handover is pending");
  return nullptr;
}

const char *rnet_lobby_ice_launch_error(void) { return s_mod.handover.error; }

void rnet_lobby_ice_discard(void) { handover_discard(); }

// ---- Shared with the other lobby sources

const RNetLobbyCapsCodec *rnet_lobby_installed_codec(void) { return &s_mod.codec; }

void rnet_lobby_installed_offer_supplier(RNetLobbyModOfferFn *supplier, void **context) {
  if (supplier) *supplier = s_mod.offer_supplier;
  if (context) *context = s_mod.offer_context;
}

void rnet_lobby_set_mod_offer_supplier(RNetLobbyModOfferFn supplier, void *context) {
  s_mod.offer_supplier = supplier;
  s_mod.offer_context = context;
}
