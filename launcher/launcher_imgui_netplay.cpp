/*
 * Draws the launcher's netplay pages and modals and turns what the player does there into calls on
 * the host layer's callback table. The pages and modals pass work to each other through fields of
 * LauncherModel: a button sets a flag or the view, and a later frame's drawing acts on it. The
 * lobby browser drives the rest: each frame it pumps the host layer, takes in its last error,
 * tries a pending launch and then reads the lobby list. Joining and hosting reserve a UDP port
 * first and record the room in the model on success. A few statics hold what must outlast a frame
 * but is not part of the model, such as timers and the last block list sent.
 */
#include "launcher/launcher_imgui_netplay.h"

#include <sys/stat.h>

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/atomic_file.h"
#include "host/util.h"
#include "launcher/launcher_i18n.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_chat.h"
#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_imgui_home.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_screens.h"
#include "launcher/launcher_udp_port.h"
#include "launcher/recomp_emoji.h"
#include "launcher/recomp_moderation.h"

// A relative path, so it depends on the working directory. np_save_network_settings creates the
// two directories above it before writing.
const char kNpNetworkSettingsPath[] = "saves/netplay/network settings";

static const char kConnecting[] = "Connecting to lobby server\xE2\x80\xA6";
static const char kNoGuestPort[] = "No free UDP port near 7778. Try again.";
static const char kNameRejected[] = "That name can't be used. Please pick another one.";
static const char kLobbyNameRejected[] = "That lobby name can't be used. Please rename the lobby.";
static const char kJoinVersion[] =
    "The host runs a different version of the game's LAN play. Both players need the same version.";

// Per-process state (np_netplay_screens_reset puts it back).
static bool s_network_settings_loaded;
// The block list last handed to the host layer, kept so that np_push_blocks sends a list again
// when it changes and not on each frame.
static char s_last_blocks[10496];
// Whether the previous np_push_blocks call found a connection. False makes the next connected call
// send the list even if its text is unchanged.
static bool s_was_connected;
// When the mode page first saw account state 1, in launcher_ui_now time; 0 means the wait is not
// being timed.
static double s_quiet_signin_since;
// The same kind of timer for the sign-in page, where it decides when the retry button appears.
static double s_signin_waiting_since;
// Why the last s_create_lobby call failed. The Host Lobby modal shows it at its bottom, and
// s_reopen_room moves it to the page status because no modal is open then.
static char s_host_create_status[160];
// Declared early because s_reopen_room, which comes before the definition, also creates rooms.
static void s_create_lobby(LauncherModel *m, const RecompLauncherCNetplayCallbacks *cb, int max_players);

// Clearing the loaded flag makes the next browser frame read the settings file again and repeat
// the rest of s_first_visit.
void np_netplay_screens_reset(void) {
  s_network_settings_loaded = false;
  s_last_blocks[0] = 0;
  s_was_connected = false;
  s_quiet_signin_since = s_signin_waiting_since = 0;
  s_host_create_status[0] = 0;
}

static const char *T(const char *text) { return launcher_i18n_text(text); }
static bool Empty(const char *s) { return !s || !*s; }

template <size_t N>
static void Copy(char (&dst)[N], const char *src) {
  // The array size is deduced, so this takes real arrays and not pointers. Text that does not fit
  // is cut at N-1 characters and a null source gives an empty string. The source must not overlap
  // dst, since snprintf leaves that case undefined.
  snprintf(dst, N, "%s", src ? src : "");
}

// Text fields of a row the host layer filled may run to their last byte.
template <size_t N>
static void Terminate(char (&field)[N]) {
  // Costs the last byte: a name that fills a 32-byte field with 32 characters is shown with 31. It
  // must run before the field is used as a C string.
  field[N - 1] = 0;
}

static void s_status(LauncherModel *m, const char *text) { Copy(m->netplay_status, T(text)); }

// The lobby RNET_LOBBY_URL names (it wins over the saved one); null when unset.
static const char *s_env_lobby() {
  // Read again on each call. A variable that is set but empty counts as unset.
  const char *env = getenv("RNET_LOBBY_URL");
  return Empty(env) ? nullptr : env;
}

// The gate in front of the callbacks: null when there is no model or netplay is not offered.
// Single entries of the table may be null too, which is why callers test an entry before using it.
static const RecompLauncherCNetplayCallbacks *s_table(const LauncherModel *m) {
  return m && m->netplay_offered ? m->netplay : nullptr;
}

static bool s_connected(const RecompLauncherCNetplayCallbacks *cb) {
  return cb && cb->cb_connected && cb->cb_connected(cb->user) != 0;
}

static bool s_connecting(const RecompLauncherCNetplayCallbacks *cb) {
  return cb && cb->cb_connecting && cb->cb_connecting(cb->user) != 0;
}

// The states the screens below tell apart: 1 is a sign-in being checked or waited for, 2 is signed
// in and 3 is a failure with an error text. A missing callback reads as 0, which is treated as not
// signed in.
static int s_account_state(const RecompLauncherCNetplayCallbacks *cb) {
  return cb && cb->cb_account_state ? cb->cb_account_state(cb->user) : 0;
}

static const char *s_account_text(const RecompLauncherCNetplayCallbacks *cb,
                                  const char *(*get)(void *user)) {
  // The result is never null, so callers can test its first byte directly. The text is not copied
  // here and is meant to be used within the frame.
  const char *text = cb && get ? get(cb->user) : nullptr;
  return text ? text : "";
}

// Drawn text the label hook sees as shown (filled texts included).
static void s_colored(const LauncherThemeColor &c, const char *text) {
  // The text goes through "%s" so that a percent sign in a lobby or player name is not taken as a
  // format.
  ImGui::TextColored(launcher_imgui_color(c), "%s", T(text));
}

static void s_wrapped(const LauncherThemeColor &c, const char *text, float width) {
  wrapped_text(c, T(text), width);
}

