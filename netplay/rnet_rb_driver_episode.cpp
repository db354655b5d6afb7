// Rollback driver: episodes. The initiator announces a misprediction with
// BEGIN, every peer follows; all seal the span's rows and exchange their
// own, reload the load snapshot and compare baselines, re-run the span,
// compare the digests after it, and commit (or abort).
#include <cstdio>
#include <cstring>

#include "netplay/rnet_rb_driver_internal.h"
#include "netplay/rnet_sched.h"
#include "netplay/rnet_session.h"

namespace {

void set_stage(RNetRbDriver *d, int stage) {
  d->stage = stage;
  d->stage_ms = rb_now(d);
}

uint32_t resend_every(const RNetRbDriver *d) { return d->rtt > 50 ? d->rtt : 50; }

// BEGIN again to the seats that have not answered (initiator only).
void begin_resend(RNetRbDriver *d) {
  if (!d->ep.initiator) return;
  const uint32_t peers = rb_peer_mask(d);
  if ((d->answered & peers) == peers || !rb_elapsed(d, d->begin_ms, resend_every(d))) return;
  rb_send_sync(d, d->ep.epoch, d->ep.mismatch_tick, d->ep.load_tick, d->ep.target_tick, d->ep.corrected_seat,
               RB_KIND_BEGIN, d->ep.flags & RB_BEGIN_LIGHT_TIP);
  // A seat that followed before the tip was extended lost the extension.
  if (d->tip_ext_count)
    rb_send_sync(d, d->ep.epoch, d->ep.target_tick, d->ep.load_tick, d->ep.target_tick, d->ep.corrected_seat,
                 RB_KIND_BEGIN, RB_BEGIN_TIP_EXTEND);
  // A seat that lost the BEGIN may have lost the rows sent with it too.
  rb_send_local_seal_rows(d);
  d->begin_ms = rb_now(d);
  d->begin_resends++;
}

bool open_common(RNetRbDriver *d, uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, int seat,
                 bool initiator, uint8_t flags) {
  if (target < load || target - load >= RB_SPAN_MAX) {
    rb_log(d, "RB episode refused — span %u..%u exceeds the 64-row seal mask (fork_cap=%u)\n", load, target,
           d->fork_cap);
    return false;
  }
  RNetRbEpisode e = {};
  e.epoch = initiator ? (rb_local(d) % 8) + 8 * (d->initiated_n + 1) : epoch;
  e.mismatch_tick = mismatch;
  e.load_tick = load;
  e.target_tick = target;
  e.corrected_seat = seat;
  e.initiator = initiator;
  e.follower = !initiator;
  const uint32_t light_depth = d->tip_runway > 16 ? d->tip_runway : 16;
  const bool light = initiator ? rnet_rb_is_light_tip_candidate_ex(load, target, rb_resolved(d), light_depth)
                               : (flags & RB_BEGIN_LIGHT_TIP) != 0;
  e.flags = light ? RNET_RB_FLAG_LIGHT_TIP : 0;
  rnet_rb_begin_episode(d->core, &e);
  rnet_rb_seal_inputs(d->core, load, target);
  if (!rnet_rb_inputs_sealed(d->core)) {
    rb_log(d, "RB %s refused epoch=%u span=%u..%u slot=%d — engine would not seal the span\n",
           initiator ? "episode" : "follow", e.epoch, load, target, seat);
    rnet_rb_session_reset(d->core);
    return false;
  }
  if (initiator) d->initiated_n++;
  d->ep = e;
  if (initiator)
    rb_send_sync(d, e.epoch, mismatch, load, target, seat, RB_KIND_BEGIN, light ? RB_BEGIN_LIGHT_TIP : 0);
  d->begin_ms = rb_now(d);
  d->begin_resends = 0;
  d->answered = 0;
  rb_send_local_seal_rows(d);
  d->tip_ext_count = 0;
  d->posts = d->commits = 0;
  d->base_pending = d->base_have = d->base_apart = d->base_odd_named = 0;
  d->base_ready = false;
  d->seal_named = 0;
  memset(d->chunk_ahead, 0, sizeof(d->chunk_ahead));
  set_stage(d, RB_STAGE_SEALING);
  d->episodes_opened++;
  if (initiator) {
    d->initiations++;
  } else {
    d->follows++;
    rb_take_early(d);
  }
  const uint32_t rewind = d->sim > load ? d->sim - load : 0;
  rb_log(d, "rbe: RESIM episode #%u %s slot=%d mismatch=%u load=%u target=%u (rewind %u frames, replay %u) epoch=%u\n",
         d->episodes_opened, initiator ? "initiator" : "follower", seat, mismatch, load, target, rewind,
         target - load + 1, e.epoch);
  return true;
}

// Sealed rows of every seat for the tick into the publish buffer; false
// (after aborting) when one is missing.
bool fetch_sealed(RNetRbDriver *d, uint32_t tick) {
  const uint32_t slots = rb_slots(d);
  for (uint32_t seat = 0; seat < slots; seat++) {
    RNetInputRow row;
    if (!rnet_rb_get_sealed_frame(d->core, (int)seat, tick, &row) || !row.present) {
      char reason[160];
      snprintf(reason, sizeof(reason), "sealed row missing mid-replay: slot=%d tick=%u (span %u..%u, seal_base=%u span_len=%u)",
               (int)seat, tick, d->ep.load_tick, d->ep.target_tick, rnet_rb_get_seal_base_tick(d->core),
               rnet_rb_get_seal_span(d->core));
      rb_abort(d, 1, reason);
      return false;
    }
    rb_sanitize(d, (int)seat, &row);
    row.tick = tick;
    d->pub[seat] = row;
  }
  return true;
}

void maybe_snap(RNetRbDriver *d, uint32_t tick) {
  if (d->snap_interval < 2 || tick % d->snap_interval == 0) d->host.snap_save(d->host.user, tick);
}

void record_replay_digest(RNetRbDriver *d, uint32_t tick) {
  const uint32_t i = tick - d->ep.load_tick;
  if (i >= RB_SPAN_MAX) return;
  d->replay_digest[i] = d->host.digest_master(d->host.user);
  d->replay_mask |= 1ull << i;
}

void finish_replay(RNetRbDriver *d) {
  d->tip_saved = false;
  RNetSession *s = rb_session(d);
  const uint32_t peers = rb_peer_mask(d);
  for (uint32_t i = 0; i < RB_SPAN_MAX; i++) {
    if (!(d->replay_mask >> i & 1)) continue;
    const uint32_t tick = d->ep.load_tick + i;
    for (int seat = 0; seat < RNET_RB_SEATS; seat++)
      if (peers >> seat & 1) rnet_hc_note_local(&d->hc[seat], tick, d->replay_digest[i]);
    if (s) rnet_session_send_rb_frame_commit(s, tick, d->replay_digest[i]);
  }
  d->replay_mask = 0;
  // The span ran on every seat's real rows: its predictions are done with,
  // so no late row of it is compared again.
  const uint32_t slots = rb_slots(d), local = rb_local(d);
  for (uint32_t seat = 0; seat < slots; seat++) {
    if (seat == local) continue;
    for (uint32_t t = d->ep.load_tick; t <= d->ep.target_tick && t - d->ep.load_tick < RB_SPAN_MAX; t++) {
      RNetInputRow ran, sealed;
      if (rnet_ih_get(&d->hist, (int)seat, t, &ran) && ran.invented &&
          rnet_rb_get_sealed_frame(d->core, (int)seat, t, &sealed) && rnet_rb_seat_row_authoritative(d->core, (int)seat, t))
        rnet_ih_promote(&d->hist, (int)seat, &sealed);
    }
  }
  if (d->ep.target_tick - d->ep.load_tick < RB_CORR_TICKS) {
    for (uint32_t t = d->ep.load_tick;; t++) {
      const uint32_t i = t % RB_CORR_TICKS;
      if (d->corr_seat[i] >= 0 && d->corr_tick[i] == t) d->corr_seat[i] = -1;
      if (t == d->ep.target_tick) break;
    }
  }
  d->in_resim = false;
  d->host.resim_end(d->host.user);
  d->host.snap_drop_after(d->host.user, d->ep.target_tick);
  d->sim = d->ep.target_tick + 1;
  rnet_session_set_sim_tick(s, d->sim);
}

void enter_verification(RNetRbDriver *d) {
  d->post_local = d->host.digest_master(d->host.user);
  // The spare word carries this seat's own rows that the replay ran, so a
  // seat that replayed other rows of it sees whose rows they were.
  d->post_rows_local = rnet_rb_seal_rows_digest(d->core, (int)rb_local(d));
  rnet_rb_set_phase(d->core, RNET_RB_PHASE_VERIFYING);
  rnet_session_send_rb_post(rb_session(d), d->ep.epoch, d->ep.target_tick, d->post_local, d->post_rows_local, 1);
  d->post_sent_ms = d->post_last_ms = rb_now(d) | 1;
  set_stage(d, RB_STAGE_VERIFYING);
}

// Inline replay of the whole span inside this poll.
void replay_inline(RNetRbDriver *d) {
  const uint32_t epoch = d->ep.epoch;
  for (uint32_t tick = d->ep.load_tick;; tick++) {
    if (!rb_advance_sim(d, tick) || d->stage != RB_STAGE_SEALING || d->ep.epoch != epoch) return;
    if (tick == d->ep.target_tick) break;
  }
  finish_replay(d);
  enter_verification(d);
}

void commit(RNetRbDriver *d) {
  const RNetRbEpisode e = d->ep;
  d->baseline_forks = 0;
  d->refuser = -1;
  d->refusals = 0;
  rnet_rb_commit_promote_sealed(d->core);
  d->done_epoch = e.epoch;
  d->done_target = e.target_tick;
  d->done_post = d->post_local;
  d->done_rows = d->post_rows_local;
  if (d->fork_cap) {
    rb_log(d, "RB fork cap lifted (episode %u committed through %u)\n", e.epoch, e.target_tick);
    d->fork_cap = 0;
  }
  // The target's local digest stays: a match end on the next tick gives
  // its word with it.
  for (int seat = 0; seat < RNET_RB_SEATS; seat++) rnet_hc_prime_after(&d->hc[seat], e.target_tick);
  rnet_sched_note_episode_boundary();
  if (rnet_rb_enter_tip_hold(d->core)) {
    rb_log(d, "RB committed epoch=%u span=%u..%u — tip-hold for %u ticks\n", e.epoch, e.load_tick, e.target_tick,
           d->tip_runway);
    d->commits = 0;
    d->tiphold_start = d->sim;
    set_stage(d, RB_STAGE_TIP_HOLD);
  } else {
    rb_log(d, "RB committed epoch=%u span=%u..%u — no tip-hold (the core refused it); cleared\n", e.epoch,
           e.load_tick, e.target_tick);
    rnet_rb_on_post_match(d->core);
    rb_end_episode(d);
  }
  RNetSession *s = rb_session(d);
  if (s) {
    rb_send_sync(d, e.epoch, e.mismatch_tick, e.load_tick, e.target_tick, e.corrected_seat, RB_KIND_COMMIT, 0);
    rnet_session_send_rb_resolved(s, rb_resolved(d));
  }
}

// Every peer's sealed row whose real input the session holds is that input:
// a row still missing is filled, and rows its seal-row messages brought
// that differ from it are replaced (the input came first and is what the
// seat ran), counted and named.
void seal_from_inputs(RNetRbDriver *d) {
  if (!rb_session(d)) return;
  const uint32_t peers = rb_peer_mask(d), base = rnet_rb_get_seal_base_tick(d->core),
                 span = rnet_rb_get_seal_span(d->core);
  for (int seat = 0; seat < RNET_RB_SEATS; seat++) {
    if (!(peers >> seat & 1)) continue;
    uint32_t replaced = 0;
    for (uint32_t i = 0; i < span; i++) {
      RNetInputRow row;
      if (rb_peer_input_row(d, seat, base + i, &row) && rnet_rb_seal_owner_input(d->core, seat, &row) > 0) replaced++;
    }
    if (replaced) rb_note_seal_refused(d, seat, replaced, "they differ from the inputs it sent");
  }
}

void note_fork(RNetRbDriver *d, uint32_t tick, uint32_t local, uint32_t peer, const char *part);

// A seat whose rows this seat replayed are not the rows that seat says it
// replayed (its POST's spare word); -1 when there is none.
int disowned_rows(const RNetRbDriver *d) {
  const uint32_t peers = rb_peer_mask(d);
  for (int seat = 0; seat < RNET_RB_SEATS; seat++)
    if ((peers >> seat & 1) && d->post_rows_peer[seat] &&
        d->post_rows_peer[seat] != rnet_rb_seal_rows_digest(d->core, seat))
      return seat;
  return -1;
}

// Every seat's POST is in: commit when they agree with ours, or, with three
// seats or more, when more than half of them do (the others stand alone
// with their own state); otherwise the states parted. A seat whose rows
// this seat replayed are not its own is what parted them: the episode is
// dropped and the digest chain repairs it.
void verify_posts(RNetRbDriver *d) {
  const uint32_t peers = rb_peer_mask(d), tick = d->ep.target_tick;
  const int local = (int)rb_local(d);
  uint32_t apart = 0;
  for (int seat = 0; seat < RNET_RB_SEATS; seat++)
    if ((peers >> seat & 1) && d->post_peer[seat] != d->post_local) apart |= 1u << seat;
  if (!apart) {
    commit(d);
    return;
  }
  const int n = 1 + __builtin_popcount(peers);
  if (n >= 3 && 2 * (n - __builtin_popcount(apart)) > n) {
    d->named_seats |= apart;
    for (int seat = 0; seat < RNET_RB_SEATS; seat++)
      if (apart >> seat & 1)
        rb_log(d,
               "RB POST of seat %d differs at tick %u (local=%08x peer=%08x) — the other seats agree with this one; "
               "committed without it\n",
               seat, tick, d->post_local, d->post_peer[seat]);
    commit(d);
    return;
  }
  const int disowned = disowned_rows(d);
  if (disowned >= 0) {
    d->named_seats |= 1u << disowned;
    char reason[160];
    snprintf(reason, sizeof(reason),
             "the rows of seat %d replayed here are not the rows seat %d replayed (ours=%08x its=%08x)", disowned,
             disowned, rnet_rb_seal_rows_digest(d->core, disowned), d->post_rows_peer[disowned]);
    rb_log(d, "RB POST differs at tick %u — %s; the digest chain repairs it\n", tick, reason);
    rb_abort(d, 1, reason);
    return;
  }
  const int seat = __builtin_ctz(apart);
  const int culprit = rb_odd_seat(d, peers, d->post_peer, d->post_local);
  note_fork(d, tick, d->post_local, d->post_peer[seat], "post");
  rb_log(d, "RB POST FORK tick=%u local=%08x peer=%08x (seat %d)\n", tick, d->post_local, d->post_peer[seat], seat);
  if (culprit == local)
    rb_note_desync(d, culprit, "this seat's state after the replay to tick %u differs from the other seats'", tick);
  else
    rb_note_desync(d, culprit, "the states after the replay to tick %u differ from seat %d's", tick,
                   culprit >= 0 ? culprit : seat);
  rnet_rb_on_post_diverge(d->core);
  rb_open_lockstep(d, "post fork");
  rb_abort(d, 1, "post digest fork");
}

// Every seat whose rows came ahead of its inputs has sent the inputs of
// them since (their rows replaced those).
bool inputs_caught_up(const RNetRbDriver *d) {
  for (int seat = 0; seat < RNET_RB_SEATS; seat++) {
    uint32_t tip = 0;
    if (d->chunk_ahead[seat] &&
        (!rnet_session_remote_tip(rb_session(d), seat, &tip) || (int32_t)(tip - d->chunk_ahead[seat]) < 0))
      return false;
  }
  return true;
}

void note_fork(RNetRbDriver *d, uint32_t tick, uint32_t local, uint32_t peer, const char *part) {
  d->fork_has = true;
  d->fork_tick = tick;
  d->fork_local = local;
  d->fork_peer = peer;
  d->fork_part = part;
  d->desyncs++;
}

}  // namespace

