// ICE transports of the session: one agent, a hub of agents, adopted agents
// and the relay fallback.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rnet_ice_agent.h"
#include "netplay/rnet_session.h"
#include "netplay/rnet_session_internal.h"

namespace {

// Passed with agent_recv to the transport by the single-agent and hub starts alike; the agent
// comes in as the first argument, so one pair of functions serves both.
int agent_send(RNetIceAgent *agent, const uint8_t *bytes, size_t len) {
  return rnet_ice_agent_send(agent, bytes, len);
}

int agent_recv(RNetIceAgent *agent, uint8_t *buf, size_t cap, size_t *len_out) {
  return rnet_ice_agent_recv(agent, buf, cap, len_out);
}

// The single agent's phases (see RNetSession::ice_phase).
enum : uint8_t { kPhaseDirect = 1, kPhaseRelay = 2 };

// A copy of the signal with the given flag and seat goes to on_signal.
void emit_copy(RNetSession *s, const RNetIceSignal *signal, uint8_t flag, uint8_t seat) {
  // With no hook installed, or when the allocation below fails, the signal is dropped silently.
  if (!s->hooks.on_signal) return;
  RNetIceSignal *copy = (RNetIceSignal *)malloc(sizeof(RNetIceSignal));
  if (!copy) return;
  *copy = *signal;
  copy->flag = flag;
  copy->seat = seat;
  s->hooks.on_signal(copy, s->hooks.user);
  // The copy lives only for the duration of the hook, so a receiver that queues signals must copy
  // the contents, not keep the pointer.
  free(copy);
}

// The single agent's signal leaves with its phase in the flag.
void single_emit(const RNetIceSignal *signal, void *user) {
  RNetSession *s = (RNetSession *)user;
  // The phase is read at the moment of emission, so ice_phase must be up to date before any agent
  // call that may emit.
  emit_copy(s, signal, s->ice_phase, signal->seat);
}

// A hub agent's signal leaves with its peer slot in the seat byte.
void hub_emit(const RNetIceSignal *signal, void *user) {
  // The context is the slot's entry in s->hub_emit, which must be filled in before the agent is
  // given this callback.
  RNetSessionIceEmit *e = (RNetSessionIceEmit *)user;
  emit_copy(e->session, signal, signal->flag, (uint8_t)e->peer_slot);
}

// Destroys whatever agents the session holds, adopted ones included. Empty slots are passed to the
// destroy call as null. Clearing hub_mask puts upkeep and the state query back on the single-agent
// path.
void destroy_agents(RNetSession *s) {
  rnet_ice_agent_destroy(s->ice_agent);
  s->ice_agent = nullptr;
  for (int slot = 0; slot < RNET_SLOTS_MAX; slot++) {
    rnet_ice_agent_destroy(s->hub_agents[slot]);
    s->hub_agents[slot] = nullptr;
  }
  s->hub_mask = 0;
}

void use_single_agent(RNetSession *s, RNetIceAgent *agent) {
  s->ice_agent = agent;
  rnet_transport_start_ice(&s->transport, agent_send, agent_recv, agent);
}

// Despite its name this does not clamp: a value outside lo..hi, or one with trailing characters,
// gives the default. RNET_ICE_RELAY_DEAD_MS=1000 lies below 2000 and so yields 6000, not 2000.
uint64_t clamp_env(const char *name, uint64_t lo, uint64_t hi, uint64_t def) {
  const char *text = getenv(name);
  if (!text || !*text) return def;
  char *end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  // strtoull accepts a minus sign and wraps the value, hence the separate test for it.
  if (*end || text[0] == '-' || v < lo || v > hi) return def;
  return v;
}

struct FallbackTimes {
  uint64_t stall, early, dead;
  bool disabled;
};

// Read once for the process.
const FallbackTimes &fallback_times() {
  static const FallbackTimes times = [] {
    FallbackTimes t;
    t.stall = clamp_env("RNET_ICE_RELAY_FALLBACK_MS", 2000, 60000, 5000);
    t.early = clamp_env("RNET_ICE_RELAY_PRIVATE_MS", 1000, 30000, 2500);
    // The shortcut for private-only remotes must not come later than the general deadline: with
    // stall set to 2000 and early left at 2500, early becomes 2000.
    if (t.early > t.stall) t.early = t.stall;
    t.dead = clamp_env("RNET_ICE_RELAY_DEAD_MS", 2000, 30000, 6000);
    const char *off = getenv("RNET_ICE_NO_RELAY_FALLBACK");
    // An empty value or "0" leaves the fallback enabled; other text disables it.
    t.disabled = off && *off && strcmp(off, "0") != 0;
    return t;
  }();
  return times;
}

// A zero timestamp means "not set" and gives 0, as does a clock reading behind it, so neither can
// make a deadline look expired.
uint64_t since(uint64_t now, uint64_t then) { return then && now > then ? now - then : 0; }

// The single agent started over: the peer's description of the new phase
// is awaited, and the link waits for the agent again unless the match runs.
void relink(RNetSession *s, uint64_t now) {
  s->ice_peer_described = 0;
  // The stall deadlines in relay_fallback count from here again.
  s->ice_start_ms = now;
  // Only a restart led by the peer gets here with a running match, since relay_fallback refuses
  // one.
  if (s->link_state == RNET_LINK_RUNNING) return;
  use_single_agent(s, s->ice_agent);
  s->link_up_ms = 0;
  s->link_state = RNET_LINK_LINKING;
}

void link_up(RNetSession *s, uint64_t now) {
  // Upkeep calls this on every pass while the agents are completed; the state test lets just the
  // first pass take effect.
  if (s->link_state != RNET_LINK_LINKING) return;
  s->link_state = RNET_LINK_HELLO;
  s->last_hello_ms = 0;
  // Zero stands for "not up yet", so a clock reading of 0 is stored as 1.
  if (!s->link_up_ms) s->link_up_ms = now ? now : 1;
}

// Restarts the agent relay-only in one of three cases: it failed; it is still unconnected after
// t.stall, or after t.early when the remotes are all private; or it connected over a non-relay
// path and nothing arrived for t.dead. With the defaults, a private-only peer triggers it at 2500
// ms, others at 5000 ms, and a silent link 6000 ms after link-up.
void relay_fallback(RNetSession *s, uint64_t now) {
  RNetIceAgent *a = s->ice_agent;
  if (s->link_state == RNET_LINK_RUNNING || rnet_ice_agent_relay_fallback_done(a) || rnet_ice_agent_is_force_relay(a) ||
      !rnet_ice_agent_has_turn(a))
    return;
  const FallbackTimes &t = fallback_times();
  if (t.disabled) return;
  int state = rnet_ice_agent_state(a);
  uint64_t elapsed = since(now, s->ice_start_ms);
  bool only_private = rnet_ice_agent_remote_only_private(a) != 0;
  bool due = state == RNET_ICE_FAILED;
  if (!due && state != RNET_ICE_CONNECTED && state != RNET_ICE_COMPLETED)
    due = elapsed >= t.stall || (elapsed >= t.early && only_private);
  if (!due && (state == RNET_ICE_CONNECTED || state == RNET_ICE_COMPLETED) && !s->last_rx_ms && s->link_up_ms &&
      since(now, s->link_up_ms) >= t.dead) {
    char kind[16];
    rnet_ice_agent_selected_info(a, kind, sizeof(kind), nullptr, 0, nullptr, 0);
    // An empty kind means the selected path is unknown, which is not taken as a reason to restart.
    due = kind[0] && strcmp(kind, "relay") != 0;
  }
  if (!due) return;
  if (only_private)
    fprintf(stderr,
            "rnet_ice: TURN fallback with RFC1918-only remotes so far — restarting force_relay so both sides can "
            "gather typ relay (early=%llums stall=%llums)\n",
            (unsigned long long)t.early, (unsigned long long)t.stall);
  else
    fprintf(stderr, "rnet_ice: TURN fallback after host/STUN stall (%llums) — restarting force_relay\n",
            (unsigned long long)t.stall);
  // Its new description leaves with the new phase; an answerer sends it at
  // once, so that the peer follows this side to the relay.
  s->ice_phase = kPhaseRelay;
  // The phase is already set because single_emit stamps it on what these calls emit. A new
  // description leaving with the old phase would be refused by the peer as a second one.
  if (rnet_ice_agent_restart_force_relay(a) != 0 || rnet_ice_agent_gather_now(a) != 0) return;
  relink(s, now);
}

// Whether a signal from the peer's single agent reaches this side's. One
// without a phase (flag 0) always does. One of an earlier phase than this
// side's crossed a restart and is dropped; the first of a later phase (the
// peer went relay-only) must be its description, and this side follows it
// there once. A phase's description is taken once.
bool take_phase(RNetSession *s, const RNetIceSignal *signal) {
  const int type = signal->type;
  const uint8_t phase = signal->flag;
  if (phase == 0 ||
      (type != RNET_ICE_SIG_REMOTE_DESC && type != RNET_ICE_SIG_REMOTE_CAND && type != RNET_ICE_SIG_GATHER_DONE))
    return true;
  if (phase > kPhaseRelay) return false;
  if (phase < s->ice_phase) {
    // Each dropped signal is counted, but the message is printed for the first alone.
    if (s->ice_stale_signals++ == 0)
      fprintf(stderr, "rnet_ice: dropping the peer's signals from before the relay restart\n");
    return false;
  }
  if (phase > s->ice_phase) {
    if (type != RNET_ICE_SIG_REMOTE_DESC) return false;
    // Set before the restart below so that this side's own signals carry the new phase.
    s->ice_phase = phase;
    fprintf(stderr, "rnet_ice: the peer restarted ICE relay-only \xe2\x80\x94 following it\n");
    if (rnet_ice_agent_follow_peer_restart(s->ice_agent) != 0) return false;
    relink(s, rnet_session_now(s));
  }
  if (type == RNET_ICE_SIG_REMOTE_DESC) {
    // After following the peer, relink has cleared this flag, so the description that caused the
    // restart passes here and reaches the new agent. Its repeat, now of an equal phase, is
    // refused.
    if (s->ice_peer_described) return false;
    s->ice_peer_described = 1;
  }
  return true;
}

}  // namespace

