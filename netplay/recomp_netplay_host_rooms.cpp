// Room slots of the host layer: creating and joining rooms, members, ready,
// start, seats and swaps, and the room chat.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/util.h"
#include "netplay/recomp_netplay_host.h"
#include "netplay/recomp_netplay_host_internal.h"
#include "netplay/rnet_address.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_lan_direct.h"
#include "netplay/rnet_lan_lobby.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"

using namespace netplay_host;

// ---- Rooms

namespace {

// The LAN room's guest runs another ROM image than its host (both known).
bool lan_rom_differs(const RNetLanLobbyRoom *r) {
  return rnet_lobby_rom_compare(r->guest_rom_digest, r->rom_digest, nullptr, 0) == 1;
}

// Limit for the direct join in cb_join, after which the room file is tried.
constexpr int kJoinTimeoutMs = 2500;

// An online room's member as the launcher's record.
int fill_online_member(int32_t index, RecompLauncherCNetplayMember *out) {
  RNetLobbyMember row;
  memset(&row, 0, sizeof(row));
  // index is a position in the member list; the seat comes from the row and is what the latency
  // lookup needs.
  if (!rnet_lobby_member_get(index, &row)) return 0;
  out->seat = row.slot;
  copy_text(out->name, sizeof(out->name), row.display_name);
  out->ready = row.ready ? 1 : 0;
  out->is_host = rnet_lobby_member_is_host(&row) ? 1 : 0;
  out->latency_ms = rnet_lobby_member_latency_ms(row.slot);
  if (out->latency_ms < 0) out->latency_ms = -1;
  const char *local = rnet_lobby_player_id();
  out->is_local = !empty(local) && strcmp(row.player_id, local) == 0;
  out->spectator = row.spectator ? 1 : 0;
  copy_text(out->country, sizeof(out->country), row.country);
  int missing_pkgs = 0, missing_files = 0;
  // When this fails, mods_known stays 0 from the caller's memset, which tells "unknown" apart from
  // "nothing missing".
  if (rnet_lobby_member_mod_readiness(index, &missing_pkgs, &missing_files, out->missing_files_text,
                                      sizeof(out->missing_files_text))) {
    out->mods_known = 1;
    out->missing_mods = missing_pkgs;
    out->missing_files = missing_files;
  }
  return 1;
}

}  // namespace

namespace netplay_host {

// A lobby client's chat line as the launcher's record.
int fill_chat_line(const RNetLobbyChatLine &l, RecompLauncherCNetplayChatLine *out) {
  copy_text(out->name, sizeof(out->name), l.sender_name);
  copy_text(out->message_id, sizeof(out->message_id), l.message_id);
  copy_text(out->account_id, sizeof(out->account_id), l.account);
  copy_text(out->text, sizeof(out->text), l.text);
  out->is_self = l.is_self;
  out->is_system = l.is_system;
  out->seq = l.sequence;
  return 1;
}

}  // namespace netplay_host