int rb_advance_sim(void *user, uint32_t tick) {
  RNetRbDriver *d = static_cast<RNetRbDriver *>(user);
  maybe_snap(d, tick);
  if (!fetch_sealed(d, tick)) return 0;
  d->host.publish(d->host.user, tick, d->pub, (int)rb_slots(d), 1);
  if (!d->host.run_tick(d->host.user, tick)) {
    char reason[128];
    snprintf(reason, sizeof(reason), "host run_tick failed mid-replay at tick=%u (span %u..%u)", tick,
             d->ep.load_tick, d->ep.target_tick);
    rb_abort(d, 1, reason);
    return 0;
  }
  record_replay_digest(d, tick);
  d->resim_ticks++;
  return 1;
}

bool rb_snapshot_floor(RNetRbDriver *d, uint32_t from, uint32_t *out) {
  uint32_t oldest = 0;
  if (!d->host.snap_oldest(d->host.user, &oldest)) return false;
  uint32_t start = from;
  if (d->fork_cap) {
    if (oldest >= d->fork_cap) {
      rb_log(d, "RB fork cap %u aged out (oldest snap %u) — lifted\n", d->fork_cap, oldest);
      d->fork_cap = 0;
    } else if (start >= d->fork_cap) {
      start = d->fork_cap - 1;
    }
  }
  if (start < oldest) return false;
  for (uint32_t t = start;; t--) {
    if (d->host.snap_has(d->host.user, t)) {
      *out = t;
      return true;
    }
    if (t == oldest) return false;
  }
}

