// Rollback driver: the peer messages taken from the session's rollback
// queues at every poll. Every tick, span, epoch and seat in them is a
// peer's claim: seats are checked below 8 and epochs attributed by
// epoch mod 8 before any table is indexed. The mod-set exchange and the
// IDENTITY sending of the match checks live here too.
#include <cstdio>
#include <cstring>

#include "host/util.h"
#include "netplay/rnet_protocol.h"
#include "netplay/rnet_rb_driver_internal.h"
#include "netplay/rnet_session.h"

namespace {

// The sender's seat, or -1 when the message is to be ignored: only a seat
// that takes part speaks for itself (a spectator's digests or rows never
// count as a seat's, even when one seat is the only peer).
int attribute(const RNetRbDriver *d) {
  const uint32_t peers = rb_peer_mask(d);
  // The session remembers only the sender of the last message taken, so this has to run after a
  // take and before the next one.
  const int from = rnet_session_rb_last_take_from(rb_session(d));
  // The range test comes before the shift, so a sender outside 0..7 never becomes a shift count.
  if (from < 0 || from > 7 || !(peers >> from & 1)) return -1;
  return from;
}

// A peer's resolved-through claim, bounded by what that peer can have
// resolved: no tick past the digest chain it shares with this machine.
uint32_t bounded_resolved(const RNetRbDriver *d, int seat, uint32_t claim) {
  const uint32_t ours = rnet_hc_resolved_through(&d->hc[seat]);
  // Without a valid chain with that seat there is nothing to bound the claim by, so it counts as
  // 0.
  if (!d->hc[seat].valid) return 0;
  return claim < ours ? claim : ours;
}

// An epoch another seat opened that we may still follow.
bool live_epoch(const RNetRbDriver *d, uint32_t epoch) {
  // An epoch packs the opener's seat and its running count as count * 8 + seat: epoch 19 is seat
  // 3's count 2.
  const uint32_t seat = epoch % 8;
  if (seat == rb_local(d)) return false;
  // A deferred epoch has already raised seat_count_max in on_begin, so the count test below would
  // call it dead. It is still to be followed, hence this test first.
  if (d->deferred.on && d->deferred.epoch == epoch) return true;
  return epoch / 8 > d->seat_count_max[seat];
}

// Tests and records in one call: the first call for an epoch returns false and stores it, and a
// later call returns true while the ring still holds it. Once RB_SEEN_EPOCHS newer epochs have
// been stored, the oldest is overwritten.
bool seen_before(RNetRbDriver *d, uint32_t epoch) {
  const uint32_t n = d->seen_count < RB_SEEN_EPOCHS ? d->seen_count : RB_SEEN_EPOCHS;
  for (uint32_t i = 0; i < n; i++)
    if (d->seen[i] == epoch) return true;
  d->seen[d->seen_count % RB_SEEN_EPOCHS] = epoch;
  d->seen_count++;
  return false;
}

// Answers a repeated BEGIN with the refusals logged for its epoch, fields unchanged. It goes
// through rb_send_sync and not rb_send_nack, so a repeat adds no entry to the ring being walked.
// An epoch with no entry gets no answer.
void resend_nacks(RNetRbDriver *d, uint32_t epoch) {
  const uint32_t n = d->nack_count < RB_NACK_LOG ? d->nack_count : RB_NACK_LOG;
  for (uint32_t i = 0; i < n; i++) {
    const RNetRbNackEntry &e = d->nacks[i];
    if (e.epoch == epoch) rb_send_sync(d, e.epoch, e.mismatch, e.load, e.frontier, e.seat, RB_KIND_NACK, 0);
  }
}

// Sorts a peer's tip-extend by where its epoch stands here: already extended that far, already
// committed, held with our POST, or still deferred. What matches none of these is declined with a
// NACK, which includes a longer target for an episode still sealing.
void on_tip_extend_begin(RNetRbDriver *d, int sender, uint32_t epoch, uint32_t target, int seat) {
  const bool post_held = d->stage == RB_STAGE_VERIFYING || d->stage == RB_STAGE_TIP_HOLD;
  if (d->stage != RB_STAGE_IDLE && d->ep.epoch == epoch && target <= d->ep.target_tick) {
    // Extended this far already (the initiator asks again): our POST of it
    // may be what was lost.
    if (post_held)
      rnet_session_send_rb_post(rb_session(d), epoch, d->ep.target_tick, d->post_local, d->post_rows_local, 1);
    return;
  }
  // This side may have committed and gone idle while the sender still waits, so the POST kept from
  // the finished episode is sent again. Epoch and target must both match, because the kept digest
  // belongs to that exact span.
  if (d->stage == RB_STAGE_IDLE && epoch == d->done_epoch && target == d->done_target) {
    rnet_session_send_rb_post(rb_session(d), epoch, target, d->done_post, d->done_rows, 1);
    return;
  }
  if (post_held && d->ep.epoch == epoch) {
    // The extension fails when, for example, the load snapshot has aged out, a local row is
    // missing or the extensions are spent. The peer has already moved its target, so the episode
    // is aborted rather than left with two different spans.
    if (!rb_tip_extend(d, target, seat, sender)) {
      char reason[64];
      snprintf(reason, sizeof(reason), "cannot follow seat %d's tip-extend", sender);
      rb_abort(d, 0, reason);
    }
    return;
  }
  // Nothing has been replayed for a deferred follow, so a later target only has to be stored; the
  // load tick it waits for stays the same. A target at or below the stored one changes nothing.
  if (d->deferred.on && d->deferred.epoch == epoch) {
    if (target > d->deferred.target) {
      rb_log(d, "RB follow deferred epoch=%u tip-extended %u→%u by seat %d while we wait for load=%u\n", epoch,
             d->deferred.target, target, sender, d->deferred.load);
      d->deferred.target = target;
    }
    return;
  }
  rb_log(d, "RB tip-extend declined epoch=%u target=%u from seat %d — we are %s%s\n", epoch, target, sender,
         rb_stage_name(d->stage), d->stage != RB_STAGE_IDLE && d->ep.epoch == epoch ? "" : " on another epoch");
  rb_send_nack(d, epoch, 0, 0, rb_resolved(d), seat);
}

// A seat refused or aborted an episode of ours: remembered, so that a
// correction no episode could apply names it.
void note_refuser(RNetRbDriver *d, int sender) {
  d->refuser = sender;
  d->refusals++;
  d->named_seats |= 1u << sender;
}

// Decides whether a peer's episode is followed now, followed later or refused. The order matters:
// repeats are answered first, stale counts refused next, then the BEGIN competes with the open
// episode and with the deferred one, and only a winner reaches the sim check at the end. Between
// seats the lower one wins, so that peers with crossing BEGINs settle on the same episode.
void on_begin(RNetRbDriver *d, uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, int seat,
              uint8_t flags) {
  const uint32_t bseat = epoch % 8, count = epoch / 8;
  if (rb_observer(d)) {
    d->follows++;
    rb_log(d, "RB observer ignores episode epoch=%u (seat %d) — lockstep, nothing to correct\n", epoch, (int)bseat);
    return;
  }
  // seen_before also records the epoch, so what follows runs once per epoch while the ring
  // remembers it.
  if (seen_before(d, epoch)) {
    resend_nacks(d, epoch);
    // The initiator asks again: our rows of its episode did not reach it.
    if (d->stage == RB_STAGE_SEALING && d->ep.epoch == epoch) rb_send_local_seal_rows(d);
    return;
  }
  // Counts of one seat may only rise. After epoch 19 (seat 3, count 2), a late epoch 11 (seat 3,
  // count 1) is refused. An equal count passes both tests and goes on to the checks for a busy
  // driver.
  if (count > d->seat_count_max[bseat]) {
    d->seat_count_max[bseat] = count;
  } else if (count < d->seat_count_max[bseat]) {
    rb_log(d, "RB follow refused epoch=%u — it arrived after a newer BEGIN from seat %u; NACK at frontier=%u\n", epoch,
           bseat, rb_resolved(d));
    rb_send_nack(d, epoch, mismatch, load, rb_resolved(d), seat);
    return;
  }
  if (d->stage != RB_STAGE_IDLE) {
    const uint32_t ours = d->ep.epoch % 8;
    // A lower seat's BEGIN ends whatever is open here, even an episode of our own. With epoch 18
    // open (seat 2), epoch 25 (seat 1) takes over, while epoch 27 (seat 3) is refused below.
    if (bseat < ours) {
      if (!d->ep.initiator)
        rb_log(d, "RB follow switched epoch=%u → epoch=%u — the lower seat's episode wins, and seat %d will yield to it "
                  "too\n",
               d->ep.epoch, epoch, (int)ours);
      d->tiphold_reason = "yielded to a peer BEGIN";
      // Not a return: the new BEGIN goes on to the deferred and load-tick checks like any other.
      rb_end_episode(d);
    } else if (d->ep.initiator || bseat != ours || d->ep.epoch / 8 >= count) {
      // Refused when we opened the running episode, when the sender's seat is higher, or when the
      // same seat's count is not newer. What remains is a follower whose initiator has moved on,
      // such as from epoch 18 to 26, both of seat 2.
      rb_log(d, "RB follow refused epoch=%u — busy in %s (ours epoch=%u); NACK at frontier=%u\n", epoch,
             rb_stage_name(d->stage), d->ep.epoch, rb_resolved(d));
      rb_send_nack(d, epoch, mismatch, load, rb_resolved(d), seat);
      return;
    } else {
      rb_log(d, "RB follow released epoch=%u in %s — seat %d has opened epoch=%u, so it is over there\n", d->ep.epoch,
             rb_stage_name(d->stage), (int)bseat, epoch);
      d->tiphold_reason = "its initiator opened the next episode";
      rb_end_episode(d);
    }
  }
  if (d->deferred.on) {
    const RNetRbDeferred f = d->deferred;
    if (f.epoch == epoch) return;
    const uint32_t fseat = f.epoch % 8;
    // The deferred follow is defended by the same rule as an open episode: a lower seat replaces
    // it, and so does a newer count of its own seat.
    if (bseat > fseat || (bseat == fseat && count <= f.epoch / 8)) {
      rb_log(d, "RB follow refused epoch=%u — busy waiting to follow epoch=%u (its seat is lower); NACK at frontier=%u\n",
             epoch, f.epoch, rb_resolved(d));
      rb_send_nack(d, epoch, mismatch, load, rb_resolved(d), seat);
      return;
    }
    rb_log(d,
           "RB follow refused epoch=%u span=%u..%u — superseded by epoch=%u before we reached its load tick; NACK at "
           "frontier=%u\n",
           f.epoch, f.load, f.target, epoch, rb_resolved(d));
    // The replaced follow is refused with its own mismatch, load and seat, so its initiator hears
    // of it instead of waiting for a side that will not come.
    rb_send_nack(d, f.epoch, f.mismatch, f.load, rb_resolved(d), f.seat);
    d->deferred.on = false;
  }
  // A follower whose sim is below the load tick, say sim 117 for load 120, has not reached the
  // state the replay starts from, so the BEGIN is parked. A BEGIN with mismatch 0 is not parked
  // and opens at once.
  if (mismatch != 0 && d->sim < load && d->stage == RB_STAGE_IDLE) {
    d->deferred = {true, epoch, mismatch, load, target, seat, flags, rb_now(d), 0, 0};
    rb_log(d, "RB follow deferred epoch=%u span=%u..%u — our sim=%u has not reached the load tick; following when it "
              "does\n",
           epoch, load, target, d->sim);
    return;
  }
  rb_open_follower(d, epoch, mismatch, load, target, seat, flags);
}

// The lowest fork cap a peer's ABORT of the open episode may set: no cap
// needs to be below the episode's load, and none may be below what an
// episode can still load from (the oldest snapshot, and a span the seal
// mask carries up to the tip), which would leave every correction owed.
uint32_t fork_cap_floor(const RNetRbDriver *d) {
  const uint32_t load = d->ep.load_tick;
  // Below this tick a span up to the tip would be too long. With sim = RB_SPAN_MAX + 100 it is
  // 102. For a small sim it stays 0 instead of wrapping.
  uint64_t floor = d->sim > RB_SPAN_MAX - 2 ? (uint64_t)d->sim - (RB_SPAN_MAX - 2) : 0;
  uint32_t oldest = 0;
  // The cap has to lie above the oldest snapshot, hence the plus one; 64 bits keep it from
  // wrapping at the largest tick. If the span gives 102 and the oldest snapshot is 110, the floor
  // becomes 111.
  if (d->host.snap_oldest(d->host.user, &oldest) && (uint64_t)oldest + 1 > floor) floor = (uint64_t)oldest + 1;
  // The episode's own load tick is the ceiling: a floor of 111 with a load of 108 returns 108.
  return floor < load ? (uint32_t)floor : load;
}

// Drops a deferred follow of the epoch, and separately the open episode when it is the one named.
// An ABORT of any other epoch has no effect, so a late one cannot end a newer episode.
void on_abort(RNetRbDriver *d, int sender, uint32_t epoch, uint32_t klass, uint32_t cap) {
  if (d->deferred.on && d->deferred.epoch == epoch) {
    rb_log(d, "RB follow refused epoch=%u span=%u..%u — seat %d aborted it (class %u) before we reached its load "
              "tick\n",
           epoch, d->deferred.load, d->deferred.target, sender, klass);
    d->deferred.on = false;
  }
  if (d->stage == RB_STAGE_IDLE || d->ep.epoch != epoch) return;
  // Only the open episode's fork moves the cap, and never below what the
  // episode can need.
  if (klass == RB_ABORT_FORK && cap) {
    const uint32_t floor = fork_cap_floor(d);
    if (cap < floor) {
      rb_log(d, "RB fork cap %u from seat %d (epoch %u) is below tick %u, the earliest an episode can load from — %u "
                "taken\n",
             cap, sender, epoch, floor, floor);
      cap = floor;
    }
    char why[48];
    snprintf(why, sizeof(why), "seat %d found a baseline fork", sender);
    rb_lower_fork_cap(d, cap, why);
  }
  rb_log(d, "RB episode dropped by peer epoch=%u load=%u target=%u class=%u (seat %d aborted)\n", epoch,
         d->ep.load_tick, d->ep.target_tick, klass, sender);
  // Only an initiator remembers who turned it down; a follower's ABORT from a peer says nothing
  // about a correction of ours.
  if (d->ep.initiator) note_refuser(d, sender);
  d->tiphold_reason = "peer aborted";
  rb_end_episode(d);
  // Class 0 ends the episode without a cooldown, so a new one may open sooner.
  if (klass != 0) rb_start_cooldown(d);
}

// One message shape serves all kinds, so the field names fit only BEGIN. NACK carries its frontier
// in target, ABORT its class in mismatch and its cap in target, QUIESCE the sender's sim in load
// and its acknowledgement in mismatch, and DIGEST_REQUEST its tick in mismatch. A new kind has to
// fix its own reading of these fields.
void on_sync(RNetRbDriver *d, int sender, uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target,
             uint8_t seat_byte, uint8_t kind, uint8_t flags) {
  // A seat byte out of range becomes 0 so that it can be passed on as a seat. DIGEST_REQUEST
  // compares the raw byte instead, since a clamped one would look like a request to seat 0.
  const int seat = seat_byte < RNET_RB_SEATS ? seat_byte : 0;
  switch (kind) {
    case RB_KIND_NACK:
      // A refusal counts only against the episode it names; one that arrives after the episode has
      // closed is dropped.
      if (d->stage != RB_STAGE_IDLE && d->ep.epoch == epoch) {
        // The frontier is applied before rb_abort, so the abort runs with the refusing seat's
        // limit already noted.
        rnet_rb_demote_resolved_through(d->core, target);
        rb_note_nack_frontier(d, target);
        char reason[64];
        snprintf(reason, sizeof(reason), "seat %d refused it (NACK, frontier %u)", sender, target);
        d->named_seats |= 1u << sender;
        if (d->ep.initiator) note_refuser(d, sender);
        rb_abort(d, 0, reason);
      }
      break;
    case RB_KIND_BEGIN:
      // Zero marks messages that belong to no episode, such as IDENTITY and QUIESCE, so it cannot
      // open one.
      if (epoch == 0) break;
      if (flags & RB_BEGIN_TIP_EXTEND)
        on_tip_extend_begin(d, sender, epoch, target, seat);
      else
        on_begin(d, epoch, mismatch, load, target, seat, flags);
      break;
    case RB_KIND_ABORT: on_abort(d, sender, epoch, mismatch, target); break;
    case RB_KIND_COMMIT:
      // Commits are collected only during the tip hold. The hold ends early once the bits of all
      // current peers are set: with peers 0x6, commits 0x2 keeps waiting and 0x6 ends it.
      if (d->stage == RB_STAGE_TIP_HOLD && d->ep.epoch == epoch) {
        d->commits |= 1u << sender;
        const uint32_t peers = rb_peer_mask(d);
        if ((d->commits & peers) == peers) {
          d->tiphold_reason = "every peer committed";
          rb_end_episode(d);
        }
      }
      break;
    case RB_KIND_IDENTITY:
      // For IDENTITY, target is the mask of seats whose identity the sender holds. If we are seat
      // 2 and it says 0x3, bit 2 is missing, so rb_identity_step has to send ours again.
      if (!(target >> rb_local(d) & 1)) d->id_peer_lacks = true;
      rnet_rb_checks_identity(&d->chk, sender, mismatch, load, d->sim);
      rb_note_refusal(d);
      break;
    case RB_KIND_QUIESCE: rb_quiesce_marker(d, sender, load, mismatch != 0); break;
    case RB_KIND_DIGEST_REQUEST:
      // Only the seat asked answers, and only for a tick it has already run.
      if (seat_byte == rb_local(d) && mismatch < d->sim) {
        const uint32_t peers = rb_peer_mask(d);
        uint32_t digest;
        // Our own digest is read through the chain kept with the lowest peer seat. The peers test
        // has to come first, because __builtin_ctz of 0 is undefined.
        if (peers && rnet_hc_local_digest(&d->hc[__builtin_ctz(peers)], mismatch, &digest))
          rnet_session_send_rb_frame_commit(rb_session(d), mismatch, digest);
      }
      break;
    case RB_KIND_DESYNC: {
      // Seat 0 alone rules on reports.
      if (rb_local(d) != 0) break;
      // The report names the seat it found at fault (plus one); taken when
      // this machine named that seat too, else the reporter's.
      const int named = target >= 1 && target <= RNET_RB_SEATS ? (int)target - 1 : -1;
      if (named >= 0 && named != sender && (d->named_seats >> named & 1))
        rb_note_desync(d, named, "seat %d found a desync at its tick %u, owed to seat %d", sender, load, named);
      else
        rb_note_desync(d, sender, "seat %d found a desync at its tick %u", sender, load);
      break;
    }
    case RNET_MATCH_END_KIND:
      rnet_match_end_take(&d->end, sender, epoch, load, target, flags & 1, mismatch, d->sim);
      break;
    default: break;
  }
}

// A seat's rows of the open episode; a real row that differs from the one
// held for it already is refused, counted and named. Rows past the newest
// input that seat sent are taken for now only: a seat sends its inputs
// before its rows of them, and the sealing waits a moment for those inputs
// (rb_step_sealing).
void apply_seal_rows(RNetRbDriver *d, uint32_t epoch, uint32_t base, uint32_t target, int seat, uint32_t first,
                     const RNetInputRow *rows, int count) {
  uint32_t tip = 0;
  // Tick of the chunk's last row, summed in 64 bits because base and first come from the peer and
  // could wrap. Base 100, first 8 and count 4 give 111.
  const uint64_t last = (uint64_t)base + first + (count > 0 ? (uint32_t)count - 1 : 0);
  if (count > 0 && last <= 0xFFFFFFFFu && rb_session(d) &&
      (!rnet_session_remote_tip(rb_session(d), seat, &tip) || last > tip) && last > d->chunk_ahead[seat])
    d->chunk_ahead[seat] = (uint32_t)last;
  // The core keeps a running conflict count per seat, so the rows refused from this chunk are the
  // difference: 3 before and 5 after means 2.
  const uint32_t before = rnet_rb_seal_conflicts(d->core, seat);
  rnet_rb_apply_peer_seal_rows(d->core, epoch, base, target, seat, first, rows, count);
  // Set even when rows were refused: the seat has shown that it knows of the episode.
  d->answered |= 1u << seat;
  const uint32_t refused = rnet_rb_seal_conflicts(d->core, seat) - before;
  if (refused) rb_note_seal_refused(d, seat, refused, "they differ from its rows held already");
}

// Parks rows that came before their BEGIN, in order of arrival, until rb_take_early claims them.
// When the buffer is full the oldest chunk makes room for the newest.
void hold_seal_chunk(RNetRbDriver *d, uint32_t epoch, uint32_t base, uint32_t target, int seat, uint32_t first,
                     const RNetInputRow *rows, int count) {
  if (d->early_seal_count == RB_EARLY_CHUNKS) {
    rb_log(d, "RB SEAL_ROWS epoch=%u held early, but the buffer is full (%u chunks) — the oldest (epoch=%u) is dropped\n",
           epoch, (unsigned)RB_EARLY_CHUNKS, d->early_seal[0].epoch);
    // Source and destination overlap, so this has to be memmove.
    memmove(&d->early_seal[0], &d->early_seal[1], sizeof(d->early_seal[0]) * (RB_EARLY_CHUNKS - 1));
    d->early_seal_count--;
  }
  RNetRbEarlySeal &e = d->early_seal[d->early_seal_count++];
  e.epoch = epoch;
  e.base = base;
  e.target = target;
  e.first = first;
  e.seat = seat;
  e.count = count;
  // Relies on on_seal_rows having limited count to 0..RB_CHUNK_ROWS, the size of a chunk as taken
  // from the session.
  memcpy(e.rows, rows, sizeof(RNetInputRow) * (size_t)count);
}

void on_seal_rows(RNetRbDriver *d, int sender, uint32_t epoch, uint32_t base, uint32_t target, uint8_t seat_byte,
                  uint32_t first, RNetInputRow *rows, int count) {
  // A seat seals only its own rows (the session refuses others' already).
  if (seat_byte != sender) {
    rb_log(d, "RB SEAL_ROWS epoch=%u from seat %d for seat %u ignored — a seat seals only its own rows\n", epoch, sender,
           seat_byte);
    return;
  }
  if (count < 0 || count > (int)RB_CHUNK_ROWS) return;
  // Done before the split below, so that held rows are already sanitized when rb_take_early
  // applies them without another pass.
  for (int i = 0; i < count; i++) rb_sanitize(d, seat_byte, &rows[i]);
  if (d->stage != RB_STAGE_IDLE && d->ep.epoch == epoch) {
    apply_seal_rows(d, epoch, base, target, sender, first, rows, count);
  } else if (live_epoch(d, epoch)) {
    hold_seal_chunk(d, epoch, base, target, seat_byte, first, rows, count);
  }
}

// Takes a peer's four-word baseline for the open episode and compares it at once. One for a live
// epoch not yet open is held, one slot per sender, so a later one replaces it.
void on_baseline(RNetRbDriver *d, int sender, uint32_t epoch, uint32_t load, const uint32_t v[4]) {
  const bool open = d->stage != RB_STAGE_IDLE && d->ep.epoch == epoch;
  if (!open) {
    if (epoch % 8 == rb_local(d) || !live_epoch(d, epoch)) return;
    rb_log(d, "RB BASELINE epoch=%u arrived before its BEGIN — held for it\n", epoch);
    d->early_base_epoch[sender] = epoch;
    d->early_base_load[sender] = load;
    memcpy(d->early_base_d[sender], v, sizeof(uint32_t) * 4);
    d->early_base_mask |= 1u << sender;
    return;
  }
  // Baselines describe the state at the load tick, and digests of two different ticks cannot be
  // compared.
  if (load != d->ep.load_tick) return;
  memcpy(d->base_peer[sender], v, sizeof(uint32_t) * 4);
  d->base_pending |= 1u << sender;
  d->answered |= 1u << sender;
  rb_compare_baselines(d);
}

// Records a peer's digest of the replayed span for the open episode, answers a peer still waiting
// on our last finished one, or holds a POST that came ahead of its BEGIN.
void on_post(RNetRbDriver *d, int sender, uint32_t epoch, uint32_t tick, uint32_t digest, uint32_t rows) {
  const bool open = d->stage != RB_STAGE_IDLE && d->ep.epoch == epoch;
  if (!open) {
    // A seat sends its POST again until it has ours: after we committed,
    // ours went out only for the tip-hold, and without an answer that seat
    // (the initiator or another follower) would wait out the episode's
    // timeout and stay on a replay no one confirmed.
    if (epoch == d->done_epoch && tick == d->done_target) {
      rnet_session_send_rb_post(rb_session(d), epoch, tick, d->done_post, d->done_rows, 1);
      d->posts_resent++;
      return;
    }
    if (epoch % 8 == rb_local(d) || !live_epoch(d, epoch)) return;
    rb_log(d, "RB POST epoch=%u arrived before its BEGIN — held for it\n", epoch);
    d->early_post_epoch[sender] = epoch;
    d->early_post_tick[sender] = tick;
    d->early_post_digest[sender] = digest;
    d->early_post_rows[sender] = rows;
    d->early_post_mask |= 1u << sender;
    return;
  }
  if (d->stage == RB_STAGE_VERIFYING && d->post_sent_ms) {
    // Zero in post_sent_ms means that no measurement is running. The low bit of the stamp is
    // masked off, which can lengthen the sample by 1 ms.
    const uint32_t sample = rb_now(d) - (d->post_sent_ms & ~1u);
    // A moving average that weighs the old value three to one: rtt 80 and a sample of 40 give (40
    // + 240) / 4 = 70. The first sample is taken whole, and one above 1000 ms is left out.
    if (sample <= 1000) d->rtt = d->rtt ? (sample + 3 * d->rtt) / 4 : sample;
    // Cleared so that only the first answer to a POST is timed; later peers' answers would measure
    // their delay, not the trip.
    d->post_sent_ms = 0;
  }
  d->post_peer[sender] = digest;
  d->post_rows_peer[sender] = rows;
  // The tick is kept beside the digest, since a tip-extend can move the target and a POST may be
  // for the shorter span.
  d->post_tick[sender] = tick;
  d->posts |= 1u << sender;
  d->answered |= 1u << sender;
}

}  // namespace

