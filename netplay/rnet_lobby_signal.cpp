// Signalling of the lobby client: TURN credentials, the room list's latency
// probes, sending and polling peer signals, relay preferences and the ICE
// hand-over.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/util.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_host_relay.h"
#include "netplay/rnet_ice_agent.h"
#include "netplay/rnet_ice_rtt.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_lobby_internal.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_stun.h"

using namespace lobby_client;

namespace {

// A probe that reaches neither its four samples nor a failure ends once more than 6000 ms have
// passed. An answer may live 15000 ms, so the host's side outlasts the prober's.
constexpr int kListProbesAtOnce = 4;
constexpr uint32_t kListProbeSamples = 4;
constexpr uint64_t kListProbeMaxMs = 6000;
constexpr uint64_t kListProbeFreshMs = 3000;
constexpr uint64_t kListAnswerMaxMs = 15000;

}  // namespace

namespace lobby_client {

// Both outcomes wipe the old record first, so a refused or partial reply never leaves earlier
// credentials in use. The record counts only once valid is set, which needs the TURN host, user
// and password together; a missing STUN host does not prevent it.
void handle_turn_credentials(const LobbyJson &msg) {
  RNetTurnCredentials &t = g_lc.turn;
  if (!lj_flag(msg, "ok", 0)) {
    char error[96];
    if (!lj_str(msg, "error", error, sizeof(error)) || !error[0]) copy_text(error, sizeof(error), "unknown");
    memset(&t, 0, sizeof(t));
    fprintf(stderr,
            "rnet_lobby: turn_credentials failed (%s) \xE2\x80\x94 ICE will be STUN-only unless the engine's TURN "
            "override is set\n",
            Printable(error).text);
    return;
  }
  memset(&t, 0, sizeof(t));
  lj_str(msg, "stun_host", t.stun_host, sizeof(t.stun_host));
  lj_str(msg, "turn_host", t.turn_host, sizeof(t.turn_host));
  lj_str(msg, "username", t.turn_user, sizeof(t.turn_user));
  lj_str(msg, "password", t.turn_password, sizeof(t.turn_password));
  t.stun_port = lj_int(msg, "stun_port", 3478);
  t.turn_port = lj_int(msg, "turn_port", 3478);
  int ttl_secs = lj_int(msg, "ttl_secs", 86400);
  // A zero or negative ttl is stored as 0, which turn_expire takes as credentials without an
  // expiry.
  t.lifetime_s = ttl_secs > 0 ? (uint32_t)ttl_secs : 0;
  if (t.turn_host[0] && t.turn_user[0] && t.turn_password[0]) {
    t.valid = 1;
    t.arrived_wall_ms = rnet_os_wall_ms();
    fprintf(stderr, "rnet_lobby: turn_credentials ok stun=%s:%d turn=%s:%d user=%s ttl=%us\n",
            Printable(t.stun_host[0] ? t.stun_host : "(none)").text, t.stun_port, Printable(t.turn_host).text,
            t.turn_port, Printable(t.turn_user).text, t.lifetime_s);
  } else {
    fprintf(stderr, "rnet_lobby: turn_credentials ok but incomplete fields\n");
  }
}

// Clears credentials whose lifetime has passed (or whose clock went back).
void turn_expire() {
  RNetTurnCredentials &t = g_lc.turn;
  if (!t.valid || !t.arrived_wall_ms || !t.lifetime_s) return;
  uint64_t now = rnet_os_wall_ms();
  // The cast keeps the product in 64 bits: a lifetime above 4294967 s would overflow 32 bits once
  // turned into milliseconds. With a ttl of 86400 the record is wiped 86400000 ms after it
  // arrived.
  if (now < t.arrived_wall_ms || now - t.arrived_wall_ms >= (uint64_t)t.lifetime_s * 1000) memset(&t, 0, sizeof(t));
}

}  // namespace lobby_client

// ---- Room-list latency probes

