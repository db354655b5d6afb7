// Receive-side link simulator: holds incoming datagrams for a configured
// delay (with jitter) and drops a share of them, so that latency and loss
// can be reproduced on one machine. Switched on by the environment:
//   RNET_SIM_LATENCY_MS  added receive delay (at most 2000)
//   RNET_SIM_JITTER_MS   spread around it (at most the latency)
//   RNET_SIM_LOSS_PCT    drop percentage (at most 90)
//   RNET_SIM_SEED        generator seed (0 or unset: a fixed one)
// It affects this side only; the peer adds its own. Every message goes to
// standard error with the prefix "rnet: ".
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

#include "netplay/rnet_protocol.h"

enum { RNET_NETSIM_SLOTS = 256 };

struct RNetNetsimSlot {
  uint8_t bytes[RNET_DATAGRAM_MAX];
  uint32_t len;
  uint64_t due_ms;
  sockaddr_in from;
  uint8_t in_use;
};

struct RNetNetsim {
  RNetNetsimSlot slots[RNET_NETSIM_SLOTS];
  uint32_t latency_ms;
  uint32_t jitter_ms;
  uint32_t loss_pct;
  uint32_t rng;  // xorshift32 state
  uint64_t next_banner_ms;
  uint64_t held;
  uint64_t overflow;
  uint64_t dropped;
  uint32_t queue_len;
  uint32_t queue_peak;
};

// What the hold did with a datagram.
enum { RNET_NETSIM_REFUSED = 0, RNET_NETSIM_HELD = 1, RNET_NETSIM_DROPPED = 2 };

// Reads the environment and, when latency or loss is set (and the latency is
// within the ceiling), creates a simulator and prints its banner; null
// otherwise. The caller owns it.
RNetNetsim *rnet_netsim_create(void);
// Prints the release line and frees the simulator; null is ignored.
void rnet_netsim_destroy(RNetNetsim *sim);
// Prints the banner again when 10 s passed since the last one.
void rnet_netsim_banner_if_due(RNetNetsim *sim);
// Offers a datagram of 1..1200 bytes: dropped (loss), held until its due
// time, or refused when every slot is in use.
int rnet_netsim_hold(RNetNetsim *sim, const uint8_t *bytes, size_t len, const sockaddr_in *from);
// Hands out the earliest held datagram whose time has come: its length (and
// sender), or 0 when none is due. One too long for cap is lost with a message.
int rnet_netsim_due(RNetNetsim *sim, uint8_t *buf, size_t cap, sockaddr_in *from);