// Counts each refused row but logs a seat only once while its seal_named bit stands, so repeated
// chunks do not flood the log.
void rb_note_seal_refused(RNetRbDriver *d, int seat, uint32_t rows, const char *why) {
  d->seal_refused += rows;
  d->named_seats |= 1u << seat;
  if (d->seal_named >> seat & 1) return;
  d->seal_named |= 1u << seat;
  rb_log(d, "RB SEAL_ROWS epoch=%u from seat %d: %u row(s) refused — %s (seat %d sent two sets)\n", d->ep.epoch, seat,
         rows, why, seat);
}

// Sends a refusal and keeps it in a ring of RB_NACK_LOG entries. If the NACK is lost the initiator
// repeats its BEGIN, and resend_nacks answers from here, so a refusal sent around this function
// could not be repeated.
void rb_send_nack(RNetRbDriver *d, uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t frontier, int seat) {
  rb_send_sync(d, epoch, mismatch, load, frontier, seat, RB_KIND_NACK, 0);
  d->nacks[d->nack_count % RB_NACK_LOG] = {epoch, mismatch, load, frontier, seat};
  d->nack_count++;
}

// Drains the session's queues one after another. Sync messages go first, so that a BEGIN can open
// its episode before the rows, baselines and POSTs of the same poll are looked at; in another
// order these would land in the early buffers.
void rb_take_messages(RNetRbDriver *d) {
  RNetSession *s = rb_session(d);
  if (!s) return;
  uint32_t epoch, mismatch, load, target, tick, digest, spare, first, v[4];
  uint8_t seat, kind, flags;
  while (rnet_session_take_rb_sync(s, &epoch, &mismatch, &load, &target, &seat, &kind, &flags)) {
    // Called before on_sync, so that the sender belongs to the message just taken.
    const int sender = attribute(d);
    if (sender >= 0 && (kind <= RB_KIND_DIGEST_REQUEST || kind == RB_KIND_DESYNC || kind == RNET_MATCH_END_KIND))
      on_sync(d, sender, epoch, mismatch, load, target, seat, kind, flags);
  }
  RNetInputRow rows[RB_CHUNK_ROWS];
  int count = 0;
  while (rnet_session_take_rb_seal_rows(s, &epoch, &load, &target, &seat, &first, rows, &count)) {
    const int sender = attribute(d);
    if (sender >= 0) on_seal_rows(d, sender, epoch, load, target, seat, first, rows, count);
  }
  while (rnet_session_take_rb_baseline(s, &epoch, &load, &v[0], &v[1], &v[2], &v[3])) {
    const int sender = attribute(d);
    if (sender >= 0)
      on_baseline(d, sender, epoch, load, v);
    else
      rb_log(d, "RB BASELINE from seat %d ignored — that seat takes no part in this match\n",
             rnet_session_rb_last_take_from(s));
  }
  while (rnet_session_take_rb_post(s, &epoch, &tick, &digest, &spare, &flags)) {
    const int sender = attribute(d);
    if (sender >= 0)
      on_post(d, sender, epoch, tick, digest, spare);
    else
      rb_log(d, "RB POST from seat %d ignored — that seat takes no part in this match\n",
             rnet_session_rb_last_take_from(s));
  }
  while (rnet_session_take_rb_resolved(s, &tick)) {
    const int sender = attribute(d);
    // The claim is cut to the shared digest chain before the core sees it, so a peer cannot move
    // convergence past what this side can confirm.
    if (sender >= 0) rnet_rb_set_peer_convergence(d->core, bounded_resolved(d, sender, tick));
  }
  while (rnet_session_take_rb_frame_commit(s, &tick, &digest)) {
    const int sender = attribute(d);
    if (sender >= 0) rnet_hc_note_peer(&d->hc[sender], tick, digest);
  }
}

