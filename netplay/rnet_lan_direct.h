// LAN Direct IP: a guest reaches a two-seat LAN room's host over UDP (port
// 7777 by default) without a lobby server. The host admits one guest and
// sends it the room, settings, chat, seat-swap answers and the start; the
// guest follows the room it received. Main thread only, non-blocking but
// for the blocking join. Results: 0 success, -7 invalid argument or a
// datagram that does not fit, -1 socket failure, unless stated.
//
// Every datagram begins with the line "RNETDJ2" and its command line; the
// command's fields follow as lines. The join agrees on the channel's keys:
//
//   guest -> host  HELLO         room protocol (2), guest X25519 key, guest
//                                nonce, the host's cookie ("-" before it came)
//   host -> guest  HELLO_COOKIE  room protocol, cookie (for a HELLO without
//                                the right one)
//   host -> guest  HELLO_OK      room protocol, host X25519 key, host nonce,
//                                proof
//   guest -> host  JOIN_REQ      game id, version, name, ROM fingerprint
//   host -> guest  JOIN_OK or JOIN_NAK
//
// The cookie is the host's tag over the sender's address, key and nonce
// (under a secret of its own and the time, good for 30 to 60 s): the host
// runs the key exchange and keeps a pending join only for a sender that
// receives at its address, and within limits per pump, per address and in
// all (see the .cpp). Each pump drains the socket, reading no more than the
// first lines of a datagram that is no command of this protocol or a HELLO
// beyond its address's share, so a flood of junk or HELLOs costs a pump a
// bounded amount of work, leaves a guest's datagrams to be read, and takes
// no join's place; pending joins age from their first HELLO, and a few
// addresses cannot hold every place.
// Both sides derive the channel's secret from the X25519 exchange, both
// nonces and the room's password (empty when it has none), and from it one
// key per direction. Every datagram after HELLO (HELLO_OK included) ends in
// 24 bytes: a 64-bit little-endian counter and the first 16 bytes of
// HMAC-SHA-256 under the sender's direction key over everything before
// them. A receiver drops a datagram whose tag fails or whose counter it has
// seen (a window of 64 behind the highest). HELLO_OK's counter is 0; the
// rest count from 1. HELLO_OK's proof is a tag of the datagram up to it
// under a key of the exchange alone: a guest whose password differs fails
// the seal but finds the proof.
// A pending guest takes an answer only from the address it sent the join
// to, and only one that shows the host read this join: a sealed (or, for a
// wrong password, proven) HELLO_OK, a sealed JOIN_OK or JOIN_NAK, a
// HELLO_NAK echoing its nonce, an older host's PONG echoing its PING's
// value. Anything else changes nothing and the join goes on.
// The match key is never sent: START carries a fresh 16-byte value and both
// sides derive the key from the channel's secret, that value and the
// session id. A host of another room protocol is recognised at join: a
// guest also sends "RNETDJ1\nPING\n<value>\n" (which older hosts answer and
// this build never does), and a host answers an older guest's "RNETDJ1"
// join with "RNETDJ1\nJOIN_NAK\nidentity\n", and a HELLO of another room
// protocol, or of protocol 2 without the cookie line (a build before the
// cookie round), with HELLO_NAK "version".
#pragma once

#include <cstddef>
#include <cstdint>

#include "netplay/rnet_lan_lobby.h"

enum { RNET_LAN_DIRECT_PORT = 7777, RNET_LAN_DIRECT_CHAT_QUEUE = 16, RNET_LAN_ROOM_PROTOCOL = 2 };
// What one host pump does at most: datagrams read (it drains its socket),
// and key exchanges run; and what one guest join poll reads at most.
enum {
  RNET_LAN_DIRECT_READS_PER_PUMP = 4096,
  RNET_LAN_DIRECT_EXCHANGES_PER_PUMP = 2,
  RNET_LAN_DIRECT_HELLOS_PER_ADDRESS = 2,  // HELLOs of an IPv4 address a pump reads past their first lines
  RNET_LAN_DIRECT_GUEST_READS_PER_POLL = 64,
};

// One chat line as queued by either endpoint.
struct RNetLanDirectChat {
  char sender_id[64];
  char sender_name[64];
  char text[256];
};

struct RNetLanDirectHost;
struct RNetLanDirectGuest;

// ---- Host

int rnet_lan_direct_host_open(RNetLanDirectHost **out, const char *endpoint, const RNetLanLobbyRoom *room);
void rnet_lan_direct_host_close(RNetLanDirectHost **host);
// Handles the waiting datagrams, at most RNET_LAN_DIRECT_READS_PER_PUMP;
// 1 when a guest was admitted or left. The socket's receive buffer is made
// large (1 MiB asked) to hold a flood's datagrams between two pumps. The room's password keys every join.
int rnet_lan_direct_host_pump(RNetLanDirectHost *host, RNetLanLobbyRoom *room, int *rtt_ms);
int rnet_lan_direct_host_ping(RNetLanDirectHost *host);
int rnet_lan_direct_host_notify_room(RNetLanDirectHost *host, const RNetLanLobbyRoom *room);
int rnet_lan_direct_host_notify_caps(RNetLanDirectHost *host, const RNetLanLobbyRoom *room);
// Keys the next match with the admitted guest: draws the value START will
// carry and derives the match key from it, the join's secret and the room's
// session id into room->match_key (match_keyed 1). 0, or -1 without a guest
// or random bytes.
int rnet_lan_direct_host_key_match(RNetLanDirectHost *host, RNetLanLobbyRoom *room);
int rnet_lan_direct_host_notify_start(RNetLanDirectHost *host, const RNetLanLobbyRoom *room);
// The start of a match that keeps the room's chat: opens a socket on a free
// port, sends START naming that port from the room's port, then gives the
// room's port up for the match and goes on over the new socket with the
// same guest. The new port, or -1 (no guest, or no socket: the endpoint is
// then as before and START went out without a chat port).
int rnet_lan_direct_host_start_match(RNetLanDirectHost *host, const RNetLanLobbyRoom *room);
int rnet_lan_direct_host_notify_kick(RNetLanDirectHost *host);
int rnet_lan_direct_host_notify_close(RNetLanDirectHost *host);
// Queues the line for the host itself and sends it to the guest.
int rnet_lan_direct_host_send_chat(RNetLanDirectHost *host, const char *sender_id, const char *sender_name,
                                   const char *text);