static void s_tooltip(const char *text) {
  // Refers to the item drawn just before, so the call has to follow that item directly. The flag
  // lets a greyed-out button still explain why it is disabled.
  if (!Empty(text) && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", T(text));
}

static void s_center_next() {
  const ImGuiViewport *vp = ImGui::GetMainViewport();
  // Applies to the next window begun. With the Appearing condition the window is centred when it
  // opens and can then be moved; the 0.5 pivot puts its middle, not its corner, on the centre of
  // the viewport.
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
}

// Another popup is open: opening one more would close it.
static bool s_other_popup_open() { return ImGui::IsPopupOpen(nullptr, ImGuiPopupFlags_AnyPopupId); }

// Opens the popup when its flag asks and no other popup is open (it waits
// for that one to close); true while it is drawn (the title then passes the
// label hook).
static bool s_begin_modal(const char *title, bool want, float width = 0) {
  // The flag is looked at on each frame, so whoever closes a modal must clear its flag as well as
  // call CloseCurrentPopup; otherwise the modal opens again on the next frame. When this function
  // returns true the caller owes an EndPopup, and when it returns false it must not call it.
  if (want && !ImGui::IsPopupOpen(title) && !s_other_popup_open()) ImGui::OpenPopup(title);
  s_center_next();
  if (width > 0) ImGui::SetNextWindowSize(ImVec2(width, 0));
  if (!ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return false;
  T(title);
  return true;
}

// Decimal digits only, 1..65535 (leading zeros allowed).
static bool s_port_text_ok(const char *text) {
  // The range is checked after each digit, so value cannot overflow however long the text is: it
  // is at most 65535 * 10 + 9 before the check. "70000" fails at its fifth digit, "007777" passes
  // as 7777, and "0" is turned down by the last line.
  if (Empty(text)) return false;
  long value = 0;
  for (const char *p = text; *p; p++) {
    if (*p < '0' || *p > '9') return false;
    value = value * 10 + (*p - '0');
    if (value > 65535) return false;
  }
  return value >= 1;
}

// LAN and Direct IP rooms have ids of the form "lan:host:port"; the endpoint is what follows the
// first four characters.
static bool s_is_lan_id(const char *id) { return strncmp(id, "lan:", 4) == 0; }

// Every seat taken and no spectator's place free: nobody can join.
static bool s_row_full(const RecompLauncherCNetplayLobby &row) {
  // With 2/2 players and 1/4 spectators the row is not full, because a joiner can still watch.
  // With 2/2 and spectators off it is. A row with max_players 0 never counts as full.
  const bool watch = row.allow_spectators && row.spectator_count < row.max_spectators;
  return row.max_players > 0 && row.player_count >= row.max_players && !watch;
}

// A join the room refused for its password (-2 from a LAN or Direct IP
// room, "bad_password" from the lobby server, later): the room cannot tell
// a missing password from a wrong one, but the player knows what was sent.
static void s_password_refused(LauncherModel *m, bool sent) {
  s_status(m, sent ? "Incorrect password." : "This lobby needs a password.");
}

// Asks the host layer to join a room, noting whether a password went with
// the join.
static int s_join(LauncherModel *m, const RecompLauncherCNetplayCallbacks *cb, const char *id, const char *password,
                  const char *bind) {
  // The lobby server can refuse the password after cb_join has already returned 0.
  // np_ingest_last_error then needs this flag to tell a wrong password from one that was never
  // given. Callers check that cb_join exists before coming here.
  m->join_sent_password = !Empty(password);
  return cb->cb_join(cb->user, id, password, bind);
}

// After a successful join of a row with this id and player maximum.
static void s_joined(LauncherModel *m, const char *id, int max_players) {
  // Records the room in the model: "lan:host:7777" sets lan_room and leaves "host:7777" as the
  // endpoint, while an online id leaves the endpoint empty. A player maximum below 2 is taken as
  // unknown and replaced by the limit for that kind of room.
  m->match_end_reason[0] = 0;
  const bool lan = s_is_lan_id(id);
  m->lan_room = lan;
  Copy(m->lan_room_endpoint, lan ? id + 4 : "");
  m->room_size = max_players >= 2 ? max_players : launcher_model_netplay_room_max_players(m, lan);
}

// ---- Actions

void np_connect_and_list(LauncherModel *m) {
  // The name goes to the host layer before the connect call. A connection that is up or under way
  // is left alone, so this can be called repeatedly. Setting netplay_list_requested stops the
  // browser from asking for the list again on its next frame.
  const RecompLauncherCNetplayCallbacks *cb = s_table(m);
  if (!cb) return;
  if (m->player_name[0] && cb->cb_set_player_name) cb->cb_set_player_name(cb->user, m->player_name);
  const bool connected = s_connected(cb);
  if (!connected && !s_connecting(cb) && cb->cb_connect) cb->cb_connect(cb->user);
  if (cb->cb_request_list) cb->cb_request_list(cb->user);
  m->netplay_list_requested = 1;
  if (!connected) s_status(m, kConnecting);
}

void np_refresh_lobby_list(LauncherModel *m) {
  // In LAN mode (netplay_mode 1) the scope is set and the list requested without connecting to the
  // lobby server; the other modes go through np_connect_and_list.
  if (!m) return;
  if (m->netplay_mode == 1) {
    if (const RecompLauncherCNetplayCallbacks *cb = s_table(m)) {
      // A LAN room shows the players by the names they chose, as online.
      if (m->player_name[0] && cb->cb_set_player_name) cb->cb_set_player_name(cb->user, m->player_name);
      if (cb->cb_list_scope_set) cb->cb_list_scope_set(cb->user, 1);
      if (cb->cb_request_list) cb->cb_request_list(cb->user);
    }
    m->netplay_list_requested = 1;
    m->netplay_status[0] = 0;
  } else {
    np_connect_and_list(m);
  }
  // The selection is an index into the host layer's list. After a refresh the same index may be a
  // different room, so it is dropped.
  m->netplay_selection = -1;
}

void np_refresh_host_ip(LauncherModel *m) {
  // Rebuilds the address list, then picks the one to advertise: the preferred address if it is
  // still present, else the first found.
  if (!m) return;
  m->local_address_count = 0;
  const RecompLauncherCNetplayCallbacks *cb = s_table(m);
  // The enumeration ends at the first index the host layer refuses. The bound of 8 also limits how
  // many rows are added to local_addresses.
  for (int i = 0; cb && cb->cb_local_address_get && i < 8; i++) {
    RecompLauncherCNetplayAddress row;
    memset(&row, 0, sizeof(row));
    if (!cb->cb_local_address_get(cb->user, i, &row)) break;
    Terminate(row.address);
    Terminate(row.ifname);
    // A row without an address is passed over but does not end the enumeration.
    if (!row.address[0]) continue;
    bool listed = false;
    for (int k = 0; k < m->local_address_count; k++)
      listed = listed || strcmp(m->local_addresses[k].address, row.address) == 0;
    // An address reported for two interfaces is kept once, under the first interface's name, so
    // the host combo shows it once.
    if (!listed) m->local_addresses[m->local_address_count++] = row;
  }
  // Second source, used when the enumeration gave nothing. It yields a single address without an
  // interface name, so a general label is filled in.
  if (m->local_address_count == 0 && cb && cb->cb_local_ip) {
    char ip[64] = "";
    // The comma expression ends the buffer before its first byte is tested, so an unterminated
    // answer is cut and an empty one is not added.
    if (cb->cb_local_ip(cb->user, ip, sizeof(ip)) && (ip[sizeof(ip) - 1] = 0, ip[0])) {
      RecompLauncherCNetplayAddress &row = m->local_addresses[m->local_address_count++];
      memset(&row, 0, sizeof(row));
      Copy(row.address, ip);
      Copy(row.ifname, "Local network");
    }
  }
  if (m->local_address_count == 0) {
    // preferred_ip is left as it was, so the player's choice can be found again by a later refresh
    // once the network is back. The word itself blocks Create Lobby and is not written to the
    // settings file.
    Copy(m->local_address, "Unavailable");
    return;
  }
  // Points into the model, possibly at local_address itself, so the comparison has to finish
  // before local_address is overwritten below.
  const char *wanted = m->preferred_ip[0] ? m->preferred_ip : m->local_address;
  int chosen = 0;
  for (int k = 0; k < m->local_address_count; k++)
    if (strcmp(m->local_addresses[k].address, wanted) == 0) {
      chosen = k;
      break;
    }
  Copy(m->local_address, m->local_addresses[chosen].address);
  Copy(m->preferred_ip, m->local_addresses[chosen].address);
}

// Messages for exact error codes from the lobby server and the netplay host layer. The texts are
// stored untranslated, since s_status passes them through the translation. Codes that open a modal
// are handled before this table is searched, and a code that is not in it falls through to the
// relay texts and then to a generic line.
static const struct {
  const char *code, *text;
} kErrorTexts[] = {
    {"password_invalid", "That password can't be used. Use a shorter one without control characters."},
    {"need_players", "Need two players before starting."},
    {"missing_endpoints", "Peer connection info missing \xE2\x80\x94 have guests rejoin, then retry Play."},
    {"host_slot_fixed", "Host stays in seat 1. Rearrange guests among the other seats."},
    {"not_host", "Only the host can start the match."},
    {"not_all_ready", "Lobby server is outdated (ready gate). Retry Play, or redeploy dunmere main."},
    {"connect_timeout_ice", "Online connection timed out. Allow the game through your firewall, then rejoin and retry."},
    {"connect_timeout_lan",
     "LAN connection timed out. Check the address, firewall, and that both players are still in the lobby."},
    {"peer_disconnected", "The other player stopped responding. Rejoin to retry."},
    {"transport_unavailable", "Online transport could not start. This build must include ICE/NAT traversal."},
    {"netplay_start_failed", "Netplay could not start. Check the log and retry."},
    {"disc_mismatch", "Disc dump does not match the host (TOC / tracks). Mount the same supported .cue dump."},
    {"version_mismatch", "Game version does not match the lobby."},
    {"game_mismatch", "This lobby is for a different game."},
    {"peer_needs_mods",
     "Cannot start yet: a player is missing mods this lobby uses. Open Mods to see who, or turn the mod off."},
    {"peer_not_ready", "Cannot start yet: a player has not selected their copy of the game."},
    {"peer_rom_mismatch", "Cannot start: a player's ROM image differs from yours; every player needs the same dump."},
    {"local_not_ready", "Cannot start yet: select your copy of the game first."},
    {"peer_needs_files",
     "Cannot start yet: a player has not selected the files this lobby's mods need (a ROM of another game)."},
    {"lobby_not_secure",
     "Cannot start: this lobby is reached over plain ws://, which would show the players' match keys. Use a wss:// "
     "lobby."},
    {"need_mods", "This lobby needs mods you do not have. Open Mods to see which, install them, then join again."},
    {"mod_offer_too_large", "Too many mods installed to announce to the lobby. Remove some and try again."},
    // The lobby server's refusals.
    {"not_in_lobby", "You are no longer in that room. Join it again from the lobby list."},
    {"already_in_lobby", "You are already in a room. Leave it first."},
    {"no_such_lobby", "That room is gone. Refresh the lobby list."},
    {"lobby_full", "That room is full."},
    {"bad_slot", "That seat cannot be changed."},
    {"seat_taken", "That seat is taken."},
    {"no_swap", "That seat swap is no longer asked for."},
    {"join_too_large", "Too much to announce when joining. Remove some mods and try again."},
    // The netplay host layer's own codes.
    {"lan_rejoin_failed", "Could not get back into the LAN room after the match."},
    {"lan_rejoin_timeout", "The LAN host did not take you back after the match. Join its room again."},
    {"lan_rejoin_refused", "The LAN host did not take you back after the match: its seat is taken."},
    {"lan_two_seats_only", "LAN and Direct IP rooms have two seats. Host online for more players."},
    {"lan_guest_version",
     "A player with a different version of the game's LAN play tried to join. Both players need the same version."},
    {"lan_start_unkeyed",
     "The LAN host started a match without a match key, which this version does not play. Both players need the "
     "same version."},
    {"lan_kicked", "The host removed you from the LAN room."},
    {"lan_room_closed", "The host closed the LAN room."},
    {"mod_set_mismatch", "Cannot start: this lobby's mods could not be matched on this machine."},
    {"mods_unsupported", "Cannot start: this lobby needs mods and this build has no mod support."},
    {"unsupported_session_variant", "Cannot start: the host picked a connection type this build cannot run."},
    {"host_spectates_unsupported", "Cannot start: the host is spectating, which this game cannot do."},
    {"not_in_seat_table", "Cannot start: you have no seat in this match. Take a seat and ask the host to retry."},
};

void np_ingest_last_error(LauncherModel *m, const RecompLauncherCNetplayCallbacks *cb) {
  // Turns the host layer's pending error into what the player sees. Most codes become a line in
  // netplay_status; a refused player name, password or lobby name can instead bring back the modal
  // where it can be corrected.
  if (!m || !m->netplay_offered || !cb || !cb->cb_last_error) return;
  const char *code = cb->cb_last_error(cb->user);
  if (Empty(code)) return;
  const std::string c = code;  // the next calls may change the text
  const char *text = nullptr;
  if (c == "name_rejected") {
    // The refused name is removed from the model and the settings so that np_connect_and_list does
    // not send it again. The modal is opened by its flag rather than through s_open_name_prompt,
    // which would clear the error just set.
    m->player_name[0] = 0;
    m->settings.player_name[0] = 0;
    Copy(m->player_name_error, T(kNameRejected));
    m->player_name_modal_open = 1;
    m->player_name_asked = 1;
  } else if (c == "bad_password") {
    // The lobby server's refusal of the last join: without a password the
    // player is asked for one.
    s_password_refused(m, m->join_sent_password);
    if (!m->join_sent_password) {
      m->join_password[0] = 0;
      m->join_lobby_open = 1;
    }
  } else if (c == "lobby_name_rejected") {
    // The host modal may already have closed when this answer comes, so it is opened again with
    // the reason beside the name field.
    Copy(m->host_modal_error, T(kLobbyNameRejected));
    m->host_lobby_open = 1;
  } else {
    for (const auto &e : kErrorTexts)
      if (c == e.code) text = e.text;
    if (!text) {
      // Relay errors are worded differently with and without ICE, so the current setting is read
      // and passed along. A null result means this code has no text there either.
      const int via_ice = cb->cb_relay_via_ice_get ? cb->cb_relay_via_ice_get(cb->user) != 0 : 0;
      text = launcher_model_relay_error_text(c.c_str(), via_ice);
    }
    if (text) {
      s_status(m, text);
    } else if (c == "cooldown") {
      // The matchmaking layer may have a fuller reason than the bare code. When it has none the
      // short cooldown text is shown.
      const char *why = cb->cb_automatch_error ? cb->cb_automatch_error(cb->user) : nullptr;
      if (Empty(why))
        s_status(m, "Cooldown For Declining");
      else
        snprintf(m->netplay_status, sizeof(m->netplay_status), T("Matchmaking: %s"), why);
    } else {
      // An unknown code is shown as it came, passed through Printable first, so that a new server
      // code still gives the player something to report.
      snprintf(m->netplay_status, sizeof(m->netplay_status), T("Lobby error: %s"), Printable(c.c_str()).text);
    }
  }
  // Cleared after handling; until then cb_last_error can return the same code on the next frame,
  // which would overwrite newer status text or reopen a modal the player just closed.
  if (cb->cb_clear_last_error) cb->cb_clear_last_error(cb->user);
}

// The selected row, zeroed and filled; false when it cannot be read.
static bool s_selected_row(LauncherModel *m, const RecompLauncherCNetplayCallbacks *cb,
                           RecompLauncherCNetplayLobby *row) {
  // Zeroed before the callback so that fields it leaves alone read as 0 or empty. The row is
  // fetched anew at each use because the selection stores an index and not a copy.
  memset(row, 0, sizeof(*row));
  if (!cb || !cb->cb_list_get || m->netplay_selection < 0 || !cb->cb_list_get(cb->user, m->netplay_selection, row))
    return false;
  Terminate(row->lobby_id);
  Terminate(row->display_name);
  Terminate(row->country);
  return true;
}

void np_join_selected(LauncherModel *m) {
  // Joins the room netplay_selection points at, or explains in netplay_status why not. Checks that
  // need no network come first: a row that is gone, a full room, a missing password. The guest
  // port is looked for after those, so a refusal there costs nothing.
  const RecompLauncherCNetplayCallbacks *cb = s_table(m);
  if (!cb) return;
  if (m->netplay_selection < 0) {
    s_status(m, "Select a lobby from the server list.");
    return;
  }
  RecompLauncherCNetplayLobby row;
  if (!s_selected_row(m, cb, &row)) {
    s_status(m, "Selected lobby is no longer available.");
    return;
  }
  if (s_row_full(row)) {
    s_status(m, "That room is full.");
    return;
  }
  // A locked room is not tried with an empty password. The Join Lobby modal is opened instead and
  // makes the join itself.
  if (row.has_password) {
    m->join_password[0] = 0;
    m->join_lobby_open = 1;
    return;
  }
  if (!cb->cb_join) return;
  char bind[64];
  // A guest needs a local UDP port of its own. bind receives the address to use and is passed on
  // to cb_join.
  if (launcher_udp_prepare_guest_bind(bind, sizeof(bind)) != 0) {
    s_status(m, kNoGuestPort);
    return;
  }
  const int r = s_join(m, cb, row.lobby_id, "", bind);
  // Results of cb_join as handled here: 0 joined, -2 refused for the password, -3 nobody answering
  // at a LAN address, -5 a different version of the LAN protocol. The remaining values share one
  // general message.
  if (r == -3) {
    s_status(m, "No LAN/Direct IP lobby at that address. If the host is online, join from the server list.");
  } else if (r == -5) {
    s_status(m, kJoinVersion);
  } else if (r == -2) {
    // The row did not say it was locked, but the room wants a password, so the player is asked for
    // one now.
    s_password_refused(m, false);
    m->join_password[0] = 0;
    m->join_lobby_open = 1;
  } else if (r != 0) {
    s_status(m, "Could not join lobby.");
  } else {
    s_joined(m, row.lobby_id, row.max_players);
  }
}

void np_try_launch(LauncherModel *m) {
  // Runs on each browser frame while a launch is pending. It ends in one of three ways: nothing to
  // do yet, a refusal with its reason in netplay_status, or the match data stored and the launch
  // action set.
  const RecompLauncherCNetplayCallbacks *cb = s_table(m);
  if (!cb || !cb->cb_fill_launch) return;
  RecompLauncherCNetplayLaunch launch;
  memset(&launch, 0, sizeof(launch));
  // No status is written here: a launch that cannot be filled in yet, or is marked not valid,
  // leaves everything as it is.
  if (!cb->cb_fill_launch(cb->user, &launch) || launch.valid == 0) return;
  if (!launcher_model_can_launch(m)) {
    const char *noun = Empty(m->media_word) ? "ROM" : m->media_word;
    fprintf(stderr, "netplay: launch refused: no verified %s selected\n", noun);
    snprintf(m->netplay_status, sizeof(m->netplay_status), T("Cannot start: select your %s first."), noun);
    // Without this the pending launch would be refused again on each frame, and the log line above
    // repeated with it.
    if (cb->cb_clear_launch_pending) cb->cb_clear_launch_pending(cb->user);
    return;
  }
  const RecompLauncherCModProvider *p = m->mod_provider;
  // The mod provider has to accept the chosen image for this match before the game may start. A
  // null provider, or one without this hook, has nothing to object to.
  if (p && p->clear_for_match && !p->clear_for_match(p->user_data, launcher_model_rom_path(m))) {
    // Left pending: the next frame tries again.
    const char *why = p->error ? p->error(p->user_data) : nullptr;
    Copy(m->mod_status, Empty(why) ? "The mod operation failed." : why);
    snprintf(m->netplay_status, sizeof(m->netplay_status), T("Cannot start: %s"),
             m->mod_status[0] ? m->mod_status : T("this lobby's mods could not be applied on this machine."));
    return;
  }
  // The match data is copied into the settings before the action is set, so whoever acts on
  // kLauncherActionLaunch finds it complete.
  m->settings.netplay_launch = launch;
  if (cb->cb_clear_launch_pending) cb->cb_clear_launch_pending(cb->user);
  m->match_end_reason[0] = 0;
  m->action = kLauncherActionLaunch;
}

// UTF-8 of a code point below 0x110000.
static size_t s_utf8(uint32_t cp, char *out) {
  // Returns the number of bytes written and adds no terminator, so calls can be chained and the
  // caller ends the string. 0x1F1E6 takes the four-byte form and gives F0 9F 87 A6.
  if (cp < 0x80) return out[0] = (char)cp, 1;
  if (cp < 0x800) return out[0] = (char)(0xC0 | cp >> 6), out[1] = (char)(0x80 | (cp & 0x3F)), 2;
  if (cp < 0x10000) {
    out[0] = (char)(0xE0 | cp >> 12);
    out[1] = (char)(0x80 | (cp >> 6 & 0x3F));
    out[2] = (char)(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = (char)(0xF0 | cp >> 18);
  out[1] = (char)(0x80 | (cp >> 12 & 0x3F));
  out[2] = (char)(0x80 | (cp >> 6 & 0x3F));
  out[3] = (char)(0x80 | (cp & 0x3F));
  return 4;
}

void np_draw_country_flag(const LauncherTheme *th, const char *code) {
  // Takes exactly two ASCII letters in either case and draws nothing for other codes. The bytes
  // are tested in order, so a one-letter code is refused before the byte after its end is read.
  if (!code || !code[0] || !code[1] || code[2]) return;
  const char a = (char)(code[0] >= 'a' && code[0] <= 'z' ? code[0] - 32 : code[0]);
  const char b = (char)(code[1] >= 'a' && code[1] <= 'z' ? code[1] - 32 : code[1]);
  if (a < 'A' || a > 'Z' || b < 'A' || b > 'Z') return;
  const char *backend = recomp_emoji_backend_name();
  // A flag is drawn as an emoji when flag art for the pair exists, or when an emoji backend other
  // than directwrite is available. Otherwise the letters are shown in brackets, like "[BR]".
  if (recomp_emoji_flags_has(a, b) ||
      (recomp_emoji_backend_available() && !(backend && strcmp(backend, "directwrite") == 0))) {
    char flag[16];
    // An emoji flag is two regional indicator characters, one per letter, counted from U+1F1E6 for
    // A. "BR" gives U+1F1E7 and U+1F1F7, eight bytes in all plus the terminator.
    size_t n = s_utf8(0x1F1E6u + (uint32_t)(a - 'A'), flag);
    n += s_utf8(0x1F1E6u + (uint32_t)(b - 'A'), flag + n);
    flag[n] = 0;
    char shown[32];
    emoji_display(flag, shown, sizeof(shown));
    ImGui::TextUnformatted(shown);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%c%c", a, b);
  } else {
    char text[8];
    snprintf(text, sizeof(text), "[%c%c]", a, b);
    s_colored(th->text_muted, text);
  }
  // Keeps the cursor on the same line, so the name drawn next sits beside the flag. For a code
  // that was refused above the cursor is not moved, and the name starts at the left edge.
  ImGui::SameLine(0, 4);
}

// ---- Network settings file

bool np_load_network_settings(LauncherModel *m) {
  // Reads key=value lines into the model. True means the file could be read, not that a setting
  // was found in it, so a caller still has to check the field it wants. Unknown keys are ignored.
  size_t size = 0;
  char *data = atomic_file_read_whole(kNpNetworkSettingsPath, 1 << 20, &size, nullptr);
  if (!data) return false;
  // Lines of at most 319 characters; a longer one is read in pieces.
  for (size_t at = 0; at < size;) {
    size_t end = at;
    while (end < size && end - at < 319 && data[end] != '\n') end++;
    // The newline is stepped over when the piece ended at one; a piece cut by the length limit
    // goes on with the very next byte. A line of 400 characters is thus read as 319 and then 81,
    // and an empty line still moves forward by one byte.
    const size_t next = end < size && data[end] == '\n' ? end + 1 : end;
    std::string line(data + at, end - at);
    at = next;
    // Cuts at a carriage return or a zero byte, whichever comes first, so files with Windows line
    // ends read the same.
    line = line.substr(0, std::min(line.find('\r'), strnlen(line.c_str(), line.size())));
    // Split at the first equals sign, so a URL that has more of them in its query keeps them in
    // the value.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    // An empty value leaves the field's present content alone. The save function writes
    // "preferred_ip=" when no real address is known, and that must not wipe a default.
    if (value.empty()) continue;
    if (key == "lobby_url") {
      // One copy is the text field the player edits, the other is what the file holds. They are
      // kept apart because the field can also show the address in use.
      Copy(m->netplay_server_url, value.c_str());
      Copy(m->netplay_saved_url, value.c_str());
    } else if (key == "preferred_ip") {
      // Also put in local_address, so the wanted address is shown until np_refresh_host_ip checks
      // it against the machine's interfaces.
      Copy(m->local_address, value.c_str());
      Copy(m->preferred_ip, value.c_str());
    } else if (key == "preferred_port") {
      Copy(m->host_port, value.c_str());
    } else if (key == "direct_ip") {
      Copy(m->direct_address, value.c_str());
      // Marks the direct address as one to keep; without it the next save would leave these lines
      // out of the file.
      m->direct_saved = 1;
    } else if (key == "direct_port") {
      Copy(m->direct_port, value.c_str());
      m->direct_saved = 1;
    }
  }
  free(data);
  return true;
}

// An address the player can choose, not one of the texts that stand in
// while none is known.
static bool s_real_address(const char *text) {
  return !Empty(text) && strcmp(text, "Unavailable") != 0 && strcmp(text, "Detecting...") != 0;
}

void np_save_network_settings(LauncherModel *m) {
  if (!m) return;
  // mkdir fails when the directory is already there, which is the usual case, so its result is not
  // looked at. The parent has to be made before the child.
  mkdir("saves", 0755);
  mkdir("saves/netplay", 0755);
  // Only what the player chose: the lobby URL they saved (not the built-in
  // one or the environment's), a real address, the ports they typed.
  const char *ip = m->preferred_ip[0] ? m->preferred_ip : m->local_address;
  std::string text = "lobby_url=" + std::string(m->netplay_saved_url) + "\n";
  text += "preferred_ip=" + std::string(s_real_address(ip) ? ip : "") + "\n";
  text += "preferred_port=" + std::string(m->host_port) + "\n";
  // Written once the player has joined directly or the file already had a value. The flag keeps
  // untouched defaults of these fields out of the file.
  if (m->direct_saved && m->direct_address[0]) text += "direct_ip=" + std::string(m->direct_address) + "\n";
  if (m->direct_saved && m->direct_port[0]) text += "direct_port=" + std::string(m->direct_port) + "\n";
  atomic_file_write(kNpNetworkSettingsPath, text.data(), text.size(), 0644);
}

void np_push_blocks(LauncherModel *m) {
  // Tells the host layer which accounts the player has blocked. The browser calls it on each
  // frame, but the list is sent on the first connected frame and after that when its text changes.
  const RecompLauncherCNetplayCallbacks *cb = s_table(m);
  if (!cb || !cb->cb_set_blocks) return;
  // Static to keep ten kilobytes off the stack, and sized like s_last_blocks so that the copy
  // below cannot cut it. A shortened copy would differ from the list on each frame and be sent
  // again each time.
  static char list[sizeof(s_last_blocks)];
  recomp_moderation_blocked_list(list, sizeof(list));
  // Without a way to ask about the connection, nothing is sent.
  if (!cb->cb_connected) return;
  if (!s_connected(cb)) {
    // Noted here so that the list goes out again after a reconnect, even when its text has not
    // changed.
    s_was_connected = false;
    return;
  }
  if (s_was_connected && strcmp(list, s_last_blocks) == 0) return;
  s_was_connected = true;
  Copy(s_last_blocks, list);
  cb->cb_set_blocks(cb->user, list);
}

// ---- Lobby browser (view 3)

static void s_display_size_combo(LauncherModel *m) {
  // With one display size there is nothing to choose, so the combo is left out.
  if (m->netplay_display_count < 2) return;
  int &index = m->settings.netplay_display;
  // index is a reference into the settings. A saved choice beyond the present list is put back to
  // the first entry before it is used as a subscript.
  if (index < 0 || index >= m->netplay_display_count) index = 0;
  ImGui::SetNextItemWidth(200);
  if (ImGui::BeginCombo(T("Your display##netplay_view"), m->netplay_displays[index])) {
    for (int i = 0; i < m->netplay_display_count; i++)
      if (ImGui::Selectable(m->netplay_displays[i] ? m->netplay_displays[i] : "", i == index)) index = i;
    ImGui::EndCombo();
  }
  s_tooltip("Only changes your view. Other players can use a different size.");
  ImGui::Spacing();
}

static void s_open_name_prompt(LauncherModel *m) {
  // Starts from the current name and without an old error. Setting the flag is enough; the modal
  // opens when draw_netplay_modals runs.
  Copy(m->player_name_edit, m->player_name);
  m->player_name_error[0] = 0;
  m->player_name_modal_open = 1;
}

static void s_first_visit(LauncherModel *m, const RecompLauncherCNetplayCallbacks *cb) {
  // Work done once, on the first browser frame after start or reset. The settings file is read
  // before the addresses are refreshed, because the refresh looks for the preferred address the
  // file names.
  if (s_network_settings_loaded) return;
  s_network_settings_loaded = true;
  // A lobby the environment names wins over the saved one.
  if (np_load_network_settings(m) && m->netplay_saved_url[0] && !s_env_lobby() && cb->cb_set_url)
    cb->cb_set_url(cb->user, m->netplay_saved_url);
  // Both relay settings are switched on regardless of what the file says; np_ingest_last_error
  // later reads the ICE one back to choose its wording.
  if (cb->cb_relay_via_ice_set) cb->cb_relay_via_ice_set(cb->user, 1);
  if (cb->cb_relay_host_set) cb->cb_relay_host_set(cb->user, 1);
  np_refresh_host_ip(m);
}

// Moves the cursor so that one line of text sits in the middle of a row.
static void s_cell_text_top(float row_h) {
  // ImGui has already moved the cursor down by the cell padding, so that is subtracted. For a
  // 32-pixel row, a 16-pixel line and a padding of 3 the text moves down (32 - 16) / 2 - 3 = 5
  // pixels. A negative result is ignored, so tall text is not pushed up out of its row.
  const float pad = (row_h - ImGui::GetTextLineHeight()) * 0.5f - ImGui::GetStyle().CellPadding.y;
  if (pad > 0) ImGui::SetCursorPosY(ImGui::GetCursorPosY() + pad);
}

static void s_lobby_row(LauncherModel *m, const LauncherTheme *th, int i, const RecompLauncherCNetplayLobby &row) {
  // The row is built in two layers: first a selectable that covers all columns and takes the
  // clicks, then the cell contents drawn over it. Here i is the index in the host layer's list,
  // which is also what netplay_selection stores.
  const float kRowH = 32;
  ImGui::TableNextRow(0, kRowH);
  ImGui::TableSetColumnIndex(0);
  // All rows use the same widget labels, so the index keeps their ImGui ids apart. Both ways out
  // of this function have to pop it.
  ImGui::PushID(i);
  const ImVec2 top = ImGui::GetCursorPos();
  // Overlap is allowed so that the Join button, drawn later on top of this selectable, can still
  // be clicked.
  if (ImGui::Selectable("##lobby_row", m->netplay_selection == i,
                        ImGuiSelectableFlags_SpanAllColumns | ImGuiSelectableFlags_AllowDoubleClick |
                            ImGuiSelectableFlags_AllowItemOverlap,
                        ImVec2(0, kRowH))) {
    m->netplay_selection = i;
    m->netplay_status[0] = 0;
    // np_join_selected works on netplay_selection, so the row is selected first.
    if (ImGui::IsMouseDoubleClicked(0)) np_join_selected(m);
  }
  // The selectable moved the cursor past the row; going back to its start puts the texts on top of
  // it.
  ImGui::SetCursorPos(top);
  s_cell_text_top(kRowH);
  np_draw_country_flag(th, row.country);
  const char *name = row.display_name[0] ? row.display_name : T("Unnamed lobby");
  const char *suffix = row.kind == 1 ? (row.has_password ? "  [PSX-Link] [locked]" : "  [PSX-Link]")
                                     : (row.has_password ? "  [locked]" : "");
  char label[96];
  snprintf(label, sizeof(label), "%s%s", name, T(suffix));
  ImGui::TextUnformatted(T(label));
  if (row.in_match) {
    ImGui::SameLine();
    s_colored(th->warning, "[In match / Em partida]");
    s_tooltip("A match is running. You can join and play from the next match. / Partida em andamento: entre e jogue "
              "a partir da proxima.");
  }
  char text[48];
  ImGui::TableSetColumnIndex(1);
  s_cell_text_top(kRowH);
  snprintf(text, sizeof(text), "%d/%d", row.player_count, row.max_players);
  ImGui::TextUnformatted(T(text));
  ImGui::TableSetColumnIndex(2);
  s_cell_text_top(kRowH);
  if (row.allow_spectators && row.max_spectators >= 1) {
    snprintf(text, sizeof(text), "%d/%d", row.spectator_count, row.max_spectators);
    ImGui::TextUnformatted(T(text));
  } else {
    s_colored(th->text_muted, "No");
  }
  ImGui::TableSetColumnIndex(3);
  s_cell_text_top(kRowH);
  // Three cases: a rough estimate is shown muted as "~40 ms", a measured value as "40 ms", and a
  // negative latency, meaning not known, as a dash.
  if (row.latency_ms >= 0 && row.latency_approximate) {
    snprintf(text, sizeof(text), T("~%d ms"), row.latency_ms);
    s_colored(th->text_muted, text);
  } else if (row.latency_ms < 0) {
    s_colored(th->text_muted, "\xE2\x80\x94");
  } else {
    snprintf(text, sizeof(text), T("%d ms"), row.latency_ms);
    ImGui::TextUnformatted(T(text));
  }
  ImGui::TableSetColumnIndex(4);
  if (s_row_full(row)) {
    s_cell_text_top(kRowH);
    s_colored(th->text_muted, "Full");
    // A full row has no Join button, so the function ends here and the id has to be popped on this
    // path too.
    ImGui::PopID();
    return;
  }
  const float col_w = ImGui::GetContentRegionAvail().x;
  // Centres the 64 by 24 button: in 80 pixels of width it starts 8 in, and 4 below the top of the
  // 32-pixel row.
  ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + (col_w - 64) * 0.5f, top.y + 4));
  const bool disc_ok = launcher_model_netplay_disc_ok(m);
  ImGui::BeginDisabled(!disc_ok);
  if (ImGui::Button(T("Join"), ImVec2(64, 24))) {
    // The button does not pass through the selectable's branch, so it makes its own row the
    // selection before joining.
    m->netplay_selection = i;
    m->netplay_status[0] = 0;
    np_join_selected(m);
    if (!launcher_model_netplay_disc_ok(m))
      s_status(m, m->disc_identity.detail[0] ? m->disc_identity.detail
                                             : "Mount the supported .cue dump before joining.");
  }
  ImGui::EndDisabled();
  ImGui::PopID();
}

static void s_players_panel(LauncherModel *m, const LauncherTheme *th, const RecompLauncherCNetplayCallbacks *cb,
                            float width) {
  // The caller must have checked cb_online_count and cb_online_get, as both are called here
  // without a test.
  if (m->link_count > 0) {
    draw_game_links(m, th, width, true);
    ImGui::Spacing();
  }
  s_colored(th->accent, "PLAYERS ONLINE");
  const int count = cb->cb_online_count(cb->user);
  // A server that lists its players lists this one too: none listed while
  // connected means the server does not say who is online.
  const bool connected = s_connected(cb);
  if (count > 0) {
    ImGui::SameLine();
    char n[16];
    snprintf(n, sizeof(n), "%d", count);
    s_colored(th->text_muted, n);
    s_tooltip("Players on the lobby server for this game.");
  }
  ImGui::Spacing();
  if (count < 1) {
    s_colored(th->text_muted, connected ? "This lobby server does not list who is online."
                                        : "Not connected to the lobby server.");
    return;
  }
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(8, 3));
  if (ImGui::BeginTable("netplay_online_table", 2, ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_RowBg)) {
    ImGui::TableSetupColumn("Player", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("Where", ImGuiTableColumnFlags_WidthFixed, 72);
    for (int i = 0; i < count; i++) {
      RecompLauncherCNetplayOnlinePlayer p;
      memset(&p, 0, sizeof(p));
      if (!cb->cb_online_get(cb->user, i, &p)) continue;
      Terminate(p.name);
      Terminate(p.account);
      Terminate(p.country);
      Terminate(p.lobby_name);
      // Players this user has blocked are left out. The player's own entry is shown even if its
      // account should match the block list.
      if (!p.is_self && recomp_moderation_is_blocked(p.account)) continue;
      ImGui::PushID(i);
      ImGui::TableNextRow(0, 26);
      ImGui::TableSetColumnIndex(0);
      np_draw_country_flag(th, p.country);
      char name[96];
      emoji_display(p.name[0] ? p.name : T("Player"), name, sizeof(name));
      if (p.is_self) {
        ImGui::TextColored(launcher_imgui_color(th->accent), "%s", name);
        ImGui::SameLine();
        s_colored(th->text_muted, "(you)");
      } else {
        ImGui::TextUnformatted(name);
        // Offered for other players and not for oneself, since its entries act on somebody else's
        // account.
        np_player_menu(m, th, p.account, p.name, nullptr);
        if (recomp_moderation_is_ignored(p.account)) {
          ImGui::SameLine();
          s_colored(th->text_muted, "(ignored)");
        }
      }
      ImGui::TableSetColumnIndex(1);
      if (p.in_lobby) {
        if (p.hosting)
          s_colored(th->success, "Hosting");
        else
          s_colored(th->text, "In lobby");
        // Tests the "Hosting" or "In lobby" text drawn just above, so nothing may be drawn in
        // between.
        if (p.lobby_name[0] && ImGui::IsItemHovered()) {
          char where[96];
          emoji_display(p.lobby_name, where, sizeof(where));
          ImGui::SetTooltip("%s", where);
        }
      } else {
        s_colored(th->text_muted, "Browsing");
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

void np_match_end_banner(LauncherModel *m, const LauncherTheme *th) {
  // Shows why the last match ended until the player presses OK. Joining or hosting a room and
  // launching a match clear the reason as well.
  if (!m || !m->match_end_reason[0]) return;
  char text[256];
  snprintf(text, sizeof(text), T("Match ended: %s"), m->match_end_reason);
  ImGui::AlignTextToFramePadding();
  s_colored(th->warning, text);
  ImGui::SameLine();
  if (ImGui::SmallButton(T("OK##match_end"))) m->match_end_reason[0] = 0;
  ImGui::Spacing();
}

// A room this player hosted before its match ended opens again once it can:
// at once on the LAN, online once the lobby connection is up.
static void s_reopen_room(LauncherModel *m, const RecompLauncherCNetplayCallbacks *cb) {
  // reopen_room holds the title of the room to bring back, and an empty title means there is
  // nothing to do. Called on each browser frame, so returning without clearing it means trying
  // again later.
  if (!m->reopen_room[0]) return;
  const bool lan = m->netplay_mode == 1;
  if (!lan) {
    if (!s_connected(cb) || s_connecting(cb)) return;
    // The player is already in a room, so the old one is given up instead of being created beside
    // it.
    if (cb->cb_in_lobby && cb->cb_in_lobby(cb->user)) {
      m->reopen_room[0] = 0;
      return;
    }
  }
  if (!m->local_address[0]) np_refresh_host_ip(m);
  Copy(m->lobby_title, m->reopen_room);
  m->host_is_lan = lan ? 1 : 0;
  m->host_password[0] = 0;
  // Cleared before the attempt, so there is one attempt. If creating fails the reason is shown
  // once, and the next frame does not try again.
  m->reopen_room[0] = 0;
  // A stored seat count below 2 is not usable, so the room gets two seats.
  s_create_lobby(m, cb, m->reopen_slots >= 2 ? m->reopen_slots : 2);
  if (s_host_create_status[0]) {
    s_status(m, s_host_create_status);
    s_host_create_status[0] = 0;
  }
}

void draw_lobby_browser(LauncherModel *m, const LauncherTheme *th) {
  // The order of the steps matters: settings and the name prompt first, then the pump, and after
  // it the reads of errors, launch state and lists, which therefore see what the pump brought in.
  // Actions come before drawing so that their status text appears in the same frame.
  const RecompLauncherCNetplayCallbacks *cb = s_table(m);
  if (!cb) return;
  s_display_size_combo(m);
  s_first_visit(m, cb);
  const bool signed_in = s_account_state(cb) == 2 && !Empty(s_account_text(cb, cb->cb_account_handle));
  // A guest without a name is asked once. player_name_asked stops the prompt from returning on
  // each frame; cancelling it without a name clears the flag and leaves for the home page, so the
  // next visit asks again.
  if (!signed_in && !m->player_name[0] && !m->player_name_modal_open && !m->player_name_asked) {
    m->player_name_asked = 1;
    s_open_name_prompt(m);
  }
  // Pages that switch the mode set this to 0 to have a new list fetched here on arrival.
  if (!m->netplay_list_requested) np_refresh_lobby_list(m);
  if (cb->cb_pump) cb->cb_pump(cb->user);
  // A room joined from here compares ROM images from its first message.
  np_local_rom(m, cb, nullptr, 0);
  np_ingest_last_error(m, cb);
  if (cb->cb_launch_pending && cb->cb_launch_pending(cb->user)) np_try_launch(m);
  s_reopen_room(m, cb);
  np_match_end_banner(m, th);

  const bool connected = s_connected(cb), connecting = s_connecting(cb);
  // A status that starts with these ten letters is taken to be the pending connection's. It goes
  // away once connected and becomes a failure text once nothing is connecting any more; other
  // messages are left standing.
  if (connected && strncmp(m->netplay_status, "Connecting", 10) == 0) m->netplay_status[0] = 0;
  if (!connected && !connecting && m->netplay_list_requested && strncmp(m->netplay_status, "Connecting", 10) == 0)
    s_status(m, "Could not reach lobby server.");

  const bool online = m->netplay_mode != 1;
  const ImVec2 region = ImGui::GetContentRegionAvail();
  // The player list needs 880 pixels, so that 880 - 300 - 20 = 560 remain for the lobby table. On
  // a narrower page, in LAN mode or without the callbacks it is left out and the table takes the
  // full width.
  const bool players = online && cb->cb_online_count && cb->cb_online_get && region.x >= 880;
  const bool chat = online && cb->cb_server_chat_send && cb->cb_server_chat_count && cb->cb_server_chat_get &&
                    connected;
  const float gap_x = 20, players_w = 300;
  const float lobby_w = players ? region.x - players_w - gap_x : region.x;
  float gap_y = 2 * ImGui::GetStyle().ItemSpacing.y;
  if (gap_y < 10) gap_y = 10;
  // Height of the lobby panel. With chat and 700 pixels available and a gap of 10 it is 700 - 230
  // - 10 - 2 = 458. With chat but 430 or less, 0 lets ImGui give the panel the remaining height,
  // and the chat goes below it. Without chat it takes all the height.
  const float panel_h = chat && region.y > 430 ? region.y - 230 - gap_y - 2 : chat ? 0 : region.y;

  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  ImGui::BeginChild("netplay_lobbies", ImVec2(lobby_w, panel_h), false);
  s_colored(th->accent, "LOBBIES");
  if (m->netplay_status[0]) s_colored(th->warning, m->netplay_status);
  ImGui::Spacing();
  np_push_blocks(m);
  // Set before the count and the rows are read, so that both belong to the mode on screen: 2 for
  // online, 1 for LAN.
  if (cb->cb_list_scope_set) cb->cb_list_scope_set(cb->user, online ? 2 : 1);
  const int count = cb->cb_list_count ? cb->cb_list_count(cb->user) : 0;
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, ImVec2(14, 3));
  if (ImGui::BeginTable("netplay_lobby_table", 5,
                        ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH)) {
    ImGui::TableSetupColumn(T("Lobby"), ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn(T("Players"), ImGuiTableColumnFlags_WidthFixed, 64);
    ImGui::TableSetupColumn(T("Spectators"), ImGuiTableColumnFlags_WidthFixed, 82);
    ImGui::TableSetupColumn(T("Latency"), ImGuiTableColumnFlags_WidthFixed, 64);
    ImGui::TableSetupColumn(T("Join"), ImGuiTableColumnFlags_WidthFixed, 80);
    ImGui::TableHeadersRow();
    if (count <= 0) {
      ImGui::TableNextRow(0, 32);
      ImGui::TableSetColumnIndex(0);
      s_cell_text_top(32);
      ImGui::TextUnformatted(T("No lobbies yet - host one."));
    }
    for (int i = 0; i < count && cb->cb_list_get; i++) {
      RecompLauncherCNetplayLobby row;
      memset(&row, 0, sizeof(row));
      // An unreadable row is skipped without renumbering, so i stays the host layer's index that a
      // later join needs.
      if (!cb->cb_list_get(cb->user, i, &row)) continue;
      Terminate(row.lobby_id);
      Terminate(row.display_name);
      Terminate(row.country);
      s_lobby_row(m, th, i, row);
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  ImGui::EndChild();
  if (players) {
    ImGui::SameLine(0, gap_x);
    ImGui::BeginChild("netplay_online", ImVec2(players_w, panel_h), false);
    s_players_panel(m, th, cb, players_w);
    ImGui::EndChild();
  }
  if (chat) {
    ImGui::Dummy(ImVec2(0, gap_y - ImGui::GetStyle().ItemSpacing.y));
    ImGui::BeginChild("netplay_server_chat", ImVec2(0, 230), false);
    const ChatPanelIo io = {cb->user, cb->cb_server_chat_send, cb->cb_server_chat_count, cb->cb_server_chat_get};
    draw_chat_panel(m, th, &io, "server_chat", "SERVER CHAT",
                    "Everyone online for this game sees this \xE2\x80\x94 no history, only what is said while you are "
                    "here.",
                    "Message everyone playing this game\xE2\x80\xA6", "Server chat is not available right now.",
                    m->server_chat_input, sizeof(m->server_chat_input), &m->server_chat_serial,
                    &m->server_chat_refocus);
    ImGui::EndChild();
  }
  ImGui::PopStyleColor();
}

// ---- Netplay mode and sign-in pages (views 8 and 9)

static void s_go_online(LauncherModel *m) {
  // Clearing netplay_list_requested makes the browser's first frame call np_refresh_lobby_list,
  // and that starts the connection. The status set here covers the time until then.
  m->netplay_mode = 2;
  m->netplay_list_requested = 0;
  s_status(m, kConnecting);
  launcher_model_set_view(m, kLauncherViewLobbyBrowser);
}

static const char kOnlineSignIn[] =
    "Find players on the lobby server. Sign in with Discord so your name is yours across sessions.";
static const char kChecking[] = "Checking your saved sign-in\xE2\x80\xA6";

void draw_netplay_mode_page(LauncherModel *m, const LauncherTheme *th) {
  s_display_size_combo(m);
  const RecompLauncherCNetplayCallbacks *cb = s_table(m);
  if (cb && cb->cb_pump) cb->cb_pump(cb->user);
  const float region = ImGui::GetContentRegionAvail().x;
  // Two cards with 24 pixels between them have to fit: a region of 800 gives (800 - 30) / 2 = 385
  // each, 794 in total. Above 900 the width stays at 420.
  const float card_w = region > 900 ? 420 : (region - 30) / 2;
  s_colored(th->accent, "NETPLAY");
  s_wrapped(th->text_muted, "How do you want to play? You can change this any time by coming back here.",
            region < 760 ? region : 760);
  ImGui::Dummy(ImVec2(0, 18));

  // Sign-in counts as offered when the host layer has the callbacks to run it and the server says
  // it has accounts. Otherwise the online card leads straight to the browser as a guest.
  const bool offered = cb && cb->cb_account_state && cb->cb_account_login_begin && cb->cb_account_available &&
                       cb->cb_account_available(cb->user) != 0;
  const int state = offered ? cb->cb_account_state(cb->user) : 0;
  double elapsed = 0;
  bool enabled = true;
  const char *desc = kOnlineSignIn;
  if (offered && state == 1) {
    // Gives a saved sign-in up to five seconds to be confirmed, with the online card disabled
    // meanwhile. After that the card works again, so a slow server cannot hold the player here.
    if (s_quiet_signin_since == 0) s_quiet_signin_since = launcher_ui_now();
    elapsed = launcher_ui_now() - s_quiet_signin_since;
    if (elapsed <= 5.0) {
      enabled = false;
      desc = kChecking;
    }
  } else {
    // Leaving state 1 ends the wait, so a later check gets its full five seconds.
    s_quiet_signin_since = 0;
    if (!offered)
      desc = "Find players on the lobby server. This server does not offer sign-in, so you will play as a guest.";
  }

  const ImVec2 top = ImGui::GetCursorPos();
  const char *lan_desc = T("Play with someone on your network, or connect straight to an address they give you. No "
                           "account, no lobby server.");
  if (np_mode_card(th, "lan", "LAN / Direct IP", lan_desc, card_w, false)) {
    m->netplay_mode = 1;
    m->netplay_list_requested = 0;
    m->netplay_status[0] = 0;
    launcher_model_set_view(m, kLauncherViewLobbyBrowser);
  }
  ImGui::SetCursorPos(ImVec2(top.x + card_w + 24, top.y));
  const char *online_desc = T(desc);
  ImGui::BeginDisabled(!enabled);
  const bool online_clicked = np_mode_card(th, "online", "Online Netplay", online_desc, card_w, true);
  ImGui::EndDisabled();
  if (online_clicked && enabled) {
    // The state is asked for again at the click. A player who is not signed in goes to the sign-in
    // page first; without an offer of accounts that page is skipped.
    if (offered && cb->cb_account_state(cb->user) != 2)
      launcher_model_set_view(m, kLauncherViewSignIn);
    else
      s_go_online(m);
  }

  // The cards are placed by absolute position, so the line below them is too, at a fixed distance
  // from their top.
  ImGui::SetCursorPos(ImVec2(top.x, top.y + 190));
  if (offered && state == 2) {
    s_colored(th->text_muted, "Signed in as");
    ImGui::SameLine();
    char handle[128];
    emoji_display(s_account_text(cb, cb->cb_account_handle), handle, sizeof(handle));
    ImGui::TextColored(launcher_imgui_color(th->success), "%s", handle);
  } else if (offered && state == 1) {
    s_colored(th->text_muted,
              elapsed <= 5.0 ? kChecking : "Still checking your saved sign-in \xE2\x80\x94 you can continue as a guest.");
  } else if (offered && state == 3) {
    const char *error = s_account_text(cb, cb->cb_account_error);
    char text[320];
    snprintf(text, sizeof(text), T("Not signed in%s%s"), error[0] ? " \xE2\x80\x94 " : "", error);
    s_wrapped(th->warning, text, 760);
  }
  if (m->link_count > 0) {
    ImGui::SetCursorPos(ImVec2(top.x, top.y + 236));
    draw_game_links(m, th, card_w, true);
  }
}

void draw_sign_in_page(LauncherModel *m, const LauncherTheme *th) {
  const RecompLauncherCNetplayCallbacks *cb = s_table(m);
  if (cb) {
    if (cb->cb_pump) cb->cb_pump(cb->user);
    // Signed in, or the server said it offers no sign-in: play on it (as a
    // guest in the second case, as the mode page says).
    const bool none = cb->cb_account_available && cb->cb_account_available(cb->user) == 0;
    if (s_account_state(cb) == 2 || none) {
      // Moves on by itself once there is nothing left to do here, and returns at once because the
      // view has changed and this page should not be drawn any more.
      s_go_online(m);
      return;
    }
  }
  s_colored(th->accent, "SIGN IN");
  ImGui::Spacing();
  s_wrapped(th->text,
            "Signing in with Discord gives you a name that is yours across sessions and devices, on this server and "
            "any other that uses it.",
            640);
  ImGui::Spacing();
  s_wrapped(th->text_muted,
            "Online play on this server needs an account. LAN and Direct IP do not \xE2\x80\x94 go back and pick those "
            "to play without signing in.",
            640);
  ImGui::Dummy(ImVec2(0, 16));
  const int state = s_account_state(cb);
  if (state != 1) {
    s_signin_waiting_since = 0;
    // The button is the first operand so that it is drawn even when there is no callback to run.
    if (ImGui::Button(T("Sign in with Discord"), ImVec2(240, 40)) && cb && cb->cb_account_login_begin)
      cb->cb_account_login_begin(cb->user);
    const char *error = s_account_text(cb, cb ? cb->cb_account_error : nullptr);
    if (state == 3 && error[0]) s_wrapped(th->warning, error, 640);
  } else {
    const double now = launcher_ui_now();
    // Timing starts on the first frame that sees state 1 and not at the click, so it also covers a
    // sign-in that was already running when the page opened.
    if (s_signin_waiting_since == 0) s_signin_waiting_since = now;
    s_colored(th->accent, "Waiting for Discord\xE2\x80\xA6");
    s_wrapped(th->text_muted,
              "Finish signing in on the page that opened in your browser. This screen will move on by itself.", 640);
    if (now - s_signin_waiting_since > 10.0) {
      s_colored(th->text_muted,
                "Still waiting. If the browser never opened, or you closed the page, start again:");
      if (ImGui::Button(T("Retry Discord Sign In"), ImVec2(240, 36))) {
        // Restarting the timer hides the retry button for another ten seconds while the new
        // attempt is under way.
        s_signin_waiting_since = launcher_ui_now();
        if (cb && cb->cb_account_login_begin) cb->cb_account_login_begin(cb->user);
      }
    }
  }
  ImGui::Dummy(ImVec2(0, 20));
  if (ImGui::Button(T("Back"), ImVec2(120, 34))) launcher_model_set_view(m, kLauncherViewNetplayMode);
}

// ---- Player Name modal

static void s_draw_name_modal(LauncherModel *m, const LauncherTheme *th) {
  // One modal serves two cases. Signed in (state 2), the field edits the display name kept with
  // the account; otherwise it edits the local guest name. With accounts offered, a block for
  // signing in or out comes above the field.
  if (!s_begin_modal("Player Name", m->player_name_modal_open != 0)) return;
  const RecompLauncherCNetplayCallbacks *cb = s_table(m);
  const bool account = cb && cb->cb_account_state && cb->cb_account_available &&
                       cb->cb_account_available(cb->user) != 0;
  const int state = account ? cb->cb_account_state(cb->user) : 0;
  const char *handle = account ? s_account_text(cb, cb->cb_account_handle) : "";
  const char *label = "Player name";
  if (account) {
    if (state == 2) {
      s_colored(th->text_muted, "Signed in as");
      ImGui::SameLine();
      char shown[128];
      emoji_display(handle[0] ? handle : T("Signed in"), shown, sizeof(shown));
      ImGui::TextColored(launcher_imgui_color(th->success), "%s", shown);
      const char *user = s_account_text(cb, cb->cb_account_username);
      if (user[0]) {
        ImGui::SameLine();
        char at[96];
        snprintf(at, sizeof(at), "@%s", user);
        ImGui::TextColored(launcher_imgui_color(th->text_muted), "%s", at);
      }
      if (ImGui::Button(T("Sign out"), ImVec2(120, 0))) {
        if (cb->cb_account_sign_out) cb->cb_account_sign_out(cb->user);
        m->player_name_error[0] = 0;
      }
      label = "Display name (other players see this)";
    } else if (state == 1) {
      s_colored(th->accent, "Waiting for Discord\xE2\x80\xA6");
      s_wrapped(th->text_muted, "Finish signing in on the page that opened in your browser, then come back here.", 360);
    } else {
      s_wrapped(th->text_muted,
                "Sign in with Discord so your name is yours across sessions. Optional \xE2\x80\x94 you can play as a "
                "guest.",
                360);
      if (ImGui::Button(T("Sign in with Discord"), ImVec2(200, 0)) && cb->cb_account_login_begin) {
        // Here a non-zero result means the sign-in could not be started. The reason goes to the
        // same error line the name field uses, so editing the name clears it.
        if (cb->cb_account_login_begin(cb->user) != 0) {
          const char *error = s_account_text(cb, cb->cb_account_error);
          Copy(m->player_name_error, error[0] ? error : T("Could not start the sign-in."));
        } else {
          m->player_name_error[0] = 0;
        }
      }
      const char *error = s_account_text(cb, cb->cb_account_error);
      if (state == 3 && error[0]) s_wrapped(th->warning, error, 360);
    }
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::Spacing();
  }
  const bool signed_in = state == 2 && handle[0];
  s_colored(th->text_muted, label);
  ImGui::SetNextItemWidth(320);
  bool enter = ImGui::InputText("##player_name", m->player_name_edit, sizeof(m->player_name_edit),
                                ImGuiInputTextFlags_EnterReturnsTrue);
  // An old error disappears as soon as the player types, since it was about the previous text.
  if (ImGui::IsItemEdited())
    m->player_name_error[0] = 0;
  else if (m->player_name_error[0])
    s_wrapped(th->warning, m->player_name_error, 320);
  ImGui::Spacing();
  bool close = false;
  if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) {
    // Cancel puts the edited text back to the name in force: the account's when signed in, else
    // the saved guest name.
    if (signed_in) {
      Copy(m->player_name_edit, handle);
    } else {
      Copy(m->player_name_edit, m->player_name);
      if (!m->player_name[0]) {
        // Online play needs some name, so a guest who cancels without one is taken home, and
        // forgetting that they were asked lets the prompt appear on the next visit.
        m->player_name_asked = 0;
        launcher_model_set_view(m, kLauncherViewHome);
      }
    }
    close = true;
  }
  ImGui::SameLine();
  const bool empty = !m->player_name_edit[0];
  ImGui::BeginDisabled(empty);
  const bool save = ImGui::Button(T("Save"), ImVec2(120, 0));
  ImGui::EndDisabled();
  // Enter in the field works like Save. The test for close keeps a cancel in the same frame from
  // being followed by a save.
  if ((save || enter) && !empty && !close) {
    const char *name = m->player_name_edit;
    if (cb && cb->cb_name_rejected && cb->cb_name_rejected(cb->user, name)) {
      Copy(m->player_name_error, T(kNameRejected));
    } else if (state == 2) {
      // The account's name is changed first. The local name is passed on, and the modal closed,
      // only if that was not refused; the saved guest name stays as it was.
      if (cb->cb_account_set_handle && cb->cb_account_set_handle(cb->user, name) != 0) {
        Copy(m->player_name_error, T(kNameRejected));
      } else {
        if (cb->cb_set_player_name) cb->cb_set_player_name(cb->user, name);
        close = true;
      }
    } else {
      char old_default[96];
      // Has to be built before player_name is overwritten below. The lobby title follows the name
      // while it is empty or still the default: "Red" with "Red's Lobby" renamed to "Blue" gets
      // "Blue's Lobby", but a title the player wrote stays.
      snprintf(old_default, sizeof(old_default), "%s's Lobby", m->player_name);
      const bool follows = !m->lobby_title[0] || strcmp(m->lobby_title, old_default) == 0;
      Copy(m->player_name, name);
      Copy(m->settings.player_name, name);
      if (follows)
        snprintf(m->lobby_title, sizeof(m->lobby_title), "%s's Lobby", signed_in ? handle : m->player_name);
      if (cb && cb->cb_set_player_name) cb->cb_set_player_name(cb->user, m->player_name);
      close = true;
    }
  }
  if (close) {
    m->player_name_modal_open = 0;
    m->player_name_error[0] = 0;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

// ---- Network Settings modal

void np_network_settings_edit(LauncherModel *m) {
  if (!m) return;
  // Fills the URL field before the modal is shown, and again on Cancel. It takes the table from
  // the model directly, without the check on netplay_offered that s_table makes.
  const RecompLauncherCNetplayCallbacks *cb = m->netplay;
  if (s_env_lobby()) {
    // While the environment names the lobby, the field shows the saved URL, since that is the one
    // the modal can change.
    Copy(m->netplay_server_url, m->netplay_saved_url);
    return;
  }
  Copy(m->netplay_server_url, cb && cb->cb_default_url ? cb->cb_default_url(cb->user) : nullptr);
}

static void s_draw_network_settings_modal(LauncherModel *m, const LauncherTheme *th) {
  if (!s_begin_modal("Network Settings", m->network_settings_open != 0, 520)) return;
  const RecompLauncherCNetplayCallbacks *cb = s_table(m);
  const char *env = s_env_lobby();
  s_colored(th->text_muted, "Lobby server URL");
  ImGui::SetNextItemWidth(440);
  const bool enter = ImGui::InputText("##lobby_server_url", m->netplay_server_url, sizeof(m->netplay_server_url),
                                      ImGuiInputTextFlags_EnterReturnsTrue);
  if (env) {
    char text[448];
    snprintf(text, sizeof(text),
             T("RNET_LOBBY_URL is set: the game uses %s while it is set. The URL saved here is used when it is not."),
             Printable(env).text);
    s_wrapped(th->warning, text, 440);
  }
  bool close = false;
  if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) {
    np_network_settings_edit(m);
    close = true;
  }
  ImGui::SameLine();
  const bool empty = !m->netplay_server_url[0];
  ImGui::BeginDisabled(empty);
  const bool save = ImGui::Button(T("Save"), ImVec2(120, 0));
  ImGui::EndDisabled();
  // Order matters here: the new URL is given to the host layer and stored before
  // np_connect_and_list runs, so a connection started there already uses it.
  if ((save || enter) && !empty && !close) {
    // Saved as typed; the environment's lobby stays in use while it is set.
    if (!env && cb && cb->cb_set_url) cb->cb_set_url(cb->user, m->netplay_server_url);
    Copy(m->netplay_saved_url, m->netplay_server_url);
    np_save_network_settings(m);
    np_connect_and_list(m);
    close = true;
  }
  if (close) {
    m->network_settings_open = 0;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

// ---- Host Lobby modal

static void s_port_message(char *out, size_t size, bool lan, const char *port) {
  // Both texts take exactly one %s, and a translation has to keep it, because the looked-up text
  // is used as the format.
  snprintf(out, size,
           T(lan ? "Port %s is already in use. Choose a different port for this LAN lobby."
                 : "No free UDP port near %s. Try again."),
           port);
}

static void s_create_lobby(LauncherModel *m, const RecompLauncherCNetplayCallbacks *cb, int max_players) {
  // Creates a room from the host fields in the model; the Host Lobby modal and s_reopen_room both
  // use it. A refused title is reported in host_modal_error beside the name field, other failures
  // in s_host_create_status. A missing cb_create ends it without a message.
  if (m->lobby_title[0] && cb && cb->cb_name_rejected && cb->cb_name_rejected(cb->user, m->lobby_title)) {
    Copy(m->host_modal_error, T(kLobbyNameRejected));
    return;
  }
  if (!launcher_model_netplay_disc_ok(m)) {
    Copy(s_host_create_status, m->disc_identity.detail[0] ? m->disc_identity.detail : T("Disc TOC not valid for netplay."));
    return;
  }
  if (!cb || !cb->cb_create) return;
  const bool lan = m->host_is_lan != 0;
  // An online room needs the lobby server, so connecting starts here if it has not already. The
  // call does not wait for the connection.
  if (!lan) np_connect_and_list(m);
  char endpoint[96];
  snprintf(endpoint, sizeof(endpoint), "%s:%s", m->local_address[0] ? m->local_address : "127.0.0.1",
           m->host_port[0] ? m->host_port : "7777");
  const int port = launcher_endpoint_port(endpoint);
  if (!lan) {
    // Online, a busy port is replaced by a nearby free one: if 7777 is taken and 7778 is free, the
    // endpoint is rewritten to 7778. The LAN branch does not do this and asks for another port, as
    // guests have to enter the port the host tells them.
    const int free_port = launcher_udp_find_free_port(port, 32);
    if (free_port < 0 ||
        (free_port != port && launcher_endpoint_set_port(endpoint, sizeof(endpoint), free_port) != 0)) {
      s_port_message(s_host_create_status, sizeof(s_host_create_status), false, m->host_port);
      return;
    }
  } else if (!launcher_udp_port_available(port)) {
    s_port_message(s_host_create_status, sizeof(s_host_create_status), true, m->host_port);
    return;
  }
  const char *name = m->lobby_title[0] ? m->lobby_title : "Netplay Lobby";
  m->host_max_players = max_players;
  // The rules of the match are set before cb_create, so the room is created with them.
  if (cb->cb_rollback_set) cb->cb_rollback_set(cb->user, m->rollback_enabled);
  if (cb->cb_input_prediction_set) cb->cb_input_prediction_set(cb->user, m->input_prediction);
  if (cb->cb_input_delay_set) cb->cb_input_delay_set(cb->user, m->input_delay);
  const int r = cb->cb_create(cb->user, name, endpoint, m->host_password, &m->settings, lan, max_players);
  if (r == 0) {
    endpoint[sizeof(endpoint) - 1] = 0;
    // The port in use may differ from the one typed, so it is read back from the endpoint into the
    // model before the settings are saved. Searching for the last colon leaves colons in the host
    // part alone.
    const char *colon = strrchr(endpoint, ':');
    Copy(m->host_port, colon ? colon + 1 : "");
    Copy(m->lan_room_endpoint, endpoint);
    Copy(m->preferred_ip, m->local_address);
    np_save_network_settings(m);
    m->room_size = max_players;
    s_host_create_status[0] = 0;
    // A room created online while the lobby server is not connected is treated as a LAN room as
    // well.
    m->lan_room = lan || !s_connected(cb);
    m->host_lobby_open = 0;
    // Closes the Host Lobby modal when called from it. Called from s_reopen_room there is no popup
    // being drawn, and ImGui then does nothing.
    ImGui::CloseCurrentPopup();
  } else if (r == -4) {
    s_port_message(s_host_create_status, sizeof(s_host_create_status), lan, m->host_port);
  } else {
    Copy(s_host_create_status, T("Could not create lobby."));
  }
}

// The host's choice of lobby kind, when the host layer offers kinds: the
// player count the kind fixes (0 when none is offered) and its hint.
static int s_lobby_kind_block(const LauncherTheme *th, const RecompLauncherCNetplayCallbacks *cb,
                              const char **hint) {
  // A result of 0 leaves the player count free and *hint untouched, so the caller has to set the
  // hint to null beforehand.
  if (!cb || !cb->cb_lobby_kind_available || !cb->cb_lobby_kind_available(cb->user)) return 0;
  static const char *const kKinds[] = {"Standard \xE2\x80\x94 1 console, 2 players",
                                       "PSX-Link \xE2\x80\x94 2 consoles, 4 players"};
  // Read before the combo, so a new choice changes the hint and the player count on the next
  // frame. Anything but 1 counts as the standard kind.
  const int kind = cb->cb_lobby_kind_get && cb->cb_lobby_kind_get(cb->user) == 1 ? 1 : 0;
  s_colored(th->text_muted, "Lobby Type");
  ImGui::SetNextItemWidth(220);
  if (ImGui::BeginCombo("##host_lobby_kind", T(kKinds[kind]))) {
    for (int k = 0; k < 2; k++)
      if (ImGui::Selectable(T(kKinds[k]), k == kind) && cb->cb_lobby_kind_set) cb->cb_lobby_kind_set(cb->user, k);
    ImGui::EndCombo();
  }
  if (kind == 1) {
    ImGui::SameLine();
    s_wrapped(th->text_muted, "P1/P2 on console A, P3/P4 on console B", ImGui::GetContentRegionAvail().x);
  }
  ImGui::Spacing();
  *hint = kind == 1 ? "(set by lobby type)" : "(one console seats 2)";
  return kind == 1 ? 4 : 2;
}

static void s_draw_host_modal(LauncherModel *m, const LauncherTheme *th) {
  // The status belongs to one opening of the modal, and this clears it when the flag was dropped
  // elsewhere.
  if (!m->host_lobby_open) s_host_create_status[0] = 0;
  if (!s_begin_modal("Host Lobby", m->host_lobby_open != 0, 520)) return;
  const RecompLauncherCNetplayCallbacks *cb = s_table(m);
  s_colored(th->text_muted, "Lobby name");
  ImGui::SetNextItemWidth(430);
  ImGui::InputText("##host_lobby_name", m->lobby_title, sizeof(m->lobby_title));
  if (ImGui::IsItemEdited())
    m->host_modal_error[0] = 0;
  else if (m->host_modal_error[0])
    s_wrapped(th->warning, m->host_modal_error, 430);
  ImGui::Spacing();

  const char *kind_hint = nullptr;
  const int kind_players = s_lobby_kind_block(th, cb, &kind_hint);
  const bool lan = m->host_is_lan != 0;
  const int limit = launcher_model_netplay_room_max_players(m, lan);
  const int online_limit = launcher_model_netplay_room_max_players(m, 0);
  int &max_players = m->host_max_players;
  // The count is forced into range in this order: at least 2, at most the room's limit, at most 8,
  // and last the number the lobby kind fixes. A stored 6 with a limit of 4 becomes 4. As a
  // reference, it corrects the model too.
  if (max_players < 3) max_players = 2;
  if (max_players > limit) max_players = limit;
  if (max_players > 8) max_players = 8;
  if (kind_players) max_players = kind_players;
  s_colored(th->text_muted, "Max Players");
  ImGui::SameLine();
  // The combo is disabled when the game or the lobby kind leaves a single possible count; the hint
  // beside it says which.
  const bool fixed = limit < 3 || kind_players;
  char preview[16];
  snprintf(preview, sizeof(preview), "%d", max_players);
  ImGui::SetNextItemWidth(140);
  ImGui::BeginDisabled(fixed);
  if (ImGui::BeginCombo("##host_max_players", preview)) {
    for (int n = 2; n <= limit; n++) {
      char item[16];
      snprintf(item, sizeof(item), "%d", n);
      if (ImGui::Selectable(item, n == max_players)) {
        max_players = n;
        // The best rollback default can depend on the number of players, so choosing a count asks
        // for it. A negative answer keeps the present setting.
        if (cb && cb->cb_create_default_rollback) {
          const int rollback = cb->cb_create_default_rollback(cb->user, n);
          if (rollback >= 0) m->rollback_enabled = rollback != 0;
        }
      }
    }
    ImGui::EndCombo();
  }
  ImGui::EndDisabled();
  // Shown when going online would allow more players than this LAN room does, so the player knows
  // why the combo ends early.
  if (lan && limit < online_limit) {
    ImGui::SameLine();
    char text[96];
    snprintf(text, sizeof(text), T("(LAN / Direct IP rooms are %d-player)"), limit);
    // Wrapped beside the combo: cut at the modal's edge it lost its count.
    s_wrapped(th->text_muted, text, ImGui::GetContentRegionAvail().x);
    snprintf(text, sizeof(text), T("Host online for up to %d players."), online_limit);
    s_colored(th->text_muted, text);
  } else if (fixed) {
    ImGui::SameLine();
    s_colored(th->text_muted, kind_hint ? kind_hint : "(this game is 2-player)");
  }
  if (!lan && cb && cb->cb_allow_spectators_get && cb->cb_allow_spectators_set) {
    ImGui::Spacing();
    bool allow = cb->cb_allow_spectators_get(cb->user) != 0;
    if (ImGui::Checkbox(T("Allow Spectators"), &allow)) cb->cb_allow_spectators_set(cb->user, allow ? 1 : 0);
    ImGui::SameLine();
    char text[64];
    snprintf(text, sizeof(text), T("up to %d, on top of the players"), 4);
    s_colored(th->text_muted, text);
  }

  ImGui::Spacing();
  if (ImGui::BeginTable("##host_lan_conn", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("ip", ImGuiTableColumnFlags_WidthFixed, 300);
    ImGui::TableSetupColumn("port", ImGuiTableColumnFlags_WidthFixed, 120);
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    s_colored(th->text_muted, "Advertised IP Address");
    ImGui::TableSetColumnIndex(1);
    s_colored(th->text_muted, "Port");
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::SetNextItemWidth(-1);
    // With at most one address there is nothing to pick, so it is shown in a read-only field,
    // which can also hold "Unavailable".
    if (m->local_address_count < 2) {
      ImGui::InputText("##host_ip", m->local_address, sizeof(m->local_address), ImGuiInputTextFlags_ReadOnly);
    } else {
      int current = 0;
      for (int k = 0; k < m->local_address_count; k++)
        if (strcmp(m->local_addresses[k].address, m->local_address) == 0) {
          current = k;
          break;
        }
      auto label = [&](int k, char *out, size_t size) {
        const RecompLauncherCNetplayAddress &a = m->local_addresses[k];
        if (a.ifname[0])
          snprintf(out, size, "%s (%s)", a.ifname, a.address);
        else
          snprintf(out, size, "%s", a.address);
      };
      char shown[144];
      label(current, shown, sizeof(shown));
      if (ImGui::BeginCombo("##host_ip", shown)) {
        for (int k = 0; k < m->local_address_count; k++) {
          char item[144];
          label(k, item, sizeof(item));
          ImGui::PushID(k);
          if (ImGui::Selectable(item, k == current)) {
            Copy(m->local_address, m->local_addresses[k].address);
            Copy(m->preferred_ip, m->local_addresses[k].address);
            // Saved as soon as it is picked, so the choice is kept even if the player then
            // cancels.
            np_save_network_settings(m);
          }
          ImGui::PopID();
        }
        ImGui::EndCombo();
      }
    }
    ImGui::TableSetColumnIndex(1);
    ImGui::SetNextItemWidth(-1);
    ImGui::InputText("##host_port", m->host_port, sizeof(m->host_port), ImGuiInputTextFlags_CharsDecimal);
    // True once, when the field is left after a change, so the file is not written for each key
    // typed.
    if (ImGui::IsItemDeactivatedAfterEdit()) np_save_network_settings(m);
    ImGui::EndTable();
  }
  ImGui::Spacing();
  s_colored(th->text_muted, "Password (optional)");
  ImGui::SetNextItemWidth(430);
  ImGui::InputText("##host_password", m->host_password, sizeof(m->host_password), ImGuiInputTextFlags_Password);
  ImGui::Spacing();
  if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) {
    s_host_create_status[0] = 0;
    m->host_lobby_open = 0;
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  const bool disc_ok = launcher_model_netplay_disc_ok(m);
  // Create Lobby needs a valid port, a real address and a matching disc. The two words tested for
  // are the texts that stand in the field while no address is known.
  const bool can_create = s_port_text_ok(m->host_port) && m->local_address[0] &&
                          strcmp(m->local_address, "Unavailable") != 0 &&
                          strcmp(m->local_address, "Detecting...") != 0 && disc_ok;
  ImGui::BeginDisabled(!can_create);
  const bool create = ImGui::Button(T("Create Lobby"), ImVec2(150, 0));
  ImGui::EndDisabled();
  if (!disc_ok)
    s_tooltip(m->disc_identity.detail[0] ? m->disc_identity.detail : "Mount the supported .cue dump for netplay.");
  if (create && can_create) {
    m->match_end_reason[0] = 0;
    s_create_lobby(m, cb, max_players);
  }
  if (s_host_create_status[0]) s_wrapped(th->warning, s_host_create_status, 430);
  ImGui::EndPopup();
}

// ---- Join Lobby and Join Direct modals

static void s_draw_join_lobby_modal(LauncherModel *m, const LauncherTheme *th) {
  // Asks for the password and joins the selected row. A failure leaves the modal open with the
  // reason under the field, so the player can correct it and try again.
  if (!s_begin_modal("Join Lobby", m->join_lobby_open != 0)) return;
  const RecompLauncherCNetplayCallbacks *cb = s_table(m);
  ImGui::SetNextItemWidth(320);
  ImGui::InputText(T("Password"), m->join_password, sizeof(m->join_password), ImGuiInputTextFlags_Password);
  // The page's status line is behind the modal, so it is repeated here.
  if (m->netplay_status[0]) s_wrapped(th->warning, m->netplay_status, 320);
  ImGui::Spacing();
  bool close = false;
  if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) close = true;
  ImGui::SameLine();
  RecompLauncherCNetplayLobby row;
  // The row is read again at the click, since the list may have changed while the password was
  // typed. If it can no longer be read, the click does nothing.
  if (ImGui::Button(T("Join"), ImVec2(120, 0)) && cb && cb->cb_join && s_selected_row(m, cb, &row)) {
    char bind[64];
    if (launcher_udp_prepare_guest_bind(bind, sizeof(bind)) != 0) {
      s_status(m, kNoGuestPort);
    } else {
      const int r = s_join(m, cb, row.lobby_id, m->join_password, bind);
      if (r == -3) {
        s_status(m, "No LAN/Direct IP lobby at that address.");
      } else if (r == -5) {
        s_status(m, kJoinVersion);
      } else if (r == -2) {
        s_password_refused(m, !Empty(m->join_password));
      } else if (r != 0) {
        s_status(m, "Could not join lobby.");
      } else {
        s_joined(m, row.lobby_id, row.max_players);
        // Success clears a message left by an earlier attempt. A lobby server may still refuse the
        // password later; that arrives through np_ingest_last_error.
        m->netplay_status[0] = 0;
        close = true;
      }
    }
  }
  if (close) {
    m->join_lobby_open = 0;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

static void s_draw_join_direct_modal(LauncherModel *m, const LauncherTheme *th) {
  if (!s_begin_modal("Join Direct", m->join_direct_open != 0)) return;
  const RecompLauncherCNetplayCallbacks *cb = s_table(m);
  wrapped_text(T("Join a LAN/Direct IP lobby by IP (or pick a LAN row from the lobby list after Refresh \xE2\x80\x94 "
                 "hosts on a private address (10.x, 172.16-31.x, 192.168.x) announce their rooms on the local network "
                 "by UDP broadcast; other rooms are listed only on their own computer). The host must press Host "
                 "Lobby on the LAN / Direct IP page and keep the waiting room open. Use their LAN IP on the same "
                 "network, or their Public IP with UDP port-forwarded to the host PC. Online (Vesk) lobbies: join "
                 "from the server list instead."),
               ImGui::GetFontSize() * 30 - ImGui::GetCursorPosX());
  ImGui::Spacing();
  ImGui::SetNextItemWidth(280);
  ImGui::InputText(T("Host IP"), m->direct_address, sizeof(m->direct_address));
  ImGui::SetNextItemWidth(160);
  ImGui::InputText(T("Port"), m->direct_port, sizeof(m->direct_port), ImGuiInputTextFlags_CharsDecimal);
  ImGui::SetNextItemWidth(280);
  ImGui::InputText(T("Password (optional)"), m->join_password, sizeof(m->join_password),
                   ImGuiInputTextFlags_Password);
  ImGui::Spacing();
  if (m->netplay_status[0]) s_wrapped(th->warning, m->netplay_status, 420);
  bool close = false;
  if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) close = true;
  ImGui::SameLine();
  // Checking both fields here means the fallback host and port in the id below are not needed for
  // a click that gets through.
  const bool can_join = m->direct_address[0] && s_port_text_ok(m->direct_port);
  ImGui::BeginDisabled(!can_join);
  const bool join = ImGui::Button(T("Join Direct"), ImVec2(140, 0));
  ImGui::EndDisabled();
  if (join && can_join && cb && cb->cb_join) {
    char id[96];
    // Builds the same "lan:host:port" form that LAN rows have as their id, so cb_join treats both
    // alike.
    snprintf(id, sizeof(id), "lan:%s:%s", m->direct_address[0] ? m->direct_address : "127.0.0.1",
             m->direct_port[0] ? m->direct_port : "7777");
    // The address and port typed are kept for the next time.
    m->direct_saved = 1;
    np_save_network_settings(m);
    char bind[64];
    if (launcher_udp_prepare_guest_bind(bind, sizeof(bind)) != 0) {
      s_status(m, kNoGuestPort);
    } else {
      const int r = s_join(m, cb, id, m->join_password, bind);
      if (r == -3) {
        s_status(m, "No response from that IP:port. Check the host is in the LAN waiting room, UDP is forwarded, and "
                    "the firewall allows the game port.");
      } else if (r == -5) {
        s_status(m, kJoinVersion);
      } else if (r == -2) {
        s_password_refused(m, !Empty(m->join_password));
      } else if (r != 0) {
        s_status(m, "Could not join (lobby full, already started, or game/version mismatch).");
      } else {
        // Records what s_joined does for a listed row. There is no row here to give the player
        // maximum, so the LAN limit is used as the room size.
        m->lan_room = 1;
        m->match_end_reason[0] = 0;
        Copy(m->lan_room_endpoint, id + 4);
        m->room_size = launcher_model_netplay_room_max_players(m, 1);
        m->netplay_status[0] = 0;
        close = true;
      }
    }
  }
  if (close) {
    m->join_direct_open = 0;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

// ---- Automatch and match found

static void s_draw_automatch_picker(LauncherModel *m, const LauncherTheme *th,
                                    const RecompLauncherCNetplayCallbacks *cb) {
  // The caller must pass a table that is not null, as it is used without a test.
  if (!s_begin_modal("Automatch", m->automatch_picker_open != 0)) return;
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 26);
  ImGui::TextWrapped("%s", T("Pick a queue. The server owns these settings for the whole match -- both players "
                             "agreed to them by queueing here, so neither side can change them once a pair is found."));
  ImGui::PopTextWrapPos();
  ImGui::Spacing();
  bool close = false;
  const int n = cb->cb_automatch_ruleset_count ? cb->cb_automatch_ruleset_count(cb->user) : 0;
  if (n >= 1 && cb->cb_automatch_ruleset_get) {
    for (int i = 0; i < n; i++) {
      RecompLauncherCNetplayRuleset r;
      memset(&r, 0, sizeof(r));
      if (!cb->cb_automatch_ruleset_get(cb->user, i, &r)) continue;
      Terminate(r.id);
      Terminate(r.label);
      Terminate(r.caps_summary);
      Terminate(r.game_version);
      ImGui::PushID(i);
      if (ImGui::Button(T(r.label[0] ? r.label : r.id), ImVec2(280, 34))) {
        // A missing queue callback counts as a failure. The modal closes either way, and the
        // reason is shown in the browser's status line.
        if (!cb->cb_automatch_queue || cb->cb_automatch_queue(cb->user, r.id) != 0) {
          const char *error = cb->cb_automatch_error ? cb->cb_automatch_error(cb->user) : nullptr;
          s_status(m, !Empty(error) ? error : "Could not join the automatch queue.");
        } else {
          m->netplay_status[0] = 0;
        }
        close = true;
      }
      if (r.caps_summary[0]) s_colored(th->text_muted, r.caps_summary);
      if (r.game_version[0]) {
        char text[64];
        snprintf(text, sizeof(text), T("Release %s"), r.game_version);
        s_colored(th->text_muted, text);
      }
      ImGui::Spacing();
      ImGui::PopID();
    }
  } else {
    s_colored(th->warning, "This server has no automatch queues.");
  }
  if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) close = true;
  if (close) {
    m->automatch_picker_open = 0;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

static void s_draw_match_found(LauncherModel *m, const LauncherTheme *th, const RecompLauncherCNetplayCallbacks *cb) {
  const char *title = "Match found";
  // Two states carry an offer: in 2 the player still has to answer, in 3 they have accepted and
  // wait for the opponent.
  const int state = cb->cb_automatch_state ? cb->cb_automatch_state(cb->user) : 0;
  const bool offer = state == 2 || state == 3;
  bool open_now = false;
  // match_found_shown makes the popup open once per offer. If another popup is in the way the flag
  // stays clear, so this is tried again on later frames until that one has closed.
  if (offer && !m->match_found_shown && !s_other_popup_open()) {
    m->match_found_shown = 1;
    open_now = true;
  } else if (!offer) {
    m->match_found_shown = 0;
  }
  if (open_now) ImGui::OpenPopup(title);
  s_center_next();
  if (!ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  // The offer ended while the popup was open, by an answer or by running out. BeginPopupModal
  // returned true, so EndPopup is still owed on this way out.
  if (!offer) {
    ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
    return;
  }
  T(title);
  RecompLauncherCNetplayMatchFound f;
  memset(&f, 0, sizeof(f));
  // Without details f stays zeroed and the popup falls back to general wording, so the offer can
  // still be answered.
  const bool known = cb->cb_automatch_found_get && cb->cb_automatch_found_get(cb->user, &f);
  Terminate(f.opponent);
  Terminate(f.reserved);
  Terminate(f.opponent_country);
  Terminate(f.ruleset_label);
  if (known) {
    np_draw_country_flag(th, f.opponent_country);
    ImGui::TextUnformatted(f.opponent[0] ? f.opponent : T("Opponent"));
    if (f.reserved[0]) {
      char at[80];
      snprintf(at, sizeof(at), "@%s", f.reserved);
      ImGui::TextColored(launcher_imgui_color(th->text_muted), "%s", at);
    }
    ImGui::Spacing();
    char text[128];
    if (f.ruleset_label[0]) {
      snprintf(text, sizeof(text), T("Queue: %s"), f.ruleset_label);
      s_colored(th->text_muted, text);
    }
    if (f.est_rtt_ms < 0)
      snprintf(text, sizeof(text), "%s", T("Estimated latency: unknown"));
    else
      snprintf(text, sizeof(text), T("Estimated latency: ~%d ms"), f.est_rtt_ms);
    s_colored(th->text_muted, text);
    ImGui::Spacing();
    if (state == 2) {
      snprintf(text, sizeof(text), T("Auto-declines in %ds"), f.accept_secs_left);
      s_colored(f.accept_secs_left < 6 ? th->warning : th->text, text);
    }
  } else {
    ImGui::TextUnformatted(T("An opponent is ready."));
    ImGui::Spacing();
  }
  if (state == 3) {
    char text[128];
    snprintf(text, sizeof(text), T("Waiting for %s to accept..."),
             known && f.opponent[0] ? f.opponent : T("the other player"));
    s_colored(th->accent, text);
    ImGui::Spacing();
    s_colored(th->text_muted, "If they decline you go back to the front of the queue, not the back.");
  } else {
    ImGui::Spacing();
    // The buttons send 1 or 0 and leave the popup open. It changes or closes when the automatch
    // state does, so it shows what the host layer reports and not what was clicked.
    if (ImGui::Button(T("Accept"), ImVec2(140, 34)) && cb->cb_automatch_accept) cb->cb_automatch_accept(cb->user, 1);
    ImGui::SameLine();
    if (ImGui::Button(T("Decline"), ImVec2(140, 34)) && cb->cb_automatch_accept) cb->cb_automatch_accept(cb->user, 0);
    s_colored(th->text_muted, "Declining or letting this lapse puts you on a short queue cooldown.");
  }
  ImGui::EndPopup();
}

void draw_netplay_modals(LauncherModel *m, const LauncherTheme *th) {
  // A modal opens only when no other popup is open, so this order decides which comes first when
  // several flags are set. The first five cope with a missing callback table; the two automatch
  // ones do not, hence the test before them.
  s_draw_name_modal(m, th);
  s_draw_network_settings_modal(m, th);
  s_draw_host_modal(m, th);
  s_draw_join_lobby_modal(m, th);
  s_draw_join_direct_modal(m, th);
  const RecompLauncherCNetplayCallbacks *cb = s_table(m);
  if (!cb) return;
  s_draw_automatch_picker(m, th, cb);
  s_draw_match_found(m, th, cb);
}
