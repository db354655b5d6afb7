// Calls the desktop host and host services make into the layers built on top
// of them (besides those of the runtime, runtime/runtime_hooks.h), and the
// plain records those calls carry. Each call is declared here and defined
// above, under its own module's name; until that module stands its
// definition does nothing. The defining modules include this header.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/launcher_capi.h"

struct SnesRomRevision;

// ---- Mod runtime (mods/mod_runtime)

// Keeps the pointer and count of the host's ROM catalogue (the host owns the rows).
void snes_mod_runtime_set_rom_catalog_c(const SnesRomRevision *rows, int32_t count);
// 1 when the runtime started on the package root, else 0 with the reason in the last error.
int snes_mod_runtime_initialize_c(const char *mods_root, const char *game_id, const char *rom_sha256);
// Starts the runtime on the package root for the ROM whose SHA-256 (64
// lower-case hex digits) is given, the selection in state.toml kept per ROM
// digest; nothing when it already runs for that root, game id and ROM. An
// empty digest stops it. 1 when it runs for the ROM, else 0 with the reason
// in the last error (empty after a stop).
int snes_mod_runtime_target_rom_c(const char *mods_root, const char *game_id, const char *rom_sha256);
// The last error text (the runtime's buffer, valid until the next call); never null.
const char *snes_mod_runtime_last_error_c(void);
// 1 when the selection was committed for the ROM (or the runtime is not running), else 0.
int snes_mod_runtime_commit_c(const char *rom_path);
// Runs the reset callbacks, then the activation of each selected plugin.
void snes_mod_runtime_activate_plugins_c(void);
// Netplay mod sets: the local text into out (length of the whole text
// returned); the host's text checked against, and adopted into, the selection.
int snes_mod_runtime_effective_set_c(char *out, int32_t size);
int snes_mod_runtime_check_set_c(const char *host_text, char *message, int32_t size);
int snes_mod_runtime_adopt_set_c(const char *host_text, char *message, int32_t size);
// Content variants: 1 when the package's feature is switched on in the live
// selection; the resolved path of a feature's resource into out (1), or 0
// with out empty when there is none.
int snes_mod_runtime_feature_enabled_c(const char *package_id, const char *feature_id);
int snes_mod_runtime_resource_path_c(const char *package_id, const char *feature_id, const char *resource_id,
                                     char *out, size_t out_size);
// The launcher's mod provider table once the runtime has started, else null.
RecompLauncherCModProvider *snes_mod_runtime_launcher_provider_c(void);
// The same table whether or not the runtime runs (before it does, its
// operations find nothing), for a host that starts the runtime for the ROM
// the launcher chooses.
RecompLauncherCModProvider *snes_mod_runtime_launcher_table_c(void);

// ---- Netplay (netplay/snes_netplay, netplay/snes_netplay_rb)

// The configuration a match starts from; plain data.
struct SnesNetplayConfig {
  uint32_t enabled;  // netplay requested
  int32_t seat;      // local seat, 0 = host
  int32_t seats;
  uint32_t spectator;
  int32_t relay_slot;
  int32_t input_player;  // 1 selects the second pad, anything else the first
  int32_t delay;         // input delay in frames
  int32_t prediction;    // rollback window in frames, 0 = the driver's default
  uint32_t rollback;     // 1 rollback, 0 delay-sync
  uint32_t session_id;
  char bind[64];  // local UDP endpoint, host:port
  char peer[64];  // remote UDP endpoint
  int32_t transport;  // 0 decided at start, 1 ICE, 2 LAN
  uint32_t force_turn;
  uint32_t force_input_relay;
  uint32_t lan_hub;
  uint32_t ice_hub;
  // The match key this seat holds (the launch's, or SNES_NET_MATCH_KEY,
  // which every peer then holds): 1 set, 0 none (the match is not
  // authenticated), -1 malformed (the start refuses).
  int32_t match_keyed;
  uint8_t match_key[16];
  // The host's, when each member holds a key of its own: the key of every
  // other slot's member (slot_key_count rows; 0: every seat holds
  // match_key).
  int32_t slot_key_count;
  RecompLauncherCNetplaySlotKey slot_keys[12];
};

