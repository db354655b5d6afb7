#include "netplay/recomp_netplay_host.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "netplay/rnet_address.h"
#include "netplay/rnet_chat_filter.h"
#include "netplay/rnet_auth.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_host_relay.h"
#include "netplay/rnet_stun.h"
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
constexpr int kMembersMax = 16;  // seats and spectators of an online room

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

// The LAN match carries the room's chat on the Direct IP link: the host
// moved it off the room's port at the start, the guest followed.
int g_match_chat;
int g_match_tick;

int g_direct_reopen;
uint64_t g_direct_reopen_next_ms;
bool g_direct_reopen_said;
bool g_rollback_refusal_logged;
int g_direct_rejoin;
uint64_t g_direct_rejoin_deadline_ms;

RecompLauncherCNetplayLaunch g_lan_launch;
int g_lan_start_seen;
uint32_t g_lan_session_last;

int g_lobby_input_delay = 6;
int g_lobby_rollback = 1;
int g_lobby_input_prediction = 0;
int g_session_variant;
int g_force_turn, g_force_input_relay;
int g_lobby_max_slots;
int g_list_scope;
char g_lobby_url[256];
char g_published_set[4096];
char g_adopted_set[4096];
char g_dl_id[16][96];
char g_dl_ver[16][32];
int g_dl_n, g_dl_next;

// The online room this player created: its name, seats and whether it
// asked for a password.
char g_hosted_name[64];
int g_hosted_password;

char g_resume_endpoint[64];
char g_runtime_error[64];
char g_external_ip[64];
RNetIpv4Candidate g_local_addresses[16];
int g_local_address_count;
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
  g_match_chat = 0;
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
  rnet_chat_filter_apply(l->text, sizeof(l->text));
  l->self = !empty(name) && strcmp(name, display_name()) == 0;
  l->seq = ++g_lan_chat_seq;
  g_lan_chat_count++;
}

bool lan_chat_open() { return g_hosting_lan ? g_direct_host != nullptr : g_joined_direct && g_direct_guest && !g_direct_rejoin; }