namespace {

// STUN of valid credentials, else the public server; never TURN.
void probe_ice_config(RNetIceConfig &config, int offerer) {
  memset(&config, 0, sizeof(config));
  // Expiry is checked at each use, so this must run before valid is read below.
  turn_expire();
  const RNetTurnCredentials &t = g_lc.turn;
  if (t.valid && t.stun_host[0]) {
    // The config borrows this pointer from g_lc.turn instead of copying the name, so it has to be
    // used before the credentials are replaced or wiped.
    config.stun_host = t.stun_host;
    config.stun_port = (uint16_t)(t.stun_port > 0 ? t.stun_port : 3478);
  } else {
    config.stun_host = rnet_stun_default_host();
    config.stun_port = config.stun_host ? RNET_STUN_DEFAULT_PORT : 0;
  }
  // The host ICE hub's machine settings hold for the probes' agents too: a
  // bind address, and no STUN server at all.
  config.bind_address = getenv("RNET_HOST_ICE_BIND");
  const char *no_stun = getenv("RNET_HOST_ICE_NO_STUN");
  if (no_stun && no_stun[0] == '1') {
    config.stun_host = nullptr;
    config.stun_port = 0;
  }
  config.offerer = (uint8_t)(offerer ? 1 : 0);
}

// Sends one ICE signal as a probe_signal message, with the probe's generation in the flag field.
// The static buffers are shared by all calls, so two threads must not be in here at once.
void send_probe_signal(const char *room_id, const char *to, int type, int generation, const char *text) {
  if (!rnet_lobby_connected()) return;
  char e_id[96], e_to[96];
  static char escaped[4096];
  rnet_lobby_json_escape(room_id, e_id, sizeof(e_id));
  rnet_lobby_json_escape(to, e_to, sizeof(e_to));
  rnet_lobby_json_escape(text, escaped, sizeof(escaped));
  // Large enough for the longest escaped text (4095 bytes), two escaped ids of 95 bytes each,
  // about 80 bytes of fixed JSON and the two numbers, so snprintf does not cut the closing brace
  // off.
  static char msg[4400];
  snprintf(msg, sizeof(msg),
           "{\"op\":\"probe_signal\",\"lobby_id\":\"%s\",\"to_player_id\":\"%s\",\"type\":%d,\"flag\":%d,"
           "\"text\":\"%s\"}",
           e_id, e_to, type, generation, escaped);
  lobby_send(msg);
}

// Just these three types cross the wire. The emit callbacks use the test to keep other signals of
// the agent local, and handle_probe_signal uses it to drop other types that arrive.
bool probe_signal_sent(int type) {
  return type == RNET_ICE_SIG_LOCAL_DESC || type == RNET_ICE_SIG_LOCAL_CAND || type == RNET_ICE_SIG_GATHER_DONE;
}

// The prober's signals go to the room, its generation as the flag.
void list_probe_emit(const RNetIceSignal *signal, void *user) {
  const ListProbe *e = (const ListProbe *)user;
  if (signal && probe_signal_sent(signal->type)) send_probe_signal(e->room_id, "", signal->type, e->generation, signal->text);
}

// The answering side's signals go back to the requester.
void list_answer_emit(const RNetIceSignal *signal, void *user) {
  const ListAnswer *a = (const ListAnswer *)user;
  if (signal && probe_signal_sent(signal->type)) {
    send_probe_signal(g_lc.join.lobby_id, a->requester, signal->type, a->generation, signal->text);
  }
}

// The probe is closed before the wipe, because the wipe erases the handle. The slot itself stays
// where it is: its address was given to rnet_ice_rtt_open as the callback's user pointer.
void list_probe_clear(ListProbe &e) {
  rnet_ice_rtt_close(&e.probe);
  memset(&e, 0, sizeof(e));
}

void list_answer_clear(ListAnswer &a) {
  rnet_ice_rtt_close(&a.probe);
  memset(&a, 0, sizeof(a));
}

// Keeps a measured round trip, closes the probe and marks it done.
void list_probe_finish(ListProbe &e) {
  // The figure has to be read before the close. A negative one means nothing was measured, and
  // then rtt_ms keeps the result of an earlier probe, or the -1 it was created with.
  const int rtt = rnet_ice_rtt_ms(e.probe);
  if (e.probe && rtt >= 0) e.rtt_ms = rtt;
  rnet_ice_rtt_close(&e.probe);
  e.state = 3;
}

}  // namespace

