// Datagram transports of a peer session: a UDP socket towards one peer
// (fixed, or learnt from the first sender once the session accepts it), a
// UDP socket serving as a LAN hub for up to eight seats, one ICE agent, or a
// hub of up to seven ICE agents. In both hub forms the host relays every
// guest's datagram to the other guests, so guests only talk to the host.
// Incoming datagrams may pass a link simulator (rnet_netsim.h) first.
//
// A keyed match (rnet_transport_set_key) links the host with each peer:
// both sides offer an ephemeral public key in a HELLO tagged under the key
// the peer was given (one for the whole match, or on the host one per wire
// slot: rnet_transport_set_slot_key, so that a member can speak only for its
// own seat), and every other datagram travels in the link form of
// rnet_protocol.h under the key of its link, with a counter that a sliding
// window of 64 checks, so a datagram is taken once and only on its link. A
// peer's seat (and, on a UDP hub, its address) is pinned only once a
// datagram under the link key has come from it; a HELLO alone, replayed or
// not, takes no seat. The host checks every datagram of a peer against the
// role table of rnet_protocol.h (the sender's link, its slot byte, what its
// role sends, the seats its body speaks for) before it takes or relays it, and relays by signing a copy
// for each other peer's link: a guest takes only what its link to the host
// carries. Everything refused is dropped and counted, with a line naming
// the seat at most every 5 s per seat.
//
// Datagrams of the match that fail only for the key are named (the keys
// differ, or one side has none). A hub or a learning socket, whose own
// HELLOs go only to linked peers, answers such a HELLO with its own HELLO
// (at most every 250 ms per seat), so that the peer names the problem too.
// A HELLO of another wire version that fails for the key (an older build's,
// tagged under another key or not at all) is handed on unauthentic for its
// version alone, unless its seat has offered a key under this side's.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "netplay/rnet_netsim.h"
#include "netplay/rnet_protocol.h"

struct RNetIceAgent;

enum { RNET_TRANSPORT_NONE = 0, RNET_TRANSPORT_UDP = 1, RNET_TRANSPORT_ICE = 2, RNET_TRANSPORT_ICE_HUB = 3 };
enum { RNET_TRANSPORT_SEATS = 8, RNET_TRANSPORT_RECVBUF = 262144 };
enum { RNET_LINKS_MAX = 12, RNET_LINK_OFFERS = 3 };

// Why datagrams of the peer's own session failed the key (the match keys
// differ, or only one side has one).
enum { RNET_KEY_OK = 0, RNET_KEY_DIFFERS = 1, RNET_KEY_PEER_UNKEYED = 2, RNET_KEY_PEER_KEYED = 3 };

// Bytes sent or a negative value.
typedef int (*RNetTransportSendFn)(RNetIceAgent *agent, const uint8_t *bytes, size_t len);
// 0 when a datagram was taken (its length in *len_out).
typedef int (*RNetTransportRecvFn)(RNetIceAgent *agent, uint8_t *buf, size_t cap, size_t *len_out);

// Where dropped datagrams came from: a UDP sender's address (agent -1) or
// the ICE agent they came through (0: the one agent, k: a hub's agent of
// seat k), the seat it is known to hold (-1: none), and how many.
enum { RNET_DROP_SOURCES = 4 };
struct RNetDropSource {
  sockaddr_in addr;
  int8_t agent;
  int8_t seat;
  uint32_t count;
};

// A public key a peer offered in a HELLO for a link not pinned yet: the
// link key it gives, where it came from and the HELLO itself (handed to the
// session once a datagram under that key pins the link).
struct RNetLinkOffer {
  uint8_t used;
  uint8_t key_pub[RNET_PUBLIC_KEY_BYTES];
  uint8_t link_key[RNET_LINK_KEY_BYTES];
  sockaddr_in addr;
  uint8_t hello[RNET_HELLO_KEYED_BYTES];
  uint64_t order;  // the oldest offer gives way to a new one
};

