#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/host_hooks.h"
#include "host/host_startup.h"
#include "netplay/rnet_session.h"
#include "netplay/snes_host_app.h"
#include "netplay/snes_host_lobby.h"
#include "netplay/snes_lobby_client.h"
#include "netplay/snes_netplay.h"

void snes_host_app_apply_launch(const RecompLauncherCNetplayLaunch *launch, SnesNetplayLaunchSettings *out) {
  if (!out) return;
  memset(out, 0, sizeof(*out));
  out->ws_extra = -1;
  if (!launch || !launch->valid) return;
  out->valid = 1;
  out->from_lobby = 1;
  SnesNetplayConfig *c = &out->config;
  snes_netplay_config_defaults(c);
  c->enabled = 1;
  c->seat = launch->local_slot;
  if (launch->session_slots >= 2) c->seats = launch->session_slots;
  c->spectator = launch->spectator != 0;
  c->relay_slot = launch->spectator_relay_slot;
  c->input_player = launch->input_index == 0 || launch->input_index == 1 ? launch->input_index : -1;
  c->session_id = launch->session_id ? launch->session_id : 1;
  c->transport = 0;
  snprintf(c->bind, sizeof(c->bind), "%.*s", (int)sizeof(c->bind) - 1, launch->bind_endpoint);
  snprintf(c->peer, sizeof(c->peer), "%.*s", (int)sizeof(c->peer) - 1, launch->peer_endpoint);
  c->rollback = launch->rollback != 0;
  c->match_keyed = launch->match_keyed == 1 ? 1 : 0;
  if (c->match_keyed) {
    memcpy(c->match_key, launch->match_key, sizeof(c->match_key));
    const int rows = launch->slot_key_count;
    c->slot_key_count = rows > 0 && rows <= (int)(sizeof(c->slot_keys) / sizeof(c->slot_keys[0])) ? rows : 0;
    memcpy(c->slot_keys, launch->slot_keys, sizeof(c->slot_keys[0]) * (size_t)c->slot_key_count);
  }
  // SNES_NET_ variables override the launch, except for what follows.
  snes_netplay_apply_env(c);
  if (launch->input_delay >= 0 && launch->input_delay <= 20) c->delay = launch->input_delay;
  if (launch->input_prediction >= 2 && launch->input_prediction <= 32) c->prediction = launch->input_prediction;
  c->force_turn = 0;
  c->force_input_relay = launch->server_input_relay != 0;
  c->lan_hub = launch->host_carries_match != 0;
  c->ice_hub = launch->host_relay_via_ice != 0;
  const SnesMatchCaps *caps = snes_lobby_match_caps();
  if (caps && caps->valid) {
    out->ws_extra = caps->ws_extra;
    if (caps->force_turn) c->force_turn = 1;
    if (!getenv("SNES_NET_MODE")) c->rollback = caps->rollback != 0;
  }
}

// ---- Host admission policies

