/*
 * Holds the input rows that a rollback episode replays, and tracks the phase of that episode.
 * Beginning an episode drops the old seal; sealing then copies the host's rows for load..target
 * into a grid, and rows from peers or owners fill it while a bit mask per seat records which are
 * authoritative. The caller moves the phases and runs the simulation itself, asking here for rows,
 * completeness and permission to extend the target. resolved_through is kept apart from the seal
 * and steers the light-tip choice of later episodes. Events travel through an independent ring.
 */
#include "netplay/rnet_rollback.h"

#include <cstdlib>
#include <cstring>

#include "netplay/rnet_input_hist.h"
#include "netplay/rnet_protocol.h"

struct RNetRollback {
  RNetRbCoreConfig config;  // clamped
  RNetRbCoreHost host;
  int phase;
  RNetRbEpisode episode;
  RNetInputRow *seal;  // capacity x 8 rows: row (i, s) at i * 8 + s
  // Rows in use, 0 while nothing is sealed; the grid itself is allocated for the full capacity.
  uint32_t seal_span;
  uint32_t seal_base;
  bool sealed;
  // One 64-bit word covers a seat's span, so the seal capacity must not exceed 64.
  uint64_t seal_mask[RNET_RB_SEATS];  // bit i: row i of the seat is authoritative
  uint32_t seal_conflicts[RNET_RB_SEATS];  // real rows refused for differing from the real row held
  // Highest tick counted as settled; 0 is read as nothing resolved yet.
  uint32_t resolved_through;
  RNetRbEvent events[RNET_RB_EVENTS];
  // Both event indexes stay below RNET_RB_EVENTS; equal indexes mean an empty ring.
  uint32_t event_read;
  uint32_t event_write;
};