// Opens a room, online through the lobby or on the LAN. The LAN branch fills g_lan_room, publishes
// it, opens the listener for direct joins and then resets the match state. endpoint is also an
// output: an empty one receives the default, so its buffer must hold 64 bytes.
int32_t cb_create(void *, const char *room_name, char *endpoint, const char *password,
                  const RecompLauncherCSettings *settings, int32_t lan, int32_t max_slots) {
  RNetMatchCaps caps;
  default_caps(&caps, settings);
  g_lan_match = 0;
  if (!lan) {
    // At least 2 and at most room_size(), then 8: a request for 6 with a room size of 4 gives 4.
    g_lobby_max_slots = max_slots >= 2 ? (max_slots < room_size() ? max_slots : room_size()) : 2;
    if (g_lobby_max_slots > 8) g_lobby_max_slots = 8;
    if (!endpoint) return -1;
    if (!endpoint[0]) copy_text(endpoint, 64, "0.0.0.0:7777");
    close_direct_sockets();
    rnet_lan_lobby_leave(lan_path(), 1);
    g_hosting_lan = g_joined_lan = g_joined_direct = 0;
    g_direct_rejoin = g_direct_reopen = 0;
    // cb_fill_launch prefers a valid LAN record to the lobby's, so an old one must not survive
    // into an online room.
    memset(&g_lan_launch, 0, sizeof(g_lan_launch));
    const char *name = !empty(room_name) ? room_name : !empty(g_h.lobby_title) ? g_h.lobby_title : "Netplay Lobby";
    copy_text(g_hosted_name, sizeof(g_hosted_name), name);
    g_hosted_password = !empty(password);
    return rnet_lobby_create(name, game_id(), game_version(), password ? password : "", endpoint, &caps,
                             g_lobby_max_slots);
  }
  if (!endpoint) return -1;
  if (!endpoint[0]) copy_text(endpoint, 64, "127.0.0.1:7777");
  if (max_slots > 2) {
    fprintf(stderr,
            "netplay: LAN / Direct IP rooms are TWO seats in this build (recomp-net lan_lobby / lan_direct carry one "
            "joiner); asked for %d, creating a two-seat room. Host online for more players.\n",
            max_slots);
    // Only a notice: the room is still created, with two seats.
    set_error("lan_two_seats_only");
  }
  memset(&g_lan_room, 0, sizeof(g_lan_room));
  close_direct_sockets();
  RNetLanLobbyRoom *r = &g_lan_room;
  copy_text(r->room_name, sizeof(r->room_name),
            !empty(room_name) ? room_name : !empty(g_h.lobby_title) ? g_h.lobby_title : "LAN Lobby");
  copy_text(r->game_id, sizeof(r->game_id), game_id());
  copy_text(r->game_version, sizeof(r->game_version), game_version());
  RNetIpv4Candidate first[16];
  if (strncmp(endpoint, "0.0.0.0:", 8) == 0 && rnet_ipv4_enumerate(first, 16) > 0)
    join_text(r->host_endpoint, sizeof(r->host_endpoint), first[0].address, endpoint + 7);
  else
    copy_text(r->host_endpoint, sizeof(r->host_endpoint), endpoint);
  copy_text(r->host_name, sizeof(r->host_name), empty(display_name()) ? "Host" : display_name());
  copy_text(r->password, sizeof(r->password), password);
  r->session_variant = g_session_variant;
  copy_text(r->rom_digest, sizeof(r->rom_digest), rnet_lobby_disc_fp());
  r->input_delay = rnet_lan_clamp_delay(g_lobby_input_delay);
  r->rollback = g_lobby_rollback ? 1 : 0;
  // Same range as recomp_netplay_norm_prediction: 0, or 2 to 16, with 1 raised to 2.
  r->input_prediction = g_lobby_input_prediction <= 0 ? 0 : g_lobby_input_prediction == 1 ? 2
                        : g_lobby_input_prediction > 16                                   ? 16
                                                                                          : g_lobby_input_prediction;
  if (g_mods) {
    // Removes an allowance left from an earlier room before the set is read.
    if (g_mods->set_cosmetic_allow) g_mods->set_cosmetic_allow(g_mods->user, nullptr);
    if (g_mods->effective_set) {
      char set[512];
      int n = g_mods->effective_set(g_mods->user, set, sizeof(set));
      // A set that does not fit is replaced by a marker, which recomp_netplay_room_want_set
      // answers with -1, rather than published cut short.
      if (n < 0 || n >= (int)sizeof(set)) {
        copy_text(r->mod_plan, sizeof(r->mod_plan), "(plan-too-large)");
      } else if (n > 0) {
        copy_text(r->mod_plan, sizeof(r->mod_plan), set);
        // The room carries the set on one line; the guest's side turns each ';' back into a
        // newline.
        for (char *p = r->mod_plan; *p; p++)
          if (*p == '\n') *p = ';';
      }
    }
  }
  // On failure the role flags below keep their values, so this peer does not become the host of a
  // room nobody can see.
  if (!publish_lan_room()) return -1;
  char ep[64];
  listen_endpoint(ep, sizeof(ep));
  if (rnet_lan_direct_host_open(&g_direct_host, ep, r) != 0)
    fprintf(stderr,
            "recomp_netplay: Direct IP listen failed on %s \xE2\x80\x94 same-machine file join still works; remote Join "
            "Direct will time out\n",
            ep);
  g_hosting_lan = 1;
  g_joined_lan = g_joined_direct = 0;
  g_direct_peer_endpoint[0] = 0;
  g_direct_rejoin = g_direct_reopen = 0;
  // 0 makes the first start in this room draw a new session id instead of counting on from an
  // earlier room.
  g_lan_session_last = 0;
  g_lan_guest_rtt_ms = -1;
  memset(&g_lan_launch, 0, sizeof(g_lan_launch));
  copy_text(g_resume_endpoint, sizeof(g_resume_endpoint), r->host_endpoint);
  return 0;
}

