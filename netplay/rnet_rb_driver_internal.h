// The rollback driver's record and the helpers its files share:
// rnet_rb_driver.cpp (settings, start, admission and corrections),
// rnet_rb_driver_episode.cpp (episodes), rnet_rb_driver_msgs.cpp (peer
// messages) and rnet_rb_driver_upkeep.cpp (tip hold, quiesce, holds, chain
// check, diagnostics).
#pragma once

#include <cstdint>

#include "netplay/rnet_hash_confirm.h"
#include "netplay/rnet_input_hist.h"
#include "netplay/rnet_match_end.h"
#include "netplay/rnet_protocol.h"
#include "netplay/rnet_rb_checks.h"
#include "netplay/rnet_rb_driver.h"
#include "netplay/rnet_rollback.h"

enum {
  RB_STAGE_IDLE = 0,
  RB_STAGE_SEALING = 1,
  RB_STAGE_REPLAYING = 2,
  RB_STAGE_VERIFYING = 3,
  RB_STAGE_TIP_HOLD = 4,
};

enum {
  RB_KIND_NACK = RNET_RB_NACK,
  RB_KIND_BEGIN = RNET_RB_BEGIN,
  RB_KIND_ABORT = RNET_RB_ABORT,
  RB_KIND_COMMIT = RNET_RB_COMMIT,
  RB_KIND_IDENTITY = RNET_RB_IDENTITY,
  RB_KIND_QUIESCE = RNET_RB_QUIESCE,
  RB_KIND_DIGEST_REQUEST = RNET_RB_DIGEST_REQUEST,
  // The profile kinds are the session's. A guest that found a desync asks
  // the host (seat 0) to bring every peer to its state.
  RB_KIND_DESYNC = RNET_RB_DESYNC,
};

constexpr uint8_t RB_BEGIN_LIGHT_TIP = RNET_RB_BEGIN_LIGHT_TIP;
constexpr uint8_t RB_BEGIN_TIP_EXTEND = RNET_RB_BEGIN_TIP_EXTEND;
constexpr uint32_t RB_SPAN_MAX = 64;          // rows the seal mask carries
constexpr uint32_t RB_CHUNK_ROWS = 24;        // rows per RB_SEAL_ROWS
constexpr uint32_t RB_CORR_TICKS = 128;       // correction ring
constexpr uint32_t RB_COOLDOWN_TICKS = 30;
constexpr uint32_t RB_TIP_EXTENSIONS_MAX = 4;
constexpr uint32_t RB_SEEN_EPOCHS = 32;
constexpr uint32_t RB_NACK_LOG = 16;
constexpr int32_t RB_EARLY_CHUNKS = 16;
constexpr uint32_t RB_QUIESCE_TIMEOUT_MS = 10000;
constexpr uint32_t RB_QUIESCE_ACK_WAIT_MS = 500;
constexpr uint32_t RB_MARKER_EVERY_MS = 50;
// While the admission holds for an owed correction the tick stands still, so
// the cooldown and retry waits also end this long after they began.
constexpr uint32_t RB_HELD_RETRY_MS = 250;
// An owed correction the hold has kept in reach this long without an
// episode applying it is a desync.
constexpr uint32_t RB_OWED_HOLD_MAX_MS = 8000;
// The longest a differing digest chain waits for a peer's own repair: a
// repair after it must still fit the seal span.
constexpr uint32_t RB_CHAIN_SETTLE_MAX_MS = (RB_SPAN_MAX - 8) * 17;
// How long a sealing waits for the inputs of rows a seat sent before them.
constexpr uint32_t RB_INPUTS_WAIT_MS = 300;
// A digest chain that stays apart, repairs tried, until this many ticks
// behind the tip (its digests are soon forgotten) is a desync.
constexpr uint32_t RB_CHAIN_DESYNC_TICKS = 100;
// Baseline forks in a row (no episode committed between them) that make a
// desync.
constexpr uint32_t RB_BASELINE_FORKS_MAX = 3;
// The abort class of a baseline fork: its ABORT carries the fork cap, so
// every peer's next episode loads from before the fork too.
constexpr uint32_t RB_ABORT_FORK = 2;

