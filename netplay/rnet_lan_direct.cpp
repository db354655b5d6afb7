#include "netplay/rnet_lan_direct.h"

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_protocol.h"

namespace {

constexpr const char *kMagic = "RNETDJ1";
constexpr size_t kMaxDatagram = 2047;
constexpr int kResendMs = 400;

struct ChatQueue {
  RNetLanDirectChat lines[RNET_LAN_DIRECT_CHAT_QUEUE];
  int head;
  int count;
};

// A received datagram split into lines.
struct Lines {
  char text[2049];
  const char *line[16];
  int count;
};

void copy_text(char *dst, size_t cap, const char *src) { snprintf(dst, cap, "%s", src ? src : ""); }

const char *nonempty_or(const char *text, const char *fallback) { return text && text[0] ? text : fallback; }

void split(Lines *l, const char *data, size_t len) {
  if (len > 2048) len = 2048;
  memcpy(l->text, data, len);
  l->text[len] = 0;
  l->count = 0;
  char *p = l->text;
  while (p && l->count < 16) {
    char *nl = strchr(p, '\n');
    if (nl) *nl = 0;
    size_t n = strlen(p);
    while (n > 0 && (p[n - 1] == '\r' || p[n - 1] == '\n')) p[--n] = 0;
    l->line[l->count++] = p;
    p = nl ? nl + 1 : nullptr;
  }
}

// Line i, or "" when the datagram ended before it.
const char *field(const Lines *l, int i) { return i < l->count ? l->line[i] : ""; }
bool present(const Lines *l, int i) { return i < l->count; }

bool whole_long(const char *text, long *out) {
  if (!text || !text[0]) return false;
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  if (*end) return false;
  *out = v;
  return true;
}

int parse_direct_input_delay_line(const char *text) {
  long v;
  if (!whole_long(text, &v)) return 2;
  return v < 2 ? 2 : v > 20 ? 20 : (int)v;
}

int parse_direct_bool_line(const char *text, int previous) {
  long v;
  return whole_long(text, &v) ? v != 0 : previous;
}

int parse_direct_prediction_line(const char *text, int previous) {
  long v;
  if (!whole_long(text, &v)) v = previous;
  return v < 2 ? 2 : v > 16 ? 16 : (int)v;
}

uint32_t parse_u32(const char *text) { return text && text[0] ? (uint32_t)strtoul(text, nullptr, 10) : 0; }

// now - the PING's time, bounded to 0..60000; false when it is no number
// or lies in the future.
bool rtt_from_pong_ts(const char *text, int *rtt) {
  if (!text || !text[0]) return false;
  char *end = nullptr;
  unsigned long long sent = strtoull(text, &end, 10);
  if (*end || text[0] == '-') return false;
  uint64_t now = rnet_os_monotonic_ms();
  if (sent > now) return false;
  uint64_t d = now - sent;
  *rtt = d > 60000 ? 60000 : (int)d;
  return true;
}

int send_text(int fd, const sockaddr_in *to, const char *text) {
  size_t len = strlen(text);
  if (len == 0 || len > 2048) return -7;
  return rnet_os_sendto(fd, text, len, to) == (int)len ? 0 : -1;
}

// Formats one datagram: the magic, the command and the fields.
int build(char *out, size_t cap, const char *format, ...) __attribute__((format(printf, 3, 4)));
int build(char *out, size_t cap, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(out, cap, format, ap);
  va_end(ap);
  return n < 0 || (size_t)n > kMaxDatagram || (size_t)n >= cap ? -7 : 0;
}

void chat_queue_push(ChatQueue *q, const char *id, const char *name, const char *text) {
  if (!text || !text[0]) return;
  if (q->count == RNET_LAN_DIRECT_CHAT_QUEUE) {
    q->head = (q->head + 1) % RNET_LAN_DIRECT_CHAT_QUEUE;
    q->count--;
  }
  RNetLanDirectChat *c = &q->lines[(q->head + q->count) % RNET_LAN_DIRECT_CHAT_QUEUE];
  memset(c, 0, sizeof(*c));
  copy_text(c->sender_id, sizeof(c->sender_id), id);
  copy_text(c->sender_name, sizeof(c->sender_name), name);
  copy_text(c->text, sizeof(c->text), text);
  q->count++;
}

int chat_queue_take(ChatQueue *q, RNetLanDirectChat *out) {
  if (q->count == 0) return 0;
  if (out) *out = q->lines[q->head];
  q->head = (q->head + 1) % RNET_LAN_DIRECT_CHAT_QUEUE;
  q->count--;
  return 1;
}

bool same_addr(const sockaddr_in *a, const sockaddr_in *b) {
  return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

int build_pong(char *out, size_t cap, const char *ts) { return build(out, cap, "%s\nPONG\n%s\n", kMagic, nonempty_or(ts, "0")); }

int build_ping(char *out, size_t cap) {
  return build(out, cap, "%s\nPING\n%llu\n", kMagic, (unsigned long long)rnet_os_monotonic_ms());
}

int build_join_ok(char *out, size_t cap, const RNetLanLobbyRoom *r) {
  return build(out, cap, "%s\nJOIN_OK\n%s\n%s\n%s\n%d\n%s\n%s\n%s\n%d\n%d\n%d\n%d\n%s\n%s\n", kMagic,
               r->host_endpoint, r->host_name, r->guest_name, r->host_slot == 1 ? 1 : 0, r->room_name, r->game_id,
               r->game_version, rnet_lan_clamp_delay(r->input_delay), r->rollback ? 1 : 0,
               rnet_lan_clamp_prediction(r->input_prediction), r->session_variant, r->mod_plan, r->rom_digest);
}

int build_chat(char *out, size_t cap, const char *id, const char *name, const char *text) {
  return build(out, cap, "%s\nCHAT\n%s\n%s\n%s\n", kMagic, id ? id : "", name ? name : "", text);
}

int build_join_req(char *out, size_t cap, const char *game_id, const char *version, const char *password,
                   const char *name, const char *rom_digest) {
  if (!out) return -7;
  // The ROM fingerprint line is left out when there is none.
  const bool rom = rom_digest && rom_digest[0];
  return build(out, cap, "%s\nJOIN_REQ\n%s\n%s\n%s\n%s\n%s%s", kMagic, game_id ? game_id : "", version ? version : "",
               password ? password : "", nonempty_or(name, "Player"), rom ? rom_digest : "", rom ? "\n" : "");
}

// The room's settings as CAPS and START carry them (defaults for no room);
// START adds the match key (32 hexadecimal digits, empty for none).
struct Settings {
  int delay, rollback, prediction, variant;
  uint32_t session_id;
  const char *plan;
  char key[2 * RNET_MATCH_KEY_BYTES + 1];
  const char *rom;
};
Settings settings_of(const RNetLanLobbyRoom *r) {
  Settings s = {2, 0, 4, 0, 0, "", "", ""};
  if (!r) return s;
  s = {rnet_lan_clamp_delay(r->input_delay), r->rollback ? 1 : 0, rnet_lan_clamp_prediction(r->input_prediction),
       r->session_variant, r->session_id, r->mod_plan, "", r->rom_digest};
  if (r->match_keyed) rnet_proto_format_match_key(r->match_key, s.key);
  return s;
}

// CAPS and START fields from line start on into the room.
void apply_settings(const Lines *l, int start, bool with_session, RNetLanLobbyRoom *room) {
  int i = start;
  room->input_delay = parse_direct_input_delay_line(field(l, i++));
  room->rollback = parse_direct_bool_line(field(l, i++), room->rollback);
  room->input_prediction = parse_direct_prediction_line(field(l, i++), room->input_prediction);
  if (with_session) room->session_id = parse_u32(field(l, i++));
  room->session_variant = atoi(field(l, i++));
  copy_text(room->mod_plan, sizeof(room->mod_plan), field(l, i++));
  // CAPS ends with the host's ROM fingerprint (none from older hosts).
  if (!with_session) rnet_lobby_normalise_fp(field(l, i++), room->rom_digest);
  if (with_session) {
    room->match_keyed = rnet_proto_parse_match_key(field(l, i++), room->match_key) == 0;
    if (!room->match_keyed) memset(room->match_key, 0, sizeof(room->match_key));
  }
}

int open_udp(const sockaddr_in *bind_to) {
  rnet_os_startup();
  int fd = rnet_os_socket_create_dgram();
  if (fd < 0) return -1;
  rnet_os_setsockopt_reuseaddr(fd, 1);
  if ((bind_to && rnet_os_bind(fd, bind_to) != 0) || rnet_os_set_nonblocking(fd) != 0) {
    rnet_os_socket_destroy(&fd);
    return -1;
  }
  return fd;
}

// "host:port" with a port other than 0 into an address; -7 when it does not
// parse, -1 when the host does not resolve.
int endpoint_addr(const char *endpoint, sockaddr_in *out) {
  char host[256];
  uint16_t port = 0;
  if (!endpoint || !endpoint[0] || rnet_os_parse_hostport(endpoint, host, sizeof(host), &port) != 0 || port == 0)
    return -7;
  return rnet_os_resolve_sockaddr(host, port, out) == 0 ? 0 : -1;
}

}  // namespace

void rnet_lan_direct_clean_chat(const char *text, char *out, size_t size) {
  if (!out || size == 0) return;
  size_t cap = size - 1 < 255 ? size - 1 : 255, n = 0;
  for (const char *p = text ? text : ""; *p && n < cap; p++) {
    unsigned char c = (unsigned char)*p;
    if (c == '\r' || c == '\n') out[n++] = ' ';
    else if (c >= 0x20) out[n++] = (char)c;
  }
  out[n] = 0;
}

// ---- Host

struct RNetLanDirectHost {
  int fd;
  sockaddr_in guest;
  int connected;
  char endpoint[64];
  ChatQueue chat;
  int swap_requested;
};

int rnet_lan_direct_host_open(RNetLanDirectHost **out, const char *endpoint, const RNetLanLobbyRoom *) {
  if (!out || !endpoint || !endpoint[0]) return -7;
  *out = nullptr;
  sockaddr_in at;
  int rc = endpoint_addr(endpoint, &at);
  if (rc != 0) return rc;
  RNetLanDirectHost *h = (RNetLanDirectHost *)calloc(1, sizeof(RNetLanDirectHost));
  if (!h) return -1;
  h->fd = open_udp(&at);
  if (h->fd < 0) {
    free(h);
    return -1;
  }
  copy_text(h->endpoint, sizeof(h->endpoint), endpoint);
  *out = h;
  return 0;
}

void rnet_lan_direct_host_close(RNetLanDirectHost **host) {
  if (!host || !*host) return;
  rnet_os_socket_destroy(&(*host)->fd);
  free(*host);
  *host = nullptr;
}

int rnet_lan_direct_host_connected(const RNetLanDirectHost *h) { return h && h->connected; }

int rnet_lan_direct_host_pump(RNetLanDirectHost *h, RNetLanLobbyRoom *room, int *rtt_ms) {
  if (!h || h->fd < 0) return 0;
  int changed = 0;
  char out[kMaxDatagram + 1];
  for (;;) {
    char buf[2048];
    sockaddr_in from;
    int would_block = 0;
    int n = rnet_os_recvfrom(h->fd, buf, sizeof(buf), &from, &would_block);
    if (n < 0) break;
    if (n == 0 || buf[0] == 0) continue;
    Lines l;
    split(&l, buf, (size_t)n);
    if (strcmp(field(&l, 0), kMagic) != 0) continue;
    const char *cmd = field(&l, 1);
    bool from_guest = h->connected && same_addr(&from, &h->guest);
    if (strcmp(cmd, "PING") == 0) {
      if (build_pong(out, sizeof(out), field(&l, 2)) == 0) send_text(h->fd, &from, out);
    } else if (strcmp(cmd, "PONG") == 0) {
      int rtt;
      if (rtt_ms && rtt_from_pong_ts(field(&l, 2), &rtt)) *rtt_ms = rtt;
    } else if (strcmp(cmd, "JOIN_REQ") == 0 && room) {
      const char *game = field(&l, 2), *version = field(&l, 3), *password = field(&l, 4);
      const char *name = nonempty_or(field(&l, 5), "Player");
      char rom[65];
      rnet_lobby_normalise_fp(field(&l, 6), rom);
      if (from_guest && room->guest_name[0] && strcmp(password, room->password) == 0 && !room->started) {
        // A repeated request: the guest may name another ROM since.
        if (strcmp(rom, room->guest_rom_digest) != 0) {
          copy_text(room->guest_rom_digest, sizeof(room->guest_rom_digest), rom);
          changed = 1;
        }
        if (build_join_ok(out, sizeof(out), room) == 0) send_text(h->fd, &from, out);
        continue;
      }
      const char *reason = nullptr;
      if (strcmp(game, room->game_id) != 0 || strcmp(version, room->game_version) != 0) reason = "identity";
      else if (strcmp(password, room->password) != 0) reason = "password";
      else if (room->started) reason = "started";
      else if (room->guest_name[0]) reason = "full";
      if (reason) {
        if (build(out, sizeof(out), "%s\nJOIN_NAK\n%s\n", kMagic, reason) == 0) send_text(h->fd, &from, out);
        continue;
      }
      copy_text(room->guest_name, sizeof(room->guest_name), name);
      copy_text(room->guest_rom_digest, sizeof(room->guest_rom_digest), rom);
      room->started = 0;
      h->guest = from;
      h->connected = 1;
      if (build_join_ok(out, sizeof(out), room) == 0) send_text(h->fd, &from, out);
      changed = 1;
    } else if (strcmp(cmd, "SWAPREQ") == 0 && from_guest) {
      h->swap_requested = 1;
    } else if (strcmp(cmd, "CHATREQ") == 0 && from_guest && room) {
      char text[256];
      rnet_lan_direct_clean_chat(field(&l, 3), text, sizeof(text));
      if (!text[0]) continue;
      const char *name = nonempty_or(room->guest_name, "Player");
      chat_queue_push(&h->chat, field(&l, 2), name, text);
      if (build_chat(out, sizeof(out), field(&l, 2), name, text) == 0) send_text(h->fd, &h->guest, out);
    } else if (strcmp(cmd, "LEAVE") == 0 && from_guest && room && room->guest_name[0]) {
      room->guest_name[0] = 0;
      room->guest_rom_digest[0] = 0;
      room->started = 0;
      h->connected = 0;
      changed = 1;
    }
  }
  return changed;
}

int rnet_lan_direct_host_ping(RNetLanDirectHost *h) {
  if (!h || !h->connected) return -1;
  char out[128];
  if (build_ping(out, sizeof(out)) != 0) return -7;
  return send_text(h->fd, &h->guest, out);
}

int rnet_lan_direct_host_notify_room(RNetLanDirectHost *h, const RNetLanLobbyRoom *r) {
  if (!h || !r) return -7;
  if (!h->connected) return 0;
  char out[kMaxDatagram + 1];
  if (build(out, sizeof(out), "%s\nROOM\n%d\n%s\n%s\n%d\n", kMagic, r->host_slot == 1 ? 1 : 0, r->host_name,
            r->guest_name, r->started ? 1 : 0) != 0)
    return -7;
  return send_text(h->fd, &h->guest, out);
}

int rnet_lan_direct_host_notify_caps(RNetLanDirectHost *h, const RNetLanLobbyRoom *r) {
  if (!h || !h->connected) return -1;
  Settings s = settings_of(r);
  char out[kMaxDatagram + 1];
  if (build(out, sizeof(out), "%s\nCAPS\n%d\n%d\n%d\n%d\n%s\n%s\n", kMagic, s.delay, s.rollback, s.prediction,
            s.variant, s.plan, s.rom) != 0)
    return -7;
  return send_text(h->fd, &h->guest, out);
}

namespace {

// START, with the port of the match's chat after the match key when given
// (older guests read the fields before it and ignore it).
int send_start(RNetLanDirectHost *h, const RNetLanLobbyRoom *r, uint16_t chat_port) {
  Settings s = settings_of(r);
  char port[16] = "";
  if (chat_port) snprintf(port, sizeof(port), "%u\n", (unsigned)chat_port);
  char out[kMaxDatagram + 1];
  if (build(out, sizeof(out), "%s\nSTART\n%d\n%d\n%d\n%u\n%d\n%s\n%s\n%s", kMagic, s.delay, s.rollback,
            s.prediction, s.session_id, s.variant, s.plan, s.key, port) != 0)
    return -7;
  return send_text(h->fd, &h->guest, out);
}

}  // namespace

int rnet_lan_direct_host_notify_start(RNetLanDirectHost *h, const RNetLanLobbyRoom *r) {
  if (!h || !h->connected) return -1;
  return send_start(h, r, 0);
}

int rnet_lan_direct_host_start_match(RNetLanDirectHost *h, const RNetLanLobbyRoom *r) {
  if (!h || !h->connected) return -1;
  // The new socket listens on the room's address, on any free port.
  char host[256] = "";
  uint16_t room_port = 0;
  sockaddr_in at;
  if (rnet_os_parse_hostport(h->endpoint, host, sizeof(host), &room_port) != 0 || !host[0] ||
      rnet_os_resolve_sockaddr(host, room_port, &at) != 0) {
    memset(&at, 0, sizeof(at));
    at.sin_family = AF_INET;
    host[0] = 0;
  }
  at.sin_port = 0;
  int fd = open_udp(&at);
  const uint16_t port = fd >= 0 ? rnet_os_local_port(fd) : 0;
  if (!port) {
    rnet_os_socket_destroy(&fd);
    send_start(h, r, 0);
    return -1;
  }
  if (send_start(h, r, port) != 0) {
    rnet_os_socket_destroy(&fd);
    return -1;
  }
  rnet_os_socket_destroy(&h->fd);
  h->fd = fd;
  snprintf(h->endpoint, sizeof(h->endpoint), "%s:%u", host[0] ? host : "0.0.0.0", (unsigned)port);
  return port;
}

int rnet_lan_direct_host_notify_kick(RNetLanDirectHost *h) {
  if (!h || !h->connected) return -1;
  char out[64];
  build(out, sizeof(out), "%s\nKICK\n", kMagic);
  send_text(h->fd, &h->guest, out);
  h->connected = 0;
  return 0;
}

int rnet_lan_direct_host_notify_close(RNetLanDirectHost *h) {
  if (!h) return -7;
  if (!h->connected) return 0;
  char out[64];
  build(out, sizeof(out), "%s\nCLOSE\n", kMagic);
  send_text(h->fd, &h->guest, out);
  h->connected = 0;
  return 0;
}

int rnet_lan_direct_host_send_chat(RNetLanDirectHost *h, const char *sender_id, const char *sender_name,
                                   const char *text) {
  char clean[256];
  rnet_lan_direct_clean_chat(text, clean, sizeof(clean));
  if (!h || !clean[0]) return -7;
  chat_queue_push(&h->chat, sender_id, sender_name, clean);
  if (!h->connected) return 0;
  char out[kMaxDatagram + 1];
  if (build_chat(out, sizeof(out), sender_id, sender_name, clean) != 0) return -7;
  return send_text(h->fd, &h->guest, out);
}

int rnet_lan_direct_host_take_chat(RNetLanDirectHost *h, RNetLanDirectChat *out) {
  return h ? chat_queue_take(&h->chat, out) : 0;
}

int rnet_lan_direct_host_take_swap_request(RNetLanDirectHost *h) {
  if (!h || !h->swap_requested) return 0;
  h->swap_requested = 0;
  return 1;
}

int rnet_lan_direct_host_send_swap_result(RNetLanDirectHost *h, int accepted) {
  if (!h) return -7;
  if (!h->connected) return 0;
  char out[64];
  build(out, sizeof(out), "%s\nSWAPRES\n%d\n", kMagic, accepted ? 1 : 0);
  return send_text(h->fd, &h->guest, out);
}

// ---- Guest

struct RNetLanDirectGuest {
  int fd;
  sockaddr_in host;
  char endpoint[64];
  ChatQueue chat;
  int swap_answered;
  int swap_accepted;
  int pending;
  int result;
  uint64_t last_req_ms;
  char join_req[kMaxDatagram + 1];
  char game_id[64];
  char game_version[32];
  char name[64];
  char rom_digest[65];
  int rom_told;  // the host has been sent a request naming rom_digest since the join
  uint16_t match_port;  // the host's chat port named by START, 0 for none
};

int rnet_lan_direct_guest_join_begin(const char *endpoint, const char *game_id, const char *version,
                                     const char *password, const char *name, const char *bind,
                                     RNetLanDirectGuest **out) {
  if (!out || !endpoint || !endpoint[0] || !game_id || !game_id[0]) return -7;
  *out = nullptr;
  char host[256];
  uint16_t port = 0;
  if (rnet_os_parse_hostport(endpoint, host, sizeof(host), &port) != 0 || port == 0) return -7;
  RNetLanDirectGuest *g = (RNetLanDirectGuest *)calloc(1, sizeof(RNetLanDirectGuest));
  if (!g) return -1;
  g->fd = -1;
  if (rnet_os_resolve_sockaddr(host, port, &g->host) != 0) {
    free(g);
    return -1;
  }
  sockaddr_in local;
  memset(&local, 0, sizeof(local));
  local.sin_family = AF_INET;
  if (bind && bind[0]) {
    char bhost[256];
    uint16_t bport = 0;
    if (rnet_os_parse_hostport(bind, bhost, sizeof(bhost), &bport) == 0 && bport != 0 &&
        rnet_os_resolve_sockaddr(bhost, bport, &local) != 0) {
      free(g);
      return -1;
    }
  }
  g->fd = open_udp(&local);
  if (g->fd < 0) {
    free(g);
    return -1;
  }
  copy_text(g->endpoint, sizeof(g->endpoint), endpoint);
  copy_text(g->game_id, sizeof(g->game_id), game_id);
  copy_text(g->game_version, sizeof(g->game_version), version);
  copy_text(g->name, sizeof(g->name), name);
  int rc = build_join_req(g->join_req, sizeof(g->join_req), game_id, version, password, name, g->rom_digest);
  if (rc != 0) {
    rnet_lan_direct_guest_close(&g);
    return rc;
  }
  g->pending = 1;
  g->last_req_ms = rnet_os_monotonic_ms();
  send_text(g->fd, &g->host, g->join_req);
  *out = g;
  return 0;
}

int rnet_lan_direct_guest_set_rom_digest(RNetLanDirectGuest *g, const char *digest) {
  if (!g) return -7;
  char rom[65];
  rnet_lobby_normalise_fp(digest, rom);
  if (strcmp(rom, g->rom_digest) != 0) {
    copy_text(g->rom_digest, sizeof(g->rom_digest), rom);
    g->rom_told = 0;
    // The digest is the request's last line: magic, command and four
    // fields come before it.
    char *at = g->join_req;
    for (int i = 0; i < 6 && at; i++) {
      at = strchr(at, '\n');
      if (at) at++;
    }
    if (!at) return -7;
    const size_t head = (size_t)(at - g->join_req);
    snprintf(at, sizeof(g->join_req) - head, "%s%s", g->rom_digest, g->rom_digest[0] ? "\n" : "");
  }
  // While the join is pending its resent requests carry the digest; after
  // it the request goes once more, as the host may have admitted an
  // earlier one.
  if (g->pending || g->fd < 0 || g->rom_told) return 0;
  g->rom_told = 1;
  return send_text(g->fd, &g->host, g->join_req) == 0 ? 0 : -1;
}

void rnet_lan_direct_guest_close(RNetLanDirectGuest **guest) {
  if (!guest || !*guest) return;
  rnet_os_socket_destroy(&(*guest)->fd);
  free(*guest);
  *guest = nullptr;
}

namespace {

int nak_result(const char *reason) {
  if (strcmp(reason, "password") == 0) return RNET_LAN_JOIN_PASSWORD;
  if (strcmp(reason, "full") == 0) return RNET_LAN_JOIN_FULL;
  if (strcmp(reason, "identity") == 0) return RNET_LAN_JOIN_IDENTITY;
  if (strcmp(reason, "started") == 0) return RNET_LAN_JOIN_STARTED;
  return -1;
}

void fill_from_join_ok(const RNetLanDirectGuest *g, const Lines *l, RNetLanLobbyRoom *r) {
  memset(r, 0, sizeof(*r));
  copy_text(r->mod_plan, sizeof(r->mod_plan), field(l, 13));
  copy_text(r->host_endpoint, sizeof(r->host_endpoint), nonempty_or(field(l, 2), g->endpoint));
  copy_text(r->host_name, sizeof(r->host_name), nonempty_or(field(l, 3), "Host"));
  copy_text(r->guest_name, sizeof(r->guest_name), nonempty_or(field(l, 4), nonempty_or(g->name, "Player")));
  r->host_slot = strcmp(field(l, 5), "1") == 0;
  copy_text(r->room_name, sizeof(r->room_name), nonempty_or(field(l, 6), "LAN Lobby"));
  copy_text(r->game_id, sizeof(r->game_id), nonempty_or(field(l, 7), g->game_id));
  copy_text(r->game_version, sizeof(r->game_version), nonempty_or(field(l, 8), g->game_version));
  rnet_lobby_normalise_fp(field(l, 14), r->rom_digest);
  r->input_delay = parse_direct_input_delay_line(field(l, 9));
  r->rollback = parse_direct_bool_line(field(l, 10), 0);
  long p;
  r->input_prediction = whole_long(field(l, 11), &p) ? (p < 2 ? 2 : p > 16 ? 16 : (int)p) : 4;
  r->session_variant = atoi(field(l, 12));
}

}  // namespace

int rnet_lan_direct_guest_join_poll(RNetLanDirectGuest *g, RNetLanLobbyRoom *room) {
  if (!g || !room) return -7;
  if (!g->pending) return g->result;
  if (g->fd < 0) return -1;
  for (;;) {
    char buf[2048];
    sockaddr_in from;
    int would_block = 0;
    int n = rnet_os_recvfrom(g->fd, buf, sizeof(buf), &from, &would_block);
    if (n < 0) {
      uint64_t now = rnet_os_monotonic_ms();
      if (now - g->last_req_ms >= (uint64_t)kResendMs) {
        send_text(g->fd, &g->host, g->join_req);
        g->last_req_ms = now;
      }
      return RNET_LAN_JOIN_PENDING;
    }
    if (n == 0) continue;
    Lines l;
    split(&l, buf, (size_t)n);
    if (strcmp(field(&l, 0), kMagic) != 0) continue;
    const char *cmd = field(&l, 1);
    if (strcmp(cmd, "JOIN_NAK") == 0) {
      g->pending = 0;
      g->result = present(&l, 2) ? nak_result(field(&l, 2)) : -1;
      return g->result;
    }
    if (strcmp(cmd, "JOIN_OK") == 0) {
      fill_from_join_ok(g, &l, room);
      g->host = from;
      g->pending = 0;
      g->result = 0;
      return 0;
    }
  }
}

int rnet_lan_direct_guest_join(const char *endpoint, const char *game_id, const char *version, const char *password,
                               const char *name, const char *bind, int timeout_ms, RNetLanLobbyRoom *room,
                               RNetLanDirectGuest **out) {
  if (!room || !out) return -7;
  memset(room, 0, sizeof(*room));
  *out = nullptr;
  RNetLanDirectGuest *g = nullptr;
  int rc = rnet_lan_direct_guest_join_begin(endpoint, game_id, version, password, name, bind, &g);
  if (rc != 0) return rc;
  if (timeout_ms <= 0) timeout_ms = 2000;
  uint64_t start = rnet_os_monotonic_ms();
  for (;;) {
    rc = rnet_lan_direct_guest_join_poll(g, room);
    if (rc != RNET_LAN_JOIN_PENDING) break;
    uint64_t now = rnet_os_monotonic_ms();
    if (now - start >= (uint64_t)timeout_ms) {
      rc = RNET_LAN_JOIN_TIMEOUT;
      break;
    }
    uint64_t left = (uint64_t)timeout_ms - (now - start);
    rnet_os_poll_recv(g->fd, left < (uint64_t)kResendMs ? (int)left : kResendMs);
  }
  if (rc != 0) {
    rnet_lan_direct_guest_close(&g);
    memset(room, 0, sizeof(*room));
    return rc;
  }
  *out = g;
  return 0;
}

int rnet_lan_direct_guest_pump(RNetLanDirectGuest *g, RNetLanLobbyRoom *room, int *rtt_ms) {
  if (!g || g->fd < 0) return -1;
  if (g->pending) return 0;
  char buf[2048];
  sockaddr_in from;
  int would_block = 0;
  int n = rnet_os_recvfrom(g->fd, buf, sizeof(buf), &from, &would_block);
  if (n < 0) return would_block ? 0 : -1;
  if (n == 0) return 0;
  Lines l;
  split(&l, buf, (size_t)n);
  if (strcmp(field(&l, 0), kMagic) != 0) return 0;
  const char *cmd = field(&l, 1);
  // Everything but PING and PONG must come from the host: another machine
  // on the network cannot start, reconfigure or end this guest's room.
  bool from_host = same_addr(&from, &g->host);
  if (strcmp(cmd, "PING") == 0) {
    char out[128];
    if (build_pong(out, sizeof(out), field(&l, 2)) == 0) send_text(g->fd, &from, out);
    return 0;
  }
  if (strcmp(cmd, "PONG") == 0) {
    int rtt;
    if (rtt_ms && rtt_from_pong_ts(field(&l, 2), &rtt)) {
      *rtt_ms = rtt;
      return RNET_LAN_GUEST_RTT;
    }
    return 0;
  }
  if (!from_host) return 0;
  if (strcmp(cmd, "ROOM") == 0) {
    if (!room) return 0;
    room->host_slot = field(&l, 2)[0] == '1';
    if (present(&l, 3)) copy_text(room->host_name, sizeof(room->host_name), field(&l, 3));
    if (present(&l, 4)) copy_text(room->guest_name, sizeof(room->guest_name), field(&l, 4));
    room->started = field(&l, 5)[0] == '1';
  } else if (strcmp(cmd, "SWAPRES") == 0) {
    g->swap_answered = 1;
    g->swap_accepted = field(&l, 2)[0] == '1';
  } else if (strcmp(cmd, "CHAT") == 0) {
    char text[256];
    rnet_lan_direct_clean_chat(field(&l, 4), text, sizeof(text));
    chat_queue_push(&g->chat, field(&l, 2), field(&l, 3), text);
  } else if (strcmp(cmd, "START") == 0) {
    if (room) {
      apply_settings(&l, 2, true, room);
      room->started = 1;
    }
    const uint32_t port = parse_u32(field(&l, 9));
    g->match_port = port > 0 && port <= 65535 ? (uint16_t)port : 0;
    return RNET_LAN_GUEST_START;
  } else if (strcmp(cmd, "CAPS") == 0) {
    if (room) apply_settings(&l, 2, false, room);
  } else if (strcmp(cmd, "KICK") == 0 || strcmp(cmd, "CLOSE") == 0) {
    return RNET_LAN_GUEST_CLOSED;
  }
  return 0;
}

int rnet_lan_direct_guest_ping(RNetLanDirectGuest *g) {
  if (!g || g->fd < 0 || g->pending) return -1;
  char out[128];
  if (build_ping(out, sizeof(out)) != 0) return -7;
  return send_text(g->fd, &g->host, out);
}

int rnet_lan_direct_guest_send_swap_request(RNetLanDirectGuest *g) {
  if (!g) return -7;
  if (g->pending) return -1;
  char out[64];
  build(out, sizeof(out), "%s\nSWAPREQ\n", kMagic);
  return send_text(g->fd, &g->host, out);
}

int rnet_lan_direct_guest_take_swap_result(RNetLanDirectGuest *g, int *accepted) {
  if (!g || !g->swap_answered) return 0;
  g->swap_answered = 0;
  if (accepted) *accepted = g->swap_accepted;
  return 1;
}

int rnet_lan_direct_guest_send_chat(RNetLanDirectGuest *g, const char *sender_id, const char *text) {
  char clean[256];
  rnet_lan_direct_clean_chat(text, clean, sizeof(clean));
  if (!g || !text || !clean[0]) return -7;
  if (g->pending) return -1;
  char out[kMaxDatagram + 1];
  if (build(out, sizeof(out), "%s\nCHATREQ\n%s\n%s\n", kMagic, sender_id ? sender_id : "", clean) != 0) return -7;
  return send_text(g->fd, &g->host, out);
}

int rnet_lan_direct_guest_take_chat(RNetLanDirectGuest *g, RNetLanDirectChat *out) {
  return g ? chat_queue_take(&g->chat, out) : 0;
}

int rnet_lan_direct_guest_leave(RNetLanDirectGuest *g) {
  if (!g || g->fd < 0) return -1;
  if (g->pending) return 0;
  char out[64];
  build(out, sizeof(out), "%s\nLEAVE\n", kMagic);
  return send_text(g->fd, &g->host, out);
}

int rnet_lan_direct_guest_follow_match(RNetLanDirectGuest *g) {
  if (!g || g->fd < 0 || !g->match_port) return -1;
  g->host.sin_port = htons(g->match_port);
  g->match_port = 0;
  return 0;
}