// The key given to the member that holds one wire slot.
struct RNetSlotKey {
  uint8_t used;
  uint8_t slot;
  uint8_t key[RNET_MATCH_KEY_BYTES];
};

// This side's link with the peer in one wire slot (the host's with each
// peer; a peer's with the host).
struct RNetLink {
  uint8_t used;
  uint8_t slot;       // the peer's wire slot
  uint8_t pinned;     // a datagram under the link key came from it
  uint8_t hello_due;  // the peer asked for this side's tagged HELLO
  sockaddr_in addr;   // UDP: the pinned address
  uint8_t key_pub[RNET_PUBLIC_KEY_BYTES];
  uint8_t link_key[RNET_LINK_KEY_BYTES];
  uint64_t tx;        // last counter sent
  uint64_t rx_top;    // newest counter taken
  uint64_t rx_seen;   // bit i: counter rx_top - i was taken
  RNetLinkOffer offers[RNET_LINK_OFFERS];
};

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
  // The match (rnet_transport_set_match): what a hub requires of a datagram
  // (this tag, this session id and an intact seal), this side's wire slot
  // and the seat count that tells players' slots from spectators'.
  uint32_t hub_tag;
  uint32_t hub_session_id;
  uint8_t local_slot;
  uint8_t slots;
  uint8_t match_set;
  // A keyed match: the given key, this side's ephemeral key pair and its
  // links. Kept across a shutdown; rnet_transport_init and
  // rnet_transport_set_key start them afresh.
  uint8_t key[16];
  int32_t keyed;
  // The host's, when each member holds its own key: the key of each wire
  // slot (slot_keyed 1 once one is set; a slot without one is not linked).
  RNetSlotKey slot_keys[RNET_LINKS_MAX];
  int32_t slot_keyed;
  uint8_t own_private[RNET_PUBLIC_KEY_BYTES];
  uint8_t own_public[RNET_PUBLIC_KEY_BYTES];
  RNetLink links[RNET_LINKS_MAX];
  uint64_t offer_order;
  // The HELLO of a link pinned just now, handed out next.
  uint8_t held_hello[RNET_HELLO_KEYED_BYTES];
  uint8_t held_hello_len;
  uint8_t held_hello_slot;
  // What the datagram rnet_transport_recv returned last came through: 1
  // when authentic (unkeyed matches: always), 0 for a tagged HELLO whose
  // link is not pinned (only its version may be read); the link's wire slot
  // or -1.
  int32_t rx_authentic;
  int32_t rx_link;
  // Datagrams dropped: a failed tag, a counter already taken or too old, a
  // sender speaking for a seat (or from an address) not its own, and a type
  // its role does not send or this side does not take from it.
  uint32_t refused_tag;
  uint32_t refused_replay;
  uint32_t refused_seat;
  uint32_t refused_role;
  uint32_t refused_from[RNET_TRANSPORT_SEATS + 1];  // by wire slot, the last for 8 and up
  uint64_t refused_line_ms[RNET_TRANSPORT_SEATS + 1];
  // The datagram read last came from here (agent as in RNetDropSource);
  // the first senders of dropped datagrams, and the drops of any others.
  sockaddr_in rx_from;
  int32_t rx_agent;
  RNetDropSource drop_sources[RNET_DROP_SOURCES];
  uint32_t drops_elsewhere;
  // Datagrams of this session that failed only for the key: why, the
  // slot they named, where they came from, and how many so far.
  int32_t key_problem;
  int32_t key_problem_slot;
  sockaddr_in key_problem_from;
  uint32_t key_problems;
  // A peer's: the host's HELLOs under another key, counted as refused
  // before its HELLO under this side's key came (through a relay they were
  // the other seats'; that HELLO takes them back).
  uint32_t host_hellos_refused;
  // This side's HELLO as it was last sent, and when a HELLO refused for its
  // key was last answered with it, by the slot that HELLO named (the last
  // entry for 8 and up).
  uint8_t own_hello[RNET_HELLO_KEYED_BYTES];
  uint8_t own_hello_len;
  uint64_t key_answer_ms[RNET_TRANSPORT_SEATS + 1];
};