int rnet_lan_direct_host_take_chat(RNetLanDirectHost *host, RNetLanDirectChat *out);
int rnet_lan_direct_host_take_swap_request(RNetLanDirectHost *host);
int rnet_lan_direct_host_send_swap_result(RNetLanDirectHost *host, int accepted);
// 1 while a guest is admitted.
int rnet_lan_direct_host_connected(const RNetLanDirectHost *host);
// 1 once after a guest of another room protocol was refused.
int rnet_lan_direct_host_take_version_refusal(RNetLanDirectHost *host);

// ---- Guest

// Join results of the poll.
enum {
  RNET_LAN_JOIN_PENDING = 1,
  RNET_LAN_JOIN_FULL = -2,
  RNET_LAN_JOIN_PASSWORD = -3,
  RNET_LAN_JOIN_IDENTITY = -4,
  RNET_LAN_JOIN_STARTED = -5,
  RNET_LAN_JOIN_TIMEOUT = -6,
  RNET_LAN_JOIN_VERSION = -8,  // the host speaks another room protocol
};
// Guest pump results. UNKEYED: the host's START carried no match key; the
// room was left as it was and the guest must not play.
enum { RNET_LAN_GUEST_START = 1, RNET_LAN_GUEST_CLOSED = 2, RNET_LAN_GUEST_RTT = 3, RNET_LAN_GUEST_UNKEYED = 4 };

int rnet_lan_direct_guest_join_begin(const char *endpoint, const char *game_id, const char *version,
                                     const char *password, const char *name, const char *bind,
                                     RNetLanDirectGuest **out);
// 1 pending, 0 joined (room filled), or a refusal that every later poll
// repeats; reads at most RNET_LAN_DIRECT_GUEST_READS_PER_POLL datagrams.
int rnet_lan_direct_guest_join_poll(RNetLanDirectGuest *guest, RNetLanLobbyRoom *room);
// Blocking join of at most timeout_ms (0 or less: 2000); -6 on time-out.
int rnet_lan_direct_guest_join(const char *endpoint, const char *game_id, const char *version, const char *password,
                               const char *name, const char *bind, int timeout_ms, RNetLanLobbyRoom *room,
                               RNetLanDirectGuest **out);
void rnet_lan_direct_guest_close(RNetLanDirectGuest **guest);
// The guest's ROM fingerprint (64 hex digits; anything else: none), named
// by every later join request; once joined, a change is sent to the host
// at once (as a repeated join request). 0, -7 for a null guest, -1 when
// sending fails.
int rnet_lan_direct_guest_set_rom_digest(RNetLanDirectGuest *guest, const char *digest);
// Reads at most one datagram: 0, or one of the guest pump results, -1.
int rnet_lan_direct_guest_pump(RNetLanDirectGuest *guest, RNetLanLobbyRoom *room, int *rtt_ms);
int rnet_lan_direct_guest_ping(RNetLanDirectGuest *guest);
int rnet_lan_direct_guest_send_swap_request(RNetLanDirectGuest *guest);
int rnet_lan_direct_guest_take_swap_result(RNetLanDirectGuest *guest, int *accepted);
int rnet_lan_direct_guest_send_chat(RNetLanDirectGuest *guest, const char *sender_id, const char *text);
int rnet_lan_direct_guest_take_chat(RNetLanDirectGuest *guest, RNetLanDirectChat *out);
int rnet_lan_direct_guest_leave(RNetLanDirectGuest *guest);
// 1 when the room ended for this guest by the host's KICK (not its CLOSE).
int rnet_lan_direct_guest_kicked(const RNetLanDirectGuest *guest);
// After START: when the host named a port for the match's chat, the guest
// talks to that port from now on; 0, or -1 when none was named.
int rnet_lan_direct_guest_follow_match(RNetLanDirectGuest *guest);

// Chat text as both sides keep it: line breaks become blanks, other control
// bytes are dropped, cut to 255 bytes.
void rnet_lan_direct_clean_chat(const char *text, char *out, size_t size);

// Test seams: a datagram of the given text sealed as the joined peer of
// this endpoint would send it next (the host's next datagram for a guest,
// the guest's for a host); its length, or -1 before the join.
int rnet_lan_direct_guest_test_seal(const RNetLanDirectGuest *guest, const char *text, uint8_t *out, size_t cap);
int rnet_lan_direct_host_test_seal(const RNetLanDirectHost *host, const char *text, uint8_t *out, size_t cap);
// What the host's last pump did.
struct RNetLanDirectHostWork {
  int datagrams;  // read
  int exchanges;  // X25519 key exchanges run
  int hellos;     // HELLOs read past their first lines
};
void rnet_lan_direct_host_last_work(const RNetLanDirectHost *host, RNetLanDirectHostWork *out);
