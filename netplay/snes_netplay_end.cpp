// The end of a match every peer agrees on, in either mode: the desktop host
// proposes it (the frame limit of its run, a player who leaves) and asks
// whether it has come. A rollback match agrees it in its driver; a
// delay-sync match here, with the same messages (netplay/rnet_match_end.h):
// its ticks run only with every seat's input, so a peer that stands at the
// end is settled there. A match of three seats or more that loses a guest
// to silence ends the same way: the host proposes to end at (or just after)
// its tick and names the seat, its guests follow, and no one waits for that
// seat's word or input confirmations any more. Every tick a player ran had
// every other player's confirmation, so each holds every row up to the
// agreed end (under host authority the host's rows are all a guest needs).
// Main thread only.
#include <cstdio>

#include "netplay/rnet_match_end.h"
#include "netplay/rnet_session.h"
#include "netplay/snes_netplay.h"
#include "netplay/snes_netplay_rb.h"
#include "netplay/snes_state_digest.h"

namespace {

RNetMatchEnd s_end;
int s_logged;
int s_final;  // the state the last match ended in
// Seats that vanished: on the host those it found silent, on a guest those
// the host's word named.
uint32_t s_vanished;
// A tick this player has promised to run: its word on the end counts it as
// run (0: none).
uint32_t s_promised;

uint32_t now32() { return (uint32_t)snes_netplay_clock_ms(); }

// The tick this player stands at for the end's agreement: its sim tick, or
// past the tick it promised to run.
uint32_t floor_tick(uint32_t sim) { return s_promised > sim ? s_promised : sim; }

// The record of the running delay-sync match (snes_netplay_end_begin
// starts it over for each match).
RNetMatchEnd *record() {
  if (!g_np.running || !g_np.session || g_np_rollback) return nullptr;
  return &s_end;
}

// The seats whose word the end waits for: every other seat that has
// neither left nor vanished.
uint32_t peers() {
  uint32_t mask = 0;
  for (uint32_t seat = 0; seat < g_np.seats && seat < 8; seat++)
    if (seat != g_np.seat) mask |= 1u << seat;
  return mask & ~rnet_session_peer_gone_mask(g_np.session) & ~s_vanished;
}

// Seats as "P2 P3".
void seat_names(uint32_t seats, char *out, size_t size) {
  size_t n = 0;
  out[0] = 0;
  for (int seat = 0; seat < 8 && n < size; seat++)
    if (seats >> seat & 1) n += (size_t)snprintf(out + n, size - n, "%sP%d", n ? " " : "", seat + 1);
}

// Seats counted as vanished from now on: their confirmations and words are
// no longer waited for.
void vanish(RNetMatchEnd *e, uint32_t seats) {
  s_vanished |= seats;
  rnet_session_set_vanished(g_np.session, s_vanished);
  if (g_np.is_host) rnet_match_end_vanished(e, s_vanished);
  snes_netplay_stall_notice_withdraw();
}

void log_state(const RNetMatchEnd *e, uint32_t sim) {
  if (e->state == s_logged) return;
  s_logged = e->state;
  if (e->state == RNET_END_ENDING)
    fprintf(stderr, "snes_netplay: match end: ending after tick %u (sim %u)\n", e->tick, sim);
  else if (e->state == RNET_END_DONE)
    fprintf(stderr, "snes_netplay: match end: every peer stands at tick %u%s\n", e->tick,
            e->differ ? " \xE2\x80\x94 but a final digest differs" : "");
  else if (e->state == RNET_END_GAVE_UP)
    fprintf(stderr, "snes_netplay: match end: given up at sim %u (end %u, peers settled %x of %x)\n", sim, e->tick,
            e->done, peers());
}

}  // namespace

void snes_netplay_end_begin(void) {
  rnet_match_end_reset(&s_end);
  s_logged = RNET_END_NONE;
  s_final = RNET_END_NONE;
  s_vanished = 0;
  s_promised = 0;
}

void snes_netplay_end_request(uint32_t tick) {
  if (!g_np.running || !g_np.session) return;
  if (g_np_rollback) {
    snes_netplay_rb_request_end(tick);
    return;
  }
  if (RNetMatchEnd *e = record()) rnet_match_end_request(e, tick, floor_tick(rnet_session_sim_tick(g_np.session)));
}

int snes_netplay_end_state(void) {
  // After the match has shut down: how it ended, until the next one runs.
  if (!g_np.running || !g_np.session) return s_final;
  const RNetMatchEnd *e = record();
  const int state = g_np_rollback ? snes_netplay_rb_end_state() : e ? e->state : RNET_END_NONE;
  s_final = state >= RNET_END_DONE ? state : RNET_END_NONE;
  return state;
}