namespace {

bool seat_ok(int seat) { return seat >= 0 && seat < RNET_RB_SEATS; }

// Checks no bounds: callers validate the seat and keep the index inside the capacity first.
RNetInputRow &seal_row(RNetRollback *rb, uint32_t index, int seat) { return rb->seal[index * RNET_RB_SEATS + seat]; }
const RNetInputRow &seal_row(const RNetRollback *rb, uint32_t index, int seat) {
  return rb->seal[index * RNET_RB_SEATS + seat];
}

// Index of a tick in the sealed span (computed without wrapping); false
// outside it.
bool span_index(const RNetRollback *rb, uint32_t tick, uint32_t *index) {
  // The lower bound is tested first so that the subtraction cannot wrap. With base 100 and span 5,
  // ticks 100 to 104 give indexes 0 to 4, and 99 is refused before it is subtracted.
  if (!rb->sealed || tick < rb->seal_base || tick - rb->seal_base >= rb->seal_span) return false;
  *index = tick - rb->seal_base;
  return true;
}

// Sets the lowest span bits: span 5 gives 0x1F. Shifting a 64-bit value by 64 is undefined, hence
// the separate case.
uint64_t span_bits(uint32_t span) { return span >= 64 ? ~0ull : (1ull << span) - 1; }

// The input a row carries (its tick and flags aside).
bool same_input(const RNetInputRow &a, const RNetInputRow &b) {
  return a.buttons == b.buttons && a.stick_x == b.stick_x && a.stick_y == b.stick_y &&
         memcmp(a.extra, b.extra, sizeof(a.extra)) == 0;
}

// Leaves the old rows in memory: readers test sealed first, and the next seal overwrites each row
// it uses. Conflict counts also stay, so sealing again within an episode does not lose them.
void clear_seal(RNetRollback *rb) {
  rb->sealed = false;
  rb->seal_span = 0;
  memset(rb->seal_mask, 0, sizeof(rb->seal_mask));
}

void raise_resolved(RNetRollback *rb, uint32_t tick) {
  if (tick > rb->resolved_through) rb->resolved_through = tick;
}

// Seals row index of a seat from the host. For the local seat any row the
// host gives is kept (its mask bit only with local_mask); another seat's
// row is kept only when it is a real input, and is then authoritative.
void seal_one(RNetRollback *rb, uint32_t index, int seat, bool local_mask) {
  const uint32_t tick = rb->seal_base + index;
  RNetInputRow &row = seal_row(rb, index, seat);
  memset(&row, 0, sizeof(row));
  row.tick = tick;
  // The row and its bit are reset before the host is asked, so a refusal leaves an empty row
  // without authority.
  rb->seal_mask[seat] &= ~(1ull << index);
  // The host receives a zeroed row that already has its tick, so fields it leaves alone stay zero.
  RNetInputRow got = row;
  if (!rb->host.vt_get_input_row(rb->host.user, seat, tick, &got)) return;
  // Put back in case the host wrote another tick; a row's tick must match its place in the grid.
  got.tick = tick;
  const bool local = (uint32_t)seat == rb->config.local_seat;
  if (local) {
    row = got;
    // Ordinary sealing passes false here, so local rows carry no bit until they are re-signed.
    // Checks on the local seat therefore go by present instead.
    if (local_mask && got.present) rb->seal_mask[seat] |= 1ull << index;
  } else if (got.present && !got.invented) {
    row = got;
    rb->seal_mask[seat] |= 1ull << index;
  }
}

// Seals rows first..end-1 of every seat; seats beyond the slot count get
// empty rows of their tick, so that no row of an earlier span lingers.
void seal_range(RNetRollback *rb, uint32_t first_index, uint32_t end_index) {
  for (uint32_t i = first_index; i < end_index; i++)
    for (int s = 0; s < RNET_RB_SEATS; s++) {
      if ((uint32_t)s < rb->config.slot_count) {
        seal_one(rb, i, s, false);
      } else {
        RNetInputRow &row = seal_row(rb, i, s);
        memset(&row, 0, sizeof(row));
        row.tick = rb->seal_base + i;
      }
    }
}

// A tick up to the current target needs no new rows and is allowed at once. A later one must fit
// the capacity: with base 100 and capacity 64, the last tick allowed is 163.
bool extend_allowed(const RNetRollback *rb, uint32_t tick) {
  if (!rb->sealed || rb->phase < RNET_RB_PHASE_SEALING || rb->phase > RNET_RB_PHASE_TIP_HOLD) return false;
  if (tick <= rb->episode.target_tick) return true;
  return tick >= rb->seal_base && tick - rb->seal_base < rb->config.seal_capacity;
}

// The difference may wrap below zero, which stays correct only if RNET_RB_EVENTS is a power of
// two. With a size of 8, write 1 and read 6 give 3 pending.
uint32_t pending_events(const RNetRollback *rb) { return (rb->event_write - rb->event_read) % RNET_RB_EVENTS; }

}  // namespace

