/*
 * Announces a game room over UDP and collects rooms announced by others, with one struct serving
 * either role, fixed when its socket is opened. A publisher keeps one validated room; its tick
 * turns that room into newline-separated text and sends it, and closing sends a farewell in the
 * same layout. A listener's pump hands each datagram to a parser that checks the endpoint by where
 * the datagram came from and then fills, refreshes or clears an entry of a fixed table. Expiry is
 * judged only on reading, so nothing sweeps the table, and both ticking and pumping must be driven
 * by the caller.
 */
#include "netplay/rnet_lan_beacon.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rnet_platform.h"

struct RNetLanBeacon {
  int fd;
  // For a publisher this is the port it sends to, for a listener the port it is bound to.
  uint16_t port;
  bool publisher;
  RNetLanBeaconRoom room;
  bool local_only;  // the room is announced to this machine only
  bool announced;   // the room went out at least once
  // Monotonic time of the next announcement; 0 means due at once.
  uint64_t next_send_ms;
  // An entry with an empty room_id is free; heard_ms runs parallel to this array by index.
  RNetLanBeaconRoom heard[RNET_LAN_BEACON_ROOMS];
  uint64_t heard_ms[RNET_LAN_BEACON_ROOMS];
  int used;
};

namespace {

char s_destination[16];
// Shared by all beacons of the process. The port is read when a beacon opens, so changing it
// leaves open beacons alone, while s_destination is read at each send.
uint16_t s_default_port = RNET_LAN_BEACON_PORT;

void copy_text(char *dst, size_t cap, const char *src) {
  snprintf(dst, cap, "%s", src ? src : "");
}

// Copies at most cap - 1 bytes with line breaks turned into blanks.
void copy_line(char *dst, size_t cap, const char *src) {
  copy_text(dst, cap, src);
  for (char *p = dst; *p; p++)
    if (*p == '\r' || *p == '\n') *p = ' ';
}

// Reads a decimal number of at most 5 digits at *p; -1 when none.
long read_number(const char **p) {
  // The five-digit limit keeps v at 99999 or less, so it cannot overflow. On failure *p stays
  // where it was.
  const char *s = *p;
  long v = 0;
  int digits = 0;
  while (*s >= '0' && *s <= '9') {
    if (++digits > 5) return -1;
    v = v * 10 + (*s++ - '0');
  }
  if (digits == 0) return -1;
  *p = s;
  return v;
}

bool fresh(const RNetLanBeacon *b, int i, uint64_t now) {
  // An entry exactly RNET_LAN_BEACON_FRESH_MS old still counts. The unsigned difference relies on
  // now being sampled after heard_ms from the same monotonic clock.
  return b->heard[i].room_id[0] && now - b->heard_ms[i] <= RNET_LAN_BEACON_FRESH_MS;
}

// Returns a zeroed beacon with a bound, non-blocking socket, or null with everything released. The
// zeroing matters: an empty room keeps a new publisher silent and empty ids mark the listener's
// table as free.
RNetLanBeacon *open_socket(uint16_t port, bool publisher) {
  rnet_os_startup();
  RNetLanBeacon *b = (RNetLanBeacon *)calloc(1, sizeof(RNetLanBeacon));
  if (!b) return nullptr;
  b->fd = rnet_os_socket_create_dgram();
  b->port = port ? port : s_default_port;
  b->publisher = publisher;
  if (b->fd < 0) {
    free(b);
    return nullptr;
  }
  sockaddr_in at;
  memset(&at, 0, sizeof(at));
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_ANY);
  // A publisher takes any free port, so it can run beside a listener that holds the beacon port on
  // the same machine.
  at.sin_port = publisher ? 0 : htons(b->port);
  // Address reuse has to be set before the bind below to have an effect on it.
  if (!publisher) rnet_os_setsockopt_reuseaddr(b->fd, 1);
  if (rnet_os_setsockopt_broadcast(b->fd, 1) != 0 || rnet_os_set_nonblocking(b->fd) != 0 ||
      rnet_os_bind(b->fd, &at) != 0) {
    rnet_os_socket_destroy(&b->fd);
    free(b);
    return nullptr;
  }
  return b;
}

}  // namespace