namespace {

constexpr int kDisconnectDefaultMs = 1500;
constexpr uint32_t kFirstTicks = 60;
constexpr uint32_t kBufferShrinkMs = 10000;
constexpr uint32_t kBufferRegrowMs = 3000;
constexpr int kBufferGrowLimit = 4;
// How long a player who leaves waits for the peers to agree the end.
constexpr uint32_t kQuitEndMs = 3000;
// How long the host stays at an agreed end for its guests to leave first.
constexpr uint32_t kEndLingerMs = 1500;
// How long the players still in a match that lost a player to silence wait
// for their agreed end: a guest may see the silence before the host, whose
// wait stretches with its own stalls (up to 8 s more).
constexpr uint32_t kVanishEndMs = 10000;
// Host authority, the host: a debt to the wall clock beyond a second starts
// its pace again instead of being made up.
constexpr int kPaceDebtMax = 60;

struct Policy {
  // Starvation latch
  uint32_t latched;
  int32_t enter_count;
  int32_t exit_count;
  int32_t recovery_burst;
  uint32_t burst_active;
  uint32_t latch_logged;
  uint32_t clear_pending;
  // Host-authority buffer
  uint32_t buffer_init;
  int32_t buffer_rows;
  uint32_t buffer_fixed;
  uint32_t last_starvation;
  uint32_t last_change;
  int32_t idle_count;
  uint8_t desync_logged, wait_logged, ice_fail_logged;
  // The match-key problem told before play (RNET_KEY_*), 0 for none.
  uint8_t key_told;
  // A player who leaves: why, and since when the end is agreed with the peers.
  const char *quit_reason;
  uint32_t quit_ms;
  // The host at an agreed end: since when it waits for its guests to leave.
  uint32_t end_linger_ms;
  // A player vanished: since when the end is agreed with those still here.
  uint32_t vanish_ms;
  // Host authority, the host: the wall-clock time and the tick its pace
  // counts from (valid set).
  uint64_t pace_ms;
  uint32_t pace_tick;
  uint32_t pace_valid;
};
Policy s_policy;

uint32_t now32() { return (uint32_t)snes_netplay_clock_ms(); }

// The variable when its whole text is a decimal number in lo..hi.
bool env_number(const char *name, int lo, int hi, int *out) {
  const char *v = getenv(name);
  if (!v || !*v) return false;
  long n = 0;
  for (const char *p = v; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + (*p - '0');
    if (n > 1000000) return false;
  }
  if (n < lo || n > hi) return false;
  *out = (int)n;
  return true;
}

int env_or(const char *name, int lo, int hi, int fallback) {
  int v;
  return env_number(name, lo, hi, &v) ? v : fallback;
}

// Every policy state belongs to one match.
void clear_match_policy() { s_policy = {}; }

// The host of a host-authority match: its ticks are the match's clock, its
// guests follow them.
bool authority_host() {
  return snes_netplay_active() && g_np.host_authority && !g_np_rollback && g_np.seat == 0 && !g_np.spectator;
}

// The ticks the host of a host-authority match owes the wall clock since
// its pace began: a frame late for its picture (the present waits for the
// display) or a hitch of this machine is then made up instead of slowing the
// match for every peer. A pause (a refused frame, the state barrier of a
// menu, transfer, load or resync) and a debt beyond a second start the pace
// again from now.
int pace_owed() {
  if (!authority_host()) {
    s_policy.pace_valid = 0;
    return 0;
  }
  const uint64_t now = snes_netplay_clock_ms();
  const uint32_t tick = snes_netplay_sim_tick();
  if (snes_netplay_state_barrier()) s_policy.pace_valid = 0;
  if (s_policy.pace_valid && now >= s_policy.pace_ms) {
    const double hz = g_host_startup.simulation_hz > 0 ? g_host_startup.simulation_hz : 60.098811862;
    const int64_t due = (int64_t)((double)(now - s_policy.pace_ms) * hz / 1000.0);
    const int64_t owed = due - (int64_t)(tick - s_policy.pace_tick);
    if (owed <= kPaceDebtMax) return owed > 0 ? (int)owed : 0;
  }
  s_policy.pace_ms = now;
  s_policy.pace_tick = tick;
  s_policy.pace_valid = 1;
  return 0;
}

void soft_exit(const char *reason, int from_lobby, int *keep) {
  if (from_lobby) {
    char words[192];
    snes_host_app_end_words(reason, snes_netplay_peer_left(), snes_netplay_desync_seat(), words, sizeof(words));
    snes_host_lobby_note_match_end(words);
  }
  clear_match_policy();
  snes_netplay_soft_exit_to_lobby(reason, from_lobby);
  snes_netplay_connect_wait_reset();
  s_policy.desync_logged = s_policy.wait_logged = 0;
  if (keep) *keep = 0;
}

bool refusal_check(int from_lobby, int *keep) {
  if (!snes_netplay_return_to_lobby_requested()) return false;
  const char *text = snes_netplay_refusal();
  if (!text || !*text) text = "refused";
  char reason[256];
  snprintf(reason, sizeof(reason), "%s", text);
  fprintf(stderr, "snes_netplay: match refused (%s) at sim=%u — leaving the match%s\n", reason,
          snes_netplay_sim_tick(), from_lobby ? "; returning both players to the lobby" : "");
  if (from_lobby) snes_host_lobby_set_runtime_error(reason);
  soft_exit(reason, from_lobby, keep);
  return true;
}

// What the links tell: a peer of another version ends the wait at once,
// and a match that began before its HELLO came ends as soon as it has (no
// frame runs with a peer this side did not link with); a state transfer
// from the host that stopped ends the match on a guest; datagrams under
// another match key (or none) are told (the waiting report shows it on
// screen), but end nothing, as anyone may send such datagrams.
bool link_problem(int from_lobby, int *keep) {
  RNetSession *s = g_np.session;
  const int version = rnet_session_peer_wire_version_mismatch(s);
  if (version && (!snes_netplay_is_running() || rnet_session_refused_peers(s))) {
    fprintf(stderr, "snes_netplay: the other side runs a different version (wire version %d, this build %d) — ending "
                    "the match\n",
            version, (int)RNET_WIRE_VERSION);
    if (from_lobby) snes_host_lobby_set_runtime_error("The other player runs a different version of the game.");
    soft_exit("different_version", from_lobby, keep);
    return true;
  }
  if (!g_np.is_host && rnet_session_state_given_up(s)) {
    fprintf(stderr, "snes_netplay: the host's state transfer stopped before it was complete — leaving the match\n");
    soft_exit("state_transfer_stalled", from_lobby, keep);
    return true;
  }
  int slot = -1;
  const int key = snes_netplay_is_running() ? RNET_KEY_OK : rnet_session_key_problem(s, &slot);
  if (key != RNET_KEY_OK && !s_policy.key_told) {
    s_policy.key_told = (uint8_t)key;
    const char *words = key == RNET_KEY_DIFFERS         ? "the match keys differ"
                        : key == RNET_KEY_PEER_UNKEYED ? "the other side has no match key"
                                                       : "the other side has a match key and this side none";
    fprintf(stderr, "snes_netplay: P%d cannot link: %s\n", slot >= 0 && slot < 8 ? slot + 1 : 0, words);
  }
  return false;
}

void buffer_line(const char *why) {
  fprintf(stderr, "snes_netplay: host_authority guest buffer=%d rows (%s) sim=%u lead=%d\n", s_policy.buffer_rows,
          why, snes_netplay_sim_tick(), snes_netplay_remote_lead());
}

void buffer_init() {
  if (s_policy.buffer_init) return;
  s_policy.buffer_init = 1;
  s_policy.buffer_rows = 1;
  s_policy.buffer_fixed = 0;
  s_policy.last_starvation = 0;
  s_policy.last_change = now32();
  int rows;
  if (env_number("SNES_NET_AUTH_BUFFER", 0, 16, &rows)) {
    s_policy.buffer_rows = rows;
    s_policy.buffer_fixed = 1;
  }
}

void buffer_grow_on_latch() {
  buffer_init();
  const uint32_t now = now32();
  if (!s_policy.buffer_fixed && s_policy.last_starvation && now - s_policy.last_starvation < kBufferRegrowMs &&
      s_policy.buffer_rows < kBufferGrowLimit) {
    s_policy.buffer_rows++;
    buffer_line("grew: repeated starvation");
  }
  s_policy.last_starvation = now ? now : 1;
  s_policy.last_change = now;
}

int runway_rows() {
  if (snes_netplay_host_authority_guest()) return snes_host_auth_buffer_rows();
  int delay = snes_netplay_input_delay();
  return delay < 0 ? 0 : delay;
}

bool has_runway() {
  const int h = env_or("SNES_NET_STARVATION_EXIT_HR_LEAD", 0, 64, 0);
  const int r = runway_rows();
  const int lead = snes_netplay_remote_lead();
  // No row comes past the agreed end: the rows up to it are runway enough.
  const int to_end = snes_netplay_end_ticks_left();
  return lead >= (r > 0 ? r + h : h) || (to_end >= 0 && lead >= to_end - 1);
}

int starvation_admit(int enter) {
  if (snes_netplay_poll_admit()) {
    s_policy.enter_count = 0;
    if (!s_policy.clear_pending) return 1;
    s_policy.clear_pending = 0;
    int burst;
    const int lead = snes_netplay_remote_lead(), runway = runway_rows();
    if (env_number("SNES_NET_STARVATION_RECOVERY_BURST", 0, 64, &burst) && burst != 0) {
      s_policy.recovery_burst = burst;
      s_policy.burst_active = 1;
      fprintf(stderr, "snes_netplay: delay_sync_starvation cleared sim=%u lead=%d runway=%d — recovery burst %d\n",
              snes_netplay_sim_tick(), lead, runway, burst);
    } else {
      s_policy.recovery_burst = 0;
      fprintf(stderr,
              "snes_netplay: delay_sync_starvation cleared sim=%u lead=%d runway=%d — resume 1:1 (rebuild input "
              "buffer)\n",
              snes_netplay_sim_tick(), lead, runway);
    }
    return 1;
  }
  s_policy.clear_pending = 0;
  if (snes_netplay_state_barrier()) {
    s_policy.enter_count = 0;
    return 0;
  }
  if (++s_policy.enter_count < enter) return 0;
  s_policy.latched = 1;
  s_policy.enter_count = 0;
  if (snes_netplay_host_authority_guest()) buffer_grow_on_latch();
  if (!s_policy.latch_logged) {
    s_policy.latch_logged = 1;
    fprintf(stderr, "snes_netplay: delay_sync_starvation latched sim=%u lead=%d runway=%d (enter=%d)\n",
            snes_netplay_sim_tick(), snes_netplay_remote_lead(), runway_rows(), enter);
  }
  return 0;
}

// Pumps the window; true when the player's quit ended the match. A player
// who leaves a match that plays first agrees the end with the peers, so that
// every one of them stops at the same tick, waiting at most kQuitEndMs;
// leaving again, or leaving a match that cannot play on (agree_end false),
// ends it at once.
bool poll_quit(const SnesHostBarrierHooks *hooks, int from_lobby, int *keep, bool agree_end = true) {
  int32_t code = 0;
  if (hooks->poll_events) hooks->poll_events(hooks->user, &code);
  if (code) {
    const char *reason = code == 2 ? "sdl_quit" : "escape";
    if (s_policy.quit_reason || !agree_end || !snes_netplay_is_running()) {
      soft_exit(reason, from_lobby, keep);
      return true;
    }
    s_policy.quit_reason = reason;
    s_policy.quit_ms = now32() | 1;
    snes_netplay_end_request(0);
    fprintf(stderr, "snes_netplay: leaving \xE2\x80\x94 the other players stop at the same tick first\n");
  }
  if (s_policy.quit_reason &&
      (snes_netplay_end_state() >= 2 || (int32_t)(now32() - s_policy.quit_ms) > (int32_t)kQuitEndMs)) {
    soft_exit(s_policy.quit_reason, from_lobby, keep);
    return true;
  }
  return false;
}

// A player who vanished from a match of three or more (silent here, or
// named by the host's word): true while those still here agree the tick
// they end on, so that they end with the same last picture, at most
// kVanishEndMs; false when the match ends at once.
bool vanish_end(bool silent, uint32_t timeout) {
  const bool agreeing = silent ? snes_netplay_end_vanished(timeout) != 0 : snes_netplay_end_vanished_seats() != 0;
  if (!agreeing) return false;
  if (!s_policy.vanish_ms) s_policy.vanish_ms = now32() | 1;
  if (silent) snes_netplay_log_peer_disconnect(timeout);  // once
  return (int32_t)(now32() - s_policy.vanish_ms) <= (int32_t)kVanishEndMs;
}

int barrier_admit(int from_lobby, int *keep, const SnesHostBarrierHooks *hooks) {
  if (!snes_netplay_active()) {
    clear_match_policy();
    return 0;
  }
  if (!hooks || !hooks->sample_local) return 0;
  const uint32_t timeout = snes_netplay_stall_budget(hooks->peer_disconnect_grace_ms > 0
                                                         ? (uint32_t)hooks->peer_disconnect_grace_ms
                                                         : (uint32_t)kDisconnectDefaultMs);
  if (refusal_check(from_lobby, keep)) return 0;
  // A peer that left may have said its last word first (a drain, the end
  // of the match): it is taken before the leave ends the match.
  if ((snes_netplay_draining() || snes_netplay_rollback_active() || snes_netplay_end_state() == 1) &&
      snes_netplay_peer_disconnected(timeout))
    (void)snes_netplay_poll_admit();
  if (refusal_check(from_lobby, keep)) return 0;
  if (snes_netplay_quiesced()) {
    fprintf(stderr, "snes_netplay: rollback drained — exiting\n");
    soft_exit("quiesced", from_lobby, keep);
    return 0;
  }
  // Every peer stands at the same end: a player left, and all stopped there.
  if (const int end = snes_netplay_end_state(); end >= 2) {
    // The host relays its guests' words on the end to each other: it leaves
    // last, once they have left (each once it has every word) or after
    // kEndLingerMs, running no tick meanwhile.
    if (end == 2 && snes_netplay_is_host() && snes_netplay_end_peers_remaining()) {
      if (!s_policy.end_linger_ms) s_policy.end_linger_ms = now32() | 1;
      if ((int32_t)(now32() - s_policy.end_linger_ms) < (int32_t)kEndLingerMs) {
        (void)snes_netplay_poll_admit();
        return 0;
      }
    }
    // A match that lost a player to silence ended before it was done.
    const char *reason = s_policy.quit_reason                 ? s_policy.quit_reason
                         : snes_netplay_end_vanished_seats() ? "peer_disconnect"
                         : end == 2                           ? "match_ended"
                                                              : "match_end_not_agreed";
    soft_exit(reason, from_lobby, keep);
    return 0;
  }
  snes_netplay_stall_report(timeout);
  const bool silent = snes_netplay_peer_disconnected(timeout) != 0;
  if ((silent || snes_netplay_end_vanished_seats()) && !vanish_end(silent, timeout)) {
    snes_netplay_log_peer_disconnect(timeout);
    soft_exit("peer_disconnect", from_lobby, keep);
    s_policy.ice_fail_logged = 0;
    return 0;
  }
  if (link_problem(from_lobby, keep)) return 0;
  if (hooks->connect_timeout_ms && !snes_netplay_is_running()) {
    if (!s_policy.wait_logged) {
      s_policy.wait_logged = 1;
      fprintf(stderr, "snes_netplay: waiting for peer transport=%s timeout=%ums\n", snes_netplay_transport_name(),
              hooks->connect_timeout_ms);
    }
    snes_netplay_wait_report();
    if (snes_netplay_ice_failed() && !s_policy.ice_fail_logged) {
      s_policy.ice_fail_logged = 1;
      fprintf(stderr,
              "snes_netplay: ICE FAILED while waiting for peer — STUN/TURN path unusable (check Coturn / firewall)\n");
    }
    if (snes_netplay_connect_timed_out(hooks->connect_timeout_ms)) {
      if (hooks->connect_timeout) hooks->connect_timeout(hooks->user);
      // A peer heard only under another match key (or none) was reached:
      // that is why the match could not start.
      soft_exit(s_policy.key_told == RNET_KEY_DIFFERS ? "match_keys_differ"
                : s_policy.key_told                    ? "match_key_missing"
                                                       : "connect_timeout",
                from_lobby, keep);
      s_policy.ice_fail_logged = 0;
      return 0;
    }
  } else {
    s_policy.wait_logged = s_policy.ice_fail_logged = 0;
  }
  uint32_t tick = 0, local = 0, remote = 0;
  if (snes_netplay_input_desync(&tick, &local, &remote)) {
    if (!s_policy.desync_logged) {
      s_policy.desync_logged = 1;
      fprintf(stderr, "snes_netplay: INPUT desync tick=%u local=%08x remote=%08x — stalled\n", tick, local, remote);
    }
    (void)poll_quit(hooks, from_lobby, keep, false);
    return 0;
  }
  s_policy.desync_logged = 0;
  snes_netplay_stage_local(hooks->sample_local(hooks->user, 0, 0));
  if (poll_quit(hooks, from_lobby, keep)) return 0;
  if (s_policy.burst_active) {
    s_policy.recovery_burst = 0;
    s_policy.burst_active = 0;
  }
  if (snes_netplay_rollback_active()) {
    int ok = snes_netplay_poll_admit();
    return refusal_check(from_lobby, keep) ? 0 : ok;
  }
  if (snes_netplay_auth_guest_lost()) {
    if (from_lobby)
      snes_host_lobby_set_runtime_error(
          "Fell too far behind the host (the connection stalled for more than about two seconds). Rejoin the room "
          "to play again.");
    soft_exit("host_authority_guest_lost", from_lobby, keep);
    return 0;
  }
  // A match that stands at its agreed end waits for the peers' word there:
  // that is no starvation, and the word is taken while it waits.
  if (snes_netplay_end_reached()) return snes_netplay_poll_admit();
  const int enter = env_or("SNES_NET_STARVATION_ENTER_FRAMES", 0, 64, 4);
  const int exit_frames = env_or("SNES_NET_STARVATION_EXIT_FRAMES", 0, 64, 3);
  if (snes_netplay_sim_tick() < kFirstTicks) return snes_netplay_poll_admit() ? 1 : 0;
  if (s_policy.latched) {
    snes_netplay_pump();
    if (snes_netplay_state_barrier()) {
      s_policy.latched = 0;
      s_policy.enter_count = s_policy.exit_count = 0;
      s_policy.latch_logged = s_policy.clear_pending = 0;
      return 0;
    }
    if (!has_runway()) {
      s_policy.exit_count = 0;
      return 0;
    }
    if (++s_policy.exit_count < exit_frames) return 0;
    s_policy.latched = 0;
    s_policy.exit_count = 0;
    s_policy.latch_logged = 0;
    s_policy.clear_pending = 1;
  }
  return starvation_admit(enter) ? 1 : 0;
}

}  // namespace

