// Datagram transports of a peer session: a UDP socket towards one peer
// (fixed, or learnt from the first sender once the session accepts it), a
// UDP socket serving as a LAN hub for up to eight seats, one ICE agent, or a
// hub of up to seven ICE agents. In both hub forms the host relays every
// guest's datagram to the other guests, so guests only talk to the host.
// Incoming datagrams may pass a link simulator (rnet_netsim.h) first.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "netplay/rnet_netsim.h"

struct RNetIceAgent;

enum { RNET_TRANSPORT_NONE = 0, RNET_TRANSPORT_UDP = 1, RNET_TRANSPORT_ICE = 2, RNET_TRANSPORT_ICE_HUB = 3 };
enum { RNET_TRANSPORT_SEATS = 8, RNET_TRANSPORT_RECVBUF = 262144 };

// Bytes sent or a negative value.
typedef int (*RNetTransportSendFn)(RNetIceAgent *agent, const uint8_t *bytes, size_t len);
// 0 when a datagram was taken (its length in *len_out).
typedef int (*RNetTransportRecvFn)(RNetIceAgent *agent, uint8_t *buf, size_t cap, size_t *len_out);

struct RNetTransport {
  int32_t mode;  // RNET_TRANSPORT_*
  int sock;      // mode 1; -1 otherwise
  sockaddr_in peer;
  sockaddr_in pending;  // sender noted while learning
  int32_t has_peer;
  int32_t pending_set;
  int32_t learn;  // accept the first sender as the peer
  int32_t hub;
  // Hub forms: index = seat, 0 being the host's own.
  uint8_t seat_known[RNET_TRANSPORT_SEATS];
  sockaddr_in seat_addr[RNET_TRANSPORT_SEATS];
  RNetTransportSendFn send_fn;
  RNetTransportRecvFn recv_fn;
  RNetIceAgent *agent;                              // mode 2
  RNetIceAgent *agents[RNET_TRANSPORT_SEATS];       // mode 3: 1..7 used
  int32_t rr_index;                                 // mode 3 receive rotation
  RNetNetsim *sim;
  int32_t sim_created;  // the simulator was set up for this run
  // What a LAN hub requires of a datagram before it learns a seat from it or
  // relays it: this tag, this session id and an intact seal.
  uint32_t hub_tag;
  uint32_t hub_session_id;
  // A keyed match: every datagram sent carries the tag of rnet_protocol.h
  // and every datagram received must (it is then handed on without it).
  // Kept across a shutdown; rnet_transport_init clears it.
  uint8_t key[16];
  int32_t keyed;
  // Datagrams dropped because their tag failed, and (hub forms) because
  // they spoke for a seat that is not the sender's.
  uint32_t refused_tag;
  uint32_t refused_seat;
};

// Mode 0, socket -1, all else zero.
void rnet_transport_init(RNetTransport *t);
// Closes a mode-1 socket, returns to mode 0 and clears flags, seats, hooks,
// agents and the simulator (peer and pending addresses stay as they were).
void rnet_transport_shutdown(RNetTransport *t);
// Opens the UDP socket on the bind endpoint ("host:port"). With a non-empty
// peer endpoint (non-zero port) only that peer is heard; without one the
// first sender is learnt.
int rnet_transport_start_lan(RNetTransport *t, const char *bind, const char *peer);
// Opens the UDP socket as a LAN hub that accepts datagrams with the given
// tag and session id.
int rnet_transport_start_lan_hub(RNetTransport *t, const char *bind, uint32_t tag, uint32_t session_id);
// Hub over ICE agents 1..7 of agents[8].
int rnet_transport_start_ice_hub(RNetTransport *t, RNetTransportSendFn send, RNetTransportRecvFn recv,
                                 RNetIceAgent *const agents[RNET_TRANSPORT_SEATS]);
// One ICE agent (mode 2): shuts the old state down and sends and receives
// through the hooks on that agent.
void rnet_transport_start_ice(RNetTransport *t, RNetTransportSendFn send, RNetTransportRecvFn recv,
                              RNetIceAgent *agent);
// One datagram: bytes sent; in the hub forms the count of the last send that
// succeeded (0 when none did); -1 for bad arguments or no way to send.
int rnet_transport_send(RNetTransport *t, const uint8_t *bytes, size_t len);
// At most one datagram: its length, 0 when nothing is waiting, -1 on error.
int rnet_transport_recv(RNetTransport *t, uint8_t *buf, size_t cap);
// Sets the match key (16 bytes) or, with null, clears it.
void rnet_transport_set_key(RNetTransport *t, const uint8_t *key);

// In a learning UDP transport, makes the pending sender the peer.
void rnet_transport_accept_pending_peer(RNetTransport *t);
