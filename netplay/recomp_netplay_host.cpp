#include "netplay/recomp_netplay_host.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "netplay/rnet_address.h"
#include "netplay/rnet_lan_beacon.h"
#include "netplay/rnet_lan_direct.h"
#include "netplay/rnet_lan_lobby.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"

namespace {

constexpr int kChatLines = 64;
constexpr uint32_t kRejoinMs = 30000;
constexpr uint64_t kReopenRetryMs = 500;
constexpr int kJoinTimeoutMs = 2500;

// One LAN chat line, laid out as the lobby client's chat line.
struct LanChatLine {
  char player_id[40];
  char name[64];
  char text[256];
  char message_id[40];
  int32_t self;
  int32_t system;
  uint32_t seq;
};

RecompNetplayHostConfig g_h;
const RecompNetplayModHooks *g_mods;
bool g_inited;

int g_hosting_lan, g_joined_lan, g_joined_direct;
RNetLanLobbyRoom g_lan_room;
RNetLanDirectHost *g_direct_host;
RNetLanDirectGuest *g_direct_guest;
char g_direct_peer_endpoint[64];
char g_direct_password[64];
char g_direct_bind[64];
int g_lan_guest_rtt_ms = -1;
RNetLanBeacon *g_beacon_pub;
RNetLanBeacon *g_beacon_listen;
RNetLanBeaconRoom g_beacon_last;
int g_lan_swap_incoming;
int g_lan_swap_outgoing;
LanChatLine g_lan_chat[kChatLines];
int g_lan_chat_head, g_lan_chat_count;
uint32_t g_lan_chat_seq;

int g_direct_reopen;
uint64_t g_direct_reopen_next_ms;
bool g_direct_reopen_said;
int g_direct_rejoin;
uint64_t g_direct_rejoin_deadline_ms;

RecompLauncherCNetplayLaunch g_lan_launch;
int g_lan_start_seen;
uint32_t g_lan_session_last;

int g_lobby_input_delay = 6;
int g_lobby_rollback = 1;
int g_lobby_input_prediction = 0;
int g_session_variant;

char g_resume_endpoint[64];
char g_runtime_error[64];
char g_lan_path[1024];
bool g_lan_path_resolved;

int g_pump_tick, g_pump_gtick;

// Copies src cut to cap - 1 bytes (empty for null).
void copy_text(char *dst, size_t cap, const char *src) {
  if (!dst || cap == 0) return;
  size_t n = src ? strnlen(src, cap - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

// prefix and text, cut to cap - 1 bytes.
void join_text(char *dst, size_t cap, const char *prefix, const char *text) {
  copy_text(dst, cap, prefix);
  size_t used = strlen(dst);
  copy_text(dst + used, cap - used, text);
}
bool empty(const char *s) { return !s || !s[0]; }
const char *game_id() { return empty(g_h.game_id) ? "Game" : g_h.game_id; }
const char *game_version() { return empty(g_h.game_version) ? "0.0.0" : g_h.game_version; }
const char *display_name() { return rnet_lobby_display_name(); }
bool in_lan() { return g_hosting_lan || g_joined_lan; }

int room_size() {
  int n = g_h.online_max_slots > 0 ? g_h.online_max_slots : g_h.max_players > 0 ? g_h.max_players : 2;
  return n < 3 ? 2 : n > 8 ? 8 : n;
}

const char *lan_path() {
  const char *name = empty(g_h.lan_lobby_file) ? "netplay_lan_lobby.txt" : g_h.lan_lobby_file;
  if (name[0] == '/' || name[0] == '\\' || (name[0] && name[1] == ':')) return name;
  if (g_lan_path_resolved) return g_lan_path;
  if (g_h.exe_dir_path && g_h.exe_dir_path(g_h.user, name, g_lan_path, sizeof(g_lan_path)) && g_lan_path[0]) {
    g_lan_path_resolved = true;
    return g_lan_path;
  }
  return name;
}

void clear_chat() {
  memset(g_lan_chat, 0, sizeof(g_lan_chat));
  g_lan_chat_head = g_lan_chat_count = 0;
}

void clear_swap() { g_lan_swap_incoming = g_lan_swap_outgoing = 0; }

// Closes both Direct IP endpoints and the announcing beacon; forgets the
// last announcement, the swap state and the chat ring.
void close_direct_sockets() {
  rnet_lan_direct_host_close(&g_direct_host);
  rnet_lan_direct_guest_close(&g_direct_guest);
  rnet_lan_beacon_close(&g_beacon_pub);
  memset(&g_beacon_last, 0, sizeof(g_beacon_last));
  clear_swap();
  clear_chat();
}

void set_error(const char *code) { copy_text(g_runtime_error, sizeof(g_runtime_error), code); }

// Sends ROOM and CAPS to a connected guest and writes the lobby file; 1
// when the file was written.
int publish_lan_room() {
  if (g_direct_host) {
    rnet_lan_direct_host_notify_room(g_direct_host, &g_lan_room);
    rnet_lan_direct_host_notify_caps(g_direct_host, &g_lan_room);
  }
  return rnet_lan_lobby_publish(lan_path(), &g_lan_room) == 0;
}

// "0.0.0.0:" and the port of the room endpoint ("7777" without one).
void listen_endpoint(char *out, size_t cap) {
  const char *colon = strrchr(g_lan_room.host_endpoint, ':');
  snprintf(out, cap, "0.0.0.0:%s", colon && colon[1] ? colon + 1 : "7777");
}

void clear_lan_joiner() {
  if (g_direct_guest) rnet_lan_direct_guest_leave(g_direct_guest);
  close_direct_sockets();
  g_joined_lan = g_joined_direct = 0;
  g_direct_rejoin = 0;
  g_direct_peer_endpoint[0] = 0;
  g_lan_guest_rtt_ms = -1;
  memset(&g_lan_room, 0, sizeof(g_lan_room));
  memset(&g_lan_launch, 0, sizeof(g_lan_launch));
}

void direct_reopen_step() {
  if (!g_direct_reopen) return;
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
    publish_lan_room();
    fprintf(stderr,
            "recomp_netplay: LAN rematch: listening on %s again; the guest's seat is open for it to re-join\n", ep);
    return;
  }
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
  RNetLanLobbyRoom scratch;
  memset(&scratch, 0, sizeof(scratch));
  int rc = rnet_lan_direct_guest_join_poll(g_direct_guest, &scratch);
  if (rc == RNET_LAN_JOIN_PENDING) {
    if (rnet_os_monotonic_ms() >= g_direct_rejoin_deadline_ms) {
      fprintf(stderr,
              "recomp_netplay: LAN rematch: the host at %s did not take the guest back within %u ms -- leaving the "
              "room\n",
              g_direct_peer_endpoint, kRejoinMs);
      set_error("lan_rejoin_timeout");
      clear_lan_joiner();
    }
    return;
  }
  g_direct_rejoin = 0;
  if (rc == 0) {
    g_lan_room = scratch;
    fprintf(stderr, "recomp_netplay: LAN rematch: re-seated with the host at %s\n", g_direct_peer_endpoint);
    return;
  }
  fprintf(stderr, "recomp_netplay: LAN rematch: the host at %s refused the guest back (rc=%d%s) -- leaving the room\n",
          g_direct_peer_endpoint, rc, rc == RNET_LAN_JOIN_FULL ? ": its seat is taken" : "");
  set_error("lan_rejoin_refused");
  clear_lan_joiner();
}

void lan_chat_push(const char *sender_id, const char *name, const char *text) {
  if (empty(text)) return;
  if (g_lan_chat_count == kChatLines) {
    g_lan_chat_head = (g_lan_chat_head + 1) % kChatLines;
    g_lan_chat_count--;
  }
  LanChatLine *l = &g_lan_chat[(g_lan_chat_head + g_lan_chat_count) % kChatLines];
  memset(l, 0, sizeof(*l));
  copy_text(l->player_id, sizeof(l->player_id), sender_id);
  copy_text(l->name, sizeof(l->name), name);
  copy_text(l->text, sizeof(l->text), text);
  l->self = !empty(name) && strcmp(name, display_name()) == 0;
  l->seq = ++g_lan_chat_seq;
  g_lan_chat_count++;
}

bool lan_chat_open() { return g_hosting_lan ? g_direct_host != nullptr : g_joined_direct && g_direct_guest && !g_direct_rejoin; }

// The LAN launch record for the current room.
void arm_lan_launch() {
  if (g_hosting_lan && g_direct_host) rnet_lan_direct_host_notify_start(g_direct_host, &g_lan_room);
  close_direct_sockets();
  g_lan_start_seen = 0;
  memset(&g_lan_launch, 0, sizeof(g_lan_launch));
  RecompLauncherCNetplayLaunch *l = &g_lan_launch;
  l->valid = 1;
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
  l->session_id = g_lan_room.session_id ? g_lan_room.session_id : 1;
  l->session_variant = g_lan_room.session_variant;
  l->rollback = g_lan_room.rollback;
  l->input_prediction = g_lan_room.input_prediction;
  int delay = g_lan_room.input_delay >= 2 ? g_lan_room.input_delay : g_lobby_input_delay;
  l->input_delay = rnet_lan_clamp_delay(delay);
  copy_text(l->peer_endpoint, sizeof(l->peer_endpoint), g_hosting_lan ? "" : g_direct_peer_endpoint);
  listen_endpoint(l->bind_endpoint, sizeof(l->bind_endpoint));
  if (!g_hosting_lan) copy_text(l->bind_endpoint, sizeof(l->bind_endpoint), g_direct_bind[0] ? g_direct_bind : "0.0.0.0:0");
  l->session_slots = 2;
  l->players = 2;
}

void sync_lan_joiner() {
  direct_reopen_step();
  direct_rejoin_step();
  if (g_hosting_lan || !g_joined_lan) return;
  bool stay = true;
  if (g_joined_direct) {
    if (!g_direct_guest || g_direct_rejoin) return;
    int rc = rnet_lan_direct_guest_pump(g_direct_guest, &g_lan_room, &g_lan_guest_rtt_ms);
    if (rc == RNET_LAN_GUEST_START) g_lan_start_seen = 1;
    if (rc == RNET_LAN_GUEST_CLOSED) stay = false;
  } else {
    RNetLanLobbyRoom r;
    stay = rnet_lan_lobby_read(lan_path(), game_id(), game_version(), &r) == 0 && r.guest_name[0] &&
           (empty(display_name()) || strcmp(display_name(), r.guest_name) == 0);
    if (stay) g_lan_room = r;
  }
  if (!stay) clear_lan_joiner();
}

// The room of the member view, or null when the view does not apply.
const RNetLanLobbyRoom *use_lan_members(RNetLanLobbyRoom *scratch) {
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
  g_lan_room.started = 0;
  return publish_lan_room() ? 0 : -1;
}

int guest_seat() { return g_lan_room.host_slot == 1 ? 0 : 1; }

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

void beacon_listen_step() {
  static bool s_tried;
  if (!g_beacon_listen) {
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
  if (!g_hosting_lan || !g_direct_host || !g_lan_room.host_endpoint[0]) return;
  if (!g_beacon_pub && rnet_lan_beacon_publish_open(&g_beacon_pub, 0) != 0) {
    if (!s_said_open)
      fprintf(stderr,
              "recomp_netplay: LAN discovery beacon could not open a UDP socket; other machines will not list this "
              "room (Join Direct still works)\n");
    s_said_open = true;
    return;
  }
  RNetLanBeaconRoom b;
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
  if (memcmp(&b, &g_beacon_last, sizeof(b)) == 0) {
    rnet_lan_beacon_publish_tick(g_beacon_pub);
    return;
  }
  g_beacon_last = b;
  if (rnet_lan_beacon_publish_set_room(g_beacon_pub, &b) != 0) {
    if (!s_said_private)
      fprintf(stderr,
              "recomp_netplay: LAN room endpoint %s is not a private IPv4 address; not announcing it to the LAN\n",
              b.endpoint);
    s_said_private = true;
    return;
  }
  fprintf(stderr, "recomp_netplay: announcing LAN room %s on UDP %d\n", b.endpoint, RNET_LAN_BEACON_PORT);
  rnet_lan_beacon_publish_tick(g_beacon_pub);
}

void reset_lan_state() {
  g_hosting_lan = g_joined_lan = g_joined_direct = 0;
  close_direct_sockets();
  memset(&g_lan_room, 0, sizeof(g_lan_room));
  memset(&g_lan_launch, 0, sizeof(g_lan_launch));
  g_direct_peer_endpoint[0] = g_direct_password[0] = g_direct_bind[0] = 0;
  g_direct_rejoin = g_direct_reopen = 0;
  g_direct_reopen_said = false;
  g_lan_start_seen = 0;
  g_lan_guest_rtt_ms = -1;
}


}  // namespace

// ---- Lifecycle

int recomp_netplay_host_init(const RecompNetplayHostConfig *config) {
  if (!config || empty(config->game_id)) return -1;
  RecompNetplayHostConfig copy = *config;
  const RecompNetplaySessionVariant *rows = copy.session_variant_count > 0 ? copy.session_variants : nullptr;
  bool ok = false;
  if (!rows) ok = copy.default_session_variant == 0;
  for (int i = 0; rows && i < copy.session_variant_count; i++) ok |= rows[i].id == copy.default_session_variant;
  if (!ok) return -1;
  g_h = copy;
  g_session_variant = g_h.default_session_variant;
  g_mods = g_h.mods;
  reset_lan_state();
  g_lan_session_last = 0;
  g_resume_endpoint[0] = g_runtime_error[0] = 0;
  g_lan_path_resolved = false;
  g_lobby_rollback = 1;
  g_lobby_input_prediction = 0;

  RNetLobbyConfig lc;
  memset(&lc, 0, sizeof(lc));
  lc.game_name = g_h.game_id;
  lc.game_version = g_h.game_version;
  lc.platform = g_h.platform;
  lc.max_players = room_size();
  lc.min_slots = 0;
  lc.env_prefix = g_h.env_prefix;
  rnet_lobby_configure(&lc);
  rnet_lobby_set_caps_codec(g_h.caps_codec);
  if (!empty(g_h.disc_fingerprint)) rnet_lobby_set_disc_fp(g_h.disc_fingerprint);
  if (g_mods && g_mods->export_package && g_mods->install)
    fprintf(stderr, "netplay: mod transfer hooks installed (this build can send and receive mods)\n");
  else
    fprintf(stderr, "netplay: %s; this build cannot send or receive mods\n",
            g_mods ? "the mod runtime supplied no transfer hooks" : "built without mod support");
  if (room_size() > 2)
    fprintf(stderr, "netplay: %d-player rooms online; LAN / Direct IP rooms are two seats in this build\n",
            room_size());
  g_inited = true;
  return 0;
}

void recomp_netplay_host_shutdown(void) {
  recomp_netplay_host_leave();
  rnet_lobby_disconnect();
  rnet_lan_beacon_close(&g_beacon_listen);
  g_inited = false;
}

void recomp_netplay_host_disconnect(void) {
  recomp_netplay_host_leave();
  rnet_lobby_disconnect();
}

void recomp_netplay_host_leave(void) {
  if (g_hosting_lan) {
    rnet_lan_direct_host_notify_close(g_direct_host);
    close_direct_sockets();
    rnet_lan_lobby_leave(lan_path(), 1);
  } else if (g_joined_direct) {
    if (g_direct_guest) rnet_lan_direct_guest_leave(g_direct_guest);
    close_direct_sockets();
  } else if (g_joined_lan) {
    rnet_lan_lobby_leave(lan_path(), 0);
  }
  g_hosting_lan = g_joined_lan = g_joined_direct = 0;
  g_direct_rejoin = g_direct_reopen = 0;
  g_direct_peer_endpoint[0] = 0;
  memset(&g_lan_room, 0, sizeof(g_lan_room));
  memset(&g_lan_launch, 0, sizeof(g_lan_launch));
}

int recomp_netplay_host_prepare_rematch(void) {
  g_lan_start_seen = 0;
  if (in_lan()) {
    g_lan_room.started = 0;
    rnet_lan_lobby_set_started(lan_path(), 0);
    if (g_hosting_lan && !g_direct_host && g_lan_room.host_endpoint[0]) {
      g_lan_room.guest_name[0] = 0;
      g_lan_guest_rtt_ms = -1;
      g_direct_reopen = 1;
      g_direct_reopen_next_ms = 0;
      g_direct_reopen_said = false;
      direct_reopen_step();
      if (g_direct_reopen) publish_lan_room();
    }
  }
  if (g_joined_direct && !g_direct_guest && g_direct_peer_endpoint[0]) {
    const char *name = empty(display_name()) ? "Player" : display_name();
    int rc = rnet_lan_direct_guest_join_begin(g_direct_peer_endpoint, game_id(), game_version(), g_direct_password,
                                              name, g_direct_bind[0] ? g_direct_bind : nullptr, &g_direct_guest);
    if (rc != 0 && g_direct_bind[0]) {
      fprintf(stderr, "recomp_netplay: LAN rematch: bind %s unavailable (%d); re-joining from an ephemeral port\n",
              g_direct_bind, rc);
      rc = rnet_lan_direct_guest_join_begin(g_direct_peer_endpoint, game_id(), game_version(), g_direct_password,
                                            name, nullptr, &g_direct_guest);
    }
    if (rc != 0) {
      fprintf(stderr, "recomp_netplay: LAN rematch: cannot open a socket to re-join %s (%d) -- leaving the room\n",
              g_direct_peer_endpoint, rc);
      set_error("lan_rejoin_failed");
      clear_lan_joiner();
    } else {
      g_direct_rejoin = 1;
      g_direct_rejoin_deadline_ms = rnet_os_monotonic_ms() + kRejoinMs;
      fprintf(stderr, "recomp_netplay: LAN rematch: re-joining the host at %s\n", g_direct_peer_endpoint);
    }
  }
  memset(&g_lan_launch, 0, sizeof(g_lan_launch));
  // The online room's ready state and pending launch are the lobby
  // client's; it has no room to ready here.
  return 0;
}

void recomp_netplay_host_begin_soft_return(RecompNetplayReturnRequest *request, int enabled) {
  recomp_netplay_host_prepare_rematch();
  if (request && enabled) {
    request->request = 1;
    if (g_resume_endpoint[0]) request->endpoint = g_resume_endpoint;
  }
}

const char *recomp_netplay_host_resume_endpoint(void) { return g_resume_endpoint; }

int recomp_netplay_host_in_lan(void) { return in_lan() ? 1 : 0; }

int recomp_netplay_host_set_runtime_error(const char *text) {
  return snprintf(g_runtime_error, sizeof(g_runtime_error), "%s", text ? text : "");
}

const char *recomp_netplay_host_runtime_error(void) { return g_runtime_error; }

// The table is served once its online and launch slots stand; until then
// the launcher keeps its netplay screens hidden.
const RecompLauncherCNetplayCallbacks *recomp_netplay_host_callbacks(void) { return nullptr; }

int recomp_netplay_host_auto_launch(const char *, const char *, const char *, int, RecompLauncherCNetplayLaunch *) {
  return -1;
}

int recomp_netplay_host_room_size(void) { return room_size(); }

const char *recomp_netplay_host_lan_path(void) { return lan_path(); }

// ---- Rooms

int32_t cb_create(void *, const char *room_name, char *endpoint, const char *password,
                  const RecompLauncherCSettings *, int32_t lan, int32_t max_slots) {
  if (!lan) {
    // Online rooms are the lobby client's; a hosted LAN room ends first.
    if (g_hosting_lan) recomp_netplay_host_leave();
    g_hosting_lan = g_joined_lan = g_joined_direct = 0;
    return -1;
  }
  if (!endpoint) return -1;
  if (!endpoint[0]) copy_text(endpoint, 64, "127.0.0.1:7777");
  if (max_slots > 2) {
    fprintf(stderr,
            "netplay: LAN / Direct IP rooms are TWO seats in this build (recomp-net lan_lobby / lan_direct carry one "
            "joiner); asked for %d, creating a two-seat room. Host online for more players.\n",
            max_slots);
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
  r->input_delay = rnet_lan_clamp_delay(g_lobby_input_delay);
  r->rollback = g_lobby_rollback ? 1 : 0;
  r->input_prediction = g_lobby_input_prediction <= 0 ? 0 : g_lobby_input_prediction == 1 ? 2
                        : g_lobby_input_prediction > 16                                   ? 16
                                                                                          : g_lobby_input_prediction;
  if (g_mods) {
    if (g_mods->set_cosmetic_allow) g_mods->set_cosmetic_allow(g_mods->user, nullptr);
    if (g_mods->effective_set) {
      char set[512];
      int n = g_mods->effective_set(g_mods->user, set, sizeof(set));
      if (n < 0 || n >= (int)sizeof(set)) {
        copy_text(r->mod_plan, sizeof(r->mod_plan), "(plan-too-large)");
      } else if (n > 0) {
        copy_text(r->mod_plan, sizeof(r->mod_plan), set);
        for (char *p = r->mod_plan; *p; p++)
          if (*p == '\n') *p = ';';
      }
    }
  }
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
  g_lan_session_last = 0;
  g_lan_guest_rtt_ms = -1;
  memset(&g_lan_launch, 0, sizeof(g_lan_launch));
  copy_text(g_resume_endpoint, sizeof(g_resume_endpoint), r->host_endpoint);
  return 0;
}

int32_t cb_join(void *, const char *lobby_id, const char *password, const char *bind_endpoint) {
  if (!lobby_id || strncmp(lobby_id, "lan:", 4) != 0) {
    g_hosting_lan = g_joined_lan = g_joined_direct = 0;
    return -1;  // online rooms are the lobby client's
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
  RNetLanLobbyRoom room;
  int rc = rnet_lan_direct_guest_join(endpoint, game_id(), game_version(), password, name,
                                      g_direct_bind[0] ? g_direct_bind : nullptr, kJoinTimeoutMs, &room,
                                      &g_direct_guest);
  if (rc == RNET_LAN_JOIN_PASSWORD) return -2;
  if (rc == 0) {
    g_lan_room = room;
    g_joined_lan = g_joined_direct = 1;
    copy_text(g_direct_peer_endpoint, sizeof(g_direct_peer_endpoint), endpoint);
    copy_text(g_resume_endpoint, sizeof(g_resume_endpoint), endpoint);
    return 0;
  }
  rc = rnet_lan_lobby_join(lan_path(), game_id(), game_version(), password, name, &room);
  if (rc == -3) return -2;
  if (rc == -1) return -3;
  if (rc != 0) return -1;
  g_lan_room = room;
  g_joined_lan = 1;
  copy_text(g_resume_endpoint, sizeof(g_resume_endpoint), room.host_endpoint);
  copy_text(g_direct_peer_endpoint, sizeof(g_direct_peer_endpoint), endpoint[0] ? endpoint : room.host_endpoint);
  return 0;
}

void cb_leave(void *) { recomp_netplay_host_leave(); }

void cb_pump(void *) {
  rnet_lobby_pump();
  if (g_hosting_lan && g_direct_host) {
    RNetLanDirectChat c;
    while (rnet_lan_direct_host_take_chat(g_direct_host, &c)) lan_chat_push(c.sender_id, c.sender_name, c.text);
    if (rnet_lan_direct_host_take_swap_request(g_direct_host)) g_lan_swap_incoming = 1;
  } else if (g_joined_direct && g_direct_guest) {
    RNetLanDirectChat c;
    while (rnet_lan_direct_guest_take_chat(g_direct_guest, &c)) lan_chat_push(c.sender_id, c.sender_name, c.text);
    int accepted = 0;
    if (rnet_lan_direct_guest_take_swap_result(g_direct_guest, &accepted)) g_lan_swap_outgoing = accepted ? 2 : -1;
  }
  beacon_listen_step();
  beacon_publish_step();
  if (g_hosting_lan && g_direct_host) {
    int rtt = -1;
    if (rnet_lan_direct_host_pump(g_direct_host, &g_lan_room, &rtt)) publish_lan_room();
    if (rtt >= 0) g_lan_guest_rtt_ms = rtt;
    if (++g_pump_tick % 60 == 0) rnet_lan_direct_host_ping(g_direct_host);
  }
  if (g_joined_direct && g_direct_guest && !g_direct_rejoin && ++g_pump_gtick % 60 == 0)
    rnet_lan_direct_guest_ping(g_direct_guest);
  sync_lan_joiner();
}

int32_t cb_in_lobby(void *) {
  sync_lan_joiner();
  return in_lan() ? 1 : rnet_lobby_in_lobby();
}

int32_t cb_is_host(void *) { return in_lan() ? g_hosting_lan : rnet_lobby_is_host(); }

int32_t cb_member_count(void *) {
  RNetLanLobbyRoom scratch;
  return use_lan_members(&scratch) ? 2 : rnet_lobby_member_count();
}

int32_t cb_member_get(void *, int32_t index, RecompLauncherCNetplayMember *out) {
  RNetLanLobbyRoom scratch;
  const RNetLanLobbyRoom *r = use_lan_members(&scratch);
  if (!out || !r || index < 0 || index > 1) return 0;
  memset(out, 0, sizeof(*out));
  int host_seat = r->host_slot == 1 ? 1 : 0;
  out->latency_ms = -1;
  if (index == 0) {
    out->seat = host_seat;
    copy_text(out->name, sizeof(out->name), r->host_name);
    out->ready = 1;
    out->is_host = 1;
    out->is_local = g_hosting_lan;
  } else {
    out->seat = 1 - host_seat;
    copy_text(out->name, sizeof(out->name), r->guest_name);
    out->ready = r->guest_name[0] != 0;
    if (r->guest_name[0] && g_lan_guest_rtt_ms >= 0) out->latency_ms = g_lan_guest_rtt_ms;
    out->is_local = g_joined_lan;
  }
  return 1;
}

int32_t cb_move_member(void *, int32_t from, int32_t to) {
  if (g_hosting_lan && from != to && (from == 0 || from == 1) && (to == 0 || to == 1))
    return lan_swap("host move_member");
  return -1;  // a LAN guest; online moves are the lobby client's
}

int32_t cb_local_ready(void *) { return in_lan() ? 1 : 0; }

int32_t cb_all_ready(void *) {
  RNetLanLobbyRoom scratch;
  const RNetLanLobbyRoom *r = use_lan_members(&scratch);
  return r ? r->guest_name[0] != 0 : 0;
}

int32_t cb_set_ready(void *, int32_t) { return 0; }

int32_t cb_request_start(void *, const RecompLauncherCSettings *) {
  if (!g_hosting_lan || !g_lan_room.guest_name[0]) return -1;
  g_lan_room.started = 1;
  g_lan_session_last =
      recomp_netplay_next_lan_session_id(g_lan_session_last, (uint32_t)time(nullptr), (uint32_t)rnet_os_monotonic_ms());
  g_lan_room.session_id = g_lan_session_last;
  g_lan_room.session_variant = g_session_variant;
  g_lan_room.input_delay = rnet_lan_clamp_delay(g_lobby_input_delay);
  publish_lan_room();
  arm_lan_launch();
  return 0;
}

int32_t cb_launch_pending(void *) {
  direct_reopen_step();
  direct_rejoin_step();
  if (!g_lan_launch.valid) {
    if (g_joined_direct && g_direct_guest && !g_direct_rejoin) {
      int rc = rnet_lan_direct_guest_pump(g_direct_guest, &g_lan_room, &g_lan_guest_rtt_ms);
      if (rc == RNET_LAN_GUEST_START || g_lan_start_seen) arm_lan_launch();
    } else if (g_joined_lan && !g_joined_direct) {
      RNetLanLobbyRoom r;
      if (rnet_lan_lobby_read(lan_path(), game_id(), game_version(), &r) == 0 && r.started) {
        g_lan_room = r;
        arm_lan_launch();
      }
    } else if (g_hosting_lan && g_lan_room.started) {
      arm_lan_launch();
    }
  }
  return g_lan_launch.valid ? 1 : 0;
}

void cb_clear_launch_pending(void *) { memset(&g_lan_launch, 0, sizeof(g_lan_launch)); }

int32_t cb_kick_member(void *, int32_t seat) {
  if (!g_hosting_lan || !g_lan_room.guest_name[0] || seat != guest_seat()) return -1;
  rnet_lan_direct_host_notify_kick(g_direct_host);
  g_lan_room.guest_name[0] = 0;
  g_lan_room.started = 0;
  publish_lan_room();
  return 0;
}

const char *cb_last_error(void *) { return g_runtime_error; }

void cb_clear_last_error(void *) { g_runtime_error[0] = 0; }

int32_t cb_seat_move_self(void *, int32_t to) {
  if (!g_hosting_lan || g_lan_room.guest_name[0] || to != 1 - (g_lan_room.host_slot == 1 ? 1 : 0)) return -1;
  return lan_swap("host move_self");
}

int32_t cb_seat_swap_request(void *, int32_t target) {
  if (g_hosting_lan) {
    if (!g_lan_room.guest_name[0] || target != guest_seat()) return -1;
    if (lan_swap("host swap_request") != 0) return -1;
    g_lan_swap_outgoing = 2;
    return 0;
  }
  if (!g_joined_direct || !g_direct_guest || g_lan_swap_outgoing == 1) return -1;
  if (target != (g_lan_room.host_slot == 1 ? 1 : 0)) return -1;
  if (rnet_lan_direct_guest_send_swap_request(g_direct_guest) != 0) return -1;
  g_lan_swap_outgoing = 1;
  return 0;
}

int32_t cb_seat_swap_incoming(void *, char *name, size_t name_size, int32_t *seat) {
  if (!g_hosting_lan || !g_lan_swap_incoming) return 0;
  if (name && name_size) copy_text(name, name_size, g_lan_room.guest_name[0] ? g_lan_room.guest_name : "Player");
  if (seat) *seat = guest_seat();
  return 1;
}

int32_t cb_seat_swap_respond(void *, int32_t accept) {
  if (!g_hosting_lan || !g_lan_swap_incoming) return -1;
  g_lan_swap_incoming = 0;
  int swapped = accept && g_lan_room.guest_name[0] && lan_swap("host accepted") == 0;
  rnet_lan_direct_host_send_swap_result(g_direct_host, swapped);
  return 0;
}

int32_t cb_seat_swap_outgoing(void *) { return in_lan() ? g_lan_swap_outgoing : 0; }

void cb_seat_swap_clear(void *) {
  if (g_lan_swap_outgoing != 1) g_lan_swap_outgoing = 0;
}

int32_t cb_chat_send(void *, const char *text) {
  if (g_hosting_lan && g_direct_host)
    return rnet_lan_direct_host_send_chat(g_direct_host, display_name(), display_name(), text) == 0 ? 0 : -1;
  if (g_joined_direct && g_direct_guest && !g_direct_rejoin)
    return rnet_lan_direct_guest_send_chat(g_direct_guest, display_name(), text) == 0 ? 0 : -1;
  return -1;
}

int32_t cb_chat_count(void *) { return lan_chat_open() ? g_lan_chat_count : 0; }

int32_t cb_chat_get(void *, int32_t index, RecompLauncherCNetplayChatLine *out) {
  if (!out || !lan_chat_open() || index < 0 || index >= g_lan_chat_count) return 0;
  const LanChatLine *l = &g_lan_chat[(g_lan_chat_head + index) % kChatLines];
  memset(out, 0, sizeof(*out));
  copy_text(out->name, sizeof(out->name), l->name);
  copy_text(out->text, sizeof(out->text), l->text);
  out->is_self = l->self;
  out->is_system = 0;
  out->seq = l->seq;
  return 1;
}

// ---- Lobby-browser rows

int recomp_netplay_host_fill_lan_row(RecompLauncherCNetplayLobby *out) {
  RNetLanLobbyRoom file;
  const RNetLanLobbyRoom *r = nullptr;
  if (g_hosting_lan) r = &g_lan_room;
  else if (rnet_lan_lobby_read(lan_path(), game_id(), game_version(), &file) == 0) r = &file;
  if (!r) return 0;
  if (out) fill_room_row(r, out);
  return 1;
}

int recomp_netplay_host_fill_beacon_row(int index, const char *excluded, RecompLauncherCNetplayLobby *out) {
  if (!g_beacon_listen || index < 0) return 0;
  RNetLanBeaconRoom b;
  for (int i = 0, seen = 0; rnet_lan_beacon_get(g_beacon_listen, i, &b); i++) {
    if (strcmp(b.game_id, game_id()) != 0) continue;
    if (rnet_lobby_version_filter_strict() && b.game_version[0] && strcmp(b.game_version, game_version()) != 0)
      continue;
    if (b.started) continue;
    if (g_hosting_lan && strcmp(b.endpoint, g_lan_room.host_endpoint) == 0) continue;
    if (!empty(excluded) && strcmp(b.endpoint, excluded) == 0) continue;
    if (seen++ != index) continue;
    if (!out) return 1;
    memset(out, 0, sizeof(*out));
    copy_text(out->lobby_id, sizeof(out->lobby_id), b.room_id);
    join_text(out->display_name, sizeof(out->display_name), "LAN - ", b.room_name[0] ? b.room_name : b.endpoint);
    copy_text(out->game_name, sizeof(out->game_name), b.game_id);
    copy_text(out->game_version, sizeof(out->game_version), b.game_version[0] ? b.game_version : game_version());
    out->player_count = b.players < 1 ? 1 : b.players;
    out->max_players = b.max_players < 2 ? 2 : b.max_players;
    out->has_password = b.has_password;
    out->latency_ms = -1;
    return 1;
  }
  return 0;
}

// Test access to the beacon listener the pump opens.
RNetLanBeacon *recomp_netplay_host_beacon_listener(void) { return g_beacon_listen; }