// Copies config and host, so the caller's structs need not outlive the call. Out-of-range settings
// are clamped in the copy; null comes back for a missing callback, a bad local seat or failed
// memory.
RNetRollback *rnet_rb_create(const RNetRbCoreConfig *config, const RNetRbCoreHost *host) {
  if (!config || !host || !host->vt_load_state || !host->vt_advance_sim || !host->vt_get_input_row) return nullptr;
  RNetRbCoreConfig c = *config;
  if (c.seal_capacity == 0 || c.seal_capacity > RNET_RB_SEAL_CAPACITY_MAX) c.seal_capacity = RNET_RB_SEAL_CAPACITY_MAX;
  if (c.slot_count == 0) c.slot_count = 2;
  if (c.slot_count > RNET_RB_SEATS) c.slot_count = RNET_RB_SEATS;
  if (c.tip_runway > 32) c.tip_runway = 32;
  // Negative slack asks for none, while 0 asks for the default if there is a runway: runway 4 with
  // slack 0 gives 2, with slack -1 gives 0.
  if (c.tip_seal_slack < 0) c.tip_seal_slack = 0;
  else if (c.tip_seal_slack == 0 && c.tip_runway != 0) c.tip_seal_slack = 2;
  if (c.tip_seal_slack > 8) c.tip_seal_slack = 8;
  if (c.light_tip_max_depth == 0) c.light_tip_max_depth = 16;
  if (c.light_tip_max_depth > 32) c.light_tip_max_depth = 32;
  // Runs after slot_count has its final value. A local seat equal to slot_count is accepted and
  // means an observer, who owns no slot.
  if (c.local_seat > c.slot_count) return nullptr;

  RNetRollback *rb = (RNetRollback *)calloc(1, sizeof(RNetRollback));
  if (!rb) return nullptr;
  // Sized for the full capacity at once, so extending a span never has to move rows.
  rb->seal = (RNetInputRow *)calloc((size_t)c.seal_capacity * RNET_RB_SEATS, sizeof(RNetInputRow));
  if (!rb->seal) {
    free(rb);
    return nullptr;
  }
  rb->config = c;
  rb->host = *host;
  // Seat 0 is a real seat, so the zeroed memory would otherwise name it as corrected.
  rb->episode.corrected_seat = -1;
  return rb;
}

void rnet_rb_destroy(RNetRollback *rb) {
  if (!rb) return;
  free(rb->seal);
  free(rb);
}

void rnet_rb_session_reset(RNetRollback *rb) {
  if (!rb) return;
  rb->phase = RNET_RB_PHASE_IDLE;
  memset(&rb->episode, 0, sizeof(rb->episode));
  rb->episode.corrected_seat = -1;
  clear_seal(rb);
  memset(rb->seal_conflicts, 0, sizeof(rb->seal_conflicts));
  rb->seal_base = 0;
  rb->event_read = rb->event_write = 0;
}

// Seals nothing yet: rnet_rb_seal_inputs must follow before rows can be read or applied. A
// follower keeps the flags it was handed, while others may gain the light-tip flag from the depth
// and resolved_through.
void rnet_rb_begin_episode(RNetRollback *rb, const RNetRbEpisode *episode) {
  if (!rb || !episode) return;
  rb->episode = *episode;
  if (!episode->follower &&
      rnet_rb_is_light_tip_candidate_ex(episode->load_tick, episode->target_tick, rb->resolved_through,
                                        rb->config.light_tip_max_depth))
    rb->episode.flags |= RNET_RB_FLAG_LIGHT_TIP;
  clear_seal(rb);
  memset(rb->seal_conflicts, 0, sizeof(rb->seal_conflicts));
  rb->phase = RNET_RB_PHASE_SEALING;
}

void rnet_rb_seal_inputs(RNetRollback *rb, uint32_t load, uint32_t target) {
  if (!rb) return;
  clear_seal(rb);
  // The old seal is already gone here, so a refused range leaves nothing sealed. The comparison
  // also keeps the span within capacity: with 64 rows, a distance of 63 is the largest.
  if (target < load || target - load >= rb->config.seal_capacity) return;
  rb->seal_base = load;
  rb->seal_span = target - load + 1;
  seal_range(rb, 0, rb->seal_span);
  rb->sealed = true;
  rb->episode.target_tick = target;
}

bool rnet_rb_inputs_sealed(const RNetRollback *rb) { return rb && rb->sealed; }

bool rnet_rb_tick_in_sealed_span(const RNetRollback *rb, uint32_t tick) {
  uint32_t index;
  return rb && span_index(rb, tick, &index);
}

uint32_t rnet_rb_get_seal_span(const RNetRollback *rb) { return rb ? rb->seal_span : 0; }
uint32_t rnet_rb_get_seal_base_tick(const RNetRollback *rb) { return rb ? rb->seal_base : 0; }

