#include "netplay/rnet_transport.h"

#include <cstdio>
#include <cstring>

#include "netplay/rnet_platform.h"
#include "netplay/rnet_protocol.h"

namespace {

bool same_addr(const sockaddr_in &a, const sockaddr_in &b) {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

uint32_t get32(const uint8_t *p) {
  return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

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

// A LAN hub looks at nothing it has not checked: the session's tag and id
// and an intact seal.
bool hub_datagram_valid(const RNetTransport *t, const uint8_t *d, int n) {
  return n >= 14 && get32(d) == t->hub_tag && get32(d + 6) == t->hub_session_id &&
         rnet_proto_checksum(d, (size_t)n - 4) == get32(d + n - 4);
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

// A keyed transport's check of a datagram as it arrived: true when it may be
// used (its tag is then still on it); a failure is counted.
bool tag_ok(RNetTransport *t, const uint8_t *d, int n) {
  if (!t->keyed) return true;
  if (n > 0 && rnet_proto_auth_check(t->key, d, (size_t)n)) return true;
  t->refused_tag++;
  return false;
}

// The length without the tag (a keyed transport hands datagrams on bare).
int untagged(const RNetTransport *t, int n) { return t->keyed ? n - RNET_AUTH_TAG_BYTES : n; }

// Plain UDP: the next datagram from the peer (any sender while learning).
int recv_plain(RNetTransport *t, uint8_t *buf, size_t cap, sockaddr_in *from) {
  for (;;) {
    int would_block = 0;
    int n = rnet_os_recvfrom(t->sock, buf, cap, from, &would_block);
    if (n < 0) return would_block ? 0 : -1;
    if (t->has_peer && !same_addr(*from, t->peer)) continue;
    if (!tag_ok(t, buf, n)) continue;
    return untagged(t, n);
  }
}

uint16_t type_of(const uint8_t *d) { return (uint16_t)(d[4] | (d[5] << 8)); }

// START and DELAY_SYNC come from the host alone: a hub, which is the host,
// never takes or relays them from a guest.
bool host_only(uint16_t type) { return type == RNET_MSG_START || type == RNET_MSG_DELAY_SYNC; }

// LAN hub: learns each guest seat's address from a valid datagram of that
// seat (in a keyed match one whose tag proves the match key) and pins it,
// then relays the datagram to the other known seats. Datagrams that fail the
// checks, speak for the host's own seat 0 or for a seat pinned to another
// address, or carry what only the host sends, are dropped.
int recv_hub(RNetTransport *t, uint8_t *buf, size_t cap, sockaddr_in *from) {
  for (;;) {
    int would_block = 0;
    int n = rnet_os_recvfrom(t->sock, buf, cap, from, &would_block);
    if (n < 0) return would_block ? 0 : -1;
    if (!tag_ok(t, buf, n)) continue;
    if (!hub_datagram_valid(t, buf, untagged(t, n))) continue;
    if (host_only(type_of(buf)) || buf[10] == 0) {
      t->refused_seat++;
      continue;
    }
    if (buf[10] < RNET_TRANSPORT_SEATS) {
      int seat = buf[10];
      if (t->seat_known[seat] && !same_addr(t->seat_addr[seat], *from)) {
        t->refused_seat++;
        continue;
      }
      if (!t->seat_known[seat]) {
        t->seat_addr[seat] = *from;
        t->seat_known[seat] = 1;
        t->has_peer = 1;
      }
    }
    hub_fan_out(t, 1, buf, (size_t)n, from);
    return untagged(t, n);
  }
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

// ICE hub: the first datagram of at least 14 bytes, visiting the agents
// from the rotation index on so that a busy guest cannot starve the others;
// it is relayed to every other guest. Agent k speaks for seat k alone: a
// datagram whose slot byte names another seat, or that carries what only
// the host sends, is dropped and counted.
int recv_ice_hub(RNetTransport *t, uint8_t *buf, size_t cap) {
  if (!t->recv_fn || !t->send_fn) return -1;
  for (int step = 0; step < RNET_TRANSPORT_SEATS; step++) {
    int seat = (t->rr_index + step) % RNET_TRANSPORT_SEATS;
    if (seat == 0 || !t->agents[seat]) continue;
    size_t len = 0;
    while (t->recv_fn(t->agents[seat], buf, cap, &len) == 0) {
      if (len < 14 || !tag_ok(t, buf, (int)len)) continue;
      if (host_only(type_of(buf)) || buf[10] != seat) {
        t->refused_seat++;
        continue;
      }
      t->seat_known[seat] = 1;
      t->has_peer = 1;
      ice_fan_out(t, buf, len, seat);
      t->rr_index = (seat + 1) % RNET_TRANSPORT_SEATS;
      return untagged(t, (int)len);
    }
  }
  return 0;
}

// One datagram as it arrived, before the link simulator.
int recv_raw(RNetTransport *t, uint8_t *buf, size_t cap, sockaddr_in *from) {
  switch (t->mode) {
    case RNET_TRANSPORT_UDP:
      if (!rnet_os_socket_valid(t->sock)) return -1;
      return t->hub ? recv_hub(t, buf, cap, from) : recv_plain(t, buf, cap, from);
    case RNET_TRANSPORT_ICE: {
      if (!t->recv_fn) return -1;
      size_t len = 0;
      // A datagram whose tag fails is dropped and the next one taken.
      for (;;) {
        if (t->recv_fn(t->agent, buf, cap, &len) != 0) return 0;
        if (tag_ok(t, buf, (int)len)) return untagged(t, (int)len);
      }
    }
    case RNET_TRANSPORT_ICE_HUB:
      return recv_ice_hub(t, buf, cap);
    default:
      return -1;
  }
}

void note_sender(RNetTransport *t, const sockaddr_in &from) {
  if (t->mode != RNET_TRANSPORT_UDP || !t->learn || t->hub || t->has_peer) return;
  t->pending = from;
  t->pending_set = 1;
}

}  // namespace

void rnet_transport_init(RNetTransport *t) {
  if (!t) return;
  memset(t, 0, sizeof(*t));
  t->sock = -1;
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
  uint8_t tagged[RNET_DATAGRAM_MAX + RNET_AUTH_TAG_BYTES];
  if (t->keyed) {
    if (len > RNET_DATAGRAM_MAX) return -1;
    memcpy(tagged, bytes, len);
    rnet_proto_auth_tag(t->key, bytes, len, tagged + len);
    bytes = tagged;
    len += RNET_AUTH_TAG_BYTES;
  }
  switch (t->mode) {
    case RNET_TRANSPORT_UDP:
      if (!rnet_os_socket_valid(t->sock)) return -1;
      if (t->hub) return hub_fan_out(t, 1, bytes, len, nullptr);
      if (!t->has_peer) return -1;
      return rnet_os_sendto(t->sock, bytes, len, &t->peer);
    case RNET_TRANSPORT_ICE:
      if (!t->send_fn) return -1;
      return t->send_fn(t->agent, bytes, len);
    case RNET_TRANSPORT_ICE_HUB:
      if (!t->send_fn) return -1;
      return ice_fan_out(t, bytes, len, 0);
    default:
      return -1;
  }
}

int rnet_transport_recv(RNetTransport *t, uint8_t *buf, size_t cap) {
  if (!t || !buf || cap == 0) return -1;
  sockaddr_in from;
  memset(&from, 0, sizeof(from));
  if (t->mode == RNET_TRANSPORT_ICE_HUB) return recv_raw(t, buf, cap, &from);
  if (!t->sim_created && t->mode != RNET_TRANSPORT_NONE) {
    t->sim = rnet_netsim_create();
    t->sim_created = 1;
  }
  if (!t->sim) {
    int n = recv_raw(t, buf, cap, &from);
    if (n > 0) note_sender(t, from);
    return n;
  }
  rnet_netsim_banner_if_due(t->sim);
  uint8_t raw[RNET_DATAGRAM_MAX];
  int n;
  while ((n = recv_raw(t, raw, sizeof(raw), &from)) > 0) {
    if (rnet_netsim_hold(t->sim, raw, (size_t)n, &from) != RNET_NETSIM_REFUSED) continue;
    // The hold is full: this one goes through at once when it fits, else the
    // earliest due one goes and this one is lost.
    if ((size_t)n <= cap) {
      memcpy(buf, raw, (size_t)n);
      note_sender(t, from);
      return n;
    }
    n = rnet_netsim_due(t->sim, buf, cap, &from);
    if (n > 0) note_sender(t, from);
    return n;
  }
  int due = rnet_netsim_due(t->sim, buf, cap, &from);
  if (due > 0) {
    note_sender(t, from);
    return due;
  }
  return n;
}

void rnet_transport_set_key(RNetTransport *t, const uint8_t *key) {
  if (!t) return;
  t->keyed = key != nullptr;
  if (key) {
    memcpy(t->key, key, sizeof(t->key));
  } else {
    memset(t->key, 0, sizeof(t->key));
  }
}

void rnet_transport_accept_pending_peer(RNetTransport *t) {
  if (!t || t->hub || !t->learn || t->has_peer || !t->pending_set) return;
  t->peer = t->pending;
  t->has_peer = 1;
  t->pending_set = 0;
}
