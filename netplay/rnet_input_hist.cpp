/*
 * Keeps recent input rows per seat in a ring indexed by tick modulo RNET_IH_TICKS, and makes up
 * rows for ticks whose input is not there. Real rows enter through put or promote; invented ones
 * are built from the newest earlier row or the seat's neutral row and stored in the same ring.
 * Writing a tick replaces whatever its slot held, so readers compare the stored tick with the one
 * they want. Reset must run first, as it sets the seat count that the other calls check.
 */
#include "netplay/rnet_input_hist.h"

#include <cstring>

namespace {

bool seat_ok(const RNetInputHistory *h, int seat) { return h && seat >= 0 && (uint32_t)seat < h->slot_count; }

// Does no range check; callers test seat_ok first.
RNetInputRow &slot_of(RNetInputHistory *h, int seat, uint32_t tick) { return h->rows[seat][tick % RNET_IH_TICKS]; }

// The newest present row of the ticks before tick, looking back over at
// most min(tick, 127) ticks; null when none holds its own tick any more.
const RNetInputRow *newest_before(const RNetInputHistory *h, int seat, uint32_t tick) {
  // Stops at tick 0 so that tick - i cannot wrap, and one short of a full ring, where the slot
  // would be the tick's own.
  uint32_t back = tick < RNET_IH_TICKS - 1 ? tick : RNET_IH_TICKS - 1;
  for (uint32_t i = 1; i <= back; i++) {
    const RNetInputRow &row = h->rows[seat][(tick - i) % RNET_IH_TICKS];
    if (row.present && row.tick == tick - i) return &row;
  }
  return nullptr;
}

// Writes the invented row of the tick and counts it.
int invent(RNetInputHistory *h, int seat, uint32_t tick, const RNetInputRow &made, RNetInputRow *out) {
  RNetInputRow &row = slot_of(h, seat, tick);
  row = made;
  // made still carries the tick of the row it was copied from, or 0 from a neutral row.
  row.tick = tick;
  row.invented = 1;
  row.present = 1;
  memset(row.zero, 0, sizeof(row.zero));
  h->invented_count++;
  if (out) *out = row;
  return 1;
}

RNetInputRow from_neutral(const RNetNeutralRow &n) {
  RNetInputRow row = {};
  row.buttons = n.buttons;
  row.stick_x = n.stick_x;
  row.stick_y = n.stick_y;
  memcpy(row.extra, n.extra, sizeof(row.extra));
  return row;
}

}  // namespace

void rnet_ih_reset(RNetInputHistory *h, int slots) {
  if (!h) return;
  memset(h, 0, sizeof(*h));
  h->slot_count = slots < 1 ? 1u : slots > RNET_RB_SEATS ? (uint32_t)RNET_RB_SEATS : (uint32_t)slots;
  // Must follow the memset, which would clear it; seats beyond slot_count are covered too.
  for (RNetNeutralRow &n : h->neutral) n.buttons = 0xFFFF;
}

int rnet_ih_set_neutral(RNetInputHistory *h, int seat, const RNetInputRow *row) {
  if (!h || !row || seat < 0 || seat >= RNET_RB_SEATS) return 0;
  RNetNeutralRow &n = h->neutral[seat];
  n.buttons = row->buttons;
  n.stick_x = row->stick_x;
  n.stick_y = row->stick_y;
  memcpy(n.extra, row->extra, sizeof(n.extra));
  return 1;
}

int rnet_ih_put(RNetInputHistory *h, int seat, const RNetInputRow *row) {
  if (!seat_ok(h, seat) || !row || !row->present) return 0;
  slot_of(h, seat, row->tick) = *row;
  return 1;
}

int rnet_ih_get(const RNetInputHistory *h, int seat, uint32_t tick, RNetInputRow *out) {
  if (!seat_ok(h, seat)) return 0;
  const RNetInputRow &row = h->rows[seat][tick % RNET_IH_TICKS];
  // The slot may hold a row from another turn of the ring, so present alone is not enough.
  if (!row.present || row.tick != tick) return 0;
  if (out) *out = row;
  return 1;
}

int rnet_ih_promote(RNetInputHistory *h, int seat, const RNetInputRow *row) {
  if (!seat_ok(h, seat) || !row || !row->present) return 0;
  RNetInputRow &slot = slot_of(h, seat, row->tick);
  slot = *row;
  slot.invented = 0;
  slot.present = 1;
  h->promoted_count++;
  return 1;
}

int rnet_ih_invent_hold_last(RNetInputHistory *h, int seat, uint32_t tick, RNetInputRow *out) {
  if (!seat_ok(h, seat)) return 0;
  const RNetInputRow *last = newest_before(h, seat, tick);
  // The held row may itself be invented, so a gap of several ticks keeps repeating the last input.
  return invent(h, seat, tick, last ? *last : from_neutral(h->neutral[seat]), out);
}

int rnet_ih_invent_idle(RNetInputHistory *h, int seat, uint32_t tick, RNetInputRow *out) {
  if (!seat_ok(h, seat)) return 0;
  const RNetInputRow *last = newest_before(h, seat, tick);
  RNetInputRow made = from_neutral(h->neutral[seat]);
  // Only extra[0] carries over from the last row; buttons and sticks go back to neutral.
  if (last) made.extra[0] = last->extra[0];
  return invent(h, seat, tick, made, out);
}

void rnet_ih_frame_to_contract(const RNetInputRow *row, RNetContractFrame *out) {
  if (!out) return;
  // Done before the null test, so a null row yields an all-zero frame.
  memset(out, 0, sizeof(*out));
  if (!row) return;
  out->tick = row->tick;
  out->buttons = row->buttons;
  out->stick_x = row->stick_x;
  out->stick_y = row->stick_y;
  out->invented = row->invented ? 1 : 0;
}
