// LAN rooms of the host layer: the same-machine lobby file, the beacon that
// announces and finds rooms, the Direct IP endpoints, LAN chat and seat
// swaps, and the LAN rows of the lobby browser.
#include <cstdio>
#include <cstring>

#include "host/util.h"
#include "netplay/recomp_netplay_host.h"
#include "netplay/recomp_netplay_host_internal.h"
#include "netplay/rnet_chat_filter.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_lan_beacon.h"
#include "netplay/rnet_lan_direct.h"
#include "netplay/rnet_lan_lobby.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"

using namespace netplay_host;

namespace {

// Shortest pause between two attempts to listen again after a match.
constexpr uint64_t kReopenRetryMs = 500;

RNetLanBeacon *g_beacon_pub;
// The announcement last handed to the beacon, compared byte for byte with the next one. Zeroing it
// makes the next publish step set the room anew.
RNetLanBeaconRoom g_beacon_last;
bool g_beacon_unopened;  // the last try to open the announcing beacon failed
uint32_t g_lan_chat_seq;
char g_lan_path[1024];

// g_lan_chat_seq is left running on purpose of order: lines pushed after a clear still get higher
// numbers than those before it.
void clear_chat() {
  memset(g_lan_chat, 0, sizeof(g_lan_chat));
  g_lan_chat_head = g_lan_chat_count = 0;
}

void clear_swap() { g_lan_swap_incoming = g_lan_swap_outgoing = 0; }

// The password itself never reaches the row, only whether there is one. A guest name is what marks
// the second seat as taken, so the count is 2 with a name and 1 without.
void fill_room_row(const RNetLanLobbyRoom *r, RecompLauncherCNetplayLobby *out) {
  memset(out, 0, sizeof(*out));
  join_text(out->lobby_id, sizeof(out->lobby_id), "lan:", r->host_endpoint);
  join_text(out->display_name, sizeof(out->display_name), "LAN - ", r->room_name[0] ? r->room_name : "Lobby");
  copy_text(out->game_name, sizeof(out->game_name), r->game_id);
  copy_text(out->game_version, sizeof(out->game_version), r->game_version);
  out->player_count = r->guest_name[0] ? 2 : 1;
  out->max_players = 2;
  out->has_password = r->password[0] != 0;
}

}  // namespace

