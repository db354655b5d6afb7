// Rollback driver: the tip hold after a commit and its extensions to late
// corrections, the quiesce protocol that ends a match with no episode
// open anywhere, the session hold, the digest-chain check, diagnostics.
#include <cstdio>

#include "netplay/rnet_rb_driver_internal.h"
#include "netplay/rnet_session.h"

namespace {

void end_tip_hold(RNetRbDriver *d, const char *reason) {
  d->tiphold_reason = reason;
  rb_end_episode(d);
}

void send_marker(RNetRbDriver *d) {
  const uint32_t peers = rb_peer_mask(d);
  const bool all = (d->q_markers & peers) == peers;
  rb_send_sync(d, 0, all ? 1 : 0, d->sim, 0, (int)rb_local(d), RB_KIND_QUIESCE, 0);
  d->q_last_send_ms = rb_now(d);
  d->q_marker_sent = true;
}

}  // namespace

void rb_step_tip_hold(RNetRbDriver *d) {
  if (d->ep.target_tick + d->tip_runway < d->sim) {
    end_tip_hold(d, "runway spent");
    return;
  }
  if (rb_elapsed(d, d->stage_ms, d->episode_timeout_ms)) {
    rb_log(d, "RB tip-hold expired epoch=%u target=%u sim=%u — releasing\n", d->ep.epoch, d->ep.target_tick, d->sim);
    end_tip_hold(d, "watchdog expired");
    return;
  }
  const uint32_t every = d->rtt > 50 ? d->rtt : 50;
  if (rb_elapsed(d, d->post_last_ms, every)) {
    rnet_session_send_rb_post(rb_session(d), d->ep.epoch, d->ep.target_tick, d->post_local, 0, 1);
    d->post_last_ms = rb_now(d) | 1;
    d->posts_resent++;
  }
}

bool rb_tip_extend(RNetRbDriver *d, uint32_t tick, int seat, int from) {
  if (d->stage != RB_STAGE_VERIFYING && d->stage != RB_STAGE_TIP_HOLD) return false;
  const bool local = from < 0;
  const uint32_t epoch = d->ep.epoch, load = d->ep.load_tick;
  if (local && d->quiesce) {
    rb_log(d, "RB tip-extend refused epoch=%u tick=%u — draining, so no new work opens\n", epoch, tick);
    return false;
  }
  if (d->tip_ext_count >= RB_TIP_EXTENSIONS_MAX) {
    rb_log(d,
           "RB tip-extend refused epoch=%u tick=%u — %u already spent on this episode; let it commit so a fresh one "
           "covers it\n",
           epoch, tick, d->tip_ext_count);
    return false;
  }
  if (!d->host.snap_has(d->host.user, load)) {
    rb_log(d, "RB tip-extend refused epoch=%u — load snapshot %u has aged out of the ring\n", epoch, load);
    return false;
  }
  const uint32_t end = tick > d->ep.target_tick ? tick : d->ep.target_tick;
  if (!rb_observer(d)) {
    for (uint32_t t = load; end - load < RB_SPAN_MAX; t++) {
      RNetInputRow row = {};
      row.tick = t;
      if (!rb_get_input_row(d, (int)rb_local(d), t, &row)) {
        rb_log(d, "RB tip-extend refused epoch=%u span=%u..%u — no local row at tick=%u\n", epoch, load, end, t);
        return false;
      }
      if (t == end) break;
    }
  }
  if (!rnet_rb_can_extend_target(d->core, end) || !rnet_rb_extend_target(d->core, end)) return false;
  d->tip_ext_count++;
  char by[24] = "local";
  if (!local) snprintf(by, sizeof(by), "from seat %d", from);
  rb_log(d, "RB tip-extend epoch=%u %u→%u tick=%u slot=%d (#%u, %s)\n", epoch, d->ep.target_tick, end, tick, seat,
         d->tip_ext_count, by);
  if (local) rb_send_sync(d, epoch, tick, load, end, seat, RB_KIND_BEGIN, RB_BEGIN_TIP_EXTEND);
  d->ep.target_tick = end;
  // Every seat answers the extended episode anew (a BEGIN goes again to
  // the seats that do not).
  d->answered = 0;
  d->commits = d->posts = 0;
  d->base_ready = false;
  d->base_pending = d->base_have = d->base_apart = d->base_odd_named = 0;
  rnet_rb_set_phase(d->core, RNET_RB_PHASE_SEALING);
  rb_send_local_seal_rows(d);
  d->tiphold_reason = local ? "tip-extend (local)" : "tip-extend (from peer)";
  if (d->stage == RB_STAGE_TIP_HOLD) {
    const uint32_t held = (int32_t)(d->sim - d->tiphold_start) > 0 ? d->sim - d->tiphold_start : 0;
    rb_log(d, "RB tip-hold ended epoch=%u held=%u ticks (runway %u) — %s\n", epoch, held, d->tip_runway,
           d->tiphold_reason);
  }
  d->stage = RB_STAGE_SEALING;
  d->stage_ms = rb_now(d);
  d->begin_ms = rb_now(d);
  return true;
}

