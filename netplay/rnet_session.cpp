#include "netplay/rnet_session.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rnet_platform.h"
#include "netplay/rnet_session_internal.h"

namespace {

constexpr uint64_t kHandshakeEveryMs = 100;
constexpr uint64_t kKeepaliveEveryMs = 250;
constexpr uint64_t kDelaySyncAfterMs = 49;  // resent once more than this passed
constexpr int kRecvPerPass = 64;
constexpr int kRecvPerPassTransfer = 512;
constexpr int kDelayMin = 2;
constexpr int kDelayMax = RNET_DELAY_MAX;
constexpr uint64_t kNeverHeardFloorMs = 90000;
constexpr uint64_t kKeyProblemLineMs = 5000;

// The HELLO delay mismatch is reported once per process.
bool s_delay_mismatch_reported = false;

uint64_t elapsed(uint64_t now, uint64_t then) { return now >= then ? now - then : 0; }

// A stored time of 0 means "never".
uint64_t stamp(uint64_t now) { return now ? now : 1; }

void set_delay(RNetSession *s, uint8_t delay) {
  s->delay = delay;
  s->config.input_delay = delay;
}

void apply_pending_delay(RNetSession *s) {
  if (s->delay_pending && s->sim_tick >= s->pending_first_tick) {
    set_delay(s, s->pending_delay);
    s->delay_pending = 0;
  }
}

void send_short(RNetSession *s, int len, const uint8_t *buf) {
  if (len > 0) rnet_session_send_raw(s, buf, len);
}

// A keyed match's HELLO offers this side's public key for its links.
void send_hello(RNetSession *s) {
  uint8_t buf[RNET_SHORT_DATAGRAM];
  const uint8_t *key = rnet_transport_public_key(&s->transport);
  send_short(s,
             key ? rnet_proto_encode_hello_keyed(buf, sizeof(buf), s->config.protocol_tag, s->config.session_id,
                                                 s->wire_slot, s->config.slots, s->delay, key)
                 : rnet_proto_encode_hello(buf, sizeof(buf), s->config.protocol_tag, s->config.session_id,
                                           s->wire_slot, s->config.slots, s->delay),
             buf);
}

void send_start(RNetSession *s) {
  uint8_t buf[RNET_SHORT_DATAGRAM];
  send_short(s, rnet_proto_encode_start(buf, sizeof(buf), s->config.protocol_tag, s->config.session_id, 0), buf);
}

void send_delay_sync(RNetSession *s) {
  uint8_t buf[RNET_SHORT_DATAGRAM];
  send_short(s,
             rnet_proto_encode_delay_sync(buf, sizeof(buf), s->config.protocol_tag, s->config.session_id,
                                          s->pending_delay, s->pending_first_tick),
             buf);
  s->last_delay_sync_ms = stamp(rnet_session_now(s));
}

// A seat whose HELLO was refused for its version (bit per wire slot).
bool hello_refused(const RNetSession *s, int slot) {
  return slot >= 0 && slot < RNET_SLOTS_MAX && (s->hello_refused_mask >> slot) & 1;
}

// A seat whose HELLO of this version came, authentic: its READY counts, and
// from the host, its START. On an unkeyed link an older build's READY or
// START alone (its HELLO lost, or never sent again) counts for nothing; a
// keyed link's forms are this version's already, and a spectator's relay
// slot past the seats is not tracked.
bool hello_taken(const RNetSession *s, int slot) {
  if (slot < 0 || hello_refused(s, slot)) return false;
  return s->transport.keyed || slot >= RNET_SLOTS_MAX || (s->hello_taken_mask >> slot) & 1;
}

// Link state 3 from START (sent or received).
void enter_running(RNetSession *s, uint32_t tick) {
  s->sim_tick = tick;
  s->link_state = RNET_LINK_RUNNING;
  if (!s->config.host_authority) rnet_session_input_seed_neutral(s);
  rnet_session_input_send_bundle(s);
}

// A HELLO that is not authentic (tagged under the given key, its link not
// pinned yet) is read for its version alone.
void on_hello(RNetSession *s, const RNetMsg &m, bool authentic) {
  if (m.slot_count != s->config.slots) return;
  if (m.wire_version != RNET_WIRE_VERSION) {
    if (!s->peer_wire_version)
      fprintf(stderr,
              "recomp-net: peer slot %u speaks wire version %u, this build %u — a different version, not linking "
              "(update both to the same build)\n",
              (unsigned)m.slot, (unsigned)m.wire_version, (unsigned)RNET_WIRE_VERSION);
    s->peer_wire_version = m.wire_version ? m.wire_version : 255;
    if (m.slot < RNET_SLOTS_MAX) s->hello_refused_mask |= 1u << m.slot;
    // Never ready, whatever its READY said before.
    if (m.slot < s->config.slots) s->ready[m.slot] = 0;
    return;
  }
  if (!authentic) return;
  if (m.slot < RNET_SLOTS_MAX && !hello_taken(s, m.slot)) {
    s->hello_taken_mask |= 1u << m.slot;
    // A seat heard for the first time hears this side's HELLO at once, not
    // a handshake period later.
    if (s->link_state != RNET_LINK_RUNNING && m.slot != s->wire_slot) {
      send_hello(s);
      s->last_hello_ms = stamp(rnet_session_now(s));
    }
  }
  if (s->link_state == RNET_LINK_HELLO) s->link_state = RNET_LINK_READY;
  // A guest follows the host's delay until play has begun.
  if (s->is_host || m.slot != 0 || m.delay < kDelayMin || m.delay > kDelayMax || m.delay == s->delay) return;
  if (s->link_state != RNET_LINK_RUNNING) {
    set_delay(s, m.delay);
    if (!s->config.host_authority) rnet_session_input_seed_neutral(s);
  } else if (s->sim_tick == 0) {
    set_delay(s, m.delay);
  } else if (!s_delay_mismatch_reported) {
    s_delay_mismatch_reported = true;
    fprintf(stderr, "recomp-net: HELLO delay mismatch local=%u peer=%u after RUNNING — not adopting\n",
            (unsigned)s->delay, (unsigned)m.delay);
  }
}

// A seat whose HELLO was refused is never ready and is never sent START.
void on_ready(RNetSession *s, const RNetMsg &m) {
  if (!hello_taken(s, m.slot)) return;
  if (m.slot < s->config.slots) s->ready[m.slot] = 1;
  // A guest that missed START gets it again.
  if (s->is_host && s->start_sent && s->link_state == RNET_LINK_RUNNING && rnet_session_slot_active(s, m.slot))
    send_start(s);
}

// DELAY_SYNC comes from the host alone and asks for a delay HELLO would
// accept; anything else is ignored.
void on_delay_sync(RNetSession *s, const RNetMsg &m) {
  if (s->is_host || m.sync_delay < kDelayMin || m.sync_delay > kDelayMax) return;
  if (s->link_state == RNET_LINK_RUNNING && s->sim_tick < m.sync_first_tick) {
    if (!s->delay_pending || s->pending_delay != m.sync_delay || s->pending_first_tick != m.sync_first_tick)
      s->last_delay_sync_ms = 0;
    s->delay_pending = 1;
    s->pending_delay = m.sync_delay;
    s->pending_first_tick = m.sync_first_tick;
  } else {
    set_delay(s, m.sync_delay);
    s->delay_pending = 0;
  }
}

void on_bye(RNetSession *s, const RNetMsg &m) {
  if (m.slot == s->wire_slot) return;
  if (m.slot < s->config.slots) s->peer_gone = 1;
  if (m.slot < RNET_SLOTS_MAX) s->bye_mask |= 1u << m.slot;
  if (m.slot < RNET_SLOTS_MAX && m.bye_failed) s->bye_failed_mask |= 1u << m.slot;
}

}  // namespace