void rnet_session_ice_upkeep(RNetSession *s) {
  if (!s) return;
  uint64_t now = rnet_session_now(s);
  if (s->hub_mask) {
    bool all_done = true;
    for (int slot = 1; slot < RNET_SLOTS_MAX; slot++) {
      RNetIceAgent *a = s->hub_agents[slot];
      if (!a) continue;
      rnet_ice_agent_poll(a);
      if (rnet_ice_agent_state(a) == RNET_ICE_COMPLETED)
        rnet_ice_agent_freeze(a);
      else
        all_done = false;
    }
    // The hub's link comes up as a whole: one agent short of completed holds back the rest.
    if (all_done) link_up(s, now);
    return;
  }
  RNetIceAgent *a = s->ice_agent;
  if (!a) return;
  // Runs before the poll, so a restarted agent is polled in the same pass.
  relay_fallback(s, now);
  rnet_ice_agent_poll(a);
  if (rnet_ice_agent_state(a) == RNET_ICE_COMPLETED) {
    // With TURN available the agent stays unfrozen until something is received, because
    // relay_fallback may still have to restart it. link_up runs regardless, and its timestamp
    // starts the t.dead wait.
    if (!rnet_ice_agent_has_turn(a) || s->last_rx_ms) rnet_ice_agent_freeze(a);
    link_up(s, now);
  }
}

