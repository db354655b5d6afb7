// The ICE library behind an RNetIceAgent: one ICE stream of one component
// over UDP, with trickled candidates. The product's back end is libnice
// (rnet_ice_nice.cpp); tests link an in-memory stand-in with the same
// functions in its place.
//
// Callbacks may run on the library's own thread or, while a call of the
// owner is under way, on the owner's thread: the owner must not hold a lock
// of its own across these functions. No callback runs once
// rnet_ice_nice_destroy has returned.
#pragma once

#include <cstddef>
#include <cstdint>

struct RNetIceBackend;

struct RNetIceBackendCallbacks {
  // Component state 0..5 (idle, gathering, connecting, connected,
  // completed, failed).
  void (*on_state)(void *user, int state);
  // One local candidate line ("a=candidate:...").
  void (*on_candidate)(void *user, const char *line);
  void (*on_gathering_done)(void *user);
  void (*on_recv)(void *user, const uint8_t *bytes, size_t len);
  void *user;
};

// Addresses are numeric IPv4 texts (names are resolved by the caller);
// absent or empty texts mean "none".
struct RNetIceBackendConfig {
  const char *stun_ip;
  uint16_t stun_port;
  const char *turn_ip;  // TURN over UDP, used with user and password
  uint16_t turn_port;
  const char *turn_user;
  const char *turn_password;
  const char *bind_ip;   // none: every local interface
  uint16_t local_port;   // non-zero pins the local port
  uint8_t force_relay;   // no pair other than a relayed one is gathered or chosen
};

// A new stream, or null.
RNetIceBackend *rnet_ice_nice_create(const RNetIceBackendConfig *config, const RNetIceBackendCallbacks *callbacks);
// Null is ignored; when it returns no callback runs any more.
void rnet_ice_nice_destroy(RNetIceBackend *b);
// Starts gathering in the given role (controlling: the offerer); 0 or -1.
int rnet_ice_nice_gather(RNetIceBackend *b, int controlling);
// The local description (credentials and the candidates so far); 0 or -1.
int rnet_ice_nice_local_description(RNetIceBackend *b, char *out, size_t cap);
// 0 or -1 each.
int rnet_ice_nice_set_remote_description(RNetIceBackend *b, const char *sdp);
int rnet_ice_nice_add_remote_candidate(RNetIceBackend *b, const char *line);
int rnet_ice_nice_set_remote_gathering_done(RNetIceBackend *b);
// Bytes sent or -1.
int rnet_ice_nice_send(RNetIceBackend *b, const uint8_t *bytes, size_t len);
// The selected pair as candidate lines; -1 (texts emptied) without one.
int rnet_ice_nice_selected_candidates(RNetIceBackend *b, char *local, size_t local_cap, char *remote,
                                      size_t remote_cap);
// The selected pair as "address:port" texts; -1 (texts emptied) without one.
int rnet_ice_nice_selected_addresses(RNetIceBackend *b, char *local, size_t local_cap, char *remote,
                                     size_t remote_cap);
