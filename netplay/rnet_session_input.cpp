// Input exchange: redundant input bundles with acknowledgements, received
// rows, input-hash confirmations, admission of a tick (delay-based, or with
// the host merging every seat's input), and the reads of the rings.
#include <cstdlib>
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
  // Up to the newest row a peer sends, and back to 64 ticks behind: a row
  // that comes after newer ones (its datagram overtaken, or lost and sent
  // again) is one a rollback peer ran on a prediction and must compare.
  const uint32_t top = sim + delay + s->config.admission_margin + 8;
  return tick <= top && !(sim > 64 && tick < sim - 64);
}


constexpr uint64_t kBundleThrottleMs = 8;
constexpr uint64_t kConfirmResendMs = 3;
constexpr uint64_t kDesyncConfirmEveryMs = 100;
constexpr uint32_t kResendSpan = 64;      // ticks a bundle reaches back
constexpr uint32_t kResendSpanAuthHost = 120;
constexpr uint32_t kCarryJumpAfter = 64;  // ticks past the carry that restart it
constexpr int kCarryJumpChanges = 3;      // further changes that skip to the newest row

uint64_t stamp(uint64_t now) { return now ? now : 1; }
uint64_t elapsed(uint64_t now, uint64_t then) { return now >= then ? now - then : 0; }

bool auth_guest(const RNetSession *s) { return s->config.host_authority && !s->is_host; }

RNetWireRow neutral_row(uint32_t tick) {
  RNetWireRow row;
  memset(&row, 0, sizeof(row));
  row.tick = tick;
  row.valid = 1;
  return row;
}

// The local seat's input for a tick as the game gives it: length cut to 32,
// the bytes beyond it zero.
RNetWireRow sample_row(RNetSession *s, uint32_t sample_tick, uint32_t row_tick) {
  RNetWireRow row = neutral_row(row_tick);
  s->hooks.sample_local(sample_tick, &row, s->hooks.user);
  if (row.len > RNET_PAYLOAD_MAX) row.len = RNET_PAYLOAD_MAX;
  memset(row.payload + row.len, 0, sizeof(row.payload) - row.len);
  row.tick = row_tick;
  row.valid = 1;
  return row;
}

bool same_payload(const RNetWireRow &a, const RNetWireRow &b) {
  return a.len == b.len && memcmp(a.payload, b.payload, a.len) == 0;
}

// RNET_TEST_INPUT_LOSS_PCT (read once, 0..90): input datagrams dropped on
// purpose by a process-wide generator; -1 when unset.
int test_loss_pct(void) {
  static const int pct = [] {
    const char *text = getenv("RNET_TEST_INPUT_LOSS_PCT");
    if (!text || !*text) return -1;
    long v = strtol(text, nullptr, 10);
    return (int)(v < 0 ? 0 : v > 90 ? 90 : v);
  }();
  return pct;
}

bool test_loss_drops(void) {
  static uint32_t x = 625341585u;
  int pct = test_loss_pct();
  if (pct < 0) return false;
  x = x * 1664525u + 1013904223u;
  return (int)((x >> 16) % 100) < pct;
}

// The newest tick a bundle carries.
uint32_t bundle_newest(const RNetSession *s) {
  uint32_t newest = s->sim_tick + s->delay;
  // A host-authority guest may have pre-sent a changed input a tick or two ahead.
  if (auth_guest(s)) {
    for (uint32_t ahead = 2; ahead >= 1; ahead--)
      if (rnet_ring_get(&s->rings[0], newest + ahead, nullptr)) return newest + ahead;
  }
  return newest;
}