void rnet_session_ice_release(RNetSession *s) {
  if (s) destroy_agents(s);
}

int rnet_session_start_ice(RNetSession *s, const RNetIceConfig *config) {
  if (!s || !config) return -1;
  RNetIceConfig copy = *config;
  // The transport holds the agent's pointer, so it is shut down before the agents are destroyed.
  rnet_transport_shutdown(&s->transport);
  destroy_agents(s);
  RNetIceAgent *a = rnet_ice_agent_create(&copy, single_emit, s);
  if (!a) return -1;
  use_single_agent(s, a);
  s->ice_start_ms = rnet_session_now(s);
  s->link_up_ms = 0;
  s->link_state = RNET_LINK_LINKING;
  // Phase and counters are set before gathering starts, since signals can be emitted from then on.
  s->ice_phase = copy.force_relay ? kPhaseRelay : kPhaseDirect;
  s->ice_peer_described = 0;
  s->ice_stale_signals = 0;
  // Relay-only from the start, an answerer too sends its description at
  // once: a peer on direct paths follows it.
  if (rnet_ice_agent_start_gathering(a) != 0 ||
      (s->ice_phase == kPhaseRelay && rnet_ice_agent_gather_now(a) != 0)) {
    rnet_transport_shutdown(&s->transport);
    destroy_agents(s);
    return -1;
  }
  return 0;
}

