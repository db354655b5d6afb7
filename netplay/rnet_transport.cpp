#include "netplay/rnet_transport.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "netplay/rnet_platform.h"
#include "netplay/rnet_protocol.h"

namespace {

constexpr uint64_t kRefusalLineMs = 5000;
constexpr uint64_t kKeyAnswerMs = 250;
constexpr int kReplayWindow = 64;
// Rx prefix of a datagram held in the link simulator: authentic, has link, link.
constexpr size_t kHeldPrefix = 3;

RNetTransportTestHooks s_test_hooks;
bool s_test_hooks_on = false;

bool same_addr(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

uint32_t get32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

uint16_t type_of(const uint8_t *d) { return (uint16_t)(d[4] | (d[5] << 8)); }

bool is_host(const RNetTransport *t) { return t->local_slot == 0; }

// The key a HELLO with the peer in wire slot peer_slot is tagged under, and
// its link key derived from: on a host whose members hold keys of their
// own, that slot's (null when it has none); else the one given key.
const uint8_t *given_key(const RNetTransport *t, int peer_slot) {
  if (!is_host(t) || !t->slot_keyed) return t->key;
  for (const RNetSlotKey &k : t->slot_keys)
    if (k.used && k.slot == peer_slot) return k.key;
  return nullptr;
}

// A peer took a HELLO of the host under its key (an offer or a pinned link).
bool host_heard(const RNetTransport *t) {
  for (const RNetLink &l : t->links)
    if (l.used && l.slot == 0) return true;
  return false;
}

// Where a datagram came from: its address (UDP) or, on an ICE hub, the seat
// of the agent it came through.
struct Route {
  sockaddr_in addr;
  int agent_seat;
};

int open_socket(RNetTransport *t, const char *bind) {
  rnet_transport_shutdown(t);
  char host[128];
  uint16_t port = 0;
  sockaddr_in addr;
  if (!bind || rnet_os_parse_hostport(bind, host, sizeof(host), &port) != 0 ||
      rnet_os_resolve_sockaddr(host, port, &addr) != 0)
    return -1;
  int fd = rnet_os_socket_create_dgram();
  if (!rnet_os_socket_valid(fd)) return -1;
  // No address reuse: a second program on the same port must fail to bind,
  // not share the port and take the first match's datagrams.
  if (rnet_os_setsockopt_recvbuf(fd, RNET_TRANSPORT_RECVBUF) != 0) {
    rnet_os_socket_destroy(&fd);
    return -1;
  }
  if (rnet_os_bind(fd, &addr) != 0) {
    fprintf(stderr, "recomp_net: cannot bind the match's port %s (%s)\n", bind, strerror(rnet_os_last_error()));
    rnet_os_socket_destroy(&fd);
    return -1;
  }
  if (rnet_os_set_nonblocking(fd) != 0) {
    rnet_os_socket_destroy(&fd);
    return -1;
  }
  t->sock = fd;
  t->mode = RNET_TRANSPORT_UDP;
  return 0;
}

// One datagram read from the UDP socket (the test seam may hand one
// first): its length, 0 when none is waiting, -1 on error.
int read_udp(RNetTransport *t, uint8_t *buf, size_t cap, sockaddr_in *from) {
  if (s_test_hooks_on && s_test_hooks.inject) {
    int n = s_test_hooks.inject(t, buf, cap, from);
    if (n > 0) {
      t->rx_from = *from;
      t->rx_agent = -1;
      return n;
    }
  }
  for (;;) {
    int would_block = 0;
    int n = rnet_os_recvfrom(t->sock, buf, cap, from, &would_block);
    if (n < 0) return would_block ? 0 : -1;
    if (n == 0) continue;
    if (s_test_hooks_on && s_test_hooks.tap) s_test_hooks.tap(t, buf, (size_t)n, from);
    t->rx_from = *from;
    t->rx_agent = -1;
    return n;
  }
}

// A datagram of this match: its tag, its session id and an intact seal.
bool own_datagram(const RNetTransport *t, const uint8_t *d, size_t n) {
  return t->match_set && n >= 14 && get32(d) == t->hub_tag && get32(d + 6) == t->hub_session_id &&
         rnet_proto_checksum(d, n - 4) == get32(d + n - 4);
}

// A LAN hub looks at nothing it has not checked: the session's tag and id
// and an intact seal.
bool hub_datagram_valid(const RNetTransport *t, const uint8_t *d, size_t n) {
  return n >= 14 && get32(d) == t->hub_tag && get32(d + 6) == t->hub_session_id &&
         rnet_proto_checksum(d, n - 4) == get32(d + n - 4);
}

int refusal_index(int slot) { return slot >= 0 && slot < RNET_TRANSPORT_SEATS ? slot : RNET_TRANSPORT_SEATS; }

// The seat the sender of the datagram read last is known to hold: its
// hub agent's, its pinned link's, its hub seat's or the fixed peer's; -1
// when none.
int rx_seat(const RNetTransport *t) {
  if (t->rx_agent > 0) return t->rx_agent;
  const bool agent = t->rx_agent == 0;
  for (const RNetLink &l : t->links)
    if (l.used && l.pinned && (agent || same_addr(l.addr, t->rx_from))) return l.slot;
  const int fixed_peer = is_host(t) ? (t->slots == 2 ? 1 : -1) : 0;
  if (agent) return fixed_peer;
  for (int seat = 0; seat < RNET_TRANSPORT_SEATS; seat++)
    if (t->seat_known[seat] && same_addr(t->seat_addr[seat], t->rx_from)) return seat;
  return t->has_peer && !t->hub && same_addr(t->peer, t->rx_from) ? fixed_peer : -1;
}

// The drop record of the sender of the datagram read last (a free one
// when make), or null.
RNetDropSource *drop_source(RNetTransport *t, bool make) {
  for (RNetDropSource &d : t->drop_sources)
    if (d.count && d.agent == t->rx_agent && (d.agent >= 0 || same_addr(d.addr, t->rx_from))) return &d;
  if (make)
    for (RNetDropSource &d : t->drop_sources)
      if (!d.count) {
        d.addr = t->rx_from;
        d.agent = (int8_t)t->rx_agent;
        d.seat = -1;
        return &d;
      }
  return nullptr;
}

// A dropped datagram, counted against its sender.
void note_drop(RNetTransport *t) {
  RNetDropSource *d = drop_source(t, true);
  if (!d) {
    t->drops_elsewhere++;
    return;
  }
  d->count++;
  const int seat = rx_seat(t);
  if (seat >= 0) d->seat = (int8_t)seat;
}

void count_tag_failure(RNetTransport *t) {
  t->refused_tag++;
  note_drop(t);
}

void refuse(RNetTransport *t, uint32_t *counter, int slot, uint16_t type, const char *why) {
  (*counter)++;
  note_drop(t);
  const int i = refusal_index(slot);
  t->refused_from[i]++;
  const uint64_t now = rnet_os_monotonic_ms();
  if (t->refused_line_ms[i] && now - t->refused_line_ms[i] < kRefusalLineMs) return;
  t->refused_line_ms[i] = now ? now : 1;
  if (slot < 0)
    fprintf(stderr, "recomp_net: dropped %s from an unknown sender: %s (%u dropped so far)\n", rnet_proto_type_name(type),
            why, t->refused_from[i]);
  else
    fprintf(stderr, "recomp_net: dropped %s from seat %d: %s (%u dropped from it so far)\n", rnet_proto_type_name(type),
            slot, why, t->refused_from[i]);
}

// Datagrams of this session that failed only for the key say why: the
// other side tags them under another key, or only one side has a key.
void note_key_problem(RNetTransport *t, const uint8_t *d, size_t n, const sockaddr_in &from) {
  int problem = RNET_KEY_OK;
  size_t body = n;
  if (t->keyed) {
    if (own_datagram(t, d, n)) {
      problem = RNET_KEY_PEER_UNKEYED;
    } else if (n >= RNET_HELLO_BYTES + RNET_AUTH_TAG_BYTES && type_of(d) == RNET_MSG_HELLO &&
               own_datagram(t, d, n - RNET_AUTH_TAG_BYTES)) {
      problem = RNET_KEY_DIFFERS;
    }
  } else if (!own_datagram(t, d, n)) {
    for (size_t extra : {(size_t)RNET_AUTH_TAG_BYTES, (size_t)RNET_LINK_TRAILER_BYTES})
      if (problem == RNET_KEY_OK && n >= 14 + extra && own_datagram(t, d, n - extra)) {
        problem = RNET_KEY_PEER_KEYED;
        body = n - extra;
      }
  }
  if (problem == RNET_KEY_OK) return;
  t->key_problem = problem;
  t->key_problem_slot = body >= 14 && rnet_proto_role_policy(type_of(d)).slot_byte ? d[10] : -1;
  t->key_problem_from = from;
  t->key_problems++;
}

// ---- links

RNetLink *find_link(RNetTransport *t, int slot) {
  for (RNetLink &l : t->links)
    if (l.used && l.slot == slot) return &l;
  return nullptr;
}

// An older build's HELLO that fails for the key (n bytes: bare, or tagged
// under another key): the length of its body, handed on unauthentic so that
// the session reads its version alone; 0 for anything else. A keyed side
// believes it only from a seat that has not offered a key under its own.
int version_hello(RNetTransport *t, const uint8_t *d, size_t n) {
  if (n < RNET_HELLO_BYTES || type_of(d) != RNET_MSG_HELLO || d[13] == RNET_WIRE_VERSION) return 0;
  size_t body = 0;
  if (own_datagram(t, d, n))
    body = n;
  else if (n >= RNET_HELLO_BYTES + RNET_AUTH_TAG_BYTES && own_datagram(t, d, n - RNET_AUTH_TAG_BYTES))
    body = n - RNET_AUTH_TAG_BYTES;
  if (!body || (t->keyed && find_link(t, d[10]))) return 0;
  t->rx_authentic = 0;
  t->rx_link = -1;
  return (int)body;
}

RNetLink *make_link(RNetTransport *t, int slot) {
  if (RNetLink *l = find_link(t, slot)) return l;
  for (RNetLink &l : t->links)
    if (!l.used) {
      memset(&l, 0, sizeof(l));
      l.used = 1;
      l.slot = (uint8_t)slot;
      return &l;
    }
  return nullptr;
}

bool any_pinned(const RNetTransport *t) {
  for (const RNetLink &l : t->links)
    if (l.used && l.pinned) return true;
  return false;
}

// A transport that reaches one fixed peer (a UDP peer given at start, or
// one ICE agent).
bool fixed_route(const RNetTransport *t) {
  return (t->mode == RNET_TRANSPORT_UDP && !t->hub && !t->learn && t->has_peer) || t->mode == RNET_TRANSPORT_ICE;
}

// Whether a datagram that came by r may be the link's (or its offer's, at
// addr): on a learning or hub socket its address, on an ICE hub its agent.
bool route_ok(const RNetTransport *t, int slot, const sockaddr_in &addr, const Route &r) {
  if (t->mode == RNET_TRANSPORT_ICE_HUB) return r.agent_seat == slot;
  if (t->mode == RNET_TRANSPORT_UDP && (t->hub || t->learn)) return same_addr(addr, r.addr);
  return true;
}

int send_route(RNetTransport *t, int slot, const sockaddr_in &addr, const uint8_t *bytes, size_t len) {
  switch (t->mode) {
    case RNET_TRANSPORT_UDP:
      if (!rnet_os_socket_valid(t->sock)) return -1;
      return rnet_os_sendto(t->sock, bytes, len, t->hub || t->learn ? &addr : &t->peer);
    case RNET_TRANSPORT_ICE:
      return t->send_fn ? t->send_fn(t->agent, bytes, len) : -1;
    case RNET_TRANSPORT_ICE_HUB:
      if (slot < 1 || slot >= RNET_TRANSPORT_SEATS || !t->agents[slot] || !t->send_fn) return -1;
      return t->send_fn(t->agents[slot], bytes, len);
    default:
      return -1;
  }
}

// A HELLO of this match just named as a key problem, come by r: where this
// side's own HELLOs do not go (a hub's or a learning socket's go to linked
// peers alone), it is answered with this side's HELLO, tagged under the key
// of the seat it named when keyed, at most every kKeyAnswerMs per seat, so
// that the peer names the problem too. One naming this side's own seat is
// nobody's to answer.
void answer_key_problem(RNetTransport *t, const uint8_t *d, const Route &r) {
  const int slot = d[10];
  if (type_of(d) != RNET_MSG_HELLO || slot == t->local_slot || fixed_route(t) || !t->own_hello_len) return;
  uint64_t &last = t->key_answer_ms[refusal_index(slot)];
  const uint64_t now = rnet_os_monotonic_ms();
  if (last && now - last < kKeyAnswerMs) return;
  last = now ? now : 1;
  uint8_t wire[RNET_HELLO_KEYED_BYTES + RNET_AUTH_TAG_BYTES];
  size_t len = t->own_hello_len;
  memcpy(wire, t->own_hello, len);
  if (t->keyed) {
    const uint8_t *key = given_key(t, slot);
    rnet_proto_auth_tag(key ? key : t->key, wire, len, wire + len);
    len += RNET_AUTH_TAG_BYTES;
  }
  send_route(t, r.agent_seat, r.addr, wire, len);
}

int send_link_form(RNetTransport *t, RNetLink &l, const uint8_t *link_key, const sockaddr_in &addr,
                   const uint8_t *bytes, size_t len) {
  uint8_t wire[RNET_DATAGRAM_MAX];
  if (len + RNET_LINK_TRAILER_BYTES > sizeof(wire)) return -1;
  memcpy(wire, bytes, len);
  int n = rnet_proto_link_seal(link_key, wire, len, sizeof(wire), l.slot, t->local_slot, ++l.tx);
  return n < 0 ? -1 : send_route(t, l.slot, addr, wire, (size_t)n);
}

// To a pinned link under its key; to one not pinned yet, a copy under the
// key of each offer it has.
int send_to_link(RNetTransport *t, RNetLink &l, const uint8_t *bytes, size_t len) {
  if (l.pinned) return send_link_form(t, l, l.link_key, l.addr, bytes, len);
  int result = -1;
  for (const RNetLinkOffer &o : l.offers)
    if (o.used) {
      int n = send_link_form(t, l, o.link_key, o.addr, bytes, len);
      if (n >= 0) result = n;
    }
  return result;
}

// The tagged HELLO goes once under each key to each place that asked for
// it.
struct HelloSends {
  sockaddr_in addr[RNET_LINKS_MAX * RNET_LINK_OFFERS + RNET_LINKS_MAX];
  int seat[RNET_LINKS_MAX * RNET_LINK_OFFERS + RNET_LINKS_MAX];
  const uint8_t *key[RNET_LINKS_MAX * RNET_LINK_OFFERS + RNET_LINKS_MAX];
  int count = 0;
  int result = -1;
};

void send_tagged_hello(RNetTransport *t, HelloSends &sent, int slot, const sockaddr_in &addr, const uint8_t *bytes,
                       size_t len) {
  const uint8_t *key = given_key(t, slot);
  if (!key) return;
  const bool by_addr = t->mode == RNET_TRANSPORT_UDP && (t->hub || t->learn);
  for (int i = 0; i < sent.count; i++) {
    const bool there =
        t->mode == RNET_TRANSPORT_ICE_HUB ? sent.seat[i] == slot : !by_addr || same_addr(sent.addr[i], addr);
    if (there && memcmp(sent.key[i], key, RNET_MATCH_KEY_BYTES) == 0) return;
  }
  if (sent.count < (int)(sizeof(sent.seat) / sizeof(sent.seat[0]))) {
    sent.addr[sent.count] = addr;
    sent.seat[sent.count] = slot;
    sent.key[sent.count] = key;
    sent.count++;
  }
  uint8_t wire[RNET_DATAGRAM_MAX];
  if (len + RNET_AUTH_TAG_BYTES > sizeof(wire)) return;
  memcpy(wire, bytes, len);
  rnet_proto_auth_tag(key, bytes, len, wire + len);
  int n = send_route(t, slot, addr, wire, len + RNET_AUTH_TAG_BYTES);
  if (n >= 0) sent.result = n;
}

// The links a datagram of this side goes to: the host's to every peer, a
// peer's to the host alone.
bool destination(const RNetTransport *t, const RNetLink &l) { return l.used && (is_host(t) || l.slot == 0); }

int send_keyed(RNetTransport *t, const uint8_t *bytes, size_t len) {
  if (len + RNET_LINK_TRAILER_BYTES > RNET_DATAGRAM_MAX) return -1;
  if (type_of(bytes) != RNET_MSG_HELLO) {
    int result = 0;
    for (RNetLink &l : t->links) {
      if (!destination(t, l)) continue;
      int n = send_to_link(t, l, bytes, len);
      if (n >= 0) result = n;
    }
    return result;
  }
  // HELLO: tagged under the given key where no link is pinned yet or the
  // peer asked for it; in the link form elsewhere.
  HelloSends sent;
  int result = 0;
  if (fixed_route(t) && !any_pinned(t)) {
    // A host whose members hold keys of their own offers one to each keyed
    // seat (a relay passes them on to everyone).
    if (is_host(t) && t->slot_keyed) {
      for (const RNetSlotKey &k : t->slot_keys)
        if (k.used) send_tagged_hello(t, sent, k.slot, t->peer, bytes, len);
    } else {
      send_tagged_hello(t, sent, is_host(t) ? 1 : 0, t->peer, bytes, len);
    }
  }
  for (RNetLink &l : t->links) {
    if (!destination(t, l)) continue;
    if (l.pinned && !l.hello_due) {
      int n = send_link_form(t, l, l.link_key, l.addr, bytes, len);
      if (n >= 0) result = n;
    } else if (l.pinned) {
      send_tagged_hello(t, sent, l.slot, l.addr, bytes, len);
    } else if (l.hello_due) {
      for (const RNetLinkOffer &o : l.offers)
        if (o.used) send_tagged_hello(t, sent, l.slot, o.addr, bytes, len);
    }
    l.hello_due = 0;
  }
  return sent.result >= 0 ? sent.result : result;
}

// Sliding window of 64 counters: true (and noted) when ctr was not taken
// yet and is not too old.
bool window_take(RNetLink &l, uint64_t ctr) {
  if (ctr == 0) return false;
  if (ctr > l.rx_top) {
    const uint64_t shift = ctr - l.rx_top;
    l.rx_seen = shift >= kReplayWindow ? 0 : l.rx_seen << shift;
    l.rx_seen |= 1;
    l.rx_top = ctr;
    return true;
  }
  const uint64_t back = l.rx_top - ctr;
  if (back >= kReplayWindow || (l.rx_seen >> back) & 1) return false;
  l.rx_seen |= 1ull << back;
  return true;
}

void pin(RNetTransport *t, RNetLink &l, int offer, uint64_t ctr) {
  RNetLinkOffer &o = l.offers[offer];
  l.pinned = 1;
  memcpy(l.key_pub, o.key_pub, sizeof(l.key_pub));
  memcpy(l.link_key, o.link_key, sizeof(l.link_key));
  l.addr = o.addr;
  l.rx_top = ctr;
  l.rx_seen = 1;
  memcpy(t->held_hello, o.hello, sizeof(t->held_hello));
  t->held_hello_len = (uint8_t)sizeof(t->held_hello);
  t->held_hello_slot = l.slot;
  OPENSSL_cleanse(l.offers, sizeof(l.offers));
  if (l.slot < RNET_TRANSPORT_SEATS && (t->hub || t->mode == RNET_TRANSPORT_ICE_HUB)) {
    t->seat_known[l.slot] = 1;
    t->seat_addr[l.slot] = l.addr;
  }
  if (t->mode == RNET_TRANSPORT_UDP && t->learn && !t->hub && !t->has_peer) t->peer = l.addr;
  t->has_peer = 1;
}

// A HELLO tagged under the given key (n bytes without the tag): its public
// key becomes an offer for the link of its seat, answered with this side's
// HELLO. Only a HELLO of another version is handed on (unauthentic, for
// its version); the one of an offer is handed on once its link is pinned.
int take_tagged_hello(RNetTransport *t, const uint8_t *d, size_t n, const Route &r) {
  if (!own_datagram(t, d, n)) return 0;
  const int slot = d[10];
  if (d[13] != RNET_WIRE_VERSION || n != RNET_HELLO_KEYED_BYTES) {
    t->rx_authentic = 0;
    t->rx_link = -1;
    return (int)n;
  }
  if (slot == t->local_slot) return 0;
  // The host links with every peer, a peer with the host alone (a relay
  // that passes everything to everyone brings it the others' HELLOs).
  if (!is_host(t) && slot != 0) return 0;
  if (is_host(t) && slot == 0) {
    refuse(t, &t->refused_seat, -1, RNET_MSG_HELLO, "it names the host's own seat");
    return 0;
  }
  if (t->mode == RNET_TRANSPORT_ICE_HUB && r.agent_seat != slot) {
    refuse(t, &t->refused_seat, r.agent_seat, RNET_MSG_HELLO, "it names another seat than its own");
    return 0;
  }
  // An address holds one seat.
  if (t->mode == RNET_TRANSPORT_UDP && (t->hub || t->learn))
    for (const RNetLink &other : t->links)
      if (other.used && other.pinned && other.slot != slot && same_addr(other.addr, r.addr)) {
        refuse(t, &t->refused_seat, other.slot, RNET_MSG_HELLO, "it names another seat than its own");
        return 0;
      }
  RNetLink *l = make_link(t, slot);
  if (!l) return 0;
  const uint8_t *key_pub = d + 14;
  if (l->pinned) {
    if (memcmp(key_pub, l->key_pub, RNET_PUBLIC_KEY_BYTES) == 0 && route_ok(t, slot, l->addr, r))
      l->hello_due = 1;
    else
      refuse(t, &t->refused_seat, slot, RNET_MSG_HELLO, "its seat is linked already, under another key");
    return 0;
  }
  RNetLinkOffer *slot_for = nullptr;
  for (RNetLinkOffer &o : l->offers)
    if (o.used && memcmp(o.key_pub, key_pub, RNET_PUBLIC_KEY_BYTES) == 0 && route_ok(t, slot, o.addr, r)) {
      memcpy(o.hello, d, sizeof(o.hello));
      l->hello_due = 1;
      return 0;
    }
  // A free place, else the oldest offer's.
  for (RNetLinkOffer &o : l->offers)
    if (!slot_for || (slot_for->used && (!o.used || o.order < slot_for->order))) slot_for = &o;
  RNetLinkOffer fresh;
  memset(&fresh, 0, sizeof(fresh));
  const bool host = is_host(t);
  const uint8_t seat = host ? (uint8_t)slot : t->local_slot;
  if (rnet_proto_link_key(given_key(t, slot), t->own_private, key_pub, t->hub_session_id, seat,
                          host ? t->own_public : key_pub, host ? key_pub : t->own_public, fresh.link_key) != 0)
    return 0;
  fresh.used = 1;
  memcpy(fresh.key_pub, key_pub, RNET_PUBLIC_KEY_BYTES);
  fresh.addr = r.addr;
  memcpy(fresh.hello, d, sizeof(fresh.hello));
  fresh.order = ++t->offer_order;
  *slot_for = fresh;
  OPENSSL_cleanse(&fresh, sizeof(fresh));
  l->hello_due = 1;
  // The host's HELLOs under other keys that came first were the other
  // seats'.
  if (!host && t->key_problem == RNET_KEY_DIFFERS && t->key_problem_slot == 0) {
    t->key_problem = RNET_KEY_OK;
    t->refused_tag -= t->host_hellos_refused;
    if (RNetDropSource *from_host = drop_source(t, false))
      from_host->count -= from_host->count < t->host_hellos_refused ? from_host->count : t->host_hellos_refused;
  }
  t->host_hellos_refused = 0;
  return 0;
}

void relay_keyed(RNetTransport *t, int from, const uint8_t *d, size_t n) {
  for (RNetLink &l : t->links)
    if (l.used && l.pinned && l.slot != from) send_link_form(t, l, l.link_key, l.addr, d, n);
}

// A datagram of a keyed match as it came by r (n bytes): the length of what
// is handed on (at the start of d), or 0 when it is dropped.
int take_keyed(RNetTransport *t, uint8_t *d, size_t n, const Route &r) {
  if (n < 14) return 0;
  const bool tagged_hello = type_of(d) == RNET_MSG_HELLO && n >= RNET_HELLO_BYTES + RNET_AUTH_TAG_BYTES;
  if (tagged_hello) {
    const uint8_t *given = given_key(t, d[10]);
    if (given && rnet_proto_auth_check(given, d, n)) return take_tagged_hello(t, d, n - RNET_AUTH_TAG_BYTES, r);
  }
  // A relay that passes everything to everyone also brings a peer the
  // other peers' HELLOs and the host's for the other seats, each under its
  // seat's key: another peer's is never this side's, and the host's tell
  // nothing once its HELLO under this side's key came.
  if (tagged_hello && !is_host(t) && (d[10] != 0 || host_heard(t)) && own_datagram(t, d, n - RNET_AUTH_TAG_BYTES))
    return 0;
  if (const int body = version_hello(t, d, n)) return body;
  // A bare datagram of this match, or a HELLO under another key: named.
  const uint32_t problems = t->key_problems;
  note_key_problem(t, d, n, r.addr);
  if (t->key_problems != problems) {
    count_tag_failure(t);
    if (!is_host(t) && t->key_problem == RNET_KEY_DIFFERS && t->key_problem_slot == 0) t->host_hellos_refused++;
    answer_key_problem(t, d, r);
    return 0;
  }
  uint8_t to = 0, from = 0;
  uint64_t ctr = 0;
  if (rnet_proto_link_peek(d, n, &to, &from, &ctr) != 0) {
    count_tag_failure(t);
    return 0;
  }
  // For another peer, or (on a peer) from another peer: a relay that passes
  // everything to everyone brings those.
  if (to != t->local_slot || (!is_host(t) && from != 0)) return 0;
  RNetLink *l = find_link(t, from);
  int offer = -1;
  bool ok = false;
  if (l && l->pinned) {
    ok = route_ok(t, from, l->addr, r) && rnet_proto_link_check(l->link_key, d, n);
  } else if (l) {
    for (int i = 0; i < RNET_LINK_OFFERS && offer < 0; i++) {
      const RNetLinkOffer &o = l->offers[i];
      if (o.used && route_ok(t, from, o.addr, r) && rnet_proto_link_check(o.link_key, d, n)) offer = i;
    }
    ok = offer >= 0;
  }
  if (!ok) {
    count_tag_failure(t);
    return 0;
  }
  const size_t inner = n - RNET_LINK_TRAILER_BYTES;
  const uint16_t type = type_of(d);
  if (!own_datagram(t, d, inner)) {
    refuse(t, &t->refused_role, from, type, "it is not a datagram of this match");
    return 0;
  }
  if (offer >= 0) {
    pin(t, *l, offer, ctr);
  } else if (!window_take(*l, ctr)) {
    refuse(t, &t->refused_replay, from, type, "its counter was taken already (a replay)");
    return 0;
  }
  if (is_host(t)) {
    const RNetRolePolicy p = rnet_proto_role_policy(type);
    if (p.slot_byte && d[10] != from) {
      refuse(t, &t->refused_seat, from, type, "it names another seat than its own");
      return 0;
    }
    if (const char *why = rnet_proto_role_refusal(type, from, t->slots, 1)) {
      refuse(t, &t->refused_role, from, type, why);
      return 0;
    }
    if (const char *why = rnet_proto_seat_refusal(d, inner, from)) {
      refuse(t, &t->refused_seat, from, type, why);
      return 0;
    }
    if (p.relayed) relay_keyed(t, from, d, inner);
  }
  t->rx_authentic = 1;
  t->rx_link = from;
  return (int)inner;
}

// ---- unkeyed matches

// An unkeyed side's note of a datagram that fails for its key: true when
// it was named a key problem.
bool note_unkeyed(RNetTransport *t, const uint8_t *d, size_t n, const sockaddr_in &from) {
  const uint32_t problems = t->key_problems;
  note_key_problem(t, d, n, from);
  return t->key_problems != problems;
}

// Sends to every known seat (from 'first') whose address differs from skip;
// the byte count of the last send that succeeded, 0 when none did.
int hub_fan_out(RNetTransport *t, int first, const uint8_t *bytes, size_t len, const sockaddr_in *skip) {
  int result = 0;
  for (int seat = first; seat < RNET_TRANSPORT_SEATS; seat++) {
    if (!t->seat_known[seat] || (skip && same_addr(t->seat_addr[seat], *skip))) continue;
    int n = rnet_os_sendto(t->sock, bytes, len, &t->seat_addr[seat]);
    if (n >= 0) result = n;
  }
  return result;
}

// Sends through every present agent of 1..7 but skip; the byte count of the
// last send that succeeded, 0 when none did.
int ice_fan_out(RNetTransport *t, const uint8_t *bytes, size_t len, int skip) {
  int result = 0;
  for (int seat = 1; seat < RNET_TRANSPORT_SEATS; seat++) {
    if (seat == skip || !t->agents[seat]) continue;
    int n = t->send_fn(t->agents[seat], bytes, len);
    if (n >= 0) result = n;
  }
  return result;
}

// What an unkeyed hub (the host) makes of a guest's datagram of n bytes
// that names seat: true when it is taken (and, when the role table says so,
// relayed).
bool hub_takes(RNetTransport *t, const uint8_t *d, size_t n, int seat) {
  const uint16_t type = type_of(d);
  const RNetRolePolicy p = rnet_proto_role_policy(type);
  if (!p.slot_byte) {
    refuse(t, &t->refused_role, -1, type, "only the host sends it");
    return false;
  }
  if (const char *why = rnet_proto_role_refusal(type, (uint32_t)seat, t->slots, 1)) {
    refuse(t, seat == 0 ? &t->refused_seat : &t->refused_role, seat, type, why);
    return false;
  }
  if (const char *why = rnet_proto_seat_refusal(d, n, (uint32_t)seat)) {
    refuse(t, &t->refused_seat, seat, type, why);
    return false;
  }
  return true;
}

// LAN hub without a key: learns each guest seat's address from a valid
// datagram of that seat and pins it, then relays the datagram to the other
// known seats when the role table says so. Datagrams that fail the checks,
// speak for the host's own seat, for a seat pinned to another address or
// from an address pinned to another seat, or carry what the sender's role
// does not send, are dropped.
int recv_hub(RNetTransport *t, uint8_t *buf, size_t cap, sockaddr_in *from) {
  for (;;) {
    int n = read_udp(t, buf, cap, from);
    if (n <= 0) return n;
    if (!hub_datagram_valid(t, buf, (size_t)n)) {
      if (const int body = version_hello(t, buf, (size_t)n)) return body;
      if (note_unkeyed(t, buf, (size_t)n, *from)) answer_key_problem(t, buf, Route{*from, 0});
      continue;
    }
    const int seat = rnet_proto_role_policy(type_of(buf)).slot_byte ? buf[10] : -1;
    if (seat >= 0 && seat < RNET_TRANSPORT_SEATS) {
      if (t->seat_known[seat] && !same_addr(t->seat_addr[seat], *from)) {
        refuse(t, &t->refused_seat, seat, type_of(buf), "its seat is pinned to another address");
        continue;
      }
      bool elsewhere = false;
      for (int other = 1; other < RNET_TRANSPORT_SEATS; other++)
        elsewhere = elsewhere || (other != seat && t->seat_known[other] && same_addr(t->seat_addr[other], *from));
      if (elsewhere) {
        refuse(t, &t->refused_seat, seat, type_of(buf), "its address holds another seat");
        continue;
      }
    }
    if (!hub_takes(t, buf, (size_t)n, seat)) continue;
    if (seat < RNET_TRANSPORT_SEATS && !t->seat_known[seat]) {
      t->seat_addr[seat] = *from;
      t->seat_known[seat] = 1;
      t->has_peer = 1;
    }
    if (rnet_proto_role_policy(type_of(buf)).relayed) hub_fan_out(t, 1, buf, (size_t)n, from);
    return n;
  }
}

// Plain UDP: the next datagram from the peer (any sender while learning).
int recv_plain(RNetTransport *t, uint8_t *buf, size_t cap, sockaddr_in *from) {
  for (;;) {
    int n = read_udp(t, buf, cap, from);
    if (n <= 0) return n;
    if (t->has_peer && !same_addr(*from, t->peer)) continue;
    if (t->keyed) {
      Route r = {*from, 0};
      n = take_keyed(t, buf, (size_t)n, r);
      if (n > 0) return n;
      continue;
    }
    if (!own_datagram(t, buf, (size_t)n)) {
      if (const int body = version_hello(t, buf, (size_t)n)) return body;
      if (note_unkeyed(t, buf, (size_t)n, *from)) answer_key_problem(t, buf, Route{*from, 0});
    }
    return n;
  }
}

int recv_hub_keyed(RNetTransport *t, uint8_t *buf, size_t cap, sockaddr_in *from) {
  for (;;) {
    int n = read_udp(t, buf, cap, from);
    if (n <= 0) return n;
    Route r = {*from, 0};
    n = take_keyed(t, buf, (size_t)n, r);
    if (n > 0) return n;
  }
}

// ICE hub: the first datagram of at least 14 bytes, visiting the agents
// from the rotation index on so that a busy guest cannot starve the others.
// Agent k speaks for seat k alone.
int recv_ice_hub(RNetTransport *t, uint8_t *buf, size_t cap) {
  if (!t->recv_fn || !t->send_fn) return -1;
  for (int step = 0; step < RNET_TRANSPORT_SEATS; step++) {
    int seat = (t->rr_index + step) % RNET_TRANSPORT_SEATS;
    if (seat == 0 || !t->agents[seat]) continue;
    size_t len = 0;
    memset(&t->rx_from, 0, sizeof(t->rx_from));
    t->rx_agent = seat;
    while (t->recv_fn(t->agents[seat], buf, cap, &len) == 0) {
      if (len < 14) continue;
      int n;
      if (t->keyed) {
        Route r;
        memset(&r, 0, sizeof(r));
        r.agent_seat = seat;
        n = take_keyed(t, buf, len, r);
        if (n <= 0) continue;
      } else {
        const int named = rnet_proto_role_policy(type_of(buf)).slot_byte ? buf[10] : -1;
        if (named >= 0 && named != seat) {
          refuse(t, &t->refused_seat, seat, type_of(buf), "it names another seat than its own");
          continue;
        }
        if (!hub_takes(t, buf, len, seat)) continue;
        if (rnet_proto_role_policy(type_of(buf)).relayed) ice_fan_out(t, buf, len, seat);
        n = (int)len;
      }
      t->seat_known[seat] = 1;
      t->has_peer = 1;
      t->rr_index = (seat + 1) % RNET_TRANSPORT_SEATS;
      return n;
    }
  }
  return 0;
}

// One datagram as it is handed on (checked, relayed, without its tag),
// before the link simulator; rx_authentic and rx_link describe it.
int recv_raw(RNetTransport *t, uint8_t *buf, size_t cap, sockaddr_in *from) {
  t->rx_authentic = 1;
  t->rx_link = -1;
  switch (t->mode) {
    case RNET_TRANSPORT_UDP:
      if (!rnet_os_socket_valid(t->sock)) return -1;
      if (t->hub) return t->keyed ? recv_hub_keyed(t, buf, cap, from) : recv_hub(t, buf, cap, from);
      return recv_plain(t, buf, cap, from);
    case RNET_TRANSPORT_ICE: {
      if (!t->recv_fn) return -1;
      size_t len = 0;
      memset(&t->rx_from, 0, sizeof(t->rx_from));
      t->rx_agent = 0;
      for (;;) {
        if (t->recv_fn(t->agent, buf, cap, &len) != 0) return 0;
        if (!t->keyed) return (int)len;
        Route r;
        memset(&r, 0, sizeof(r));
        int n = take_keyed(t, buf, len, r);
        if (n > 0) return n;
      }
    }
    case RNET_TRANSPORT_ICE_HUB:
      return recv_ice_hub(t, buf, cap);
    default:
      return -1;
  }
}

// The datagram handed on came from 'from': a refusal of it by the session
// is counted against that sender, and a learning socket may take it.
void note_sender(RNetTransport *t, const sockaddr_in &from) {
  if (t->mode == RNET_TRANSPORT_UDP) {
    t->rx_from = from;
    t->rx_agent = -1;
  }
  if (t->keyed || t->mode != RNET_TRANSPORT_UDP || !t->learn || t->hub || t->has_peer) return;
  t->pending = from;
  t->pending_set = 1;
}

// The HELLO of a link pinned just now, handed on as authentic.
int take_held_hello(RNetTransport *t, uint8_t *buf, size_t cap) {
  const size_t n = t->held_hello_len;
  t->held_hello_len = 0;
  if (n > cap) return 0;
  memcpy(buf, t->held_hello, n);
  t->rx_authentic = 1;
  t->rx_link = t->held_hello_slot;
  return (int)n;
}

}  // namespace

void rnet_transport_init(RNetTransport *t) {
  if (!t) return;
  memset(t, 0, sizeof(*t));
  t->sock = -1;
  t->slots = RNET_TRANSPORT_SEATS;
  t->rx_authentic = 1;
  t->rx_link = -1;
}

void rnet_transport_shutdown(RNetTransport *t) {
  if (!t) return;
  if (t->mode == RNET_TRANSPORT_UDP) rnet_os_socket_destroy(&t->sock);
  t->sock = -1;
  t->mode = RNET_TRANSPORT_NONE;
  t->has_peer = t->pending_set = t->learn = t->hub = 0;
  memset(t->seat_known, 0, sizeof(t->seat_known));
  memset(t->seat_addr, 0, sizeof(t->seat_addr));
  t->send_fn = nullptr;
  t->recv_fn = nullptr;
  t->agent = nullptr;
  memset(t->agents, 0, sizeof(t->agents));
  t->rr_index = 0;
  rnet_netsim_destroy(t->sim);
  t->sim = nullptr;
  t->sim_created = 0;
}

void rnet_transport_set_match(RNetTransport *t, uint32_t tag, uint32_t session_id, uint8_t local_slot, uint8_t slots) {
  if (!t) return;
  t->hub_tag = tag;
  t->hub_session_id = session_id;
  t->local_slot = local_slot;
  t->slots = slots;
  t->match_set = 1;
}

int rnet_transport_start_lan(RNetTransport *t, const char *bind, const char *peer) {
  if (!t || open_socket(t, bind) != 0) return -1;
  if (peer && *peer) {
    char host[128];
    uint16_t port = 0;
    if (rnet_os_parse_hostport(peer, host, sizeof(host), &port) != 0 || port == 0 ||
        rnet_os_resolve_sockaddr(host, port, &t->peer) != 0) {
      rnet_transport_shutdown(t);
      return -1;
    }
    t->has_peer = 1;
  } else {
    t->learn = 1;
  }
  return 0;
}

int rnet_transport_start_lan_hub(RNetTransport *t, const char *bind, uint32_t tag, uint32_t session_id) {
  if (!t || open_socket(t, bind) != 0) return -1;
  t->hub = 1;
  t->hub_tag = tag;
  t->hub_session_id = session_id;
  return 0;
}

int rnet_transport_start_ice_hub(RNetTransport *t, RNetTransportSendFn send, RNetTransportRecvFn recv,
                                 RNetIceAgent *const agents[RNET_TRANSPORT_SEATS]) {
  if (!t || !send || !recv || !agents) return -1;
  bool any = false;
  for (int seat = 1; seat < RNET_TRANSPORT_SEATS; seat++) any = any || agents[seat];
  if (!any) return -1;
  rnet_transport_shutdown(t);
  for (int seat = 1; seat < RNET_TRANSPORT_SEATS; seat++) t->agents[seat] = agents[seat];
  t->mode = RNET_TRANSPORT_ICE_HUB;
  t->send_fn = send;
  t->recv_fn = recv;
  t->has_peer = 0;
  t->learn = 0;
  t->hub = 1;
  return 0;
}

void rnet_transport_start_ice(RNetTransport *t, RNetTransportSendFn send, RNetTransportRecvFn recv,
                              RNetIceAgent *agent) {
  if (!t) return;
  rnet_transport_shutdown(t);
  t->mode = RNET_TRANSPORT_ICE;
  t->send_fn = send;
  t->recv_fn = recv;
  t->agent = agent;
}

int rnet_transport_send(RNetTransport *t, const uint8_t *bytes, size_t len) {
  if (!t || !bytes || len == 0) return -1;
  if (len >= RNET_HELLO_BYTES && len <= sizeof(t->own_hello) && type_of(bytes) == RNET_MSG_HELLO) {
    memcpy(t->own_hello, bytes, len);
    t->own_hello_len = (uint8_t)len;
  }
  switch (t->mode) {
    case RNET_TRANSPORT_UDP:
      if (!rnet_os_socket_valid(t->sock)) return -1;
      break;
    case RNET_TRANSPORT_ICE:
    case RNET_TRANSPORT_ICE_HUB:
      if (!t->send_fn) return -1;
      break;
    default:
      return -1;
  }
  if (t->keyed) return len >= 14 ? send_keyed(t, bytes, len) : -1;
  switch (t->mode) {
    case RNET_TRANSPORT_UDP:
      if (t->hub) return hub_fan_out(t, 1, bytes, len, nullptr);
      if (!t->has_peer) return -1;
      return rnet_os_sendto(t->sock, bytes, len, &t->peer);
    case RNET_TRANSPORT_ICE:
      return t->send_fn(t->agent, bytes, len);
    default:
      return ice_fan_out(t, bytes, len, 0);
  }
}

int rnet_transport_recv(RNetTransport *t, uint8_t *buf, size_t cap) {
  if (!t || !buf || cap == 0) return -1;
  if (t->held_hello_len) return take_held_hello(t, buf, cap);
  sockaddr_in from;
  memset(&from, 0, sizeof(from));
  uint8_t raw[kHeldPrefix + RNET_DATAGRAM_MAX];
  uint8_t *const body = raw + kHeldPrefix;
  auto deliver = [&](int n) {
    if (n <= 0) return n;
    if ((size_t)n > cap) return 0;
    memcpy(buf, body, (size_t)n);
    return n;
  };
  if (t->mode == RNET_TRANSPORT_ICE_HUB) return deliver(recv_raw(t, body, RNET_DATAGRAM_MAX, &from));
  if (!t->sim_created && t->mode != RNET_TRANSPORT_NONE) {
    t->sim = rnet_netsim_create();
    t->sim_created = 1;
  }
  if (!t->sim) {
    int n = deliver(recv_raw(t, body, RNET_DATAGRAM_MAX, &from));
    if (n > 0) note_sender(t, from);
    return n;
  }
  // Held datagrams carry what rx_authentic and rx_link said of them.
  auto from_held = [&](int n) {
    if (n < (int)kHeldPrefix) return n > 0 ? 0 : n;
    t->rx_authentic = raw[0];
    t->rx_link = raw[1] ? raw[2] : -1;
    note_sender(t, from);
    return deliver(n - (int)kHeldPrefix);
  };
  rnet_netsim_banner_if_due(t->sim);
  int n;
  while ((n = recv_raw(t, body, RNET_DATAGRAM_MAX - kHeldPrefix, &from)) > 0) {
    raw[0] = (uint8_t)t->rx_authentic;
    raw[1] = t->rx_link >= 0;
    raw[2] = (uint8_t)(t->rx_link >= 0 ? t->rx_link : 0);
    if (rnet_netsim_hold(t->sim, raw, (size_t)n + kHeldPrefix, &from) != RNET_NETSIM_REFUSED) continue;
    // The hold is full: this one goes through at once when it fits, else the
    // earliest due one goes and this one is lost.
    if ((size_t)n <= cap) {
      note_sender(t, from);
      return deliver(n);
    }
    return from_held(rnet_netsim_due(t->sim, raw, sizeof(raw), &from));
  }
  int due = rnet_netsim_due(t->sim, raw, sizeof(raw), &from);
  if (due > 0) return from_held(due);
  return n;
}

int rnet_transport_set_key(RNetTransport *t, const uint8_t *key) {
  if (!t) return -1;
  OPENSSL_cleanse(t->links, sizeof(t->links));
  OPENSSL_cleanse(t->own_private, sizeof(t->own_private));
  memset(t->own_public, 0, sizeof(t->own_public));
  t->held_hello_len = 0;
  t->own_hello_len = 0;
  t->keyed = 0;
  OPENSSL_cleanse(t->key, sizeof(t->key));
  OPENSSL_cleanse(t->slot_keys, sizeof(t->slot_keys));
  t->slot_keyed = 0;
  if (!key) return 0;
  if (rnet_proto_x25519_keypair(t->own_private, t->own_public) != 0) {
    fprintf(stderr, "recomp_net: no key pair for the match's links; the match cannot be keyed\n");
    return -1;
  }
  memcpy(t->key, key, sizeof(t->key));
  t->keyed = 1;
  return 0;
}

int rnet_transport_set_slot_key(RNetTransport *t, int slot, const uint8_t *key) {
  if (!t || !t->keyed || !key || slot <= 0 || slot > 255) return -1;
  RNetSlotKey *entry = nullptr;
  for (RNetSlotKey &k : t->slot_keys)
    if (k.used && k.slot == slot) entry = &k;
  for (RNetSlotKey &k : t->slot_keys)
    if (!entry && !k.used) entry = &k;
  if (!entry) return -1;
  // A link made under the slot's earlier key does not stand.
  if (RNetLink *l = find_link(t, slot)) OPENSSL_cleanse(l, sizeof(*l));
  entry->used = 1;
  entry->slot = (uint8_t)slot;
  memcpy(entry->key, key, sizeof(entry->key));
  t->slot_keyed = 1;
  return 0;
}

const uint8_t *rnet_transport_public_key(const RNetTransport *t) { return t && t->keyed ? t->own_public : nullptr; }

int rnet_transport_hello_wanted(const RNetTransport *t) {
  if (!t || !t->keyed) return 0;
  if (fixed_route(t) && !any_pinned(t)) return 1;
  for (const RNetLink &l : t->links)
    if (destination(t, l) && l.hello_due) return 1;
  return 0;
}

int rnet_transport_link_pinned(const RNetTransport *t, int slot) {
  if (!t) return 0;
  for (const RNetLink &l : t->links)
    if (l.used && l.slot == slot) return l.pinned;
  return 0;
}

void rnet_transport_note_refusal(RNetTransport *t, int slot, uint16_t type, const char *why) {
  if (t) refuse(t, &t->refused_role, slot, type, why);
}

void rnet_transport_note_seat_refusal(RNetTransport *t, int slot, uint16_t type, const char *why) {
  if (t) refuse(t, &t->refused_seat, slot, type, why);
}

uint32_t rnet_transport_refused(const RNetTransport *t) {
  return t ? t->refused_tag + t->refused_replay + t->refused_seat + t->refused_role : 0;
}

void rnet_transport_drop_sources(const RNetTransport *t, char *out, size_t cap) {
  if (!out || !cap) return;
  out[0] = 0;
  if (!t) return;
  size_t len = 0;
  auto add = [&](const char *text) {
    const size_t n = strlen(text);
    if (len + n >= cap) return;
    memcpy(out + len, text, n + 1);
    len += n;
  };
  for (const RNetDropSource &d : t->drop_sources) {
    if (!d.count) continue;
    char where[64], line[128];
    if (d.agent > 0) {
      snprintf(where, sizeof(where), "the ICE agent of seat %d", d.agent);
    } else if (d.agent == 0) {
      snprintf(where, sizeof(where), "the ICE link");
    } else {
      char ip[INET_ADDRSTRLEN] = "?";
      inet_ntop(AF_INET, &d.addr.sin_addr, ip, sizeof(ip));
      snprintf(where, sizeof(where), "%s:%u", ip, (unsigned)ntohs(d.addr.sin_port));
    }
    char seat[24] = "";
    if (d.agent <= 0 && d.seat >= 0) snprintf(seat, sizeof(seat), " (seat %d)", d.seat);
    if (d.agent <= 0 && d.seat < 0) snprintf(seat, sizeof(seat), " (no seat)");
    snprintf(line, sizeof(line), "%s%s%s: %u", len ? ", " : "", where, seat, d.count);
    add(line);
  }
  if (t->drops_elsewhere) {
    char line[64];
    snprintf(line, sizeof(line), "%s%u from other senders", len ? ", " : "", t->drops_elsewhere);
    add(line);
  }
}

void rnet_transport_accept_pending_peer(RNetTransport *t) {
  if (!t || t->hub || !t->learn || t->has_peer || !t->pending_set) return;
  t->peer = t->pending;
  t->has_peer = 1;
  t->pending_set = 0;
}

void rnet_transport_test_set_hooks(const RNetTransportTestHooks *hooks) {
  s_test_hooks_on = hooks != nullptr;
  if (hooks) s_test_hooks = *hooks;
}