// The first tick a bundle carries: what the peers have not acknowledged,
// never more than 64 (host-authority host: 120) ticks back, and always the
// last depth rows.
uint32_t bundle_first(const RNetSession *s, uint32_t newest, uint32_t base) {
  const bool auth_host = s->config.host_authority && s->is_host;
  const uint32_t span = auth_host ? kResendSpanAuthHost : kResendSpan;
  uint32_t first = base;
  if (s->config.slots == 2) {
    if (auth_host && !s->input.ack_known[1])
      first = 0;
    else if (s->input.peer_ack < newest)
      first = s->input.peer_ack + 1;
  } else {
    bool any = false;
    uint32_t lowest = 0;
    for (int slot = 0; slot < s->config.slots; slot++) {
      if (!rnet_session_slot_active_remote(s, slot)) continue;
      // No acknowledgement yet, or one of "nothing held" (all ones), asks from 0.
      uint32_t from = s->input.ack_known[slot] ? s->input.slot_ack[slot] + 1 : 0;
      if (!any || from < lowest) lowest = from;
      any = true;
    }
    if (any) first = lowest;
  }
  const uint32_t floor = newest + 1 > span ? newest + 1 - span : 0;
  if (first < floor) first = floor;
  return first < base ? first : base;
}

void send_bundle(RNetSession *s, bool even_when_busy) {
  if (s->observer || s->link_state != RNET_LINK_RUNNING || s->input_suppress) return;
  if (s->state.busy && !even_when_busy) return;
  const uint64_t now = rnet_session_now(s);
  const uint32_t newest = bundle_newest(s);
  if (s->bundle_sent && s->last_bundle_newest == newest && elapsed(now, s->last_bundle_ms) < kBundleThrottleMs)
    return;
  const uint32_t margin = s->config.admission_margin ? s->config.admission_margin : 1;
  const uint32_t depth = margin > (uint32_t)s->delay + 1 ? margin : (uint32_t)s->delay + 1;
  const uint32_t base = newest + 1 >= depth ? newest + 1 - depth : 0;
  const uint32_t first = bundle_first(s, newest, base);

  uint32_t ack_tick;
  if (auth_guest(s))
    ack_tick = s->input.contiguous[0];
  else
    ack_tick = rnet_ring_highest_valid(ring_of(s, (s->config.local_slot + 1) % s->config.slots));
  uint32_t acks[RNET_SLOTS_MAX];
  const int ack_count = s->config.slots >= 3 ? s->config.slots : 0;
  for (int slot = 0; slot < ack_count; slot++) acks[slot] = s->input.contiguous[slot];

  RNetWireRow rows[RNET_INPUT_ROWS_MAX];
  int count = 0;
  bool sent = false;
  uint8_t buf[RNET_DATAGRAM_MAX];
  auto flush = [&] {
    if (!count) return;
    int len = ack_count ? rnet_proto_encode_input_acks(buf, sizeof(buf), s->config.protocol_tag,
                                                       s->config.session_id, s->wire_slot, s->wire_gen, ack_tick,
                                                       rows, count, acks, ack_count)
                        : rnet_proto_encode_input(buf, sizeof(buf), s->config.protocol_tag, s->config.session_id,
                                                  s->wire_slot, s->wire_gen, ack_tick, rows, count);
    if (len > 0) {
      if (!test_loss_drops()) rnet_session_send_raw(s, buf, len);
      s->input_sends++;
      sent = true;
    }
    count = 0;
  };
  for (uint32_t tick = first;; tick++) {
    if (rnet_ring_get(&s->rings[0], tick, &rows[count])) {
      if (tick + depth <= newest) s->input.resend_rows++;
      if (++count == RNET_INPUT_ROWS_MAX) flush();
    }
    if (tick == newest) break;
  }
  flush();
  if (sent) {
    s->last_bundle_ms = stamp(now);
    s->last_bundle_newest = newest;
    s->bundle_sent = 1;
  }
}

// Stores the local row of a tick unless one is held; 1 when it stored.
bool store_local(RNetSession *s, const RNetWireRow &row) {
  if (rnet_ring_get(&s->rings[0], row.tick, nullptr)) return false;
  rnet_ring_store(&s->rings[0], &row);
  return true;
}