// Zeroes the record and writes the defaults (netplay off); null is ignored.
void snes_netplay_config_defaults(SnesNetplayConfig *config);
// Overrides from the SNES_NETPLAY and SNES_NET_ variables; null is ignored.
void snes_netplay_apply_env(SnesNetplayConfig *config);
// The local player's pad index (1 the second pad); the running match's
// seat count. Both 0 until the session reports them.
int snes_netplay_input_player(void);
int snes_netplay_slot_count(void);
// Starts a match: 0 on success; -1 no configuration, not enabled, a
// malformed match key or a seat check failed; -2 no session; -3 the transport failed; -4 ICE required but
// unusable; -5 a spectator without the lobby's input relay.
int snes_netplay_start(const SnesNetplayConfig *config);
// The SHA-256 of the ROM image the console runs (null: none), which every
// later match compares with its peers' before tick 1: the peers of a match
// whose images differ refuse it with one line naming both digests.
void snes_netplay_set_rom_digest(const uint8_t digest[32]);
// Ends the match (a guest gets its personal save data back); always safe.
void snes_netplay_shutdown(void);
// While a match runs: 1 for seat 0 / for a spectator; else 0.
int snes_netplay_is_host(void);
int snes_netplay_is_spectator(void);
// The synchronised save-state menu (snes_netplay): 1 while it is in any
// state but idle; 1 when every peer paused on one frame and commands are
// taken; the host's requests to open it, move its cursor, save or load slot
// 0..11 on every peer and close it (1 when accepted).
int snes_netplay_menu_paused(void);
int snes_netplay_menu_ready(void);
int snes_netplay_menu_open(void);
void snes_netplay_menu_cursor(int slot);
int snes_netplay_menu_save(int slot);
int snes_netplay_menu_load(int slot);
int snes_netplay_menu_close(void);
// 1 while the shared menu is open and idle with no request in flight.
int snes_netplay_menu_idle(void);
// 1 while the peers bring their games back to one state after a desync (the
// match is paused like the menu, but no menu is shown).
int snes_netplay_resyncing(void);
// The notice a resync shows: it names the seat whose game fell out of step
// when that is known in a match of three or more.
const char *snes_netplay_resync_words(void);
// The match host's save or load of a slot (0..19, clamped) on every peer;
// 0 when no match runs yet, else 1.
int snes_netplay_request_save(int slot);
int snes_netplay_request_load(int slot);

// What the desktop host hands the admission barrier each netplay step.
// sample_local gives the local 12-bit pad word in its low bits (the host's
// hook ignores the two arguments after user); poll_events pumps the window
// while the barrier waits and writes an exit code (0 nothing, 1 Escape, 2
// the window was closed); a grace of 0 means the barrier's default.
struct SnesHostBarrierHooks {
  uint16_t (*sample_local)(void *user, int32_t arg1, int32_t arg2);
  void (*poll_events)(void *user, int32_t *exit_code);
  void *user;
  int32_t peer_disconnect_grace_ms;
  uint32_t connect_timeout_ms;
  void (*connect_timeout)(void *user);
};

// The admission barrier: 1 when the host may run a frame now. from_lobby
// makes a match end return to the lobby; *keep is set to 0 whenever the
// barrier ends the match (snes_host_app).
int snes_host_barrier_admit(int from_lobby, int *keep, const SnesHostBarrierHooks *hooks);
// Extra frames to run after this iteration's frame; whether frame index
// (0 = the regular one) of count is run without drawing (1 only when the
// next tick is sure to run: the caller then runs it); 1 when a
// host-authority guest's row is ready before its pacing clock is due; the
// host-authority guest's buffer in rows (0..16).
int snes_host_catchup_plan(void);
int snes_host_catchup_budget(void);
int snes_host_catchup_skip_draw(int index, int count);
int snes_host_auth_row_ready(void);
int snes_host_auth_buffer_rows(void);