// Outside the span out is untouched; inside it the row is copied even when the result is false
// because no input is present.
bool rnet_rb_get_sealed_frame(const RNetRollback *rb, int seat, uint32_t tick, RNetInputRow *out) {
  uint32_t index;
  if (!rb || !seat_ok(seat) || !span_index(rb, tick, &index)) return false;
  const RNetInputRow &row = seal_row(rb, index, seat);
  if (out) *out = row;
  return row.present != 0;
}

bool rnet_rb_can_extend_target(const RNetRollback *rb, uint32_t tick) { return rb && extend_allowed(rb, tick); }

bool rnet_rb_extend_target(RNetRollback *rb, uint32_t tick) {
  if (!rb || !extend_allowed(rb, tick)) return false;
  if (tick > rb->episode.target_tick) {
    const uint32_t old_span = rb->seal_span;
    rb->seal_span = tick - rb->seal_base + 1;
    // Seals only the added rows. Redoing the earlier ones would discard rows that peers have
    // already supplied.
    seal_range(rb, old_span, rb->seal_span);
    rb->episode.target_tick = tick;
  }
  // An accepted request sends a verifying episode back to replaying even when the tick was already
  // covered; other phases stay.
  if (rb->phase == RNET_RB_PHASE_VERIFYING) rb->phase = RNET_RB_PHASE_REPLAYING;
  return true;
}

// Merges a chunk of a peer's rows, where rows[0] belongs to index first. Epoch and base must match
// this seal; a shorter target is refused, and a longer one extends the span before anything is
// stored. True means the chunk was accepted, even if no row of it was used.
bool rnet_rb_apply_peer_seal_rows(RNetRollback *rb, uint32_t epoch, uint32_t base, uint32_t target, int seat,
                                  uint32_t first, const RNetInputRow *rows, int count) {
  if (!rb || !rb->sealed || !seat_ok(seat) || !rows || count < 0 || count > RNET_SEAL_ROWS_MAX) return false;
  // This machine's own rows are its own: no peer's row replaces one.
  if ((uint32_t)seat == rb->config.local_seat) return false;
  if (epoch != rb->episode.epoch || base != rb->seal_base || target < rb->episode.target_tick) return false;
  if (target > rb->episode.target_tick && !rnet_rb_extend_target(rb, target)) return false;
  // A peer's first index is any 32-bit value: compare it with the span
  // before adding to it.
  if (first >= rb->seal_span) return true;
  // Rows past the end are cut off: span 10, first 8 and count 5 store two rows.
  const uint32_t n = (uint32_t)count < rb->seal_span - first ? (uint32_t)count : rb->seal_span - first;
  for (uint32_t i = 0; i < n; i++) {
    const RNetInputRow &in = rows[i];
    if (!in.present) continue;
    const uint32_t index = first + i;
    RNetInputRow &stored = seal_row(rb, index, seat);
    // A real row is taken once: the seat's real row held already (from its
    // inputs or its first rows) stays, and a real row that differs from it
    // is refused and counted.
    const bool held = (rb->seal_mask[seat] >> index & 1) && stored.present && !stored.invented;
    if (held) {
      if (!in.invented && !same_input(in, stored)) rb->seal_conflicts[seat]++;
    } else if (!(in.invented && stored.present && !stored.invented)) {
      stored = in;
      // The tick comes from the position, not from the sender's row.
      stored.tick = base + index;
    }
    // Set for an invented row too, so it counts towards completeness; a real row arriving later
    // can still replace it, since held demands a real one.
    rb->seal_mask[seat] |= 1ull << index;
  }
  return true;
}

// Takes a real row for another seat by its tick. Unlike the chunk merge, a differing real row
// replaces the one held. Returns -1 when refused, 1 when a held real row was changed, otherwise 0.
int rnet_rb_seal_owner_input(RNetRollback *rb, int seat, const RNetInputRow *row) {
  uint32_t index;
  if (!rb || !seat_ok(seat) || (uint32_t)seat == rb->config.local_seat || !row || !row->present || row->invented ||
      !span_index(rb, row->tick, &index))
    return -1;
  RNetInputRow &stored = seal_row(rb, index, seat);
  const bool real = (rb->seal_mask[seat] >> index & 1) && stored.present && !stored.invented;
  if (real && same_input(stored, *row)) return 0;
  stored = *row;
  rb->seal_mask[seat] |= 1ull << index;
  return real ? 1 : 0;
}