// Joins by lobby id; the prefix "lan:" selects the LAN path, where the rest is the host's
// endpoint. There a direct connection is tried first and the room file second. LAN results are 0
// for joined, -2 for a refused password, -5 for a different room protocol, -3 for the file join's
// -1, and -1 for other failures.
int32_t cb_join(void *, const char *lobby_id, const char *password, const char *bind_endpoint) {
  g_lan_match = 0;
  if (!lobby_id || strncmp(lobby_id, "lan:", 4) != 0) {
    memset(&g_lan_launch, 0, sizeof(g_lan_launch));
    g_hosting_lan = g_joined_lan = g_joined_direct = 0;
    return rnet_lobby_join(lobby_id ? lobby_id : "", password ? password : "", bind_endpoint);
  }
  const char *endpoint = lobby_id + 4;
  memset(&g_lan_launch, 0, sizeof(g_lan_launch));
  close_direct_sockets();
  g_hosting_lan = g_joined_lan = g_joined_direct = 0;
  g_direct_rejoin = g_direct_reopen = 0;
  g_direct_peer_endpoint[0] = 0;
  copy_text(g_direct_password, sizeof(g_direct_password), password);
  copy_text(g_direct_bind, sizeof(g_direct_bind), bind_endpoint);
  const char *name = empty(display_name()) ? "Player" : display_name();
  // Joined into a local copy, so g_lan_room changes only after a success.
  RNetLanLobbyRoom room;
  int rc = rnet_lan_direct_guest_join(endpoint, game_id(), game_version(), password, name,
                                      g_direct_bind[0] ? g_direct_bind : nullptr, kJoinTimeoutMs, &room,
                                      &g_direct_guest);
  if (rc == RNET_LAN_JOIN_PASSWORD) return -2;
  if (rc == RNET_LAN_JOIN_VERSION) {
    fprintf(stderr,
            "recomp_netplay: the LAN host at %s runs a different version of LAN play (this build's room protocol is "
            "%d); both players need the same version of the game\n",
            Printable(endpoint).text, RNET_LAN_ROOM_PROTOCOL);
    return -5;
  }
  if (rc == 0) {
    g_lan_room = room;
    // Both flags are set for a direct join. A join through the file sets g_joined_lan alone, and
    // cb_launch_pending uses the difference to choose where it looks for the start.
    g_joined_lan = g_joined_direct = 1;
    // The host compares the guest's digest with its own before it starts a match.
    rnet_lan_direct_guest_set_rom_digest(g_direct_guest, rnet_lobby_disc_fp());
    copy_text(g_direct_peer_endpoint, sizeof(g_direct_peer_endpoint), endpoint);
    copy_text(g_resume_endpoint, sizeof(g_resume_endpoint), endpoint);
    return 0;
  }
  // Reached for any direct failure other than password or version, such as no answer in time.
  rc = rnet_lan_lobby_join(lan_path(), game_id(), game_version(), password, name, &room);
  // The file join numbers its errors differently; they are mapped to the codes above.
  if (rc == -3) return -2;
  if (rc == -1) return -3;
  if (rc != 0) return -1;
  g_lan_room = room;
  g_joined_lan = 1;
  copy_text(g_resume_endpoint, sizeof(g_resume_endpoint), room.host_endpoint);
  // With nothing after "lan:", the endpoint comes from the room that was found.
  copy_text(g_direct_peer_endpoint, sizeof(g_direct_peer_endpoint), endpoint[0] ? endpoint : room.host_endpoint);
  return 0;
}

int32_t cb_in_lobby(void *) {
  // Runs before in_lan() is asked, so the answer reflects the joiner's state after this step.
  sync_lan_joiner();
  return in_lan() ? 1 : rnet_lobby_in_lobby();
}

int32_t cb_is_host(void *) { return in_lan() ? g_hosting_lan : rnet_lobby_is_host(); }

int32_t cb_member_count(void *) {
  RNetLanLobbyRoom scratch;
  // A LAN room lists both seats even while the guest's is empty; that row then has an empty name.
  return use_lan_members(&scratch) ? 2 : rnet_lobby_member_count();
}

