// The netplay host layer's state, lifecycle, pump and the launcher's
// callback table; the passage between matches and the scripted self-test.
#include "netplay/recomp_netplay_host.h"

#include <cstdio>
#include <cstring>

#include "host/util.h"
#include "netplay/recomp_netplay_host_internal.h"
#include "netplay/rnet_auth.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_lan_beacon.h"
#include "netplay/rnet_lan_direct.h"
#include "netplay/rnet_lan_lobby.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"

using namespace netplay_host;

namespace {

// Set as the last step of a successful init and cleared by shutdown; while it is false the
// callback table is withheld and the match pump does nothing.
bool g_inited;
// Counts match pump calls while the match chat is up; every 60th one sends a ping.
int g_match_tick;

// Ping counters of cb_pump, one for the host's link and one for the guest's; each 60th count sends
// a ping.
int g_pump_tick, g_pump_gtick;

}  // namespace

namespace netplay_host {

// A shallow copy of the caller's configuration: whatever its pointers refer to is still the
// caller's and has to outlive this layer's use of it.
RecompNetplayHostConfig g_h;
const RecompNetplayModHooks *g_mods;

// The room role. Leaving tests hosting first, then direct, then plain LAN, so a direct guest that
// also has g_joined_lan set still takes the direct branch.
int g_hosting_lan, g_joined_lan, g_joined_direct;
RNetLanLobbyRoom g_lan_room;
RNetLanDirectHost *g_direct_host;
RNetLanDirectGuest *g_direct_guest;
char g_direct_peer_endpoint[64];
char g_direct_password[64];
char g_direct_bind[64];
// Last measured round trip to the guest in milliseconds; -1 until there is one, and again when a
// rematch empties the guest's seat.
int g_lan_guest_rtt_ms = -1;
RNetLanBeacon *g_beacon_listen;
int g_lan_swap_incoming;
// Answer to this player's own seat swap request: the pump stores 2 when the host accepted and -1
// when it refused.
int g_lan_swap_outgoing;
LanChatLine g_lan_chat[kChatLines];
int g_lan_chat_head, g_lan_chat_count;

// The LAN match carries the room's chat on the Direct IP link: the host
// moved it off the room's port at the start, the guest followed.
int g_match_chat;

// Set while the host still has to listen on the room's port again after a match; the time below is
// when the next attempt is due, 0 meaning at once.
int g_direct_reopen;
uint64_t g_direct_reopen_next_ms;
bool g_direct_reopen_said;
// Set while a guest is re-joining its host after a match. The pump sends no pings meanwhile, and
// the deadline is on the monotonic clock.
int g_direct_rejoin;
uint64_t g_direct_rejoin_deadline_ms;

RecompLauncherCNetplayLaunch g_lan_launch;
int g_lan_start_seen;
uint32_t g_lan_session_last;

int g_lobby_input_delay = 6;
// Init puts this and the input prediction setting back to the values given here.
int g_lobby_rollback = 1;
int g_lobby_input_prediction = 0;
int g_session_variant;
int g_force_turn, g_force_input_relay;
int g_lobby_max_slots;
int g_list_scope;
char g_lobby_url[256];

// The online room this player created: its name, seats and whether it
// asked for a password.
char g_hosted_name[64];
// Only whether a password was set is kept, not the password; a room that had one is not offered
// for reopening after a match.
int g_hosted_password;

char g_resume_endpoint[64];
char g_runtime_error[64];
char g_external_ip[64];
int g_local_address_count;
bool g_lan_path_resolved;

// Copies src cut to cap - 1 bytes (empty for null).
void copy_text(char *dst, size_t cap, const char *src) {
  // With a cap of 0 there is no room even for the terminator, so dst stays untouched; otherwise
  // the result is terminated. strnlen reads at most cap - 1 bytes of src. For example "hello" with
  // cap 4 gives "hel".
  if (!dst || cap == 0) return;
  size_t n = src ? strnlen(src, cap - 1) : 0;
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

// prefix and text, cut to cap - 1 bytes.
void join_text(char *dst, size_t cap, const char *prefix, const char *text) {
  // Needs a cap of at least 1, because strlen reads what the first copy wrote. That copy leaves
  // used at most cap - 1, so the second has room for its terminator: cap 8 with "lan:" and "12345"
  // gives used 4, 4 bytes left and "lan:123".
  copy_text(dst, cap, prefix);
  size_t used = strlen(dst);
  copy_text(dst + used, cap - used, text);
}
bool empty(const char *s) { return !s || !s[0]; }
// Init refuses an empty game id, so this fallback matters for calls made before a successful init.
const char *game_id() { return empty(g_h.game_id) ? "Game" : g_h.game_id; }
const char *game_version() { return empty(g_h.game_version) ? "0.0.0" : g_h.game_version; }
const char *display_name() { return rnet_lobby_display_name(); }
bool in_lan() { return g_hosting_lan || g_joined_lan; }

// The online limit wins over the general player count, and 2 stands in when neither is positive.
// The result is held to 2 through 8: limits 0 and 4 give 4, a limit of 12 gives 8, a limit of 1
// gives 2.
int room_size() {
  int n = g_h.online_max_slots > 0 ? g_h.online_max_slots : g_h.max_players > 0 ? g_h.max_players : 2;
  return n < 3 ? 2 : n > 8 ? 8 : n;
}

}  // namespace netplay_host

// ---- Pump steps

namespace {

const char *lobby_url() { return g_lobby_url[0] ? g_lobby_url : rnet_lobby_default_url(); }

// Runs on every pump but acts only when the lobby address differs from the one last used, so the
// account client is initialised once per address and again after a change.
void account_sync() {
  static char s_url[256];
  static bool s_first = true;
  const char *url = lobby_url();
  if (empty(url) || strcmp(url, s_url) == 0) return;
  if (s_first && g_h.exe_dir_path) {
    char path[512];
    // The secret's path has to be set before the first rnet_account_init below. It is asked for
    // once; later address changes keep it.
    if (g_h.exe_dir_path(g_h.user, "netplay_secret", path, sizeof(path)) && path[0])
      rnet_account_set_secret_path(path);
  }
  s_first = false;
  copy_text(s_url, sizeof(s_url), url);
  rnet_account_init(url);
}

// Sends at most one fork report per lobby connection. The flag falls when the connection is seen
// to be down, so a fork still on record after a reconnect is reported again.
void desync_report_step() {
  static bool reported;
  if (!rnet_lobby_connected()) {
    reported = false;
    return;
  }
  if (reported || !g_h.last_fork) return;
  uint32_t tick = 0, mine = 0, theirs = 0;
  char where[128] = "";
  // Zero means no fork is known yet; the question is put again at the next pump.
  if (!g_h.last_fork(g_h.user, &tick, where, sizeof(where), &mine, &theirs)) return;
  char exempt[512] = "";
  if (g_mods && g_mods->exempted) {
    g_mods->exempted(g_mods->user, exempt, sizeof(exempt));
    // Terminates the text even if the hook filled the whole buffer, since the loop and strlen
    // below run to the terminator.
    exempt[sizeof(exempt) - 1] = 0;
    for (char *p = exempt; *p; p++)
      if (*p == '\n') *p = ';';
    // The list has become one line with ';' between items, and a trailing separator is dropped:
    // "a\nb\n" turns into "a;b".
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
  // Set before sending, so a report that fails is not tried again on every pump.
  reported = true;
  if (rnet_lobby_report_desync(&r) == 0)
    fprintf(stderr,
            "netplay: reported a state fork at tick %u (%s), local %08x vs peer %08x -- this records that the two "
            "peers DIFFERED, not who was wrong\n",
            tick, r.partition, mine, theirs);
}

}  // namespace


// ---- Lifecycle

namespace {

// The lobby client's transfer hooks over the mod table's.
int lobby_mod_export(const char *id, const char *version, uint8_t **blob, uint64_t *length, char *sha256_hex,
                     char *error, void *) {
  // The hook counts in size_t and the lobby client in uint64_t, so the length passes through a
  // local instead of a cast pointer.
  size_t size = 0;
  // The lobby client's signature carries no buffer sizes, so they are fixed here: 65 is the 64 hex
  // digits of a SHA-256 plus the terminator, and 192 is the error text. Both have to agree with
  // the buffers the lobby client passes.
  int ok = g_mods && g_mods->export_package &&
           g_mods->export_package(id, version, blob, &size, sha256_hex, 65, error, 192);
  *length = ok ? size : 0;
  return ok ? 1 : 0;
}

// The blob came from the mod table's export, so it has to go back to that table's own free
// function.
void lobby_mod_free(uint8_t *blob, void *) {
  if (g_mods && g_mods->free_blob) g_mods->free_blob(blob);
}

// The table's install reads the requested id and version from its id and
// version buffers and writes the installed ones there.
int lobby_mod_install(const uint8_t *blob, uint64_t length, const char *sha256_hex, const char *requested_id,
                      const char *requested_version, char *id_out, char *version_out, char *error, void *) {
  if (!g_mods || !g_mods->install) return 0;
  // Both buffers carry input and output, so they are filled before the call; a longer id is cut to
  // 95 characters and a longer version to 31.
  copy_text(id_out, 96, requested_id ? requested_id : "");
  copy_text(version_out, 32, requested_version ? requested_version : "");
  return g_mods->install(blob, (size_t)length, sha256_hex, id_out, 96, version_out, 32, error, 192) ? 1 : 0;
}

}  // namespace

// Checks everything on a local copy before touching any state, so a refused configuration returns
// -1 and leaves an earlier init in force. From the assignment to g_h on nothing fails, and the
// result is 0.
int recomp_netplay_host_init(const RecompNetplayHostConfig *config) {
  if (!config || empty(config->game_id)) return -1;
  RecompNetplayHostConfig copy = *config;
  const RecompNetplaySessionVariant *rows = copy.session_variant_count > 0 ? copy.session_variants : nullptr;
  bool ok = false;
  // Without variant rows the default has to be 0; with rows it has to be the id of one of them.
  // Rows 0 and 2 with a default of 1 are refused.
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
  // Fields not set below are handed over as zero.
  memset(&lc, 0, sizeof(lc));
  lc.game_name = g_h.game_id;
  lc.game_version = g_h.game_version;
  lc.platform = g_h.platform;
  // room_size reads g_h, so the configuration has to be stored before this.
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
  // Transfers are enabled only when the table can both export and install. The adapters reach the
  // table through g_mods and ignore the user pointer they are given.
  if (g_mods && g_mods->export_package && g_mods->install) {
    rnet_lobby_set_mod_transfer_hooks(lobby_mod_export, lobby_mod_free, lobby_mod_install, g_mods->user);
    fprintf(stderr, "netplay: mod transfer hooks installed (this build can send and receive mods)\n");
  } else {
    // Null hooks also replace those a previous init may have installed.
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

// Leaves the room first, while the lobby connection still exists, and drops the connection after
// that. The beacon listener and the initialised state end only with the last two steps, which a
// plain disconnect does not take.
void recomp_netplay_host_shutdown(void) {
  recomp_netplay_host_leave();
  rnet_lobby_disconnect();
  rnet_lan_beacon_close(&g_beacon_listen);
  g_inited = false;
}

// The layer stays initialised, so the callbacks remain available for connecting again.
void recomp_netplay_host_disconnect(void) {
  recomp_netplay_host_leave();
  rnet_lobby_disconnect();
}

// Ends whichever room the player is in: the LAN side according to the role, then the online lobby
// in every case. Clearing the flags and both launch records afterwards makes in_lan false and
// drops any re-join or reopen still pending.
void recomp_netplay_host_leave(void) {
  if (g_hosting_lan) {
    // The notice goes out through the direct socket, so it has to precede the close.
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
  // A rematch re-joins only while this endpoint is set; emptying it keeps a later rematch from
  // going back to a room that was left.
  g_direct_peer_endpoint[0] = 0;
  memset(&g_lan_room, 0, sizeof(g_lan_room));
  memset(&g_lan_launch, 0, sizeof(g_lan_launch));
  rnet_lobby_leave();
}

// Takes the room from a finished match back to waiting: closes the match's chat link, clears the
// started mark, lets a host listen again or a guest re-join, then resets readiness and drops the
// old launch. Returns what the lobby client's ready call returned.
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
    // Applies to a host whose socket is gone, whether closed above or earlier. The guest has to
    // join afresh, so its name, ROM digest and round trip are cleared before the room is shown
    // again.
    if (g_hosting_lan && !g_direct_host && g_lan_room.host_endpoint[0]) {
      g_lan_room.guest_name[0] = 0;
      g_lan_room.guest_rom_digest[0] = 0;
      g_lan_guest_rtt_ms = -1;
      g_direct_reopen = 1;
      g_direct_reopen_next_ms = 0;
      g_direct_reopen_said = false;
      // The first attempt is made right here. If the flag is still set afterwards the port is not
      // open yet, and the room is published at once so that it no longer lists the old guest.
      direct_reopen_step();
      if (g_direct_reopen) publish_lan_room();
    }
  }
  // A guest that lost its socket joins the remembered host again with the same password and, where
  // it had one, the same local address.
  if (g_joined_direct && !g_direct_guest && g_direct_peer_endpoint[0]) {
    const char *name = empty(display_name()) ? "Player" : display_name();
    int rc = rnet_lan_direct_guest_join_begin(g_direct_peer_endpoint, game_id(), game_version(), g_direct_password,
                                              name, g_direct_bind[0] ? g_direct_bind : nullptr, &g_direct_guest);
    // The old local address may be refused, for example when the port is still taken. A null
    // address lets the system pick a port, so only a second failure gives up the room.
    if (rc != 0 && g_direct_bind[0]) {
      fprintf(stderr, "recomp_netplay: LAN rematch: bind %s unavailable (%d); re-joining from an ephemeral port\n",
              g_direct_bind, rc);
      rc = rnet_lan_direct_guest_join_begin(g_direct_peer_endpoint, game_id(), game_version(), g_direct_password,
                                            name, nullptr, &g_direct_guest);
    }
    if (rc != 0) {
      fprintf(stderr, "recomp_netplay: LAN rematch: cannot open a socket to re-join %s (%d) -- leaving the room\n",
              Printable(g_direct_peer_endpoint).text, rc);
      set_error("lan_rejoin_failed");
      clear_lan_joiner();
    } else {
      // Opening the socket only begins the join; the flag stays up for it, and the deadline is
      // kRejoinMs from now.
      g_direct_rejoin = 1;
      g_direct_rejoin_deadline_ms = rnet_os_monotonic_ms() + kRejoinMs;
      fprintf(stderr, "recomp_netplay: LAN rematch: re-joining the host at %s\n",
              Printable(g_direct_peer_endpoint).text);
    }
  }
  // Runs for LAN rooms too; ready_on_rematch decides whether the player comes back ready or has to
  // confirm again.
  int ready = rnet_lobby_set_ready(g_h.ready_on_rematch ? 1 : 0);
  rnet_lobby_clear_launch_pending();
  // The online launch and the LAN one are both dropped, so the finished match's launch does not
  // stand as a new one.
  memset(&g_lan_launch, 0, sizeof(g_lan_launch));
  return ready;
}

// The room is prepared for a rematch even when request is null or enabled is 0; those only decide
// whether the request is filled in. Its endpoint is left alone when there is none to resume.
void recomp_netplay_host_begin_soft_return(RecompNetplayReturnRequest *request, int enabled) {
  recomp_netplay_host_prepare_rematch();
  if (request && enabled) {
    request->request = 1;
    if (g_resume_endpoint[0]) request->endpoint = g_resume_endpoint;
  }
}

const char *recomp_netplay_host_resume_endpoint(void) { return g_resume_endpoint; }

// Tells where to go after a match. The result is 1 only when the player is still in a room; on 0
// the structure is zeroed except that lan may be set, so a caller has to look at lan in that case
// as well.
int recomp_netplay_host_return_info(RecompNetplayReturnInfo *out) {
  if (!out) return 0;
  memset(out, 0, sizeof(*out));
  if (!g_inited) return 0;
  // A guest whose LAN room ended with the match (its host left) goes back to
  // the LAN page all the same.
  out->lan = g_lan_match ? 1 : 0;
  if (in_lan()) {
    out->in_room = out->lan = 1;
    out->slots = 2;
    // Only the host of a room without a password is told to reopen. The LAN room's name is given
    // to guests too, unlike the online one below, which is filled only for a reopen.
    out->reopen = g_hosting_lan && !g_lan_room.password[0];
    copy_text(out->room_name, sizeof(out->room_name), g_lan_room.room_name);
    return 1;
  }
  if (!rnet_lobby_in_lobby()) return 0;
  out->in_room = 1;
  // A slot count below 2, such as the initial 0, is reported as 2.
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

// Keeps the room's chat alive during a match, in place of the room page's pump. It works only
// while g_match_chat is set, and leaves g_lan_room and the stored round trip unchanged.
void recomp_netplay_host_match_pump(void) {
  if (!g_inited || !g_match_chat) return;
  // Room changes read here (a guest that leaves) wait for the room page;
  // the match keeps the room it started with.
  RNetLanLobbyRoom scratch = g_lan_room;
  RNetLanDirectChat c;
  // The increment comes first, so the first ping goes out on the 60th call and not on the first.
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
      // Closing clears g_direct_guest, which is why the loop and the steps after it test the
      // pointer again. With g_match_chat at 0 later calls return at the top, while the player
      // still counts as in the room.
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

// A null text clears the error. The result is the length of the full text, so 64 or more means
// that the stored copy was cut to 63 characters.
int recomp_netplay_host_set_runtime_error(const char *text) {
  return snprintf(g_runtime_error, sizeof(g_runtime_error), "%s", text ? text : "");
}

const char *recomp_netplay_host_runtime_error(void) { return g_runtime_error; }



int recomp_netplay_host_room_size(void) { return room_size(); }

const char *recomp_netplay_host_lan_path(void) { return lan_path(); }

void cb_leave(void *) { recomp_netplay_host_leave(); }

// One step of the room page, to be called repeatedly: the account and the name first, then the
// online lobby with its mods and fork report, then the LAN link and its beacons. The launcher gets
// it as a callback, and the self-test calls it directly.
void cb_pump(void *) {
  account_sync();
  rnet_account_pump();
  // A signed-in account's handle replaces the player's chosen name. The comparison keeps the name
  // from being set again on every pump.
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
    // Taking the request consumes it, so it is kept in this flag.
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
    // The room is published only when the pump reports a change, not on every call.
    if (rnet_lan_direct_host_pump(g_direct_host, &g_lan_room, &rtt)) publish_lan_room();
    note_version_refusal();
    // A negative value means that this pump brought no new measurement, so the last one stays.
    if (rtt >= 0) g_lan_guest_rtt_ms = rtt;
    if (++g_pump_tick % 60 == 0) rnet_lan_direct_host_ping(g_direct_host);
  }
  // The count is the last operand, so it stands still while a re-join is pending and pings wait
  // until that is over.
  if (g_joined_direct && g_direct_guest && !g_direct_rejoin && ++g_pump_gtick % 60 == 0)
    rnet_lan_direct_guest_ping(g_direct_guest);
  sync_lan_joiner();
  bool online = !in_lan() && rnet_lobby_in_lobby();
  // Applies to online guests only; a host and LAN players set ready themselves. It is checked on
  // every pump, so a guest that takes its ready back is made ready again.
  if (g_h.auto_ready && online && !rnet_lobby_is_host() && !rnet_lobby_local_ready()) rnet_lobby_set_ready(1);
  reannounce_offer_on_change();
}

namespace {

// Filled by position, so the order has to follow the structure's fields exactly. A null entry is a
// slot this layer leaves empty; removing one shifts everything after it, and the compiler notices
// only where the neighbouring types differ.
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
    cb_local_rom_set,
    cb_lan_announce,
};

}  // namespace

// Null before a successful init and after shutdown; the table itself is constant and stays at one
// address.
const RecompLauncherCNetplayCallbacks *recomp_netplay_host_callbacks(void) {
  return g_inited ? &g_callbacks : nullptr;
}

// ---- Scripted self-test

namespace {

void auto_log(const char *role, const char *stage) {
  fprintf(stderr, "[netplay selftest] role=%s stage=%s members=%d ready=%d in_lobby=%d error=%s\n", role, stage,
          rnet_lobby_member_count(), rnet_lobby_all_ready(), rnet_lobby_in_lobby(),
          Printable(g_inited ? cb_last_error(nullptr) : "").text);
}

// Hands the code back so that a failing step can log and return in one statement.
int auto_fail(const char *role, const char *stage, int code) {
  auto_log(role, stage);
  return code;
}

}  // namespace

// Plays one side of a two-player start without a user interface and blocks until a launch is
// ready. 0 means out is filled; -1 is a bad argument, and -2 to -11 name the step that failed. An
// empty player name gets a default, but an empty lobby name is refused.
int recomp_netplay_host_auto_launch(const char *role, const char *player_name, const char *lobby_name, int timeout_ms,
                                    RecompLauncherCNetplayLaunch *out) {
  if (!g_inited || !role || !lobby_name || !lobby_name[0] || !out) return -1;
  bool host = strcmp(role, "host") == 0;
  if (!host && strcmp(role, "guest") != 0) return -1;
  // One deadline covers the handshake and the launch together. A timeout below 1000 ms, zero and
  // negative ones included, is replaced by 60000.
  uint64_t deadline = rnet_os_monotonic_ms() + (uint64_t)(timeout_ms >= 1000 ? timeout_ms : 60000);
  RecompLauncherCSettings settings;
  memset(&settings, 0, sizeof(settings));
  memset(out, 0, sizeof(*out));
  cb_set_player_name(nullptr, !empty(player_name) ? player_name : host ? "HostTest" : "GuestTest");
  if (cb_connect(nullptr) != 0) return auto_fail(role, "connect_failed", -2);
  // The player id stays empty until the handshake is done. The loop has to pump by itself, as
  // nothing else drives the lobby client here, and sleeps 10 ms between rounds.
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
  // Zero makes the guest's first list request go out at once; later ones follow at least 500 ms
  // apart.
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
        // The room has to match in both name and game. The first match is joined, and join_sent
        // then stops further listing and joining.
        if (strcmp(row.display_name, lobby_name) != 0 || strcmp(row.game_name, game_id()) != 0) continue;
        if (cb_join(nullptr, row.lobby_id, "", "") != 0) return auto_fail(role, "join_failed", -7);
        auto_log(role, "join_sent");
        join_sent = true;
        break;
      }
    }
    // The host readies itself once someone else is in the room. The guest sends no ready here;
    // that comes from cb_pump when the configuration has auto_ready set.
    if (host && !ready_sent && cb_in_lobby(nullptr) && cb_member_count(nullptr) > 1) {
      if (cb_set_ready(nullptr, 1) != 0) return auto_fail(role, "ready_failed", -8);
      auto_log(role, "ready_sent");
      ready_sent = true;
    }
    // Start is requested once, after the host's own ready was sent and the lobby reports everyone
    // ready. Both sides then wait for the pending launch that ends the loop.
    if (host && ready_sent && !start_sent && cb_all_ready(nullptr)) {
      if (cb_request_start(nullptr, &settings) != 0) return auto_fail(role, "start_failed", -9);
      auto_log(role, "start_sent");
      start_sent = true;
    }
    if (rnet_os_monotonic_ms() >= deadline) return auto_fail(role, "launch_timeout", -10);
    rnet_os_sleep_micros(10000);
  }
  // A pending launch can still turn out unusable, so success is reported only after it has been
  // copied to out.
  if (!cb_fill_launch(nullptr, out)) return auto_fail(role, "invalid_launch", -11);
  fprintf(stderr, "[netplay selftest] role=%s stage=launch slot=%d session=%u bind=%s peer=%s\n", role,
          out->local_slot, out->session_id, Printable(out->bind_endpoint).text, Printable(out->peer_endpoint).text);
  return 0;
}
