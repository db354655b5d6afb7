// The lobby browser's rows and the lobby connection slots: server address,
// player name, addresses, spectators, online players, server chat,
// automatch and the account.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/recomp_netplay_host.h"
#include "netplay/recomp_netplay_host_internal.h"
#include "netplay/rnet_address.h"
#include "netplay/rnet_auth.h"
#include "netplay/rnet_chat_filter.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_stun.h"

using namespace netplay_host;

namespace {

// Refilled by cb_local_address_get when it is asked for index 0 and read by its calls for the
// other indexes. The number of valid entries is in g_local_address_count, and the 16 here must
// stay at least the limit given to the enumeration.
RNetIpv4Candidate g_local_addresses[16];

}  // namespace

// ---- Browser

namespace {

const char *scope_name(int scope) { return scope == 1 ? "LAN" : scope == 2 ? "ONLINE" : "ANY"; }

// The LAN row's endpoint ("" without one); 1 when the LAN row exists.
int lan_row_endpoint(char *endpoint, size_t size) {
  endpoint[0] = 0;
  RecompLauncherCNetplayLobby row;
  if (!recomp_netplay_host_fill_lan_row(&row)) return 0;
  // The "lan:" prefix is cut off, so "lan:X" gives "X", the bare form that the beacon functions
  // take as the endpoint to exclude.
  copy_text(endpoint, size, strncmp(row.lobby_id, "lan:", 4) == 0 ? row.lobby_id + 4 : row.lobby_id);
  return 1;
}

// Counts by probing: a null row only asks whether the index exists, and the first missing index
// ends the count. This relies on the listed beacon rooms being numbered from 0 without gaps.
int beacon_count(const char *excluded) {
  int n = 0;
  while (recomp_netplay_host_fill_beacon_row(n, excluded, nullptr)) n++;
  return n;
}

bool list_debug() {
  // -1 means the environment has not been read yet; afterwards the answer is fixed for the
  // process. The second variable is consulted only when the first is empty, and any value that
  // does not begin with '0' turns the log on.
  static int enabled = -1;
  if (enabled < 0) {
    const char *v = getenv("RECOMP_NETPLAY_LIST_DEBUG");
    if (empty(v)) v = getenv("QUILLFEN_LOBBY_LIST_DEBUG");
    enabled = !empty(v) && v[0] != '0';
  }
  return enabled == 1;
}

}  // namespace