uint32_t rnet_rb_seal_conflicts(const RNetRollback *rb, int seat) {
  return rb && seat_ok(seat) ? rb->seal_conflicts[seat] : 0;
}

// FNV-1a over the inputs in tick order. Ticks and flags are left out, so an invented row and a
// real one with equal input hash alike.
uint32_t rnet_rb_seal_rows_digest(const RNetRollback *rb, int seat) {
  if (!rb || !rb->sealed || !seat_ok(seat)) return 0;
  uint32_t h = 2166136261u;
  auto add = [&h](uint8_t b) { h = (h ^ b) * 16777619u; };
  for (uint32_t i = 0; i < rb->seal_span; i++) {
    const RNetInputRow &r = seal_row(rb, i, seat);
    add((uint8_t)r.buttons);
    add((uint8_t)(r.buttons >> 8));
    add((uint8_t)r.stick_x);
    add((uint8_t)r.stick_y);
    for (uint8_t e : r.extra) add(e);
  }
  // 0 is reserved for having no seal to hash.
  return h ? h : 1;
}

bool rnet_rb_export_seal_rows_chunk(const RNetRollback *rb, int seat, uint32_t first, int max, RNetInputRow *out,
                                    int *count) {
  if (!rb || !rb->sealed || !seat_ok(seat) || !out) return false;
  uint32_t n = 0;
  // A first index past the end, or a max of 0 or less, still succeeds with a count of 0.
  if (first < rb->seal_span && max > 0) {
    n = rb->seal_span - first;
    if ((uint32_t)max < n) n = (uint32_t)max;
  }
  for (uint32_t i = 0; i < n; i++) out[i] = seal_row(rb, first + i, seat);
  if (count) *count = (int)n;
  return true;
}

bool rnet_rb_peer_seal_rows_complete(const RNetRollback *rb, int seat) {
  if (!rb || !rb->sealed || !seat_ok(seat)) return false;
  // Every row needs its bit: span 3 needs 0b111, so a mask of 0b101 still lacks row 1.
  const uint64_t need = span_bits(rb->seal_span);
  return (rb->seal_mask[seat] & need) == need;
}

// With no expected peers the loop finds nothing lacking, and a sealed span counts as complete.
bool rnet_rb_all_peer_seal_rows_complete(const RNetRollback *rb) {
  if (!rb || !rb->sealed) return false;
  const uint32_t mask = rnet_rb_expected_peer_mask(rb);
  for (int s = 0; s < RNET_RB_SEATS; s++)
    if ((mask >> s) & 1 && !rnet_rb_peer_seal_rows_complete(rb, s)) return false;
  return true;
}

bool rnet_rb_seat_row_authoritative(const RNetRollback *rb, int seat, uint32_t tick) {
  uint32_t index;
  if (!rb || !seat_ok(seat) || !span_index(rb, tick, &index)) return false;
  const RNetInputRow &row = seal_row(rb, index, seat);
  if ((uint32_t)seat == rb->config.local_seat) return row.present != 0;
  return ((rb->seal_mask[seat] >> index) & 1) || (row.present && !row.invented);
}

uint32_t rnet_rb_expected_peer_mask(const RNetRollback *rb) {
  if (!rb) return 0;
  const uint32_t slots = rb->config.slot_count;  // 1..8 after creation
  // A configured mask of 0 means every slot. With 4 slots and local seat 1, 0xFF is cut to 0xF and
  // then to 0xD; an observer has no bit to remove.
  uint32_t mask = rb->config.expected_peer_mask ? rb->config.expected_peer_mask : 0xFFu;
  mask &= (1u << slots) - 1;
  if (rb->config.local_seat < slots) mask &= ~(1u << rb->config.local_seat);
  return mask;
}

