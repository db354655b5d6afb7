/*
 * Holds signals in a fixed table whose entries each own one heap array, allocated at an id's first
 * signal. The items pointer doubles as the in-use mark: find skips entries without it, and release
 * frees the array and zeroes the entry for reuse. Nothing here takes a lock.
 */
#include "netplay/rnet_sig_hold.h"

#include <cstdlib>
#include <cstring>

namespace {

// Ids are kept cut to 63 characters; lookups cut theirs the same way.
bool same_id(const RNetSigHoldEntry &e, const char *id) {
  // Two long ids that agree in their first 63 characters share an entry.
  return e.items && strncmp(e.peer_id, id, RNET_SIG_HOLD_ID_TEXT - 1) == 0;
}

RNetSigHoldEntry *find(RNetSigHold *hold, const char *id) {
  if (!hold || !id || !*id) return nullptr;
  for (RNetSigHoldEntry &e : hold->entries)
    if (same_id(e, id)) return &e;
  return nullptr;
}

// Also works on a free entry, as free accepts null. Pointers from rnet_sig_hold_get into this
// entry end here.
void release(RNetSigHoldEntry &e) {
  free(e.items);
  memset(&e, 0, sizeof(e));
}

}  // namespace

int rnet_sig_hold_push(RNetSigHold *hold, const char *peer_id, int32_t seat, const RNetIceSignal *signal,
                       uint64_t now_ms) {
  if (!hold || !peer_id || !*peer_id || !signal) return -1;
  RNetSigHoldEntry *e = find(hold, peer_id);
  if (!e) {
    for (RNetSigHoldEntry &free_entry : hold->entries)
      if (!free_entry.items) {
        e = &free_entry;
        break;
      }
    if (!e) {
      hold->overflow++;
      return -1;
    }
    // Allocated at full size, so later pushes never move items already handed out.
    e->items = (RNetSigHoldItem *)calloc(RNET_SIG_HOLD_ITEMS, sizeof(RNetSigHoldItem));
    if (!e->items) {
      hold->overflow++;
      return -1;
    }
    strncpy(e->peer_id, peer_id, RNET_SIG_HOLD_ID_TEXT - 1);
    e->peer_id[RNET_SIG_HOLD_ID_TEXT - 1] = 0;
    e->count = 0;
    e->taken_ms = now_ms;
  }
  if (e->count >= RNET_SIG_HOLD_ITEMS) {
    hold->overflow++;
    return -1;
  }
  RNetSigHoldItem &item = e->items[e->count++];
  item.signal = *signal;
  item.signal.text[RNET_ICE_SIGNAL_TEXT - 1] = 0;
  item.seat = seat;
  return 0;
}

int rnet_sig_hold_count(const RNetSigHold *hold, const char *peer_id) {
  const RNetSigHoldEntry *e = find(const_cast<RNetSigHold *>(hold), peer_id);
  return e ? e->count : 0;
}

const RNetSigHoldItem *rnet_sig_hold_get(const RNetSigHold *hold, const char *peer_id, int index) {
  const RNetSigHoldEntry *e = find(const_cast<RNetSigHold *>(hold), peer_id);
  if (!e || index < 0 || index >= e->count) return nullptr;
  return &e->items[index];
}

void rnet_sig_hold_drop(RNetSigHold *hold, const char *peer_id) {
  RNetSigHoldEntry *e = find(hold, peer_id);
  if (e) release(*e);
}

void rnet_sig_hold_clear(RNetSigHold *hold) {
  if (!hold) return;
  for (RNetSigHoldEntry &e : hold->entries) release(e);
}

void rnet_sig_hold_expire(RNetSigHold *hold, uint64_t now_ms, uint64_t age_ms) {
  if (!hold) return;
  // The first time check keeps the subtraction from wrapping. With 1000 taken and an age of 500,
  // the entry stays at 1500 and goes at 1501.
  for (RNetSigHoldEntry &e : hold->entries)
    if (e.items && now_ms >= e.taken_ms && now_ms - e.taken_ms > age_ms) release(e);
}