// Hands a newly opened episode whatever arrived ahead of its BEGIN. It works from d->ep, so the
// episode has to be set up first. Entries of other live epochs stay held, and those of dead ones
// are cleared here to free their slots.
void rb_take_early(RNetRbDriver *d) {
  const uint32_t epoch = d->ep.epoch;
  for (int seat = 0; seat < RNET_RB_SEATS; seat++) {
    if (d->early_post_mask >> seat & 1) {
      if (d->early_post_epoch[seat] == epoch) {
        rb_log(d, "RB POST epoch=%u taken from the early buffer\n", epoch);
        d->post_peer[seat] = d->early_post_digest[seat];
        d->post_rows_peer[seat] = d->early_post_rows[seat];
        d->post_tick[seat] = d->early_post_tick[seat];
        d->posts |= 1u << seat;
        d->answered |= 1u << seat;
        d->early_post_mask &= ~(1u << seat);
      } else if (!live_epoch(d, d->early_post_epoch[seat])) {
        d->early_post_mask &= ~(1u << seat);
      }
    }
    if (d->early_base_mask >> seat & 1) {
      // A baseline with the right epoch but another load tick is not used; it then stays only if
      // its epoch still counts as live.
      if (d->early_base_epoch[seat] == epoch && d->early_base_load[seat] == d->ep.load_tick) {
        rb_log(d, "RB BASELINE epoch=%u taken from the early buffer\n", epoch);
        memcpy(d->base_peer[seat], d->early_base_d[seat], sizeof(uint32_t) * 4);
        // Only marked as pending here; unlike on_baseline, this path does not run the comparison
        // itself.
        d->base_pending |= 1u << seat;
        d->answered |= 1u << seat;
        d->early_base_mask &= ~(1u << seat);
      } else if (!live_epoch(d, d->early_base_epoch[seat])) {
        d->early_base_mask &= ~(1u << seat);
      }
    }
  }
  uint32_t taken = 0;
  int kept = 0;
  // Compacts the buffer in place. With chunks A, B and C and only B ours, B is applied, A stays
  // and C moves to slot 1. kept is never above i, so no unread chunk is overwritten.
  for (int i = 0; i < d->early_seal_count; i++) {
    RNetRbEarlySeal &e = d->early_seal[i];
    if (e.epoch == epoch) {
      apply_seal_rows(d, e.epoch, e.base, e.target, e.seat, e.first, e.rows, e.count);
      taken++;
    } else if (live_epoch(d, e.epoch)) {
      if (kept != i) d->early_seal[kept] = e;
      kept++;
    }
  }
  d->early_seal_count = kept;
  if (taken) rb_log(d, "RB SEAL_ROWS epoch=%u: %u chunk(s) taken from the early buffer\n", epoch, taken);
}