// The LAN launch record for the current room.
void arm_lan_launch() {
  if (!g_match_chat) {
    // The match needs the room's port. The Direct IP link moves off it and
    // carries the room's chat through the match when both sides can;
    // otherwise it closes.
    bool keep = false;
    if (g_hosting_lan) keep = rnet_lan_direct_host_start_match(g_direct_host, &g_lan_room) > 0;
    else if (g_joined_direct) keep = rnet_lan_direct_guest_follow_match(g_direct_guest) == 0;
    if (keep) {
      rnet_lan_beacon_close(&g_beacon_pub);
      memset(&g_beacon_last, 0, sizeof(g_beacon_last));
      clear_swap();
    } else {
      close_direct_sockets();
    }
    g_match_chat = keep ? 1 : 0;
  }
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
  if (g_hosting_lan) {
    listen_endpoint(l->bind_endpoint, sizeof(l->bind_endpoint));
  } else {
    copy_text(l->bind_endpoint, sizeof(l->bind_endpoint), "0.0.0.0:0");
    copy_text(l->peer_endpoint, sizeof(l->peer_endpoint),
              g_direct_peer_endpoint[0] ? g_direct_peer_endpoint : g_lan_room.host_endpoint);
  }
  l->session_slots = 2;
  l->players = 2;
  l->match_keyed = g_lan_room.match_keyed ? 1 : 0;
  memcpy(l->match_key, g_lan_room.match_key, sizeof(l->match_key));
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



// ---- Match settings

bool online_host() { return !in_lan() && rnet_lobby_is_host(); }

const RNetMatchCaps *lobby_caps() {
  const RNetMatchCaps *c = rnet_lobby_match_caps();
  return c && c->enabled ? c : nullptr;
}

void default_caps(RNetMatchCaps *caps, const RecompLauncherCSettings *settings) {
  RecompNetplayCapsChoices c;
  c.input_delay = g_lobby_input_delay;
  c.rollback = g_lobby_rollback;
  c.input_prediction = g_lobby_input_prediction;
  c.session_variant = g_session_variant;
  c.force_turn = g_force_turn;
  c.force_input_relay = g_force_input_relay;
  c.relay_host = rnet_lobby_relay_host_pref();
  c.relay_via_ice = rnet_lobby_relay_via_ice();
  recomp_netplay_build_caps(&g_h, &c, settings, caps);
}

// The host's publish of default caps with one field set after the hook.
template <typename F>
int publish_caps_with(F set_field) {
  RNetMatchCaps caps;
  default_caps(&caps, nullptr);
  set_field(&caps);
  return rnet_lobby_set_match_caps(&caps);
}

bool variant_configured(int id) {
  if (g_h.session_variant_count <= 0 || !g_h.session_variants) return id == 0;
  for (int i = 0; i < g_h.session_variant_count; i++)
    if (g_h.session_variants[i].id == id) return true;
  return false;
}

// The LAN room's caps record; the plan rows derived from its mod plan.
const RNetMatchCaps *lan_room_caps() {
  static RNetMatchCaps caps;
  memset(&caps, 0, sizeof(caps));
  RNetLanLobbyRoom copy = g_lan_room;
  if (g_joined_lan && !g_joined_direct) rnet_lan_lobby_read(lan_path(), game_id(), game_version(), &copy);
  caps.enabled = 1;
  caps.input_delay = copy.input_delay;
  caps.rollback = copy.rollback;
  caps.input_prediction = copy.input_prediction;
  copy_text(caps.mod_set, sizeof(caps.mod_set), copy.mod_plan);
  const char *p = caps.mod_set;
  while (*p && caps.mod_plan_count < 16) {
    const char *e = strchr(p, ';');
    size_t n = e ? (size_t)(e - p) : strlen(p);
    const char *at = (const char *)memchr(p, '@', n);
    const char *slash = at ? (const char *)memchr(at, '/', n - (size_t)(at - p)) : nullptr;
    if (at && slash && at - p < 96 && slash - at - 1 < 32) {
      RNetModPkg *row = &caps.mod_plan[caps.mod_plan_count++];
      memcpy(row->id, p, (size_t)(at - p));
      memcpy(row->ver, at + 1, (size_t)(slash - at - 1));
      size_t f = 0;
      const char *q = slash + 1;
      while (q < p + n && *q != ' ' && f < sizeof(row->features) - 1) row->features[f++] = *q++;
      copy_text(row->name, sizeof(row->name), row->id);
    }
    p += n + (e ? 1 : 0);
  }
  return &caps;
}

const RNetMatchCaps *room_caps() { return in_lan() ? lan_room_caps() : rnet_lobby_match_caps(); }

// ---- Mod plan and matching

void log_mod_mismatch(const RNetMatchCaps *caps, const char *expanded, const char *reason) {
  static char said[1024];
  char key[1024];
  snprintf(key, sizeof(key), "%s|%s", caps ? caps->mod_set : "", reason ? reason : "");
  if (strcmp(key, said) == 0) return;
  copy_text(said, sizeof(said), key);
  static char local[4096];
  local[0] = 0;
  if (g_mods && g_mods->effective_set) g_mods->effective_set(g_mods->user, local, sizeof(local));
  fprintf(stderr, "netplay: mod_set_mismatch (%s, %s): %s\n", rnet_lobby_is_host() ? "host" : "guest",
          in_lan() ? "lan" : "online", empty(reason) ? "(no reason)" : reason);
  fprintf(stderr, "netplay:   room mod_set field (%u bytes, %d plan rows): %s\n",
          caps ? (unsigned)strlen(caps->mod_set) : 0u, caps ? caps->mod_plan_count : 0, caps ? caps->mod_set : "");
  fprintf(stderr, "netplay:   room set expands to:\n%s", expanded ? expanded : "(unreadable)\n");
  fprintf(stderr, "netplay:   this peer's set:\n%s", local[0] ? local : "(none)\n");
}

void mod_set_sync_step() {
  if (!g_mods) return;
  if (g_hosting_lan || (!g_joined_lan && (!rnet_lobby_in_lobby() || rnet_lobby_is_host()))) {
    g_adopted_set[0] = 0;
    if (!rnet_lobby_in_lobby() && g_mods->set_cosmetic_allow) g_mods->set_cosmetic_allow(g_mods->user, nullptr);
    return;
  }
  const RNetMatchCaps *caps = room_caps();
  if (!caps) return;
  if (g_mods->set_cosmetic_allow) g_mods->set_cosmetic_allow(g_mods->user, caps->mod_cosmetic_allow);
  static char want[4096];
  if (recomp_netplay_room_want_set(caps, want, sizeof(want)) != 1 || !want[0]) return;
  char reason[160] = "";
  if (g_mods->check_set && g_mods->check_set(g_mods->user, want, reason, sizeof(reason)) == 0) {
    g_adopted_set[0] = 0;
    return;
  }
  if (strcmp(want, g_adopted_set) == 0) return;
  reason[0] = 0;
  if (g_mods->adopt_set && g_mods->adopt_set(g_mods->user, want, reason, sizeof(reason)) == 0) {
    g_adopted_set[0] = 0;
    fprintf(stderr, "netplay: matched the host's mod configuration:\n%s", want);
    if (!in_lan() && rnet_lobby_in_lobby()) rnet_lobby_set_ready(1);
    return;
  }
  copy_text(g_adopted_set, sizeof(g_adopted_set), want);
  fprintf(stderr, "netplay: cannot match the host's mod set: %s\n", reason[0] ? reason : "(no reason given)");
}

int room_mods_ready() {
  const RNetMatchCaps *caps = room_caps();
  if (!caps) return 1;
  static char want[4096];
  int rc = recomp_netplay_room_want_set(caps, want, sizeof(want));
  if (rc == 1) {
    if (g_mods && g_mods->check_set) {
      char reason[160] = "";
      if (g_mods->check_set(g_mods->user, want, reason, sizeof(reason)) == 0) return 1;
      log_mod_mismatch(caps, want, reason);
      set_error("mod_set_mismatch");
      return 0;
    }
    if (!g_mods && strcmp(want, "(none)\n") == 0) return 1;
    if (caps->mod_plan_count == 0 && !caps->mod_set[0]) return 1;
    set_error("mods_unsupported");
    return 0;
  }
  if (rc == -1) {
    log_mod_mismatch(caps, nullptr, "the room's mod set could not be read");
    set_error("mod_set_mismatch");
    return 0;
  }
  return 1;
}

void dl_queue_step() {
  if (g_dl_n <= 0) return;
  if (g_dl_next >= g_dl_n) {
    g_dl_n = g_dl_next = 0;
    return;
  }
  if (!empty(rnet_lobby_mod_in_flight())) return;
  int rc = rnet_lobby_mod_request(g_dl_id[g_dl_next], g_dl_ver[g_dl_next]);
  if (rc == -2) return;
  if (rc == 0) {
    g_dl_next++;
    fprintf(stderr, "netplay: download-all %d/%d: %s\n", g_dl_next, g_dl_n, g_dl_id[g_dl_next - 1]);
    return;
  }
  fprintf(stderr, "netplay: download-all stopped at %s\n", g_dl_id[g_dl_next]);
  g_dl_n = g_dl_next = 0;
}

int mods_can_download() {
  return g_mods && g_mods->install && !in_lan() && rnet_lobby_in_lobby() && !rnet_lobby_is_host() &&
         !empty(rnet_lobby_host_player_id());
}

// ---- Launch

void refuse_launch(uint32_t session_id, const char *code, const char *message) {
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
  mod_set_sync_step();
  if (!room_mods_ready()) {
    refuse_launch(sid, "mod_set_mismatch", "the host's mod configuration could not be matched");
    return 0;
  }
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
  int slots = asked >= 2 ? (asked < room_size() ? asked : room_size()) : 2;
  out->session_slots = slots > 8 ? 8 : slots;
  out->players = j.player_count > 0 ? j.player_count : out->session_slots;
  out->spectator = j.local_spectator;
  if (j.host_spectates) {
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
    local_seat = -1;
  }
  int seats[8], n = 0, host_seat = -1;
  bool watched = false;
  const char *host_id = rnet_lobby_host_player_id();
  const char *me = rnet_lobby_player_id();
  RNetLobbyMember m;
  for (int i = 0; rnet_lobby_member_get(i, &m); i++) {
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
  if (g_h.launch_hook) g_h.launch_hook(g_h.user, caps, out);
  return 1;
}


// ---- Pump steps

const char *lobby_url() { return g_lobby_url[0] ? g_lobby_url : rnet_lobby_default_url(); }

void account_sync() {
  static char s_url[256];
  static bool s_first = true;
  const char *url = lobby_url();
  if (empty(url) || strcmp(url, s_url) == 0) return;
  if (s_first && g_h.exe_dir_path) {
    char path[512];
    if (g_h.exe_dir_path(g_h.user, "netplay_secret", path, sizeof(path)) && path[0])
      rnet_account_set_secret_path(path);
  }
  s_first = false;
  copy_text(s_url, sizeof(s_url), url);
  rnet_account_init(url);
}

int32_t push_caps();

void host_mod_republish() {
  if (!g_mods || !g_mods->effective_set) return;
  if (!g_hosting_lan && !(!in_lan() && rnet_lobby_in_lobby() && rnet_lobby_is_host())) {
    g_published_set[0] = 0;
    return;
  }
  static char set[4096];
  set[0] = 0;
  g_mods->effective_set(g_mods->user, set, sizeof(set));
  set[sizeof(set) - 1] = 0;
  size_t n = strlen(set);
  if (n < 1 || n > 4095 || strcmp(set, g_published_set) == 0) return;
  copy_text(g_published_set, sizeof(g_published_set), set);
  fprintf(stderr, "netplay: mod configuration changed - republishing to the lobby\n");
  push_caps();
}

void desync_report_step() {
  static bool reported;
  if (!rnet_lobby_connected()) {
    reported = false;
    return;
  }
  if (reported || !g_h.last_fork) return;
  uint32_t tick = 0, mine = 0, theirs = 0;
  char where[128] = "";
  if (!g_h.last_fork(g_h.user, &tick, where, sizeof(where), &mine, &theirs)) return;
  char exempt[512] = "";
  if (g_mods && g_mods->exempted) {
    g_mods->exempted(g_mods->user, exempt, sizeof(exempt));
    exempt[sizeof(exempt) - 1] = 0;
    for (char *p = exempt; *p; p++)
      if (*p == '\n') *p = ';';
    size_t n = strlen(exempt);
    if (n && exempt[n - 1] == ';') exempt[n - 1] = 0;
  }
  RNetLobbyDesyncReport r;
  r.tick = tick;
  r.partition = where[0] ? where : "?";
  r.mine = mine;
  r.theirs = theirs;
  r.is_host = rnet_lobby_is_host();
  r.mod_exempt = exempt;
  reported = true;
  if (rnet_lobby_report_desync(&r) == 0)
    fprintf(stderr,
            "netplay: reported a state fork at tick %u (%s), local %08x vs peer %08x -- this records that the two "
            "peers DIFFERED, not who was wrong\n",
            tick, r.partition, mine, theirs);
}

int mod_offer_rows(RNetModPkg *rows, int capacity, void *) {
  if (!rows || capacity <= 0 || !g_mods || !g_mods->installed_rows) return 0;
  RecompNetplayModRow in[16];
  memset(in, 0, sizeof(in));
  int n = g_mods->installed_rows(g_mods->user, in, 16);
  if (n > 16) n = 16;
  int out = 0;
  for (int i = 0; i < n && out < capacity; i++) {
    bool seen = false;
    for (int k = 0; k < out && !seen; k++) seen = strncmp(rows[k].id, in[i].id, sizeof(rows[k].id)) == 0;
    if (seen) continue;
    RNetModPkg *r = &rows[out++];
    memset(r, 0, sizeof(*r));
    copy_text(r->id, sizeof(r->id), in[i].id);
    copy_text(r->ver, sizeof(r->ver), in[i].version);
    if (g_mods->missing_files) g_mods->missing_files(g_mods->user, r->id, r->missing_features, sizeof(r->missing_features));
    r->missing_features[sizeof(r->missing_features) - 1] = 0;
  }
  return out;
}

void reannounce_offer_on_change() {
  static int s_tick;
  static bool s_primed;
  static char s_last[4640];
  if (in_lan() || !rnet_lobby_in_lobby()) {
    s_primed = false;
    return;
  }
  if (!g_mods || !g_mods->missing_files || rnet_lobby_is_host() || rnet_lobby_local_is_spectator()) return;
  if (++s_tick % 60 != 0) return;
  RNetModPkg rows[16];
  int n = mod_offer_rows(rows, 16, nullptr);
  char sig[4640] = "";
  size_t used = 0;
  for (int i = 0; i < n; i++) {
    char part[400];
    int len = snprintf(part, sizeof(part), "%s:%s;", rows[i].id, rows[i].missing_features);
    if (len < 0 || used + (size_t)len >= 4639) break;
    memcpy(sig + used, part, (size_t)len + 1);
    used += (size_t)len;
  }
  if (s_primed && strcmp(sig, s_last) == 0) return;
  if (s_primed) fprintf(stderr, "netplay: mod files changed; re-announcing the offer\n");
  rnet_lobby_set_ready(rnet_lobby_local_ready());
  s_primed = true;
  copy_text(s_last, sizeof(s_last), sig);
}
}  // namespace

// ---- Lifecycle

namespace {

// The lobby client's transfer hooks over the mod table's.
int lobby_mod_export(const char *id, const char *version, uint8_t **blob, uint64_t *length, char *sha256_hex,
                     char *error, void *) {
  size_t size = 0;
  int ok = g_mods && g_mods->export_package &&
           g_mods->export_package(id, version, blob, &size, sha256_hex, 65, error, 192);
  *length = ok ? size : 0;
  return ok ? 1 : 0;
}

void lobby_mod_free(uint8_t *blob, void *) {
  if (g_mods && g_mods->free_blob) g_mods->free_blob(blob);
}

// The table's install reads the requested id and version from its id and
// version buffers and writes the installed ones there.
int lobby_mod_install(const uint8_t *blob, uint64_t length, const char *sha256_hex, const char *requested_id,
                      const char *requested_version, char *id_out, char *version_out, char *error, void *) {
  if (!g_mods || !g_mods->install) return 0;
  copy_text(id_out, 96, requested_id ? requested_id : "");
  copy_text(version_out, 32, requested_version ? requested_version : "");
  return g_mods->install(blob, (size_t)length, sha256_hex, id_out, 96, version_out, 32, error, 192) ? 1 : 0;
}

}  // namespace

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
  g_lobby_url[0] = g_external_ip[0] = 0;
  g_local_address_count = 0;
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
  rnet_lobby_set_mod_offer_supplier(mod_offer_rows, nullptr);
  rnet_lobby_set_relay_host_pref(1);
  rnet_lobby_set_relay_via_ice(1);
  g_force_turn = g_force_input_relay = 0;
  g_list_scope = 0;
  if (!empty(g_h.disc_fingerprint)) rnet_lobby_set_disc_fp(g_h.disc_fingerprint);
  if (g_mods && g_mods->export_package && g_mods->install) {
    rnet_lobby_set_mod_transfer_hooks(lobby_mod_export, lobby_mod_free, lobby_mod_install, g_mods->user);
    fprintf(stderr, "netplay: mod transfer hooks installed (this build can send and receive mods)\n");
  } else {
    rnet_lobby_set_mod_transfer_hooks(nullptr, nullptr, nullptr, nullptr);
    fprintf(stderr, "netplay: %s; this build cannot send or receive mods\n",
            g_mods ? "the mod runtime supplied no transfer hooks" : "built without mod support");
  }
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
  rnet_lobby_leave();
}