namespace {

// The four numbers of "a.b.c.d:port" with a port 1..65535; false otherwise.
bool parse_endpoint(const char *endpoint, long part[4]) {
  if (!endpoint || !endpoint[0]) return false;
  const char *colon = strrchr(endpoint, ':');
  if (!colon || colon == endpoint || colon[1] == 0) return false;
  const char *p = endpoint;
  for (int i = 0; i < 4; i++) {
    part[i] = read_number(&p);
    if (part[i] < 0 || part[i] > 255) return false;
    if (*p++ != (i < 3 ? '.' : ':')) return false;
  }
  long port = read_number(&p);
  return port >= 1 && port <= 65535 && !*p;
}

// A room's copy with every text terminated.
void take_room(RNetLanBeacon *b, const RNetLanBeaconRoom *room, bool local_only) {
  b->room = *room;
  b->room.room_id[sizeof(b->room.room_id) - 1] = 0;
  b->room.endpoint[sizeof(b->room.endpoint) - 1] = 0;
  b->room.game_id[sizeof(b->room.game_id) - 1] = 0;
  b->room.game_version[sizeof(b->room.game_version) - 1] = 0;
  b->room.room_name[sizeof(b->room.room_name) - 1] = 0;
  b->local_only = local_only;
  // Makes the next tick send at once instead of waiting out the previous room's interval.
  b->next_send_ms = 0;
}

}  // namespace

int rnet_lan_endpoint_well_formed(const char *endpoint) {
  long part[4];
  return parse_endpoint(endpoint, part) ? 1 : 0;
}

int rnet_lan_endpoint_looks_ok(const char *endpoint) {
  long part[4];
  if (!parse_endpoint(endpoint, part)) return 0;
  if (part[0] == 10) return 1;
  if (part[0] == 172 && part[1] >= 16 && part[1] <= 31) return 1;
  return part[0] == 192 && part[1] == 168;
}

void rnet_lan_beacon_test_set_destination(const char *ipv4) { copy_text(s_destination, sizeof(s_destination), ipv4); }

void rnet_lan_beacon_test_set_port(uint16_t port) { s_default_port = port ? port : (uint16_t)RNET_LAN_BEACON_PORT; }

int rnet_lan_beacon_publish_open(RNetLanBeacon **out, uint16_t port) {
  if (!out) return -1;
  *out = open_socket(port, true);
  return *out ? 0 : -1;
}

int rnet_lan_beacon_listen_open(RNetLanBeacon **out, uint16_t port) {
  if (!out) return -1;
  *out = open_socket(port, false);
  return *out ? 0 : -1;
}

namespace {

// The announcement's destination: every listener of the network, or of
// this machine for a room of this machine only.
sockaddr_in destination(const RNetLanBeacon *b) {
  sockaddr_in to;
  memset(&to, 0, sizeof(to));
  to.sin_family = AF_INET;
  to.sin_port = htons(b->port);
  to.sin_addr.s_addr = htonl(b->local_only ? 0x7FFFFFFFu : INADDR_BROADCAST);
  // The override wins over both addresses chosen above. inet_pton writes network byte order
  // itself, so no htonl is needed.
  if (s_destination[0]) inet_pton(AF_INET, s_destination, &to.sin_addr);
  return to;
}

// Tells the listeners that the announced room is closed (once; best effort).
void send_close(RNetLanBeacon *b) {
  if (!b->publisher || b->fd < 0 || !b->announced || !b->room.room_id[0]) return;
  char id[40], text[160];
  // The id gets the same cleaning as in format_announce, since the listener removes a room only on
  // an exact match. The endpoint needs none: its check admitted only digits, dots and a colon.
  copy_line(id, sizeof(id), b->room.room_id);
  const int n = snprintf(text, sizeof(text), "RNETBC1\nCLOSE\n%s\n%s\n", id, b->room.endpoint);
  if (n <= 0 || (size_t)n >= sizeof(text)) return;
  const sockaddr_in to = destination(b);
  rnet_os_sendto(b->fd, text, (size_t)n, &to);
  b->announced = false;
}

}  // namespace