int32_t cb_member_get(void *, int32_t index, RecompLauncherCNetplayMember *out) {
  RNetLanLobbyRoom scratch;
  const RNetLanLobbyRoom *r = use_lan_members(&scratch);
  if (!out) return 0;
  memset(out, 0, sizeof(*out));
  // Without a LAN room record, a peer on the LAN has no rows to show and the online list is not
  // consulted for it.
  if (!r) return in_lan() || index < 0 ? 0 : fill_online_member(index, out);
  if (index < 0 || index > 1) return 0;
  // Any host_slot other than 1 counts as seat 0, and the guest has the other seat: host_slot 1
  // puts the guest in seat 0.
  int host_seat = r->host_slot == 1 ? 1 : 0;
  out->latency_ms = -1;
  if (index == 0) {
    out->seat = host_seat;
    copy_text(out->name, sizeof(out->name), r->host_name);
    // LAN rooms have no ready switch. The host counts as ready, and the guest does once it has a
    // name and its ROM is not known to differ.
    out->ready = 1;
    out->is_host = 1;
    out->is_local = g_hosting_lan;
  } else {
    out->seat = 1 - host_seat;
    copy_text(out->name, sizeof(out->name), r->guest_name);
    out->ready = r->guest_name[0] != 0 && !lan_rom_differs(r);
    if (r->guest_name[0] && g_lan_guest_rtt_ms >= 0) out->latency_ms = g_lan_guest_rtt_ms;
    out->is_local = g_joined_lan;
  }
  return 1;
}

int32_t cb_move_member(void *, int32_t from, int32_t to) {
  if (g_hosting_lan && from != to && (from == 0 || from == 1) && (to == 0 || to == 1))
    return lan_swap("host move_member");
  if (in_lan()) return -1;
  return rnet_lobby_move(from, to);
}

int32_t cb_local_ready(void *) { return in_lan() ? 1 : rnet_lobby_local_ready(); }

int32_t cb_all_ready(void *) {
  RNetLanLobbyRoom scratch;
  const RNetLanLobbyRoom *r = use_lan_members(&scratch);
  if (r) return r->guest_name[0] != 0 && !lan_rom_differs(r);
  // On the LAN without a room record nobody can be called ready.
  return in_lan() ? 0 : rnet_lobby_all_ready();
}

// Accepted without effect on the LAN, where readiness follows from the guest's presence and ROM.
int32_t cb_set_ready(void *, int32_t ready) { return in_lan() ? 0 : rnet_lobby_set_ready(ready); }

// Online this passes the caps to the lobby. A LAN host runs the start itself: check the guest,
// choose an id, make the key, publish the room, arm its own launch. started is set only once the
// key exists, so a failure before that leaves the room unstarted.
int32_t cb_request_start(void *, const RecompLauncherCSettings *settings) {
  RNetMatchCaps caps;
  default_caps(&caps, settings);
  if (!g_hosting_lan) return rnet_lobby_request_start(&caps);
  if (!g_lan_room.guest_name[0]) return -1;
  if (lan_rom_differs(&g_lan_room)) {
    fprintf(stderr, "netplay: not starting -- %s runs another ROM image (%.8s, yours %.8s)\n",
            Printable(g_lan_room.guest_name).text, Printable(g_lan_room.guest_rom_digest, 8).text,
            g_lan_room.rom_digest);
    set_error("peer_rom_mismatch");
    return -1;
  }
  const uint32_t session_id =
      recomp_netplay_next_lan_session_id(g_lan_session_last, (uint32_t)time(nullptr), (uint32_t)rnet_os_monotonic_ms());
  // Set before the key is made, because rnet_lan_direct_host_key_match is given the whole room.
  g_lan_room.session_id = session_id;
  // Each match gets a key of its own. A Direct IP guest derives it from its
  // join and START's fresh value; a guest through the lobby file (this
  // machine) reads it from the file.
  if (rnet_lan_direct_host_connected(g_direct_host)) {
    if (rnet_lan_direct_host_key_match(g_direct_host, &g_lan_room) != 0) return -1;
  } else {
    if (rnet_os_random_bytes(g_lan_room.match_key, sizeof(g_lan_room.match_key)) != 0) return -1;
    g_lan_room.match_keyed = 1;
  }
  // Recorded only now, so an attempt that failed to make a key does not become the base of the
  // next id.
  g_lan_session_last = session_id;
  g_lan_room.started = 1;
  g_lan_room.session_variant = caps.session_variant;
  g_lan_room.input_delay = rnet_lan_clamp_delay(g_lobby_input_delay);
  // A guest through the file launches when it reads started together with match_keyed, so both are
  // set by this point.
  publish_lan_room();
  arm_lan_launch();
  return 0;
}

