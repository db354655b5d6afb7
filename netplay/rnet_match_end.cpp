/*
 * Brings the peers of a match to one common last tick and reports when they have got there.
 * Requests and peers' messages only update the record, where agree() derives the end from the
 * lowest proposal and the highest tick run. The step, called again and again with the current tick
 * and clock, sends what is due and moves the state to done or given up. A settled word counts only
 * while the match is ending, and is needed again whenever the end moves.
 */
#include "netplay/rnet_match_end.h"

#include <cstring>

#include "netplay/rnet_session.h"

namespace {

constexpr uint32_t kSendEveryMs = 100;
constexpr uint32_t kSendFarMs = 1000;
constexpr uint32_t kNearTicks = 64;
constexpr uint32_t kFinalSends = 3;

// The signed difference survives a wrap of the 32-bit clock: from 4294967246 to 50 counts as 100
// ms.
bool elapsed(uint32_t now, uint32_t then, uint32_t ms) { return (int32_t)(now - then) >= (int32_t)ms; }

void begin(RNetMatchEnd *e) {
  if (e->state != RNET_END_NONE) return;
  e->state = RNET_END_ENDING;
  e->dirty = true;
}

// The agreed end follows the proposal and the floor; a later end undoes
// every seat's word on the earlier one.
void agree(RNetMatchEnd *e, uint32_t sim) {
  // The floor only rises. A proposal of 500 with a floor of 520 ends the match at 520; a proposal
  // of 600 would end it at 600.
  if (sim > e->floor) e->floor = sim;
  const uint32_t tick = e->proposal > e->floor ? e->proposal : e->floor;
  if (tick == e->tick) return;
  e->tick = tick;
  e->done = 0;
  e->local_done = false;
  e->dirty = true;
}

void send(RNetMatchEnd *e, RNetSession *s, int local_seat, uint32_t sim, uint32_t now_ms) {
  const uint32_t flags = (e->local_done ? RNET_END_FLAG_SETTLED : 0) | (e->vanished & RNET_END_FLAG_VANISHED);
  rnet_session_send_rb_sync(s, e->proposal, e->local_done ? e->local_digest : 0, e->tick, sim,
                            (uint8_t)(local_seat < 0 ? 0 : local_seat), RNET_MATCH_END_KIND, (uint8_t)flags);
  e->sent_ms = now_ms;
  e->dirty = false;
}

}  // namespace

void rnet_match_end_reset(RNetMatchEnd *e) {
  if (e) memset(e, 0, sizeof(*e));
}

void rnet_match_end_request(RNetMatchEnd *e, uint32_t tick, uint32_t sim) {
  if (!e) return;
  if (tick == 0 || tick < sim) tick = sim;
  begin(e);
  if (!e->proposal || tick < e->proposal) {
    e->proposal = tick;
    e->dirty = true;
  }
  agree(e, sim);
}

void rnet_match_end_take(RNetMatchEnd *e, int seat, uint32_t proposal, uint32_t tick, uint32_t their_sim, int done,
                         uint32_t digest, uint32_t sim) {
  if (!e || seat < 0 || seat > 7) return;
  begin(e);
  if (proposal && (!e->proposal || proposal < e->proposal)) {
    e->proposal = proposal;
    e->dirty = true;
  }
  // The end is brought up to date first, so that the peer's settled word is compared with the
  // current end; a word on any other end is not counted.
  agree(e, their_sim > sim ? their_sim : sim);
  if (done && tick == e->tick) {
    e->done |= 1u << seat;
    e->digest[seat] = digest;
  }
}

void rnet_match_end_vanished(RNetMatchEnd *e, uint32_t seats) {
  if (!e || (e->vanished | (seats & RNET_END_FLAG_VANISHED)) == e->vanished) return;
  e->vanished |= seats & RNET_END_FLAG_VANISHED;
  e->dirty = true;
}

uint32_t rnet_match_end_named(int from, uint8_t flags, int local_seat) {
  if (from != 0) return 0;
  const uint32_t own = local_seat >= 0 && local_seat < 8 ? 1u << local_seat : 0;
  return flags & RNET_END_FLAG_VANISHED & ~own;
}

void rnet_match_end_settled(RNetMatchEnd *e, uint32_t digest) {
  if (!e || e->state != RNET_END_ENDING || e->local_done) return;
  e->local_done = true;
  e->local_digest = digest;
  e->dirty = true;
}

int rnet_match_end_step(RNetMatchEnd *e, RNetSession *s, int local_seat, uint32_t peers, uint32_t sim,
                        uint32_t now_ms) {
  if (!e || e->state == RNET_END_NONE) return e ? e->state : RNET_END_NONE;
  if (e->state == RNET_END_ENDING) {
    agree(e, sim);
    // An episode that follows a peer may take this peer's tip back: it runs
    // those ticks again before it stands at the end.
    if (e->local_done && sim < e->tick) {
      e->local_done = false;
      e->dirty = true;
    }
    // With no peers left in the mask this holds as soon as this side has settled. A differing
    // digest is noted but does not keep the match from ending.
    if (e->local_done && (e->done & peers) == peers) {
      for (int seat = 0; seat < 8; seat++)
        if ((peers >> seat & 1) && e->digest[seat] != e->local_digest) e->differ = true;
      e->state = RNET_END_DONE;
      e->final_sends = kFinalSends;
    } else if (sim < e->tick) {
      e->since_ms = 0;
    } else if (!e->since_ms) {
      // Zero means not yet standing at the end, so the lowest bit is set to keep a clock reading
      // of 0 from looking like that.
      e->since_ms = now_ms | 1;
    } else if (elapsed(now_ms, e->since_ms, RNET_END_GIVE_UP_MS)) {
      e->state = RNET_END_GAVE_UP;
    }
  }
  if (e->state == RNET_END_ENDING) {
    // Far from the end a word a second keeps every peer's end in step.
    const uint32_t every = sim + kNearTicks < e->tick ? kSendFarMs : kSendEveryMs;
    if (e->dirty || elapsed(now_ms, e->sent_ms, every)) send(e, s, local_seat, sim, now_ms);
  } else {
    // Every peer that has not seen our word yet gets it, before this one
    // leaves the match.
    for (; e->final_sends > 0; e->final_sends--) send(e, s, local_seat, sim, now_ms);
  }
  return e->state;
}

int rnet_match_end_holds(const RNetMatchEnd *e, uint32_t tick) {
  return e && e->state != RNET_END_NONE && tick >= e->tick;
}