// The receiver's side of the role table: what this seat takes from the
// sender the datagram names (START and DELAY_SYNC name none: their link
// tells, or on an unkeyed guest the host is assumed). A relayed datagram
// comes by the link with the host; the hub bound its byte 10 to the link
// it came by, so the seats its body names are held to that byte. A refusal
// is dropped and counted; the own seat's datagrams are dropped quietly.
bool rnet_session_role_allows(RNetSession *s, const RNetMsg &m, const uint8_t *bytes, size_t len) {
  const RNetRolePolicy p = rnet_proto_role_policy(m.type);
  int sender = p.slot_byte ? m.slot : s->transport.rx_link >= 0 ? s->transport.rx_link : s->is_host ? -1 : 0;
  if (sender == s->wire_slot) return false;
  const char *why = sender < 0 ? "only the host sends it"
                               : rnet_proto_role_refusal(m.type, (uint32_t)sender, s->config.slots, s->is_host);
  if (why) {
    rnet_transport_note_refusal(&s->transport, sender, m.type, why);
    return false;
  }
  if (const char *seat_why = rnet_proto_seat_refusal(bytes, len, (uint32_t)sender)) {
    rnet_transport_note_seat_refusal(&s->transport, sender, m.type, seat_why);
    return false;
  }
  return true;
}