namespace netplay_host {

int g_lan_match;

// A configured absolute path is used as it is; a relative name is placed through the exe_dir_path
// hook. The result points to configuration, a literal or the static buffer, so callers must not
// free it.
const char *lan_path() {
  const char *name = empty(g_h.lan_lobby_file) ? "netplay_lan_lobby.txt" : g_h.lan_lobby_file;
  // Matches a leading slash or backslash, or a drive form such as "C:". The first character is
  // tested before the second so an empty name is not read past its end.
  if (name[0] == '/' || name[0] == '\\' || (name[0] && name[1] == ':')) return name;
  if (g_lan_path_resolved) return g_lan_path;
  if (g_h.exe_dir_path && g_h.exe_dir_path(g_h.user, name, g_lan_path, sizeof(g_lan_path)) && g_lan_path[0]) {
    g_lan_path_resolved = true;
    return g_lan_path;
  }
  // Without a usable hook result the bare name serves for this call. Nothing is marked resolved,
  // so the next call asks the hook again.
  return name;
}

// Closes both Direct IP endpoints and the announcing beacon; forgets the
// last announcement, the swap state and the chat ring.
void close_direct_sockets() {
  // The flag describes the link closed below, so it may not outlive it. arm_lan_launch therefore
  // assigns it after calling this function.
  g_match_chat = 0;
  rnet_lan_direct_host_close(&g_direct_host);
  rnet_lan_direct_guest_close(&g_direct_guest);
  rnet_lan_beacon_close(&g_beacon_pub);
  memset(&g_beacon_last, 0, sizeof(g_beacon_last));
  g_beacon_unopened = false;
  clear_swap();
  clear_chat();
}

void set_error(const char *code) { copy_text(g_runtime_error, sizeof(g_runtime_error), code); }

// Sends ROOM and CAPS to a connected guest and writes the lobby file; 1
// when the file was written.
int publish_lan_room() {
  // The connected guest is told whether or not the file can be written; the return value speaks
  // for the file alone.
  if (g_direct_host) {
    rnet_lan_direct_host_notify_room(g_direct_host, &g_lan_room);
    rnet_lan_direct_host_notify_caps(g_direct_host, &g_lan_room);
  }
  return write_lan_file() == 0;
}

// The room into the lobby file. The match key goes there only for a guest
// of this machine: a Direct IP guest derives its own.
int write_lan_file() {
  // Works on a copy because arm_lan_launch still needs the key in g_lan_room.
  RNetLanLobbyRoom room = g_lan_room;
  if (rnet_lan_direct_host_connected(g_direct_host)) {
    room.match_keyed = 0;
    memset(room.match_key, 0, sizeof(room.match_key));
  }
  return rnet_lan_lobby_publish(lan_path(), &room);
}

// "0.0.0.0:" and the port of the room endpoint ("7777" without one).
void listen_endpoint(char *out, size_t cap) {
  const char *colon = strrchr(g_lan_room.host_endpoint, ':');
  snprintf(out, cap, "0.0.0.0:%s", colon && colon[1] ? colon + 1 : "7777");
}

void clear_lan_joiner() {
  // The leave has to come before the close, which gives up the handle it is sent through.
  if (g_direct_guest) rnet_lan_direct_guest_leave(g_direct_guest);
  close_direct_sockets();
  g_joined_lan = g_joined_direct = 0;
  g_direct_rejoin = 0;
  // Callers that name the host in a message print it before calling this function, since the
  // address is gone afterwards. g_runtime_error is not touched, so the reason they set survives.
  g_direct_peer_endpoint[0] = 0;
  g_lan_guest_rtt_ms = -1;
  memset(&g_lan_room, 0, sizeof(g_lan_room));
  memset(&g_lan_launch, 0, sizeof(g_lan_launch));
}

// Called on every sync. Brings the host's listener back after a match, trying at most once per
// kReopenRetryMs and without blocking between tries.
void direct_reopen_step() {
  if (!g_direct_reopen) return;
  // The request lapses when the player no longer hosts, a listener is already open, or the room
  // has no endpoint to take a port from.
  if (!g_hosting_lan || g_direct_host || !g_lan_room.host_endpoint[0]) {
    g_direct_reopen = 0;
    return;
  }
  uint64_t now = rnet_os_monotonic_ms();
  if (now < g_direct_reopen_next_ms) return;
  char ep[64];
  listen_endpoint(ep, sizeof(ep));
  if (rnet_lan_direct_host_open(&g_direct_host, ep, &g_lan_room) == 0) {
    g_direct_reopen = 0;
    // Published only once the listener is up, so the lobby file is rewritten for a room that can
    // be joined again.
    publish_lan_room();
    fprintf(stderr,
            "recomp_netplay: LAN rematch: listening on %s again; the guest's seat is open for it to re-join\n", ep);
    return;
  }
  // The failure is reported once while the retries go on; reset_lan_state re-arms the message.
  if (!g_direct_reopen_said) {
    g_direct_reopen_said = true;
    fprintf(stderr, "recomp_netplay: LAN rematch: Direct IP re-listen on %s failed (port still held?) -- retrying\n",
            ep);
  }
  g_direct_reopen_next_ms = now + kReopenRetryMs;
}

void direct_rejoin_step() {
  if (!g_direct_rejoin) return;
  if (!g_direct_guest) {
    g_direct_rejoin = 0;
    return;
  }
  // The reply lands in a scratch room so that a pending or refused join leaves g_lan_room as it
  // was.
  RNetLanLobbyRoom scratch;
  memset(&scratch, 0, sizeof(scratch));
  int rc = rnet_lan_direct_guest_join_poll(g_direct_guest, &scratch);
  if (rc == RNET_LAN_JOIN_PENDING) {
    // The deadline is looked at only while the join is pending, so an answer that arrives late but
    // before this check still counts.
    if (rnet_os_monotonic_ms() >= g_direct_rejoin_deadline_ms) {
      fprintf(stderr,
              "recomp_netplay: LAN rematch: the host at %s did not take the guest back within %u ms -- leaving the "
              "room\n",
              Printable(g_direct_peer_endpoint).text, kRejoinMs);
      set_error("lan_rejoin_timeout");
      clear_lan_joiner();
    }
    return;
  }
  // Any answer ends the wait. Rc 0 adopts the host's room; every other code leaves it.
  g_direct_rejoin = 0;
  if (rc == 0) {
    g_lan_room = scratch;
    fprintf(stderr, "recomp_netplay: LAN rematch: re-seated with the host at %s\n",
            Printable(g_direct_peer_endpoint).text);
    return;
  }
  fprintf(stderr, "recomp_netplay: LAN rematch: the host at %s refused the guest back (rc=%d%s) -- leaving the room\n",
          Printable(g_direct_peer_endpoint).text, rc, rc == RNET_LAN_JOIN_FULL ? ": its seat is taken" : "");
  set_error("lan_rejoin_refused");
  clear_lan_joiner();
}

void lan_chat_push(const char *sender_id, const char *name, const char *text) {
  if (empty(text)) return;
  // Dropping the oldest line makes space: head 0 and count 64 become head 1 and count 63, and the
  // new line goes to slot (1 + 63) % 64 = 0.
  if (g_lan_chat_count == kChatLines) {
    g_lan_chat_head = (g_lan_chat_head + 1) % kChatLines;
    g_lan_chat_count--;
  }
  LanChatLine *l = &g_lan_chat[(g_lan_chat_head + g_lan_chat_count) % kChatLines];
  memset(l, 0, sizeof(*l));
  copy_text(l->player_id, sizeof(l->player_id), sender_id);
  copy_text(l->name, sizeof(l->name), name);
  copy_text(l->text, sizeof(l->text), text);
  // Filters the stored copy, after it was cut to the slot's size; the caller's text stays
  // unchanged.
  rnet_chat_filter_apply(l->text, sizeof(l->text));
  l->self = !empty(name) && strcmp(name, display_name()) == 0;
  l->seq = ++g_lan_chat_seq;
  g_lan_chat_count++;
}

// A host needs only its listener. A guest needs a Direct IP link that is not waiting to re-join,
// so one that joined through the lobby file has no chat.
bool lan_chat_open() { return g_hosting_lan ? g_direct_host != nullptr : g_joined_direct && g_direct_guest && !g_direct_rejoin; }

// The LAN launch record for the current room.
void arm_lan_launch() {
  // Already set means an earlier call moved the link off the port; then only the launch record is
  // rebuilt.
  if (!g_match_chat) {
    // The match needs the room's port. The Direct IP link moves off it and
    // carries the room's chat through the match when both sides can;
    // otherwise it closes.
    bool keep = false;
    // The two calls report success differently: above 0 for the host, exactly 0 for the guest.
    if (g_hosting_lan) keep = rnet_lan_direct_host_start_match(g_direct_host, &g_lan_room) > 0;
    else if (g_joined_direct) keep = rnet_lan_direct_guest_follow_match(g_direct_guest) == 0;
    if (keep) {
      // Even when the link is kept, the room stops being announced for the length of the match.
      rnet_lan_beacon_close(&g_beacon_pub);
      memset(&g_beacon_last, 0, sizeof(g_beacon_last));
      clear_swap();
    } else {
      close_direct_sockets();
    }
    g_match_chat = keep ? 1 : 0;
  }
  // The START is used up here; left set, it would keep the guest's pump stopped in the next room.
  g_lan_start_seen = 0;
  g_lan_match = 1;
  memset(&g_lan_launch, 0, sizeof(g_lan_launch));
  RecompLauncherCNetplayLaunch *l = &g_lan_launch;
  l->valid = 1;
  // Any host_slot other than 1 counts as seat 0. The seats below list the host first: host_slot 1
  // gives {1, 0}, otherwise {0, 1}.
  int host_seat = g_lan_room.host_slot == 1 ? 1 : 0;
  int seats[2] = {host_seat, 1 - host_seat};
  RecompNetplaySlotPlan plan;
  recomp_netplay_plan_session_slots(seats, 2, host_seat, g_hosting_lan ? host_seat : 1 - host_seat, g_hosting_lan,
                                    g_h.slot_to_seat_mode, &plan);
  l->local_slot = plan.local_slot;
  l->active_mask = plan.active_mask;
  l->seat_table_valid = 1;
  for (int i = 0; i < 9; i++) l->seat_table[i] = plan.seat_table[i];
  l->input_index = g_h.default_input_index;
  // A session id of 0 is replaced by 1, so the record never carries zero.
  l->session_id = g_lan_room.session_id ? g_lan_room.session_id : 1;
  l->session_variant = g_lan_room.session_variant;
  l->rollback = g_lan_room.rollback;
  l->input_prediction = g_lan_room.input_prediction;
  // A room delay below 2 counts as not set: with 1 in the room and 3 locally, 3 goes into the
  // clamp. A room delay of 4 is used itself.
  int delay = g_lan_room.input_delay >= 2 ? g_lan_room.input_delay : g_lobby_input_delay;
  l->input_delay = rnet_lan_clamp_delay(delay);
  if (g_hosting_lan) {
    listen_endpoint(l->bind_endpoint, sizeof(l->bind_endpoint));
  } else {
    // The guest binds port 0, letting the system choose, because only the host's port has to be
    // known to the other side.
    copy_text(l->bind_endpoint, sizeof(l->bind_endpoint), "0.0.0.0:0");
    copy_text(l->peer_endpoint, sizeof(l->peer_endpoint),
              g_direct_peer_endpoint[0] ? g_direct_peer_endpoint : g_lan_room.host_endpoint);
  }
  l->session_slots = 2;
  l->players = 2;
  l->match_keyed = g_lan_room.match_keyed ? 1 : 0;
  // Read from g_lan_room, which close_direct_sockets leaves intact; clearing the room before this
  // point would lose the key.
  memcpy(l->match_key, g_lan_room.match_key, sizeof(l->match_key));
}

// A Direct IP guest's pump result: a START seen, or the room left (with
// the reason as the runtime error). False when the guest is out of the room.
bool take_guest_event(int rc) {
  if (rc == RNET_LAN_GUEST_START) g_lan_start_seen = 1;
  if (rc == RNET_LAN_GUEST_CLOSED) {
    // The kicked state is read from the guest handle, so it must be asked before clear_lan_joiner
    // closes it.
    set_error(rnet_lan_direct_guest_kicked(g_direct_guest) ? "lan_kicked" : "lan_room_closed");
  } else if (rc == RNET_LAN_GUEST_UNKEYED) {
    fprintf(stderr, "recomp_netplay: the LAN host at %s started a match without a match key -- leaving the room\n",
            Printable(g_direct_peer_endpoint).text);
    set_error("lan_start_unkeyed");
  } else {
    // START and all codes not handled above keep the guest in the room.
    return true;
  }
  clear_lan_joiner();
  return false;
}

// A guest of another room protocol was refused: said once in a while on
// standard error and to the room's page.
void note_version_refusal() {
  static uint64_t s_said_ms;
  if (!rnet_lan_direct_host_take_version_refusal(g_direct_host)) return;
  // Set for every refusal taken; only the message on standard error is limited to one in 10
  // seconds. A zero s_said_ms means nothing was said yet.
  set_error("lan_guest_version");
  const uint64_t now = rnet_os_monotonic_ms();
  if (s_said_ms && now - s_said_ms < 10000) return;
  s_said_ms = now;
  fprintf(stderr,
          "recomp_netplay: refused a LAN guest of a different version of LAN play (this build's room protocol is "
          "%d); both players need the same version of the game\n",
          RNET_LAN_ROOM_PROTOCOL);
}

void sync_lan_joiner() {
  // Both steps run before the flags are tested because a failed re-join clears g_joined_lan, and
  // the rest must then not run.
  direct_reopen_step();
  direct_rejoin_step();
  if (g_hosting_lan || !g_joined_lan) return;
  if (g_joined_direct) {
    // After a START the launch poll arms the match before anything else is
    // read; while the match runs its pump reads the room's link.
    if (!g_direct_guest || g_direct_rejoin || g_lan_start_seen || g_match_chat) return;
    take_guest_event(rnet_lan_direct_guest_pump(g_direct_guest, &g_lan_room, &g_lan_guest_rtt_ms));
    return;
  }
  RNetLanLobbyRoom r;
  // A lobby-file guest stays only while the file can be read for this game and version and still
  // names it as the guest. With no display name, any guest name is accepted. A rewritten or
  // vanished file thus ends the stay.
  const bool stay = rnet_lan_lobby_read(lan_path(), game_id(), game_version(), &r) == 0 && r.guest_name[0] &&
                    (empty(display_name()) || strcmp(display_name(), r.guest_name) == 0);
  if (stay) g_lan_room = r;
  else clear_lan_joiner();
}

// The room of the member view, or null when the view does not apply.
const RNetLanLobbyRoom *use_lan_members(RNetLanLobbyRoom *scratch) {
  // Syncs first, since that may drop the room; the flags tested below then tell the current state.
  sync_lan_joiner();
  if (g_hosting_lan || (g_joined_lan && g_joined_direct)) return &g_lan_room;
  if (g_joined_lan && rnet_lan_lobby_read(lan_path(), game_id(), game_version(), scratch) == 0) return scratch;
  return nullptr;
}

// Flips the host seat, clears started and publishes; 0 or -1.
int lan_swap(const char *label) {
  int old_seat = g_lan_room.host_slot == 1 ? 1 : 0;
  fprintf(stderr, "netplay: LAN seat swap (%s): host_slot %d -> %d\n", label, old_seat, 1 - old_seat);
  g_lan_room.host_slot = 1 - old_seat;
  // A swapped room is one that has not started, so the new seats go out together with a cleared
  // flag.
  g_lan_room.started = 0;
  return publish_lan_room() ? 0 : -1;
}

// The seat opposite the host's: 0 when host_slot is 1, otherwise 1.
int guest_seat() { return g_lan_room.host_slot == 1 ? 0 : 1; }

void beacon_listen_step() {
  static bool s_tried;
  if (!g_beacon_listen) {
    // The socket is tried once per run. After a failure later calls return here, which also keeps
    // the warning from repeating.
    if (s_tried) return;
    s_tried = true;
    if (rnet_lan_beacon_listen_open(&g_beacon_listen, 0) != 0) {
      fprintf(stderr,
              "recomp_netplay: LAN discovery listener could not bind UDP %d; rooms hosted on other machines will not "
              "be listed (Join Direct still works)\n",
              RNET_LAN_BEACON_PORT);
      return;
    }
  }
  rnet_lan_beacon_listen_pump(g_beacon_listen);
}

void beacon_publish_step() {
  static bool s_said_open, s_said_private;
  // Announces only while a guest could connect, so nothing goes out while the listener is closed.
  if (!g_hosting_lan || !g_direct_host || !g_lan_room.host_endpoint[0]) return;
  // A failed open leaves the pointer null and is tried again on the next call; s_said_open limits
  // just the message.
  if (!g_beacon_pub) g_beacon_unopened = rnet_lan_beacon_publish_open(&g_beacon_pub, 0) != 0;
  if (g_beacon_unopened) {
    if (!s_said_open)
      fprintf(stderr,
              "recomp_netplay: LAN discovery beacon could not open a UDP socket; other machines will not list this "
              "room (Join Direct still works)\n");
    s_said_open = true;
    return;
  }
  RNetLanBeaconRoom b;
  // Clearing first makes padding and the unused ends of the strings equal, which the memcmp below
  // depends on.
  memset(&b, 0, sizeof(b));
  join_text(b.room_id, sizeof(b.room_id), "lan:", g_lan_room.host_endpoint);
  copy_text(b.endpoint, sizeof(b.endpoint), g_lan_room.host_endpoint);
  copy_text(b.game_id, sizeof(b.game_id), g_lan_room.game_id);
  copy_text(b.game_version, sizeof(b.game_version), g_lan_room.game_version);
  copy_text(b.room_name, sizeof(b.room_name), g_lan_room.room_name);
  b.has_password = g_lan_room.password[0] != 0;
  b.players = g_lan_room.guest_name[0] ? 2 : 1;
  b.max_players = 2;
  b.started = g_lan_room.started;
  // An unchanged room needs only the tick; setting it again is kept for real changes such as a
  // guest arriving, which turns players from 1 to 2.
  if (memcmp(&b, &g_beacon_last, sizeof(b)) == 0) {
    rnet_lan_beacon_publish_tick(g_beacon_pub);
    return;
  }
  // Stored before the outcome is known, so an endpoint that is turned down is not offered again on
  // each step, only after the room changes.
  g_beacon_last = b;
  if (rnet_lan_beacon_publish_set_room(g_beacon_pub, &b) != 0) {
    // Copies of the game on this machine still list it (from other folders
    // too: their lobby files are their own).
    const bool local = rnet_lan_beacon_publish_set_local(g_beacon_pub, &b) == 0;
    if (!s_said_private)
      fprintf(stderr,
              "recomp_netplay: LAN room endpoint %s is not a private IPv4 address; not announcing it to the LAN%s\n",
              b.endpoint, local ? " (announcing it on this computer only)" : "");
    s_said_private = true;
    if (local) rnet_lan_beacon_publish_tick(g_beacon_pub);
    return;
  }
  fprintf(stderr, "recomp_netplay: announcing LAN room %s on UDP %d\n", b.endpoint, RNET_LAN_BEACON_PORT);
  rnet_lan_beacon_publish_tick(g_beacon_pub);
}

// 2 when the endpoint qualifies for announcing on the LAN, 1 when it is merely well formed and
// stays on this computer, 0 when not hosting, when the beacon could not open or when the endpoint
// is malformed.
int32_t cb_lan_announce(void *) {
  if (!g_hosting_lan || g_beacon_unopened) return 0;
  if (rnet_lan_endpoint_looks_ok(g_lan_room.host_endpoint)) return 2;
  return rnet_lan_endpoint_well_formed(g_lan_room.host_endpoint) ? 1 : 0;
}

void reset_lan_state() {
  g_hosting_lan = g_joined_lan = g_joined_direct = 0;
  // Closes without the leave notice that clear_lan_joiner sends first. The discovery listener and
  // the chat sequence counter carry on.
  close_direct_sockets();
  memset(&g_lan_room, 0, sizeof(g_lan_room));
  memset(&g_lan_launch, 0, sizeof(g_lan_launch));
  g_direct_peer_endpoint[0] = g_direct_password[0] = g_direct_bind[0] = 0;
  g_direct_rejoin = g_direct_reopen = 0;
  g_direct_reopen_said = false;
  g_lan_start_seen = 0;
  g_lan_match = 0;
  g_lan_guest_rtt_ms = -1;
}

}  // namespace netplay_host