struct RNetRbNackEntry {
  uint32_t epoch, mismatch, load, frontier;
  int32_t seat;
};

struct RNetRbDeferred {
  bool on;
  uint32_t epoch, mismatch, load, target;
  int32_t seat;
  uint8_t flags;
  uint32_t since_ms;
  // The sim tick the wait last saw and since when (0: not yet): a follow
  // that waits for this side's own ticks waits while they advance.
  uint32_t seen_sim, seen_ms;
};

struct RNetRbEarlySeal {
  uint32_t epoch, base, target, first;
  int32_t seat;
  int32_t count;
  RNetInputRow rows[RB_CHUNK_ROWS];
};

struct RNetRbDriver {
  // Kept across rnet_rb_driver_start.
  uint32_t build_id, content_id;
  const char *modset_text;
  RNetRbModsetFunc *modset_check, *modset_adopt;

  RNetRbConfig cfg;
  RNetRbHostCallbacks host;
  RNetRollback *core;
  RNetInputHistory hist;
  RNetHashConfirm hc[RNET_RB_SEATS];
  bool running;
  uint32_t sim;
  RNetInputRow pub[RNET_RB_SEATS];
  int stage;
  uint32_t stage_ms;
  RNetRbEpisode ep;

  // Settings.
  int32_t prediction;
  bool prediction_follows;  // the window follows the committed delay
  uint32_t snap_interval;
  uint32_t episode_timeout_ms;
  uint32_t lockstep_ticks;
  bool lockstep_pinned;
  char lockstep_var[96];
  uint32_t tip_runway;
  uint32_t force_fork, force_mispredict;
  bool force_boot_fork, force_mod_mismatch;
  bool allow_boot_fork, allow_mod_mismatch;
  char allow_boot_var[96], allow_mod_var[96];
  char force_modset[1024];
  bool has_force_modset;

  int32_t rollback_on;
  bool sched_bound;

  // Admission and corrections.
  uint32_t corr_tick[RB_CORR_TICKS];
  int8_t corr_seat[RB_CORR_TICKS];
  uint32_t retry_at, retry_ms;
  uint32_t cooldown_until, cooldown_ms;
  bool owed_holding;
  uint32_t owed_hold_ms;
  uint32_t lockstep_until;
  int admitted;  // 0 nothing, 1 live tick, 2 replay tick
  bool prepared;
  uint32_t prepared_tick;
  uint32_t unapplied[5];
  int32_t forced_seat;
  uint32_t forced_tick;  // the tick the pending forced misprediction is for
  uint32_t forced_count;
  uint32_t forced_last[RNET_RB_SEATS];
  bool forced_counted[RNET_RB_SEATS];
  // The seat's last corrupted row: its tick and the held row it replaced.
  bool forced_row[RNET_RB_SEATS];
  uint32_t forced_row_tick[RNET_RB_SEATS];
  uint16_t forced_row_clean[RNET_RB_SEATS];
  int32_t missing_seat;
  const char *stall_tag;
  char stall_buf[96];
  const char *refusal;  // the match checks' reason once refused
  bool boot_noted;
  uint32_t digest_request_ms;
  bool hold_logged;