namespace {

void receive_pass(RNetSession *s) {
  if (s->transport.mode == RNET_TRANSPORT_NONE) return;
  RNetMsg m;
  uint8_t buf[RNET_DATAGRAM_MAX];
  int budget = rnet_session_state_transfer_active(s) ? kRecvPerPassTransfer : kRecvPerPass;
  for (int i = 0; i < budget; i++) {
    int n = rnet_transport_recv(&s->transport, buf, sizeof(buf));
    if (n <= 0) break;
    if (rnet_proto_decode(buf, (size_t)n, s->config.protocol_tag, &m) != 0) continue;
    if (m.session_id != s->config.session_id) continue;
    if (m.type == RNET_MSG_HELLO && !s->transport.rx_authentic) {
      on_hello(s, m, false);
      continue;
    }
    if (!rnet_session_role_allows(s, m, buf, (size_t)n)) continue;
    // Only a host whose HELLO was taken starts the match: never one refused
    // at HELLO (another version).
    if (m.type == RNET_MSG_START && !hello_taken(s, 0)) continue;
    rnet_transport_accept_pending_peer(&s->transport);
    uint64_t now = stamp(rnet_session_now(s));
    s->last_rx_ms = now;
    int sender = m.type == RNET_MSG_START ? 0 : m.type == RNET_MSG_DELAY_SYNC ? -1 : m.slot;
    if (sender >= 0 && sender < RNET_SLOTS_MAX && sender != s->wire_slot) s->slot_rx_ms[sender] = now;
    s->packets_rx++;
    if (rnet_proto_is_rb_control(m.type) && m.wire_gen != s->wire_gen) continue;
    switch (m.type) {
      case RNET_MSG_HELLO:
        on_hello(s, m, true);
        break;
      case RNET_MSG_READY:
        on_ready(s, m);
        break;
      case RNET_MSG_START:
        // Only the host sends START, and always for tick 0.
        if (!s->is_host && m.start_tick == 0 && s->link_state != RNET_LINK_RUNNING) enter_running(s, m.start_tick);
        break;
      case RNET_MSG_DELAY_SYNC:
        on_delay_sync(s, m);
        break;
      case RNET_MSG_BYE:
        on_bye(s, m);
        break;
      case RNET_MSG_INPUT:
        rnet_session_input_on_input(s, &m);
        break;
      case RNET_MSG_INPUT_CONFIRM:
        rnet_session_input_on_confirm(s, &m);
        break;
      case RNET_MSG_STATE_DIGEST:
        rnet_session_input_on_digest(s, &m);
        break;
      case RNET_MSG_STATE_BEGIN:
      case RNET_MSG_STATE_CHUNK:
      case RNET_MSG_STATE_ACK:
      case RNET_MSG_STATE_PROBE:
      case RNET_MSG_PROBE_REPLY:
      case RNET_MSG_PROBE_DONE:
        rnet_session_state_on_message(s, &m);
        break;
      default:
        rnet_session_queues_on_message(s, &m);
        break;
    }
  }
}

void handshake_sends(RNetSession *s) {
  uint64_t now = rnet_session_now(s);
  // Unkeyed, every side says HELLO until play begins (a peer takes READY
  // and START only from a seat whose HELLO it has); a keyed transport also
  // wants one while a peer waits for this side's public key.
  const bool hello = s->link_state == RNET_LINK_HELLO || (s->link_state == RNET_LINK_READY && !s->transport.keyed) ||
                     (s->link_state != RNET_LINK_LINKING && rnet_transport_hello_wanted(&s->transport));
  if (hello && (!s->last_hello_ms || elapsed(now, s->last_hello_ms) >= kHandshakeEveryMs)) {
    send_hello(s);
    s->last_hello_ms = stamp(now);
  }
  if (s->link_state != RNET_LINK_HELLO && s->link_state != RNET_LINK_READY) return;
  // A guest is ready once it has the host's HELLO of this version: an older
  // host, never told so, keeps saying HELLO, and this side can name it.
  const bool ready = s->is_host || hello_taken(s, 0);
  if (ready && (!s->ready_primed || elapsed(now, s->last_ready_ms) >= kHandshakeEveryMs)) {
    uint8_t buf[RNET_SHORT_DATAGRAM];
    send_short(s, rnet_proto_encode_ready(buf, sizeof(buf), s->config.protocol_tag, s->config.session_id, s->wire_slot),
               buf);
    s->ready_primed = 1;
    s->last_ready_ms = stamp(now);
  }
  if (!s->observer) s->ready[s->config.local_slot] = 1;
  for (int slot = 0; slot < s->config.slots; slot++)
    if (rnet_session_slot_active(s, slot) && !s->ready[slot]) return;
  if (!s->is_host || s->start_sent) return;
  send_start(s);
  s->start_sent = 1;
  enter_running(s, 0);
}

// Before play begins, says (at most every 5 s) when datagrams of this
// session fail only for the key: the keys differ, or one side has none.
void report_key_problem(RNetSession *s) {
  const RNetTransport &t = s->transport;
  if (t.key_problems == s->key_problems_seen || t.key_problem == RNET_KEY_OK || s->link_state == RNET_LINK_RUNNING)
    return;
  const uint64_t now = rnet_os_monotonic_ms();
  if (s->key_problem_line_ms && now - s->key_problem_line_ms < kKeyProblemLineMs) return;
  s->key_problems_seen = t.key_problems;
  s->key_problem_line_ms = now ? now : 1;
  char from[48];
  const uint32_t a = ntohl(t.key_problem_from.sin_addr.s_addr);
  snprintf(from, sizeof(from), "%u.%u.%u.%u:%u", a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255,
           (unsigned)ntohs(t.key_problem_from.sin_port));
  const char *what = t.key_problem == RNET_KEY_DIFFERS ? "carry another match key: the match keys differ"
                     : t.key_problem == RNET_KEY_PEER_UNKEYED
                         ? "carry no match key: the other side is unkeyed and this side has a key"
                         : "carry a match key: the other side is keyed and this side has none";
  fprintf(stderr, "recomp-net: datagrams of this match from %s (seat %d) %s — not linking (every peer needs the same "
                  "key: the room's, or the same SNES_NET_MATCH_KEY)\n",
          from, t.key_problem_slot, what);
}

bool never_heard_gone(const RNetSession *s, uint64_t now, uint32_t timeout_ms) {
  if (s->link_state != RNET_LINK_HELLO && s->link_state != RNET_LINK_RUNNING) return false;
  uint64_t limit = 60ull * timeout_ms;
  if (limit < kNeverHeardFloorMs) limit = kNeverHeardFloorMs;
  return elapsed(now, s->created_ms) > limit;
}

}  // namespace