bool rb_open_initiator(RNetRbDriver *d, uint32_t mismatch, int seat) {
  if (!d->core || d->stage != RB_STAGE_IDLE || rb_cooling(d) || mismatch == 0) return false;
  if (d->quiesce) {
    d->q_not_opened++;
    rb_log(d, "RB drain: correction not opened mismatch=%u slot=%d — draining, so no new episode opens (%u so far)\n",
           mismatch, seat, d->q_not_opened);
    return false;
  }
  // An older correction still owed is repaired by the same episode: loading
  // after it would replay from a state that every peer but this one lacks.
  // So is an older tick of any seat whose late row is in but not compared
  // yet, and one that ran on a prediction whose real row has not come (rows
  // may come out of order): the peers' seal rows bring its real row.
  rb_note_late_corrections(d, mismatch);
  uint32_t owed;
  int owed_seat;
  if (rb_oldest_correction(d, &owed, &owed_seat) && owed < mismatch && owed) {
    mismatch = owed;
    seat = owed_seat;
  }
  // A peer that refused the last episode for a tick it cannot load past
  // follows one that loads from it (while the span still fits).
  if (d->nack_reload_set) {
    d->nack_reload_set = false;
    if (d->nack_reload && d->nack_reload < mismatch && d->sim - d->nack_reload < RB_SPAN_MAX) {
      rb_log(d, "RB episode loads from tick=%u at the latest — a peer's NACK named the tick before it (mismatch=%u)\n",
             d->nack_reload, mismatch);
      mismatch = d->nack_reload;
    }
  }
  if (rb_unverified_before(d, mismatch, &owed, &owed_seat) && owed) {
    rb_log(d, "RB episode loads from tick=%u at the latest — seat %d's row of it is a prediction whose real row has "
              "not come (mismatch=%u)\n",
           owed, owed_seat, mismatch);
    mismatch = owed;
  }
  uint32_t load;
  if (!rb_snapshot_floor(d, mismatch, &load)) {
    uint32_t oldest = 0;
    d->host.snap_oldest(d->host.user, &oldest);
    rb_log(d,
           "RB episode refused at mismatch=%u — no snapshot in reach (ring oldest=%u, confirmed through=%u, "
           "fork_cap=%u)\n",
           mismatch, oldest, rb_resolved(d), d->fork_cap);
    rnet_sched_note_mispredict(d->sim - mismatch);
    return false;
  }
  const uint32_t last = d->sim ? d->sim - 1 : 0;
  uint32_t target = rnet_rb_suggest_target(d->core, mismatch, last);
  if (target > last) target = last;
  if (target < mismatch) target = mismatch;
  return open_common(d, 0, mismatch, load, target, seat, true, 0);
}