// Polled for a start. While no LAN record is armed, it looks where this peer's role receives the
// start: the direct connection, the room file, or the host's own room. Returns 1 for a LAN or an
// online launch.
int32_t cb_launch_pending(void *) {
  direct_reopen_step();
  direct_rejoin_step();
  if (!g_lan_launch.valid) {
    if (g_joined_direct && g_direct_guest && !g_direct_rejoin) {
      // Each datagram is read once: a kick or close read here ends the
      // membership as the guest sync would. Nothing is read after a START.
      if (g_lan_start_seen ||
          (take_guest_event(rnet_lan_direct_guest_pump(g_direct_guest, &g_lan_room, &g_lan_guest_rtt_ms)) &&
           g_lan_start_seen))
        arm_lan_launch();
    } else if (g_joined_lan && !g_joined_direct) {
      RNetLanLobbyRoom r;
      if (rnet_lan_lobby_read(lan_path(), game_id(), game_version(), &r) == 0 && r.started) {
        if (r.match_keyed) {
          // Takes over the whole room, since key, session id and settings of the match came with
          // this read.
          g_lan_room = r;
          arm_lan_launch();
        } else {
          // Every match is keyed: a start without its key is not played.
          fprintf(stderr, "recomp_netplay: the LAN room's start in %s carried no match key -- leaving the room\n",
                  lan_path());
          set_error("lan_start_unkeyed");
          // Ends the membership, so the next poll does not read the same start again.
          clear_lan_joiner();
        }
      }
    } else if (g_hosting_lan && g_lan_room.started) {
      // Depends on started alone, so a host whose record was cleared is armed again while its room
      // is still marked as started.
      arm_lan_launch();
    }
  }
  return g_lan_launch.valid || rnet_lobby_launch_pending() ? 1 : 0;
}

void cb_clear_launch_pending(void *) {
  // Both sources are cleared because cb_launch_pending reports either one.
  memset(&g_lan_launch, 0, sizeof(g_lan_launch));
  rnet_lobby_clear_launch_pending();
}

int32_t cb_kick_member(void *, int32_t seat) {
  if (!in_lan()) return rnet_lobby_kick(seat);
  // On the LAN just the host can kick, and only the guest's seat while somebody sits there.
  if (!g_hosting_lan || !g_lan_room.guest_name[0] || seat != guest_seat()) return -1;
  // Sent before the room forgets the guest.
  rnet_lan_direct_host_notify_kick(g_direct_host);
  g_lan_room.guest_name[0] = 0;
  g_lan_room.guest_rom_digest[0] = 0;
  // Otherwise cb_launch_pending could still arm the host for a match whose guest is gone.
  g_lan_room.started = 0;
  publish_lan_room();
  return 0;
}

const char *cb_last_error(void *) {
  // An error raised on this side goes before the lobby's join error. Without either the result is
  // an empty string, not null.
  if (g_runtime_error[0]) return g_runtime_error;
  const RNetLobbyJoinInfo *j = rnet_lobby_join_info();
  return j && j->error[0] ? j->error : "";
}

void cb_clear_last_error(void *) {
  // Both are cleared; with one left, cb_last_error would fall through to it.
  g_runtime_error[0] = 0;
  rnet_lobby_clear_last_error();
}

int32_t cb_seat_move_self(void *, int32_t to) {
  if (!in_lan()) return rnet_lobby_seat_move_self(to);
  // A LAN host may change seats alone only while the other one is empty, and only to that one:
  // from seat 1, to must be 0. With a guest present it takes a swap.
  if (!g_hosting_lan || g_lan_room.guest_name[0] || to != 1 - (g_lan_room.host_slot == 1 ? 1 : 0)) return -1;
  return lan_swap("host move_self");
}

