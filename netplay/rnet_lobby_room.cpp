// The lobby client's room: the joined room's state from the server's room
// messages, the room list and the room requests.
#include <cctype>
#include <cstdio>
#include <cstring>

#include "host/util.h"
#include "netplay/rnet_address.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_host_relay.h"
#include "netplay/rnet_ice_agent.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_lobby_internal.h"
#include "netplay/rnet_platform.h"

using namespace lobby_client;

namespace {

// Both uses compare an object's serialized size with this limit: a member row at or above it loses
// its mod offer, and a caps object at or above it is ignored whole.
constexpr size_t kRowMax = 4608;  // a member row or a caps object, as JSON text

}  // namespace

// ---- Room state the dispatcher touches

namespace {

// Each pointer is nulled right after its agent is destroyed, so a second pass over the same record
// hands on null pointers and cannot destroy an agent twice.
void handover_destroy_agents(IceHandover &h) {
  for (int i = 0; i < h.seat_count && i < kHandoverSeats; ++i) {
    rnet_host_ice_destroy_agent(h.seats[i].agent);
    h.seats[i].agent = nullptr;
  }
  rnet_host_ice_destroy_agent(h.guest);
  h.guest = nullptr;
}

// Zeroing turns off enabled, force_input_relay and relay_via_ice together; input_delay is the one
// field set to something other than zero.
void caps_reset(RNetMatchCaps &caps) {
  memset(&caps, 0, sizeof(caps));
  caps.input_delay = 6;
}

// The per-room state a room entered, left or closed starts from.
void reset_room_extras() {
  forget_member_keys();
  g_lc.local_ready = 0;
  g_lc.all_ready = 0;
  g_lc.launch_pending = 0;
  g_lc.swap_in = 0;
  g_lc.swap_asker_id[0] = '\0';
  g_lc.swap_asker_name[0] = '\0';
  g_lc.swap_asker_slot = -1;
  g_lc.swap_out = 0;
  g_lc.launch_named_ice = 0;
  memset(g_lc.offer_count, 0, sizeof(g_lc.offer_count));
  // -1 marks a latency as unknown, because 0 would read as a real measurement.
  for (int &l : g_lc.latency) l = -1;
  g_lc.next_latency_ms = 0;
}

// Reads the rows of the array named key into the member table from index
// `at`. A malformed row is dropped on its own; the other members stand. A
// row too large for the lobby's row buffer keeps its seat but its mod set
// counts as unknown.
int parse_seat_array(const LobbyJson &msg, const char *key, int at, int spectator) {
  const LobbyJson *rows = lj_array(msg, key);
  if (!rows) return at;
  for (const LobbyJson &row : *rows) {
    if (at >= kMembersMax) break;
    // The skip happens before `at` moves on, so a dropped row leaves no gap in the table.
    if (rnet_lobby_member_row_check(row) != 0) continue;
    const bool cut = lj_dump(row).size() >= kRowMax;
    if (cut) fprintf(stderr, "rnet_lobby: slot %d row did not fit; treating its mod set as unknown\n", at);
    RNetLobbyMember &m = g_lc.members[at];
    memset(&m, 0, sizeof(m));
    m.slot = lj_int(row, "slot", at);
    lj_str(row, "player_id", m.player_id, sizeof(m.player_id));
    lj_str(row, "display_name", m.display_name, sizeof(m.display_name));
    m.ready = lj_flag(row, "ready", 0);
    m.spectator = spectator;
    lj_str(row, "country", m.country, sizeof(m.country));
    lj_str(row, "path", m.path, sizeof(m.path));
    m.path_fresh = lj_flag(row, "path_fresh", 0);
    // Cleared first, so that the rows of whoever held this index before are not counted for the
    // new member when the offer is absent or too large.
    g_lc.offer_count[at] = 0;
    const LobbyJson *offer = lj_object(row, "mod_offer");
    if (!cut && offer && lj_dump(*offer).size() < kRNetLobbyOfferMax) {
      g_lc.offer_count[at] = rnet_lobby_pkg_rows_from_json(lj_array(*offer, "pkgs"), g_lc.offers[at]);
    }
    ++at;
  }
  return at;
}

// The member table from "slots" then "spectators".
void parse_slots_array(const LobbyJson &msg) {
  RNetLobbyJoinInfo &j = g_lc.join;
  g_lc.member_count = 0;
  g_lc.local_ready = 0;
  j.local_spectator = 0;
  // The present value serves as the default here and below, so a message that omits a field leaves
  // it as it was.
  j.allow_spectators = lj_flag(msg, "allow_spectators", j.allow_spectators);
  j.max_spectators = lj_int(msg, "max_spectators", j.max_spectators);
  j.spectator_count = lj_int(msg, "spectator_count", j.spectator_count);
  j.spectator_relay_base = lj_int(msg, "spectator_relay_base", j.spectator_relay_base);
  // A base that was never set, or is not positive, falls back to 64, the same default
  // rnet_lobby_spectator_slot_base uses.
  j.spectator_slot_base = lj_int(msg, "spectator_slot_base", j.spectator_slot_base > 0 ? j.spectator_slot_base : 64);
  int count = parse_seat_array(msg, "slots", 0, 0);
  g_lc.member_count = parse_seat_array(msg, "spectators", count, 1);
  for (int i = 0; i < g_lc.member_count; ++i) {
    const RNetLobbyMember &m = g_lc.members[i];
    // Without the check for an empty own id, a member row with an empty player_id would pass for
    // this client.
    if (g_lc.player_id[0] && strcmp(m.player_id, g_lc.player_id) == 0) {
      g_lc.local_ready = m.ready;
      // The server's table overrides the local_slot set when the room was entered, so a move to
      // another seat takes effect here.
      j.local_slot = m.slot;
      j.local_spectator = m.spectator;
    }
  }
}

// Whether the match's inputs go through the server's relay.
int using_server_input_relay() {
  if (g_lc.launch_named_ice) return 0;
  if (g_lc.caps.enabled && g_lc.caps.force_input_relay) return 1;
  const RNetLobbyJoinInfo &j = g_lc.join;
  return j.host_endpoint[0] && j.guest_endpoint[0] && ends_in_port(j.host_endpoint) &&
         ends_in_port(j.guest_endpoint) && strcmp(j.host_endpoint, j.guest_endpoint) == 0 &&
         (!g_lc.own_bind[0] || strcmp(j.host_endpoint, g_lc.own_bind) != 0);
}

// The local address the match binds and the remote one it sends to.
void fill_peer_bind_from_join() {
  RNetLobbyJoinInfo &j = g_lc.join;
  j.bind[0] = '\0';
  j.peer[0] = '\0';
  // With an ICE hand-over the bind asks for any free port and peer stays empty; the connection
  // comes from the agents prepare_handover collects.
  if (j.ice_handover) {
    copy_text(j.bind, sizeof(j.bind), "0.0.0.0:0");
    return;
  }
  // Through the relay both sides send to one endpoint, so host_endpoint becomes the peer even on
  // the host, and any free local port will do.
  if (!j.transport_host && using_server_input_relay()) {
    copy_text(j.bind, sizeof(j.bind), "0.0.0.0:0");
    copy_text(j.peer, sizeof(j.peer), j.host_endpoint);
    return;
  }
  if (g_lc.is_host) {
    const char *colon = strrchr(g_lc.own_bind, ':');
    if (colon && colon[1]) {
      snprintf(j.bind, sizeof(j.bind), "0.0.0.0:%s", colon + 1);
    } else {
      copy_text(j.bind, sizeof(j.bind), g_lc.own_bind);
    }
    // The host's peer is filled only when the guest endpoint ends in a usable port. It may stay
    // empty, as handle_launch lets a host start without one.
    if (!j.transport_host && ends_in_port(j.guest_endpoint)) copy_text(j.peer, sizeof(j.peer), j.guest_endpoint);
  } else {
    copy_text(j.bind, sizeof(j.bind), g_lc.own_bind);
    copy_text(j.peer, sizeof(j.peer), j.host_endpoint);
  }
}

// The room's caps from the message's "match_caps" object, when present.
void read_room_caps(const LobbyJson &msg) {
  const LobbyJson *caps = lj_object(msg, "match_caps");
  if (caps && lj_dump(*caps).size() < kRowMax) rnet_lobby_caps_from_json(*caps, &g_lc.caps);
}

// Takes the hub's completed agents (host) or the agent to the host (guest)
// into the hand-over; the error text, or empty when armed.
const char *prepare_handover() {
  IceHandover &h = s_mod.handover;
  // This overwrites any agent pointers without destroying them, so the old record must be
  // discarded beforehand; handle_launch does that.
  memset(&h, 0, sizeof(h));
  h.hub_role = g_lc.is_host;
  h.prepared_ms = rnet_os_monotonic_ms();
  if (!s_mod.hub) {
    copy_text(h.error, sizeof(h.error), "no ICE agents exist (this build cannot run ICE, or the room was not seated)");
  } else if (g_lc.is_host) {
    for (int i = 0; i < g_lc.member_count && !h.error[0]; ++i) {
      const RNetLobbyMember &m = g_lc.members[i];
      // Spectators, rows without an id and the host itself need no agent, so they neither use up a
      // hand-over seat nor cause a failure.
      if (m.spectator || !m.player_id[0] || strcmp(m.player_id, g_lc.player_id) == 0) continue;
      if (h.seat_count == kHandoverSeats) {
        copy_text(h.error, sizeof(h.error), "too many guests for the ICE hub");
        break;
      }
      RNetIceAgent *agent = rnet_host_ice_take_completed(s_mod.hub, m.player_id);
      if (!agent) {
        snprintf(h.error, sizeof(h.error), "\"%s\" (seat %d) is not connected over ICE",
                 m.display_name[0] ? m.display_name : m.player_id, m.slot);
        break;
      }
      // The agent is recorded at once, so if a later guest fails, handover_discard finds the ones
      // already taken and destroys them.
      RNetLobbyIceSeat &seat = h.seats[h.seat_count++];
      seat.slot = m.slot;
      copy_text(seat.player_id, sizeof(seat.player_id), m.player_id);
      seat.agent = agent;
    }
    if (!h.error[0] && h.seat_count == 0) copy_text(h.error, sizeof(h.error), "no guest is seated");
  } else {
    h.guest = rnet_host_ice_take_completed(s_mod.hub, g_lc.host_player_id);
    if (!h.guest) copy_text(h.error, sizeof(h.error), "this client is not connected to the host over ICE");
  }
  if (h.error[0]) {
    // handover_discard zeroes the record including its error text, so the message is saved on the
    // stack and put back. The returned pointer refers to the record and lasts until the next
    // discard.
    char error[200];
    copy_text(error, sizeof(error), h.error);
    handover_discard();
    copy_text(h.error, sizeof(h.error), error);
    return h.error;
  }
  h.ready = 1;
  return "";
}

}  // namespace