bool rb_open_follower(RNetRbDriver *d, uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, int seat,
                      uint8_t flags) {
  if (!d->core || d->stage != RB_STAGE_IDLE) {
    rb_log(d, "RB follow refused epoch=%u — busy in %s when the BEGIN reached rb_begin_episode\n", epoch,
           rb_stage_name(d->stage));
    return false;
  }
  if (mismatch == 0) {
    rb_log(d, "RB follow refused epoch=%u — BEGIN carried no mismatch tick\n", epoch);
    return false;
  }
  if (!d->host.snap_has(d->host.user, load) && load == d->sim && !d->in_resim &&
      d->host.snap_save(d->host.user, load)) {
    d->follows_at_tip++;
    rb_log(d, "RB follow at our live tip epoch=%u load=%u — the load snapshot is the live state; taken now\n", epoch,
           load);
  }
  if (!d->host.snap_has(d->host.user, load)) {
    uint32_t oldest = 0;
    d->host.snap_oldest(d->host.user, &oldest);
    rb_log(d, "RB follow refused epoch=%u span=%u..%u — no snapshot at load tick (ring oldest=%u, our sim=%u)\n", epoch,
           load, target, oldest, d->sim);
    rb_send_nack(d, epoch, mismatch, load, rb_resolved(d), seat);
    return false;
  }
  // A tick before the load that ran on a prediction its real row has since
  // contradicted is owed too, even when the scan has not reached it yet.
  rb_note_late_corrections(d, load);
  uint32_t owed;
  int owed_seat;
  if (rb_oldest_correction(d, &owed, &owed_seat) && owed < load) {
    const uint32_t frontier = owed ? owed - 1 : 0;
    rb_log(d,
           "RB follow refused epoch=%u span=%u..%u — we owe a correction at tick=%u slot=%d before it; NACK at "
           "frontier=%u\n",
           epoch, load, target, owed, owed_seat, frontier);
    rb_send_nack(d, epoch, mismatch, load, frontier, seat);
    return false;
  }
  // A tick before the load that ran on a prediction whose real row has not
  // come may have left this side's state apart: the follow waits for it.
  if (rb_unverified_before(d, load, &owed, &owed_seat)) {
    if (!d->deferred.on || d->deferred.epoch != epoch) {
      d->deferred = {true, epoch, mismatch, load, target, seat, flags, rb_now(d), 0, 0};
      rb_log(d,
             "RB follow deferred epoch=%u span=%u..%u — seat %d's row of tick=%u is a prediction whose real row has "
             "not come; following once it has\n",
             epoch, load, target, owed_seat, owed);
    }
    return false;
  }
  const uint32_t end = mismatch > target ? mismatch : target;
  uint32_t missing = 0;
  if (!rb_local_rows_through(d, load, end, &missing)) {
    // A tick this side has not sampled yet (it runs behind the initiator):
    // the follow waits until it has.
    if (missing > d->sim && d->stage == RB_STAGE_IDLE) {
      if (!d->deferred.on || d->deferred.epoch != epoch) {
        d->deferred = {true, epoch, mismatch, load, target, seat, flags, rb_now(d), 0, 0};
        rb_log(d,
               "RB follow deferred epoch=%u span=%u..%u — our rows reach tick=%u only (our sim=%u); following once "
               "they reach %u\n",
               epoch, load, end, missing - 1, d->sim, end);
      }
      return false;
    }
    rb_log(d, "RB follow refused epoch=%u span=%u..%u — no local row at tick=%u (our sim=%u); NACK at frontier=%u\n",
           epoch, load, end, missing, d->sim, rb_resolved(d));
    rb_send_nack(d, epoch, mismatch, load, rb_resolved(d), seat);
    return false;
  }
  return open_common(d, epoch, mismatch, load, end, seat, false, flags);
}