// ---- shared with the other session files ----

uint64_t rnet_session_now(const RNetSession *s) {
  if (s && s->hooks.now_ms) return s->hooks.now_ms(s->hooks.user);
  return rnet_os_monotonic_ms();
}

// A seat sends only what the role table gives its role: a guest nothing
// that only the host sends, a spectator only what spectators send (its
// confirmations and rollback messages count for no seat anyway).
void rnet_session_send_raw(RNetSession *s, const uint8_t *bytes, int len) {
  if (len < RNET_HEADER_BYTES) return;
  const uint8_t role = rnet_proto_role_of(s->wire_slot, s->config.slots);
  if (!(rnet_proto_role_policy((uint16_t)(bytes[4] | bytes[5] << 8)).senders & role)) return;
  (void)rnet_transport_send(&s->transport, bytes, (size_t)len);
}

int rnet_session_send_rb_control(RNetSession *s, uint8_t *buf, size_t cap, int len) {
  if (len < 0 || len > RNET_RB_TAGGED_MAX) return -1;
  int tagged = rnet_proto_tag_rb_epoch(buf, (size_t)len, cap, s->wire_gen);
  if (tagged < 0) return -1;
  rnet_session_send_raw(s, buf, tagged);
  return 0;
}

int rnet_session_slot_active(const RNetSession *s, int slot) {
  if (slot < 0 || slot >= RNET_SLOTS_MAX || slot >= s->config.slots) return 0;
  return !s->config.active_seat_mask || ((s->config.active_seat_mask >> slot) & 1);
}