void rnet_lan_beacon_close(RNetLanBeacon **beacon) {
  if (!beacon || !*beacon) return;
  // Must come first, as the farewell needs the open socket and the stored room.
  send_close(*beacon);
  rnet_os_socket_destroy(&(*beacon)->fd);
  free(*beacon);
  *beacon = nullptr;
}

namespace {

// The room announced from now on (to this machine only when local); a room
// without an id or with an endpoint the announcement may not name stops
// the announcing and fails.
int publish_set(RNetLanBeacon *b, const RNetLanBeaconRoom *room, bool local) {
  if (!b || !b->publisher) return -1;
  if (!room || !room->room_id[0] ||
      !(local ? rnet_lan_endpoint_well_formed(room->endpoint) : rnet_lan_endpoint_looks_ok(room->endpoint))) {
    // An empty id is what makes publish_tick return without sending. The socket stays open, so a
    // later valid room resumes the announcements.
    memset(&b->room, 0, sizeof(b->room));
    return -1;
  }
  take_room(b, room, local);
  return 0;
}

}  // namespace

int rnet_lan_beacon_publish_set_room(RNetLanBeacon *b, const RNetLanBeaconRoom *room) {
  return publish_set(b, room, false);
}

int rnet_lan_beacon_publish_set_local(RNetLanBeacon *b, const RNetLanBeaconRoom *room) {
  return publish_set(b, room, true);
}

int rnet_lan_beacon_publish_set(RNetLanBeacon *b, const char *room_id, const char *endpoint, const char *game_id) {
  RNetLanBeaconRoom room;
  memset(&room, 0, sizeof(room));
  // Null arguments become empty strings here, so a null id or endpoint is refused by the check in
  // publish_set.
  copy_text(room.room_id, sizeof(room.room_id), room_id);
  copy_text(room.endpoint, sizeof(room.endpoint), endpoint);
  copy_text(room.game_id, sizeof(room.game_id), game_id);
  return rnet_lan_beacon_publish_set_room(b, &room);
}

namespace {

int format_announce(const RNetLanBeaconRoom *room, char *buf, size_t size) {
  // Line breaks inside a text would shift every field after it, because the listener finds fields
  // by line number.
  char id[40], game[64], version[32], name[64];
  copy_line(id, sizeof(id), room->room_id);
  copy_line(game, sizeof(game), room->game_id);
  copy_line(version, sizeof(version), room->game_version);
  copy_line(name, sizeof(name), room->room_name);
  // The line order is the wire format that listen_take indexes: 2 id, 3 endpoint, 4 game, 5
  // version, 6 name, 7 status. At its longest the text is 332 bytes, within the 512-byte buffers
  // of both sides.
  int n = snprintf(buf, size, "RNETBC1\nANNOUNCE\n%s\n%s\n%s\n%s\n%s\npw=%d players=%d max=%d started=%d\n", id,
                   room->endpoint, game, version, name, room->has_password ? 1 : 0, room->players, room->max_players,
                   room->started ? 1 : 0);
  if (n < 0 || (size_t)n >= size) return -1;
  return n;
}

}  // namespace

int rnet_lan_beacon_format_announce(const RNetLanBeaconRoom *room, char *buf, size_t size) {
  // Accepts private endpoints only; the tick calls format_announce directly so that rooms for this
  // machine can be written too.
  if (!room || !buf || size < 32 || !room->room_id[0] || !rnet_lan_endpoint_looks_ok(room->endpoint)) return -1;
  return format_announce(room, buf, size);
}

