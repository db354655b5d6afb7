// Rollback core: the engine-neutral record of one rollback episode (which
// tick was mispredicted, the snapshot tick the simulation re-runs from, up
// to which tick) with the frozen ("sealed") input rows of every seat for
// that span, and the resolved-through watermark, the highest tick every
// peer agreed on. It owns no snapshots, no wire and no clock: the rollback
// driver creates it, feeds it and reads it back; it reaches inputs only
// through the host's vt_get_input_row.
//
// Phases: 0 idle, 1 sealing (episode begun or target extended), 2 loading,
// 3 replaying, 4 verifying, 5 tip hold, 6 resolved, 7 closed.
//
// Every function takes a null core and then does nothing and returns 0,
// false or the default its comment names. Seats are 0..7.
#pragma once

#include <cstdint>

#include "netplay/rnet_input_contract.h"

// One seat's input for one tick (16 bytes).
struct RNetInputRow {
  uint32_t tick;
  uint16_t buttons;  // host-defined
  int8_t stick_x;
  int8_t stick_y;
  uint8_t invented;  // 1: a prediction, 0: the owner's real input
  uint8_t present;   // 1: the row holds an input at all
  uint8_t extra[3];  // host-defined
  uint8_t zero[3];
};
static_assert(sizeof(RNetInputRow) == 16, "RNetInputRow is 16 bytes");

enum {
  RNET_RB_SEATS = 8,
  RNET_RB_SEAL_CAPACITY_MAX = 64,  // one bit per sealed tick in a 64-bit mask
  RNET_RB_EVENTS = 8,              // event slots; at most 7 pending
};

enum {
  RNET_RB_PHASE_IDLE = 0,
  RNET_RB_PHASE_SEALING = 1,
  RNET_RB_PHASE_LOADING = 2,
  RNET_RB_PHASE_REPLAYING = 3,
  RNET_RB_PHASE_VERIFYING = 4,
  RNET_RB_PHASE_TIP_HOLD = 5,
  RNET_RB_PHASE_RESOLVED = 6,
  RNET_RB_PHASE_CLOSED = 7,
};

// Copied at creation; the clamping happens there.
struct RNetRbCoreConfig {
  uint32_t local_seat;           // equal to slot_count: an observer; above it: refused
  uint32_t input_delay;          // kept, not used
  uint32_t seal_capacity;        // 0 or above 64: 64
  uint32_t slot_count;           // 0: 2; above 8: 8
  uint32_t tip_runway;           // above 32: 32
  int32_t tip_seal_slack;        // -1 (or below): 0; 0: 2 with a tip runway; above 8: 8
  uint32_t light_tip_max_depth;  // 0: 16; above 32: 32
  uint32_t expected_peer_mask;   // seats that take part; 0: all
};

// Copied at creation. vt_load_state, vt_advance_sim and vt_get_input_row
// are required. The core calls only vt_get_input_row; it keeps the others
// for the driver.
struct RNetRbCoreHost {
  void *user;
  int (*vt_save_state)(void *user, uint32_t tick);
  int (*vt_load_state)(void *user, uint32_t tick);
  int (*vt_advance_sim)(void *user, uint32_t tick);
  uint32_t (*vt_state_digest)(void *user, int index);
  bool (*vt_hash_confirm_through)(void *user, uint32_t tick);
  // Fills *out (which comes in as {tick, zeros}) with the seat's row of the
  // tick; true when it produced one.
  bool (*vt_get_input_row)(void *user, int seat, uint32_t tick, RNetInputRow *out);
  RNetStickOps stick;  // hooks of the stick-replace decision
};

struct RNetRbEpisode {
  uint32_t epoch;
  uint32_t mismatch_tick;
  uint32_t load_tick;
  uint32_t target_tick;
  int32_t corrected_seat;  // -1: none
  uint8_t initiator;       // corrects a local misprediction
  uint8_t follower;        // opened by a peer's BEGIN
  uint8_t flags;           // bit 0: light tip
  uint8_t pad;
};

enum { RNET_RB_FLAG_LIGHT_TIP = 1 };

// What the event queue holds; the core only stores and returns it.
struct RNetRbEvent {
  uint32_t kind;
  uint32_t tick;
  int32_t seat;
  uint32_t value;
};

struct RNetRollback;

// ---- Lifecycle ----

// Null when an argument or a required callback is missing, the local seat
// exceeds the slot count, or memory runs out.
RNetRollback *rnet_rb_create(const RNetRbCoreConfig *config, const RNetRbCoreHost *host);
void rnet_rb_destroy(RNetRollback *rb);
// Phase 0; clears the episode, the seal state and the events. The
// resolved-through watermark survives.
void rnet_rb_session_reset(RNetRollback *rb);

// ---- Episode and seal rows ----

// Copies the episode (marking a leader's light-tip candidate), clears the
// seal state; phase 1.
void rnet_rb_begin_episode(RNetRollback *rb, const RNetRbEpisode *episode);
// Seals load..target from vt_get_input_row; leaves the core unsealed when
// target < load or the span exceeds the seal capacity.
void rnet_rb_seal_inputs(RNetRollback *rb, uint32_t load, uint32_t target);
bool rnet_rb_inputs_sealed(const RNetRollback *rb);
bool rnet_rb_tick_in_sealed_span(const RNetRollback *rb, uint32_t tick);
uint32_t rnet_rb_get_seal_span(const RNetRollback *rb);
uint32_t rnet_rb_get_seal_base_tick(const RNetRollback *rb);
// Copies the sealed row; its present flag, false outside the span.
bool rnet_rb_get_sealed_frame(const RNetRollback *rb, int seat, uint32_t tick, RNetInputRow *out);
// Sealed, phase 1..5, and the tick within the target or the capacity.
bool rnet_rb_can_extend_target(const RNetRollback *rb, uint32_t tick);
// Seals the added ticks; phase 4 returns to 3. True when accepted.
bool rnet_rb_extend_target(RNetRollback *rb, uint32_t tick);
// A peer's rows first .. first + count - 1 of the seat for this epoch and
// base (a later target is first extended to). At most 24 rows; rows beyond
// the span are ignored. A peer's invented row never replaces a real one,
// yet marks the seat's row as answered; a real row is taken once: a real
// row of the seat held already (its input, or its rows that came first)
// stays, and one that differs from it is refused and counted
// (rnet_rb_seal_conflicts). False when refused, always for this machine's
// own seat.
bool rnet_rb_apply_peer_seal_rows(RNetRollback *rb, uint32_t epoch, uint32_t base, uint32_t target, int seat,
                                  uint32_t first, const RNetInputRow *rows, int count);