// ---- Match checks: mod set and IDENTITY

namespace {

// IDENTITY is sent up to and including this tick; past it rb_identity_step does nothing.
constexpr uint32_t kIdentityLastTick = 90;
constexpr uint32_t kIdentityEveryMs = 100;
// The host's spacing between MODSET sends, counted in simulated ticks and not in milliseconds.
constexpr uint32_t kModsetResendTicks = 30;

// Settling ends the negotiation. The verdict is kept because a guest goes on answering repeated
// MODSETs with it.
void modset_settle(RNetRbDriver *d, bool agreed) {
  d->ms_settled = true;
  d->ms_agreed = agreed;
}

// The match checks decide what a disagreement means: a nonzero result lets the exchange settle as
// agreed all the same. Either way it is settled, and a refusal they recorded is passed on to the
// driver.
void modset_disagree(RNetRbDriver *d, const char *why) {
  modset_settle(d, rnet_rb_checks_modset_disagree(&d->chk, why, d->sim) != 0);
  rb_note_refusal(d);
}

// Seat 0's side: sends its set until each peer has confirmed, one refuses or the wait runs out.
// With no peers in the mask the confirmation test holds at once, and the set settles as agreed.
void modset_host(RNetRbDriver *d, RNetSession *s) {
  if (d->ms_settled) return;
  // While sim stands on a multiple of the interval, such as 0, each call sends again.
  if (!d->ms_sent || d->sim % kModsetResendTicks == 0) {
    const char *text = d->has_force_modset ? d->force_modset : d->modset_text;
    // A failed send leaves ms_sent false, so the next step tries again without waiting for the
    // interval.
    if (rnet_session_send_modset(s, text) == 0) d->ms_sent = true;
  }
  const uint32_t peers = rb_peer_mask(d);
  uint8_t status = 0;
  char text[RNET_MODSET_ACK_TEXT_MAX];
  while (rnet_session_take_modset_ack(s, &status, text, sizeof(text))) {
    const int seat = attribute(d);
    if (seat < 0) continue;
    if (status != 0) {
      char why[160], said[RNET_MODSET_ACK_TEXT_MAX];
      // The reason is a peer's text, so it is reduced to printable characters before it reaches
      // the log or a message.
      CopyPrintable(said, sizeof(said), text[0] ? text : "(no reason given)");
      snprintf(why, sizeof(why), "peer (seat %d) reports: %s", seat, said);
      modset_disagree(d, why);
      // One refusal settles the whole exchange; later answers are not needed.
      return;
    }
    if (!(d->ms_confirmed >> seat & 1)) rb_log(d, "peer confirmed the mod set (seat %d)\n", seat);
    d->ms_confirmed |= 1u << seat;
  }
  if ((d->ms_confirmed & peers) == peers) {
    modset_settle(d, true);
  } else if (rb_elapsed(d, d->ms_start_ms, RNET_RB_MODSET_WAIT_MS)) {
    char why[160];
    snprintf(why, sizeof(why), "the peer never confirmed it (seats %x of %x answered; an older build cannot answer)",
             d->ms_confirmed & peers, peers);
    modset_disagree(d, why);
  }
}

// Puts the host's set to the modset_check callback and acknowledges the result. Without a callback
// the set is accepted as it is. On refusal it offers the set to modset_adopt and tells the player
// whether the settings were changed.
void modset_guest_arrived(RNetRbDriver *d, RNetSession *s, const char *host_text) {
  char shown[RNET_MODSET_TEXT_MAX];
  CopyPrintableLines(shown, sizeof(shown), host_text);
  if (!d->modset_check) {
    rnet_session_send_modset_ack(s, 0, "");
    modset_settle(d, true);
    rb_log(d, "host mod set accepted:\n%s\n", shown);
    return;
  }
  char reason[RNET_MODSET_ACK_TEXT_MAX] = {};
  const int status = d->modset_check(host_text, reason, (int32_t)sizeof(reason));
  // The callback filled this buffer, so the end is terminated here before the text is sent or
  // printed.
  reason[sizeof(reason) - 1] = 0;
  // The wire has one byte for the status. A plain cast would turn 256 into 0, which reads as
  // agreement, so a nonzero status that narrows to 0 is sent as 1.
  const uint8_t wire_status = status == 0 ? 0 : (uint8_t)status ? (uint8_t)status : 1;
  rnet_session_send_modset_ack(s, wire_status, reason);
  if (status == 0) {
    modset_settle(d, true);
    rb_log(d, "host mod set accepted:\n%s\n", shown);
    return;
  }
  char scratch[RNET_MODSET_ACK_TEXT_MAX] = {};
  // Adoption writes to its own buffer, so the reason from the check is still there for the
  // message. Only 0 means that the settings were changed; a missing callback counts as -1.
  const int adopted = d->modset_adopt ? d->modset_adopt(host_text, scratch, (int32_t)sizeof(scratch)) : -1;
  char why[RNET_MODSET_TEXT_MAX + 512], said[RNET_MODSET_ACK_TEXT_MAX];
  CopyPrintable(said, sizeof(said), reason[0] ? reason : "cannot honour the host's set");
  snprintf(why, sizeof(why), "%s.%s Host wants:\n%s", said,
           adopted == 0 ? " Your settings have been changed to match the host \xe2\x80\x94 start the game again to join."
                        : " Your settings were NOT changed; this build cannot run the host's set at all.",
           shown);
  modset_disagree(d, why);
}

void modset_guest(RNetRbDriver *d, RNetSession *s) {
  char text[RNET_MODSET_TEXT_MAX + 1];
  if (!d->ms_settled) {
    if (rnet_session_take_modset(s, text, sizeof(text))) {
      modset_guest_arrived(d, s, text);
    } else if (rnet_rb_checks_modset_timeout(&d->chk, d->ms_start_ms, rb_now(d), d->sim)) {
      // A timeout is not a refusal by itself: the guest goes on as agreed unless the checks
      // recorded one.
      modset_settle(d, !rnet_rb_checks_refused(&d->chk));
      rb_note_refusal(d);
    }
    return;
  }
  // A MODSET after settling means the host may not have our answer, so the verdict is repeated
  // without running the callbacks again.
  if (rnet_session_take_modset(s, text, sizeof(text))) {
    if (d->ms_agreed)
      rnet_session_send_modset_ack(s, 0, "");
    else
      rnet_session_send_modset_ack(s, 1, "cannot honour the host's set");
  }
}

}  // namespace