// Every seat's row of a tick (inactive seats neutral); false when an active
// seat's row is missing.
bool assemble_rows(const RNetSession *s, uint32_t tick, RNetWireRow rows[RNET_SLOTS_MAX]) {
  for (int slot = 0; slot < s->config.slots; slot++) {
    if (!rnet_session_slot_active(s, slot)) {
      rows[slot] = neutral_row(tick);
    } else if (!rnet_ring_get(ring_of(s, slot), tick, &rows[slot])) {
      return false;
    }
  }
  return true;
}

// The tick whose hash the test seam spoils, and the pattern it uses.
bool s_hash_fault_on;
uint16_t s_hash_fault_gen;
uint32_t s_hash_fault_tick;
constexpr uint32_t kHashFaultPattern = 0x5A5AC3C3u;

// FNV-1a over the tick, then per seat its length (at most 32), a zero byte
// and its payload.
uint32_t input_hash(const RNetSession *s, uint32_t tick, const RNetWireRow *rows, int slots) {
  uint8_t bytes[4 + RNET_SLOTS_MAX * (2 + RNET_PAYLOAD_MAX)];
  size_t n = 0;
  for (int i = 0; i < 4; i++) bytes[n++] = (uint8_t)(tick >> (8 * i));
  for (int slot = 0; slot < slots; slot++) {
    const size_t len = rows[slot].len < (size_t)RNET_PAYLOAD_MAX ? rows[slot].len : (size_t)RNET_PAYLOAD_MAX;
    bytes[n++] = (uint8_t)len;
    bytes[n++] = 0;
    memcpy(bytes + n, rows[slot].payload, len);
    n += len;
  }
  const uint32_t hash = rnet_proto_checksum(bytes, n);
  // The test fault spoils one tick's hash until the session resynchronises.
  const bool fault = s_hash_fault_on && tick == s_hash_fault_tick && s->wire_gen == s_hash_fault_gen;
  return fault ? hash ^ kHashFaultPattern : hash;
}

void record_desync(RNetSession *s, uint32_t tick, uint32_t local_hash, uint32_t remote_hash) {
  RNetSessionConfirm &c = s->confirm;
  if (c.desync) return;
  c.desync = 1;
  c.desync_tick = tick;
  c.desync_local_hash = local_hash;
  c.desync_remote_hash = remote_hash;
}

bool prepared(const RNetSession *s, uint32_t tick) {
  const int index = tick % RNET_RING_SIZE;
  return s->confirm.prepared[index] && s->confirm.local_tick[index] == tick;
}

void send_confirm(RNetSession *s, uint32_t tick) {
  const int index = tick % RNET_RING_SIZE;
  const uint64_t now = rnet_session_now(s);
  if (s->confirm.sent_ms[index] && elapsed(now, s->confirm.sent_ms[index]) < kConfirmResendMs) return;
  uint8_t buf[RNET_SHORT_DATAGRAM];
  int len = rnet_proto_encode_input_confirm(buf, sizeof(buf), s->config.protocol_tag, s->config.session_id,
                                            s->wire_slot, s->wire_gen, tick, s->confirm.local_hash[index]);
  if (len > 0) rnet_session_send_raw(s, buf, len);
  s->confirm.sent_ms[index] = stamp(now);
}

// Hashes the tick's rows and tells the peers; false when a row is missing.
// A peer that confirmed the tick with another hash records the desync; our
// confirmation still goes out, so that the peer records it too.
bool prepare_confirm(RNetSession *s, uint32_t tick) {
  RNetWireRow rows[RNET_SLOTS_MAX];
  if (!assemble_rows(s, tick, rows)) return false;
  RNetSessionConfirm &c = s->confirm;
  const int index = tick % RNET_RING_SIZE;
  const uint32_t hash = input_hash(s, tick, rows, s->config.slots);
  if (prepared(s, tick) && c.local_hash[index] != hash) {
    // Held rows are never replaced, so only a fault gets here.
    record_desync(s, tick, c.local_hash[index], hash);
    return true;
  }
  if (!prepared(s, tick)) c.sent_ms[index] = 0;
  c.local_tick[index] = tick;
  c.local_hash[index] = hash;
  c.prepared[index] = 1;
  for (int slot = 0; slot < s->config.slots; slot++) {
    if (!rnet_session_slot_active_remote(s, slot) || !c.peer_present[index][slot] ||
        c.peer_tick[index][slot] != tick || c.peer_hash[index][slot] == hash)
      continue;
    record_desync(s, tick, hash, c.peer_hash[index][slot]);
    break;
  }
  send_confirm(s, tick);
  return true;
}

