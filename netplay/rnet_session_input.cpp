// Input exchange: received rows and confirmations, and the reads of the
// rings. Sending bundles and admitting ticks are not built yet.
#include <cstring>

#include "netplay/rnet_session.h"
#include "netplay/rnet_session_internal.h"

namespace {

// The ring a slot's rows live in: 0 for the local seat, 1 + slot otherwise.
const RNetInputRing *ring_of(const RNetSession *s, int slot) {
  return slot == s->config.local_slot ? &s->rings[0] : &s->rings[1 + slot];
}

// Newest tick held in a ring; false when it holds nothing.
bool newest_held(const RNetInputRing *ring, uint32_t *tick) {
  bool any = false;
  uint32_t best = 0;
  for (const RNetWireRow &row : ring->rows) {
    if (row.valid && (!any || row.tick > best)) best = row.tick;
    any = any || row.valid;
  }
  *tick = best;
  return any;
}

// Whether a received row of slot lies in the acceptance window of a running
// session. *count is set when the refusal counts as a dropped row.
bool row_in_window(const RNetSession *s, int slot, uint32_t tick, bool *count) {
  const uint32_t sim = s->sim_tick;
  const uint32_t delay = s->delay;
  *count = false;
  if (s->config.host_authority) {
    if (slot == 0 && !s->is_host) {
      if (tick < sim) return false;
      *count = tick > sim + 127;
      return !*count;
    }
    *count = (sim >= 112 && tick < sim - 111) || tick > sim + delay + 16;
    return !*count;
  }
  const uint32_t r = s->config.admission_margin;
  const uint32_t top = sim + delay + r + 8;
  if (!((sim > r + 8 && tick < sim - (r + 8)) || tick > top)) return true;
  // Outside the window: only a row newer than every held one, not beyond the
  // top and not more than 64 behind, is kept (a peer catching up after a gap).
  uint32_t newest = 0;
  if (newest_held(&s->rings[1 + slot], &newest) && tick <= newest) return false;
  return tick <= top && !(sim > 64 && tick < sim - 64);
}

}  // namespace

const char *rnet_admit_stall_name(uint32_t code) {
  static const char *const kNames[] = {"ok",     "not_running",      "state_xfer",        "sim_mismatch",
                                       "desync", "wait_local_input", "wait_remote_input", "wait_confirm"};
  return code < sizeof(kNames) / sizeof(kNames[0]) ? kNames[code] : "unknown";
}

void rnet_session_input_seed_neutral(RNetSession *s) {
  for (uint32_t tick = 0; tick < s->delay; tick++) {
    if (rnet_ring_get(&s->rings[0], tick, nullptr)) continue;
    RNetWireRow row;
    memset(&row, 0, sizeof(row));
    row.tick = tick;
    row.valid = 1;
    rnet_ring_store(&s->rings[0], &row);
  }
}

void rnet_session_input_on_input(RNetSession *s, const RNetMsg *m) {
  const int slot = m->slot;
  if (m->wire_gen != s->wire_gen || slot >= s->config.slots || slot == s->config.local_slot) return;
  RNetInputRing *ring = &s->rings[1 + slot];
  const uint64_t now = rnet_session_now(s);
  for (uint32_t i = 0; i < m->row_count; i++) {
    RNetWireRow row = m->rows[i];
    if (s->link_state == RNET_LINK_RUNNING) {
      bool count = false;
      if (!row_in_window(s, slot, row.tick, &count)) {
        if (count) s->input.rows_dropped++;
        continue;
      }
    }
    if (rnet_ring_get(ring, row.tick, nullptr)) continue;  // never overwritten
    row.valid = 1;
    rnet_ring_store(ring, &row);
    if (s->config.slots >= 3 || s->config.host_authority) {
      uint32_t &contiguous = s->input.contiguous[slot];
      for (int step = 0; step < RNET_RING_SIZE && rnet_ring_get(ring, contiguous + 1, nullptr); step++)
        contiguous++;
    }
    s->arrival_ms[slot][row.tick % RNET_RING_SIZE] = now ? now : 1;
    s->arrival_tick[slot][row.tick % RNET_RING_SIZE] = row.tick;
  }
  if (s->config.slots >= 3) {
    const int local = s->config.local_slot;
    if (m->ack_count != s->config.slots || !rnet_session_slot_active(s, slot) || local >= m->ack_count) return;
    uint32_t ack = m->acks[local];
    uint32_t &stored = s->input.slot_ack[slot];
    if (!s->input.ack_known[slot] || (ack != RNET_TICK_NONE && (stored == RNET_TICK_NONE || stored < ack))) {
      stored = ack;
      s->input.ack_known[slot] = 1;
    }
    return;
  }
  if (s->config.host_authority && s->is_host) {
    if (m->ack_tick == RNET_TICK_NONE) return;
    if (!s->input.ack_known[1] || m->ack_tick > s->input.peer_ack) s->input.peer_ack = m->ack_tick;
    s->input.ack_known[1] = 1;
    s->input.slot_ack[1] = s->input.peer_ack;
    return;
  }
  if (m->ack_tick > s->input.peer_ack) s->input.peer_ack = m->ack_tick;
}