int rnet_session_start_ice_hub(RNetSession *s, const RNetIceConfig *config, uint32_t peer_mask) {
  // Bit n of the mask stands for slot n, and bit 0 is refused. A mask of 6 creates agents for
  // slots 1 and 2; 5 is rejected.
  if (!s || !config || peer_mask == 0 || peer_mask > 255 || (peer_mask & 1)) return -1;
  // Each agent binds its own port and answers its guest.
  RNetIceConfig copy = *config;
  copy.local_port = 0;
  copy.offerer = 0;
  rnet_transport_shutdown(&s->transport);
  destroy_agents(s);
  bool ok = true;
  for (int slot = 1; slot < RNET_SLOTS_MAX && ok; slot++) {
    if (!((peer_mask >> slot) & 1)) continue;
    s->hub_emit[slot].session = s;
    s->hub_emit[slot].peer_slot = slot;
    s->hub_agents[slot] = rnet_ice_agent_create(&copy, hub_emit, &s->hub_emit[slot]);
    ok = s->hub_agents[slot] != nullptr;
  }
  // Not reached unless every requested agent was created; a failure on the way ends in the cleanup
  // below.
  ok = ok && rnet_transport_start_ice_hub(&s->transport, agent_send, agent_recv, s->hub_agents) == 0;
  if (ok) {
    s->hub_mask = peer_mask;
    s->ice_start_ms = rnet_session_now(s);
    s->link_up_ms = 0;
    s->link_state = RNET_LINK_LINKING;
    for (int slot = 1; slot < RNET_SLOTS_MAX && ok; slot++)
      if (s->hub_agents[slot]) ok = rnet_ice_agent_start_gathering(s->hub_agents[slot]) == 0;
  }
  if (!ok) {
    rnet_transport_shutdown(&s->transport);
    destroy_agents(s);
    return -1;
  }
  return 0;
}

int rnet_session_adopt_ice_agent(RNetSession *s, RNetIceAgent *agent) {
  // Checked before anything is torn down, so a refusal leaves the session as it was and the agent
  // with the caller. On success the session owns the agent and destroys it later.
  if (!s || !agent || rnet_ice_agent_state(agent) != RNET_ICE_COMPLETED) return -1;
  rnet_transport_shutdown(&s->transport);
  destroy_agents(s);
  rnet_ice_agent_set_emit(agent, single_emit, s);
  rnet_ice_agent_freeze(agent);
  use_single_agent(s, agent);
  s->ice_phase = rnet_ice_agent_is_force_relay(agent) ? kPhaseRelay : kPhaseDirect;
  // A completed agent needs no further description of its phase, so a late duplicate is dropped,
  // while a relay restart by the peer is still followed.
  s->ice_peer_described = 1;
  s->ice_stale_signals = 0;
  s->ice_start_ms = rnet_session_now(s);
  s->link_up_ms = 0;
  // Traffic from a former transport must not count as proof that this path works.
  s->last_rx_ms = 0;
  s->link_state = RNET_LINK_LINKING;
  return 0;
}

