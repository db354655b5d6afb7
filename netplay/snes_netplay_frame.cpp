// Per-frame netplay: the status queries, the session pump, staging the local
// pad, admission and the end of a frame, the waiting report and the
// host-authority guest's loss verdict. Main thread only.
#include <cstdio>
#include <cstring>

#include "host/snes_osd.h"
#include "netplay/recomp_netplay_host.h"
#include "netplay/rnet_ice_agent.h"
#include "netplay/rnet_ice_state.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_session.h"
#include "netplay/snes_netplay.h"
#include "netplay/snes_netplay_rb.h"
#include "runtime/common_cpu_infra.h"

namespace {

constexpr uint32_t kDefaultDisconnectMs = 1500;
constexpr uint64_t kWaitReportAfterMs = 3000;
constexpr uint64_t kWaitReportRepeatMs = 5000;
constexpr int kWaitNoticeMs = 5500;
constexpr uint64_t kBacklogRepeatMs = 5000;
// A peer silent this long mid-match gets a notice on screen (repeated).
constexpr uint64_t kStallNoticeAfterMs = 1000;
constexpr uint64_t kStallNoticeEveryMs = 1000;
constexpr uint64_t kStallBudgetExtraMaxMs = 8000;
constexpr uint64_t kOwnStallMs = 250;  // a pump gap this long is a stall of this side

bool running() { return g_np.running && g_np.session; }
bool rb_running() { return g_np.running && g_np_rollback; }

// Whether every seat runs the ROM image this one runs: the digests the
// seats offered in the session's profile agreement (word 0 is a digest's
// first four bytes, word 1 the next four). Until the agreement is complete
// nothing is admitted; a differing seat refuses the match with one line that
// reads the same on every peer (seats in order). A differing offer refuses
// as soon as it is in: the peer that finds it first leaves, and could leave
// before the agreement completes here.
// With offers_only (after every pump): only the offers that are in are
// compared, and nothing is agreed.
bool rom_agreed(bool offers_only = false) {
  if (g_np.rom_agreed) return true;
  if (g_np.rom_refused) return false;
  const int status = rnet_session_profiles_status(g_np.session, nullptr, nullptr);
  RNetProfile ours;
  if (!rnet_session_profiles_peer(g_np.session, (int)g_np.seat, &ours)) {
    if (status == 0 || offers_only) return false;
    g_np.rom_agreed = 1;  // no agreement runs here (a spectator, or no digest given)
    return true;
  }
  const int mine = (int)g_np.seat;
  for (int pass = 0; pass < 2; pass++) {
    // Pass 0: offers that are in; pass 1, once the agreement is over: a
    // seat whose offer never came.
    if (pass == 1 && (status == 0 || offers_only)) return false;
    for (int seat = 0; seat < (int)g_np.seats && seat < 8; seat++) {
      RNetProfile theirs;
      if (seat == mine) continue;
      const bool known = rnet_session_profiles_peer(g_np.session, seat, &theirs);
      if (!known && pass == 0) continue;
      if (known && theirs.word0 == ours.word0 && theirs.word1 == ours.word1) continue;
      const bool theirs_first = seat < mine;
      if (known)
        fprintf(stderr,
                "snes_netplay: ROM images differ (seat %d %08x, seat %d %08x) \xe2\x80\x94 every player needs the "
                "same dump of the game; this match cannot start\n",
                theirs_first ? seat : mine, theirs_first ? theirs.word0 : ours.word0, theirs_first ? mine : seat,
                theirs_first ? ours.word0 : theirs.word0);
      else
        fprintf(stderr, "snes_netplay: the ROM check with seat %d failed \xe2\x80\x94 this match cannot start\n",
                seat);
      g_np.rom_refused = 1;
      snes_netplay_request_return_to_lobby();
      return false;
    }
  }
  g_np.rom_agreed = 1;
  return true;
}

RNetSessionStats stats() {
  RNetSessionStats st;
  rnet_session_get_stats(g_np.session, &st);
  return st;
}

// The session's delay-sync sim tick or the rollback glue's.
uint32_t sim_tick() {
  if (!running()) return 0;
  return g_np_rollback ? snes_netplay_rb_sim_tick() : rnet_session_sim_tick(g_np.session);
}

void forward_lobby_signals() {
  int type = 0, flag = 0;
  char text[RNET_ICE_SIGNAL_TEXT];
  while (g_np.session && rnet_lobby_poll_signal(&type, &flag, text, sizeof(text))) {
    RNetIceSignal signal = {};
    signal.type = type == 1 ? 2 : type == 3 ? 4 : type;
    signal.flag = (uint8_t)flag;
    signal.seat = 0;
    snprintf(signal.text, sizeof(signal.text), "%.2047s", text);
    rnet_session_push_signal(g_np.session, &signal);
  }
}

void session_pump() {
  np_diag_pump_begin();
  if (g_np.ice || rnet_lobby_connected()) rnet_lobby_pump();
  recomp_netplay_host_match_pump();
  forward_lobby_signals();
  rnet_session_pump(g_np.session);
  // A peer that found the images differ leaves at once, maybe within this
  // very pump: this side names them before it sees the peer gone.
  (void)rom_agreed(true);
  snes_netplay_sync_pump();
  np_diag_pump_end();
}

void backlog_log() {
  if (!g_np.host_authority || g_np_rollback || g_np.frames_finished % 30 != 0) return;
  RNetSessionStats st = stats();
  const uint32_t level = st.backlog >= 96 ? 3 : st.backlog >= 48 ? 2 : st.backlog >= 16 ? 1 : 0;
  const uint64_t now = snes_netplay_clock_ms();
  const bool rose = level > g_np.backlog_level;
  const bool steady = level != 0 && !rose && now - g_np.backlog_last_log >= kBacklogRepeatMs;
  if (rose || steady) {
    fprintf(stderr,
            "snes_netplay: host_authority backlog=%d frames role=%s sim=%u remote_lead=%d resend_rows=%u "
            "rows_dropped=%u catchup_total=%u draw_skips=%u monotonic_ms=%llu\n",
            st.backlog, g_np.is_host ? "host(slowest guest)" : "guest", st.sim_tick, st.remote_lead, st.resend_rows,
            st.rows_dropped, g_np.catchup_total, g_np.draw_skips_total, (unsigned long long)now);
    g_np.backlog_last_log = now;
  } else if (level == 0 && g_np.backlog_level != 0) {
    fprintf(stderr, "snes_netplay: host_authority backlog recovered (%d frames) sim=%u catchup_total=%u\n",
            st.backlog, st.sim_tick, g_np.catchup_total);
  }
  g_np.backlog_level = level;
}

}  // namespace