// Re-sends recent confirmations and prepares the ones the rows now allow.
void refresh_confirm_window(RNetSession *s, uint32_t tick) {
  uint32_t span = (uint32_t)s->config.admission_margin + s->delay;
  if (span < 8) span = 8;
  if (span > 56) span = 56;
  const uint32_t window = span + 8;
  const uint32_t from = tick > window ? tick - window : 0;
  const uint32_t to = tick + s->delay > from ? tick + s->delay : from;
  for (uint32_t t = from;; t++) {
    if (prepared(s, t))
      send_confirm(s, t);
    else
      prepare_confirm(s, t);
    if (t == to) break;
  }
}

bool all_confirmed(const RNetSession *s, uint32_t tick, uint32_t hash) {
  const int index = tick % RNET_RING_SIZE;
  for (int slot = 0; slot < s->config.slots; slot++) {
    if (!rnet_session_slot_active_remote(s, slot) || (s->vanished_mask >> slot & 1)) continue;
    if (!s->confirm.peer_present[index][slot] || s->confirm.peer_tick[index][slot] != tick ||
        s->confirm.peer_hash[index][slot] != hash)
      return false;
  }
  return true;
}

int stall(RNetSession *s, uint32_t reason) {
  RNetAdmitStats &a = s->admit;
  a.stall_reason = reason;
  if (a.consecutive_stalls == 0) a.stall_streaks++;
  a.consecutive_stalls++;
  const uint64_t now = rnet_session_now(s);
  if (!a.stall_start_ms) a.stall_start_ms = stamp(now);
  a.stall_ms = (uint32_t)elapsed(now, a.stall_start_ms);
  if (a.stall_ms > a.stall_max_ms) a.stall_max_ms = a.stall_ms;
  return 0;
}

int admitted(RNetSession *s) {
  RNetAdmitStats &a = s->admit;
  a.stall_start_ms = 0;
  a.stall_ms = 0;
  a.stall_reason = RNET_STALL_OK;
  a.consecutive_stalls = 0;
  a.admits++;
  return 1;
}

// The local row of tick + delay, sampled when the ring lacks it.
void sample_ahead(RNetSession *s, uint32_t tick) {
  if (s->observer) return;
  const uint32_t ahead = tick + s->delay;
  if (!rnet_ring_get(&s->rings[0], ahead, nullptr)) store_local(s, sample_row(s, tick, ahead));
  send_bundle(s, false);
}

// Host authority, guest: the host's combined row of the tick gives every
// seat's row.
int admit_auth_guest(RNetSession *s, uint32_t tick) {
  sample_ahead(s, tick);
  RNetWireRow host;
  if (!rnet_ring_get(&s->rings[1], tick, &host) || host.len == 0) return stall(s, RNET_STALL_WAIT_REMOTE);
  const uint32_t n = host.payload[0];
  if (n * s->config.slots + 1 != host.len) return stall(s, RNET_STALL_DESYNC);
  RNetWireRow rows[RNET_SLOTS_MAX];
  for (int slot = 0; slot < s->config.slots; slot++) {
    rows[slot] = neutral_row(tick);
    rows[slot].len = (uint16_t)n;
    memcpy(rows[slot].payload, host.payload + 1 + slot * n, n);
  }
  s->hooks.publish(tick, rows, s->config.slots, s->hooks.user);
  return admitted(s);
}