void rb_quiesce_begin(RNetRbDriver *d, const char *reason) {
  if (!d->running || d->quiesce) return;
  d->quiesce = 1;
  d->q_start_ms = rb_now(d);
  d->q_start_sim = d->sim;
  d->q_reason = reason;
  d->forced_seat = -1;
  rb_log(d,
         "RB quiesce requested at sim=%u (%s) — stage=%s; no new episode or local tip-extend opens from here, open "
         "ones finish, peer BEGINs are still followed\n",
         d->sim, reason ? reason : "host request", rb_stage_name(d->stage));
}

void rb_quiesce_marker(RNetRbDriver *d, int seat, uint32_t their_sim, bool ack) {
  if (seat < 0 || seat >= RNET_RB_SEATS) return;
  if (!(d->q_markers >> seat & 1))
    rb_log(d, "RB quiesce: seat %d will open no more episodes (its sim=%u, ours=%u)\n", seat, their_sim, d->sim);
  d->q_markers |= 1u << seat;
  if (ack) d->q_acks |= 1u << seat;
  if (!d->quiesce) rb_quiesce_begin(d, "the peer is draining");
}

uint32_t rb_corrections_owed(const RNetRbDriver *d) {
  const uint32_t n = d->sim < RB_CORR_TICKS ? d->sim : RB_CORR_TICKS;
  uint32_t owed = 0;
  for (uint32_t t = d->sim - n; t != d->sim; t++) {
    const uint32_t i = t % RB_CORR_TICKS;
    if (d->corr_seat[i] >= 0 && d->corr_tick[i] == t) owed++;
  }
  return owed;
}

void rb_quiesce_upkeep(RNetRbDriver *d, bool reachable) {
  if (d->quiesce != 1) return;
  const uint32_t peers = rb_peer_mask(d);
  const uint32_t waited = rb_now(d) - d->q_start_ms;
  if (waited > RB_QUIESCE_TIMEOUT_MS) {
    d->quiesce = 3;
    rb_log(d,
           "RB quiesce TIMED OUT after %u ms at sim=%u — stage=%s, peer markers held %x of %x, acknowledged %x. The "
           "episode ledger is NOT guaranteed to balance: a peer vanished, predates the marker, or an episode never "
           "resolved.\n",
           waited, d->sim, rb_stage_name(d->stage), d->q_markers & peers, peers, d->q_acks & peers);
    return;
  }
  if (d->stage != RB_STAGE_IDLE || d->deferred.on) return;
  if (reachable && (!d->q_marker_sent || rb_elapsed(d, d->q_last_send_ms, RB_MARKER_EVERY_MS - 1))) send_marker(d);
  if ((d->q_markers & peers) != peers) return;
  if (!d->q_all_held) {
    d->q_all_held = true;
    d->q_all_held_ms = rb_now(d);
  }
  if (reachable) {
    if ((d->q_acks & peers) != peers && !rb_elapsed(d, d->q_all_held_ms, RB_QUIESCE_ACK_WAIT_MS - 1)) return;
    send_marker(d);
  }
  d->quiesce = 2;
  rb_log(d,
         "RB quiesced at sim=%u after %u ms (requested at sim=%u: %s) — no episode open here and every peer has "
         "promised to open none. Opened here: %u as initiator, %u as follower; corrections not opened while "
         "draining: %u; still owed: %u; peers acknowledged %x of %x; follows that waited for their load tick: %u, "
         "that took it at our tip: %u; POSTs re-sent: %u, BEGINs re-sent: %u\n",
         d->sim, rb_now(d) - d->q_start_ms, d->q_start_sim, d->q_reason ? d->q_reason : "host request", d->initiations,
         d->follows, d->q_not_opened, rb_corrections_owed(d), d->q_acks & peers, peers, d->follows_waited,
         d->follows_at_tip, d->posts_resent, d->begin_resends);
}