void rb_modset_step(RNetRbDriver *d) {
  RNetSession *s = rb_session(d);
  if (!s || !d->modset_text) return;
  if (!d->ms_started) {
    d->ms_started = true;
    // Both sides measure their wait from this first step, not from the first message.
    d->ms_start_ms = rb_now(d);
    // MODSET carries at most RNET_MODSET_TEXT_MAX - 1 bytes: a longer set
    // would reach the guests cut short and be compared wrongly.
    const size_t n = strnlen(d->modset_text, RNET_MODSET_TEXT_MAX);
    if (n >= RNET_MODSET_TEXT_MAX && !d->ms_settled) {
      char why[160];
      snprintf(why, sizeof(why), "the mod set is %u bytes or more, and a rollback match carries at most %u",
               (unsigned)RNET_MODSET_TEXT_MAX, (unsigned)RNET_MODSET_TEXT_MAX - 1);
      modset_disagree(d, why);
      return;
    }
  }
  if (rb_local(d) == 0)
    modset_host(d, s);
  else
    modset_guest(d, s);
}

// Tells the peers our build and content ids early in the match, repeating until we hold theirs and
// none reports lacking ours. It stays silent when neither id is set.
void rb_identity_step(RNetRbDriver *d) {
  RNetSession *s = rb_session(d);
  if (!s || d->sim > kIdentityLastTick || (!d->build_id && !d->content_id)) return;
  const uint32_t peers = rb_peer_mask(d);
  if ((d->chk.identity_held & peers) == peers && d->id_sent && !d->id_peer_lacks) return;
  const uint32_t now = rb_now(d);
  // Unsigned subtraction keeps the interval right when the millisecond clock wraps.
  if (d->id_sent && now - d->id_last_ms < kIdentityEveryMs) return;
  const uint32_t local = rb_local(d);
  // The mask lists the seats whose identity we hold plus our own: seat 1 holding seat 0's sends
  // 0x3. A receiver missing from it will send again.
  rb_send_sync(d, 0, d->chk.build_id, d->chk.content_id, (d->chk.identity_held | 1u << local) & 0xFF, (int)local,
               RB_KIND_IDENTITY, 0);
  d->id_sent = true;
  // Cleared with each send; a peer that still lacks ours sets it again through its next IDENTITY.
  d->id_peer_lacks = false;
  d->id_last_ms = now;
}

// Copies a refusal from the match checks into the driver's own state. It does nothing while there
// is none, so callers can run it after any check.
void rb_note_refusal(RNetRbDriver *d) {
  if (!rnet_rb_checks_refused(&d->chk)) return;
  d->refusal = d->chk.refusal;
  d->stall_tag = "refused";
}