namespace lobby_client {

// The pointer leads into the live member table and must not be kept past the next room message,
// which rewrites the rows. A null or empty id finds nobody.
const RNetLobbyMember *member_by_id(const char *player_id) {
  if (!player_id || !player_id[0]) return nullptr;
  for (int i = 0; i < g_lc.member_count; ++i) {
    if (strcmp(g_lc.members[i].player_id, player_id) == 0) return &g_lc.members[i];
  }
  return nullptr;
}

int member_is_spectator(const char *player_id) {
  const RNetLobbyMember *m = member_by_id(player_id);
  return m && m->spectator;
}

// Latency table index of a slot: seats 0-7 as is, spectator slots 8 + index.
int latency_index(int slot) {
  if (slot >= 0 && slot < 8) return slot;
  int base = g_lc.join.spectator_slot_base;
  if (base > 0 && slot >= base && slot - base < kLatencyMax - 8) return 8 + (slot - base);
  return -1;
}

// 1 when text ends in ":" and 1 to 5 digits forming a port of 1..65535.
int ends_in_port(const char *text) {
  const char *colon = text ? strrchr(text, ':') : nullptr;
  if (!colon || !colon[1]) return 0;
  long port = 0;
  for (const char *p = colon + 1; *p; ++p) {
    // The fifth digit sits at p - colon == 5, so a sixth one fails. This limit also keeps the sum
    // far from overflowing a long. The cast matters because isdigit is undefined for negative char
    // values.
    if (!isdigit((unsigned char)*p) || p - colon > 5) return 0;
    port = port * 10 + (*p - '0');
  }
  return port >= 1 && port <= 65535;
}

// Destroys every prepared agent and clears the record.
void handover_discard() {
  // The agents must go before the memset, which wipes the only pointers this record holds to them.
  handover_destroy_agents(s_mod.handover);
  memset(&s_mod.handover, 0, sizeof(s_mod.handover));
}

// Goes further than rnet_lobby_leave: it also wipes the join information with its last error, the
// room chat, and the swap, latency and offer state.
void leave_room_state() {
  memset(&g_lc.join, 0, sizeof(g_lc.join));
  g_lc.in_room = 0;
  g_lc.is_host = 0;
  g_lc.host_player_id[0] = '\0';
  g_lc.member_count = 0;
  reset_room_extras();
  handover_discard();
  rnet_lobby_chat_clear();
  rnet_lobby_automatch_on_left();
  // The next room starts from its own settings.
  caps_reset(g_lc.caps);
  s_mod.rom_refused = 0;
}

// Acts only when the ROM verdict differs from the stored one, so repeated room updates neither log
// nor send again. Returns 1 only when it sent a set_ready, which tells handle_room_update not to
// send another.
int rom_gate_step(int announce) {
  char line[256];
  const int refused = rnet_lobby_rom_refusal(line, sizeof(line));
  if (refused == s_mod.rom_refused) return 0;
  // Stored even when nothing is announced, so the next call compares against the current verdict.
  s_mod.rom_refused = refused;
  if (refused)
    fprintf(stderr, "rnet_lobby: %s; announcing not ready\n", line);
  else
    fprintf(stderr, "rnet_lobby: this ROM is the room's; announcing ready\n");
  if (announce && rnet_lobby_connected() && g_lc.in_room && !rnet_lobby_local_is_spectator()) {
    send_set_ready(!refused);
    flush_pending();
    return 1;
  }
  return 0;
}

// Announces readiness with the installed mods when they fit.
void send_set_ready(int ready) {
  // The argument is a wish: a blocked launch or a refused ROM turns it into false, whatever the
  // caller asked for.
  const int value = ready && !s_mod.launch_blocked && !rnet_lobby_rom_refusal(nullptr, 0);
  static char offer[kRNetLobbyOfferMax];
  // The offer text is pasted directly after the ready value, so an empty string still leaves valid
  // JSON.
  offer[0] = '\0';
  if (s_mod.offer_supplier && rnet_lobby_append_mod_offer(offer) == 0) {
    fprintf(stderr,
            "rnet_lobby: could not announce the installed mod set (too large); the host will see this peer as having "
            "none\n");
    offer[0] = '\0';
  }
  char text[4352];
  int n = snprintf(text, sizeof(text), "{\"op\":\"set_ready\",\"ready\":%s%s}", value ? "true" : "false", offer);
  // If the offer does not fit the message, readiness is still sent without it; a truncated text
  // would be broken JSON.
  if (n < 0 || (size_t)n >= sizeof(text)) {
    snprintf(text, sizeof(text), "{\"op\":\"set_ready\",\"ready\":%s}", value ? "true" : "false");
  }
  queue_send(text);
}

// "created" and "joined": the room this client now sits in.
void handle_room_entered(const LobbyJson &msg, int hosting) {
  handover_discard();
  rnet_lobby_chat_clear();
  memset(&g_lc.join, 0, sizeof(g_lc.join));
  g_lc.member_count = 0;
  reset_room_extras();
  // A guest takes the room's settings from the server alone.
  if (!hosting) caps_reset(g_lc.caps);
  RNetLobbyJoinInfo &j = g_lc.join;
  g_lc.in_room = 1;
  g_lc.is_host = hosting;
  j.valid = 1;
  lj_str(msg, "lobby_id", j.lobby_id, sizeof(j.lobby_id));
  j.session_id = lj_int(msg, "session_id", 1);
  j.local_slot = lj_int(msg, "local_slot", hosting ? 0 : 1);
  lj_str(msg, "host_endpoint", j.host_endpoint, sizeof(j.host_endpoint));
  lj_str(msg, "guest_endpoint", j.guest_endpoint, sizeof(j.guest_endpoint));
  lj_str(msg, "host_player_id", g_lc.host_player_id, sizeof(g_lc.host_player_id));
  // A host that gets no host id from the server is the host itself, so its own id fills the gap
  // and later lookups by host_player_id still work.
  if (hosting && !g_lc.host_player_id[0]) copy_text(g_lc.host_player_id, sizeof(g_lc.host_player_id), g_lc.player_id);
  j.player_count = lj_int(msg, "player_count", hosting ? 1 : 2);
  j.max_slots = lj_int(msg, "max_slots", 2);
  read_room_caps(msg);
  fill_peer_bind_from_join();
  parse_slots_array(msg);
  // When the message yields no usable rows, the client lists itself, so the table has an own entry
  // until an update brings the real one.
  if (g_lc.member_count == 0) {
    RNetLobbyMember &own = g_lc.members[0];
    memset(&own, 0, sizeof(own));
    copy_text(own.player_id, sizeof(own.player_id), g_lc.player_id);
    copy_text(own.display_name, sizeof(own.display_name), g_lc.display_name);
    g_lc.offer_count[0] = 0;
    g_lc.member_count = 1;
    g_lc.local_ready = 0;
  }
  // The verdict is judged afresh for this room. The gate runs without announcing because
  // send_set_ready follows directly and applies the same ROM check.
  s_mod.rom_refused = 0;
  rom_gate_step(0);
  send_set_ready(1);
  flush_pending();
}

// Refreshes a room already entered; updates that arrive outside a room are ignored. Most fields
// keep their value when absent.
void handle_room_update(const LobbyJson &msg) {
  if (!g_lc.in_room) return;
  RNetLobbyJoinInfo &j = g_lc.join;
  lj_str(msg, "host_endpoint", j.host_endpoint, sizeof(j.host_endpoint));
  lj_str(msg, "guest_endpoint", j.guest_endpoint, sizeof(j.guest_endpoint));
  lj_str(msg, "host_player_id", g_lc.host_player_id, sizeof(g_lc.host_player_id));
  j.player_count = lj_int(msg, "player_count", j.player_count);
  j.max_slots = lj_int(msg, "max_slots", j.max_slots);
  j.session_id = lj_int(msg, "session_id", j.session_id);
  // Absent means not all ready, unlike the fields above, so an old "all ready" cannot linger.
  g_lc.all_ready = lj_flag(msg, "all_ready", 0);
  read_room_caps(msg);
  fill_peer_bind_from_join();
  parse_slots_array(msg);
  // The server forgot the own path: probe the host again.
  const RNetLobbyMember *own = member_by_id(g_lc.player_id);
  if (own && !own->spectator && !own->path[0]) rnet_host_relay_path_cleared(s_mod.relay);
  // The gate sends only on a changed verdict. Otherwise, if the rows just parsed show this seat as
  // not ready and nothing blocks it, readiness is sent again; testing `announced` avoids two
  // messages for one update.
  const int announced = rom_gate_step(1);
  if (!announced && !g_lc.local_ready && !g_lc.join.local_spectator && !s_mod.launch_blocked && !s_mod.rom_refused) {
    send_set_ready(1);
    flush_pending();
  }
}

// "launch": the server starts the match.
void handle_launch(const LobbyJson &msg) {
  if (!g_lc.in_room) return;
  RNetLobbyJoinInfo &j = g_lc.join;
  char relay_endpoint[64], transport[16], relay_via[12];
  lj_str(msg, "host_endpoint", j.host_endpoint, sizeof(j.host_endpoint));
  lj_str(msg, "guest_endpoint", j.guest_endpoint, sizeof(j.guest_endpoint));
  lj_str(msg, "relay_endpoint", relay_endpoint, sizeof(relay_endpoint));
  lj_str(msg, "transport", transport, sizeof(transport));
  j.transport_host = strcmp(transport, "host") == 0;
  // A relay endpoint in the message outranks the ICE transport name: with one present the flag
  // stays 0 and the relay can still be chosen.
  g_lc.launch_named_ice = (strcmp(transport, "ice") == 0 || strcmp(transport, "ice_p2p") == 0) && !relay_endpoint[0];
  // The match binds the game port; the router mapping stays.
  rnet_host_relay_release_port(s_mod.relay);
  // Agents left from an earlier launch are destroyed here, before prepare_handover overwrites the
  // record.
  handover_discard();
  j.player_count = lj_int(msg, "player_count", j.player_count);
  j.max_slots = lj_int(msg, "max_slots", j.max_slots);
  j.session_id = lj_int(msg, "session_id", j.session_id);
  j.host_spectates = lj_flag(msg, "host_spectates", 0);
  read_room_caps(msg);
  lj_str(msg, "relay_via", relay_via, sizeof(relay_via));
  // Set in both directions, so the value of a previous launch or of the caps object does not
  // outlive this message.
  if (strcmp(relay_via, "ice") == 0) {
    g_lc.caps.relay_via_ice = 1;
    g_lc.caps.enabled = 1;
  } else {
    g_lc.caps.relay_via_ice = 0;
  }
  j.ice_handover = g_lc.caps.relay_via_ice && j.transport_host;
  // Writing the relay into both endpoints and forcing it in the caps makes
  // using_server_input_relay answer yes and gives fill_peer_bind_from_join the relay as its peer.
  if (ends_in_port(relay_endpoint)) {
    copy_text(j.host_endpoint, sizeof(j.host_endpoint), relay_endpoint);
    copy_text(j.guest_endpoint, sizeof(j.guest_endpoint), relay_endpoint);
    g_lc.caps.enabled = 1;
    g_lc.caps.force_input_relay = 1;
  }
  // Host transport wins over a forced relay, so the flag is taken back even if it was set just
  // above.
  if (j.transport_host) {
    g_lc.caps.force_input_relay = 0;
    j.server_input_relay = 0;
  } else {
    j.server_input_relay = using_server_input_relay();
  }
  fill_peer_bind_from_join();
  parse_slots_array(msg);
  if (j.ice_handover) {
    const char *error = prepare_handover();
    if (error[0]) {
      copy_text(j.error, sizeof(j.error), "ice_not_connected");
      g_lc.launch_pending = 0;
      fprintf(stderr, "rnet_lobby: launch refused - %s\n", Printable(error).text);
      return;
    }
  } else if (!j.host_endpoint[0] || !j.bind[0] || !(g_lc.is_host || j.peer[0] || using_server_input_relay())) {
    // Reached without a host endpoint or a bind, or on a guest that has neither a peer nor the
    // relay. A host passes without a known peer.
    copy_text(j.error, sizeof(j.error), "missing_endpoints");
    g_lc.launch_pending = 0;
    return;
  }
  // Every datagram of the match carries a tag under the key the host drew
  // when it started the match; without it there is nothing to play with.
  if (!j.match_keyed) {
    // prepare_handover may already have taken agents, so a refusal at this point has to give them
    // up.
    handover_discard();
    copy_text(j.error, sizeof(j.error), "missing_match_key");
    g_lc.launch_pending = 0;
    fprintf(stderr, "rnet_lobby: launch refused - %s\n",
            g_lc.is_host ? "this client did not start the match (no match key was drawn)"
                         : "the host sent no match key (its build cannot authenticate the match)");
    return;
  }
  j.valid = 1;
  j.error[0] = '\0';
  g_lc.launch_pending = 1;
}

// Records the request for the user to answer; from_slot is -1 when the message does not name one.
void handle_seat_swap_ask(const LobbyJson &msg) {
  g_lc.swap_in = 1;
  lj_str(msg, "asker_player_id", g_lc.swap_asker_id, sizeof(g_lc.swap_asker_id));
  lj_str(msg, "asker_name", g_lc.swap_asker_name, sizeof(g_lc.swap_asker_name));
  g_lc.swap_asker_slot = lj_int(msg, "from_slot", -1);
}

// The "lobby_list" answer: online players, then the rooms.
void handle_lobby_list(const LobbyJson &msg) {
  g_lc.online_count = 0;
  if (const LobbyJson *players = lj_array(msg, "players")) {
    for (const LobbyJson &obj : *players) {
      if (g_lc.online_count >= kOnlineMax) break;
      if (!obj.is_object()) continue;
      RNetLobbyOnlinePlayer &o = g_lc.online[g_lc.online_count];
      memset(&o, 0, sizeof(o));
      lj_str(obj, "display_name", o.display_name, sizeof(o.display_name));
      lj_str(obj, "country", o.country, sizeof(o.country));
      lj_str(obj, "lobby_id", o.lobby_id, sizeof(o.lobby_id));
      lj_str(obj, "lobby_name", o.lobby_name, sizeof(o.lobby_name));
      o.hosting = lj_flag(obj, "hosting", 0);
      lj_str(obj, "tag", o.tag, sizeof(o.tag));
      lj_str(obj, "account", o.account, sizeof(o.account));
      lj_str(obj, "game_name", o.game_name, sizeof(o.game_name));
      // Players are filtered by game only when both names are known; one without a game name stays
      // listed. Rooms below are stricter: an empty name there fails the comparison.
      if (g_lc.game_name[0] && o.game_name[0] && strcmp(g_lc.game_name, o.game_name) != 0) continue;
      if (o.display_name[0]) ++g_lc.online_count;
    }
  }
  g_lc.room_count = 0;
  const LobbyJson *lobbies = lj_array(msg, "lobbies");
  if (!lobbies) return;
  // The mere presence of this environment setting turns the version filter off.
  const bool version_free = lobby_env("RNET_LOBBY_GAME_VERSION", "GAME_VERSION") != nullptr;
  const char *own_version = g_lc.game_version;
  for (const LobbyJson &obj : *lobbies) {
    if (g_lc.room_count >= kRoomsMax) break;
    if (!obj.is_object()) continue;
    RNetLobbyRoom &r = g_lc.rooms[g_lc.room_count];
    memset(&r, 0, sizeof(r));
    lj_str(obj, "lobby_id", r.lobby_id, sizeof(r.lobby_id));
    lj_str(obj, "name", r.name, sizeof(r.name));
    lj_str(obj, "game_name", r.game_name, sizeof(r.game_name));
    lj_str(obj, "game_version", r.game_version, sizeof(r.game_version));
    // Filled in before the comparison, so a room without a version matches a client whose own
    // version is "dev".
    if (!r.game_version[0]) copy_text(r.game_version, sizeof(r.game_version), "dev");
    if (g_lc.game_name[0] && strcmp(g_lc.game_name, r.game_name) != 0) continue;
    // The versions must match exactly, unless the own version is empty or contains a '+', in which
    // case rooms of other versions are listed too.
    if (!version_free && own_version[0] && !strchr(own_version, '+') && strcmp(r.game_version, own_version) != 0) {
      continue;
    }
    r.player_count = lj_int(obj, "player_count", 0);
    r.max_slots = lj_int(obj, "max_slots", 2);
    r.has_password = lj_flag(obj, "has_password", 0);
    lj_str(obj, "host_country", r.host_country, sizeof(r.host_country));
    r.allow_spectators = lj_flag(obj, "allow_spectators", 0);
    r.max_spectators = lj_int(obj, "max_spectators", 0);
    r.spectator_count = lj_int(obj, "spectator_count", 0);
    // Isolates bit 8: a lobby_kind of 256 gives 1, while 255 and 512 both give 0.
    r.live = (lj_int(obj, "lobby_kind", 0) & 0x1ff) >> 8;
    g_lc.room_rtt[g_lc.room_count] = lj_int(obj, "host_rtt_ms", -1);
    ++g_lc.room_count;
  }
  // Runs after the rows and room_count are final, so it sees the new list.
  list_probe_on_list();
}

}  // namespace lobby_client


