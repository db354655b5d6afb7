// One ICE agent: the ICE library's callbacks (on its own thread) become
// queues behind one mutex, and the owner drives everything else from its
// own thread with rnet_ice_agent_poll. Descriptions and candidates leave
// and enter as RNetIceSignal records that the owner carries to the peer.
// Two relay mechanisms live here: force relay (only relayed candidates are
// signalled or used) and a one-time restart into force relay.
// Logs go to standard error with the prefix "rnet_ice: ".
#pragma once

#include <cstddef>
#include <cstdint>

#include "netplay/rnet_ice_state.h"

struct RNetIceAgent;

// Copied by the agent at creation; absent or empty texts mean "none".
struct RNetIceConfig {
  const char *stun_host;
  uint16_t stun_port;  // 0: 3478
  const char *turn_host;
  uint16_t turn_port;  // 0: 3478
  const char *turn_user;
  const char *turn_password;  // TURN is used only with host, user and password
  const char *bind_address;   // none: the library's default
  uint16_t local_port;        // non-zero pins the local port
  uint8_t offerer;            // gathers as soon as asked
  uint8_t force_relay;        // only relayed candidates are signalled
};

enum { RNET_ICE_SIGNAL_TEXT = 2048 };

// Types: 1 local description, 2 remote description, 3 local candidate,
// 4 remote candidate, 5 gathering finished, 6 offerer flag; owners that
// multiplex channels add their own offsets.
enum {
  RNET_ICE_SIG_LOCAL_DESC = 1,
  RNET_ICE_SIG_REMOTE_DESC = 2,
  RNET_ICE_SIG_LOCAL_CAND = 3,
  RNET_ICE_SIG_REMOTE_CAND = 4,
  RNET_ICE_SIG_GATHER_DONE = 5,
  RNET_ICE_SIG_OFFERER = 6,
};
struct RNetIceSignal {
  int32_t type;
  uint8_t flag;
  uint8_t seat;  // 255 when not set
  char text[RNET_ICE_SIGNAL_TEXT];
};

// Receives each emitted signal (flag 0, seat 255) on the owner's thread.
typedef void (*RNetIceEmitFn)(const RNetIceSignal *signal, void *user);

enum { RNET_ICE_RECV_SLOTS = 256, RNET_ICE_DATAGRAM_MAX = 2048, RNET_ICE_CAND_SLOTS = 32 };

// A new agent (idle, not gathering) or null.
RNetIceAgent *rnet_ice_agent_create(const RNetIceConfig *config, RNetIceEmitFn emit, void *user);
// Destroys the agent; no callback runs afterwards. Null is ignored.
void rnet_ice_agent_destroy(RNetIceAgent *agent);
// The offerer, or an agent that has its remote description, gathers now
// (0, or -1 when the library refuses); an answerer waits for the
// description (0). -1 without a library agent.
int rnet_ice_agent_start_gathering(RNetIceAgent *agent);
// Emits the queued local candidates and the gathering-done signal.
void rnet_ice_agent_poll(RNetIceAgent *agent);
// Applies a signal from the peer (types 2, 4, 5, 6; others are ignored).
void rnet_ice_agent_push_signal(RNetIceAgent *agent, const RNetIceSignal *signal);
// One datagram, only while connected or completed: its length, or -1.
int rnet_ice_agent_send(RNetIceAgent *agent, const uint8_t *bytes, size_t len);
// 0 and the oldest queued datagram (cut to cap; *len_out is what was
// copied), -1 when none is queued or an argument is missing.
int rnet_ice_agent_recv(RNetIceAgent *agent, uint8_t *buf, size_t cap, size_t *len_out);
// As rnet_ice_agent_recv, with the monotonic ms of its arrival.
int rnet_ice_agent_recv_at(RNetIceAgent *agent, uint8_t *buf, size_t cap, size_t *len_out, uint64_t *time_out);
// 0..5 (0 for null).
int rnet_ice_agent_state(const RNetIceAgent *agent);
// The selected pair: kind "host", "srflx", "prflx", "relay" or "unknown";
// the addresses as "address:port". Every given buffer is emptied first.
void rnet_ice_agent_selected_info(RNetIceAgent *agent, char *kind, size_t kind_cap, char *local, size_t local_cap,
                                  char *remote, size_t remote_cap);
// Replaces the emitter; null stops every emission.
void rnet_ice_agent_set_emit(RNetIceAgent *agent, RNetIceEmitFn emit, void *user);
// A frozen agent ignores pushed descriptions and candidates.
void rnet_ice_agent_freeze(RNetIceAgent *agent);
int rnet_ice_agent_is_frozen(const RNetIceAgent *agent);
// Datagrams dropped because the receive queue was full.
uint32_t rnet_ice_agent_recv_drops(RNetIceAgent *agent);
int rnet_ice_agent_has_turn(const RNetIceAgent *agent);
int rnet_ice_agent_is_force_relay(const RNetIceAgent *agent);
int rnet_ice_agent_relay_fallback_done(const RNetIceAgent *agent);
void rnet_ice_agent_mark_relay_fallback_done(RNetIceAgent *agent);
// 1 when remote candidates were pushed and none had a public IPv4 address.
int rnet_ice_agent_remote_only_private(const RNetIceAgent *agent);
// The one-time restart into force relay (needs TURN): the result of the
// new gathering start, or -1.
int rnet_ice_agent_restart_force_relay(RNetIceAgent *agent);
// The peer restarted: a fresh library agent that forgets the peer's old
// description and candidates, relay-only from now on when a TURN server is
// configured (the relay fallback is then done, and the peer-restart line
// is printed); it starts gathering as rnet_ice_agent_start_gathering does.
// 0, or -1 when the new library agent cannot be made or gather.
int rnet_ice_agent_follow_peer_restart(RNetIceAgent *agent);
// Gathers now whatever the role (an answerer that restarted on its own
// sends its description first); 0 when it gathered already, -1 when the
// library refuses or there is no library agent.
int rnet_ice_agent_gather_now(RNetIceAgent *agent);

// Texts from the peer, read here and by the fuzz target.
// Keeps, of a description, every line but the candidate lines without
// " typ relay", each ended by "\n"; 0, or -1 when the copy would not fit
// below cap - 2 characters (cap at most 4096).
int rnet_ice_sdp_relay_only(const char *sdp, char *out, size_t cap);
// 1 when the candidate line's connection address is a public IPv4 address.
int rnet_ice_candidate_is_public(const char *line);