// Per-frame netplay (snes_netplay): pump the session; stage the local pad for
// the next tick; 1 when the next frame may run; end an admitted frame. The
// published seats' pads (seat 1 << 12 | seat 0) and the seat-presence bits the
// host ORs into the frame runner's word.
void snes_netplay_pump(void);
void snes_netplay_stage_local(uint32_t pad);
int snes_netplay_poll_admit(void);
void snes_netplay_finish_frame(void);
uint32_t snes_netplay_published_inputs(void);
uint32_t snes_netplay_active_mask(void);
// A rollback match runs, and the tick it admits next.
int snes_netplay_rollback_active(void);
// The end of the match, agreed with every peer (either mode): proposes to
// end after tick (0: at once); the state: 0 none, 1 ending (no tick past the
// end runs), 2 every peer stands settled at the same end, 3 given up;
// after the match has shut down, 2 or 3 when it ended so, until the next.
void snes_netplay_end_request(uint32_t tick);
int snes_netplay_end_state(void);
// 1 while another player's seat has not left the match (either mode): the
// host stays at an agreed end until its guests, whose words it relays to
// each other, have left (at most 1.5 s).
int snes_netplay_end_peers_remaining(void);
// 1 while the rollback match waits in a way its frames make up afterwards
// (an episode, a short grace for a row about to arrive); 0 for any other
// wait (its pacing, a peer far behind), which moves the schedule.
int snes_netplay_rb_stall_made_up(void);
uint32_t snes_netplay_sim_tick(void);
// A host-authority guest: running, host authority, not seat 0 nor the host.
int snes_netplay_host_authority_guest(void);
// A host-authority guest resends its current local row with this pad.
void snes_netplay_refresh_local(uint32_t pad);
// Frame counters of the diagnostics window (nothing when no match runs).
void snes_netplay_note_frame(int catchup, double frame_ms);
void snes_netplay_note_present(void);
void snes_netplay_note_draw_skip(void);
// 1 when the match asked to return both players to the lobby.
int snes_netplay_return_to_lobby_requested(void);
// Ends the match; with announce, says so and asks for the return to the lobby.
void snes_netplay_soft_exit_to_lobby(const char *reason, int announce);
// 1 when the last match ended before it was done for a reason no player
// chose (silence, a refusal, a desync, a connect time-out): the program
// then exits with status 1.
int snes_netplay_ended_early(void);

// Runs exactly one frame with the packed input word in place of RtlRunFrame.
typedef void SnesNetplayReplayFrameHook(uint32_t input, uint32_t tick, int *slot_count);
// Checks or adopts the host's mod-set text; 0 when it agrees (message filled otherwise).
typedef int SnesNetplayModsetFunc(const char *host_text, char *message, int32_t size);
// Installs the frame runner re-simulation uses; null removes it.
void snes_netplay_rb_set_replay_frame(SnesNetplayReplayFrameHook *hook);
// Hands the local mod-set text (the caller keeps it alive) and the check and
// adopt entries to the driver.
void snes_netplay_rb_set_modset(const char *text, SnesNetplayModsetFunc *check, SnesNetplayModsetFunc *adopt);
// The build and content words rollback peers compare before a match starts.
void snes_netplay_rb_set_identity(uint32_t build_id, uint32_t content_id);

// ---- Netplay host layer (netplay/snes_host_lobby, snes_host_app, snes_netplay_identity)