void rb_send_local_seal_rows(RNetRbDriver *d) {
  if (rb_observer(d)) return;
  RNetSession *s = rb_session(d);
  const uint32_t span = rnet_rb_get_seal_span(d->core);
  const int local = (int)rb_local(d);
  for (uint32_t first = 0; first < span; first += RB_CHUNK_ROWS) {
    RNetInputRow rows[RB_CHUNK_ROWS];
    int count = 0;
    if (!rnet_rb_export_seal_rows_chunk(d->core, local, first, RB_CHUNK_ROWS, rows, &count) || count <= 0) break;
    rnet_session_send_rb_seal_rows(s, d->ep.epoch, d->ep.load_tick, d->ep.target_tick, (uint8_t)local, first, rows,
                                   count);
  }
}

void rb_step_sealing(RNetRbDriver *d) {
  seal_from_inputs(d);
  if (!rnet_rb_all_peer_seal_rows_complete(d->core) ||
      (!inputs_caught_up(d) && !rb_elapsed(d, d->stage_ms, RB_INPUTS_WAIT_MS))) {
    if (rb_elapsed(d, d->stage_ms, d->episode_timeout_ms))
      rb_abort(d, 1, "timed out waiting for peer seal rows");
    else
      begin_resend(d);
    return;
  }
  const uint32_t epoch = d->ep.epoch;
  rnet_rb_set_phase(d->core, RNET_RB_PHASE_LOADING);
  if (!d->host.snap_save(d->host.user, d->sim)) {
    rb_abort(d, 3, "could not save the live tip before the baseline load");
    return;
  }
  if (!d->host.snap_load(d->host.user, d->ep.load_tick)) {
    rb_abort(d, 3, "no snapshot at load tick");
    return;
  }
  d->tip_saved = true;
  d->tip_tick = d->sim;
  d->replay_mask = 0;
  if (rb_session(d)) {
    d->host.digest_parts(d->host.user, d->base_local);
    d->base_ready = true;
    rnet_session_send_rb_baseline(rb_session(d), epoch, d->ep.load_tick, d->base_local[0], d->base_local[1],
                                  d->base_local[2], d->base_local[3]);
    rb_compare_baselines(d);
  }
  if (d->stage != RB_STAGE_SEALING || d->ep.epoch != epoch) return;
  rnet_rb_set_phase(d->core, RNET_RB_PHASE_REPLAYING);
  d->in_resim = true;
  d->host.resim_begin(d->host.user);
  if (d->cfg.replay_mode == 1) {
    d->replay_cursor = d->ep.load_tick;
    set_stage(d, RB_STAGE_REPLAYING);
  } else {
    replay_inline(d);
  }
}