int rnet_session_slot_active_remote(const RNetSession *s, int slot) {
  return slot != s->config.local_slot && rnet_session_slot_active(s, slot);
}

uint32_t rnet_session_active_mask(const RNetSession *s) {
  uint32_t mask = 0;
  for (int slot = 0; slot < RNET_SLOTS_MAX; slot++)
    if (rnet_session_slot_active(s, slot)) mask |= 1u << slot;
  return mask;
}

// ---- object ----

RNetSession *rnet_session_create(const RNetSessionConfig *config, const RNetSessionHooks *hooks) {
  if (!config || !hooks || !hooks->sample_local || !hooks->publish) return nullptr;
  if (config->slots < 2 || config->slots > RNET_SLOTS_MAX || config->local_slot > config->slots) return nullptr;
  if (config->local_slot == config->slots && config->relay_slot != 0 && config->relay_slot < config->slots)
    return nullptr;
  RNetSession *s = (RNetSession *)calloc(1, sizeof(RNetSession));
  if (!s) return nullptr;
  s->config = *config;
  s->hooks = *hooks;
  s->observer = config->local_slot >= config->slots;
  s->wire_slot = config->relay_slot ? config->relay_slot : config->local_slot;
  s->is_host = config->local_slot == 0;
  s->delay = config->input_delay;
  for (uint32_t &tick : s->input.contiguous) tick = RNET_TICK_NONE;
  s->rb_peer_slot = -1;
  s->last_take_slot = -1;
  s->state.reader = -1;
  s->created_ms = rnet_os_monotonic_ms();
  rnet_transport_init(&s->transport);
  rnet_transport_set_match(&s->transport, config->protocol_tag, config->session_id, s->wire_slot, config->slots);
  s->link_state = RNET_LINK_LINKING;
  return s;
}

void rnet_session_destroy(RNetSession *s) {
  if (!s) return;
  const RNetTransport &t = s->transport;
  if (rnet_transport_refused(&t)) {
    char from[512];
    rnet_transport_drop_sources(&t, from, sizeof(from));
    fprintf(stderr,
            "recomp-net: dropped %u datagrams in this match (%u failed their tag, %u were replays, %u spoke for a seat "
            "not their own, %u were not their sender's to send) from %s\n",
            rnet_transport_refused(&t), t.refused_tag, t.refused_replay, t.refused_seat, t.refused_role,
            from[0] ? from : "(not recorded)");
  }
  rnet_session_state_release_all(s);
  rnet_transport_shutdown(&s->transport);
  rnet_session_ice_release(s);
  free(s);
}

int rnet_session_start_lan(RNetSession *s, const char *bind, const char *peer) {
  if (!s || rnet_transport_start_lan(&s->transport, bind, peer) != 0) return -1;
  s->link_state = RNET_LINK_HELLO;
  s->last_hello_ms = 0;
  return 0;
}

int rnet_session_start_lan_hub(RNetSession *s, const char *bind) {
  if (!s || rnet_transport_start_lan_hub(&s->transport, bind, s->config.protocol_tag, s->config.session_id) != 0)
    return -1;
  s->link_state = RNET_LINK_HELLO;
  s->last_hello_ms = 0;
  return 0;
}

int rnet_session_set_match_key(RNetSession *s, const uint8_t *key) {
  return s ? rnet_transport_set_key(&s->transport, key) : -1;
}

int rnet_session_set_slot_key(RNetSession *s, int slot, const uint8_t *key) {
  return s ? rnet_transport_set_slot_key(&s->transport, slot, key) : -1;
}

int rnet_session_match_keyed(const RNetSession *s) { return s && s->transport.keyed; }

uint32_t rnet_session_refused_datagrams(const RNetSession *s) { return s ? rnet_transport_refused(&s->transport) : 0; }

int rnet_session_key_problem(const RNetSession *s, int *slot) {
  if (slot) *slot = s ? s->transport.key_problem_slot : -1;
  return s ? s->transport.key_problem : RNET_KEY_OK;
}