  // Episodes.
  uint32_t initiated_n;
  uint32_t episodes_opened, initiations, follows;
  uint32_t begin_ms, begin_resends;
  uint32_t answered;
  bool tip_saved;
  uint32_t tip_tick;
  uint32_t base_local[4];
  bool base_ready;
  uint32_t base_peer[RNET_RB_SEATS][4];
  uint32_t base_pending;
  uint32_t post_local;
  uint32_t post_peer[RNET_RB_SEATS], post_tick[RNET_RB_SEATS];
  uint32_t posts;
  uint32_t post_sent_ms, post_last_ms, post_resends;
  // The last episode this side committed and its POST: an initiator that
  // still asks for it lost the one sent.
  uint32_t done_epoch, done_target, done_post;
  uint32_t replay_cursor;
  uint32_t replay_digest[RB_SPAN_MAX];
  uint64_t replay_mask;
  uint64_t resim_ticks;
  bool in_resim;
  uint32_t fork_cap;
  uint32_t fork_verdicts;
  bool fork_has;
  uint32_t fork_tick, fork_local, fork_peer;
  const char *fork_part;
  const char *tiphold_reason;
  uint32_t desyncs;
  uint32_t baseline_forks;  // in a row, since the last commit
  // A peer's NACK named the tick before one it cannot load past: the next
  // episode opened here loads from it at the latest.
  bool nack_reload_set;
  uint32_t nack_reload;
  // Real rows of peers refused (a second, different set; rows that differ
  // from the seat's inputs), in all, and the seats named for it this episode.
  uint32_t seal_refused;
  uint32_t seal_named;
  // Per seat, the last tick of its rows taken this episode past the newest
  // input it had sent then (0: none).
  uint32_t chunk_ahead[RNET_RB_SEATS];
  // Each seat's digest of its own rows it replayed, sent in its POST's spare
  // word (0: none given).
  uint32_t post_rows_local;
  uint32_t post_rows_peer[RNET_RB_SEATS];
  uint32_t done_rows;
  // This episode's baselines: the seats whose baseline is in, those that
  // differ from ours, those named as standing alone against the others.
  uint32_t base_have, base_apart, base_odd_named;
  // The seat that last refused (NACK) or aborted an episode since the last
  // commit, and how many times seats did.
  int32_t refuser;
  uint32_t refusals;
  // The culprit of the pending desync and of the one taken last (-1: none).
  int32_t desync_seat, desync_taken_seat;
  // Seats this machine named for what they sent (rows refused, a digest
  // standing alone, an episode refused or aborted): a guest's report that
  // names one of them is taken at its word.
  uint32_t named_seats;

  // Tip hold, quiesce, session hold, chain check.
  uint32_t tiphold_start;
  uint32_t tip_ext_count;
  uint32_t commits;
  int quiesce;
  uint32_t q_start_ms, q_start_sim;
  const char *q_reason;
  uint32_t q_markers, q_acks;
  bool q_all_held;
  uint32_t q_all_held_ms;
  bool q_marker_sent;
  uint32_t q_last_send_ms;
  bool q_final_sent;
  uint32_t q_not_opened;
  bool hold_set, hold_reached;
  uint32_t hold_tick;
  bool chain_has[RNET_RB_SEATS];
  uint32_t chain_tick[RNET_RB_SEATS], chain_ms[RNET_RB_SEATS];
  uint32_t chain_odd_tick[RNET_RB_SEATS];  // the tick a seat was last named alone at
  uint32_t chain_odd_named;

  // The end of the match every peer agrees on.
  RNetMatchEnd end;
  int end_logged;  // the end state last logged
  uint32_t end_wait_ms;
  bool end_holding;  // the end holds the tick

  // Desyncs this machine found and could not repair: taken by the host.
  uint32_t desyncs_noted;
  bool desync_pending;
  char desync_why[160];

  // Match checks: identity, boot digest and refusal live in chk; the
  // IDENTITY sending and the mod-set exchange here.
  RNetRbChecks chk;
  char chk_tag[64];
  bool id_sent, id_peer_lacks;
  uint32_t id_last_ms;
  bool ms_started, ms_sent, ms_settled, ms_agreed;
  uint32_t ms_start_ms, ms_confirmed;