int recomp_netplay_host_prepare_rematch(void) {
  g_lan_start_seen = 0;
  if (g_match_chat) {
    // The match's chat link ends with the match: the host listens on the
    // room's port again and the guest re-joins it (below).
    rnet_lan_direct_host_close(&g_direct_host);
    rnet_lan_direct_guest_close(&g_direct_guest);
    g_match_chat = 0;
  }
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
  int ready = rnet_lobby_set_ready(g_h.ready_on_rematch ? 1 : 0);
  rnet_lobby_clear_launch_pending();
  memset(&g_lan_launch, 0, sizeof(g_lan_launch));
  return ready;
}

void recomp_netplay_host_begin_soft_return(RecompNetplayReturnRequest *request, int enabled) {
  recomp_netplay_host_prepare_rematch();
  if (request && enabled) {
    request->request = 1;
    if (g_resume_endpoint[0]) request->endpoint = g_resume_endpoint;
  }
}

const char *recomp_netplay_host_resume_endpoint(void) { return g_resume_endpoint; }

int recomp_netplay_host_return_info(RecompNetplayReturnInfo *out) {
  if (!out) return 0;
  memset(out, 0, sizeof(*out));
  if (!g_inited) return 0;
  if (in_lan()) {
    out->in_room = out->lan = 1;
    out->slots = 2;
    out->reopen = g_hosting_lan && !g_lan_room.password[0];
    copy_text(out->room_name, sizeof(out->room_name), g_lan_room.room_name);
    return 1;
  }
  if (!rnet_lobby_in_lobby()) return 0;
  out->in_room = 1;
  out->slots = g_lobby_max_slots >= 2 ? g_lobby_max_slots : 2;
  out->reopen = rnet_lobby_is_host() && !g_hosted_password;
  copy_text(out->room_name, sizeof(out->room_name), out->reopen ? g_hosted_name : "");
  return 1;
}

int recomp_netplay_host_chat_open(void) {
  if (!g_inited) return 0;
  if (in_lan()) return lan_chat_open() ? 1 : 0;
  return rnet_lobby_connected() && rnet_lobby_in_lobby() ? 1 : 0;
}

void recomp_netplay_host_match_pump(void) {
  if (!g_inited || !g_match_chat) return;
  // Room changes read here (a guest that leaves) wait for the room page;
  // the match keeps the room it started with.
  RNetLanLobbyRoom scratch = g_lan_room;
  RNetLanDirectChat c;
  const bool ping = ++g_match_tick % 60 == 0;
  if (g_hosting_lan && g_direct_host) {
    int rtt = -1;
    rnet_lan_direct_host_pump(g_direct_host, &scratch, &rtt);
    while (rnet_lan_direct_host_take_chat(g_direct_host, &c)) lan_chat_push(c.sender_id, c.sender_name, c.text);
    if (ping) rnet_lan_direct_host_ping(g_direct_host);
  } else if (g_joined_direct && g_direct_guest) {
    // One datagram per read; a frame takes what a few lines need.
    for (int i = 0; i < 16 && g_direct_guest; i++) {
      int rtt = -1;
      if (rnet_lan_direct_guest_pump(g_direct_guest, &scratch, &rtt) == RNET_LAN_GUEST_CLOSED) {
        // The host left or closed the room: its chat is gone.
        rnet_lan_direct_guest_close(&g_direct_guest);
        g_match_chat = 0;
      }
    }
    while (g_direct_guest && rnet_lan_direct_guest_take_chat(g_direct_guest, &c))
      lan_chat_push(c.sender_id, c.sender_name, c.text);
    if (ping && g_direct_guest) rnet_lan_direct_guest_ping(g_direct_guest);
  }
}

int recomp_netplay_host_in_lan(void) { return in_lan() ? 1 : 0; }

int recomp_netplay_host_set_runtime_error(const char *text) {
  return snprintf(g_runtime_error, sizeof(g_runtime_error), "%s", text ? text : "");
}

const char *recomp_netplay_host_runtime_error(void) { return g_runtime_error; }



int recomp_netplay_host_room_size(void) { return room_size(); }

const char *recomp_netplay_host_lan_path(void) { return lan_path(); }

// ---- Rooms

