#include "netplay/rnet_lobby.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rnet_auth.h"
#include "netplay/rnet_platform.h"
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
};

LobbyClient g_lc;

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
  char msg[kRecvMax];  // the payload being dispatched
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

void handle_welcome(const char *msg) {
  rnet_lobby_json_get_str(msg, "player_id", g_lc.player_id, sizeof(g_lc.player_id));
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

void leave_room_state() {
  memset(&g_lc.join, 0, sizeof(g_lc.join));
  g_lc.in_room = 0;
  g_lc.is_host = 0;
  g_lc.host_player_id[0] = '\0';
  g_lc.member_count = 0;
  g_lc.launch_pending = 0;
  for (int &l : g_lc.latency) l = -1;
  g_lc.next_latency_ms = 0;
}

// Reads the rows of the array named key (one object per row, its extent
// found by counting braces) into the member table from index `at`.
int parse_seat_array(const char *msg, const char *key, int at, int spectator) {
  char quoted[32];
  snprintf(quoted, sizeof(quoted), "\"%s\"", key);
  const char *p = strstr(msg, quoted);
  if (!p) return at;
  p = strchr(p + strlen(quoted), '[');
  if (!p) return at;
  ++p;
  static char row[4608];
  while (at < kMembersMax) {
    while (*p == ' ' || *p == ',' || *p == '\n' || *p == '\r' || *p == '\t') ++p;
    if (*p != '{') break;
    const char *start = p;
    int depth = 0;
    for (; *p; ++p) {
      if (*p == '{') ++depth;
      if (*p == '}' && --depth == 0) break;
    }
    if (!*p) break;
    ++p;
    size_t len = (size_t)(p - start);
    if (len >= sizeof(row)) {
      fprintf(stderr, "rnet_lobby: slot %d row did not fit; treating its mod set as unknown\n", at);
      len = sizeof(row) - 1;
    }
    memcpy(row, start, len);
    row[len] = '\0';
    RNetLobbyMember &m = g_lc.members[at];
    memset(&m, 0, sizeof(m));
    m.slot = rnet_lobby_json_get_int(row, "slot", at);
    rnet_lobby_json_get_str(row, "player_id", m.player_id, sizeof(m.player_id));
    rnet_lobby_json_get_str(row, "display_name", m.display_name, sizeof(m.display_name));
    m.ready = rnet_lobby_json_get_int(row, "ready", 0);
    m.spectator = spectator;
    rnet_lobby_json_get_str(row, "country", m.country, sizeof(m.country));
    rnet_lobby_json_get_str(row, "path", m.path, sizeof(m.path));
    m.path_fresh = rnet_lobby_json_get_int(row, "path_fresh", 0);
    ++at;
  }
  return at;
}

// The member table from "slots" then "spectators".
void parse_slots_array(const char *msg) {
  RNetLobbyJoinInfo &j = g_lc.join;
  j.local_spectator = 0;
  j.allow_spectators = rnet_lobby_json_get_int(msg, "allow_spectators", j.allow_spectators);
  j.max_spectators = rnet_lobby_json_get_int(msg, "max_spectators", j.max_spectators);
  j.spectator_count = rnet_lobby_json_get_int(msg, "spectator_count", j.spectator_count);
  j.spectator_relay_base = rnet_lobby_json_get_int(msg, "spectator_relay_base", j.spectator_relay_base);
  j.spectator_slot_base =
      rnet_lobby_json_get_int(msg, "spectator_slot_base", j.spectator_slot_base > 0 ? j.spectator_slot_base : 64);
  int count = parse_seat_array(msg, "slots", 0, 0);
  g_lc.member_count = parse_seat_array(msg, "spectators", count, 1);
  for (int i = 0; i < g_lc.member_count; ++i) {
    const RNetLobbyMember &m = g_lc.members[i];
    if (g_lc.player_id[0] && strcmp(m.player_id, g_lc.player_id) == 0) {
      j.local_slot = m.slot;
      j.local_spectator = m.spectator;
    }
  }
}

// "created" and "joined": the room this client now sits in.
void handle_room_entered(const char *msg, int hosting) {
  leave_room_state();
  RNetLobbyJoinInfo &j = g_lc.join;
  g_lc.in_room = 1;
  g_lc.is_host = hosting;
  j.valid = 1;
  rnet_lobby_json_get_str(msg, "lobby_id", j.lobby_id, sizeof(j.lobby_id));
  j.session_id = rnet_lobby_json_get_int(msg, "session_id", 1);
  j.local_slot = rnet_lobby_json_get_int(msg, "local_slot", hosting ? 0 : 1);
  rnet_lobby_json_get_str(msg, "host_endpoint", j.host_endpoint, sizeof(j.host_endpoint));
  rnet_lobby_json_get_str(msg, "guest_endpoint", j.guest_endpoint, sizeof(j.guest_endpoint));
  rnet_lobby_json_get_str(msg, "host_player_id", g_lc.host_player_id, sizeof(g_lc.host_player_id));
  if (hosting && !g_lc.host_player_id[0]) copy_text(g_lc.host_player_id, sizeof(g_lc.host_player_id), g_lc.player_id);
  j.player_count = rnet_lobby_json_get_int(msg, "player_count", hosting ? 1 : 2);
  j.max_slots = rnet_lobby_json_get_int(msg, "max_slots", 2);
  parse_slots_array(msg);
  if (hosting && g_lc.member_count == 0) {
    RNetLobbyMember &own = g_lc.members[0];
    memset(&own, 0, sizeof(own));
    copy_text(own.player_id, sizeof(own.player_id), g_lc.player_id);
    copy_text(own.display_name, sizeof(own.display_name), g_lc.display_name);
    g_lc.member_count = 1;
  }
}

void handle_room_update(const char *msg) {
  if (!g_lc.in_room) return;
  RNetLobbyJoinInfo &j = g_lc.join;
  rnet_lobby_json_get_str(msg, "host_endpoint", j.host_endpoint, sizeof(j.host_endpoint));
  rnet_lobby_json_get_str(msg, "guest_endpoint", j.guest_endpoint, sizeof(j.guest_endpoint));
  rnet_lobby_json_get_str(msg, "host_player_id", g_lc.host_player_id, sizeof(g_lc.host_player_id));
  j.player_count = rnet_lobby_json_get_int(msg, "player_count", j.player_count);
  j.max_slots = rnet_lobby_json_get_int(msg, "max_slots", j.max_slots);
  j.session_id = rnet_lobby_json_get_int(msg, "session_id", j.session_id);
  parse_slots_array(msg);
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
    if (!sent || now < sent || now - sent > 60000) return;
    const RNetLobbyMember *own = member_by_id(g_lc.player_id);
    int index = own ? latency_index(own->slot) : -1;
    if (index >= 0) g_lc.latency[index] = (int)(now - sent);
    char value[24];
    snprintf(value, sizeof(value), "%llu", (unsigned long long)(now - sent));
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

void handle_signal(const char *msg) {
  int type = rnet_lobby_json_get_int(msg, "type", 0);
  int flag = rnet_lobby_json_get_int(msg, "flag", 0);
  static char text[2048];
  char from[40];
  rnet_lobby_json_get_str(msg, "text", text, sizeof(text));
  rnet_lobby_json_get_str(msg, "from_player_id", from, sizeof(from));
  if (type >= 100 && type <= 102) {
    handle_latency_signal(type, from, text);
    return;
  }
  // FIXME: the mod transfer channel (110, 111, 121-126) and the host ICE hub
  // (131-136) are not built: their signals are not taken.
  if (type == 110 || type == 111 || (type >= 121 && type <= 126)) return;
  if (type >= 131 && type <= 136) {
    fprintf(stderr, "rnet_lobby: host-ice signal from \"%s\" refused (not a seated player)\n", from);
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

void handle_error(const char *msg) {
  char detail[32];
  rnet_lobby_json_get_str(msg, "detail", detail, sizeof(detail));
  if (strcmp(detail, "probe_signal") == 0) {
    s_mod.probe_unsupported = 1;
    return;
  }
  rnet_lobby_json_get_str(msg, "code", g_lc.join.error, sizeof(g_lc.join.error));
  // FIXME: automatch is not built, so no code fails a queue here.
  if (!g_lc.in_room) g_lc.join.valid = 0;
}

void handle_server_json(const char *msg) {
  char op[32];
  if (!rnet_lobby_json_get_str(msg, "op", op, sizeof(op))) return;
  if (strcmp(op, "welcome") == 0) {
    handle_welcome(msg);
  } else if (strcmp(op, "created") == 0) {
    handle_room_entered(msg, 1);
  } else if (strcmp(op, "joined") == 0) {
    handle_room_entered(msg, 0);
  } else if (strcmp(op, "lobby_update") == 0) {
    handle_room_update(msg);
  } else if (strcmp(op, "signal") == 0) {
    handle_signal(msg);
  } else if (strcmp(op, "pong") == 0) {
    handle_pong();
  } else if (strcmp(op, "error") == 0) {
    handle_error(msg);
  } else if (strcmp(op, "lobby_closed") == 0 || strcmp(op, "left") == 0 || strcmp(op, "kicked") == 0) {
    leave_room_state();
  }
  // FIXME: of the rooms only the join information and the member table are
  // mirrored (no match caps, endpoints to bind, readiness or launch); room
  // lists, seat swaps, chat, automatch, mod needs, probes and TURN
  // credentials are not built: their messages are ignored.
}

// ---- Reading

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
    int opcode = f[0] & 0x0f;
    if (opcode == 8) {
      rnet_lobby_disconnect();
      return;
    }
    if (opcode == 1 && len <= kRecvMax - 2) {
      memcpy(s_mod.msg, f + head, len);
      s_mod.msg[len] = '\0';
      handle_server_json(s_mod.msg);
      if (!g_lc.connected) return;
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

void pump_disconnected() {
  s_mod.ping_sent_ms = 0;
  s_mod.ping_wanted = 0;
  s_mod.srv_rtt_reported = -1;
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
  rnet_tls_close(&g_lc.stream);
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
  return 0;
}

int rnet_lobby_request_turn_credentials(void) {
  if (!rnet_lobby_connected()) return -1;
  lobby_send("{\"op\":\"get_turn_credentials\"}");
  g_lc.turn.requested = 1;
  return 0;
}

const RNetTurnCredentials *rnet_lobby_turn_credentials(void) { return &g_lc.turn; }

int rnet_lobby_server_rtt_ms(void) { return rnet_lobby_connected() ? s_mod.srv_rtt_ms : -1; }

// ---- Pump

void rnet_lobby_pump(void) {
  // FIXME: the host relay, the host ICE hub, the mod transfer link and the
  // latency probes are not built; their upkeep steps have nothing to drive.
  if (!rnet_lobby_connected()) {
    pump_disconnected();
    return;
  }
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

// FIXME: room lists, match caps and the ICE hand-over are not built: no
// room rows, the match is never marked live, and no agents are prepared.
int rnet_lobby_list_count(void) { return 0; }
int rnet_lobby_list_get(int, RNetLobbyRoom *) { return 0; }
int rnet_lobby_set_match_live(int) { return -1; }
int rnet_lobby_ice_take_hub(RNetLobbyIceSeat *, int) { return -1; }
RNetIceAgent *rnet_lobby_ice_take_guest_agent(void) { return nullptr; }
const char *rnet_lobby_ice_launch_error(void) { return ""; }
