/*
 * Pairs local and peer digests per tick in ring slots and moves a watermark forward while
 * consecutive ticks match. The note functions store a digest and, once it is complete, call
 * advance; priming and healing set the watermark directly. A slot counts only when the tick stored
 * in it equals the tick asked for, so a newer tick simply replaces the one that had its slot. The
 * queries read the same slots and change nothing.
 */
#include "netplay/rnet_hash_confirm.h"

#include <cstring>

namespace {

constexpr uint32_t kAllOnes = 0xFFFFFFFFu;

// Ticks 2 and 130 share slot 2, which is why the stored tick is compared as well.
uint32_t slot_of(uint32_t tick) { return tick % RNET_HC_TICKS; }

bool local_has(const RNetHashConfirm *w, uint32_t tick) {
  uint32_t i = slot_of(tick);
  return w->local_present[i] && w->local_tick[i] == tick;
}

bool peer_has(const RNetHashConfirm *w, uint32_t tick) {
  uint32_t i = slot_of(tick);
  return w->peer_present[i] && w->peer_tick[i] == tick;
}

bool matched(const RNetHashConfirm *w, uint32_t tick) {
  uint32_t i = slot_of(tick);
  return local_has(w, tick) && peer_has(w, tick) && w->local_digest[i] == w->peer_digest[i] && !w->agg_disagree[i];
}

// The tick after the watermark; false when the watermark is all ones.
bool next_tick(const RNetHashConfirm *w, uint32_t *tick) {
  if (!w->valid) {
    *tick = 0;
    return true;
  }
  if (w->confirmed_through == kAllOnes) return false;
  *tick = w->confirmed_through + 1;
  return true;
}

// Moves the watermark over every matched tick after it. Each tick is
// visited once: a slot holds one tick, so at most 128 steps.
void advance(RNetHashConfirm *w) {
  uint32_t t;
  if (!next_tick(w, &t)) return;
  bool any = false;
  uint32_t last = 0;
  while (matched(w, t)) {
    any = true;
    last = t;
    // Tick 0xFFFFFFFF has no successor: stop before the counter wraps and tick 0 counts as newer.
    if (++t == 0) break;
  }
  if (any) {
    w->confirmed_through = last;
    w->valid = 1;
  }
}

}  // namespace

void rnet_hc_reset(RNetHashConfirm *w) {
  if (!w) return;
  const uint32_t mask = w->peer_mask;
  memset(w, 0, sizeof(*w));
  w->peer_mask = mask;
}

void rnet_hc_prime_after(RNetHashConfirm *w, uint32_t tick) {
  if (!w) return;
  // The reset wipes the slots, so the digest is saved first. After priming at 500 the next tick
  // expected is 501, and slot 116 (500 % 128) alone may hold a local digest.
  const bool kept = local_has(w, tick);
  const uint32_t digest = w->local_digest[slot_of(tick)];
  rnet_hc_reset(w);
  w->confirmed_through = tick;
  w->valid = 1;
  if (kept) {
    const uint32_t i = slot_of(tick);
    w->local_tick[i] = tick;
    w->local_digest[i] = digest;
    w->local_present[i] = 1;
  }
}

void rnet_hc_note_local(RNetHashConfirm *w, uint32_t tick, uint32_t digest) {
  if (!w) return;
  uint32_t i = slot_of(tick);
  // Noting a tick again replaces its digest, but a watermark already past that tick does not move
  // back.
  w->local_tick[i] = tick;
  w->local_digest[i] = digest;
  w->local_present[i] = 1;
  advance(w);
}

void rnet_hc_note_peer(RNetHashConfirm *w, uint32_t tick, uint32_t digest) {
  if (!w) return;
  uint32_t i = slot_of(tick);
  w->peer_tick[i] = tick;
  w->peer_digest[i] = digest;
  w->peer_present[i] = 1;
  // A disagreement left in this slot by an earlier aggregation must not block a digest noted
  // directly.
  w->agg_disagree[i] = 0;
  advance(w);
}

void rnet_hc_set_peer_mask(RNetHashConfirm *w, uint32_t mask) {
  if (w) w->peer_mask = mask & 0xFFu;
}

uint32_t rnet_hc_peer_mask(const RNetHashConfirm *w) { return w ? w->peer_mask : 0; }