int rb_replay_step(RNetRbDriver *d) {
  d->stall_tag = "replay";
  const uint32_t tick = d->replay_cursor;
  maybe_snap(d, tick);
  if (!fetch_sealed(d, tick)) return 0;
  d->host.publish(d->host.user, tick, d->pub, (int)rb_slots(d), 1);
  d->admitted = 2;
  return 2;
}

void rb_replay_step_done(RNetRbDriver *d) {
  record_replay_digest(d, d->replay_cursor);
  d->resim_ticks++;
  d->replay_cursor++;
  if (d->replay_cursor > d->ep.target_tick) {
    finish_replay(d);
    enter_verification(d);
  }
}

void rb_compare_baselines(RNetRbDriver *d) {
  if (!d->base_ready || !d->base_pending || d->stage == RB_STAGE_IDLE) return;
  for (int seat = 0; seat < RNET_RB_SEATS; seat++) {
    if (!(d->base_pending >> seat & 1)) continue;
    d->base_have |= 1u << seat;
    bool fork = d->base_peer[seat][0] != d->base_local[0];
    if (d->force_fork && ++d->fork_verdicts % d->force_fork == 0 && !fork) {
      rb_log(d, "rbe: forced fork verdict at load=%u (digests actually agree)\n", d->ep.load_tick);
      fork = true;
    }
    // The seat's latest baseline stands (a later one replaces an earlier).
    if (fork)
      d->base_apart |= 1u << seat;
    else
      d->base_apart &= ~(1u << seat);
  }
  d->base_pending = 0;
  if (!d->base_apart) return;
  const uint32_t peers = rb_peer_mask(d), load = d->ep.load_tick;
  const int local = (int)rb_local(d);
  const int n = 1 + __builtin_popcount(peers);
  const int agree = 1 + __builtin_popcount(d->base_have & ~d->base_apart & peers);
  if (n >= 3 && 2 * agree > n) {
    // More than half of the seats agree with this one: the seats apart
    // stand alone with their own state, which is theirs to repair.
    for (int seat = 0; seat < RNET_RB_SEATS; seat++) {
      if (!(d->base_apart >> seat & 1) || (d->base_odd_named >> seat & 1)) continue;
      d->base_odd_named |= 1u << seat;
      d->named_seats |= 1u << seat;
      rb_log(d,
             "RB BASELINE of seat %d differs at tick %u (local=%08x peer=%08x) — the other seats agree with this "
             "one, so seat %d's state is its own; no fork here\n",
             seat, load, d->base_local[0], d->base_peer[seat][0], seat);
    }
    return;
  }
  // With three seats or more, wait until every baseline is in.
  if (n >= 3 && (d->base_have & peers) != peers) return;
  const int seat = __builtin_ctz(d->base_apart);
  const uint32_t *peer = d->base_peer[seat];
  const char *part = "other";
  for (int i = 1; i <= 3; i++) {
    if (peer[i] == d->base_local[i]) continue;
    static const char *const kDefaults[] = {"part0", "part1", "part2"};
    part = d->cfg.part_names[i - 1] ? d->cfg.part_names[i - 1] : kDefaults[i - 1];
    break;
  }
  uint32_t peer_master[RNET_RB_SEATS] = {};
  for (int s = 0; s < RNET_RB_SEATS; s++) peer_master[s] = d->base_apart >> s & 1 ? d->base_peer[s][0] : d->base_local[0];
  const int culprit = rb_odd_seat(d, d->base_have & peers, peer_master, d->base_local[0]);
  note_fork(d, load, d->base_local[0], peer[0], part);
  // The states parted after the newest tick whose digests still agree
  // with this seat's: the next load is no later than the tick after it.
  uint32_t agreed, cap = load;
  if (load && rnet_hc_agreed_before(&d->hc[seat], load - 1, &agreed) && agreed + 2 < cap) cap = agreed + 2;
  rb_lower_fork_cap(d, cap, "baseline fork");
  rb_log(d, "RB BASELINE FORK tick=%u partition=%s local=%08x peer=%08x (seat %d)\n", load, part, d->base_local[0],
         peer[0], seat);
  // One fork is repaired by the next episode, which loads from before it
  // (the fork cap); forks that keep coming are a desync no episode mends.
  if (++d->baseline_forks >= RB_BASELINE_FORKS_MAX) {
    if (culprit == local)
      rb_note_desync(d, culprit, "this seat's state at tick %u differs from the other seats' (%s), %u episodes in a row",
                     load, part, d->baseline_forks);
    else
      rb_note_desync(d, culprit, "the states at tick %u differ from seat %d's (%s), %u episodes in a row", load,
                     culprit >= 0 ? culprit : seat, part, d->baseline_forks);
  }
  rb_open_lockstep(d, "baseline fork");
  rb_abort(d, RB_ABORT_FORK, "baseline digest fork");
}