// ---- Room

int rnet_lobby_in_lobby(void) { return g_lc.in_room; }
const RNetLobbyJoinInfo *rnet_lobby_join_info(void) { return &g_lc.join; }
int rnet_lobby_member_count(void) { return g_lc.member_count; }
int rnet_lobby_is_host(void) { return g_lc.is_host; }

int rnet_lobby_local_is_spectator(void) {
  const RNetLobbyMember *own = member_by_id(g_lc.player_id);
  return own && own->spectator;
}

// Prefers the hub's own measurement, then falls back to the latency table. Returns -1 for this
// client's own slot, for slots outside the table and where nothing is known.
int rnet_lobby_member_latency_ms(int slot) {
  int index = latency_index(slot);
  if (index < 0) return -1;
  const RNetLobbyMember *own = member_by_id(g_lc.player_id);
  if (own && own->slot == slot) return -1;
  const int hub_rtt = rnet_host_ice_peer_rtt_ms(s_mod.hub, slot);
  if (hub_rtt >= 0) return hub_rtt;
  const RNetLobbyMember *host = member_by_id(g_lc.host_player_id);
  // For the host's slot a client reads its own table entry, since the delay between the two is
  // kept under the client's index.
  if (host && host->slot == slot && own) {
    int own_index = latency_index(own->slot);
    return own_index >= 0 ? g_lc.latency[own_index] : -1;
  }
  return g_lc.latency[index];
}