// ---- Status

int snes_netplay_active(void) { return running(); }
int snes_netplay_is_running(void) { return running() && rnet_session_is_running(g_np.session); }
int snes_netplay_rollback_active(void) { return rb_running(); }
int snes_netplay_quiesced(void) { return rb_running() && snes_netplay_rb_quiesced(); }
int snes_netplay_draining(void) { return rb_running() && snes_netplay_rb_draining(); }
const char *snes_netplay_refusal(void) {
  if (g_np.running && g_np.rom_refused) return "rom_mismatch";
  if (running() && g_np.end_reason[0]) return g_np.end_reason;
  return rb_running() ? snes_netplay_rb_refusal() : nullptr;
}
int snes_netplay_ice_failed(void) {
  return running() && g_np.ice && rnet_session_ice_state(g_np.session) == RNET_ICE_FAILED;
}
int snes_netplay_is_host(void) { return running() && g_np.seat == 0; }
int snes_netplay_is_spectator(void) { return running() && g_np.spectator; }
int snes_netplay_local_slot(void) { return running() ? (int)g_np.seat : -1; }
int snes_netplay_input_player(void) { return running() ? (int)g_np.input_pad : 0; }
uint32_t snes_netplay_sim_tick(void) { return sim_tick(); }
uint32_t snes_netplay_frames_finished(void) { return g_np.frames_finished; }
int snes_netplay_slot_count(void) { return running() && g_np.seats > 0 ? (int)g_np.seats : 2; }
uint32_t snes_netplay_active_mask(void) { return 0xC0000000u; }
uint32_t snes_netplay_published_inputs(void) {
  return (uint32_t)g_np.published_pads[1] << 12 | g_np.published_pads[0];
}
int snes_netplay_input_delay(void) {
  if (!running()) return 2;
  uint8_t delay = stats().delay;
  return delay ? delay : 2;
}
int snes_netplay_remote_lead(void) { return running() ? stats().remote_lead : 0; }
uint64_t snes_netplay_clock_ms(void) { return rnet_os_monotonic_ms(); }
int snes_netplay_host_authority_guest(void) {
  return running() && g_np.host_authority && !g_np_rollback && g_np.seat != 0 && !g_np.is_host;
}
int snes_netplay_needs_local_sample(void) {
  if (!running()) return 0;
  return g_np_rollback || !rnet_session_is_running(g_np.session) || !g_np.staged_for_tick ||
         g_np.staged_tick != rnet_session_sim_tick(g_np.session);
}
int snes_netplay_input_desync(uint32_t *tick, uint32_t *local, uint32_t *remote) {
  return running() ? rnet_session_input_desync(g_np.session, tick, local, remote) : 0;
}
int snes_netplay_peer_disconnected(uint32_t timeout_ms) {
  if (!running()) return 0;
  const uint32_t timeout = timeout_ms ? timeout_ms : kDefaultDisconnectMs;
  // Until every seat is ready to run its first tick, the silence of a peer
  // already heard is the connect wait's business: it may still be bringing
  // up its window. A peer never heard keeps its own long budget.
  if (!rnet_session_is_running(g_np.session))
    return rnet_session_peer_disconnected(g_np.session, stats().packets_rx ? 0 : timeout);
  return rnet_session_peer_disconnected(g_np.session, timeout) ||
         rnet_session_disconnected_peers(g_np.session, timeout) != 0;
}