int32_t cb_seat_swap_request(void *, int32_t target) {
  if (!in_lan()) return rnet_lobby_seat_swap_request(target);
  if (g_hosting_lan) {
    if (!g_lan_room.guest_name[0] || target != guest_seat()) return -1;
    // The host's request is carried out at once, without asking the guest, and 2 records it as
    // done.
    if (lan_swap("host swap_request") != 0) return -1;
    g_lan_swap_outgoing = 2;
    return 0;
  }
  // Needs the direct connection, and a second request is refused while the first still waits as 1.
  if (!g_joined_direct || !g_direct_guest || g_lan_swap_outgoing == 1) return -1;
  // The host's seat is the only one a guest can ask for.
  if (target != (g_lan_room.host_slot == 1 ? 1 : 0)) return -1;
  if (rnet_lan_direct_guest_send_swap_request(g_direct_guest) != 0) return -1;
  g_lan_swap_outgoing = 1;
  return 0;
}

int32_t cb_seat_swap_incoming(void *, char *name, size_t name_size, int32_t *seat) {
  if (!in_lan()) return rnet_lobby_seat_swap_incoming(name, name_size, seat);
  if (!g_hosting_lan || !g_lan_swap_incoming) return 0;
  // Name and seat are optional outputs; either may be null.
  if (name && name_size) copy_text(name, name_size, g_lan_room.guest_name[0] ? g_lan_room.guest_name : "Player");
  if (seat) *seat = guest_seat();
  return 1;
}

int32_t cb_seat_swap_respond(void *, int32_t accept) {
  if (!in_lan()) return rnet_lobby_seat_swap_respond(accept);
  if (!g_hosting_lan || !g_lan_swap_incoming) return -1;
  // Cleared before the swap, so the request is answered once whatever the outcome.
  g_lan_swap_incoming = 0;
  // Accepting counts only if the guest is still there and the swap succeeds. The guest is told the
  // result either way, and a refusal returns 0 too.
  int swapped = accept && g_lan_room.guest_name[0] && lan_swap("host accepted") == 0;
  rnet_lan_direct_host_send_swap_result(g_direct_host, swapped);
  return 0;
}

int32_t cb_seat_swap_outgoing(void *) { return in_lan() ? g_lan_swap_outgoing : rnet_lobby_seat_swap_outgoing(); }

void cb_seat_swap_clear(void *) {
  if (!in_lan()) {
    rnet_lobby_seat_swap_clear();
    return;
  }
  // A request still waiting for its answer is kept; only a finished one is cleared.
  if (g_lan_swap_outgoing != 1) g_lan_swap_outgoing = 0;
}

int32_t cb_chat_send(void *, const char *text) {
  if (!in_lan()) return rnet_lobby_send_chat(text);
  // LAN chat travels over the direct connection, so a guest that joined through the room file gets
  // -1, as does one that is rejoining.
  if (g_hosting_lan && g_direct_host)
    return rnet_lan_direct_host_send_chat(g_direct_host, display_name(), display_name(), text) == 0 ? 0 : -1;
  if (g_joined_direct && g_direct_guest && !g_direct_rejoin)
    return rnet_lan_direct_guest_send_chat(g_direct_guest, display_name(), text) == 0 ? 0 : -1;
  return -1;
}

int32_t cb_chat_count(void *) {
  if (!in_lan()) return rnet_lobby_chat_count();
  return lan_chat_open() ? g_lan_chat_count : 0;
}

int32_t cb_chat_get(void *, int32_t index, RecompLauncherCNetplayChatLine *out) {
  if (!out) return 0;
  if (!in_lan()) {
    memset(out, 0, sizeof(*out));
    RNetLobbyChatLine l;
    return rnet_lobby_chat_get(index, &l) ? fill_chat_line(l, out) : 0;
  }
  if (!lan_chat_open() || index < 0 || index >= g_lan_chat_count) return 0;
  // The lines form a ring that starts at g_lan_chat_head: with the head on the last slot, index 1
  // is slot 0.
  const LanChatLine *l = &g_lan_chat[(g_lan_chat_head + index) % kChatLines];
  // Also leaves message_id and account_id empty, which are not filled for LAN lines.
  memset(out, 0, sizeof(*out));
  copy_text(out->name, sizeof(out->name), l->name);
  copy_text(out->text, sizeof(out->text), l->text);
  out->is_self = l->self;
  out->is_system = 0;
  out->seq = l->seq;
  return 1;
}
