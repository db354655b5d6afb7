// The launch record of an online match and its launch slot.
#include <cstdio>
#include <cstring>

#include "netplay/recomp_netplay_host.h"
#include "netplay/recomp_netplay_host_internal.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"

using namespace netplay_host;

// ---- Launch

namespace {

// Turns a pending match start into the launch record the launcher plays from. cb_fill_launch hands
// out the stored LAN record when one is armed; otherwise fill_online_launch builds the record from
// the lobby's join info and the room's caps. The online path first checks connection type and
// mods, then plans the session slots, and adds the slot keys last because they are looked up
// through the seat table. refuse_launch ends a start that cannot be played: it logs a session id
// once while the same id repeats, sets the error code and clears the pending launch.
void refuse_launch(uint32_t session_id, const char *code, const char *message) {
  // Kept apart from said_id so that a first refusal for session id 0 is logged too.
  static bool said;
  static uint32_t said_id;
  if (!said || said_id != session_id) {
    fprintf(stderr, "netplay: refusing to launch session %u - %s\n", session_id, message);
    said = true;
    said_id = session_id;
  }
  set_error(code);
  rnet_lobby_clear_launch_pending();
}

// The host's: the key it handed the member in each other session slot
// (players by the seat table, spectators by their relay slot).
void fill_slot_keys(RecompLauncherCNetplayLaunch *out) {
  const int rows_max = (int)(sizeof(out->slot_keys) / sizeof(out->slot_keys[0]));
  const char *me = rnet_lobby_player_id();
  RNetLobbyMember m;
  for (int i = 0; rnet_lobby_member_get(i, &m) && out->slot_key_count < rows_max; i++) {
    // The host needs no key row for itself.
    if (!empty(me) && strcmp(m.player_id, me) == 0) continue;
    // A player stays at -1 until the seat table names its slot: with seat_table[2] == 5, the
    // member in seat 5 gets slot 2.
    int slot = m.spectator ? rnet_lobby_spectator_wire_slot(m.slot) : -1;
    for (int s = 1; s < 9 && !m.spectator; s++)
      if (out->seat_table[s] == m.slot) slot = s;
    RecompLauncherCNetplaySlotKey &row = out->slot_keys[out->slot_key_count];
    // The row is written in place but counted only below, so a member without a slot or key leaves
    // it to be overwritten by the next one.
    if (slot <= 0 || slot > 255 || !rnet_lobby_member_match_key(m.player_id, row.key)) continue;
    row.slot = slot;
    out->slot_key_count++;
  }
}

// Returns 1 with the record filled, else 0. Go by the return value: the seat checks further down
// can refuse after fields were written.
int fill_online_launch(RecompLauncherCNetplayLaunch *out, bool hosts) {
  RNetLobbyJoinInfo j;
  memset(&j, 0, sizeof(j));
  const RNetMatchCaps *caps = lobby_caps();
  if (!rnet_lobby_try_fill_launch(&j) || !caps) return 0;
  uint32_t sid = (uint32_t)j.session_id;
  if (!variant_configured(caps->session_variant)) {
    refuse_launch(sid, "unsupported_session_variant", "the host selected a connection type this build cannot run");
    return 0;
  }
  if (!g_mods && (caps->mod_plan_count > 0 || caps->mod_set[0])) {
    refuse_launch(sid, "mods_unsupported", "the host requires mods and this build has no mod support");
    return 0;
  }
  // Adopts the host's set first, so the readiness check judges this peer's mods after that
  // attempt.
  mod_set_sync_step();
  if (!room_mods_ready()) {
    refuse_launch(sid, "mod_set_mismatch", "the host's mod configuration could not be matched");
    return 0;
  }
  // Clears everything behind valid, which relies on valid being the first field of the record.
  memset((char *)out + sizeof(out->valid), 0, sizeof(*out) - sizeof(out->valid));
  out->valid = 1;
  out->local_slot = j.local_slot;
  out->input_index = g_h.default_input_index;
  out->session_id = sid;
  out->input_delay = recomp_netplay_norm_delay(caps->input_delay);
  out->input_prediction = recomp_netplay_norm_prediction(caps->input_prediction);
  out->rollback = caps->rollback;
  out->session_variant = caps->session_variant;
  out->force_turn = caps->force_turn;
  out->server_input_relay = j.server_input_relay;
  out->host_carries_match = j.transport_host;
  out->host_relay_via_ice = j.transport_host && j.ice_handover;
  int asked = j.max_slots >= 2 ? j.max_slots : g_lobby_max_slots;
  // Between 2 and room_size(), then at most 8: asked 6 with a room size of 4 gives 4.
  int slots = asked >= 2 ? (asked < room_size() ? asked : room_size()) : 2;
  out->session_slots = slots > 8 ? 8 : slots;
  out->players = j.player_count > 0 ? j.player_count : out->session_slots;
  out->spectator = j.local_spectator;
  if (j.host_spectates) {
    // In this mode a session slot is a seat number, and a host in the gallery has no seat to be
    // numbered by.
    if (g_h.slot_to_seat_mode == 1) {
      refuse_launch(sid, "host_spectates_unsupported",
                    "the host is in the gallery and this engine maps session slots to seats");
      return 0;
    }
    out->host_spectates = 1;
    if (hosts) {
      out->local_slot = 0;
      out->spectator = 0;
    }
    // The gallery host occupies slot 0 without playing, so the session needs one slot more: 4
    // become 5.
    out->session_slots++;
  }
  int local_seat = out->local_slot;
  if (out->spectator) {
    int wire = rnet_lobby_local_wire_slot();
    if (wire <= 0) {
      fprintf(stderr,
              "netplay: refusing to launch as a spectator - the host published no spectator relay slot (lobby seat "
              "%d)\n",
              j.local_slot);
      return 0;
    }
    out->spectator_relay_slot = wire;
    // No seat can match -1, so the plan gives a spectator no player slot.
    local_seat = -1;
  }
  int seats[8], n = 0, host_seat = -1;
  bool watched = false;
  const char *host_id = rnet_lobby_host_player_id();
  const char *me = rnet_lobby_player_id();
  RNetLobbyMember m;
  for (int i = 0; rnet_lobby_member_get(i, &m); i++) {
    // Noted before the skip below, because a spectator in the room decides whether empty slots are
    // kept.
    watched |= m.spectator != 0;
    if (m.spectator || m.slot < 0 || m.slot > 7) continue;
    if (n < 8) seats[n++] = m.slot;
    if (!empty(host_id) && strcmp(m.player_id, host_id) == 0) host_seat = m.slot;
    if (!out->spectator && !empty(me) && strcmp(m.player_id, me) == 0) local_seat = m.slot;
  }
  RecompNetplaySlotPlan plan;
  recomp_netplay_plan_session_slots(seats, n, host_seat, local_seat, hosts && out->local_slot >= 0 && !out->spectator,
                                    g_h.slot_to_seat_mode, &plan);
  if (!out->spectator) {
    if (plan.local_slot < 0) {
      refuse_launch(sid, "not_in_seat_table", "this peer is not in the start's seat table");
      return 0;
    }
    out->local_slot = plan.local_slot;
  }
  // With slots equal to seats there can be gaps, so a larger announced player count stands;
  // otherwise the planned count replaces it.
  out->players = g_h.slot_to_seat_mode == 1 && out->players > plan.slot_count ? out->players : plan.slot_count;
  // A room with empty seats plays with the seated players: the session
  // would otherwise wait for seats nobody takes and never start. Rooms
  // with spectators keep their slots for the spectators' relay.
  if (!watched && !out->host_spectates) out->session_slots = out->players;
  if (out->session_slots < out->players) out->session_slots = out->players;
  out->active_mask = plan.active_mask;
  for (int i = 0; i < 9; i++) out->seat_table[i] = plan.seat_table[i];
  out->seat_table_valid = 1;
  copy_text(out->bind_endpoint, sizeof(out->bind_endpoint), j.bind);
  copy_text(out->peer_endpoint, sizeof(out->peer_endpoint), j.peer);
  out->match_keyed = j.match_keyed ? 1 : 0;
  memcpy(out->match_key, j.match_key, sizeof(out->match_key));
  // Needs the finished seat_table to turn seats into slots.
  if (hosts && out->match_keyed) fill_slot_keys(out);
  if (g_h.launch_hook) g_h.launch_hook(g_h.user, caps, out);
  return 1;
}

}  // namespace

namespace netplay_host {

int32_t cb_fill_launch(void *, RecompLauncherCNetplayLaunch *out) {
  if (!out) return 0;
  bool hosts = !in_lan() && rnet_lobby_is_host();
  if (g_lan_launch.valid) {
    mod_set_sync_step();
    // The LAN record stays armed here, so a later call can try again once the mods match.
    if (!room_mods_ready()) return 0;
    if (!variant_configured(g_lan_launch.session_variant)) {
      set_error("unsupported_session_variant");
      return 0;
    }
    *out = g_lan_launch;
    out->server_input_relay = 0;
    out->session_slots = 2;
    out->players = 2;
    return 1;
  }
  return fill_online_launch(out, hosts);
}

}  // namespace netplay_host