int snes_host_barrier_admit(int from_lobby, int *keep, const SnesHostBarrierHooks *hooks) {
  const int admitted = barrier_admit(from_lobby, keep, hooks);
  if (!admitted) s_policy.pace_valid = 0;  // a frame that does not run is no debt
  return admitted;
}

int snes_host_auth_buffer_rows(void) {
  buffer_init();
  const uint32_t now = now32();
  if (!s_policy.buffer_fixed && s_policy.buffer_rows >= 2 && now - s_policy.last_change >= kBufferShrinkMs) {
    s_policy.buffer_rows--;
    s_policy.last_change = now;
    buffer_line("shrank: steady connection");
  }
  return s_policy.buffer_rows;
}

int snes_host_auth_row_ready(void) {
  return snes_netplay_host_authority_guest() && snes_netplay_remote_lead() >= snes_host_auth_buffer_rows();
}

int snes_host_catchup_budget(void) {
  if (!snes_netplay_active() || snes_netplay_rollback_active()) return 0;
  // The host of a host-authority match follows no peer: what it is behind
  // is its own pace (one tick of slack: a frame just due is the next
  // iteration's).
  const int owed = authority_host() ? pace_owed() - 1 : 0;
  const int cap = env_or("SNES_NET_CATCHUP_CAP", 0, 64, 0);
  if (cap == 0) return 0;
  int delay = snes_netplay_input_delay();
  if (delay < 0) delay = 0;
  int plan = authority_host() ? owed : snes_netplay_remote_lead() - delay;
  if (s_policy.recovery_burst > plan) plan = s_policy.recovery_burst;
  if (plan < 0) plan = 0;
  return plan < cap ? plan : cap;
}