// Host authority, host: the row a remote seat plays this tick. Every change
// of its input lasts at least one tick; a seat far behind skips to its
// newest row.
const RNetWireRow *auth_carry(RNetSession *s, int slot) {
  RNetSessionInput &in = s->input;
  const RNetInputRing *ring = &s->rings[1 + slot];
  uint32_t newest = 0;
  if (!newest_held(ring, &newest)) return in.has_carry[slot] ? &in.carry[slot] : nullptr;
  if (!in.has_carry[slot] || newest < in.carry_tick[slot] || newest > in.carry_tick[slot] + kCarryJumpAfter) {
    rnet_ring_get(ring, newest, &in.carry[slot]);
    in.carry_tick[slot] = newest;
    in.has_carry[slot] = 1;
    return &in.carry[slot];
  }
  RNetWireRow first_change, previous = in.carry[slot], row;
  bool changed = false;
  int further = 0;
  for (uint32_t t = in.carry_tick[slot] + 1; t <= newest; t++) {
    if (!rnet_ring_get(ring, t, &row)) continue;
    if (!changed && !same_payload(row, in.carry[slot])) {
      first_change = row;
      changed = true;
    } else if (changed && !same_payload(row, previous)) {
      further++;
    }
    previous = row;
  }
  if (!changed) {
    in.carry_tick[slot] = newest;
  } else if (further < kCarryJumpChanges) {
    in.carry[slot] = first_change;
    in.carry_tick[slot] = first_change.tick;
  } else {
    rnet_ring_get(ring, newest, &in.carry[slot]);
    in.carry_tick[slot] = newest;
    in.input_jumps++;
  }
  return &in.carry[slot];
}

int admit_auth_host(RNetSession *s, uint32_t tick) {
  const int slots = s->config.slots;
  const RNetWireRow own = sample_row(s, tick, tick);
  uint32_t n = own.len;
  if (n == 0 || n * slots > 31) n = 31 / slots;
  RNetWireRow rows[RNET_SLOTS_MAX];
  RNetWireRow combined = neutral_row(tick);
  combined.len = (uint16_t)(n * slots + 1);
  combined.payload[0] = (uint8_t)n;
  for (int slot = 0; slot < slots; slot++) {
    const RNetWireRow *source = nullptr;
    if (slot == 0)
      source = &own;
    else if (rnet_session_slot_active(s, slot))
      source = auth_carry(s, slot);
    rows[slot] = neutral_row(tick);
    rows[slot].len = (uint16_t)n;
    if (source) memcpy(rows[slot].payload, source->payload, n);
    memcpy(combined.payload + 1 + slot * n, rows[slot].payload, n);
  }
  rnet_ring_store(&s->rings[0], &combined);
  send_bundle(s, false);
  s->hooks.publish(tick, rows, slots, s->hooks.user);
  return admitted(s);
}

}  // namespace

const char *rnet_admit_stall_name(uint32_t code) {
  static const char *const kNames[] = {"ok",     "not_running",      "state_xfer",        "sim_mismatch",
                                       "desync", "wait_local_input", "wait_remote_input", "wait_confirm"};
  return code < sizeof(kNames) / sizeof(kNames[0]) ? kNames[code] : "unknown";
}

void rnet_session_input_seed_neutral(RNetSession *s) {
  for (uint32_t tick = 0; tick < s->delay; tick++) store_local(s, neutral_row(tick));
}