// What the start-up launcher hands the host layer.
struct SnesHostLobbyInfo {
  const char *game_id;
  const char *version;
  const char *lan_lobby_file;
  const char *lobby_title;
};
struct SnesMatchCaps;
// The game's options for the host layer (all zero: none).
struct SnesHostLobbyOptions {
  uint32_t auto_ready;        // a guest marks itself ready automatically
  uint32_t ready_on_rematch;  // the local player is ready again after a rematch
  // Lets the game adjust the match caps it publishes.
  void (*fill_caps)(void *user, const RecompLauncherCSettings *settings, SnesMatchCaps *caps);
  void *fill_caps_user;
  // Whether gameplay mods are enabled (arguments forwarded unchanged).
  int (*mods_enabled)(void *user, ...);
  void *mods_enabled_user;
  const char *cosmetic_allow;  // default cosmetic-mod allowlist
  int32_t max_players;         // 2..8; anything else means 8
};
// The launch settings a lobby's launch record turns into.
struct SnesNetplayLaunchSettings {
  uint32_t valid;       // 1 for a valid launch
  uint32_t from_lobby;  // 1 for a valid launch
  SnesNetplayConfig config;
  int32_t ws_extra;  // the match caps' widescreen extra; -1 without caps
};

// Starts the host layer for the game: 0 on success, -1 without a game id.
int snes_host_lobby_init(const SnesHostLobbyInfo *info, const SnesHostLobbyOptions *options);
// The launcher's netplay table; null until the host layer stands.
const RecompLauncherCNetplayCallbacks *snes_host_lobby_callbacks(void);
// 1 while the room's chat can carry a line: an online room on a live lobby
// connection, or a LAN room whose Direct IP link stays open.
int snes_host_lobby_chat_open(void);
// How a match started from a room ended, for the launcher that opens after
// it: the room to go back to and why the match ended.
struct SnesNetplayReturn {
  int32_t lan;     // 1: a LAN room, else an online one
  int32_t reopen;  // 1: the player hosted the room (without a password)
  int32_t slots;   // the room's seats
  char room_name[64];
  char reason[192];  // why the match ended, in the player's words
};
// 1 with the record when the match ended and asked to go back to its room;
// else 0 with the record zeroed.
int snes_host_lobby_match_end(SnesNetplayReturn *out);
// Keeps the room's links that live through a match (the LAN room's chat)
// going; called once per frame while a match runs.
void snes_host_lobby_match_pump(void);
// Leaves any room and closes the lobby connection; nothing when not started.
void snes_host_lobby_shutdown(void);
// Zeroed settings (ws_extra -1) for a missing or invalid record; else the
// launch's match over the defaults, SNES_NET_ variables and match caps.
void snes_host_app_apply_launch(const RecompLauncherCNetplayLaunch *launch, SnesNetplayLaunchSettings *out);
// PlayerName of config.ini's [Netplay] section beside the executable into
// out: 1 when a non-empty name was found, else 0 with out empty.
int snes_netplay_identity_load(char *out, size_t size);

// ---- Launcher (launcher/launcher_ng_capi, launcher/quillfen_codegen_host,
// launcher/recomp_moderation)

// 1 when the player or account id is on the moderation list as ignored or
// blocked; 0 for a null or empty id or no entry.
int recomp_moderation_is_ignored(const char *id);

// One launcher run: 0 launch (the ROM in out), 1 closed, 2 no window,
// 3 relaunch the rebuilt program; saves its own rows of config.ini first.
int recomp_launcher_run_window(const char *title, RecompLauncherCSettings *settings,
                               const RecompLauncherCDescriptor *descriptor, const char *base_dir, const char *rom_path,
                               char *out_rom, size_t out_size);
// Non-zero: closing the launcher window keeps SDL running.
void recomp_launcher_set_preserve_sdl(int preserve);
// Wires the rebuild jobs into the descriptor; may hand over to a rebuilt program.
void quillfen_codegen_host_autowire(RecompLauncherCDescriptor *descriptor, const char *game_name);
// Writes rom.cfg and replaces the process with the rebuilt program; never returns.
[[noreturn]] void quillfen_codegen_host_relaunch_or_exit(const char *rom_path);
