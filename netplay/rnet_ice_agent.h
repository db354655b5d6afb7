// ICE agent over libjuice: its configuration and the signalling record that
// crosses between an agent and its owner.
// FIXME: the agent itself is not built yet: none is ever created, and the
// session refuses every ICE start (rnet_session_ice.cpp).
#pragma once

#include <cstdint>

struct RNetIceAgent;

// Copied by the agent at creation; absent or empty texts mean "none".
struct RNetIceConfig {
  const char *stun_host;
  uint16_t stun_port;  // 0: 3478
  const char *turn_host;
  uint16_t turn_port;  // 0: 3478
  const char *turn_user;
  const char *turn_password;  // TURN is used only with host, user and password
  const char *bind_address;   // none: libjuice's default
  uint16_t local_port;        // non-zero pins the local port
  uint8_t offerer;            // gathers as soon as asked
  uint8_t force_relay;        // only relayed candidates are signalled
};

enum { RNET_ICE_SIGNAL_TEXT = 2048 };

// Types: 1 local description, 2 remote description, 3 local candidate,
// 4 remote candidate, 5 gathering finished, 6 offerer flag; owners that
// multiplex channels add their own offsets.
struct RNetIceSignal {
  int32_t type;
  uint8_t flag;
  uint8_t seat;  // 255 when not set
  char text[RNET_ICE_SIGNAL_TEXT];
};

// Destroys the agent; null is ignored.
void rnet_ice_agent_destroy(RNetIceAgent *agent);