void rnet_session_input_on_input(RNetSession *s, const RNetMsg *m) {
  const int slot = m->slot;
  if (m->wire_gen != s->wire_gen || slot >= s->config.slots || slot == s->config.local_slot) return;
  RNetInputRing *ring = &s->rings[1 + slot];
  const uint64_t now = rnet_session_now(s);
  const bool host_rows = auth_guest(s) && slot == 0;
  if (host_rows) {
    // Rows below the simulation tick are never needed again: they count as
    // held, so the acknowledgement moves on after a resynchronisation that
    // restarted the ticks there.
    uint32_t &held = s->input.contiguous[0];
    if (s->sim_tick && (held == RNET_TICK_NONE || held + 1 < s->sim_tick)) held = s->sim_tick - 1;
  }
  for (uint32_t i = 0; i < m->row_count; i++) {
    RNetWireRow row = m->rows[i];
    if (host_rows) {
      RNetSessionInput &in = s->input;
      if (!in.host_seen_valid || in.host_seen_gen != s->wire_gen || row.tick > in.host_seen) {
        in.host_seen = row.tick;
        in.host_seen_gen = s->wire_gen;
        in.host_seen_valid = 1;
      }
    }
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
      if (ack != stored) s->input.ack_ms[slot] = now ? now : 1;
      stored = ack;
      s->input.ack_known[slot] = 1;
    }
    return;
  }
  if (s->config.host_authority && s->is_host) {
    if (m->ack_tick == RNET_TICK_NONE) return;
    if (!s->input.ack_known[1] || m->ack_tick > s->input.peer_ack) {
      s->input.peer_ack = m->ack_tick;
      s->input.ack_ms[slot] = now ? now : 1;
    }
    s->input.ack_known[1] = 1;
    s->input.slot_ack[1] = s->input.peer_ack;
    return;
  }
  if (m->ack_tick > s->input.peer_ack) {
    s->input.peer_ack = m->ack_tick;
    s->input.ack_ms[slot] = now ? now : 1;
  }
}

void rnet_session_input_on_confirm(RNetSession *s, const RNetMsg *m) {
  const int slot = m->slot;
  if (m->wire_gen != s->wire_gen || slot >= s->config.slots) return;
  const int index = m->confirm_tick % RNET_RING_SIZE;
  RNetSessionConfirm &c = s->confirm;
  c.peer_tick[index][slot] = m->confirm_tick;
  c.peer_hash[index][slot] = m->confirm_hash;
  c.peer_present[index][slot] = 1;
  if (prepared(s, m->confirm_tick) && c.local_hash[index] != m->confirm_hash)
    record_desync(s, m->confirm_tick, c.local_hash[index], m->confirm_hash);
}

void rnet_session_input_on_digest(RNetSession *s, const RNetMsg *m) {
  const int slot = m->slot;
  if (m->wire_gen != s->wire_gen || slot >= s->config.slots || slot == s->config.local_slot) return;
  const int index = m->confirm_tick % RNET_RING_SIZE;
  RNetSessionConfirm &c = s->confirm;
  c.digest_tick[index][slot] = m->confirm_tick;
  c.digest[index][slot] = m->confirm_hash;
  c.digest_present[index][slot] = 1;
  if (m->digest_flags & 1) c.digest_alarm_mask |= 1u << slot;
}

void rnet_session_input_send_bundle(RNetSession *s) {
  send_bundle(s, false);
  // While a desync is recorded no tick is admitted; the confirmation of its
  // tick goes out again now and then, so that one lost datagram cannot keep
  // a peer from learning of it.
  const RNetSessionConfirm &c = s->confirm;
  const int index = c.desync_tick % RNET_RING_SIZE;
  if (!c.desync || !prepared(s, c.desync_tick) ||
      (c.sent_ms[index] && elapsed(rnet_session_now(s), c.sent_ms[index]) < kDesyncConfirmEveryMs))
    return;
  send_confirm(s, c.desync_tick);
}

int rnet_session_try_admit(RNetSession *s, uint32_t tick) {
  if (!s) return 0;
  if (s->link_state != RNET_LINK_RUNNING || rnet_session_profiles_blocking(s)) return stall(s, RNET_STALL_NOT_RUNNING);
  if (s->state.busy && (rnet_session_state_transfer_active(s) || s->state.probe.active))
    return stall(s, RNET_STALL_STATE_XFER);
  if (tick != s->sim_tick) return stall(s, RNET_STALL_SIM_MISMATCH);
  if (s->confirm.desync) return stall(s, RNET_STALL_DESYNC);
  if (s->config.host_authority && s->config.slots <= 7)
    return s->is_host ? admit_auth_host(s, tick) : admit_auth_guest(s, tick);

  sample_ahead(s, tick);
  refresh_confirm_window(s, tick);
  if (!s->observer && !rnet_ring_get(&s->rings[0], tick, nullptr)) {
    send_bundle(s, false);
    return stall(s, RNET_STALL_WAIT_LOCAL);
  }
  for (int slot = 0; slot < s->config.slots; slot++) {
    if (rnet_session_slot_active_remote(s, slot) && !rnet_ring_get(&s->rings[1 + slot], tick, nullptr)) {
      send_bundle(s, false);
      return stall(s, RNET_STALL_WAIT_REMOTE);
    }
  }
  RNetWireRow rows[RNET_SLOTS_MAX];
  if (!assemble_rows(s, tick, rows) || !prepare_confirm(s, tick) || s->confirm.desync)
    return stall(s, s->confirm.desync ? RNET_STALL_DESYNC : RNET_STALL_WAIT_CONFIRM);
  const uint32_t hash = input_hash(s, tick, rows, s->config.slots);
  if (!all_confirmed(s, tick, hash)) {
    prepare_confirm(s, tick);
    send_bundle(s, false);
    return stall(s, RNET_STALL_WAIT_CONFIRM);
  }
  s->hooks.publish(tick, rows, s->config.slots, s->hooks.user);
  return admitted(s);
}