int32_t cb_create(void *, const char *room_name, char *endpoint, const char *password,
                  const RecompLauncherCSettings *settings, int32_t lan, int32_t max_slots) {
  RNetMatchCaps caps;
  default_caps(&caps, settings);
  if (!lan) {
    g_lobby_max_slots = max_slots >= 2 ? (max_slots < room_size() ? max_slots : room_size()) : 2;
    if (g_lobby_max_slots > 8) g_lobby_max_slots = 8;
    if (!endpoint) return -1;
    if (!endpoint[0]) copy_text(endpoint, 64, "0.0.0.0:7777");
    close_direct_sockets();
    rnet_lan_lobby_leave(lan_path(), 1);
    g_hosting_lan = g_joined_lan = g_joined_direct = 0;
    g_direct_rejoin = g_direct_reopen = 0;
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
  account_sync();
  rnet_account_pump();
  if (rnet_account_state() == kRNetAccountSignedIn && !empty(rnet_account_handle()) &&
      strcmp(rnet_account_handle(), display_name()) != 0)
    rnet_lobby_set_display_name(rnet_account_handle());
  rnet_lobby_pump();
  dl_queue_step();
  host_mod_republish();
  mod_set_sync_step();
  desync_report_step();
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
  bool online = !in_lan() && rnet_lobby_in_lobby();
  if (g_h.auto_ready && online && !rnet_lobby_is_host() && !rnet_lobby_local_ready()) rnet_lobby_set_ready(1);
  reannounce_offer_on_change();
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

// An online room's member as the launcher's record.
int fill_online_member(int32_t index, RecompLauncherCNetplayMember *out) {
  RNetLobbyMember row;
  memset(&row, 0, sizeof(row));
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
  if (rnet_lobby_member_mod_readiness(index, &missing_pkgs, &missing_files, out->missing_files_text,
                                      sizeof(out->missing_files_text))) {
    out->mods_known = 1;
    out->missing_mods = missing_pkgs;
    out->missing_files = missing_files;
  }
  return 1;
}

int32_t cb_member_get(void *, int32_t index, RecompLauncherCNetplayMember *out) {
  RNetLanLobbyRoom scratch;
  const RNetLanLobbyRoom *r = use_lan_members(&scratch);
  if (!out) return 0;
  memset(out, 0, sizeof(*out));
  if (!r) return in_lan() || index < 0 ? 0 : fill_online_member(index, out);
  if (index < 0 || index > 1) return 0;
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
  if (in_lan()) return -1;
  return rnet_lobby_move(from, to);
}

int32_t cb_local_ready(void *) { return in_lan() ? 1 : rnet_lobby_local_ready(); }

int32_t cb_all_ready(void *) {
  RNetLanLobbyRoom scratch;
  const RNetLanLobbyRoom *r = use_lan_members(&scratch);
  if (r) return r->guest_name[0] != 0;
  return in_lan() ? 0 : rnet_lobby_all_ready();
}

int32_t cb_set_ready(void *, int32_t ready) { return in_lan() ? 0 : rnet_lobby_set_ready(ready); }

int32_t cb_request_start(void *, const RecompLauncherCSettings *settings) {
  RNetMatchCaps caps;
  default_caps(&caps, settings);
  if (!g_hosting_lan) return rnet_lobby_request_start(&caps);
  if (!g_lan_room.guest_name[0]) return -1;
  // Each match gets a key of its own; the guest learns it with START.
  if (rnet_os_random_bytes(g_lan_room.match_key, sizeof(g_lan_room.match_key)) != 0) return -1;
  g_lan_room.match_keyed = 1;
  g_lan_room.started = 1;
  g_lan_session_last =
      recomp_netplay_next_lan_session_id(g_lan_session_last, (uint32_t)time(nullptr), (uint32_t)rnet_os_monotonic_ms());
  g_lan_room.session_id = g_lan_session_last;
  g_lan_room.session_variant = caps.session_variant;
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
      if (rc == RNET_LAN_GUEST_START) g_lan_start_seen = 1;
      // Each datagram is read once: a kick or close read here ends the
      // membership as the guest sync would.
      if (rc == RNET_LAN_GUEST_CLOSED) clear_lan_joiner();
      else if (g_lan_start_seen) arm_lan_launch();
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
  return g_lan_launch.valid || rnet_lobby_launch_pending() ? 1 : 0;
}

void cb_clear_launch_pending(void *) {
  memset(&g_lan_launch, 0, sizeof(g_lan_launch));
  rnet_lobby_clear_launch_pending();
}

int32_t cb_kick_member(void *, int32_t seat) {
  if (!in_lan()) return rnet_lobby_kick(seat);
  if (!g_hosting_lan || !g_lan_room.guest_name[0] || seat != guest_seat()) return -1;
  rnet_lan_direct_host_notify_kick(g_direct_host);
  g_lan_room.guest_name[0] = 0;
  g_lan_room.started = 0;
  publish_lan_room();
  return 0;
}

const char *cb_last_error(void *) {
  if (g_runtime_error[0]) return g_runtime_error;
  const RNetLobbyJoinInfo *j = rnet_lobby_join_info();
  return j && j->error[0] ? j->error : "";
}

void cb_clear_last_error(void *) {
  g_runtime_error[0] = 0;
  rnet_lobby_clear_last_error();
}

int32_t cb_seat_move_self(void *, int32_t to) {
  if (!in_lan()) return rnet_lobby_seat_move_self(to);
  if (!g_hosting_lan || g_lan_room.guest_name[0] || to != 1 - (g_lan_room.host_slot == 1 ? 1 : 0)) return -1;
  return lan_swap("host move_self");
}

int32_t cb_seat_swap_request(void *, int32_t target) {
  if (!in_lan()) return rnet_lobby_seat_swap_request(target);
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
  if (!in_lan()) return rnet_lobby_seat_swap_incoming(name, name_size, seat);
  if (!g_hosting_lan || !g_lan_swap_incoming) return 0;
  if (name && name_size) copy_text(name, name_size, g_lan_room.guest_name[0] ? g_lan_room.guest_name : "Player");
  if (seat) *seat = guest_seat();
  return 1;
}

int32_t cb_seat_swap_respond(void *, int32_t accept) {
  if (!in_lan()) return rnet_lobby_seat_swap_respond(accept);
  if (!g_hosting_lan || !g_lan_swap_incoming) return -1;
  g_lan_swap_incoming = 0;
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
  if (g_lan_swap_outgoing != 1) g_lan_swap_outgoing = 0;
}

int32_t cb_chat_send(void *, const char *text) {
  if (!in_lan()) return rnet_lobby_send_chat(text);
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

int32_t cb_chat_get(void *, int32_t index, RecompLauncherCNetplayChatLine *out) {
  if (!out) return 0;
  if (!in_lan()) {
    memset(out, 0, sizeof(*out));
    RNetLobbyChatLine l;
    return rnet_lobby_chat_get(index, &l) ? fill_chat_line(l, out) : 0;
  }
  if (!lan_chat_open() || index < 0 || index >= g_lan_chat_count) return 0;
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

// ---- Match settings slots

namespace {

// The LAN member view's room when it applies, else null.
const RNetLanLobbyRoom *lan_view() {
  static RNetLanLobbyRoom scratch;
  return use_lan_members(&scratch);
}

// The online caps when in a room and valid.
const RNetMatchCaps *room_online_caps() { return rnet_lobby_in_lobby() ? lobby_caps() : nullptr; }

int32_t cb_input_delay_get(void *) {
  if (in_lan()) {
    const RNetLanLobbyRoom *r = lan_view();
    if (r && r->input_delay > 1) return recomp_netplay_norm_delay(r->input_delay);
    return recomp_netplay_norm_delay(g_lobby_input_delay);
  }
  const RNetMatchCaps *c = lobby_caps();
  return recomp_netplay_norm_delay(c ? c->input_delay : g_lobby_input_delay);
}

int32_t cb_input_delay_set(void *, int32_t frames) {
  g_lobby_input_delay = recomp_netplay_norm_delay(frames);
  if (g_hosting_lan) {
    g_lan_room.input_delay = g_lobby_input_delay;
    publish_lan_room();
    if (g_direct_host && g_lan_room.guest_name[0]) rnet_lan_direct_host_notify_caps(g_direct_host, &g_lan_room);
    return 0;
  }
  if (g_joined_lan) return 0;
  if (!rnet_lobby_is_host()) return -1;
  int d = g_lobby_input_delay;
  return publish_caps_with([d](RNetMatchCaps *c) { c->input_delay = d; });
}

int32_t flag_get(int RNetMatchCaps::*field, int setting) {
  if (in_lan()) return 0;
  const RNetMatchCaps *c = lobby_caps();
  return c ? c->*field : setting;
}

int32_t flag_set(int RNetMatchCaps::*field, int *setting, int32_t flag) {
  if (in_lan()) return 0;
  if (!rnet_lobby_is_host()) return -1;
  *setting = flag ? 1 : 0;
  int v = *setting;
  return publish_caps_with([field, v](RNetMatchCaps *c) { c->*field = v; });
}

int32_t cb_force_input_relay_get(void *) { return flag_get(&RNetMatchCaps::force_input_relay, g_force_input_relay); }
int32_t cb_force_input_relay_set(void *, int32_t flag) {
  return flag_set(&RNetMatchCaps::force_input_relay, &g_force_input_relay, flag);
}
int32_t cb_force_turn_get(void *) { return flag_get(&RNetMatchCaps::force_turn, g_force_turn); }
int32_t cb_force_turn_set(void *, int32_t flag) { return flag_set(&RNetMatchCaps::force_turn, &g_force_turn, flag); }

// The game plays delay-sync whatever the room says when its mode variable
// (the configured prefix and "MODE") asks for it: the room then shows
// delay-sync and its rollback choice is refused, not offered silently.
bool delay_forced(const char **value) {
  if (empty(g_h.env_prefix)) return false;
  char name[96];
  snprintf(name, sizeof(name), "%sMODE", g_h.env_prefix);
  const char *v = getenv(name);
  if (value) *value = v;
  return v && (strcmp(v, "delay") == 0 || strcmp(v, "lockstep") == 0);
}

int32_t cb_rollback_get(void *) {
  if (delay_forced(nullptr)) return 0;
  if (in_lan()) return lan_room_caps()->rollback;
  const RNetMatchCaps *c = room_online_caps();
  return c ? c->rollback : g_lobby_rollback;
}

int32_t cb_input_prediction_get(void *) {
  if (in_lan()) return lan_room_caps()->input_prediction;
  const RNetMatchCaps *c = room_online_caps();
  return c ? c->input_prediction : recomp_netplay_norm_prediction(g_lobby_input_prediction);
}

int32_t cb_push_match_caps(void *) {
  if (g_hosting_lan) {
    g_lan_room.rollback = g_lobby_rollback ? 1 : 0;
    g_lan_room.input_prediction = recomp_netplay_norm_prediction(g_lobby_input_prediction);
    g_lan_room.mod_plan[0] = 0;
    if (g_mods && g_mods->effective_set) {
      char set[512];
      int n = g_mods->effective_set(g_mods->user, set, sizeof(set));
      if (n < 0 || n >= (int)sizeof(set)) {
        copy_text(g_lan_room.mod_plan, sizeof(g_lan_room.mod_plan), "(plan-too-large)");
      } else if (n > 0 && strcmp(set, "(none)\n") != 0) {
        copy_text(g_lan_room.mod_plan, sizeof(g_lan_room.mod_plan), set);
        for (char *p = g_lan_room.mod_plan; *p; p++)
          if (*p == '\n') *p = ';';
      }
    }
    int published = rnet_lan_lobby_publish(lan_path(), &g_lan_room) == 0 ? 0 : -1;
    if (g_direct_host) return rnet_lan_direct_host_notify_caps(g_direct_host, &g_lan_room);
    return published;
  }
  if (in_lan() || !rnet_lobby_is_host()) return 0;
  RNetMatchCaps caps;
  default_caps(&caps, nullptr);
  return rnet_lobby_set_match_caps(&caps);
}

}  // namespace

namespace {

int32_t push_caps() { return cb_push_match_caps(nullptr); }

// The rollback and prediction setters' common tail.
int32_t publish_rollback_or_prediction(bool rollback) {
  if (g_hosting_lan) {
    cb_push_match_caps(nullptr);
    return 0;
  }
  if (!rnet_lobby_in_lobby()) return 0;
  if (!rnet_lobby_is_host()) return -1;
  int r = g_lobby_rollback, p = recomp_netplay_norm_prediction(g_lobby_input_prediction);
  return publish_caps_with([=](RNetMatchCaps *c) {
    if (rollback) c->rollback = r;
    else c->input_prediction = p;
  });
}

int32_t cb_rollback_set(void *, int32_t flag) {
  const char *mode = nullptr;
  if (flag && delay_forced(&mode)) {
    if (!g_rollback_refusal_logged) {
      g_rollback_refusal_logged = true;
      fprintf(stderr, "recomp_netplay: this game plays delay-sync (%sMODE=%s); the room's rollback choice does not apply\n",
              g_h.env_prefix, mode);
    }
    return -1;
  }
  if (g_joined_lan) return -1;
  g_lobby_rollback = flag ? 1 : 0;
  return publish_rollback_or_prediction(true);
}

int32_t cb_input_prediction_set(void *, int32_t frames) {
  if (g_joined_lan) return -1;
  g_lobby_input_prediction = recomp_netplay_norm_prediction(frames);
  return publish_rollback_or_prediction(false);
}

int32_t cb_lobby_max_slots(void *) {
  if (in_lan()) return 2;
  if (!rnet_lobby_in_lobby()) return 0;
  const RNetLobbyJoinInfo *j = rnet_lobby_join_info();
  int n = j && j->max_slots >= 2 ? j->max_slots : g_lobby_max_slots < 2 ? 2 : g_lobby_max_slots;
  if (n > room_size()) n = room_size();
  return n > 8 ? 8 : n;
}

int32_t cb_session_variant_count(void *) {
  return g_h.session_variants && g_h.session_variant_count > 0 ? g_h.session_variant_count : 0;
}

const char *cb_session_variant_label(void *, int32_t index, int32_t *id) {
  if (index < 0 || index >= cb_session_variant_count(nullptr)) return nullptr;
  if (id) *id = g_h.session_variants[index].id;
  return g_h.session_variants[index].label ? g_h.session_variants[index].label : "";
}

int32_t cb_session_variant_get(void *) {
  if (in_lan()) {
    const RNetLanLobbyRoom *r = lan_view();
    return r ? r->session_variant : g_lan_room.session_variant;
  }
  const RNetMatchCaps *c = room_online_caps();
  return c ? c->session_variant : g_session_variant;
}

int32_t cb_session_variant_set(void *, int32_t id) {
  if (!variant_configured(id) || g_joined_lan || g_lan_launch.valid || (g_hosting_lan && g_lan_room.started))
    return -1;
  bool online = !in_lan() && rnet_lobby_in_lobby();
  if (online && !rnet_lobby_is_host()) return -1;
  g_session_variant = id;
  if (g_hosting_lan) {
    g_lan_room.session_variant = id;
    return publish_lan_room() ? 0 : -1;
  }
  if (!online) return 0;
  RNetMatchCaps caps;
  default_caps(&caps, nullptr);
  return rnet_lobby_set_match_caps(&caps);
}

int32_t cb_create_max_slots(void *, int32_t lan) {
  if (lan) return 2;
  int n = g_h.online_max_slots;
  if (n <= 0) return 0;
  return n < 2 ? 2 : n > 8 ? 8 : n;
}

int32_t cb_create_default_rollback(void *, int32_t slots) {
  if (g_h.rollback_default_limit <= 0) return -1;
  return slots < g_h.rollback_default_limit ? 1 : 0;
}

int32_t cb_relay_host_get(void *) {
  if (in_lan()) return 0;
  const RNetMatchCaps *c = room_online_caps();
  return c ? c->relay_host : rnet_lobby_relay_host_pref();
}

int32_t cb_relay_host_set(void *, int32_t flag) {
  rnet_lobby_set_relay_host_pref(flag ? 1 : 0);
  return online_host() && rnet_lobby_in_lobby() ? cb_push_match_caps(nullptr) : 0;
}

int32_t cb_relay_via_ice_get(void *) {
  if (in_lan() || !rnet_host_ice_available()) return 0;
  const RNetMatchCaps *c = room_online_caps();
  return c ? (c->relay_host && c->relay_via_ice ? 1 : 0) : rnet_lobby_relay_via_ice();
}

int32_t cb_relay_via_ice_set(void *, int32_t flag) {
  rnet_lobby_set_relay_via_ice(flag ? 1 : 0);
  return online_host() && rnet_lobby_in_lobby() ? cb_push_match_caps(nullptr) : 0;
}

}  // namespace

// One hub peer's state word.
void recomp_netplay_ice_state_word(int state, const char *path_kind, char *out, size_t size) {
  if (state == 4 && !empty(path_kind)) snprintf(out, size, "connected (%s)", path_kind);
  else snprintf(out, size, "%s", state == 4 ? "connected" : state == 5 ? "failed" : "connecting");
}

int recomp_netplay_relay_status_text(const RNetHostIceStatus *ice, const RNetMatchCaps *caps,
                                     const RNetHostRelayStatus *relay, const RNetLobbyMember *members, int member_count,
                                     const char *host_id, char *out, size_t size) {
  out[0] = 0;
  char word[48];
  if (ice && ice->role == 2) {
    if (ice->peers_listed <= 0) {
      snprintf(out, size, "Connecting to the host...");
      return 1;
    }
    int state = ice->rows[0].ice_state;
    recomp_netplay_ice_state_word(state, ice->rows[0].path_kind, word, sizeof(word));
    if (state == 5)
      snprintf(out, size, "Connection to the host failed. Check that your firewall allows the game, then rejoin.");
    else snprintf(out, size, "Connection to the host: %s.", word);
    return 1;
  }
  if (ice && ice->role == 1) {
    if (ice->peers_listed <= 0) {
      snprintf(out, size, "Waiting for guests to connect through you...");
      return 1;
    }
    size_t used = 0;
    int n = ice->peers_listed < RNET_HOST_ICE_PEERS ? ice->peers_listed : RNET_HOST_ICE_PEERS;
    for (int i = 0; i < n; i++) {
      recomp_netplay_ice_state_word(ice->rows[i].ice_state, ice->rows[i].path_kind, word, sizeof(word));
      char line[80];
      int len = snprintf(line, sizeof(line), "%sSeat %d: %s", i ? "\n" : "", ice->rows[i].seat + 1, word);
      if (used + (size_t)len >= size) break;
      memcpy(out + used, line, (size_t)len + 1);
      used += (size_t)len;
    }
    const char *tail =
        "\nPlay starts once every seat is connected. A seat that stays on failed can't reach you; check its firewall.";
    if (ice->peers_completed < ice->peers_listed && used + strlen(tail) < size) memcpy(out + used, tail, strlen(tail) + 1);
    return 1;
  }
  if (caps && caps->relay_host && caps->relay_via_ice) return 0;
  if (!relay || (relay->mode != 1 && relay->mode != 2)) return 0;
  if (relay->mode == 2) {
    if (relay->probing || !relay->path[0])
      snprintf(out, size, "The host carries the match. Checking you can reach %s...",
               relay->probed[0] ? relay->probed : "the host");
    else if (strcmp(relay->path, "direct") == 0)
      snprintf(out, size, "The host carries the match; you reach it directly (%s).", relay->probed);
    else
      snprintf(out, size, "The host's port did not answer (%s): the lobby server will relay this match. Retrying.",
               relay->probed);
    return 1;
  }
  int guests = 0, reachable = 0;
  for (int i = 0; i < member_count; i++) {
    if (members[i].spectator || (!empty(host_id) && strcmp(members[i].player_id, host_id) == 0)) continue;
    guests++;
    if (strcmp(members[i].path, "direct") == 0 && members[i].path_fresh) reachable++;
  }
  if (!relay->port.done)
    snprintf(out, size, "You carry the match. Opening UDP port %u (%s)...", (unsigned)relay->port.local_port,
             relay->port.stage[0] ? relay->port.stage : "starting");
  else if (relay->port.endpoint[0])
    snprintf(out, size, "You carry the match at %s (%s). Guests who can reach you: %d of %d%s", relay->port.endpoint,
             relay->port.method, reachable, guests,
             reachable < guests ? ". Any guest who cannot sends the match through the lobby server's relay." : ".");
  else snprintf(out, size, "%s", relay->port.message);
  return 1;
}

namespace {

int32_t cb_relay_status(void *, char *out, size_t size) {
  if (!out || size == 0) return 0;
  out[0] = 0;
  if (in_lan() || !rnet_lobby_in_lobby()) return 0;
  RNetHostIceStatus ice;
  memset(&ice, 0, sizeof(ice));
  bool have = rnet_lobby_host_ice_status(&ice) && ice.role != 0;
  RNetHostRelayStatus relay;
  memset(&relay, 0, sizeof(relay));
  bool relaying = rnet_lobby_host_relay_status(&relay) != 0;
  RNetLobbyMember members[kMembersMax];
  int count = 0;
  for (int i = 0; i < rnet_lobby_member_count() && count < kMembersMax; i++)
    if (rnet_lobby_member_get(i, &members[count])) count++;
  return recomp_netplay_relay_status_text(have ? &ice : nullptr, lobby_caps(), relaying ? &relay : nullptr, members,
                                          count, rnet_lobby_host_player_id(), out, size);
}

}  // namespace

// ---- Mod plan slots, launch, browser, lobby forwards

namespace {

int32_t cb_lobby_mods_count(void *) {
  const RNetMatchCaps *c = room_caps();
  return c ? c->mod_plan_count : 0;
}

int32_t cb_lobby_mods_get(void *, int32_t index, RecompLauncherCNetplayLobbyMod *out) {
  if (!out) return 0;
  memset(out, 0, sizeof(*out));
  const RNetMatchCaps *c = room_caps();
  if (!c || index < 0 || index >= c->mod_plan_count || index >= 16) return 0;
  const RNetModPkg *row = &c->mod_plan[index];
  copy_text(out->id, sizeof(out->id), row->id);
  copy_text(out->version, sizeof(out->version), row->ver);
  copy_text(out->plan_features, sizeof(out->plan_features), row->features);
  copy_text(out->name, sizeof(out->name), row->name[0] ? row->name : row->id);
  size_t id_len = strlen(row->id), used = 0;
  for (const char *p = c->mod_set; *p;) {
    const char *e = strchr(p, ';');
    size_t n = e ? (size_t)(e - p) : strlen(p);
    const char *slash = (const char *)memchr(p, '/', n);
    if (n > id_len + 1 && strncmp(p, row->id, id_len) == 0 && p[id_len] == '@' && slash) {
      size_t f = n - (size_t)(slash + 1 - p);
      if (used + f + 1 <= 191) {
        memcpy(out->set_features + used, slash + 1, f);
        used += f;
        out->set_features[used++] = '\n';
        out->set_features[used] = 0;
      }
    }
    p += n + (e ? 1 : 0);
  }
  if (g_mods && g_mods->have_package) {
    char local_name[64] = "";
    int have = g_mods->have_package(g_mods->user, row->id, nullptr, local_name, sizeof(local_name));
    if (local_name[0]) copy_text(out->name, sizeof(out->name), local_name);
    if (have <= 0) {
      copy_text(out->status, sizeof(out->status), "not installed");
    } else {
      out->installed = 1;
      char scratch[64];
      if (row->ver[0] && g_mods->have_package(g_mods->user, row->id, row->ver, scratch, sizeof(scratch)) == 0)
        snprintf(out->status, sizeof(out->status), "host runs %s; you have another version", row->ver);
    }
  } else {
    copy_text(out->status, sizeof(out->status), "this build has no mod support");
  }
  return 1;
}

int32_t cb_lobby_mods_missing(void *) {
  int missing = 0;
  RecompLauncherCNetplayLobbyMod m;
  for (int i = 0, n = cb_lobby_mods_count(nullptr); i < n; i++)
    if (cb_lobby_mods_get(nullptr, i, &m) && !m.installed) missing++;
  return missing;
}

int32_t cb_lobby_mods_can_download(void *) { return mods_can_download(); }

int32_t cb_lobby_mods_download(void *) {
  if (!mods_can_download()) return -1;
  g_dl_n = g_dl_next = 0;
  RecompLauncherCNetplayLobbyMod m;
  for (int i = 0, n = cb_lobby_mods_count(nullptr); i < n && g_dl_n < 16; i++) {
    if (!cb_lobby_mods_get(nullptr, i, &m) || m.installed) continue;
    copy_text(g_dl_id[g_dl_n], sizeof(g_dl_id[0]), m.id);
    copy_text(g_dl_ver[g_dl_n], sizeof(g_dl_ver[0]), m.version);
    g_dl_n++;
  }
  if (g_dl_n == 0) return -1;
  fprintf(stderr, "netplay: downloading all %d missing mod(s) from the host\n", g_dl_n);
  dl_queue_step();
  return 0;
}

int32_t cb_lobby_mods_download_one(void *, int32_t index) {
  RecompLauncherCNetplayLobbyMod m;
  if (!mods_can_download() || !cb_lobby_mods_get(nullptr, index, &m)) return -1;
  return rnet_lobby_mod_request(m.id, m.version);
}

int32_t cb_lobby_mods_progress_one(void *, int32_t index) {
  RecompLauncherCNetplayLobbyMod m;
  const char *flying = rnet_lobby_mod_in_flight();
  if (empty(flying) || !cb_lobby_mods_get(nullptr, index, &m) || strcmp(flying, m.id) != 0) return -1;
  return rnet_lobby_mod_progress();
}

int32_t cb_need_mods_count(void *) { return rnet_lobby_need_mods_count(); }

int32_t cb_need_mods_get(void *, int32_t index, RecompLauncherCNetplayModNeed *out) {
  const RNetModPkg *p = out ? rnet_lobby_need_mods_get(index) : nullptr;
  if (!p) return 0;
  memset(out, 0, sizeof(*out));
  copy_text(out->id, sizeof(out->id), p->id);
  copy_text(out->version, sizeof(out->version), p->ver);
  copy_text(out->name, sizeof(out->name), empty(p->name) ? p->id : p->name);
  return 1;
}

// Transfers are offered per package from the room's plan, never for a
// refused join.
int32_t cb_need_mods_can_transfer(void *) { return 0; }
void cb_mod_xfer_cancel(void *) { rnet_lobby_mod_cancel(); }
int32_t cb_mod_xfer_progress(void *) { return rnet_lobby_mod_progress(); }
int32_t cb_mod_xfer_failed(void *, char *out, size_t size) { return rnet_lobby_mod_failed(out, size); }

int32_t cb_fill_launch(void *, RecompLauncherCNetplayLaunch *out) {
  if (!out) return 0;
  bool hosts = !in_lan() && rnet_lobby_is_host();
  if (g_lan_launch.valid) {
    mod_set_sync_step();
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

// ---- Browser

const char *scope_name(int scope) { return scope == 1 ? "LAN" : scope == 2 ? "ONLINE" : "ANY"; }

// The LAN row's endpoint ("" without one); 1 when the LAN row exists.
int lan_row_endpoint(char *endpoint, size_t size) {
  endpoint[0] = 0;
  RecompLauncherCNetplayLobby row;
  if (!recomp_netplay_host_fill_lan_row(&row)) return 0;
  copy_text(endpoint, size, strncmp(row.lobby_id, "lan:", 4) == 0 ? row.lobby_id + 4 : row.lobby_id);
  return 1;
}

int beacon_count(const char *excluded) {
  int n = 0;
  while (recomp_netplay_host_fill_beacon_row(n, excluded, nullptr)) n++;
  return n;
}

bool list_debug() {
  static int enabled = -1;
  if (enabled < 0) {
    const char *v = getenv("RECOMP_NETPLAY_LIST_DEBUG");
    if (empty(v)) v = getenv("QUILLFEN_LOBBY_LIST_DEBUG");
    enabled = !empty(v) && v[0] != '0';
  }
  return enabled == 1;
}

int32_t cb_list_count(void *) {
  char ep[64] = "";
  int lan = g_list_scope != 2 ? lan_row_endpoint(ep, sizeof(ep)) : 0;
  int remote = g_list_scope != 1 ? rnet_lobby_list_count() : 0;
  int beacons = g_list_scope != 2 ? beacon_count(ep) : 0;
  if (list_debug()) {
    static int last_scope = -1, last_remote = -1, last_lan = -1, last_beacon = -1;
    int all_remote = rnet_lobby_list_count(), all_beacons = beacon_count(ep);
    if (last_scope != g_list_scope || last_remote != all_remote || last_lan != lan || last_beacon != all_beacons) {
      fprintf(stderr, "[lobby-list] scope=%s server_rows=%d local_registry=%d lan_beacons=%d version=\"%s\" strict=%d\n",
              scope_name(g_list_scope), all_remote, lan, all_beacons, game_version(),
              rnet_lobby_version_filter_strict());
      last_scope = g_list_scope;
      last_remote = all_remote;
      last_lan = lan;
      last_beacon = all_beacons;
    }
  }
  if (g_list_scope == 1) return lan + beacons;
  if (g_list_scope == 2) return remote;
  return remote + lan + beacons;
}

int32_t cb_list_get(void *, int32_t index, RecompLauncherCNetplayLobby *out) {
  if (!out || index < 0) return 0;
  int remote = 0;
  if (g_list_scope != 1) {
    remote = rnet_lobby_list_count();
    if (index < remote) {
      RNetLobbyRoom r;
      if (!rnet_lobby_list_get(index, &r)) return 0;
      memset(out, 0, sizeof(*out));
      copy_text(out->lobby_id, sizeof(out->lobby_id), r.lobby_id);
      copy_text(out->display_name, sizeof(out->display_name), r.name);
      copy_text(out->game_name, sizeof(out->game_name), r.game_name);
      copy_text(out->game_version, sizeof(out->game_version), r.game_version);
      out->player_count = r.player_count;
      out->max_players = r.max_slots;
      out->has_password = r.has_password;
      int measured = 0;
      out->latency_ms = rnet_lobby_list_latency_ms(index, &measured);
      copy_text(out->country, sizeof(out->country), r.host_country);
      out->allow_spectators = r.allow_spectators;
      out->max_spectators = r.max_spectators;
      out->spectator_count = r.spectator_count;
      out->latency_approximate = out->latency_ms >= 0 && measured ? 1 : 0;
      out->in_match = r.live;
      return 1;
    }
    if (g_list_scope == 2) return 0;
  }
  int at = index - remote;
  char ep[64];
  if (lan_row_endpoint(ep, sizeof(ep))) {
    if (at == 0) return recomp_netplay_host_fill_lan_row(out);
    return recomp_netplay_host_fill_beacon_row(at - 1, ep, out);
  }
  return recomp_netplay_host_fill_beacon_row(at, nullptr, out);
}

int32_t cb_list_scope_set(void *, int32_t scope) {
  g_list_scope = scope == 1 || scope == 2 ? scope : 0;
  return 0;
}

// ---- Lobby connection, names and addresses

const char *cb_default_url(void *) { return g_lobby_url[0] ? g_lobby_url : rnet_lobby_default_url(); }

int32_t cb_set_url(void *, const char *url) {
  const char *u = empty(url) ? rnet_lobby_default_url() : url;
  return snprintf(g_lobby_url, sizeof(g_lobby_url), "%s", u ? u : "");
}

int32_t cb_connect(void *) {
  rnet_lobby_set_game_identity(game_id(), game_version());
  int rc = rnet_lobby_connect(cb_default_url(nullptr));
  rnet_lobby_set_game_identity(game_id(), game_version());
  return rc;
}

int32_t cb_connected(void *) { return rnet_lobby_connected(); }

void cb_set_player_name(void *, const char *name) {
  if (!name) {
    rnet_lobby_set_display_name("Player");
    return;
  }
  rnet_lobby_set_display_name(name[0] ? name : "Player");
  if (name[0] && g_h.name_store) g_h.name_store(g_h.user, name);
}

const char *cb_player_name(void *) {
  static char loaded[64];
  if (!empty(display_name())) return display_name();
  if (g_h.name_load && g_h.name_load(g_h.user, loaded, sizeof(loaded)) > 0 && loaded[0]) return loaded;
  return display_name();
}

void cb_request_list(void *) { rnet_lobby_request_list(); }

int32_t cb_local_ip(void *, char *out, size_t size) {
  if (!out || size == 0) return 0;
  out[0] = 0;
  RNetIpv4Candidate rows[16];
  if (rnet_ipv4_enumerate(rows, 16) <= 0) return 0;
  copy_text(out, size, rows[0].address);
  return 1;
}

int32_t cb_external_ip(void *, char *out, size_t size) {
  char *cached = g_external_ip;
  if (!out || size == 0) return 0;
  if (!cached[0]) {
    RNetExternalIpv4Config c;
    memset(&c, 0, sizeof(c));
    c.timeout_ms = 900;
    char found[64];
    if (rnet_external_ipv4_discover(&c, found, sizeof(found)) == 0 && found[0])
      copy_text(cached, sizeof(g_external_ip), found);
  }
  if (!cached[0]) {
    copy_text(out, size, "Unavailable");
    return 0;
  }
  copy_text(out, size, cached);
  return 1;
}

int32_t cb_local_address_get(void *, int32_t index, RecompLauncherCNetplayAddress *out) {
  RNetIpv4Candidate *rows = g_local_addresses;
  int &count = g_local_address_count;
  if (index == 0) {
    count = rnet_ipv4_enumerate(rows, 16);
    if (count < 0) count = 0;
  }
  if (!out || index < 0 || index >= count) return 0;
  memset(out, 0, sizeof(*out));
  copy_text(out->address, sizeof(out->address), rows[index].address);
  copy_text(out->ifname, sizeof(out->ifname), rows[index].ifname);
  return 1;
}

int32_t cb_connecting(void *) { return rnet_lobby_connected() && !rnet_lobby_ready() ? 1 : 0; }

int32_t cb_allow_spectators_get(void *) { return rnet_lobby_allow_spectators_pref(); }
int32_t cb_allow_spectators_set(void *, int32_t flag) {
  if (in_lan()) return -1;
  rnet_lobby_set_allow_spectators(flag);
  return 0;
}
int32_t cb_lobby_allow_spectators(void *) { return in_lan() ? 0 : rnet_lobby_allow_spectators(); }
int32_t cb_lobby_max_spectators(void *) { return in_lan() ? 0 : rnet_lobby_max_spectators(); }
int32_t cb_lobby_spectator_count(void *) { return in_lan() ? 0 : rnet_lobby_spectator_count(); }
int32_t cb_local_is_spectator(void *) { return in_lan() ? 0 : rnet_lobby_local_is_spectator(); }
int32_t cb_spectator_slot(void *, int32_t index) { return in_lan() ? -1 : rnet_lobby_spectator_slot(index); }

int32_t cb_online_count(void *) { return rnet_lobby_connected() ? rnet_lobby_online_count() : 0; }

int32_t cb_online_get(void *, int32_t index, RecompLauncherCNetplayOnlinePlayer *out) {
  RNetLobbyOnlinePlayer p;
  if (!out || index < 0 || !rnet_lobby_online_get(index, &p)) return 0;
  memset(out, 0, sizeof(*out));
  copy_text(out->name, sizeof(out->name), p.display_name);
  copy_text(out->account, sizeof(out->account), p.account);
  copy_text(out->country, sizeof(out->country), p.country);
  copy_text(out->lobby_name, sizeof(out->lobby_name), p.lobby_name);
  out->in_lobby = p.lobby_id[0] != 0;
  out->hosting = p.hosting;
  const char *me = rnet_lobby_player_id();
  out->is_self = p.tag[0] && me && strncmp(me, p.tag, strlen(p.tag)) == 0;
  return 1;
}

int32_t cb_server_chat_send(void *, const char *text) {
  if (in_lan() || !rnet_lobby_connected()) return -1;
  return rnet_lobby_send_server_chat(text);
}

int32_t cb_server_chat_count(void *) { return in_lan() ? 0 : rnet_lobby_server_chat_count(); }

int32_t cb_server_chat_get(void *, int32_t index, RecompLauncherCNetplayChatLine *out) {
  RNetLobbyChatLine l;
  if (!out || !rnet_lobby_server_chat_get(index, &l)) return 0;
  memset(out, 0, sizeof(*out));
  return fill_chat_line(l, out);
}

int32_t cb_name_rejected(void *, const char *name) {
  if (empty(name)) return 0;
  char scratch[256];
  return rnet_chat_filter_copy(name, scratch, sizeof(scratch)) > 0 ? 1 : 0;
}

int32_t cb_chat_report(void *, const char *const *ids, int32_t count, const char *reason, const char *note) {
  return rnet_lobby_report_chat(ids, count, reason, note);
}

int32_t cb_automatch_available(void *) {
  if (rnet_lobby_connected() && !rnet_lobby_automatch_available()) rnet_lobby_automatch_request_rulesets();
  return rnet_lobby_automatch_available();
}

int32_t cb_automatch_ruleset_count(void *) { return rnet_lobby_automatch_ruleset_count(); }

int32_t cb_automatch_ruleset_get(void *, int32_t index, RecompLauncherCNetplayRuleset *out) {
  RNetAutomatchRuleset r;
  if (!out || !rnet_lobby_automatch_ruleset_get(index, &r)) return 0;
  memset(out, 0, sizeof(*out));
  copy_text(out->id, sizeof(out->id), r.id);
  copy_text(out->label, sizeof(out->label), r.label);
  copy_text(out->caps_summary, sizeof(out->caps_summary), r.caps_summary);
  copy_text(out->game_version, sizeof(out->game_version), r.game_version);
  out->players = 2;
  return 1;
}

int32_t cb_automatch_queue(void *, const char *ruleset_id) {
  // The queue's cosmetic allow list: the named ruleset, else the first.
  char allow[512] = "";
  RNetAutomatchRuleset r;
  for (int i = 0, n = rnet_lobby_automatch_ruleset_count(); i < n; i++) {
    if (!rnet_lobby_automatch_ruleset_get(i, &r)) continue;
    if (!empty(ruleset_id) && strcmp(r.id, ruleset_id) != 0) continue;
    copy_text(allow, sizeof(allow), r.caps.mod_cosmetic_allow);
    break;
  }
  char text[160];
  if (g_mods) {
    if (g_mods->set_cosmetic_allow) g_mods->set_cosmetic_allow(g_mods->user, allow);
    char bad[512] = "";
    if (g_mods->unapproved && g_mods->unapproved(g_mods->user, bad, sizeof(bad)) > 0 && bad[0]) {
      bad[strcspn(bad, "\n")] = 0;
      snprintf(text, sizeof(text), "%s is not on this queue's approved list", bad);
      rnet_lobby_automatch_refuse_local(text);
      return -1;
    }
  }
  if (g_h.mods_enabled) {
    char reason[160] = "";
    if (g_h.mods_enabled(g_h.user, ruleset_id ? ruleset_id : "", reason, sizeof(reason)) != 0) {
      reason[sizeof(reason) - 1] = 0;
      rnet_lobby_automatch_refuse_local(reason[0] ? reason : "Turn off sim-affecting mods to queue");
      return -1;
    }
  }
  char exempt[768] = "";
  if (g_mods && g_mods->exempted) {
    int n = g_mods->exempted(g_mods->user, exempt, sizeof(exempt));
    exempt[sizeof(exempt) - 1] = 0;
    if (n >= (int)sizeof(exempt)) {
      rnet_lobby_automatch_refuse_local("too many mod exemptions to declare to the server");
      return -1;
    }
  }
  return rnet_lobby_automatch_queue(ruleset_id ? ruleset_id : "", 0, exempt) == 0 ? 0 : -1;
}

int32_t cb_automatch_cancel(void *) { return rnet_lobby_automatch_cancel(); }
int32_t cb_automatch_state(void *) { return rnet_lobby_automatch_state(); }
int32_t cb_automatch_queued_secs(void *) { return rnet_lobby_automatch_queued_secs(); }
int32_t cb_automatch_pool(void *) { return rnet_lobby_automatch_pool(); }

int32_t cb_automatch_found_get(void *, RecompLauncherCNetplayMatchFound *out) {
  RNetAutomatchOffer o;
  if (!out || !rnet_lobby_automatch_found_get(&o)) return 0;
  memset(out, 0, sizeof(*out));
  copy_text(out->opponent, sizeof(out->opponent), o.opponent);
  copy_text(out->opponent_country, sizeof(out->opponent_country), o.opponent_country);
  copy_text(out->ruleset_label, sizeof(out->ruleset_label), o.ruleset_label);
  out->est_rtt_ms = o.est_rtt_ms > 0 ? o.est_rtt_ms : -1;
  out->accept_secs_left = o.accept_secs_left;
  return 1;
}

int32_t cb_automatch_accept(void *, int32_t accept) { return rnet_lobby_automatch_accept(accept); }
const char *cb_automatch_error(void *) { return rnet_lobby_automatch_error(); }

int32_t cb_set_blocks(void *, const char *accounts) { return rnet_lobby_set_blocks(accounts); }

int32_t cb_account_available(void *) { return rnet_account_available(); }
int32_t cb_account_login_begin(void *) { return rnet_account_login_begin(); }
int32_t cb_account_state(void *) { return rnet_account_state(); }
const char *cb_account_handle(void *) { return rnet_account_handle(); }
const char *cb_account_username(void *) { return rnet_account_username(); }
const char *cb_account_error(void *) { return rnet_account_error(); }
int32_t cb_account_sign_out(void *) { return rnet_account_sign_out(); }
int32_t cb_account_set_handle(void *, const char *handle) { return rnet_account_set_handle(handle); }

void cb_local_launch_gate_set(void *, int32_t ready) { rnet_lobby_set_launch_blocked(!ready); }
int32_t cb_room_match_live(void *) { return in_lan() ? 0 : rnet_lobby_match_live(); }

const RecompLauncherCNetplayCallbacks g_callbacks = {
    nullptr,
    cb_default_url,
    cb_set_url,
    cb_connect,
    cb_connected,
    cb_pump,
    cb_set_player_name,
    cb_player_name,
    cb_request_list,
    cb_list_count,
    cb_list_get,
    cb_local_ip,
    cb_external_ip,
    cb_create,
    cb_join,
    cb_leave,
    cb_in_lobby,
    cb_is_host,
    cb_member_count,
    cb_member_get,
    cb_move_member,
    cb_local_ready,
    cb_all_ready,
    cb_set_ready,
    cb_request_start,
    cb_launch_pending,
    cb_clear_launch_pending,
    cb_fill_launch,
    cb_local_address_get,
    cb_kick_member,
    cb_last_error,
    cb_clear_last_error,
    cb_input_delay_get,
    cb_input_delay_set,
    cb_force_input_relay_get,
    cb_force_input_relay_set,
    cb_lobby_max_slots,
    cb_force_turn_get,
    cb_force_turn_set,
    cb_rollback_get,
    cb_rollback_set,
    cb_input_prediction_get,
    cb_input_prediction_set,
    nullptr,
    nullptr,
    cb_connecting,
    cb_need_mods_count,
    cb_need_mods_get,
    cb_need_mods_can_transfer,
    nullptr,
    cb_mod_xfer_cancel,
    cb_mod_xfer_progress,
    cb_mod_xfer_failed,
    nullptr,
    nullptr,
    nullptr,
    cb_push_match_caps,
    cb_lobby_mods_count,
    cb_lobby_mods_get,
    cb_lobby_mods_missing,
    cb_lobby_mods_download,
    cb_lobby_mods_can_download,
    cb_lobby_mods_download_one,
    cb_lobby_mods_progress_one,
    cb_seat_move_self,
    cb_seat_swap_request,
    cb_seat_swap_incoming,
    cb_seat_swap_respond,
    cb_seat_swap_outgoing,
    cb_seat_swap_clear,
    cb_allow_spectators_get,
    cb_allow_spectators_set,
    cb_lobby_allow_spectators,
    cb_lobby_max_spectators,
    cb_lobby_spectator_count,
    cb_local_is_spectator,
    cb_spectator_slot,
    nullptr,
    nullptr,
    nullptr,
    cb_chat_send,
    cb_chat_count,
    cb_chat_get,
    nullptr,
    cb_online_count,
    cb_online_get,
    cb_server_chat_send,
    cb_server_chat_count,
    cb_server_chat_get,
    cb_name_rejected,
    cb_account_available,
    cb_account_login_begin,
    cb_account_state,
    cb_account_handle,
    cb_account_username,
    cb_account_error,
    cb_account_sign_out,
    cb_account_set_handle,
    cb_chat_report,
    cb_set_blocks,
    cb_list_scope_set,
    cb_automatch_available,
    cb_automatch_ruleset_count,
    cb_automatch_ruleset_get,
    cb_automatch_queue,
    cb_automatch_cancel,
    cb_automatch_state,
    cb_automatch_queued_secs,
    cb_automatch_pool,
    cb_automatch_found_get,
    cb_automatch_accept,
    cb_automatch_error,
    cb_session_variant_count,
    cb_session_variant_label,
    cb_session_variant_get,
    cb_session_variant_set,
    cb_create_max_slots,
    cb_create_default_rollback,
    nullptr,
    cb_relay_host_get,
    cb_relay_host_set,
    cb_relay_status,
    cb_local_launch_gate_set,
    cb_relay_via_ice_get,
    cb_relay_via_ice_set,
    cb_room_match_live,
};

}  // namespace

const RecompLauncherCNetplayCallbacks *recomp_netplay_host_callbacks(void) {
  return g_inited ? &g_callbacks : nullptr;
}

// ---- Scripted self-test

namespace {

void auto_log(const char *role, const char *stage) {
  fprintf(stderr, "[netplay selftest] role=%s stage=%s members=%d ready=%d in_lobby=%d error=%s\n", role, stage,
          rnet_lobby_member_count(), rnet_lobby_all_ready(), rnet_lobby_in_lobby(),
          g_inited ? cb_last_error(nullptr) : "");
}

int auto_fail(const char *role, const char *stage, int code) {
  auto_log(role, stage);
  return code;
}

}  // namespace

int recomp_netplay_host_auto_launch(const char *role, const char *player_name, const char *lobby_name, int timeout_ms,
                                    RecompLauncherCNetplayLaunch *out) {
  if (!g_inited || !role || !lobby_name || !lobby_name[0] || !out) return -1;
  bool host = strcmp(role, "host") == 0;
  if (!host && strcmp(role, "guest") != 0) return -1;
  uint64_t deadline = rnet_os_monotonic_ms() + (uint64_t)(timeout_ms >= 1000 ? timeout_ms : 60000);
  RecompLauncherCSettings settings;
  memset(&settings, 0, sizeof(settings));
  memset(out, 0, sizeof(*out));
  cb_set_player_name(nullptr, !empty(player_name) ? player_name : host ? "HostTest" : "GuestTest");
  if (cb_connect(nullptr) != 0) return auto_fail(role, "connect_failed", -2);
  while (empty(rnet_lobby_player_id())) {
    cb_pump(nullptr);
    if (!cb_connected(nullptr)) return auto_fail(role, "handshake_disconnected", -3);
    if (rnet_os_monotonic_ms() >= deadline) return auto_fail(role, "welcome_timeout", -4);
    rnet_os_sleep_micros(10000);
  }
  auto_log(role, "connected");
  if (host) {
    char endpoint[64] = "0.0.0.0:7777";
    if (cb_create(nullptr, lobby_name, endpoint, nullptr, &settings, 0, 2) != 0)
      return auto_fail(role, "create_failed", -5);
  }
  bool join_sent = false, ready_sent = false, start_sent = false;
  uint64_t next_list = 0;
  while (!cb_launch_pending(nullptr)) {
    cb_pump(nullptr);
    if (!cb_connected(nullptr)) return auto_fail(role, "lobby_disconnected", -6);
    if (!host && !join_sent) {
      uint64_t now = rnet_os_monotonic_ms();
      if (now >= next_list) {
        cb_request_list(nullptr);
        next_list = now + 500;
      }
      RecompLauncherCNetplayLobby row;
      for (int i = 0, n = cb_list_count(nullptr); i < n; i++) {
        if (!cb_list_get(nullptr, i, &row)) continue;
        if (strcmp(row.display_name, lobby_name) != 0 || strcmp(row.game_name, game_id()) != 0) continue;
        if (cb_join(nullptr, row.lobby_id, "", "") != 0) return auto_fail(role, "join_failed", -7);
        auto_log(role, "join_sent");
        join_sent = true;
        break;
      }
    }
    if (host && !ready_sent && cb_in_lobby(nullptr) && cb_member_count(nullptr) > 1) {
      if (cb_set_ready(nullptr, 1) != 0) return auto_fail(role, "ready_failed", -8);
      auto_log(role, "ready_sent");
      ready_sent = true;
    }
    if (host && ready_sent && !start_sent && cb_all_ready(nullptr)) {
      if (cb_request_start(nullptr, &settings) != 0) return auto_fail(role, "start_failed", -9);
      auto_log(role, "start_sent");
      start_sent = true;
    }
    if (rnet_os_monotonic_ms() >= deadline) return auto_fail(role, "launch_timeout", -10);
    rnet_os_sleep_micros(10000);
  }
  if (!cb_fill_launch(nullptr, out)) return auto_fail(role, "invalid_launch", -11);
  fprintf(stderr, "[netplay selftest] role=%s stage=launch slot=%d session=%u bind=%s peer=%s\n", role,
          out->local_slot, out->session_id, out->bind_endpoint, out->peer_endpoint);
  return 0;
}