int rnet_session_start_ice_hub_adopt(RNetSession *s, const RNetSessionHubEntry *entries, int count) {
  if (!s || !entries || count < 1 || count > RNET_SLOTS_MAX - 1) return -1;
  uint32_t mask = 0;
  for (int i = 0; i < count; i++) {
    int slot = entries[i].peer_slot;
    // All entries are validated before the old agents go. The mask also catches duplicates: slots
    // 1 and 3 build 10, and a second entry for slot 3 finds its bit set.
    if (slot < 1 || slot >= RNET_SLOTS_MAX || ((mask >> slot) & 1) || !entries[i].agent ||
        rnet_ice_agent_state(entries[i].agent) != RNET_ICE_COMPLETED)
      return -1;
    mask |= 1u << slot;
  }
  rnet_transport_shutdown(&s->transport);
  destroy_agents(s);
  for (int i = 0; i < count; i++) {
    int slot = entries[i].peer_slot;
    s->hub_emit[slot].session = s;
    s->hub_emit[slot].peer_slot = slot;
    s->hub_agents[slot] = entries[i].agent;
    rnet_ice_agent_set_emit(entries[i].agent, hub_emit, &s->hub_emit[slot]);
    rnet_ice_agent_freeze(entries[i].agent);
  }
  if (rnet_transport_start_ice_hub(&s->transport, agent_send, agent_recv, s->hub_agents) != 0) {
    // The agents stay with the caller.
    for (int slot = 0; slot < RNET_SLOTS_MAX; slot++) {
      // The callback is detached because its context belongs to the session, and the slot is
      // cleared without destroying so that a later destroy_agents cannot free the caller's agents.
      // They remain frozen.
      if (s->hub_agents[slot]) rnet_ice_agent_set_emit(s->hub_agents[slot], nullptr, nullptr);
      s->hub_agents[slot] = nullptr;
    }
    return -1;
  }
  s->hub_mask = mask;
  s->ice_start_ms = rnet_session_now(s);
  s->link_up_ms = 0;
  s->last_rx_ms = 0;
  s->link_state = RNET_LINK_LINKING;
  return 0;
}

void rnet_session_push_signal(RNetSession *s, const RNetIceSignal *signal) {
  // A hub session has no ice_agent, so signals given here are ignored; its signals go through
  // rnet_session_push_signal_from.
  if (s && s->ice_agent && signal && take_phase(s, signal)) rnet_ice_agent_push_signal(s->ice_agent, signal);
}

int rnet_session_push_signal_from(RNetSession *s, int peer_slot, const RNetIceSignal *signal) {
  if (!s || peer_slot < 1 || peer_slot >= RNET_SLOTS_MAX || !s->hub_agents[peer_slot]) return -1;
  // No phase filter applies, as hub agents keep their own flag and are not restarted by
  // relay_fallback.
  rnet_ice_agent_push_signal(s->hub_agents[peer_slot], signal);
  return 0;
}

int rnet_session_ice_state(const RNetSession *s) {
  if (!s) return 0;
  if (!s->hub_mask) return rnet_ice_agent_state(s->ice_agent);
  // A hub reports its least advanced agent, which relies on the state values rising with progress.
  // Failure is tested apart and wins at once, whatever the other agents have reached.
  int lowest = RNET_ICE_COMPLETED;
  for (int slot = 1; slot < RNET_SLOTS_MAX; slot++) {
    if (!s->hub_agents[slot]) continue;
    int state = rnet_ice_agent_state(s->hub_agents[slot]);
    if (state == RNET_ICE_FAILED) return RNET_ICE_FAILED;
    if (state < lowest) lowest = state;
  }
  return lowest;
}