int snes_host_catchup_plan(void) {
  if (!snes_netplay_host_authority_guest()) return snes_host_catchup_budget();
  int cap;
  if (env_number("SNES_NET_CATCHUP_CAP", 0, 64, &cap)) {
    if (cap == 0) return 0;
  } else {
    cap = 3;
  }
  int far = env_or("SNES_NET_CATCHUP_CAP_FAR", 0, 64, 8);
  if (far < cap) far = cap;
  const int over = snes_netplay_remote_lead() - snes_host_auth_buffer_rows() - 1;
  int extra = 0;
  if (over >= 12) {
    const int limit = over >= 30 ? far : cap;
    extra = over / 4 < limit ? over / 4 : limit;
  } else if (over >= 4) {
    extra = s_policy.idle_count >= 2 ? 1 : 0;
  } else if (over >= 1) {
    extra = s_policy.idle_count >= 3 ? 1 : 0;
  }
  const int result = extra < over ? extra : over;
  s_policy.idle_count = result <= 0 ? s_policy.idle_count + 1 : 0;
  return result;
}

int snes_host_catchup_skip_draw(int index, int count) {
  if (!snes_netplay_host_authority_guest() && !authority_host()) return 0;
  int all;
  if (env_number("SNES_NET_CATCHUP_DRAW_ALL", 1, 64, &all)) return 0;
  // A picture goes undrawn only when the next tick is sure to run and draw
  // over it: the last tick before an end, wherever it comes to be agreed,
  // is the one every player is left with.
  return index < count && snes_netplay_end_promise_next();
}