// ---- Room list

int rnet_lobby_list_count(void) { return g_lc.room_count; }

int rnet_lobby_list_get(int index, RNetLobbyRoom *out) {
  if (!out || index < 0 || index >= g_lc.room_count) return 0;
  *out = g_lc.rooms[index];
  return 1;
}

int rnet_lobby_online_count(void) { return g_lc.online_count; }

int rnet_lobby_online_get(int index, RNetLobbyOnlinePlayer *out) {
  if (!out || index < 0 || index >= g_lc.online_count) return 0;
  *out = g_lc.online[index];
  return 1;
}

// Adds the host's round trip to the server and this client's: 40 ms and 25 ms give 65 ms. If
// either is unknown the result is -1, not a partial sum.
int rnet_lobby_list_latency_estimate_ms(int index) {
  if (index < 0 || index >= g_lc.room_count || g_lc.room_rtt[index] < 0) return -1;
  int server = rnet_lobby_server_rtt_ms();
  return server >= 0 ? g_lc.room_rtt[index] + server : -1;
}

// A probe's result beats the estimate, and *measured tells the caller which one it got.
int rnet_lobby_list_latency_ms(int index, int *measured) {
  if (measured) *measured = 0;
  if (index < 0 || index >= g_lc.room_count) return -1;
  for (const ListProbe &e : s_mod.probes) {
    if (!e.active || strcmp(e.room_id, g_lc.rooms[index].lobby_id) != 0) continue;
    if (e.rtt_ms >= 0) {
      if (measured) *measured = 1;
      return e.rtt_ms;
    }
    // The room's probe exists but has no result yet, so the estimate is used.
    break;
  }
  return rnet_lobby_list_latency_estimate_ms(index);
}