void rnet_session_pump(RNetSession *s) {
  if (!s) return;
  rnet_session_ice_upkeep(s);
  receive_pass(s);
  report_key_problem(s);
  handshake_sends(s);
  rnet_session_profiles_pump(s);
  rnet_session_state_drive(s);
  if (rnet_session_state_transfer_active(s)) {
    for (int i = 0; i < 3 && rnet_session_state_transfer_active(s); i++) {
      receive_pass(s);
      rnet_session_state_drive(s);
    }
    receive_pass(s);
  }
  uint64_t now = rnet_session_now(s);
  if (s->link_state == RNET_LINK_RUNNING && (s->input_suppress || s->state.busy) &&
      (!s->last_hello_ms || elapsed(now, s->last_hello_ms) >= kKeepaliveEveryMs)) {
    send_hello(s);
    s->last_hello_ms = stamp(now);
  }
  rnet_session_input_send_bundle(s);
  // The host says DELAY_SYNC again until the change applies; a guest only
  // follows it.
  if (s->is_host && s->link_state == RNET_LINK_RUNNING && s->delay_pending &&
      (!s->last_delay_sync_ms || elapsed(now, s->last_delay_sync_ms) > kDelaySyncAfterMs))
    send_delay_sync(s);
}

int rnet_session_wait_recv(RNetSession *s, int timeout_ms) {
  if (!s) return 0;
  if (timeout_ms < 0) timeout_ms = 0;
  if (s->transport.mode == RNET_TRANSPORT_UDP) return rnet_os_poll_recv(s->transport.sock, timeout_ms) == 1;
  rnet_os_sleep_micros((uint32_t)timeout_ms * 1000u);
  return 0;
}

void rnet_session_advance(RNetSession *s) {
  if (!s) return;
  s->sim_tick++;
  apply_pending_delay(s);
}

void rnet_session_set_sim_tick(RNetSession *s, uint32_t tick) {
  if (!s) return;
  s->sim_tick = tick;
  apply_pending_delay(s);
}

uint32_t rnet_session_sim_tick(const RNetSession *s) { return s ? s->sim_tick : 0; }

int rnet_session_is_running(const RNetSession *s) { return s && s->link_state == RNET_LINK_RUNNING; }

int rnet_session_local_slot(const RNetSession *s) { return s ? s->config.local_slot : -1; }

int rnet_session_is_observer(const RNetSession *s) { return s ? s->observer : 0; }

int rnet_session_committed_delay(const RNetSession *s) { return s ? s->delay : 0; }

int rnet_session_pending_delay(const RNetSession *s) { return s && s->delay_pending ? s->pending_delay : 0; }

int rnet_session_request_delay_change(RNetSession *s, int delay) {
  if (!s || !s->is_host || s->link_state != RNET_LINK_RUNNING) return 0;
  if (delay < kDelayMin) delay = kDelayMin;
  if (delay > kDelayMax) delay = kDelayMax;
  if (delay == s->delay && !s->delay_pending) return 0;
  uint32_t first = s->sim_tick + 2u * s->delay + 8u;
  if (!s->delay_pending || s->sim_tick >= s->pending_first_tick || delay != s->pending_delay) {
    s->delay_pending = 1;
    s->pending_delay = (uint8_t)delay;
    s->pending_first_tick = first;
  }
  send_delay_sync(s);
  return 1;
}

int rnet_session_send_bye(RNetSession *s) { return rnet_session_send_bye_failed(s, 0); }

int rnet_session_send_bye_failed(RNetSession *s, int failed) {
  if (!s || s->transport.mode == RNET_TRANSPORT_NONE) return -1;
  uint8_t buf[RNET_SHORT_DATAGRAM];
  int len = failed ? rnet_proto_encode_bye_failed(buf, sizeof(buf), s->config.protocol_tag, s->config.session_id,
                                                  s->wire_slot)
                   : rnet_proto_encode_bye(buf, sizeof(buf), s->config.protocol_tag, s->config.session_id, s->wire_slot);
  for (int i = 0; i < 3; i++) send_short(s, len, buf);
  return 0;
}

// ---- liveness ----

int rnet_session_peer_disconnected(const RNetSession *s, uint32_t timeout_ms) {
  if (!s) return 0;
  if (s->peer_gone) return 1;
  if (!timeout_ms) return 0;
  uint64_t now = rnet_os_monotonic_ms();
  if (s->last_rx_ms) return elapsed(now, s->last_rx_ms) >= timeout_ms;
  return never_heard_gone(s, now, timeout_ms);
}