void rb_note_nack_frontier(RNetRbDriver *d, uint32_t frontier) {
  if (frontier + 1 >= d->ep.load_tick) return;
  d->nack_reload = frontier + 1;
  d->nack_reload_set = true;
}

void rb_lower_fork_cap(RNetRbDriver *d, uint32_t cap, const char *why) {
  if (!cap || (d->fork_cap && d->fork_cap <= cap)) return;
  d->fork_cap = cap;
  rb_log(d, "RB fork cap — next load must be < %u (%s)\n", cap, why);
}

void rb_open_lockstep(RNetRbDriver *d, const char *why) {
  if (!d->lockstep_ticks) return;
  const uint32_t until = d->sim + d->lockstep_ticks;
  if (d->lockstep_until && until <= d->lockstep_until) return;
  d->lockstep_until = until;
  rb_log(d, "RB lockstep for %u ticks (through %u) — %s\n", d->lockstep_ticks, until, why);
}

void rb_step_verifying(RNetRbDriver *d) {
  const uint32_t peers = rb_peer_mask(d);
  for (int seat = 0; seat < RNET_RB_SEATS; seat++)
    if ((d->posts >> seat & 1) && d->post_tick[seat] != d->ep.target_tick) d->posts &= ~(1u << seat);
  if (d->posts && (d->posts & peers) == peers) {
    verify_posts(d);
    return;
  }
  if (rb_elapsed(d, d->stage_ms, d->episode_timeout_ms)) {
    rb_abort(d, 1, "timed out waiting for peer POST");
    return;
  }
  begin_resend(d);
  if (rb_elapsed(d, d->post_last_ms, resend_every(d))) {
    rnet_session_send_rb_post(rb_session(d), d->ep.epoch, d->ep.target_tick, d->post_local, d->post_rows_local, 1);
    // A seat whose POST is missing may still be sealing, short of rows of
    // ours that were lost (it answered, so no BEGIN goes to it again).
    rb_send_local_seal_rows(d);
    d->post_last_ms = rb_now(d) | 1;
    d->post_resends++;
    d->posts_resent++;
  }
}