// ---- Room requests

int rnet_lobby_spectator_slot_base(void) {
  return g_lc.join.spectator_slot_base > 0 ? g_lc.join.spectator_slot_base : 64;
}

// With the default base of 64, slots 0 to 11 and 64 to 67 pass.
int rnet_lobby_seat_valid(int slot) {
  if (slot < 0) return 0;
  int base = rnet_lobby_spectator_slot_base();
  return slot < 12 || (slot >= base && slot < base + 4);
}

// A return of 0 means the request was handed to the sender, not that the room exists;
// handle_room_entered fills the room state once the server answers.
int rnet_lobby_create(const char *name, const char *game_name, const char *game_version, const char *password,
                      const char *host_bind, const RNetMatchCaps *caps, int max_slots) {
  if (!rnet_lobby_connected()) return -1;
  // Anything below 3 becomes 2, then the result is capped: a request for 6 with max_players at 4
  // asks for 4.
  int slots = max_slots < 3 ? 2 : max_slots;
  if (slots > s_mod.max_players) slots = s_mod.max_players;
  const char *game = game_name && game_name[0] ? game_name : g_lc.game_name[0] ? g_lc.game_name : "Game";
  const char *version = game_version && game_version[0] ? game_version : rnet_lobby_game_version();
  // The version may come from the lobby's own state, so both texts are copied before
  // rnet_lobby_set_game_identity can change it.
  char game_copy[64], version_copy[32];
  copy_text(game_copy, sizeof(game_copy), game);
  copy_text(version_copy, sizeof(version_copy), version);
  if (game_name && game_name[0]) rnet_lobby_set_game_identity(game_copy, version_copy);
  // Kept beyond this request, because fill_peer_bind_from_join later derives the match's bind from
  // it.
  copy_text(g_lc.own_bind, sizeof(g_lc.own_bind), host_bind && host_bind[0] ? host_bind : "0.0.0.0:7777");
  g_lc.join.error[0] = '\0';
  if (caps && caps->enabled) g_lc.caps = *caps;
  static char caps_json[4352];
  rnet_lobby_caps_json_build(caps_json, sizeof(caps_json), caps && caps->enabled ? caps : nullptr, "create");
  char e_name[264], e_game[136], e_version[72], e_password[264], e_bind[136], e_display[136];
  rnet_lobby_json_escape(name && name[0] ? name : "Lobby", e_name, sizeof(e_name));
  rnet_lobby_json_escape(game_copy, e_game, sizeof(e_game));
  rnet_lobby_json_escape(version_copy, e_version, sizeof(e_version));
  rnet_lobby_json_escape(password ? password : "", e_password, sizeof(e_password));
  rnet_lobby_json_escape(g_lc.own_bind, e_bind, sizeof(e_bind));
  rnet_lobby_json_escape(g_lc.display_name[0] ? g_lc.display_name : "Host", e_display, sizeof(e_display));
  static char text[5120];
  int n = snprintf(text, sizeof(text),
                   "{\"op\":\"create\",\"name\":\"%s\",\"game_name\":\"%s\",\"game_version\":\"%s\",\"password\":\"%s\","
                   "\"max_slots\":%d,\"allow_spectators\":%s,\"host_bind\":\"%s\",\"display_name\":\"%s\"%s}",
                   e_name, e_game, e_version, e_password, slots, s_mod.allow_spectators_pref ? "true" : "false", e_bind,
                   e_display, caps_json);
  // A cut-off text would be invalid JSON, so nothing is sent.
  if (n < 0 || (size_t)n >= sizeof(text)) return -1;
  lobby_send(text);
  return 0;
}