int rnet_session_auth_refresh_local(RNetSession *s) {
  if (!s || !auth_guest(s) || s->observer || s->link_state != RNET_LINK_RUNNING || s->state.busy ||
      s->input_suppress || s->confirm.desync || s->config.slots > 7)
    return 0;
  uint32_t newest = 0;
  RNetWireRow last;
  if (!newest_held(&s->rings[0], &newest) || !rnet_ring_get(&s->rings[0], newest, &last)) return 0;
  const uint32_t from = s->sim_tick + s->delay;
  if (newest < from || newest > from + 1) return 0;
  const RNetWireRow now = sample_row(s, s->sim_tick, newest + 1);
  if (same_payload(now, last)) return 0;
  rnet_ring_store(&s->rings[0], &now);
  s->input.presend++;
  send_bundle(s, false);
  return 1;
}

void rnet_session_prime_delay_inputs(RNetSession *s, const uint8_t *payload, int len) {
  if (!s || !payload || len < 1 || len > RNET_PAYLOAD_MAX || s->link_state != RNET_LINK_RUNNING) return;
  // A host-authority host's local rows are the merged rows its admission
  // builds for each tick, with no delay ahead: a pad row stored here would
  // reach the guests as a malformed merged row they can never get past.
  const bool merged_rows = s->config.host_authority && s->is_host && s->config.slots <= 7;
  for (uint32_t i = 0; !merged_rows && i < s->delay; i++) {
    RNetWireRow row = neutral_row(s->sim_tick + i);
    row.len = (uint16_t)len;
    memcpy(row.payload, payload, (size_t)len);
    rnet_ring_store(&s->rings[0], &row);
  }
  s->bundle_sent = 0;
  s->input_suppress = 0;
  send_bundle(s, true);
}

int rnet_session_prepare_local_tip(RNetSession *s, uint32_t tick) {
  if (!s || s->link_state != RNET_LINK_RUNNING || tick != s->sim_tick) return 0;
  RNetWireRow row = sample_row(s, tick, tick);
  for (uint32_t t = tick;; t++) {
    row.tick = t;
    store_local(s, row);
    if (t == tick + s->delay) break;
  }
  send_bundle(s, false);
  return 1;
}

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

int rnet_session_peer_ack(const RNetSession *s, int slot, uint32_t *tick_out) {
  if (!s || !rnet_session_slot_active_remote(s, slot)) return 0;
  uint32_t ack = 0;
  if (s->config.slots >= 3) {
    if (!s->input.ack_known[slot] || s->input.slot_ack[slot] == RNET_TICK_NONE) return 0;
    ack = s->input.slot_ack[slot];
  } else {
    if (!s->input.peer_ack) return 0;
    ack = s->input.peer_ack;
  }
  if (tick_out) *tick_out = ack;
  return 1;
}

int64_t rnet_session_peer_ack_age_ms(const RNetSession *s, int slot) {
  if (!s || slot < 0 || slot >= RNET_SLOTS_MAX || !s->input.ack_ms[slot]) return -1;
  const uint64_t now = rnet_session_now(s);
  return now >= s->input.ack_ms[slot] ? (int64_t)(now - s->input.ack_ms[slot]) : 0;
}

