/*
 * Keeps one ICE agent per remote player and drives them from rnet_host_ice_update, which has to be
 * called repeatedly: it fits the peer slots to the player list, polls the agents, measures round
 * trips and, on a guest, reports the path and retries. The guest offers and numbers its attempts
 * with a generation; the host takes its generation from the guest's description, and signals of
 * other generations are dropped. Signals that come before their peer exists wait in the hold and
 * are replayed once it is built. A completed agent can leave the hub through
 * rnet_host_ice_take_completed.
 */
#include "netplay/rnet_host_ice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rnet_platform.h"
#include "netplay/rnet_stun.h"

namespace {

constexpr uint64_t kHoldAgeMs = 30000;
// Age past which an agent that has not completed counts as stalled; a guest then waits kRetryMs
// before it builds a new one.
constexpr uint64_t kStallMs = 25000;
constexpr uint64_t kRetryMs = 20000;
constexpr uint64_t kRereportMs = 45000;
constexpr uint64_t kProbeEveryMs = 1000;
// The parser has this length of 7 built into its offsets, so a tag of another length means
// changing both.
constexpr const char *kProbeTag = "RNETHP1";

void copy_text(char *dst, size_t cap, const char *src) {
  if (!src) src = "";
  size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// Ids that agree in their first RNET_HOST_ICE_ID_TEXT - 1 characters are equal, which lets a full
// id match a copy cut to that length.
bool same_id(const char *a, const char *b) { return strncmp(a, b, RNET_HOST_ICE_ID_TEXT - 1) == 0; }

RNetHostIcePeer *find_peer(RNetHostIce *hub, const char *id) {
  for (RNetHostIcePeer &p : hub->peers)
    if (p.in_use && same_id(p.player_id, id)) return &p;
  return nullptr;
}

void clear_peer(RNetHostIcePeer &p) {
  rnet_ice_agent_destroy(p.agent);
  memset(&p, 0, sizeof(p));
}

void reset_all(RNetHostIce *hub) {
  for (RNetHostIcePeer &p : hub->peers) clear_peer(p);
  rnet_sig_hold_clear(&hub->hold);
}

// Agent to lobby: descriptions, candidates and gathering done, once the
// peer has a generation.
void peer_emit(const RNetIceSignal *signal, void *user) {
  // The user pointer is the peer's slot inside the hub, so the slot must keep its place and
  // contents for as long as the agent can emit.
  RNetHostIcePeer *p = (RNetHostIcePeer *)user;
  RNetHostIce *hub = p->hub;
  if (p->generation == 0 || !hub->send_signal) return;
  if (signal->type != RNET_ICE_SIG_LOCAL_DESC && signal->type != RNET_ICE_SIG_LOCAL_CAND &&
      signal->type != RNET_ICE_SIG_GATHER_DONE)
    return;
  // Adding 130 moves the agent's types into the lobby's range, which rnet_host_ice_sig_is_ours
  // tests as 131 to 136.
  hub->send_signal(p->player_id, signal->type + 130, (int)p->generation, signal->text, hub->user);
}

int build_agent(RNetHostIce *hub, RNetHostIcePeer &p, bool offerer) {
  // Serves first agents and replacements alike. The pointer is cleared at once, so a failure below
  // leaves the peer with no agent instead of a destroyed one. Setting the generation is left to
  // the caller.
  rnet_ice_agent_destroy(p.agent);
  p.agent = nullptr;
  RNetIceConfig config;
  memset(&config, 0, sizeof(config));
  if (hub->stun_given) {
    // A host that is given but empty means no STUN server, unlike one not given at all; port 0
    // becomes 3478.
    config.stun_host = hub->stun_host[0] ? hub->stun_host : nullptr;
    config.stun_port = hub->stun_port ? hub->stun_port : 3478;
  } else {
    // The public server unless the machine's settings turn STUN off.
    config.stun_host = rnet_stun_default_host();
    config.stun_port = config.stun_host ? RNET_STUN_DEFAULT_PORT : 0;
  }
  config.bind_address = hub->bind_address[0] ? hub->bind_address : nullptr;
  config.offerer = offerer ? 1 : 0;
  p.hub = hub;
  p.agent = rnet_ice_agent_create(&config, peer_emit, &p);
  if (!p.agent) return -1;
  p.built_ms = rnet_os_monotonic_ms();
  p.rtt_ms = -1;
  p.next_probe_ms = 0;
  // An empty path lets the new attempt report its own result, even when it equals the last one.
  p.path[0] = 0;
  p.rereport_ms = 0;
  p.retry_ms = 0;
  if (rnet_ice_agent_start_gathering(p.agent) != 0) {
    rnet_ice_agent_destroy(p.agent);
    p.agent = nullptr;
    return -1;
  }
  return 0;
}

void apply_signal(RNetHostIce *hub, RNetHostIcePeer &p, const RNetIceSignal *sig) {
  // On the host a description opens an attempt. With generation 2 in use, a description flagged 3
  // rebuilds the agent and moves on to 3, after which candidates still flagged 2 are dropped. A
  // repeated 2 is ignored, and so is 0, which stands for no generation. The first description
  // finds the agent already built and just gives it its number.
  if (hub->role == RNET_HOST_ICE_HOST && sig->type == RNET_ICE_SIG_REMOTE_DESC) {
    if (sig->flag == 0 || sig->flag == p.generation) return;
    // A new generation: the guest started over.
    if (p.generation != 0 && build_agent(hub, p, false) != 0) return;
    p.generation = sig->flag;
  } else if (sig->flag != p.generation) {
    return;
  }
  if (p.agent && !rnet_ice_agent_is_frozen(p.agent)) rnet_ice_agent_push_signal(p.agent, sig);
}

void send_probe_text(RNetIceAgent *agent, char kind, unsigned long long number, unsigned wait) {
  char text[64];
  int n = snprintf(text, sizeof(text), "%s%c%llu %u", kProbeTag, kind, number, wait);
  if (n >= 1 && n <= 47) rnet_ice_agent_send(agent, (const uint8_t *)text, (size_t)n);
}

void handle_probe(RNetHostIcePeer &p, const char *text, size_t len, uint64_t at_ms) {
  char kind = 0;
  uint64_t number = 0, wait = 0;
  if (rnet_host_ice_parse_probe(text, len, &kind, &number, &wait) != 0) return;
  uint64_t now = rnet_os_monotonic_ms();
  if (kind == 'P') {
    // The probe may have waited in the queue for this update; the answer carries that time so the
    // asker can subtract it.
    uint64_t waited = now > at_ms ? now - at_ms : 0;
    send_probe_text(p.agent, 'Q', (unsigned long long)number,
                    (unsigned)(waited > 0xFFFFFFFFull ? 0xFFFFFFFFull : waited));
  } else {
    // The number is this side's own clock reading echoed back, so the two clocks need not agree.
    // Sent at 1000, held for 15 and received at 1065, the sample is 50; an earlier value of 80
    // then becomes (240 + 50 + 2) / 4 = 73. The first sample is taken as it is, and trips of a
    // minute or more are discarded.
    if (at_ms < number || at_ms - number > 59999) return;
    long long sample = (long long)(at_ms - number) - (long long)wait;
    if (sample < 0) sample = 0;
    p.rtt_ms = p.rtt_ms < 0 ? (int32_t)sample : (int32_t)((3LL * p.rtt_ms + sample + 2) / 4);
  }
}

void probe_completed(RNetHostIcePeer &p, uint64_t now) {
  rnet_ice_agent_freeze(p.agent);
  uint8_t buf[64];
  size_t len = 0;
  uint64_t at = 0;
  // The limit of 63 leaves a byte for the terminator written below.
  while (rnet_ice_agent_recv_at(p.agent, buf, 63, &len, &at) == 0) {
    buf[len] = 0;
    handle_probe(p, (const char *)buf, len, at);
  }
  if (now >= p.next_probe_ms) {
    // The clock is read afresh, because now dates from before the polling and the time since would
    // count as travel.
    send_probe_text(p.agent, 'P', (unsigned long long)rnet_os_monotonic_ms(), 0);
    p.next_probe_ms = now + kProbeEveryMs;
  }
}

void report_path(RNetHostIce *hub, RNetHostIcePeer &p, uint64_t now) {
  int state = rnet_ice_agent_state(p.agent);
  if (state == RNET_ICE_COMPLETED) {
    if (strcmp(p.path, "direct") == 0 && now < p.rereport_ms) return;
    char kind[8];
    rnet_ice_agent_selected_info(p.agent, kind, sizeof(kind), nullptr, 0, nullptr, 0);
    if (!hub->send_json) return;
    char json[128];
    if (!strcmp(kind, "host") || !strcmp(kind, "srflx") || !strcmp(kind, "prflx"))
      snprintf(json, sizeof(json), "{\"op\":\"path_report\",\"path\":\"%s\",\"ice\":\"%s\"}", "direct", kind);
    else
      snprintf(json, sizeof(json), "{\"op\":\"path_report\",\"path\":\"%s\"}", "direct");
    // Path and time are recorded after a successful send, so a failed report is tried again at the
    // next update.
    if (hub->send_json(json, hub->user) == 0) {
      copy_text(hub->last_path, sizeof(hub->last_path), "direct");
      copy_text(p.path, sizeof(p.path), "direct");
      hub->path_reports++;
      p.rereport_ms = now + kRereportMs;
    }
    return;
  }
  // An agent built at 10,000 is stalled after 35,000. If an update at 35,016 notices it, the
  // failure is reported then and the retry set for 55,016. The retry time is set even when the
  // report was not sent, so an attempt sends its failure once at most.
  bool stalled = state == RNET_ICE_FAILED || (now > p.built_ms && now - p.built_ms > kStallMs);
  if (!stalled) return;
  if (!p.retry_ms) {
    if (strcmp(p.path, "fail") != 0 && hub->send_json) {
      char json[64];
      snprintf(json, sizeof(json), "{\"op\":\"path_report\",\"path\":\"%s\"}", "fail");
      if (hub->send_json(json, hub->user) == 0) {
        copy_text(hub->last_path, sizeof(hub->last_path), "fail");
        copy_text(p.path, sizeof(p.path), "fail");
        hub->path_reports++;
      }
    }
    p.retry_ms = now + kRetryMs;
    return;
  }
  if (now < p.retry_ms) return;
  // The new offer must already carry the next generation, or the host
  // would take it for the current one and ignore it.
  uint32_t old_generation = p.generation;
  // Runs from 1 to 255 and then back to 1, since a flag ends at 255 and 0 means no generation.
  p.generation = p.generation >= 255 ? 1 : p.generation + 1;
  if (build_agent(hub, p, true) != 0) p.generation = old_generation;
}

bool listed(const RNetHostIceConfig *config, const RNetHostIcePeer &p) {
  for (int i = 0; i < config->player_count; i++) {
    const RNetHostIcePlayer &pl = config->players[i];
    // The seat must match too, so a player who changes seats is cleared and set up anew.
    if (pl.player_id && same_id(pl.player_id, p.player_id) && pl.seat == p.seat) return true;
  }
  return false;
}

}  // namespace

int rnet_host_ice_parse_probe(const char *text, size_t len, char *kind, uint64_t *number, uint64_t *wait) {
  if (!text || len <= 7 || memcmp(text, kProbeTag, 7) != 0) return -1;
  // The text may lack a terminator: read a bounded copy.
  char copy[64];
  size_t n = len < sizeof(copy) - 1 ? len : sizeof(copy) - 1;
  memcpy(copy, text, n);
  copy[n] = 0;
  char k = copy[7];
  // A digit is demanded because strtoull would also take blanks and a sign. "RNETHP1Q1000 15"
  // gives kind Q, number 1000 and wait 15; without a second number the wait is 0.
  if ((k != 'P' && k != 'Q') || copy[8] < '0' || copy[8] > '9') return -1;
  char *end = nullptr;
  unsigned long long value = strtoull(copy + 8, &end, 10);
  unsigned long long waited = 0;
  if (*end == ' ' && end[1] >= '0' && end[1] <= '9') waited = strtoull(end + 1, nullptr, 10);
  if (kind) *kind = k;
  if (number) *number = value;
  if (wait) *wait = waited;
  return 0;
}

int rnet_host_ice_available(void) { return 1; }

RNetHostIce *rnet_host_ice_create(void) { return (RNetHostIce *)calloc(1, sizeof(RNetHostIce)); }

void rnet_host_ice_destroy(RNetHostIce **hub) {
  if (!hub || !*hub) return;
  reset_all(*hub);
  free(*hub);
  *hub = nullptr;
}

void rnet_host_ice_update(RNetHostIce *hub, const RNetHostIceConfig *config) {
  if (!hub) return;
  if (!config || !config->enabled || !config->players) {
    reset_all(hub);
    hub->role = RNET_HOST_ICE_OFF;
    return;
  }
  int role = config->is_host ? RNET_HOST_ICE_HOST : RNET_HOST_ICE_GUEST;
  // The role decides who offers, so agents and held signals of the old role are discarded.
  if (role != hub->role) {
    reset_all(hub);
    hub->role = role;
    hub->last_path[0] = 0;
  }
  bool guest = role == RNET_HOST_ICE_GUEST;
  hub->send_signal = config->send_signal;
  hub->send_json = config->send_json;
  hub->user = config->user;
  // STUN and bind settings reach an agent when it is built; changing them leaves running agents as
  // they are.
  hub->stun_given = config->stun_host != nullptr;
  copy_text(hub->stun_host, sizeof(hub->stun_host), config->stun_host);
  hub->stun_port = config->stun_port;
  const char *bind = config->bind_address ? config->bind_address : getenv("RNET_HOST_ICE_BIND");
  copy_text(hub->bind_address, sizeof(hub->bind_address), bind);
  const char *no_stun = getenv("RNET_HOST_ICE_NO_STUN");
  if (no_stun && no_stun[0] == '1') {
    // Given but empty is what build_agent reads as no STUN, and it overrides the host from the
    // config.
    hub->stun_given = 1;
    hub->stun_host[0] = 0;
  }
  // A guest takes the first listed player as the host and refuses signals from others.
  if (guest && config->player_count > 0)
    copy_text(hub->host_id, sizeof(hub->host_id), config->players[0].player_id);
  else
    hub->host_id[0] = 0;

  // Clearing comes before adding, so a freed slot can be used again in the same update.
  for (RNetHostIcePeer &p : hub->peers)
    if (p.in_use && (!listed(config, p) || (guest && p.own_seat != config->own_seat))) clear_peer(p);

  uint64_t now = rnet_os_monotonic_ms();
  int count = config->player_count < RNET_HOST_ICE_PEERS ? config->player_count : RNET_HOST_ICE_PEERS;
  for (int i = 0; i < count; i++) {
    const RNetHostIcePlayer &pl = config->players[i];
    if (!pl.player_id || !*pl.player_id || pl.seat < 0 || find_peer(hub, pl.player_id)) continue;
    RNetHostIcePeer *p = nullptr;
    for (RNetHostIcePeer &candidate : hub->peers)
      if (!candidate.in_use) {
        p = &candidate;
        break;
      }
    if (!p) break;
    memset(p, 0, sizeof(*p));
    p->in_use = 1;
    p->hub = hub;
    copy_text(p->player_id, sizeof(p->player_id), pl.player_id);
    p->seat = pl.seat;
    p->own_seat = config->own_seat;
    // Set before build_agent, because peer_emit drops what an agent emits at generation 0.
    p->generation = guest ? 1 : 0;
    if (build_agent(hub, *p, guest) != 0) {
      clear_peer(*p);
      continue;
    }
    // Replays what arrived before the peer existed; items held for another seat are passed over.
    int held = rnet_sig_hold_count(&hub->hold, p->player_id);
    for (int k = 0; k < held; k++) {
      const RNetSigHoldItem *item = rnet_sig_hold_get(&hub->hold, p->player_id, k);
      if (item && item->seat == p->seat) apply_signal(hub, *p, &item->signal);
    }
    rnet_sig_hold_drop(&hub->hold, p->player_id);
  }

  for (RNetHostIcePeer &p : hub->peers) {
    if (!p.in_use || !p.agent) continue;
    rnet_ice_agent_poll(p.agent);
    if (p.agent && rnet_ice_agent_state(p.agent) == RNET_ICE_COMPLETED) probe_completed(p, now);
  }
  // Runs after the polling loop so that it judges states from this update.
  if (guest)
    for (RNetHostIcePeer &p : hub->peers)
      if (p.in_use && p.agent) report_path(hub, p, now);
  rnet_sig_hold_expire(&hub->hold, now, kHoldAgeMs);
}

int rnet_host_ice_sig_is_ours(int type) { return type >= 131 && type <= 136 ? 1 : 0; }

int rnet_host_ice_push_signal(RNetHostIce *hub, const char *sender, int32_t seat, int type, int flag,
                              const char *text) {
  if (!hub) return -1;
  int agent_type = type == RNET_HOST_ICE_SIG_DESC   ? RNET_ICE_SIG_REMOTE_DESC
                   : type == RNET_HOST_ICE_SIG_CAND ? RNET_ICE_SIG_REMOTE_CAND
                   : type == RNET_HOST_ICE_SIG_DONE ? RNET_ICE_SIG_GATHER_DONE
                                                    : 0;
  // Refused input is counted and not held. The flag has to fit the byte it is stored in.
  if (hub->role == RNET_HOST_ICE_OFF || !sender || !*sender || seat < 0 || !agent_type || flag < 0 || flag > 255 ||
      (hub->role == RNET_HOST_ICE_GUEST && !same_id(sender, hub->host_id))) {
    hub->refused++;
    return -1;
  }
  RNetIceSignal *sig = (RNetIceSignal *)calloc(1, sizeof(RNetIceSignal));
  if (!sig) return -1;
  sig->type = agent_type;
  sig->flag = (uint8_t)flag;
  sig->seat = 255;
  copy_text(sig->text, sizeof(sig->text), text);
  int result = 0;
  RNetHostIcePeer *p = find_peer(hub, sender);
  // A result of 0 here means handed to the peer, even when apply_signal ignores the signal.
  // Without an agent for this seat it is held, and the hold's own result is returned.
  if (p && p->agent && p->seat == seat)
    apply_signal(hub, *p, sig);
  else
    result = rnet_sig_hold_push(&hub->hold, sender, seat, sig, rnet_os_monotonic_ms());
  free(sig);
  return result;
}

RNetIceAgent *rnet_host_ice_take_completed(RNetHostIce *hub, const char *player_id) {
  if (!hub || !player_id) return nullptr;
  RNetHostIcePeer *p = find_peer(hub, player_id);
  if (!p || !p->agent || rnet_ice_agent_state(p->agent) != RNET_ICE_COMPLETED) return nullptr;
  RNetIceAgent *agent = p->agent;
  // Emission is cut first, since the callback's user pointer is this slot, which is zeroed below.
  // The zeroing is a memset because clear_peer would destroy the agent the caller now owns. The
  // slot is then free, so an update that still lists the player starts a new peer.
  rnet_ice_agent_set_emit(agent, nullptr, nullptr);
  rnet_ice_agent_freeze(agent);
  memset(p, 0, sizeof(*p));
  return agent;
}

void rnet_host_ice_destroy_agent(RNetIceAgent *agent) { rnet_ice_agent_destroy(agent); }

int32_t rnet_host_ice_peer_rtt_ms(const RNetHostIce *hub, int32_t seat) {
  if (!hub) return -1;
  // The result is also -1 for a peer whose agent has no round trip measured yet.
  for (const RNetHostIcePeer &p : hub->peers)
    if (p.in_use && p.agent && p.seat == seat) return p.rtt_ms;
  return -1;
}

void rnet_host_ice_status(const RNetHostIce *hub, RNetHostIceStatus *out) {
  if (!out) return;
  memset(out, 0, sizeof(*out));
  if (!hub) return;
  out->role = hub->role;
  int row = 0;
  for (const RNetHostIcePeer &p : hub->peers) {
    if (!p.in_use) continue;
    // Rows are packed without gaps, so a row's index is not the peer's slot index.
    RNetHostIceStatusRow &r = out->rows[row++];
    copy_text(r.player_id, sizeof(r.player_id), p.player_id);
    r.seat = p.seat;
    r.ice_state = rnet_ice_agent_state(p.agent);
    r.generation = p.generation;
    out->peers_listed++;
    if (r.ice_state == RNET_ICE_COMPLETED) {
      out->peers_completed++;
      rnet_ice_agent_selected_info(p.agent, r.path_kind, sizeof(r.path_kind), nullptr, 0, nullptr, 0);
    }
  }
  out->held_overflow = hub->hold.overflow;
  out->refused = hub->refused;
  out->path_reports = hub->path_reports;
  copy_text(out->last_path, sizeof(out->last_path), hub->last_path);
}

int rnet_host_ice_held_count(const RNetHostIce *hub, const char *player_id) {
  return hub ? rnet_sig_hold_count(&hub->hold, player_id) : 0;
}

int rnet_host_ice_peer_completed(const RNetHostIce *hub, const char *player_id) {
  if (!hub || !player_id) return 0;
  // find_peer only reads the hub, so casting away const changes nothing in it.
  RNetHostIcePeer *p = find_peer(const_cast<RNetHostIce *>(hub), player_id);
  return p && p->agent && rnet_ice_agent_state(p->agent) == RNET_ICE_COMPLETED ? 1 : 0;
}