namespace {

// The seat whose digest of the tick stands apart from a majority of the
// seats whose digests of it are held (ours included), the local seat when
// ours does; -1 without such a majority.
int chain_odd_seat(const RNetRbDriver *d, uint32_t tick, uint32_t ours) {
  const uint32_t peers = rb_peer_mask(d);
  uint32_t have = 0, peer[RNET_RB_SEATS] = {};
  for (int seat = 0; seat < RNET_RB_SEATS; seat++)
    if ((peers >> seat & 1) && rnet_hc_peer_digest(&d->hc[seat], tick, &peer[seat])) have |= 1u << seat;
  uint32_t all[RNET_RB_SEATS], value = 0, apart = 0;
  for (int seat = 0; seat < RNET_RB_SEATS; seat++) all[seat] = peer[seat];
  all[rb_local(d)] = ours;
  if (!rb_majority(d, have | 1u << rb_local(d), all, &value, &apart)) return -1;
  return value == ours ? (apart ? __builtin_ctz(apart) : -1) : (int)rb_local(d);
}

}  // namespace

void rb_chain_check(RNetRbDriver *d) {
  if (!d->running || d->stage != RB_STAGE_IDLE) return;
  // A follow that waits is the episode that repairs the tick: the chain is
  // timed again once it has gone.
  if (d->deferred.on) {
    for (bool &has : d->chain_has) has = false;
    return;
  }
  uint32_t open_tick = 0;
  int open_seat = -1;
  const bool owed = rb_oldest_correction(d, &open_tick, &open_seat);
  const uint32_t peers = rb_peer_mask(d);
  // A peer that ran the tick on a prediction finds it out when the real row
  // comes, up to its prediction window later, and its BEGIN takes a transit
  // (the delay is about half a round trip): two of each, the window and a
  // quarter second pass before this side repairs the chain itself, as long
  // as the repair still fits the seal span.
  const int32_t delay = d->cfg.input_delay && *d->cfg.input_delay > 0 ? *d->cfg.input_delay : 0;
  const uint32_t by_ticks = (uint32_t)(2 * delay + d->prediction) * 17 + 250;
  uint32_t settle = 2 * d->rtt + 250 > 300 ? 2 * d->rtt + 250 : 300;
  if (by_ticks > settle) settle = by_ticks;
  if (settle > RB_CHAIN_SETTLE_MAX_MS) settle = RB_CHAIN_SETTLE_MAX_MS;
  for (int seat = 0; seat < RNET_RB_SEATS; seat++) {
    if (!(peers >> seat & 1)) continue;
    uint32_t tick, local, peer;
    if (!rnet_hc_peek_mismatch(&d->hc[seat], &tick, &local, &peer) || (owed && tick >= open_tick)) {
      d->chain_has[seat] = false;
      continue;
    }
    if (!d->chain_has[seat] || d->chain_tick[seat] != tick) {
      d->chain_has[seat] = true;
      d->chain_tick[seat] = tick;
      d->chain_ms[seat] = rb_now(d);
      continue;
    }
    // More than half of the seats hold our digest of the tick: a seat that
    // stays apart stands alone, its state its own (named once the tick is
    // well behind, past any correction it still owes). Repairs are tried
    // as for any chain apart, but it is no desync here.
    const int odd = chain_odd_seat(d, tick, local);
    const bool alone = odd >= 0 && odd != (int)rb_local(d);
    if (alone && d->sim > tick && d->sim - tick >= RB_CHAIN_DESYNC_TICKS / 2 &&
        (!(d->chain_odd_named >> seat & 1) || d->chain_odd_tick[seat] != tick)) {
      d->chain_odd_named |= 1u << seat;
      d->named_seats |= 1u << seat;
      d->chain_odd_tick[seat] = tick;
      rb_log(d,
             "RB digest of seat %d differs at tick %u (local=%08x peer=%08x) — the other seats agree with this one, "
             "so seat %d's state is its own\n",
             seat, tick, local, peer, seat);
    }
    // A chain that stays apart through the repairs below while the match
    // runs on (the peer may owe a correction it will still apply; it holds
    // its own ticks while it does), until the digest window would forget
    // it: the peers differ in a way no episode repairs.
    if (d->sim > tick && d->sim - tick >= RB_CHAIN_DESYNC_TICKS) {
      if (alone) continue;
      if (odd == (int)rb_local(d))
        rb_note_desync(d, odd, "this seat's digest chain differs from the other seats' at tick %u (local=%08x)", tick,
                       local);
      else
        rb_note_desync(d, seat, "the digest chain with seat %d differs at tick %u (local=%08x peer=%08x)", seat, tick,
                       local, peer);
      continue;
    }
    if (!rb_elapsed(d, d->chain_ms[seat], settle - 1)) continue;
    const uint32_t age = rb_now(d) - d->chain_ms[seat];
    // Two seats or more: an episode replays from before the tick with the
    // agreed rows and digests the span again.
    if (rb_open_initiator(d, tick, seat)) {
      rb_log(d, "RB chain repair tick=%u local=%08x peer=%08x seat=%d after %ums\n", tick, local, peer, seat, age);
      rb_note_correction(d, tick, seat);
      d->chain_ms[seat] = rb_now(d);
      return;
    }
    d->chain_ms[seat] = rb_now(d);
  }
}