int rnet_lobby_join(const char *lobby_id, const char *password, const char *guest_bind) {
  if (!lobby_id || !rnet_lobby_connected()) return -1;
  // A caller's bind is used only if it fits 63 characters and ends in a valid port. Otherwise a
  // free port is looked for, with 7778 as the last resort.
  if (guest_bind && strlen(guest_bind) <= 63 && ends_in_port(guest_bind)) {
    copy_text(g_lc.own_bind, sizeof(g_lc.own_bind), guest_bind);
  } else {
    int port = rnet_udp_find_free_port(7778, 32);
    snprintf(g_lc.own_bind, sizeof(g_lc.own_bind), "0.0.0.0:%d", port > 0 ? port : 7778);
  }
  g_lc.join.error[0] = '\0';
  static char offer[kRNetLobbyOfferMax];
  offer[0] = '\0';
  if (s_mod.offer_supplier && rnet_lobby_append_mod_offer(offer) == 0) {
    // Unlike send_set_ready, which goes on without the offer, joining stops here and leaves the
    // reason in join.error.
    copy_text(g_lc.join.error, sizeof(g_lc.join.error), "mod_offer_too_large");
    return -1;
  }
  char e_id[88], e_password[264], e_bind[136], e_display[136], e_game[136], e_version[72];
  rnet_lobby_json_escape(lobby_id, e_id, sizeof(e_id));
  rnet_lobby_json_escape(password ? password : "", e_password, sizeof(e_password));
  rnet_lobby_json_escape(g_lc.own_bind, e_bind, sizeof(e_bind));
  rnet_lobby_json_escape(g_lc.display_name[0] ? g_lc.display_name : "Guest", e_display, sizeof(e_display));
  rnet_lobby_json_escape(g_lc.game_name, e_game, sizeof(e_game));
  rnet_lobby_json_escape(rnet_lobby_game_version(), e_version, sizeof(e_version));
  static char text[5888];
  int n = snprintf(text, sizeof(text),
                   "{\"op\":\"join\",\"lobby_id\":\"%s\",\"password\":\"%s\",\"guest_bind\":\"%s\",\"display_name\":\"%s\","
                   "\"game_name\":\"%s\",\"game_version\":\"%s\"%s}",
                   e_id, e_password, e_bind, e_display, e_game, e_version, offer);
  if (n < 0 || (size_t)n >= sizeof(text)) {
    copy_text(g_lc.join.error, sizeof(g_lc.join.error), "join_too_large");
    return -1;
  }
  lobby_send(text);
  return 0;
}

