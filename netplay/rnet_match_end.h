// The end of a match, agreed by every peer in any netplay mode, so that the
// last picture, a save written at the end and a result shown are the same
// everywhere. A peer proposes to end after a tick (the match then runs
// ticks 0..tick-1); the earliest proposal wins, but never before a tick a
// peer has already run (no peer goes back). Each peer runs to the agreed
// end with its peers' real inputs, repairs what it predicted, and then says
// so with the digest of its final state; the match has ended once every
// peer has said so for the same end.
//
// Messages travel as RB_SYNC of kind RNET_MATCH_END_KIND: epoch the
// sender's proposal (0: none), load its agreed end, target its sim tick,
// mismatch its final digest, flags bit 0 set once it stands settled at that
// end, bits 1-7 the seats 1-7 it counts as vanished (only the host's word
// names them: its guests end with it; an older build reads bit 0 alone).
// They are sent when something changed, every 100 ms within 64 ticks
// of the end (every second before), and three more times once it has ended.
//
// Plain record, no allocation; every function takes a null record and then
// does nothing. Main thread only.
#pragma once

#include <cstdint>

#include "netplay/rnet_protocol.h"

struct RNetSession;

enum { RNET_MATCH_END_KIND = RNET_RB_MATCH_END };
enum { RNET_END_FLAG_SETTLED = 1, RNET_END_FLAG_VANISHED = 0xFE };
enum { RNET_END_NONE = 0, RNET_END_ENDING = 1, RNET_END_DONE = 2, RNET_END_GAVE_UP = 3 };
// An end that has not come together this long after this peer stood at it
// is given up.
constexpr uint32_t RNET_END_GIVE_UP_MS = 15000;

struct RNetMatchEnd {
  int state;           // RNET_END_*
  uint32_t proposal;   // the earliest end a peer asked for; 0: none
  uint32_t floor;      // a tick some peer has run up to: no earlier end
  uint32_t tick;       // the agreed end: the later of the two
  uint32_t done;       // seats settled at the agreed end
  uint32_t digest[8];  // their final digests
  bool local_done;
  uint32_t local_digest;
  bool differ;         // a peer's final digest differs from ours
  uint32_t since_ms;  // when this peer first stood at the end (0: not yet)
  uint32_t sent_ms;
  bool dirty;
  uint32_t final_sends;
  uint32_t vanished;  // seats 1-7 this peer's word names as vanished
};

void rnet_match_end_reset(RNetMatchEnd *e);
// This peer proposes to end after tick (0: at once, after its sim tick).
void rnet_match_end_request(RNetMatchEnd *e, uint32_t tick, uint32_t sim);
// A peer's END message; sim is this peer's tick.
void rnet_match_end_take(RNetMatchEnd *e, int seat, uint32_t proposal, uint32_t tick, uint32_t their_sim, int done,
                         uint32_t digest, uint32_t sim);
// Seats (1-7) this peer's word names as vanished from now on (the host's).
void rnet_match_end_vanished(RNetMatchEnd *e, uint32_t seats);
// The seats a word from seat 'from' with these flags names as vanished for
// this side (local_seat): the host's word alone names any, never this
// side's own seat.
uint32_t rnet_match_end_named(int from, uint8_t flags, int local_seat);
// This peer stands at the agreed end, its inputs real and repaired, with
// that final state.
void rnet_match_end_settled(RNetMatchEnd *e, uint32_t digest);
// Moves the state on and sends what is due to the seats in peers; returns
// the state. sim is this peer's tick.
int rnet_match_end_step(RNetMatchEnd *e, RNetSession *s, int local_seat, uint32_t peers, uint32_t sim,
                        uint32_t now_ms);
// 1 while the tick may not run: the match ends before it.
int rnet_match_end_holds(const RNetMatchEnd *e, uint32_t tick);