  // Peer messages.
  uint32_t seen[RB_SEEN_EPOCHS];
  uint32_t seen_count;
  uint32_t seat_count_max[RNET_RB_SEATS];
  RNetRbNackEntry nacks[RB_NACK_LOG];
  uint32_t nack_count;
  RNetRbDeferred deferred;
  RNetRbEarlySeal early_seal[RB_EARLY_CHUNKS];
  int32_t early_seal_count;
  uint32_t early_post_epoch[RNET_RB_SEATS], early_post_tick[RNET_RB_SEATS], early_post_digest[RNET_RB_SEATS];
  uint32_t early_post_rows[RNET_RB_SEATS];
  uint32_t early_post_mask;
  uint32_t early_base_epoch[RNET_RB_SEATS], early_base_load[RNET_RB_SEATS], early_base_d[RNET_RB_SEATS][4];
  uint32_t early_base_mask;
  uint32_t rtt;
  uint32_t follows_waited, follows_at_tip, posts_resent;
};

// ---- rnet_rb_driver.cpp
void rb_log(const RNetRbDriver *d, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
RNetSession *rb_session(const RNetRbDriver *d);
uint32_t rb_local(const RNetRbDriver *d);
uint32_t rb_slots(const RNetRbDriver *d);
bool rb_observer(const RNetRbDriver *d);
bool rb_takes_part(const RNetRbDriver *d, int seat);
uint32_t rb_peer_mask(const RNetRbDriver *d);  // expected seats but the local one
uint32_t rb_now(const RNetRbDriver *d);
bool rb_elapsed(const RNetRbDriver *d, uint32_t since, uint32_t ms);  // more than ms since
const char *rb_stage_name(int stage);
void rb_sanitize(const RNetRbDriver *d, int seat, RNetInputRow *row);
bool rb_get_input_row(RNetRbDriver *d, int seat, uint32_t tick, RNetInputRow *out);
bool rb_lockstep_gate(const RNetRbDriver *d);
// The admission holds the tick itself (an owed correction, the end of the
// match): the cooldown and retry waits, counted in ticks, then also end
// RB_HELD_RETRY_MS after they began.
bool rb_tick_held(const RNetRbDriver *d);
// Whether a new local episode waits out a cooldown, or a retry its time.
bool rb_cooling(const RNetRbDriver *d);
void rb_start_cooldown(RNetRbDriver *d);
// A desync the driver cannot repair itself (logged once per reason); seat
// is the seat it is owed to (-1: none known), the local seat when this
// machine's own state stands alone.
void rb_note_desync(RNetRbDriver *d, int seat, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// A correction that can no longer be applied: a desync owed to the seat
// that refused the episodes applying it, if one did.
void rb_note_correction_desync(RNetRbDriver *d, uint32_t tick, int seat, const char *what);
// The seat's real input row for the tick as the session holds it (decoded
// and sanitized); false when it is not in.
bool rb_peer_input_row(RNetRbDriver *d, int seat, uint32_t tick, RNetInputRow *out);
// Of the digests given (have: the seats that gave one, the local seat's
// included), the one more than half of the seats taking part agree on,
// with three seats or more; apart then holds the seats of have whose digest
// differs from it. False when no digest has such a majority.
bool rb_majority(const RNetRbDriver *d, uint32_t have, const uint32_t digest[RNET_RB_SEATS], uint32_t *value,
                 uint32_t *apart);
// The seat whose digest stands apart among ours and the peers' (peers_in:
// the peers whose digest is given): with a majority, the first seat apart
// from it, or the local seat when ours is; without one, the first peer
// whose digest differs from ours; -1 when none does.
int rb_odd_seat(const RNetRbDriver *d, uint32_t peers_in, const uint32_t peer[RNET_RB_SEATS], uint32_t ours);
uint32_t rb_resolved(const RNetRbDriver *d);
// Oldest open correction of the last min(sim, 128) ticks; false when none.
bool rb_oldest_correction(const RNetRbDriver *d, uint32_t *tick, int *seat);
void rb_note_correction(RNetRbDriver *d, uint32_t tick, int seat);
// Enters into the correction ring every tick before 'before' that ran on a
// prediction its late real row now contradicts (no episode opens here).
void rb_note_late_corrections(RNetRbDriver *d, uint32_t before);
// Whether this side holds its own row of every tick from..to (an observer
// needs none); the first one missing otherwise.
bool rb_local_rows_through(RNetRbDriver *d, uint32_t from, uint32_t to, uint32_t *missing = nullptr);
// The first tick before 'before' (from the scan's frontier) that ran on a
// prediction of a seat whose real row has not come: this side's state after
// it may be one no other peer has, so no episode loads later than it.
// false when there is none.
bool rb_unverified_before(const RNetRbDriver *d, uint32_t before, uint32_t *tick, int *seat);
void rb_send_sync(RNetRbDriver *d, uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, int seat,
                  int kind, int flags);

// ---- rnet_rb_driver_episode.cpp
// Newest snapshot tick at or below from, honouring the fork cap.
bool rb_snapshot_floor(RNetRbDriver *d, uint32_t from, uint32_t *out);
bool rb_open_initiator(RNetRbDriver *d, uint32_t mismatch, int seat);
bool rb_open_follower(RNetRbDriver *d, uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, int seat,
                      uint8_t flags);
void rb_step_sealing(RNetRbDriver *d);
void rb_step_verifying(RNetRbDriver *d);
int rb_replay_step(RNetRbDriver *d);        // replay mode 1, in poll_admit
void rb_replay_step_done(RNetRbDriver *d);  // replay mode 1, in finish_frame
void rb_compare_baselines(RNetRbDriver *d);
void rb_abort(RNetRbDriver *d, uint32_t klass, const char *reason);
void rb_end_episode(RNetRbDriver *d);  // ends without ABORT, tip restore or cooldown
void rb_send_local_seal_rows(RNetRbDriver *d);
void rb_open_lockstep(RNetRbDriver *d, const char *why);
// Lowers the fork cap (a next load must be below it) to cap.
void rb_lower_fork_cap(RNetRbDriver *d, uint32_t cap, const char *why);
// A NACK of the open episode: its frontier, when before the load, bounds
// the load of the next one opened here.
void rb_note_nack_frontier(RNetRbDriver *d, uint32_t frontier);
int rb_advance_sim(void *user, uint32_t tick);  // the core's inline replay step

// ---- rnet_rb_driver_msgs.cpp
void rb_take_messages(RNetRbDriver *d);
void rb_send_nack(RNetRbDriver *d, uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t frontier, int seat);
void rb_take_early(RNetRbDriver *d);  // a follower takes what arrived before its BEGIN
// Real rows of a seat refused (why: against what); the seat is named once
// an episode.
void rb_note_seal_refused(RNetRbDriver *d, int seat, uint32_t rows, const char *why);
// Match checks run each poll (and the IDENTITY step after each tick).
void rb_modset_step(RNetRbDriver *d);
void rb_identity_step(RNetRbDriver *d);
// Copies a refusal the match checks made into the driver's stall state.
void rb_note_refusal(RNetRbDriver *d);

// ---- rnet_rb_driver_upkeep.cpp
void rb_step_tip_hold(RNetRbDriver *d);
// from: the seat whose BEGIN extends the tip, -1 for a local extension.
bool rb_tip_extend(RNetRbDriver *d, uint32_t tick, int seat, int from);
void rb_quiesce_begin(RNetRbDriver *d, const char *reason);
void rb_quiesce_upkeep(RNetRbDriver *d, bool reachable);
void rb_quiesce_marker(RNetRbDriver *d, int seat, uint32_t their_sim, bool ack);
void rb_chain_check(RNetRbDriver *d);
uint32_t rb_corrections_owed(const RNetRbDriver *d);
// Nothing left to repair here: no episode or follow open, no correction
// owed, no seat's row of the last min(sim, 128) ticks a prediction.
bool rb_settled(const RNetRbDriver *d);
// The end of the match: its messages sent, this side's word given once it
// stands settled at the end. true while the tick may not be admitted (the
// stall tag says why).
bool rb_end_gate(RNetRbDriver *d);
void rb_end_step(RNetRbDriver *d);