void rnet_rb_driver_request_quiesce(RNetRbDriver *d) {
  if (d) rb_quiesce_begin(d, nullptr);
}

int rnet_rb_driver_quiesce_state(const RNetRbDriver *d) { return d ? d->quiesce : 0; }

void rnet_rb_driver_set_hold(RNetRbDriver *d, uint32_t tick) {
  if (!d) return;
  d->hold_set = true;
  d->hold_tick = tick;
  d->hold_reached = false;
  rb_log(d, "RB hold set at %u (sim %u)\n", tick, d->sim);
}

void rnet_rb_driver_clear_hold(RNetRbDriver *d) {
  if (!d || !d->hold_set) return;
  d->hold_set = false;
  d->hold_reached = false;
  rb_log(d, "RB hold released at %u\n", d->sim);
}

namespace {

// A predicted row of the last min(sim, 128) ticks whose real row has not
// been compared with it. Rows at or below the resolved-through tick count
// as compared: every peer's digest agreed there (a prediction that was
// right is never promoted once its tick is confirmed).
bool predictions_left(const RNetRbDriver *d, uint32_t *tick = nullptr, int *seat_out = nullptr) {
  uint32_t from = d->sim < 128 ? 0 : d->sim - 128;
  const uint32_t resolved = rb_resolved(d);
  if (resolved && resolved + 1 > from) from = resolved + 1;
  const uint32_t slots = rb_slots(d), local = rb_local(d);
  for (uint32_t seat = 0; seat < slots; seat++) {
    if (seat == local || !rb_takes_part(d, (int)seat)) continue;
    for (uint32_t t = from; t < d->sim; t++) {
      RNetInputRow row;
      if (rnet_ih_get(&d->hist, (int)seat, t, &row) && row.invented) {
        if (tick) *tick = t;
        if (seat_out) *seat_out = (int)seat;
        return true;
      }
    }
  }
  return false;
}

// Why this side does not stand settled yet, at most every 2 s.
void end_wait_line(RNetRbDriver *d, uint32_t peers) {
  if (d->end_wait_ms && !rb_elapsed(d, d->end_wait_ms, 2000)) return;
  d->end_wait_ms = rb_now(d) | 1;
  char why[160] = "";
  uint32_t tick = 0;
  int seat = -1;
  if (d->stage != RB_STAGE_IDLE)
    snprintf(why, sizeof(why), "episode epoch=%u in %s", d->ep.epoch, rb_stage_name(d->stage));
  else if (d->deferred.on)
    snprintf(why, sizeof(why), "a follow of epoch=%u waits for its load tick %u", d->deferred.epoch, d->deferred.load);
  else if (rb_oldest_correction(d, &tick, &seat))
    snprintf(why, sizeof(why), "a correction owed at tick %u (seat %d)", tick, seat);
  else if (predictions_left(d, &tick, &seat))
    snprintf(why, sizeof(why), "seat %d's row of tick %u is a prediction not yet compared", seat, tick);
  else
    for (int s = 0; s < RNET_RB_SEATS && !why[0]; s++)
      if ((peers >> s & 1) && !rnet_hc_confirm_through(&d->hc[s], d->end.tick - 1))
        snprintf(why, sizeof(why), "seat %d's digests confirmed through %u only", s,
                 rnet_hc_resolved_through(&d->hc[s]));
  const uint32_t all = rb_peer_mask(d);
  if (!why[0] && all && d->end.tick && !rnet_hc_local_digest(&d->hc[__builtin_ctz(all)], d->end.tick - 1, nullptr))
    snprintf(why, sizeof(why), "this side holds no digest of tick %u", d->end.tick - 1);
  rb_log(d, "RB match end: waiting at sim=%u for the end %u — %s\n", d->sim, d->end.tick, why[0] ? why : "?");
}

// The seats whose word the end waits for: those that take part and have
// not left.
uint32_t end_peers(const RNetRbDriver *d) {
  return rb_peer_mask(d) & ~rnet_session_peer_gone_mask(rb_session(d));
}

}  // namespace