void snes_host_app_begin_soft_return(SnesHostSoftReturn *relaunch, int on) {
  snes_host_lobby_prepare_rematch();
  snes_netplay_clear_return_to_lobby();
  if (!relaunch || !on) return;
  relaunch->resume = 1;
  const char *endpoint = snes_host_lobby_resume_endpoint();
  if (endpoint && *endpoint) snprintf(relaunch->endpoint, sizeof(relaunch->endpoint), "%s", endpoint);
}

void snes_host_app_end_words(const char *reason, int peer_left, int desync_seat, char *out, size_t size) {
  if (!out || !size) return;
  static const struct {
    const char *code, *words;
  } kWords[] = {
      {"escape", "You left the match."},
      {"match_ended", "The other player left the match."},
      {"match_end_not_agreed", "The match was stopped: the players could not agree where it ends."},
      {"sdl_quit", "You left the match."},
      {"connect_timeout", "The match could not start: the other player could not be reached."},
      {"different_version", "The match could not start: the other player runs a different version of the game."},
      {"match_keys_differ", "The match could not start: the two games' match keys differ."},
      {"match_key_missing", "The match could not start: one game has a match key and the other has none."},
      {"state_transfer_stalled", "The match was stopped: the host's state stopped arriving."},
      {"host_authority_guest_lost",
       "You fell too far behind the host (the connection stalled for more than about two seconds)."},
      {"mod_set_not_agreed", "The match was stopped: the players' mods did not agree."},
      {"mod_set_mismatch", "The match was stopped: the players' mods did not agree."},
      {"boot_digest_mismatch", "The match was stopped: the two games did not start from the same state."},
      {"load_timeout", "The match was stopped: a synced load did not reach every player."},
  };
  const char *code = reason && reason[0] ? reason : "";
  const char *words = nullptr;
  if (strcmp(code, "peer_disconnect") == 0 || strcmp(code, "quiesced") == 0)
    words = peer_left ? "The other player left the match." : "The connection to the other player was lost.";
  if (strcmp(code, "desync") == 0) {
    if (desync_seat >= 0 && desync_seat < 8)
      snprintf(out, size, "The match was stopped: P%d's game kept falling out of step with the others'.",
               desync_seat + 1);
    else
      snprintf(out, size, "The match was stopped: the players' games fell out of step.");
    return;
  }
  for (const auto &w : kWords)
    if (!words && strcmp(code, w.code) == 0) words = w.words;
  if (words)
    snprintf(out, size, "%s", words);
  else if (code[0])
    snprintf(out, size, "The match was stopped (%s).", code);
  else
    snprintf(out, size, "The match ended.");
}

const char *snes_host_connect_timeout_error_code(int ice) {
  return ice ? "connect_timeout_ice" : "connect_timeout_lan";
}

const char *snes_host_connect_timeout_message(int ice) {
  return ice ? "Could not establish an online connection to the other player within 30 seconds.\n\nAllow the game "
               "through the Windows firewall, make sure both players are still in the lobby, then rejoin and retry."
             : "Could not establish a direct connection to the other player within 30 seconds.\n\nCheck the lobby "
               "address, firewall, and that both players are still connected, then rejoin and retry.";
}