namespace netplay_host {

// Counts the rows cb_list_get can serve in the current scope, so both must apply the same scopes
// and order: server rows, then the LAN row, then beacons. With 3 server rows, a LAN row and 2
// beacons the count is 6; index 3 is the LAN row, and 4 and 5 are the beacons.
int32_t cb_list_count(void *) {
  char ep[64] = "";
  int lan = g_list_scope != 2 ? lan_row_endpoint(ep, sizeof(ep)) : 0;
  int remote = g_list_scope != 1 ? rnet_lobby_list_count() : 0;
  int beacons = g_list_scope != 2 ? beacon_count(ep) : 0;
  if (list_debug()) {
    static int last_scope = -1, last_remote = -1, last_lan = -1, last_beacon = -1;
    // The log counts server rows and beacons whatever the scope is, while lan keeps its scoped
    // value and so reads 0 in the online scope.
    int all_remote = rnet_lobby_list_count(), all_beacons = beacon_count(ep);
    // A line is printed only when the scope or one of the counts differs from the last printed
    // line, so repeated calls with an unchanged list stay silent.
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
      // A server row that cannot be read gives 0 and leaves out untouched, since the clearing
      // comes after this check.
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
  // Rebases the index past the server rows. In the LAN scope remote stayed 0, so at equals index.
  // With 3 server rows, index 4 becomes 1, which is beacon 0 when a LAN row exists and beacon 1
  // when none does.
  int at = index - remote;
  char ep[64];
  // The LAN row takes the first place after the server rows, and its endpoint is excluded from the
  // beacons so that the same room is not listed twice.
  if (lan_row_endpoint(ep, sizeof(ep))) {
    if (at == 0) return recomp_netplay_host_fill_lan_row(out);
    return recomp_netplay_host_fill_beacon_row(at - 1, ep, out);
  }
  return recomp_netplay_host_fill_beacon_row(at, nullptr, out);
}

int32_t cb_list_scope_set(void *, int32_t scope) {
  // Values other than 1 (LAN) and 2 (online) fall back to 0, which lists both.
  g_list_scope = scope == 1 || scope == 2 ? scope : 0;
  return 0;
}

}  // namespace netplay_host

// ---- Lobby connection, names and addresses

namespace netplay_host {

// An address stored by cb_set_url wins over the library's default; cb_connect goes through here
// too, so a new address takes effect at the next connect.
const char *cb_default_url(void *) { return g_lobby_url[0] ? g_lobby_url : rnet_lobby_default_url(); }

int32_t cb_set_url(void *, const char *url) {
  const char *u = empty(url) ? rnet_lobby_default_url() : url;
  // An empty address stores the library default, which makes it the way to reset. The result is
  // the length of the whole text as snprintf counts it, not a 0 or 1 status.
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
  // Only a real name reaches the game's store; the "Player" placeholder used for a null or empty
  // name never overwrites the saved one.
  if (name[0] && g_h.name_store) g_h.name_store(g_h.user, name);
}

const char *cb_player_name(void *) {
  // Static because its address is returned; the next load overwrites it. The lobby client's
  // current name comes first, then the stored name, and the stored one is returned without being
  // set as the display name.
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
  // Only the first enumerated address is reported; cb_local_address_get walks through the rest.
  copy_text(out, size, rows[0].address);
  return 1;
}

int32_t cb_external_ip(void *, char *out, size_t size) {
  char *cached = g_external_ip;
  if (!out || size == 0) return 0;
  // Discovery runs within this call, with a 900 ms timeout, only while nothing is cached. A found
  // address is kept for later calls, but a failure is not, so each call after a failure tries
  // again.
  if (!cached[0]) {
    RNetExternalIpv4Config c;
    memset(&c, 0, sizeof(c));
    c.timeout_ms = 900;
    char found[64];
    if (rnet_external_ipv4_discover(&c, found, sizeof(found)) == 0 && found[0])
      copy_text(cached, sizeof(g_external_ip), found);
  }
  if (!cached[0]) {
    // The text is written even though the result is 0, so a caller can show out either way.
    copy_text(out, size, "Unavailable");
    return 0;
  }
  copy_text(out, size, cached);
  return 1;
}

int32_t cb_local_address_get(void *, int32_t index, RecompLauncherCNetplayAddress *out) {
  RNetIpv4Candidate *rows = g_local_addresses;
  int &count = g_local_address_count;
  // Index 0 takes a fresh snapshot, even with a null out, and the higher indexes read from it. A
  // caller must therefore start at 0 and go up; a failed enumeration counts as no addresses.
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

// True between the connection being up and the lobby client reporting itself ready.
int32_t cb_connecting(void *) { return rnet_lobby_connected() && !rnet_lobby_ready() ? 1 : 0; }

int32_t cb_allow_spectators_get(void *) { return rnet_lobby_allow_spectators_pref(); }
int32_t cb_allow_spectators_set(void *, int32_t flag) {
  // The spectator preference belongs to online rooms, so a change made in a LAN room is refused
  // and the stored preference stays as it is.
  if (in_lan()) return -1;
  rnet_lobby_set_allow_spectators(flag);
  return 0;
}
int32_t cb_lobby_allow_spectators(void *) { return in_lan() ? 0 : rnet_lobby_allow_spectators(); }
int32_t cb_lobby_max_spectators(void *) { return in_lan() ? 0 : rnet_lobby_max_spectators(); }
int32_t cb_lobby_spectator_count(void *) { return in_lan() ? 0 : rnet_lobby_spectator_count(); }
int32_t cb_local_is_spectator(void *) { return in_lan() ? 0 : rnet_lobby_local_is_spectator(); }
// Without a slot the answer is -1, unlike the counts and flags above, which answer 0 in a LAN
// room.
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
  // The tag is matched as a prefix of the local player id: tag "ab12" matches an id beginning
  // "ab12". The check for an empty tag matters because a comparison over zero characters would
  // mark every such player as the local one.
  out->is_self = p.tag[0] && me && strncmp(me, p.tag, strlen(p.tag)) == 0;
  return 1;
}

int32_t cb_server_chat_send(void *, const char *text) {
  // Server chat is closed to a player in a LAN room even while the lobby connection is up.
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
  // Only the filter's result counts, a positive one meaning rejection; the filtered copy in
  // scratch is thrown away.
  return rnet_chat_filter_copy(name, scratch, sizeof(scratch)) > 0 ? 1 : 0;
}

int32_t cb_chat_report(void *, const char *const *ids, int32_t count, const char *reason, const char *note) {
  return rnet_lobby_report_chat(ids, count, reason, note);
}

int32_t cb_automatch_available(void *) {
  // While connected without automatch, each call asks for the rulesets again, so polling this
  // function is what drives the request.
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

// Runs the local checks before anything is queued: approved mods, the game's own veto, then the
// size of the exemption list. Each refusal leaves its text with the lobby client through
// rnet_lobby_automatch_refuse_local and returns -1, so the queue request is not sent.
int32_t cb_automatch_queue(void *, const char *ruleset_id) {
  // The queue's cosmetic allow list: the named ruleset, else the first.
  char allow[512] = "";
  RNetAutomatchRuleset r;
  for (int i = 0, n = rnet_lobby_automatch_ruleset_count(); i < n; i++) {
    if (!rnet_lobby_automatch_ruleset_get(i, &r)) continue;
    // An empty id accepts the first readable ruleset. A named ruleset that is not in the list
    // matches nothing, and allow then stays empty.
    if (!empty(ruleset_id) && strcmp(r.id, ruleset_id) != 0) continue;
    copy_text(allow, sizeof(allow), r.caps.mod_cosmetic_allow);
    break;
  }
  char text[160];
  if (g_mods) {
    // The allow list is handed over before unapproved is asked, because the refusal below speaks
    // of this queue's list.
    if (g_mods->set_cosmetic_allow) g_mods->set_cosmetic_allow(g_mods->user, allow);
    char bad[512] = "";
    if (g_mods->unapproved && g_mods->unapproved(g_mods->user, bad, sizeof(bad)) > 0 && bad[0]) {
      // The hook may report several lines; only the first is named, so "a\nb" is shown as "a".
      bad[strcspn(bad, "\n")] = 0;
      snprintf(text, sizeof(text), "%s is not on this queue's approved list", bad);
      rnet_lobby_automatch_refuse_local(text);
      return -1;
    }
  }
  if (g_h.mods_enabled) {
    char reason[160] = "";
    // The hook is variadic, so the compiler does not check these arguments. After the user value
    // an implementation must read a const char *, a char * and a size_t, in this order; any
    // nonzero result refuses the queue.
    if (g_h.mods_enabled(g_h.user, ruleset_id ? ruleset_id : "", reason, sizeof(reason)) != 0) {
      // Ends the text even if the hook filled the whole buffer; an empty reason gets the general
      // message instead.
      reason[sizeof(reason) - 1] = 0;
      rnet_lobby_automatch_refuse_local(reason[0] ? reason : "Turn off sim-affecting mods to queue");
      return -1;
    }
  }
  char exempt[768] = "";
  if (g_mods && g_mods->exempted) {
    int n = g_mods->exempted(g_mods->user, exempt, sizeof(exempt));
    exempt[sizeof(exempt) - 1] = 0;
    // The result is taken as the length the full list needs. 767 characters still fit with the
    // terminator, while 768 means the list was cut, and the queue is refused rather than joined
    // with an incomplete declaration.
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
  // An estimate of 0 or less is passed on as -1, so a caller does not show it as a real round
  // trip.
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

// The sense is inverted: ready 0 blocks the launch and any other value releases it.
void cb_local_launch_gate_set(void *, int32_t ready) { rnet_lobby_set_launch_blocked(!ready); }

int32_t cb_local_rom_set(void *, const char *sha256_hex, char *refusal, size_t size) {
  if (refusal && size) refusal[0] = 0;
  // The last digest given, 64 hex digits and the terminator. It starts empty, so a first call with
  // a null or empty digest counts as no change and publishes nothing.
  static char s_given[65];
  const char *given = sha256_hex ? sha256_hex : "";
  if (strncmp(given, s_given, sizeof(s_given)) != 0) {
    copy_text(s_given, sizeof(s_given), given);
    // The lobby's ROM fingerprint is the chosen ROM's digest; a host
    // publishes it with the room's settings.
    rnet_lobby_set_disc_fp(given);
    // The conditional takes the whole && expression as its online branch: in a LAN room the
    // hosting flag decides, otherwise being host of an online room does. Guests never publish room
    // settings from here.
    if (in_lan() ? g_hosting_lan : rnet_lobby_in_lobby() && rnet_lobby_is_host()) push_caps();
  }
  // From here on the answer depends on the role, and it is worked out on every call, not only
  // after a change. Online the lobby client judges the ROM; a LAN host has no other ROM to match
  // and gets 0; a LAN guest is compared with the digest of the room it joined.
  if (!in_lan()) return rnet_lobby_rom_refusal(refusal, size);
  if (g_hosting_lan) return 0;
  // A Direct IP guest names its ROM to the host, which then holds the start.
  if (g_direct_guest) rnet_lan_direct_guest_set_rom_digest(g_direct_guest, rnet_lobby_disc_fp());
  return rnet_lobby_rom_compare(rnet_lobby_disc_fp(), g_lan_room.rom_digest, refusal, size);
}
int32_t cb_room_match_live(void *) { return in_lan() ? 0 : rnet_lobby_match_live(); }

}  // namespace netplay_host
