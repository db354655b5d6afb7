/*
 * Maps a state number to a static name, range-checked before indexing the table.
 */
#include "netplay/rnet_ice_state.h"

const char *rnet_ice_state_name(int state) {
  static const char *const kNames[] = {"idle", "gathering", "connecting", "connected", "completed", "failed"};
  return state >= 0 && state <= RNET_ICE_FAILED ? kNames[state] : "unknown";
}