// Clears the local room state at once instead of waiting for the answer, so rnet_lobby_in_lobby
// returns 0 directly after the call.
void rnet_lobby_leave(void) {
  rnet_host_relay_leave(s_mod.relay);
  handover_discard();
  lobby_send("{\"op\":\"leave\"}");
  g_lc.in_room = 0;
  g_lc.is_host = 0;
  g_lc.host_player_id[0] = '\0';
  g_lc.member_count = 0;
  g_lc.local_ready = 0;
  g_lc.all_ready = 0;
  g_lc.launch_pending = 0;
  caps_reset(g_lc.caps);
  // The join information and the room chat stay until the server's "left".
  rnet_lobby_automatch_on_left();
}

int rnet_lobby_kick(int slot) {
  if (!rnet_lobby_connected() || !g_lc.in_room || !g_lc.is_host || !rnet_lobby_seat_valid(slot)) return -1;
  char text[64];
  snprintf(text, sizeof(text), "{\"op\":\"kick\",\"slot\":%d}", slot);
  lobby_send(text);
  return 0;
}

// Host only. Both seats must be valid and different, but whether they are occupied is not checked
// here.
int rnet_lobby_move(int from_slot, int to_slot) {
  if (!rnet_lobby_connected() || !g_lc.in_room || !g_lc.is_host) return -1;
  if (!rnet_lobby_seat_valid(from_slot) || !rnet_lobby_seat_valid(to_slot) || from_slot == to_slot) return -1;
  char text[80];
  snprintf(text, sizeof(text), "{\"op\":\"move\",\"from_slot\":%d,\"to_slot\":%d}", from_slot, to_slot);
  lobby_send(text);
  return 0;
}