// Asks the host again for the seat's rows in low..high and now marks present local rows too. A
// peer row that the host cannot give as real input is emptied and loses its bit, even if a peer
// had supplied it.
bool rnet_rb_resign_slot_range(RNetRollback *rb, int seat, uint32_t low, uint32_t high) {
  if (!rb || !rb->sealed || !seat_ok(seat) || low > high) return false;
  // Walks the span rather than low..high, so the limits may lie outside it and a high of
  // UINT32_MAX cannot loop forever.
  for (uint32_t i = 0; i < rb->seal_span; i++) {
    const uint32_t tick = rb->seal_base + i;
    if (tick >= low && tick <= high) seal_one(rb, i, seat, true);
  }
  return true;
}

void rnet_rb_set_phase(RNetRollback *rb, int phase) {
  if (!rb || phase < RNET_RB_PHASE_IDLE || phase > RNET_RB_PHASE_CLOSED) return;
  rb->phase = phase;
  if (phase == RNET_RB_PHASE_RESOLVED || phase == RNET_RB_PHASE_CLOSED) raise_resolved(rb, rb->episode.target_tick);
}

// Counts the target as resolved but keeps the seal, so the target can still be extended during the
// hold.
bool rnet_rb_enter_tip_hold(RNetRollback *rb) {
  if (!rb || rb->phase != RNET_RB_PHASE_VERIFYING || !rb->sealed) return false;
  raise_resolved(rb, rb->episode.target_tick);
  rb->phase = RNET_RB_PHASE_TIP_HOLD;
  return true;
}

void rnet_rb_on_post_match(RNetRollback *rb) { rnet_rb_set_phase(rb, RNET_RB_PHASE_RESOLVED); }

void rnet_rb_on_post_diverge(RNetRollback *rb) {
  if (rb) rb->phase = RNET_RB_PHASE_VERIFYING;
}

void rnet_rb_commit_promote_sealed(RNetRollback *rb) {
  if (rb) raise_resolved(rb, rb->episode.target_tick);
}

uint32_t rnet_rb_resolved_through(const RNetRollback *rb) { return rb ? rb->resolved_through : 0; }

void rnet_rb_set_peer_convergence(RNetRollback *rb, uint32_t tick) {
  if (rb) raise_resolved(rb, tick);
}

// Lowers only; the phase changes and peer convergence go through raise_resolved, which never
// lowers.
void rnet_rb_demote_resolved_through(RNetRollback *rb, uint32_t tick) {
  if (rb && tick < rb->resolved_through) rb->resolved_through = tick;
}

int rnet_rb_get_phase(const RNetRollback *rb) { return rb ? rb->phase : 0; }
bool rnet_rb_is_active(const RNetRollback *rb) { return rb && rb->phase != RNET_RB_PHASE_IDLE; }
bool rnet_rb_is_resimulating(const RNetRollback *rb) {
  return rb && rb->phase >= RNET_RB_PHASE_LOADING && rb->phase <= RNET_RB_PHASE_VERIFYING;
}
bool rnet_rb_is_tip_holding(const RNetRollback *rb) { return rb && rb->phase == RNET_RB_PHASE_TIP_HOLD; }
uint32_t rnet_rb_get_epoch_id(const RNetRollback *rb) { return rb ? rb->episode.epoch : 0; }
uint32_t rnet_rb_get_mismatch_tick(const RNetRollback *rb) { return rb ? rb->episode.mismatch_tick : 0; }
uint32_t rnet_rb_get_load_tick(const RNetRollback *rb) { return rb ? rb->episode.load_tick : 0; }
uint32_t rnet_rb_get_target_tick(const RNetRollback *rb) { return rb ? rb->episode.target_tick : 0; }
int rnet_rb_get_corrected_slot(const RNetRollback *rb) { return rb ? rb->episode.corrected_seat : -1; }
bool rnet_rb_is_from_peer_notify(const RNetRollback *rb) { return rb && rb->episode.follower; }
uint8_t rnet_rb_get_corr_flags(const RNetRollback *rb) { return rb ? rb->episode.flags : 0; }
bool rnet_rb_recommend_light_tip(const RNetRollback *rb) { return rb && (rb->episode.flags & RNET_RB_FLAG_LIGHT_TIP); }
bool rnet_rb_is_observer(const RNetRollback *rb) { return rb && rb->config.local_seat >= rb->config.slot_count; }
uint32_t rnet_rb_get_tip_runway(const RNetRollback *rb) { return rb ? rb->config.tip_runway : 0; }
int32_t rnet_rb_get_tip_seal_slack(const RNetRollback *rb) { return rb ? rb->config.tip_seal_slack : 0; }
uint32_t rnet_rb_get_light_tip_max_depth(const RNetRollback *rb) { return rb ? rb->config.light_tip_max_depth : 16; }