int snes_netplay_peer_left(void) {
  // A peer whose BYE says its match failed did not choose to end it, nor do
  // the players who leave a match that lost one of them to silence.
  return running() && rnet_session_peer_gone_mask(g_np.session) != 0 &&
         rnet_session_peer_failed_mask(g_np.session) == 0 && snes_netplay_end_vanished_seats() == 0;
}

uint32_t snes_netplay_stall_budget(uint32_t base_ms) {
  if (!running()) return base_ms;
  const uint64_t own = g_np.recent_gap >= kOwnStallMs ? g_np.recent_gap : 0;
  const uint64_t extra = 2 * own < kStallBudgetExtraMaxMs ? 2 * own : kStallBudgetExtraMaxMs;
  uint32_t budget = base_ms + (uint32_t)extra;
  if (g_np.stall_noticed) {
    if (g_np.stall_budget > budget) budget = g_np.stall_budget;
    g_np.stall_budget = budget;
  }
  return budget;
}

namespace {

const char *const kStallNoticePrefix = "Waiting for P";

// Whether seat k holds this side's game while it is silent. Under host
// authority the host plays on with a silent guest's last input and a guest
// waits only for the host: a notice there would say a wait that is not.
bool stall_holds_game(uint32_t k) {
  if (!g_np.host_authority || g_np_rollback || g_np.seats > 7) return true;
  return !g_np.is_host && k == 0;
}

}  // namespace