// Mode 0, socket -1, all else zero.
void rnet_transport_init(RNetTransport *t);
// Closes a mode-1 socket, returns to mode 0 and clears flags, seats, hooks,
// agents and the simulator (peer and pending addresses, the match, the key
// and the links stay as they were).
void rnet_transport_shutdown(RNetTransport *t);
// The match the transport serves: tag, session id, this side's wire slot
// and the seat count.
void rnet_transport_set_match(RNetTransport *t, uint32_t tag, uint32_t session_id, uint8_t local_slot, uint8_t slots);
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
// One datagram: bytes sent; in the hub forms (and a keyed match with more
// than one link) the count of the last send that succeeded (0 when none
// did); -1 for bad arguments or no way to send. A keyed transport sends a
// HELLO tagged under the given key to every peer not linked yet (or that
// asked for it) and everything else in the link form to each linked peer.
int rnet_transport_send(RNetTransport *t, const uint8_t *bytes, size_t len);
// At most one datagram: its length, 0 when nothing is waiting, -1 on error.
// rx_authentic and rx_link describe it.
int rnet_transport_recv(RNetTransport *t, uint8_t *buf, size_t cap);
// Sets the match key (16 bytes) or, with null, clears it; either way every
// link is forgotten and a new key pair is drawn. -1 when no key pair could
// be made (the transport is then unkeyed and sends nothing keyed).
int rnet_transport_set_key(RNetTransport *t, const uint8_t *key);
// On the host of a keyed match: the key given to the member that holds
// wire slot 'slot' (16 bytes). From the first one on, a slot's HELLO is
// taken and answered, and its link key derived, under that slot's key
// alone, and a slot without one is not linked. Set after
// rnet_transport_set_key (which forgets them) and before the start. 0, or
// -1 for an unkeyed transport, slot 0 or a full table.
int rnet_transport_set_slot_key(RNetTransport *t, int slot, const uint8_t *key);
// This side's public key (null when unkeyed).
const uint8_t *rnet_transport_public_key(const RNetTransport *t);
// 1 when a keyed transport has a HELLO to send: a peer asked for one, or
// its fixed peer is not linked yet.
int rnet_transport_hello_wanted(const RNetTransport *t);
// 1 when the link with that wire slot is pinned.
int rnet_transport_link_pinned(const RNetTransport *t, int slot);
// Counts a datagram this side refuses from a wire slot and says so (at most
// every 5 s per seat): one its role does not send, or (the seat form) one
// whose body speaks for another seat.
void rnet_transport_note_refusal(RNetTransport *t, int slot, uint16_t type, const char *why);
void rnet_transport_note_seat_refusal(RNetTransport *t, int slot, uint16_t type, const char *why);
// Every datagram refused so far.
uint32_t rnet_transport_refused(const RNetTransport *t);
// Where the dropped datagrams came from, as text ("127.0.0.1:4000 (seat 1)
// 2, the ICE agent of seat 3 1, ..."); empty when none was dropped.
void rnet_transport_drop_sources(const RNetTransport *t, char *out, size_t cap);

// In a learning UDP transport, makes the pending sender the peer.
void rnet_transport_accept_pending_peer(RNetTransport *t);

// Test seam for the UDP forms (no product code sets it): inject, when set,
// is asked before every read of a socket and may hand a datagram (its
// length) as if it had come from *from; tap sees every datagram read from a
// socket as it arrived.
struct RNetTransportTestHooks {
  int (*inject)(const RNetTransport *t, uint8_t *buf, size_t cap, sockaddr_in *from);
  void (*tap)(const RNetTransport *t, const uint8_t *bytes, size_t len, const sockaddr_in *from);
};
void rnet_transport_test_set_hooks(const RNetTransportTestHooks *hooks);