namespace lobby_client {

// Closes every probe and answer and forgets the arming. probe_generation keeps counting, so a late
// signal for a probe from before the reset does not match the next ones started.
void list_probes_reset() {
  for (ListProbe &e : s_mod.probes) list_probe_clear(e);
  for (ListAnswer &a : s_mod.answers) list_answer_clear(a);
  s_mod.probes_armed = 0;
  s_mod.probe_unsupported = 0;
}

// The server cannot relay probes: nothing more is wanted or probing.
void list_probe_unsupported() {
  s_mod.probe_unsupported = 1;
  for (ListProbe &e : s_mod.probes) {
    // An active entry is in state 1 while it waits for a place, 2 while its probe runs and 3 when
    // it is done.
    if (e.active && (e.state == 1 || e.state == 2)) list_probe_finish(e);
  }
}

// A new room list: entries follow its rooms; an armed list wants probes
// of the rooms without a password (results refreshed once 3 s old).
void list_probe_on_list() {
  for (ListProbe &e : s_mod.probes) {
    if (!e.active) continue;
    bool listed = false;
    for (int i = 0; i < g_lc.room_count && !listed; ++i) listed = strcmp(g_lc.rooms[i].lobby_id, e.room_id) == 0;
    if (!listed) list_probe_clear(e);
  }
  // One arming serves one list: the flag is taken down even when the checks below end the call
  // early.
  const int armed = s_mod.probes_armed;
  s_mod.probes_armed = 0;
  if (!armed || s_mod.probe_unsupported || !rnet_host_ice_available() || g_lc.room_count == 0) return;
  const uint64_t now = rnet_os_monotonic_ms();
  for (int i = 0; i < g_lc.room_count; ++i) {
    const RNetLobbyRoom &room = g_lc.rooms[i];
    if (room.has_password || !room.lobby_id[0]) continue;
    // The room this client is in itself needs no probe.
    if (g_lc.in_room && strcmp(room.lobby_id, g_lc.join.lobby_id) == 0) continue;
    ListProbe *entry = nullptr;
    for (ListProbe &e : s_mod.probes) {
      if (e.active && strcmp(e.room_id, room.lobby_id) == 0) {
        entry = &e;
        break;
      }
    }
    if (!entry) {
      for (ListProbe &e : s_mod.probes) {
        if (!e.active) {
          entry = &e;
          break;
        }
      }
      // All slots are taken by listed rooms, so the remaining rooms get no probe from this list.
      if (!entry) return;
      memset(entry, 0, sizeof(*entry));
      entry->active = 1;
      entry->rtt_ms = -1;
      copy_text(entry->room_id, sizeof(entry->room_id), room.lobby_id);
    }
    if (entry->state == 1 || entry->state == 2) continue;
    // The age counts from the start of the probe, not its end. A probe started at 10000 ms and
    // done is left alone at 12500 and wanted again from 13000; its old figure stays readable
    // meanwhile.
    if (entry->state == 3 && now - entry->start_ms < kListProbeFreshMs) continue;
    entry->state = 1;
  }
}

// Finishes probes that have their figure, then starts wanted ones while
// fewer than four run; answers live while this client hosts the room.
void list_probes_pump() {
  const uint64_t now = rnet_os_monotonic_ms();
  int running = 0;
  // Finishing comes before starting, so a place freed here can be taken by a waiting entry in the
  // same call.
  for (ListProbe &e : s_mod.probes) {
    if (!e.active || e.state != 2) continue;
    rnet_ice_rtt_pump(e.probe);
    if (rnet_ice_rtt_samples(e.probe) >= kListProbeSamples || now - e.start_ms > kListProbeMaxMs ||
        rnet_ice_rtt_state(e.probe) == RNET_ICE_FAILED) {
      list_probe_finish(e);
    } else {
      ++running;
    }
  }
  for (ListProbe &e : s_mod.probes) {
    if (running >= kListProbesAtOnce) break;
    if (!e.active || e.state != 1) continue;
    // Generations run from 1 to 255 and then start over: 254 gives 255, and 255 % 255 + 1 gives 1.
    // Zero is never used, and handle_probe_signal rejects anything outside this range.
    s_mod.probe_generation = s_mod.probe_generation % 255 + 1;
    // Set before the open, because list_probe_emit reads the generation from the entry for each
    // signal it sends.
    e.generation = s_mod.probe_generation;
    e.start_ms = now;
    RNetIceConfig config;
    probe_ice_config(config, 1);
    if (rnet_ice_rtt_open(&e.probe, &config, list_probe_emit, &e) != 0) {
      // A probe that cannot be opened counts as done, so it is not tried again on every pump. Only
      // a later armed list, at least 3 s on, makes it wanted again.
      e.state = 3;
    } else {
      e.state = 2;
      ++running;
    }
  }
  for (ListAnswer &a : s_mod.answers) {
    if (!a.active) continue;
    // Leaving the room, losing the host role or a pending launch ends an answer at once, whatever
    // its age.
    if (now - a.start_ms > kListAnswerMaxMs || !g_lc.is_host || !g_lc.in_room || g_lc.launch_pending) {
      list_answer_clear(a);
    } else {
      rnet_ice_rtt_pump(a.probe);
    }
  }
}

// "probe_signal": a requester's signal to the room this client hosts, or
// the host's answer to one of this client's probes.
void handle_probe_signal(const LobbyJson &msg) {
  char room_id[40], from[40];
  static char text[2048];
  lj_str(msg, "lobby_id", room_id, sizeof(room_id));
  lj_str(msg, "from_player_id", from, sizeof(from));
  const int type = lj_int(msg, "type", 0);
  const int generation = lj_int(msg, "flag", 0);
  lj_str(msg, "text", text, sizeof(text));
  if (!room_id[0] || generation < 1 || generation > 255 || !from[0] || !probe_signal_sent(type)) return;
  RNetIceSignal signal;
  memset(&signal, 0, sizeof(signal));
  // The sender's local description or candidate is the remote one for the agent here, so the type
  // is turned round; the end of gathering keeps its type.
  signal.type = type == RNET_ICE_SIG_LOCAL_DESC   ? RNET_ICE_SIG_REMOTE_DESC
                : type == RNET_ICE_SIG_LOCAL_CAND ? RNET_ICE_SIG_REMOTE_CAND
                                                  : RNET_ICE_SIG_GATHER_DONE;
  signal.flag = (uint8_t)generation;
  signal.seat = 255;
  copy_text(signal.text, sizeof(signal.text), text);
  // For the room hosted here the signal is a request. This branch always returns, so such a signal
  // is never matched against this client's own probes.
  if (g_lc.in_room && g_lc.is_host && !g_lc.launch_pending && strcmp(room_id, g_lc.join.lobby_id) == 0) {
    ListAnswer *entry = nullptr;
    for (ListAnswer &a : s_mod.answers) {
      if (a.active && strcmp(a.requester, from) == 0) {
        entry = &a;
        break;
      }
    }
    // A description with a new generation starts a fresh answer, replacing an older one for the
    // same requester. A repeated description goes to the running probe, and a candidate without a
    // matching answer is dropped.
    if (type == RNET_ICE_SIG_LOCAL_DESC && !(entry && entry->generation == generation)) {
      if (!entry) {
        for (ListAnswer &a : s_mod.answers) {
          if (!a.active) {
            entry = &a;
            break;
          }
        }
      }
      if (!entry) {
        // With every slot busy, the answer that started first gives way to the new requester.
        entry = &s_mod.answers[0];
        for (ListAnswer &a : s_mod.answers) {
          if (a.start_ms < entry->start_ms) entry = &a;
        }
      }
      list_answer_clear(*entry);
      // The generation and the requester must be in place before the open, since list_answer_emit
      // addresses its signals with them.
      entry->active = 1;
      entry->generation = generation;
      entry->start_ms = rnet_os_monotonic_ms();
      copy_text(entry->requester, sizeof(entry->requester), from);
      RNetIceConfig config;
      probe_ice_config(config, 0);
      if (rnet_ice_rtt_open(&entry->probe, &config, list_answer_emit, entry) != 0) {
        list_answer_clear(*entry);
        return;
      }
    }
    if (entry && entry->active && entry->generation == generation) rnet_ice_rtt_push_signal(entry->probe, &signal);
    return;
  }
  for (ListProbe &e : s_mod.probes) {
    // The generation tells a running probe from an earlier one to the same room, so late answers
    // to the earlier one are ignored.
    if (e.active && e.state == 2 && e.generation == generation && strcmp(e.room_id, room_id) == 0) {
      rnet_ice_rtt_push_signal(e.probe, &signal);
      return;
    }
  }
}

}  // namespace lobby_client