void snes_netplay_stall_report(uint32_t budget_ms) {
  if (!running() || !rnet_session_is_running(g_np.session)) return;
  int64_t worst = -1, worst_held = -1;
  int seat = -1, seat_held = -1;
  const uint32_t vanished = snes_netplay_end_vanished_seats();
  for (uint32_t k = 0; k < g_np.seats && k < 8; k++) {
    if (k == g_np.seat) continue;
    const int64_t age = rnet_session_peer_rx_age_ms(g_np.session, (int)k);
    if (age > worst) {
      worst = age;
      seat = (int)k;
    }
    // A seat that vanished holds nothing: the match ends without it.
    if (stall_holds_game(k) && !(vanished >> k & 1) && age > worst_held) {
      worst_held = age;
      seat_held = (int)k;
    }
  }
  const uint64_t now = snes_netplay_clock_ms();
  if (worst < (int64_t)kStallNoticeAfterMs) {
    if (g_np.stall_noticed) {
      fprintf(stderr, "snes_netplay: P%d answers again \xe2\x80\x94 the match goes on\n", (int)g_np.stall_seat + 1);
      snes_osd_withdraw(kStallNoticePrefix);  // the wait is over: so is its notice
    }
    g_np.stall_noticed = 0;
    g_np.stall_budget = 0;
    return;
  }
  if (!g_np.stall_noticed) {
    g_np.stall_noticed = 1;
    g_np.stall_seat = (uint32_t)seat;
    fprintf(stderr, "snes_netplay: P%d silent for %lld ms \xe2\x80\x94 waiting for it up to %u ms\n", seat + 1,
            (long long)worst, budget_ms);
  }
  // On screen only while the silent peer holds this side's game.
  if (worst_held < (int64_t)kStallNoticeAfterMs) {
    snes_netplay_stall_notice_withdraw();
  } else if (now - g_np.stall_notice_ms >= kStallNoticeEveryMs) {
    g_np.stall_notice_ms = now ? now : 1;
    char notice[64];
    snprintf(notice, sizeof(notice), "%s%d (no answer for %lld s)", kStallNoticePrefix, seat_held + 1,
             (long long)(worst_held / 1000));
    snes_osd_push(notice, (int)kStallNoticeEveryMs + 200);
  }
}
void snes_netplay_stall_notice_withdraw(void) {
  if (running() && g_np.stall_notice_ms) snes_osd_withdraw(kStallNoticePrefix);
  g_np.stall_notice_ms = 0;
}

int snes_netplay_state_barrier(void) {
  if (!running()) return 0;
  if (g_np.load_phase || g_np.menu_phase || rnet_session_state_busy(g_np.session)) return 1;
  RNetSessionStats st = stats();
  return st.state_busy || st.stall_reason == RNET_STALL_STATE_XFER;
}

// ---- Connect wait and return to the lobby

void snes_netplay_connect_wait_reset(void) { g_connect_wait_started_ms = 0; }

int snes_netplay_connect_timed_out(uint32_t timeout_ms) {
  if (!timeout_ms || !running()) return 0;
  if (rnet_session_is_running(g_np.session)) {
    g_connect_wait_started_ms = 0;
    return 0;
  }
  const uint32_t now = np_ticks_ms();
  if (!g_connect_wait_started_ms) {
    g_connect_wait_started_ms = now ? now : 1;
    return 0;
  }
  return now - g_connect_wait_started_ms >= timeout_ms;
}

void snes_netplay_request_return_to_lobby(void) { g_return_to_lobby = 1; }
void snes_netplay_clear_return_to_lobby(void) { g_return_to_lobby = 0; }
int snes_netplay_return_to_lobby_requested(void) { return g_return_to_lobby; }

// ---- Input and frame control

void snes_netplay_pump(void) {
  if (!running()) return;
  session_pump();
  snes_netplay_diag_tick();
}

void snes_netplay_refresh_local(uint32_t pad) {
  if (!snes_netplay_host_authority_guest() || g_np.spectator || g_np.menu_phase ||
      !rnet_session_is_running(g_np.session))
    return;
  g_np.local_pad = pad & 0xFFF;
  g_np.local_pad_staged = 1;
  rnet_session_auth_refresh_local(g_np.session);
}

void snes_netplay_stage_local(uint32_t pad) {
  uint32_t word = pad & 0xFFF;
  if (g_np.running && g_np.menu_phase) word = 0;
  if (rb_running()) {
    // The driver samples the session's local row once per tick through the
    // session's sample hook, which reads the word staged here.
    g_np.local_pad = word;
    g_np.local_pad_staged = 1;
    snes_netplay_rb_stage_local(word);
    return;
  }
  if (running() && rnet_session_is_running(g_np.session)) {
    const uint32_t tick = rnet_session_sim_tick(g_np.session);
    if (g_np.staged_for_tick && g_np.staged_tick == tick) return;
    g_np.local_pad = word;
    g_np.local_pad_staged = 1;
    g_np.staged_for_tick = 1;
    g_np.staged_tick = tick;
    return;
  }
  g_np.local_pad = word;
  g_np.local_pad_staged = 1;
}