int rnet_lan_beacon_publish_tick(RNetLanBeacon *b) {
  if (!b || !b->publisher || b->fd < 0) return -1;
  if (!b->room.room_id[0] || !b->room.endpoint[0]) return 0;
  uint64_t now = rnet_os_monotonic_ms();
  if (b->next_send_ms != 0 && now < b->next_send_ms) return 0;
  char text[512];
  int n = format_announce(&b->room, text, sizeof(text));
  if (n < 0) return -1;
  const sockaddr_in to = destination(b);
  // A failed or short send leaves announced and next_send_ms untouched, so the next tick tries
  // again without waiting.
  if (rnet_os_sendto(b->fd, text, (size_t)n, &to) != n) return -1;
  b->announced = true;
  // Counted from this send, not from the missed due time, so a late tick causes no burst. After a
  // send at 10000, a tick at 10400 does nothing and one at 11000 sends.
  b->next_send_ms = now + 1000;
  return 0;
}

namespace {

// Frees the entry of that room id and endpoint (ids cut as announcements
// are); true when there was one.
bool forget_room(RNetLanBeacon *b, const char *room_id, const char *endpoint) {
  RNetLanBeaconRoom key;
  // Cut to the sizes of the stored fields, so an overlong id still equals its stored, shortened
  // form.
  copy_text(key.room_id, sizeof(key.room_id), room_id);
  copy_text(key.endpoint, sizeof(key.endpoint), endpoint);
  for (int i = 0; i < RNET_LAN_BEACON_ROOMS; i++) {
    if (!b->heard[i].room_id[0] || strcmp(b->heard[i].room_id, key.room_id) != 0 ||
        strcmp(b->heard[i].endpoint, key.endpoint) != 0)
      continue;
    memset(&b->heard[i], 0, sizeof(b->heard[i]));
    b->heard_ms[i] = 0;
    if (b->used > 0) b->used--;
    return true;
  }
  return false;
}

// One datagram; a loopback sender's room (this machine's) may name any IPv4
// endpoint, others only private ones.
int listen_take(RNetLanBeacon *b, const void *data, size_t len, bool local) {
  if (!b || b->publisher || !data) return 0;
  char text[512];
  if (len > 511) len = 511;
  memcpy(text, data, len);
  text[len] = 0;
  // Lines the datagram lacks stay empty strings, so the checks below need no null tests.
  const char *line[8] = {"", "", "", "", "", "", "", ""};
  char *p = text;
  for (int i = 0; i < 8 && p; i++) {
    // Splits in place: the line pointers point into text and are valid only during this call.
    char *nl = strchr(p, '\n');
    if (nl) *nl = 0;
    size_t l = strlen(p);
    while (l > 0 && (p[l - 1] == '\r' || p[l - 1] == '\n')) p[--l] = 0;
    line[i] = p;
    p = nl ? nl + 1 : nullptr;
  }
  const bool closing = strcmp(line[1], "CLOSE") == 0;
  if (strcmp(line[0], "RNETBC1") != 0 || (!closing && strcmp(line[1], "ANNOUNCE") != 0) || !line[2][0] ||
      !(local ? rnet_lan_endpoint_well_formed(line[3]) : rnet_lan_endpoint_looks_ok(line[3])))
    return 0;
  if (closing) return forget_room(b, line[2], line[3]) ? 1 : 0;
  RNetLanBeaconRoom room;
  memset(&room, 0, sizeof(room));
  copy_text(room.room_id, sizeof(room.room_id), line[2]);
  copy_text(room.endpoint, sizeof(room.endpoint), line[3]);
  copy_text(room.game_id, sizeof(room.game_id), line[4]);
  copy_text(room.game_version, sizeof(room.game_version), line[5]);
  copy_text(room.room_name, sizeof(room.room_name), line[6]);
  int pw = 0, players = 0, max = 0, started = 0;
  // Unless all four numbers parse, they all stay 0 and the room is still accepted.
  if (sscanf(line[7], "pw=%d players=%d max=%d started=%d", &pw, &players, &max, &started) == 4) {
    room.has_password = pw ? 1 : 0;
    room.players = players;
    room.max_players = max;
    room.started = started ? 1 : 0;
  }
  uint64_t now = rnet_os_monotonic_ms();
  int slot = -1, free_slot = -1, oldest = -1;
  for (int i = 0; i < RNET_LAN_BEACON_ROOMS; i++) {
    if (!b->heard[i].room_id[0]) {
      if (free_slot < 0) free_slot = i;
      continue;
    }
    // The id alone decides the entry, so a repeat refreshes it, endpoint included, and no id
    // appears twice.
    if (strcmp(b->heard[i].room_id, room.room_id) == 0) {
      slot = i;
      break;
    }
    if (oldest < 0 || b->heard_ms[i] < b->heard_ms[oldest]) oldest = i;
  }
  if (slot < 0) {
    // With no free entry the one heard longest ago gives way; expired rooms, which keep their
    // entries until then, therefore go before fresh ones.
    slot = free_slot >= 0 ? free_slot : oldest;
    if (free_slot >= 0 && b->used < RNET_LAN_BEACON_ROOMS) b->used++;
  }
  b->heard[slot] = room;
  b->heard_ms[slot] = now;
  return 1;
}

}  // namespace