uint32_t rnet_rb_suggest_target(const RNetRollback *rb, uint32_t mismatch, uint32_t tip) {
  if (!rb) return 0;
  const uint32_t later = mismatch > tip ? mismatch : tip;
  const uint32_t slack = (uint32_t)rb->config.tip_seal_slack;
  // Near the top of the range the slack is dropped instead of wrapping to a tiny tick. Mismatch
  // 100, tip 104 and slack 2 give 106.
  return later > UINT32_MAX - slack ? later : later + slack;
}

bool rnet_rb_is_light_tip_candidate(uint32_t load, uint32_t target, uint32_t resolved) {
  return rnet_rb_is_light_tip_candidate_ex(load, target, resolved, 16);
}

bool rnet_rb_is_light_tip_candidate_ex(uint32_t load, uint32_t target, uint32_t resolved, uint32_t max_depth) {
  if (target < load || target - load > max_depth) return false;
  // With something resolved, the load must not reach back before it; otherwise only depths 0 to 2
  // qualify. Load 50 and target 60 pass with resolved 48, but fail with 55 or 0.
  return resolved != 0 ? load >= resolved : target - load < 3;
}

// Converts both rows to contract frames and leaves the decision to the input contract, with its
// default parameters and the stick settings the host gave at creation.
int rnet_rb_decide_stick_replace(const RNetRollback *rb, const RNetInputRow *predicted, const RNetInputRow *actual,
                                 int wire) {
  if (!rb || !predicted || !actual) return 0;
  RNetContractFrame p, a;
  rnet_ih_frame_to_contract(predicted, &p);
  rnet_ih_frame_to_contract(actual, &a);
  RNetInputContractParams params;
  rnet_input_contract_params_init_defaults(&params);
  return rnet_input_contract_stick_replace_decide(&p, &a, wire, &params, &rb->host.stick);
}

void rnet_rb_enqueue_event(RNetRollback *rb, const RNetRbEvent *event) {
  // One slot stays empty, since a full ring would otherwise look like an empty one. When no room
  // is left the new event is dropped and the queued ones are kept.
  if (!rb || !event || pending_events(rb) >= RNET_RB_EVENTS - 1) return;
  rb->events[rb->event_write % RNET_RB_EVENTS] = *event;
  rb->event_write = (rb->event_write + 1) % RNET_RB_EVENTS;
}

bool rnet_rb_drain_next_event(RNetRollback *rb, RNetRbEvent *out) {
  if (!rb || pending_events(rb) == 0) return false;
  // A null out still consumes the event.
  if (out) *out = rb->events[rb->event_read];
  rb->event_read = (rb->event_read + 1) % RNET_RB_EVENTS;
  return true;
}

bool rnet_rb_has_pending_events(const RNetRollback *rb) { return rb && pending_events(rb) != 0; }