// The seat's own input row (its tick in the span) from its inputs: it
// becomes the sealed row, authoritative. 1 when it replaced a real row that
// differed, 0 when the row held was the same or no real row, -1 when
// refused (unsealed, outside the span, the local seat, no real row given).
int rnet_rb_seal_owner_input(RNetRollback *rb, int seat, const RNetInputRow *row);
// Real rows of the seat refused this episode for differing from the real
// row held; 0 without a core.
uint32_t rnet_rb_seal_conflicts(const RNetRollback *rb, int seat);
// FNV-1a of the input the seat's sealed rows of the span carry (buttons,
// sticks, extra bytes, in tick order), never 0; 0 when unsealed.
uint32_t rnet_rb_seal_rows_digest(const RNetRollback *rb, int seat);
// Up to max rows of the seat from index first; false unless sealed.
bool rnet_rb_export_seal_rows_chunk(const RNetRollback *rb, int seat, uint32_t first, int max, RNetInputRow *out,
                                    int *count);
bool rnet_rb_peer_seal_rows_complete(const RNetRollback *rb, int seat);
bool rnet_rb_all_peer_seal_rows_complete(const RNetRollback *rb);
bool rnet_rb_seat_row_authoritative(const RNetRollback *rb, int seat, uint32_t tick);
// The configured mask (all seats when 0) below the slot count, without the
// local seat.
uint32_t rnet_rb_expected_peer_mask(const RNetRollback *rb);
// Seals the seat's rows low..high (inside the span) again.
bool rnet_rb_resign_slot_range(RNetRollback *rb, int seat, uint32_t low, uint32_t high);

// ---- Phases and the watermark ----

// Entering 6 or 7 raises resolved-through to the target.
void rnet_rb_set_phase(RNetRollback *rb, int phase);
// From phase 4 with the inputs sealed: phase 5; true.
bool rnet_rb_enter_tip_hold(RNetRollback *rb);
void rnet_rb_on_post_match(RNetRollback *rb);    // raises resolved-through; phase 6
void rnet_rb_on_post_diverge(RNetRollback *rb);  // phase 4
void rnet_rb_commit_promote_sealed(RNetRollback *rb);
uint32_t rnet_rb_resolved_through(const RNetRollback *rb);
void rnet_rb_set_peer_convergence(RNetRollback *rb, uint32_t tick);    // raises only
void rnet_rb_demote_resolved_through(RNetRollback *rb, uint32_t tick);  // lowers only

int rnet_rb_get_phase(const RNetRollback *rb);
bool rnet_rb_is_active(const RNetRollback *rb);
bool rnet_rb_is_resimulating(const RNetRollback *rb);
bool rnet_rb_is_tip_holding(const RNetRollback *rb);
uint32_t rnet_rb_get_epoch_id(const RNetRollback *rb);
uint32_t rnet_rb_get_mismatch_tick(const RNetRollback *rb);
uint32_t rnet_rb_get_load_tick(const RNetRollback *rb);
uint32_t rnet_rb_get_target_tick(const RNetRollback *rb);
int rnet_rb_get_corrected_slot(const RNetRollback *rb);  // -1 without a core
bool rnet_rb_is_from_peer_notify(const RNetRollback *rb);
uint8_t rnet_rb_get_corr_flags(const RNetRollback *rb);
bool rnet_rb_recommend_light_tip(const RNetRollback *rb);
bool rnet_rb_is_observer(const RNetRollback *rb);
uint32_t rnet_rb_get_tip_runway(const RNetRollback *rb);
int32_t rnet_rb_get_tip_seal_slack(const RNetRollback *rb);
uint32_t rnet_rb_get_light_tip_max_depth(const RNetRollback *rb);  // 16 without a core

// The later of mismatch and tip plus the tip seal slack (the later tick
// alone when that overflows).
uint32_t rnet_rb_suggest_target(const RNetRollback *rb, uint32_t mismatch, uint32_t tip);
bool rnet_rb_is_light_tip_candidate(uint32_t load, uint32_t target, uint32_t resolved);
bool rnet_rb_is_light_tip_candidate_ex(uint32_t load, uint32_t target, uint32_t resolved, uint32_t max_depth);
// The stick-replace decision with the default thresholds and the core's
// stick hooks; 0 without a core.
int rnet_rb_decide_stick_replace(const RNetRollback *rb, const RNetInputRow *predicted, const RNetInputRow *actual,
                                 int wire);

// ---- Events ----

// Dropped when 7 are pending.
void rnet_rb_enqueue_event(RNetRollback *rb, const RNetRbEvent *event);
// The oldest; false when none.
bool rnet_rb_drain_next_event(RNetRollback *rb, RNetRbEvent *out);
bool rnet_rb_has_pending_events(const RNetRollback *rb);