int64_t rnet_session_remote_arrival_age_ms(const RNetSession *s, int slot, uint32_t tick) {
  if (!s || slot < 0 || slot >= RNET_SLOTS_MAX) return -1;
  const int index = tick % RNET_RING_SIZE;
  if (!s->arrival_ms[slot][index] || s->arrival_tick[slot][index] != tick) return -1;
  uint64_t now = rnet_session_now(s);
  return now >= s->arrival_ms[slot][index] ? (int64_t)(now - s->arrival_ms[slot][index]) : 0;
}

void rnet_session_test_set_input_hash_fault(int on, uint32_t tick) {
  s_hash_fault_on = on != 0;
  s_hash_fault_tick = tick;
}

int rnet_session_auth_row_gone(const RNetSession *s) {
  if (!s || !auth_guest(s) || s->observer || s->link_state != RNET_LINK_RUNNING || s->config.slots > 7) return 0;
  RNetWireRow row;
  if (rnet_ring_get(&s->rings[1], s->sim_tick, &row) && row.len) return 0;
  const RNetSessionInput &in = s->input;
  // The host's bundles reach back at most this far behind its newest tick.
  return in.host_seen_valid && in.host_seen_gen == s->wire_gen && in.host_seen >= s->sim_tick + kResendSpanAuthHost;
}

int rnet_session_send_state_digest(RNetSession *s, uint32_t tick, uint32_t digest, int alarm) {
  if (!s || s->observer || s->link_state != RNET_LINK_RUNNING) return -1;
  uint8_t buf[RNET_SHORT_DATAGRAM];
  int len = rnet_proto_encode_state_digest(buf, sizeof(buf), s->config.protocol_tag, s->config.session_id,
                                           s->wire_slot, s->wire_gen, tick, digest, alarm ? 1 : 0);
  if (len <= 0) return -1;
  rnet_session_send_raw(s, buf, len);
  return 0;
}

int rnet_session_peer_state_digest(const RNetSession *s, int slot, uint32_t tick, uint32_t *digest) {
  if (!s || slot < 0 || slot >= s->config.slots || slot >= RNET_SLOTS_MAX) return 0;
  const int index = tick % RNET_RING_SIZE;
  const RNetSessionConfirm &c = s->confirm;
  if (!c.digest_present[index][slot] || c.digest_tick[index][slot] != tick) return 0;
  if (digest) *digest = c.digest[index][slot];
  return 1;
}

uint32_t rnet_session_state_digest_alarms(const RNetSession *s) { return s ? s->confirm.digest_alarm_mask : 0; }

int rnet_session_input_desync(const RNetSession *s, uint32_t *tick, uint32_t *local_hash, uint32_t *remote_hash) {
  if (!s || !s->confirm.desync) return 0;
  if (tick) *tick = s->confirm.desync_tick;
  if (local_hash) *local_hash = s->confirm.desync_local_hash;
  if (remote_hash) *remote_hash = s->confirm.desync_remote_hash;
  return 1;
}

int rnet_session_local_rows_acked(const RNetSession *s) {
  if (!s || s->observer || s->link_state != RNET_LINK_RUNNING) return 1;
  uint32_t newest = 0;
  if (!newest_held(&s->rings[0], &newest)) return 1;
  // Two seats keep one acknowledgement, except on a host-authority host.
  if (s->config.slots < 3 && !(s->config.host_authority && s->is_host)) return s->peer_gone || s->input.peer_ack >= newest;
  for (int slot = 0; slot < s->config.slots && slot < RNET_SLOTS_MAX; slot++) {
    if (!rnet_session_slot_active_remote(s, slot) || ((s->bye_mask | s->vanished_mask) >> slot) & 1) continue;
    const uint32_t ack = s->input.slot_ack[slot];
    if (!s->input.ack_known[slot] || ack == RNET_TICK_NONE || ack < newest) return 0;
  }
  return 1;
}