bool rnet_rb_driver_hold_settled(const RNetRbDriver *d) {
  if (!d || !d->running || !d->hold_set || d->sim < d->hold_tick || d->stage != RB_STAGE_IDLE) return false;
  return !predictions_left(d);
}

bool rb_settled(const RNetRbDriver *d) {
  return d->stage == RB_STAGE_IDLE && !d->deferred.on && !rb_corrections_owed(d) && !predictions_left(d);
}

bool rb_end_gate(RNetRbDriver *d) {
  d->end_holding = false;
  if (d->end.state == RNET_END_NONE) return false;
  const uint32_t end = d->end.tick;
  // The last tick runs with every seat's real row (no prediction then),
  // once every tick before it is repaired: its picture is the last one.
  if (d->sim + 1 < end || (d->sim + 1 == end && rb_settled(d))) return false;
  d->end_holding = true;
  if (d->sim >= end && end > 0 && rb_settled(d) && !d->end.local_done) {
    const uint32_t peers = end_peers(d);
    bool confirmed = true;
    for (int seat = 0; seat < RNET_RB_SEATS; seat++)
      if ((peers >> seat & 1) && !rnet_hc_confirm_through(&d->hc[seat], end - 1)) confirmed = false;
    uint32_t digest = 0;
    const uint32_t all = rb_peer_mask(d);
    if (confirmed && all && rnet_hc_local_digest(&d->hc[__builtin_ctz(all)], end - 1, &digest)) {
      rnet_match_end_settled(&d->end, digest);
      rb_log(d, "RB match end: standing at tick %u, every input real and every digest confirmed (%08x)\n", end,
             digest);
    }
  }
  if (!d->end.local_done) end_wait_line(d, end_peers(d));
  d->stall_tag = "match_end";
  return true;
}

void rb_end_step(RNetRbDriver *d) {
  const int state = rnet_match_end_step(&d->end, rb_session(d), (int)rb_local(d), end_peers(d), d->sim, rb_now(d));
  if (state == d->end_logged) return;
  d->end_logged = state;
  if (state == RNET_END_ENDING)
    rb_log(d, "RB match end: ending after tick %u (sim %u)\n", d->end.tick, d->sim);
  else if (state == RNET_END_DONE)
    rb_log(d, "RB match end: every peer stands at tick %u%s\n", d->end.tick,
           d->end.differ ? " — but a final digest differs" : "");
  else if (state == RNET_END_GAVE_UP)
    rb_log(d, "RB match end: given up after %u ms at sim %u (end %u, peers settled %x of %x)\n",
           RNET_END_GIVE_UP_MS, d->sim, d->end.tick, d->end.done, end_peers(d));
}

void rnet_rb_driver_request_end(RNetRbDriver *d, uint32_t tick) {
  if (!d || !d->running) return;
  rnet_match_end_request(&d->end, tick, d->sim);
}

int rnet_rb_driver_end_state(const RNetRbDriver *d, uint32_t *tick) {
  if (!d) return RNET_END_NONE;
  if (tick) *tick = d->end.tick;
  return d->end.state;
}

void rnet_rb_driver_debug_state(const RNetRbDriver *d, char *out, int size) {
  if (!out || size <= 0) return;
  if (!d) {
    snprintf(out, (size_t)size, "no driver");
    return;
  }
  const uint32_t peers = rb_peer_mask(d);
  int n = snprintf(out, (size_t)size,
                   "stage=%s epoch=%u span=%u..%u sim=%u age_ms=%u seal=%d answered=%x posts=%x commits=%x expect=%x "
                   "deferred=%d",
                   rb_stage_name(d->stage), d->ep.epoch, d->ep.load_tick, d->ep.target_tick, d->sim,
                   rb_now(d) - d->stage_ms, rnet_rb_all_peer_seal_rows_complete(d->core) ? 1 : 0, d->answered,
                   d->posts, d->commits, peers, d->deferred.on ? 1 : 0);
  for (int seat = 0; seat < RNET_RB_SEATS && n > 0 && n < size; seat++) {
    if (!(peers >> seat & 1)) continue;
    const RNetHashConfirm &w = d->hc[seat];
    const uint32_t next = w.valid ? w.confirmed_through + 1 : 0;
    uint32_t v;
    n += snprintf(out + n, (size_t)(size - n), " hc%d=%u:%d%d", seat, rnet_hc_resolved_through(&w),
                  rnet_hc_local_digest(&w, next, &v) ? 1 : 0, rnet_hc_peer_digest(&w, next, &v) ? 1 : 0);
  }
}