int snes_netplay_poll_admit(void) {
  if (!running()) return 1;
  session_pump();
  if (!rnet_session_is_running(g_np.session)) {
    if (g_np_rollback) (void)snes_netplay_rb_poll_admit();
    snes_netplay_diag_tick();
    return 0;
  }
  // A peer refused for its version (its HELLO came after the start) plays
  // no frame with this side; the barrier ends the match.
  if (rnet_session_refused_peers(g_np.session)) {
    snes_netplay_diag_tick();
    return 0;
  }
  if (!rom_agreed()) {
    snes_netplay_diag_tick();
    return 0;
  }
  if (!g_np.sram_synced) {
    if (!g_sram || g_sram_size <= 0) {
      g_np.sram_synced = 1;
    } else if (g_np.seat != 0) {
      snes_netplay_diag_tick();  // the host's save data comes first
      return 0;
    }
  }
  if (g_np.menu_phase) {
    // A resynchronisation freezes the rollback driver too: its state is
    // about to be replaced.
    if (g_np.resync || g_np.state_touched || !g_np.hold_armed || rnet_session_state_inbound_mask(g_np.session) ||
        rnet_session_state_pending_receivers(g_np.session)) {
      snes_netplay_diag_tick();
      return 0;
    }
    if (g_np_rollback) {
      int ok = snes_netplay_rb_poll_admit();
      snes_netplay_diag_tick();
      return ok;
    }
    if ((int32_t)(rnet_session_sim_tick(g_np.session) - g_np.hold_tick) >= 0 || g_np.admitted) return 0;
  } else {
    // A desync found: no tick runs until the host's state has come.
    if (rnet_session_state_busy(g_np.session) || g_np.load_phase || g_np.desync_ticks) {
      snes_netplay_diag_tick();
      return 0;
    }
    if (g_np_rollback) {
      int ok = snes_netplay_rb_poll_admit();
      snes_netplay_diag_tick();
      return ok;
    }
    if (g_np.admitted) return 1;
  }
  if (snes_netplay_end_hold()) {
    snes_netplay_diag_tick();
    return 0;
  }
  if (rnet_session_try_admit(g_np.session, rnet_session_sim_tick(g_np.session))) {
    g_np.admitted = 1;
    if (g_np.host_sync_pending && g_apply_sync_bytes) g_apply_sync_bytes(g_np.host_sync);
    snes_netplay_diag_tick();
    return 1;
  }
  snes_netplay_diag_tick();
  return 0;
}

void snes_netplay_finish_frame(void) {
  if (!running()) return;
  if (g_np_rollback) {
    snes_netplay_rb_finish_frame();
    g_np.frames_finished++;
  } else {
    if (!g_np.admitted) return;
    const uint32_t tick = rnet_session_sim_tick(g_np.session);
    rnet_session_advance(g_np.session);
    g_np.admitted = 0;
    g_np.staged_for_tick = 0;
    g_np.frames_finished++;
    snes_netplay_digest_tick(tick);
  }
  backlog_log();
}

// ---- Waiting report and the host-authority guest's loss

namespace {

// Whether datagrams naming seat failed only for the match key.
bool key_problem_of(int seat) {
  int slot = -1;
  return rnet_session_key_problem(g_np.session, &slot) != RNET_KEY_OK && slot == seat;
}

}  // namespace

