// Hash confirmation window: the local and the peer state digests of the
// last 128 ticks for one peer seat (or several seats aggregated under a
// peer mask), and the confirmed-through watermark: the highest tick up to
// which every tick's digests matched without a gap. A fixed record with no
// allocation; the rollback driver keeps one per seat.
//
// A tick t is matched when its local and peer slots (t % 128) both hold t,
// the digests are equal and its disagreement byte is clear. While the
// window is not valid nothing is confirmed and the next tick expected is 0.
// Every function takes a null window and then does nothing and returns 0
// or false.
#pragma once

#include <cstdint>

enum { RNET_HC_TICKS = 128 };

struct RNetHashConfirm {
  uint32_t local_tick[RNET_HC_TICKS];
  uint32_t local_digest[RNET_HC_TICKS];
  uint8_t local_present[RNET_HC_TICKS];
  uint32_t peer_tick[RNET_HC_TICKS];
  uint32_t peer_digest[RNET_HC_TICKS];
  uint8_t peer_present[RNET_HC_TICKS];
  uint32_t confirmed_through;
  uint8_t valid;
  uint32_t peer_mask;  // seats aggregated (low 8 bits); survives a reset
  // Aggregation per slot: the tick being answered, who answered, whether
  // they disagree, and each seat's digest.
  uint32_t agg_tick[RNET_HC_TICKS];
  uint8_t agg_answered[RNET_HC_TICKS];
  uint8_t agg_disagree[RNET_HC_TICKS];
  uint32_t agg_digest[RNET_HC_TICKS][8];
};

// Clears everything but the peer mask.
void rnet_hc_reset(RNetHashConfirm *w);
// Reset, then valid and confirmed through the tick; the tick's own local
// digest stays (the state every seat agreed on).
void rnet_hc_prime_after(RNetHashConfirm *w, uint32_t tick);
void rnet_hc_note_local(RNetHashConfirm *w, uint32_t tick, uint32_t digest);
void rnet_hc_note_peer(RNetHashConfirm *w, uint32_t tick, uint32_t digest);
void rnet_hc_set_peer_mask(RNetHashConfirm *w, uint32_t mask);
uint32_t rnet_hc_peer_mask(const RNetHashConfirm *w);
// One seat's digest. With a mask of 0 it is rnet_hc_note_peer; otherwise
// the tick's peer digest is set once every seat of the mask answered (the
// lowest seat's digest, marked as a disagreement when any seat differs).
// Seats outside the mask are ignored.
void rnet_hc_note_peer_from(RNetHashConfirm *w, int seat, uint32_t tick, uint32_t digest);
uint32_t rnet_hc_resolved_through(const RNetHashConfirm *w);  // 0 while not valid
bool rnet_hc_confirm_through(const RNetHashConfirm *w, uint32_t tick);
bool rnet_hc_local_digest(const RNetHashConfirm *w, uint32_t tick, uint32_t *out);
bool rnet_hc_peer_digest(const RNetHashConfirm *w, uint32_t tick, uint32_t *out);
// True when the tick after the watermark has both digests and they do not
// match: its tick, the local digest and the peer digest (with aggregated
// seats, the first seat's digest that differs from the local one).
bool rnet_hc_peek_mismatch(const RNetHashConfirm *w, uint32_t *tick, uint32_t *local, uint32_t *peer);
// The newest tick before 'before' whose local and peer digests match (the
// watermark, when valid and lower, counts as matched); false when none is
// known.
bool rnet_hc_agreed_before(const RNetHashConfirm *w, uint32_t before, uint32_t *out);
// When the tick after the watermark was never digested on either side, the
// watermark jumps to the highest later tick digested on both sides, unless
// any such tick disagrees. True when it moved.
bool rnet_hc_heal_stale_gap(RNetHashConfirm *w);
