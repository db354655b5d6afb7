// What the host layer's source files share among themselves: its state and
// the helpers and launcher slots more than one of them uses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/launcher_capi.h"
#include "netplay/recomp_netplay_host.h"
#include "netplay/rnet_lan_direct.h"
#include "netplay/rnet_lan_lobby.h"
#include "netplay/rnet_lobby.h"

namespace netplay_host {

// Capacity of the LAN chat ring. Every ring index is taken modulo this number, and a line pushed
// into a full ring drops the oldest one.
constexpr int kChatLines = 64;
// The wait that the re-join timeout message reports. direct_rejoin_step compares the clock with
// g_direct_rejoin_deadline_ms, not with this constant, so a deadline set from another length would
// make that message untrue.
constexpr uint32_t kRejoinMs = 30000;

// One LAN chat line, laid out as the lobby client's chat line.
struct LanChatLine {
  char player_id[40];
  char name[64];
  char text[256];
  char message_id[40];
  // Decided by comparing the sender's name with the local display name, not by player_id, so
  // players with equal names both count as self.
  int32_t self;
  // Stays 0 for lines stored by lan_chat_push, which clears the whole slot and never sets it.
  int32_t system;
  // Taken from a counter that clearing the ring does not reset, so a reader can tell a new line
  // from one it saw before the clear. The first line gets 1; an empty slot holds 0.
  uint32_t seq;
};

// ---- State (recomp_netplay_host.cpp)

extern RecompNetplayHostConfig g_h;
extern const RecompNetplayModHooks *g_mods;
// g_joined_direct refines g_joined_lan. With both set the guest follows the room over its Direct
// IP link; with only g_joined_lan set it follows the room through the lobby file.
extern int g_hosting_lan, g_joined_lan, g_joined_direct;
// The current room. While hosting this is the authoritative copy that gets published; for a guest
// it is replaced by what the link or the lobby file last delivered.
extern RNetLanLobbyRoom g_lan_room;
// Null while no Direct IP listener is open, which can be the case even while g_hosting_lan is set,
// for example until a re-listen succeeds.
extern RNetLanDirectHost *g_direct_host;
extern RNetLanDirectGuest *g_direct_guest;
// The host's address as a Direct IP guest knows it. When empty, the launch record takes the room's
// host_endpoint instead.
extern char g_direct_peer_endpoint[64];
extern char g_direct_password[64];
extern char g_direct_bind[64];
// -1 means no round trip is known; leaving or resetting the room puts it back to that.
extern int g_lan_guest_rtt_ms;
// Independent of the room: close_direct_sockets and reset_lan_state leave it open, so browsing
// goes on after a room is left.
extern RNetLanBeacon *g_beacon_listen;
extern int g_lan_swap_incoming;
extern int g_lan_swap_outgoing;
extern LanChatLine g_lan_chat[kChatLines];
// Head is the oldest line and the next write goes to (head + count) % kChatLines: head 62 with
// count 5 writes slot 3.
extern int g_lan_chat_head, g_lan_chat_count;
// Set while the Direct IP link stays open through a match to carry chat. It keeps sync_lan_joiner
// from pumping that link and arm_lan_launch from moving it a second time.
extern int g_match_chat;
extern int g_lan_match;  // the last match was launched from a LAN room
// A request to listen again for a rematch. direct_reopen_step retries it no earlier than the time
// below and clears it on success or when it no longer applies.
extern int g_direct_reopen;
extern uint64_t g_direct_reopen_next_ms;
extern bool g_direct_reopen_said;
// Set while a guest waits for its host to take it back. Chat and the normal pump are held off
// until the answer or the deadline.
extern int g_direct_rejoin;
extern uint64_t g_direct_rejoin_deadline_ms;
extern RecompLauncherCNetplayLaunch g_lan_launch;
// Holds the guest's pump still between a START and the launch; arm_lan_launch clears it.
extern int g_lan_start_seen;
extern uint32_t g_lan_session_last;
// Stands in for the room's own input delay when that is below 2.
extern int g_lobby_input_delay;
extern int g_lobby_rollback;
extern int g_lobby_input_prediction;
extern int g_session_variant;
extern int g_force_turn, g_force_input_relay;
extern int g_lobby_max_slots;
extern int g_list_scope;
extern char g_lobby_url[256];
extern char g_hosted_name[64];
extern int g_hosted_password;
extern char g_resume_endpoint[64];
extern char g_runtime_error[64];
extern char g_external_ip[64];
extern int g_local_address_count;
// While true, lan_path returns its cached path without asking the exe_dir_path hook again.
extern bool g_lan_path_resolved;

// ---- Helpers (recomp_netplay_host.cpp)

void copy_text(char *dst, size_t cap, const char *src);
void join_text(char *dst, size_t cap, const char *prefix, const char *text);
bool empty(const char *s);
const char *game_id();
const char *game_version();
const char *display_name();
bool in_lan();
int room_size();

// ---- Helpers (recomp_netplay_host_lan.cpp)

const char *lan_path();
// Leaves g_lan_room and the hosting and joined flags alone, so a caller that is leaving the room
// has to clear those itself.
void close_direct_sockets();
void set_error(const char *code);
// Success is 1 here but 0 in write_lan_file; the two must not be tested alike.
int publish_lan_room();
int write_lan_file();
void listen_endpoint(char *out, size_t cap);
void clear_lan_joiner();
void direct_reopen_step();
void direct_rejoin_step();
void lan_chat_push(const char *sender_id, const char *name, const char *text);
bool lan_chat_open();
void arm_lan_launch();
void sync_lan_joiner();
// After false the room, the flags and the link are already cleared, so the caller must not go on
// reading them.
bool take_guest_event(int rc);
void note_version_refusal();
// The result may point into scratch, so it is valid only as long as that buffer lives and is not
// reused. Calling this can also end the guest's stay in the room.
const RNetLanLobbyRoom *use_lan_members(RNetLanLobbyRoom *scratch);
int lan_swap(const char *label);
int guest_seat();
void beacon_listen_step();
void beacon_publish_step();
void reset_lan_state();

// ---- Launcher slots (recomp_netplay_host_lan.cpp)

int32_t cb_lan_announce(void *);

// ---- Helpers (recomp_netplay_host_settings.cpp)

const RNetMatchCaps *lobby_caps();
void default_caps(RNetMatchCaps *caps, const RecompLauncherCSettings *settings);
bool variant_configured(int id);
const RNetMatchCaps *room_caps();

// ---- Launcher slots (recomp_netplay_host_settings.cpp)

int32_t cb_input_delay_get(void *);
int32_t cb_input_delay_set(void *, int32_t frames);
int32_t cb_force_input_relay_get(void *);
int32_t cb_force_input_relay_set(void *, int32_t flag);
int32_t cb_force_turn_get(void *);
int32_t cb_force_turn_set(void *, int32_t flag);
int32_t cb_rollback_get(void *);
int32_t cb_input_prediction_get(void *);
int32_t cb_push_match_caps(void *);

// ---- Helpers (recomp_netplay_host_settings.cpp)

int32_t push_caps();

// ---- Launcher slots (recomp_netplay_host_settings.cpp)

int32_t cb_rollback_set(void *, int32_t flag);
int32_t cb_input_prediction_set(void *, int32_t frames);
int32_t cb_lobby_max_slots(void *);
int32_t cb_session_variant_count(void *);
const char *cb_session_variant_label(void *, int32_t index, int32_t *id);
int32_t cb_session_variant_get(void *);
int32_t cb_session_variant_set(void *, int32_t id);
int32_t cb_create_max_slots(void *, int32_t lan);
int32_t cb_create_default_rollback(void *, int32_t slots);
int32_t cb_relay_host_get(void *);
int32_t cb_relay_host_set(void *, int32_t flag);
int32_t cb_relay_via_ice_get(void *);
int32_t cb_relay_via_ice_set(void *, int32_t flag);
int32_t cb_relay_status(void *, char *out, size_t size);

// ---- Helpers (recomp_netplay_host_mods.cpp)

void mod_set_sync_step();
int room_mods_ready();
void dl_queue_step();
void host_mod_republish();
int mod_offer_rows(RNetModPkg *rows, int capacity, void *);
void reannounce_offer_on_change();

// ---- Launcher slots (recomp_netplay_host_mods.cpp)

int32_t cb_lobby_mods_count(void *);
int32_t cb_lobby_mods_get(void *, int32_t index, RecompLauncherCNetplayLobbyMod *out);
int32_t cb_lobby_mods_missing(void *);
int32_t cb_lobby_mods_can_download(void *);
int32_t cb_lobby_mods_download(void *);
int32_t cb_lobby_mods_download_one(void *, int32_t index);
int32_t cb_lobby_mods_progress_one(void *, int32_t index);
int32_t cb_need_mods_count(void *);
int32_t cb_need_mods_get(void *, int32_t index, RecompLauncherCNetplayModNeed *out);
int32_t cb_need_mods_can_transfer(void *);
void cb_mod_xfer_cancel(void *);
int32_t cb_mod_xfer_progress(void *);
int32_t cb_mod_xfer_failed(void *, char *out, size_t size);

// ---- Launcher slots (recomp_netplay_host_launch.cpp)

int32_t cb_fill_launch(void *, RecompLauncherCNetplayLaunch *out);

// ---- Helpers (recomp_netplay_host_rooms.cpp)

int fill_chat_line(const RNetLobbyChatLine &l, RecompLauncherCNetplayChatLine *out);

// ---- Launcher slots (recomp_netplay_host_browser.cpp)

int32_t cb_list_count(void *);
int32_t cb_list_get(void *, int32_t index, RecompLauncherCNetplayLobby *out);
int32_t cb_list_scope_set(void *, int32_t scope);
const char *cb_default_url(void *);
int32_t cb_set_url(void *, const char *url);
int32_t cb_connect(void *);
int32_t cb_connected(void *);
void cb_set_player_name(void *, const char *name);
const char *cb_player_name(void *);
void cb_request_list(void *);
int32_t cb_local_ip(void *, char *out, size_t size);
int32_t cb_external_ip(void *, char *out, size_t size);
int32_t cb_local_address_get(void *, int32_t index, RecompLauncherCNetplayAddress *out);
int32_t cb_connecting(void *);
int32_t cb_allow_spectators_get(void *);
int32_t cb_allow_spectators_set(void *, int32_t flag);
int32_t cb_lobby_allow_spectators(void *);
int32_t cb_lobby_max_spectators(void *);
int32_t cb_lobby_spectator_count(void *);
int32_t cb_local_is_spectator(void *);
int32_t cb_spectator_slot(void *, int32_t index);
int32_t cb_online_count(void *);
int32_t cb_online_get(void *, int32_t index, RecompLauncherCNetplayOnlinePlayer *out);
int32_t cb_server_chat_send(void *, const char *text);
int32_t cb_server_chat_count(void *);
int32_t cb_server_chat_get(void *, int32_t index, RecompLauncherCNetplayChatLine *out);
int32_t cb_name_rejected(void *, const char *name);
int32_t cb_chat_report(void *, const char *const *ids, int32_t count, const char *reason, const char *note);
int32_t cb_automatch_available(void *);
int32_t cb_automatch_ruleset_count(void *);
int32_t cb_automatch_ruleset_get(void *, int32_t index, RecompLauncherCNetplayRuleset *out);
int32_t cb_automatch_queue(void *, const char *ruleset_id);
int32_t cb_automatch_cancel(void *);
int32_t cb_automatch_state(void *);
int32_t cb_automatch_queued_secs(void *);
int32_t cb_automatch_pool(void *);
int32_t cb_automatch_found_get(void *, RecompLauncherCNetplayMatchFound *out);
int32_t cb_automatch_accept(void *, int32_t accept);
const char *cb_automatch_error(void *);
int32_t cb_set_blocks(void *, const char *accounts);
int32_t cb_account_available(void *);
int32_t cb_account_login_begin(void *);
int32_t cb_account_state(void *);
const char *cb_account_handle(void *);
const char *cb_account_username(void *);
const char *cb_account_error(void *);
int32_t cb_account_sign_out(void *);
int32_t cb_account_set_handle(void *, const char *handle);
void cb_local_launch_gate_set(void *, int32_t ready);
int32_t cb_local_rom_set(void *, const char *sha256_hex, char *refusal, size_t size);
int32_t cb_room_match_live(void *);

}  // namespace netplay_host
