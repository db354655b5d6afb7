// Signals that arrived before their receiver exists, held per peer id: up
// to eight ids of up to 24 signals each. Expiry looks at the time an id's
// first signal was held, so all of an id's signals leave together.
#pragma once

#include <cstdint>

#include "netplay/rnet_ice_agent.h"

enum { RNET_SIG_HOLD_IDS = 8, RNET_SIG_HOLD_ITEMS = 24, RNET_SIG_HOLD_ID_TEXT = 64 };

struct RNetSigHoldItem {
  RNetIceSignal signal;
  int32_t seat;  // the sender's seat; -1 where seats do not apply
};

struct RNetSigHoldEntry {
  char peer_id[RNET_SIG_HOLD_ID_TEXT];
  RNetSigHoldItem *items;  // RNET_SIG_HOLD_ITEMS; in use while allocated
  int32_t count;
  uint64_t taken_ms;
};

// Zero-filled is empty.
struct RNetSigHold {
  RNetSigHoldEntry entries[RNET_SIG_HOLD_IDS];
  uint32_t overflow;  // signals refused for want of room
};

// 0, or -1 for a missing or empty id or signal, or when there is no room
// (no free entry, no memory, 24 already held: these count as overflow).
int rnet_sig_hold_push(RNetSigHold *hold, const char *peer_id, int32_t seat, const RNetIceSignal *signal,
                       uint64_t now_ms);
int rnet_sig_hold_count(const RNetSigHold *hold, const char *peer_id);
// The item at index (in the order held), or null.
const RNetSigHoldItem *rnet_sig_hold_get(const RNetSigHold *hold, const char *peer_id, int index);
void rnet_sig_hold_drop(RNetSigHold *hold, const char *peer_id);
void rnet_sig_hold_clear(RNetSigHold *hold);
// Drops every entry taken more than age_ms before now (later ones stay).
void rnet_sig_hold_expire(RNetSigHold *hold, uint64_t now_ms, uint64_t age_ms);