// ---- Signalling, relay preferences and the ICE hand-over

int rnet_lobby_send_signal_to(const char *to_player_id, int type, int flag, const char *text) {
  return send_signal_to(to_player_id, type, flag, text);
}

void rnet_lobby_set_relay_host_pref(int on) { s_mod.relay_host_pref = on ? 1 : 0; }
int rnet_lobby_relay_host_pref(void) { return s_mod.relay_host_pref; }
void rnet_lobby_set_relay_via_ice(int on) { s_mod.relay_via_ice_pref = on ? 1 : 0; }
int rnet_lobby_relay_via_ice(void) { return s_mod.relay_via_ice_pref; }

int rnet_lobby_host_relay_status(RNetHostRelayStatus *out) {
  if (!out) return 0;
  rnet_host_relay_status(s_mod.relay, out);
  return out->mode != 0;
}

void rnet_lobby_host_relay_release_port(void) { rnet_host_relay_release_port(s_mod.relay); }

int rnet_lobby_host_ice_available(void) { return s_mod.hub != nullptr; }

int rnet_lobby_host_ice_status(RNetHostIceStatus *out) {
  if (!out) return 0;
  rnet_host_ice_status(s_mod.hub, out);
  return out->role != 0;
}

// Moves the seats to the caller and returns their number, or -1 with a reason in the error text.
// The record is wiped without closing anything, so from then on the caller is responsible for what
// the seats hold.
int rnet_lobby_ice_take_hub(RNetLobbyIceSeat *out, int capacity) {
  if (!out || capacity <= 0) return -1;
  IceHandover &h = s_mod.handover;
  if (h.ready && h.hub_role) {
    // The handover stays pending here, so the caller can try again with a larger array.
    if (capacity < h.seat_count) {
      snprintf(h.error, sizeof(h.error), "output array too small for %d seats", h.seat_count);
      return -1;
    }
    int count = h.seat_count;
    memcpy(out, h.seats, sizeof(RNetLobbyIceSeat) * (size_t)count);
    memset(&h, 0, sizeof(h));
    return count;
  }
  // An error already noted is kept, as it tells more than this general one.
  if (!h.error[0]) copy_text(h.error, sizeof(h.error), "no ICE hub handover is pending");
  return -1;
}