int rnet_session_peer_slot_disconnected(const RNetSession *s, int slot, uint32_t timeout_ms) {
  if (!s || !rnet_session_slot_active_remote(s, slot)) return 0;
  if ((s->bye_mask >> slot) & 1) return 1;
  if (!timeout_ms) return 0;
  uint64_t now = rnet_os_monotonic_ms();
  if (s->slot_rx_ms[slot]) return elapsed(now, s->slot_rx_ms[slot]) >= timeout_ms;
  return never_heard_gone(s, now, timeout_ms);
}

uint32_t rnet_session_disconnected_peers(const RNetSession *s, uint32_t timeout_ms) {
  if (!s) return 0;
  uint32_t mask = 0;
  int slots = s->config.slots < RNET_SLOTS_MAX ? (int)s->config.slots : (int)RNET_SLOTS_MAX;
  for (int slot = 0; slot < slots; slot++)
    if (rnet_session_peer_slot_disconnected(s, slot, timeout_ms)) mask |= 1u << slot;
  return mask;
}

int rnet_session_peer_gone(const RNetSession *s, int slot) {
  if (!s || slot < 0 || slot >= RNET_SLOTS_MAX || slot >= s->config.slots || slot == s->config.local_slot) return 0;
  return (s->bye_mask >> slot) & 1;
}

uint32_t rnet_session_peer_gone_mask(const RNetSession *s) { return s ? s->bye_mask : 0; }

uint32_t rnet_session_peer_failed_mask(const RNetSession *s) { return s ? s->bye_failed_mask : 0; }

void rnet_session_set_vanished(RNetSession *s, uint32_t mask) {
  if (s) s->vanished_mask = mask;
}

int64_t rnet_session_peer_rx_age_ms(const RNetSession *s, int slot) {
  if (!s || slot < 0 || slot >= RNET_SLOTS_MAX || slot == s->config.local_slot || !s->slot_rx_ms[slot]) return -1;
  return (int64_t)elapsed(rnet_session_now(s), s->slot_rx_ms[slot]);
}

uint64_t rnet_session_touch_peer_liveness(RNetSession *s) {
  if (!s) return 0;
  uint64_t now = stamp(rnet_session_now(s));
  for (int slot = 0; slot < RNET_SLOTS_MAX; slot++)
    if (rnet_session_slot_active_remote(s, slot) && !((s->bye_mask >> slot) & 1)) s->slot_rx_ms[slot] = now;
  if (!s->peer_gone) s->last_rx_ms = now;
  return now;
}

// ---- resync ----

void rnet_session_hard_resync(RNetSession *s) {
  if (!s) return;
  for (RNetInputRing &ring : s->rings) rnet_ring_clear(&ring);
  memset(&s->confirm, 0, sizeof(s->confirm));
  s->input.peer_ack = 0;
  for (uint32_t &tick : s->input.contiguous) tick = RNET_TICK_NONE;
  memset(s->input.ack_known, 0, sizeof(s->input.ack_known));
  memset(s->input.has_carry, 0, sizeof(s->input.has_carry));
  s->bundle_sent = 0;
  s->sim_tick = 0;
  s->wire_gen++;
  rnet_session_queues_clear(s);
  s->last_take_slot = -1;
  s->input_suppress = 1;
  s->delay_pending = 0;
}

void rnet_session_set_input_send_suppress(RNetSession *s, int flag) {
  if (s) s->input_suppress = flag ? 1 : 0;
}

void rnet_session_clear_remote_inputs(RNetSession *s) {
  if (!s) return;
  for (int ring = 1; ring <= RNET_SLOTS_MAX; ring++) rnet_ring_clear(&s->rings[ring]);
  s->input.peer_ack = 0;
  for (uint32_t &tick : s->input.contiguous) tick = RNET_TICK_NONE;
  memset(s->input.ack_known, 0, sizeof(s->input.ack_known));
}

int rnet_session_peer_wire_version_mismatch(const RNetSession *s) {
  if (!s || !s->peer_wire_version) return 0;
  return s->peer_wire_version == 255 ? -1 : s->peer_wire_version;
}

uint32_t rnet_session_refused_peers(const RNetSession *s) {
  if (!s) return 0;
  uint32_t peers = 0;
  for (int slot = 0; slot < s->config.slots && slot < RNET_SLOTS_MAX; slot++)
    if (s->is_host ? rnet_session_slot_active_remote(s, slot) : slot == 0) peers |= 1u << slot;
  return s->hello_refused_mask & peers;
}