int snes_netplay_end_vanished(uint32_t timeout_ms) {
  RNetMatchEnd *e = record();
  RNetSession *s = g_np.session;
  if (!e || g_np.spectator || g_np.seats < 3 || !rnet_session_is_running(s)) return 0;
  const uint32_t gone = rnet_session_peer_gone_mask(s);
  const uint32_t silent = rnet_session_disconnected_peers(s, timeout_ms) & ~gone;
  // Guests link only through the host: without it they agree nothing.
  if ((silent | gone) & 1) return 0;
  const uint32_t fresh = silent & ~s_vanished;
  // A player who leaves once the end is agreed changes nothing for it.
  if (!fresh) return s_vanished != 0;
  if (!(peers() & ~silent)) return 0;  // no player left to agree with
  if (!g_np.is_host) return 1;         // the host's word names the seats
  vanish(e, fresh);
  const uint32_t sim = rnet_session_sim_tick(s);
  // Under host authority the host holds every row it needs: it plays one
  // tick more, drawn whatever its catch-up left undrawn before.
  rnet_match_end_request(e, g_np.host_authority ? sim + 1 : sim, floor_tick(sim));
  char names[40];
  seat_names(fresh, names, sizeof(names));
  fprintf(stderr, "snes_netplay: %s vanished at sim %u \xE2\x80\x94 the players still here end the match together\n",
          names, sim);
  return 1;
}

uint32_t snes_netplay_end_vanished_seats(void) { return g_np.running && g_np.session ? s_vanished : 0; }

int snes_netplay_end_peers_remaining(void) { return g_np.running && g_np.session && peers() != 0; }

int snes_netplay_end_ticks_left(void) {
  const RNetMatchEnd *e = record();
  const uint32_t sim = rnet_session_sim_tick(g_np.session);
  return e && e->state == RNET_END_ENDING && e->tick >= sim ? (int)(e->tick - sim) : -1;
}

int snes_netplay_end_promise_next(void) {
  const RNetMatchEnd *e = record();
  if (!e || !g_np.host_authority) return 0;
  RNetSession *s = g_np.session;
  const uint32_t next = rnet_session_sim_tick(s) + 1;
  if (e->state != RNET_END_NONE && (e->state != RNET_END_ENDING || e->tick <= next)) return 0;
  if (!g_np.is_host) {
    RNetWireRow row;
    if (!rnet_session_peek_remote_input(s, 0, next, &row) || row.len == 0) return 0;
  }
  if (s_promised < next + 1) s_promised = next + 1;
  return 1;
}

int snes_netplay_end_reached(void) {
  const RNetMatchEnd *e = record();
  return e && rnet_match_end_holds(e, rnet_session_sim_tick(g_np.session));
}

int snes_netplay_end_hold(void) {
  RNetMatchEnd *e = record();
  if (!e) return 0;
  RNetSession *s = g_np.session;
  const uint32_t sim = rnet_session_sim_tick(s);
  uint32_t proposal, digest, tick, their_sim;
  uint8_t seat, kind, flags;
  while (rnet_session_take_rb_sync(s, &proposal, &digest, &tick, &their_sim, &seat, &kind, &flags)) {
    const int from = rnet_session_rb_last_take_from(s);
    if (kind != RNET_MATCH_END_KIND || from < 0 || from >= (int)g_np.seats || from == (int)g_np.seat) continue;
    const uint32_t named = rnet_match_end_named(from, flags, (int)g_np.seat) & ~s_vanished;
    if (named) {
      char names[40];
      seat_names(named, names, sizeof(names));
      fprintf(stderr, "snes_netplay: the host ends the match: %s vanished\n", names);
      vanish(e, named);
    }
    rnet_match_end_take(e, from, proposal, tick, their_sim, flags & RNET_END_FLAG_SETTLED, digest, floor_tick(sim));
  }
  if (e->state == RNET_END_NONE) return 0;
  if (e->state == RNET_END_ENDING && sim >= e->tick && !g_np.admitted && !e->local_done) {
    rnet_match_end_settled(e, snes_state_digest(0));
    fprintf(stderr, "snes_netplay: match end: standing at tick %u\n", sim);
  }
  rnet_match_end_step(e, s, (int)g_np.seat, peers(), floor_tick(sim), now32());
  log_state(e, sim);
  return rnet_match_end_holds(e, sim);
}
