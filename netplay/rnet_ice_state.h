// States of an ICE agent, numbered as the ICE library numbers them.
#pragma once

enum {
  RNET_ICE_IDLE = 0,
  RNET_ICE_GATHERING = 1,
  RNET_ICE_CONNECTING = 2,
  RNET_ICE_CONNECTED = 3,
  RNET_ICE_COMPLETED = 4,
  RNET_ICE_FAILED = 5,
};

// "idle" .. "failed"; "unknown" outside 0..5.
const char *rnet_ice_state_name(int state);