int rnet_lan_beacon_listen_inject(RNetLanBeacon *b, const void *data, size_t len, int from_loopback) {
  return listen_take(b, data, len, from_loopback != 0);
}

int rnet_lan_beacon_listen_pump(RNetLanBeacon *b) {
  if (!b || b->publisher || b->fd < 0) return 0;
  int accepted = 0;
  for (;;) {
    char buf[512];
    sockaddr_in from;
    int would_block = 0;
    int n = rnet_os_recvfrom(b->fd, buf, 511, &from, &would_block);
    // Any receive error, including an empty queue, ends the drain. An empty datagram gives 0 and
    // is merely rejected by the parser.
    if (n < 0) break;
    // A sender in 127.x.x.x counts as this machine, which widens the endpoints the parser admits.
    accepted += listen_take(b, buf, (size_t)n, (ntohl(from.sin_addr.s_addr) >> 24) == 127);
  }
  return accepted;
}

int rnet_lan_beacon_count(const RNetLanBeacon *b) {
  if (!b || b->publisher) return 0;
  uint64_t now = rnet_os_monotonic_ms();
  int n = 0;
  for (int i = 0; i < RNET_LAN_BEACON_ROOMS; i++) n += fresh(b, i, now);
  return n;
}

int rnet_lan_beacon_get(const RNetLanBeacon *b, int index, RNetLanBeaconRoom *out) {
  if (!b || b->publisher || !out || index < 0) return 0;
  uint64_t now = rnet_os_monotonic_ms();
  for (int i = 0; i < RNET_LAN_BEACON_ROOMS; i++) {
    if (!fresh(b, i, now)) continue;
    // Only fresh entries use up the index: with entries 0 and 2 fresh and 1 expired, index 1
    // yields entry 2. Positions can therefore shift between calls as rooms expire.
    if (index-- == 0) {
      *out = b->heard[i];
      return 1;
    }
  }
  return 0;
}

int rnet_lan_beacon_lookup(const RNetLanBeacon *b, const char *room_id, char *out, size_t out_size) {
  if (!b || b->publisher || !room_id || !room_id[0] || !out || out_size == 0) return 0;
  uint64_t now = rnet_os_monotonic_ms();
  for (int i = 0; i < RNET_LAN_BEACON_ROOMS; i++) {
    if (strcmp(b->heard[i].room_id, room_id) != 0) continue;
    // Searching on would be pointless, since an id has at most one entry.
    if (!fresh(b, i, now)) return 0;
    copy_text(out, out_size, b->heard[i].endpoint);
    return out[0] != 0;
  }
  return 0;
}