// The guest's counterpart of rnet_lobby_ice_take_hub: the agent passes to the caller, and a second
// call returns null.
RNetIceAgent *rnet_lobby_ice_take_guest_agent(void) {
  IceHandover &h = s_mod.handover;
  if (h.ready && !h.hub_role && h.guest) {
    RNetIceAgent *agent = h.guest;
    memset(&h, 0, sizeof(h));
    return agent;
  }
  if (!h.error[0]) copy_text(h.error, sizeof(h.error), "no ICE guest handover is pending");
  return nullptr;
}

// The text lives in the handover record, so a successful take empties it.
const char *rnet_lobby_ice_launch_error(void) { return s_mod.handover.error; }

void rnet_lobby_ice_discard(void) { handover_discard(); }

int rnet_lobby_list_probe_unsupported(void) { return s_mod.probe_unsupported; }

int rnet_lobby_send_signal(int type, int flag, const char *text) { return send_signal_to("", type, flag, text); }

// Takes the oldest signal from the ring and returns 1, or 0 when it is empty. Null outputs are
// skipped, but the signal is consumed all the same.
int rnet_lobby_poll_signal(int *type, int *flag, char *text, size_t size) {
  if (g_lc.sig_count == 0) return 0;
  const LobbySignal &s = g_lc.signals[g_lc.sig_head];
  if (type) *type = s.type;
  if (flag) *flag = s.flag;
  if (text && size) copy_text(text, size, s.text);
  // The head wraps from kSignalsMax - 1 back to 0.
  g_lc.sig_head = (g_lc.sig_head + 1) % kSignalsMax;
  g_lc.sig_count--;
  return 1;
}
