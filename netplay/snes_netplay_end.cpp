// The end of a match every peer agrees on, in either mode: the desktop host
// proposes it (the frame limit of its run, a player who leaves) and asks
// whether it has come. A rollback match agrees it in its driver; a
// delay-sync match here, with the same messages (netplay/rnet_match_end.h):
// its ticks run only with every seat's input, so a peer that stands at the
// end is settled there. Main thread only.
#include <cstdio>

#include "netplay/rnet_match_end.h"
#include "netplay/rnet_session.h"
#include "netplay/snes_netplay.h"
#include "netplay/snes_netplay_rb.h"
#include "netplay/snes_state_digest.h"

namespace {

RNetMatchEnd s_end;
const RNetSession *s_session;  // the match s_end belongs to
int s_logged;
int s_final;  // the state the last match ended in

uint32_t now32() { return (uint32_t)snes_netplay_clock_ms(); }

// The record of the running delay-sync match; a new session starts it over.
RNetMatchEnd *record() {
  if (!g_np.running || !g_np.session || g_np_rollback) return nullptr;
  if (s_session != g_np.session) {
    rnet_match_end_reset(&s_end);
    s_session = g_np.session;
    s_logged = RNET_END_NONE;
  }
  return &s_end;
}

// The seats whose word the end waits for: every other seat that has not left.
uint32_t peers() {
  uint32_t mask = 0;
  for (uint32_t seat = 0; seat < g_np.seats && seat < 8; seat++)
    if (seat != g_np.seat) mask |= 1u << seat;
  return mask & ~rnet_session_peer_gone_mask(g_np.session);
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

void snes_netplay_end_request(uint32_t tick) {
  if (!g_np.running || !g_np.session) return;
  if (g_np_rollback) {
    snes_netplay_rb_request_end(tick);
    return;
  }
  if (RNetMatchEnd *e = record()) rnet_match_end_request(e, tick, rnet_session_sim_tick(g_np.session));
}

int snes_netplay_end_state(void) {
  // After the match has shut down: how it ended, until the next one runs.
  if (!g_np.running || !g_np.session) return s_final;
  const RNetMatchEnd *e = record();
  const int state = g_np_rollback ? snes_netplay_rb_end_state() : e ? e->state : RNET_END_NONE;
  s_final = state >= RNET_END_DONE ? state : RNET_END_NONE;
  return state;
}

int snes_netplay_end_peers_remaining(void) { return g_np.running && g_np.session && peers() != 0; }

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
    if (kind == RNET_MATCH_END_KIND && from >= 0 && from < (int)g_np.seats && from != (int)g_np.seat)
      rnet_match_end_take(e, from, proposal, tick, their_sim, flags & 1, digest, sim);
  }
  if (e->state == RNET_END_NONE) return 0;
  if (e->state == RNET_END_ENDING && sim >= e->tick && !g_np.admitted && !e->local_done) {
    rnet_match_end_settled(e, snes_state_digest(0));
    fprintf(stderr, "snes_netplay: match end: standing at tick %u\n", sim);
  }
  rnet_match_end_step(e, s, (int)g_np.seat, peers(), sim, now32());
  log_state(e, sim);
  return rnet_match_end_holds(e, sim);
}