void snes_netplay_wait_report(void) {
  if (!running() || g_np.spectator) return;
  const uint64_t now = snes_netplay_clock_ms();
  if (rnet_session_is_running(g_np.session)) {
    if (g_np.wait_start && g_np.wait_last_report)
      fprintf(stderr, "snes_netplay: every seat ready after %llu ms -- starting\n",
              (unsigned long long)(now - g_np.wait_start));
    g_np.wait_start = g_np.wait_last_report = 0;
    return;
  }
  if (!g_np.wait_start) {
    g_np.wait_start = now ? now : 1;
    g_np.wait_last_report = 0;
    g_np.wait_last_ready_mask = 0;
    return;
  }
  RNetSessionStats st = stats();
  const uint64_t waited = now - g_np.wait_start;
  if (waited < kWaitReportAfterMs) return;
  if (g_np.wait_last_report && now - g_np.wait_last_report < kWaitReportRepeatMs &&
      st.ready_mask == g_np.wait_last_ready_mask)
    return;
  g_np.wait_last_report = now ? now : 1;
  g_np.wait_last_ready_mask = st.ready_mask;
  if (!g_np.is_host) {
    const bool silent = st.slot_rx_age_ms[0] < 0;
    const bool other_key = silent && key_problem_of(0);
    fprintf(stderr, "snes_netplay: waiting %llu ms for the host to start (host %s) pkts_rx=%u\n",
            (unsigned long long)waited,
            other_key ? "silent: its datagrams carry another match key, or none"
            : silent  ? "silent: nothing received from it"
                      : "heard; it is waiting for the other players",
            st.packets_rx);
    snes_osd_push(other_key ? "Waiting for the host: the match keys differ"
                  : silent  ? "Waiting for the host (no answer yet)"
                            : "Waiting for the other players to load",
                  kWaitNoticeMs);
    return;
  }
  char seats[256] = "";
  int first_missing = -1, missing = 0;
  bool first_silent = false, first_other_key = false;
  for (uint32_t seat = 1; seat < g_np.seats && seat < 8; seat++) {
    const char *word;
    const bool ready = (st.ready_mask >> seat) & 1;
    const bool silent = st.slot_rx_age_ms[seat] < 0;
    if (ready)
      word = "ready";
    else if ((st.bye_mask >> seat) & 1)
      word = "left";
    else if (silent && key_problem_of((int)seat))
      word = "silent (its datagrams carry another match key, or none)";
    else if (silent)
      word = "silent (nothing received)";
    else
      word = "heard, not ready";
    size_t len = strlen(seats);
    snprintf(seats + len, sizeof(seats) - len, " P%u=%s", seat + 1, word);
    if (!ready) {
      if (first_missing < 0) {
        first_missing = (int)seat;
        first_silent = silent;
        first_other_key = silent && key_problem_of((int)seat);
      }
      missing++;
    }
  }
  fprintf(stderr, "snes_netplay: waiting %llu ms for seats:%s ready_mask=0x%x pkts_rx=%u\n",
          (unsigned long long)waited, seats, (unsigned)st.ready_mask, st.packets_rx);
  if (first_missing >= 0) {
    char notice[200];
    int n = snprintf(notice, sizeof(notice), "Waiting for P%d%s", first_missing + 1,
                     first_other_key ? ": the match keys differ" : first_silent ? " (no answer yet)" : " (connecting)");
    if (missing > 1 && n < 160) snprintf(notice + n, sizeof(notice) - (size_t)n, " +%d more", missing - 1);
    snes_osd_push(notice, kWaitNoticeMs);
  }
}

int snes_netplay_auth_guest_lost(void) {
  if (!snes_netplay_host_authority_guest() || g_np.spectator) return 0;
  // A stall, however long, is waited for while the host may still send the
  // row: a silent host is the disconnect check's business, one that comes
  // back resends what this side lacks. Only a host that has run so far on
  // that its bundles no longer reach back to the row leaves this side lost.
  if (g_np.menu_phase || g_np.load_phase || g_np.desync_ticks || !rnet_session_auth_row_gone(g_np.session))
    return 0;
  RNetSessionStats st = stats();
  fprintf(stderr,
          "snes_netplay: host_authority guest LOST sim=%u remote_lead=%d rows_dropped=%u resend_rows=%u stall_ms=%u "
          "peer_rx_age_ms=%llu -- the host no longer holds the row this guest needs; leaving the match\n",
          st.sim_tick, st.remote_lead, st.rows_dropped, st.resend_rows, st.stall_ms,
          (unsigned long long)st.peer_rx_age_ms);
  fflush(stderr);
  return 1;
}
