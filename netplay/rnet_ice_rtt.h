// Round-trip probe over a temporary ICE agent: once connected, the prober
// sends "RNETIR2" timestamps every 250 ms and the other side echoes them;
// the best round trip and the selected path kind are kept. An agent with
// TURN that has not connected 3.5 s after the start restarts relay-only
// once. Runs on its owner's thread; nothing printed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netplay/rnet_ice_agent.h"

struct RNetIceRtt {
  RNetIceAgent *agent;
  RNetIceEmitFn emit;
  void *user;
  uint32_t prober;
  int32_t best_ms;
  uint32_t samples;
  uint64_t next_stamp_ms;
  uint64_t start_ms;
  uint32_t relay_restart_done;
  char path[16];
};

// 0 with a new probe whose agent gathers (the configuration's offerer is
// the prober); -1 otherwise.
int rnet_ice_rtt_open(RNetIceRtt **out, const RNetIceConfig *config, RNetIceEmitFn emit, void *user);
void rnet_ice_rtt_close(RNetIceRtt **rtt);
void rnet_ice_rtt_push_signal(RNetIceRtt *rtt, const RNetIceSignal *signal);
void rnet_ice_rtt_pump(RNetIceRtt *rtt);
int rnet_ice_rtt_state(const RNetIceRtt *rtt);
// Best round trip in ms, -1 without a probe or sample.
int rnet_ice_rtt_ms(const RNetIceRtt *rtt);
uint32_t rnet_ice_rtt_samples(const RNetIceRtt *rtt);
// "none" without a probe; else "pending", "fail" or the path kind.
void rnet_ice_rtt_selected_path(const RNetIceRtt *rtt, char *text, size_t cap);
// Reads one datagram: 0 with its kind letter, number and waiting time (0
// when absent); -1 when it is not a probe datagram.
int rnet_ice_rtt_parse(const uint8_t *data, size_t len, char *kind, uint64_t *number, uint32_t *wait);