void rb_abort(RNetRbDriver *d, uint32_t klass, const char *reason) {
  rb_log(d, "RB abort epoch=%u load=%u target=%u class=%u — %s\n", d->ep.epoch, d->ep.load_tick, d->ep.target_tick,
         klass, reason ? reason : "?");
  rb_send_sync(d, d->ep.epoch, klass, d->sim, klass == RB_ABORT_FORK ? d->fork_cap : 0, d->ep.corrected_seat,
               RB_KIND_ABORT, 0);
  if (d->tip_saved) {
    d->tip_saved = false;
    if (d->in_resim) {
      d->in_resim = false;
      d->host.resim_end(d->host.user);
    }
    if (d->host.snap_load(d->host.user, d->tip_tick))
      rb_log(d, "RB tip restored after the episode ended mid-replay (tick %u) — the baseline load is undone\n",
             d->tip_tick);
    else
      rb_log(d,
             "RB tip NOT restored — no snapshot at tick %u. The engine is on the load tick's state while sim=%u, and "
             "this peer has diverged\n",
             d->tip_tick, d->sim);
  }
  d->tiphold_reason = "aborted";
  rb_end_episode(d);
  rb_start_cooldown(d);
}

void rb_end_episode(RNetRbDriver *d) {
  if (d->stage == RB_STAGE_TIP_HOLD) {
    const uint32_t held = (int32_t)(d->sim - d->tiphold_start) > 0 ? d->sim - d->tiphold_start : 0;
    rb_log(d, "RB tip-hold ended epoch=%u held=%u ticks (runway %u) — %s\n", d->ep.epoch, held, d->tip_runway,
           d->tiphold_reason ? d->tiphold_reason : "cleared");
  }
  if (d->in_resim) {
    d->in_resim = false;
    d->host.resim_end(d->host.user);
  }
  d->tip_saved = false;
  set_stage(d, RB_STAGE_IDLE);
  d->posts = d->commits = 0;
  d->base_ready = false;
  d->base_pending = 0;
  d->replay_mask = 0;
  d->ep = {};
  d->tiphold_reason = nullptr;
  rnet_rb_session_reset(d->core);
}