void rnet_session_input_on_confirm(RNetSession *s, const RNetMsg *m) {
  const int slot = m->slot;
  if (m->wire_gen != s->wire_gen || slot >= s->config.slots) return;
  const int index = m->confirm_tick % RNET_RING_SIZE;
  RNetSessionConfirm &c = s->confirm;
  c.peer_tick[index][slot] = m->confirm_tick;
  c.peer_hash[index][slot] = m->confirm_hash;
  c.peer_present[index][slot] = 1;
  if (c.prepared[index] && c.local_tick[index] == m->confirm_tick && c.local_hash[index] != m->confirm_hash &&
      !c.desync) {
    c.desync = 1;
    c.desync_tick = m->confirm_tick;
    c.desync_local_hash = c.local_hash[index];
    c.desync_remote_hash = m->confirm_hash;
  }
}

// FIXME: input bundles are not built yet: no input rows are sent.
void rnet_session_input_send_bundle(RNetSession *) {}

// FIXME: admission is not built yet: no tick is admitted.
int rnet_session_try_admit(RNetSession *, uint32_t) { return 0; }

int rnet_session_auth_refresh_local(RNetSession *) { return 0; }

void rnet_session_prime_delay_inputs(RNetSession *, const uint8_t *, int) {}

int rnet_session_prepare_local_tip(RNetSession *, uint32_t) { return 0; }

int rnet_session_peek_input(const RNetSession *s, int slot, uint32_t tick, RNetWireRow *out) {
  if (!s || slot < 0 || slot >= s->config.slots) return 0;
  return rnet_ring_get(ring_of(s, slot), tick, out);
}

int rnet_session_peek_remote_input(const RNetSession *s, int slot, uint32_t tick, RNetWireRow *out) {
  if (!s || slot < 0 || slot >= s->config.slots || slot == s->config.local_slot) return 0;
  if (!rnet_session_slot_active(s, slot)) {
    if (out) {
      memset(out, 0, sizeof(*out));
      out->tick = tick;
      out->valid = 1;
    }
    return 1;
  }
  return rnet_ring_get(&s->rings[1 + slot], tick, out);
}

int rnet_session_remote_tip(const RNetSession *s, int slot, uint32_t *tick_out) {
  if (!s || !rnet_session_slot_active_remote(s, slot)) return 0;
  uint32_t tick = 0;
  if (!newest_held(&s->rings[1 + slot], &tick)) return 0;
  if (tick_out) *tick_out = tick;
  return 1;
}

int64_t rnet_session_remote_arrival_age_ms(const RNetSession *s, int slot, uint32_t tick) {
  if (!s || slot < 0 || slot >= RNET_SLOTS_MAX) return -1;
  const int index = tick % RNET_RING_SIZE;
  if (!s->arrival_ms[slot][index] || s->arrival_tick[slot][index] != tick) return -1;
  uint64_t now = rnet_session_now(s);
  return now >= s->arrival_ms[slot][index] ? (int64_t)(now - s->arrival_ms[slot][index]) : 0;
}

int rnet_session_input_desync(const RNetSession *s, uint32_t *tick, uint32_t *local_hash, uint32_t *remote_hash) {
  if (!s || !s->confirm.desync) return 0;
  if (tick) *tick = s->confirm.desync_tick;
  if (local_hash) *local_hash = s->confirm.desync_local_hash;
  if (remote_hash) *remote_hash = s->confirm.desync_remote_hash;
  return 1;
}