// ---- Lobby-browser rows

int recomp_netplay_host_fill_lan_row(RecompLauncherCNetplayLobby *out) {
  RNetLanLobbyRoom file;
  const RNetLanLobbyRoom *r = nullptr;
  // The host's own room comes from memory and needs no file; everyone else sees what the lobby
  // file holds. A null out only asks whether there is a row.
  if (g_hosting_lan) r = &g_lan_room;
  else if (rnet_lan_lobby_read(lan_path(), game_id(), game_version(), &file) == 0) r = &file;
  if (!r) return 0;
  if (out) fill_room_row(r, out);
  return 1;
}

// The index counts rows that pass the filters, not beacon entries, so a caller can walk from 0
// until it gets 0 back. A null out only tests for the row.
int recomp_netplay_host_fill_beacon_row(int index, const char *excluded, RecompLauncherCNetplayLobby *out) {
  if (!g_beacon_listen || index < 0) return 0;
  RNetLanBeaconRoom b;
  for (int i = 0, seen = 0; rnet_lan_beacon_get(g_beacon_listen, i, &b); i++) {
    if (strcmp(b.game_id, game_id()) != 0) continue;
    // Under the strict filter a room that announces no version still passes; only a different,
    // non-empty one is skipped.
    if (rnet_lobby_version_filter_strict() && b.game_version[0] && strcmp(b.game_version, game_version()) != 0)
      continue;
    if (b.started) continue;
    // Keeps the host's own announcement out of its list. The excluded endpoint does the same for a
    // room the caller names.
    if (g_hosting_lan && strcmp(b.endpoint, g_lan_room.host_endpoint) == 0) continue;
    if (!empty(excluded) && strcmp(b.endpoint, excluded) == 0) continue;
    // With index 1, the first match compares 0 and moves on, and the second compares 1 and is
    // returned.
    if (seen++ != index) continue;
    if (!out) return 1;
    memset(out, 0, sizeof(*out));
    copy_text(out->lobby_id, sizeof(out->lobby_id), b.room_id);
    join_text(out->display_name, sizeof(out->display_name), "LAN - ", b.room_name[0] ? b.room_name : b.endpoint);
    copy_text(out->game_name, sizeof(out->game_name), b.game_id);
    copy_text(out->game_version, sizeof(out->game_version), b.game_version[0] ? b.game_version : game_version());
    // Counts from the network are raised to a believable minimum: at least 1 player, the host, and
    // at least 2 places.
    out->player_count = b.players < 1 ? 1 : b.players;
    out->max_players = b.max_players < 2 ? 2 : b.max_players;
    out->has_password = b.has_password;
    // Marks the latency as unknown, since the cleared row would otherwise show 0 ms.
    out->latency_ms = -1;
    return 1;
  }
  return 0;
}

// Test access to the beacon listener the pump opens.
RNetLanBeacon *recomp_netplay_host_beacon_listener(void) { return g_beacon_listen; }