void rnet_hc_note_peer_from(RNetHashConfirm *w, int seat, uint32_t tick, uint32_t digest) {
  if (!w) return;
  const uint32_t mask = w->peer_mask & 0xFFu;
  if (mask == 0) {
    rnet_hc_note_peer(w, tick, digest);
    return;
  }
  if (seat < 0 || seat > 7 || !((mask >> seat) & 1)) return;
  uint32_t i = slot_of(tick);
  if (w->agg_tick[i] != tick || w->agg_answered[i] == 0) {
    w->agg_tick[i] = tick;
    w->agg_answered[i] = 0;
    // The slot's seat digests will now belong to another tick; dropping the old peer digest keeps
    // rnet_hc_peek_mismatch from mixing the two.
    if (w->peer_tick[i] != tick) w->peer_present[i] = 0;
  }
  w->agg_digest[i][seat] = digest;
  w->agg_answered[i] |= (uint8_t)(1u << seat);
  // The answered bits stay set after the last seat, so a seat that sends the same tick again has
  // its new digest compared at once.
  if ((w->agg_answered[i] & mask) != mask) return;
  // The mask is not 0 here, which __builtin_ctz requires; mask 6 (seats 1 and 2) gives 1.
  int lowest = __builtin_ctz(mask);
  uint32_t chosen = w->agg_digest[i][lowest];
  uint8_t disagree = 0;
  for (int s = 0; s < 8; s++)
    if ((mask >> s) & 1 && w->agg_digest[i][s] != chosen) disagree = 1;
  w->peer_tick[i] = tick;
  w->peer_digest[i] = chosen;
  w->peer_present[i] = 1;
  w->agg_disagree[i] = disagree;
  advance(w);
}

// A result of 0 can also mean confirmed through tick 0; rnet_hc_confirm_through tells the two
// apart.
uint32_t rnet_hc_resolved_through(const RNetHashConfirm *w) { return w && w->valid ? w->confirmed_through : 0; }

bool rnet_hc_confirm_through(const RNetHashConfirm *w, uint32_t tick) {
  return w && w->valid && w->confirmed_through >= tick;
}

bool rnet_hc_local_digest(const RNetHashConfirm *w, uint32_t tick, uint32_t *out) {
  if (!w || !local_has(w, tick)) return false;
  if (out) *out = w->local_digest[slot_of(tick)];
  return true;
}

bool rnet_hc_peer_digest(const RNetHashConfirm *w, uint32_t tick, uint32_t *out) {
  if (!w || !peer_has(w, tick)) return false;
  if (out) *out = w->peer_digest[slot_of(tick)];
  return true;
}

bool rnet_hc_peek_mismatch(const RNetHashConfirm *w, uint32_t *tick, uint32_t *local, uint32_t *peer) {
  uint32_t t;
  if (!w || !next_tick(w, &t) || !local_has(w, t) || !peer_has(w, t) || matched(w, t)) return false;
  const uint32_t i = slot_of(t);
  uint32_t theirs = w->peer_digest[i];
  // The stored peer digest is the lowest seat's and may equal the local one. With local A, seat 0
  // at A and seat 1 at B, the digest to report is B.
  if (w->agg_disagree[i]) {
    const uint32_t mask = w->peer_mask & 0xFFu;
    for (int s = 0; s < 8; s++)
      if ((mask >> s) & 1 && w->agg_digest[i][s] != w->local_digest[i]) {
        theirs = w->agg_digest[i][s];
        break;
      }
  }
  if (tick) *tick = t;
  if (local) *local = w->local_digest[i];
  if (peer) *peer = theirs;
  return true;
}

bool rnet_hc_agreed_before(const RNetHashConfirm *w, uint32_t before, uint32_t *out) {
  if (!w || !out) return false;
  const bool floor = w->valid && w->confirmed_through != kAllOnes && w->confirmed_through < before;
  // With before at 300 and the watermark at 290, ticks 299 down to 291 are tried, then 290 is the
  // answer. The bound k <= before keeps the subtraction from wrapping below tick 0.
  for (uint32_t k = 1; k <= RNET_HC_TICKS && k <= before; k++) {
    const uint32_t t = before - k;
    if (floor && t <= w->confirmed_through) break;
    if (matched(w, t)) {
      *out = t;
      return true;
    }
  }
  if (!floor) return false;
  *out = w->confirmed_through;
  return true;
}

bool rnet_hc_heal_stale_gap(RNetHashConfirm *w) {
  if (!w || !w->valid || w->confirmed_through == kAllOnes) return false;
  const uint32_t next = w->confirmed_through + 1;
  // With one digest present the other may still arrive, so that is not a stale gap.
  if (local_has(w, next) || peer_has(w, next)) return false;
  bool any = false;
  uint32_t highest = 0;
  for (uint32_t i = 0; i < RNET_HC_TICKS; i++) {
    const uint32_t t = w->local_tick[i];
    if (!w->local_present[i] || !w->peer_present[i] || w->peer_tick[i] != t || t <= w->confirmed_through) continue;
    if (w->local_digest[i] != w->peer_digest[i] || w->agg_disagree[i]) return false;
    if (!any || t > highest) highest = t;
    any = true;
  }
  if (!any) return false;
  // With the watermark at 100, nothing for 101 and matches at 105 and 110, it becomes 110. There
  // is no need to call advance, as no tick above the highest has both digests.
  w->confirmed_through = highest;
  return true;
}
