// The launcher model: the whole state of one launcher window in one plain
// record, and the operations on it. The window's caller owns one model per
// launcher run, fills it with launcher_model_init, hands it to the screens,
// which call the operations and set the view, modal, selection and action
// fields directly, and ends the run with launcher_model_commit.
//
// The model holds no memory of its own: every text pointer belongs to the
// descriptor or to static data and must outlive the run. Fixed text fields
// are always terminated. Everything runs on the launcher's drawing thread.
// Operations take the model first and do nothing for a null model.
#pragma once

#include <cstddef>
#include <cstdint>

#include "launcher/launcher_model_profiles.h"
#include "launcher/launcher_ng_capi.h"

// rom_verdict
enum {
  kLauncherRomUndecided = 0,
  kLauncherRomVerified = 1,
  kLauncherRomUnverified = 2,   // nothing to check against
  kLauncherRomWrongDump = 3,    // a known dump, but not the one needed
  kLauncherRomUnknown = 4,      // matches no known dump
  kLauncherRomArchive = 5,
  kLauncherRomUnreadable = 6,
};

// view
enum {
  kLauncherViewHome = 0,
  kLauncherViewSettings = 1,
  kLauncherViewController = 2,
  kLauncherViewLobbyBrowser = 3,
  kLauncherViewMods = 4,
  kLauncherViewAssist = 5,
  kLauncherViewCredits = 6,
  kLauncherViewRoom = 7,
  kLauncherViewNetplayMode = 8,
  kLauncherViewSignIn = 9,
};

// action
enum {
  kLauncherActionNone = 0,
  kLauncherActionLaunch = 1,
  kLauncherActionQuit = 2,
  kLauncherActionRelaunch = 3,
};

// Save-state slots the host binds keys to ([KeyMap] Save and Load).
enum { kLauncherSlotKeys = 20 };

// Flags are bytes holding 0 or 1.
struct LauncherModel {
  // ---- Game identity and descriptor capabilities
  const char *game_name;    // "Unknown Game" without a descriptor or a name
  const char *region_label;
  const char *system_name;
  const char *rom_sidecar_name;  // null or empty: "rom.cfg"
  uint8_t widescreen_offered;
  uint8_t msu1_offered;
  const char *msu1_help_text;
  const char *msu1_patch_path;
  uint8_t msu1_patch_offered;
  uint8_t msu1_patch_applied;
  uint8_t sram_path_present;
  const char *sram_path;
  uint8_t solar_offered;
  uint8_t in_game;
  uint8_t launcher_hotkey_offered;
  uint8_t integer_scale_offered;
  uint8_t hdpack_offered;
  const char *password_text_path;
  const char *password_save_path;
  int32_t password_save_min_size;
  int32_t password_record_offset;
  char password_text[128];
  uint8_t zapper_offered;
  uint8_t zapper_mouse;
  uint8_t zapper_crosshair;
  uint16_t memcard_status[2];  // used-block mask of the last inspection
  uint8_t memcard_changed[2];
  uint8_t memcard_formatted[2];
  uint8_t memcard_inspected[2];
  RecompLauncherCDiscIdFn disc_game_id_cb;
  RecompLauncherCSbiPatchFn sbi_patch_cb;
  RecompLauncherCMemcardInspectFn memcard_inspect_cb;
  RecompLauncherCBiosProbeFn bios_probe_cb;
  RecompLauncherCBiosVerifyFn bios_verify_cb;
  void *bios_user_data;
  uint8_t sidecars_by_host;
  RecompLauncherCSetupPersistFn setup_persist_cb;
  RecompLauncherCMultidiscPersistFn multidisc_persist_cb;
  void *setup_user_data;

  // ---- Build and setup hooks (zero unless the descriptor offers setup;
  // pgo_cb, fmv_timing_cb and their texts are always copied)
  RecompLauncherCPrepareFn prepare_cb;
  RecompLauncherCJobFn generate_cb;
  RecompLauncherCBiosPrepareFn bios_prepare_cb;
  const char *bios_prepare_title;
  const char *bios_prepare_note;
  const char *bios_prepare_button;
  const char *bios_prepare_status;
  const char *bios_ready_text;
  RecompLauncherCJobFn rebuild_cb;
  RecompLauncherCJobFn pgo_cb;
  RecompLauncherCJobFn fmv_timing_cb;
  const char *setup_button_label;
  const char *setup_button_help;
  const char *generate_button_label;
  const char *prepare_status_text;
  const char *prepare_done_text;
  const char *rebuild_status_text;
  const char *rebuild_done_text;
  const char *pgo_status_text;
  const char *pgo_done_text;
  const char *fmv_status_text;
  const char *fmv_done_text;
  uint8_t generate_offered;
  uint8_t auto_rebuild;
  uint8_t auto_rebuild_started;  // the wizard has started it (once per launcher run)
  uint8_t chain_rebuild;
  uint8_t relaunch_after_build;
  uint8_t build_at_finish;
  uint8_t toolchain_step;
  RecompLauncherCToolchainReadyFn toolchain_ready_cb;
  RecompLauncherCToolchainEnsureFn toolchain_ensure_cb;
  RecompLauncherCToolchainUpdateFn toolchain_update_cb;
  uint8_t relaunch_ready;      // a build or prepare job produced its output
  char job_output_path[512];   // the rebuilt executable to relaunch

  // ---- Media and video descriptor copies
  const char *boxart_path;
  int32_t pak_port_count;  // 0..4
  RecompLauncherCPakInspectFn pak_inspect_cb;
  RecompLauncherCPakInfo tpak_info[4];
  uint8_t tpak_info_valid[4];
  const char *const *audio_devices;
  int32_t audio_device_count;
  const char *const *renderer_labels;
  int32_t renderer_count;
  const char *const *renderer_ids;
  const char *renderer_note;
  const char *const *internal_res_labels;
  const int32_t *internal_res_values;
  int32_t internal_res_count;
  const char *internal_res_note;
  uint8_t dynamic_res_offered;
  uint8_t render_pipeline_offered;
  uint32_t quality_mask;  // bit k-1: preset k offered
  int32_t quality_detected;
  const char *quality_detect_text;
  RecompLauncherCQualityApplyFn quality_apply_cb;
  RecompLauncherCQualityDetectFn quality_detect_cb;
  RecompLauncherCSettings quality_snapshot;  // the settings when a preset was last applied
  uint8_t quality_snapshot_valid;

  // ---- Capability bytes
  uint8_t bindings_panel_hidden;
  uint8_t mouse_offered;
  uint8_t gyro_offered;
  uint8_t sharp_filter_offered;
  uint8_t affine_filter_offered;
  uint8_t frame_blend_offered;
  uint8_t run_ahead_offered;
  uint8_t shader_offered;

  // ---- Netplay and mods
  uint8_t netplay_offered;  // offered and a callback table given
  uint8_t netplay_active;   // a netplay view is open and the activity callback knows
  RecompLauncherCActivityFn netplay_activity_cb;
  const char *const *netplay_displays;
  int32_t netplay_display_count;  // 0..16
  uint8_t setup_offered;    // a rebuild host is wired
  const RecompLauncherCNetplayCallbacks *netplay;
  RecompLauncherCModProvider *mod_provider;
  RecompLauncherCModsForRomFn mods_for_rom_cb;
  void *mods_for_rom_user;
  uint8_t mods_available;  // the provider serves the chosen ROM
  char mods_unavailable[512];  // why not (mods_for_rom_cb); empty when nothing is to be said
  int32_t mod_feature_selection;
  uint8_t mod_page_mode;            // 0 features, 1 installed packages
  int32_t mod_package_selection;    // a provider package index
  char mod_search[96];              // shared by both mod pages

  // ---- ROM patch tool
  uint8_t rom_patch_offered;
  const char *rom_patch_label;
  const char *rom_patch_cache_dir;
  const char *rom_patch_expected_sha1;
  char rom_patch_status[256];
  char rom_patch_prepared_path[512];
  char rom_patch_prepared_sha1[41];

  // ---- Display and assist copies
  const char *const *aspect_labels;
  int32_t aspect_count;
  uint8_t aspect_row_flag;
  const char *aspect_title;
  const char *aspect_help;
  uint8_t adaptive_view_offered;
  const char *const *display_layouts;
  int32_t display_layout_count;
  uint8_t assist_flag;
  const char *assist_disclosure_text;
  uint8_t virtual_stylus_offered;
  uint8_t bindings_in_settings;
  const char *const *assist_action_labels;
  int32_t assist_count;   // 0..8
  int32_t assist_player;  // 0-based, -1 none
  const char *assist_footer_text;
  int32_t fast_forward_min;
  int32_t fast_forward_max;
  int32_t assist_key_defaults[8];
  int32_t assist_pad_defaults[8];

  // ---- Game and ROM identity copies
  int32_t player_count;  // 1..8, never above the profile's limit
  uint32_t expected_crc32;
  int32_t expected_crc32_present;
  const uint8_t (*expected_sha256)[32];
  uint64_t expected_sha256_count;
  const char *const *accepted_sha1;
  uint64_t accepted_sha1_count;
  const RecompLauncherCRomRevision *revisions;
  int32_t revision_count;
  const char *rom_hint;

  // ---- Links, update and invite hooks
  const RecompLauncherCLink *links;
  int32_t link_count;
  const char *update_label;
  const char *update_note;
  const char *version_label;
  const char *credits_text;
  const char *setup_note;  // why the setup wizard opened instead of the game
  void (*job_cancel_cb)(int force);
  uint8_t close_confirm_pending;  // the window was closed while a job runs
  uint8_t close_after_cancel;     // confirmed: the job is being ended, then the launcher closes
  const char *netplay_notice;
  RecompLauncherCJoinPollFn external_join_poll;
  void *external_join_user;
  uint8_t external_join_pending;
  char external_join_code[96];
  double external_join_last_poll;
  uint8_t external_join_handled;
  RecompLauncherCInviteTextFn invite_text_cb;
  RecompLauncherCInviteAcceptFn invite_accept_cb;
  void *invite_user;
  RecompLauncherCUpdateActionFn update_action;
  char update_result[256];
  uint8_t update_started;
  RecompLauncherCDescribeRomFn describe_rom_cb;
  void *describe_rom_user;

  // ---- Controller and display capability copies
  uint8_t pad_mode_offered;
  uint8_t pad_mode_per_player;
  int32_t fixed_pad_mode;  // 0..2
  uint8_t controller_panel_hidden;
  uint32_t aspect_mask;    // bit 0 4:3, bit 1 16:9, bit 2 21:9
  uint8_t window_size_offered;
  uint8_t renderer_offered;
  uint8_t internal_res_offered;
  uint8_t antialias_offered;
  uint8_t texture_filter_offered;
  const char *const *texture_filter_labels;
  const int32_t *texture_filter_values;
  int32_t texture_filter_count;
  uint8_t fmv_filter_offered;
  uint8_t screen_kind_offered;
  uint8_t scanlines_offered;
  const char *const *rom_patterns;  // replaces the profile's
  int32_t rom_pattern_count;
  const char *rom_filter_label;
  uint8_t interp_fps_offered;
  uint8_t audio_device_offered;
  uint8_t rewind_offered;
  uint8_t vsync_offered;
  uint8_t skip_fmv_offered;
  uint8_t perspective_offered;
  uint8_t bios_used;
  const char *bios_hint;
  const char *const *bios_patterns;
  int32_t bios_pattern_count;
  const char *bios_filter_label;
  uint8_t single_deadzone;
  uint8_t identity_offered;
  const char *identity_text;
  const char *media_word;  // "ROM" unless the descriptor names another
  const char *const *languages;
  int32_t language_count;
  const LauncherSystemProfile *profile;  // never null after init

  // ---- ROM and media state
  uint8_t rom_chosen;
  char rom_path[512];
  char rom_sha1_hex[41];
  char rom_display_name[128];  // base name, or "(none)"
  char rom_size_text[48];      // "--" when unknown
  uint8_t crc_match;
  uint8_t sha256_match;
  uint8_t sha1_match;
  int32_t rom_verdict;         // kLauncherRom*
  char rom_sha256_hex[65];
  char rom_crc32_hex[9];
  char rom_identified_as[128];
  char rom_detail[1024];
  const RecompLauncherCDisc *disc_rows;
  int32_t disc_count;          // 0..8
  int32_t disc_selected;       // -1 exactly when there are no discs
  char disc_paths[8][512];     // the player's path of each slot
  char disc_label_buf[8][32];
  RecompLauncherCDiscIdentity disc_identity;

  // ---- Settings copies
  RecompLauncherCSettings settings;           // the live block the operations change
  RecompLauncherCSettings defaults_settings;  // the descriptor's defaults
  uint8_t has_defaults;

  // ---- Launcher UI state
  int32_t view;    // kLauncherView*
  int32_t action;  // kLauncherAction*; the launcher loop ends when it is not 0
  int32_t config_player;  // 0..7
  uint8_t skip_confirm_pending;
  uint8_t pgo_confirm_pending;
  uint8_t fmv_timing_confirm_pending;
  uint8_t setup_open;
  int32_t setup_step;  // 0 toolchain, 1 media
  uint8_t toolchain_download_ok;
  uint8_t toolchain_ready;
  uint8_t toolchain_update_available;
  uint8_t toolchain_update_settled;
  char toolchain_version[64];
  char toolchain_latest[64];
  char toolchain_zip_path[512];
  uint8_t toolchain_zip_rejected;  // the install from the picked zip failed
  uint8_t bios_ok;
  uint8_t bios_flag;
  uint8_t bios_needs_prepare;
  char bios_status[256];
  uint8_t bios_openbios;
  uint8_t bios_error_shown;
  uint8_t bios_confirm_pending;
  char bios_pending_path[512];
  uint8_t setup_resume_after_bios;
  uint8_t bios_uncommitted;
  char bios_previous_path[512];
  uint8_t bios_play_prompt;
  uint8_t job_running;
  float job_spinner;   // 0..1
  float job_progress;  // -1 while no job reports
  char job_title[128];
  char job_status[256];
  char job_error[512];
  // Netplay view state.
  uint8_t netplay_auto_join;
  int32_t netplay_selection;
  char player_name[64];
  char netplay_server_url[256];
  char netplay_saved_url[256];  // the lobby URL the player chose (network settings file), empty for none
  uint8_t direct_saved;         // the Join Direct address and port go to the network settings file
  char lobby_title[96];
  char host_port[16];
  char local_address[64];
  char join_code[96];
  uint8_t netplay_entered;
  char direct_address[64];
  char direct_port[16];
  uint8_t manual_input_delay;
  int32_t input_delay;
  uint8_t manual_input_prediction;
  int32_t input_prediction;
  uint8_t rollback_enabled;
  int32_t room_size;  // 2..8
  uint8_t restore_confirm_pending;
  // Gamepads matched to players.
  int32_t player_pad_instance[8];
  char player_pad_name[8][64];
  // Binding capture.
  uint8_t capture_active;
  int32_t capture_index;
  int32_t capture_slot;
  uint8_t capture_pad;
  uint8_t map_all_active;
  uint8_t map_all_pad;
  int32_t map_all_step;
  uint8_t capture_mouse_ok;
  uint8_t camera_capture_active;
  int32_t camera_capture_index;
  uint8_t assist_capture;
  uint8_t hotkey_capture_active;
  int32_t hotkey_capture_index;
  // Binding display texts.
  char key_labels[8][24][32];
  char key_labels_alt[8][24][32];
  // The keys of the save-state slots, to save (0) and to load (1); "" unbound.
  char slot_key_labels[2][kLauncherSlotKeys][32];
  char pad_labels[8][24][32];
  char camera_labels[12][32];
  char hotkey_labels[18][32];

  // ---- Launcher window frame
  uint8_t settings_rows_supported;  // the launcher's config.ini rows apply
  char mod_status[256];             // the mod pages' messages and errors
  char netplay_status[160];
  int32_t netplay_mode;             // 1 LAN / Direct IP, 2 online
  uint8_t netplay_list_requested;
  uint8_t lan_room;                 // the joined or hosted room is a LAN room
  char lan_room_endpoint[96];
  uint8_t lobby_settings_open;
  uint8_t lobby_mods_open;
  // The room's Lobby Settings dialog: the online room's relay switches, the
  // public address (asked for once) and how the match traffic travels.
  uint8_t force_input_relay;
  uint8_t force_turn;
  char public_ip[64];
  uint8_t public_ip_queried;
  char match_relay[200];
  uint8_t card_offered;             // the local player brings their slot-1 memory card to the match
  uint8_t join_lobby_open;
  char join_password[64];
  uint8_t join_sent_password;       // the last join asked for sent a password (a refusal for it is told by it)
  char player_name_edit[64];
  uint8_t player_name_modal_open;
  char player_name_error[128];
  // A room invite from external_join_poll (its code in external_join_code).
  double invite_arrival;            // UI-clock seconds
  uint8_t invite_connect_attempted;
  double invite_copied_at;          // UI-clock seconds of the last invite copy, 0 before
  // The footer's netplay targets.
  uint8_t host_lobby_open;
  uint8_t host_is_lan;
  char host_password[64];
  uint8_t network_settings_open;
  uint8_t join_direct_open;
  uint8_t automatch_picker_open;

  // ---- Lobby browser, host and join modals, player name and automatch
  char preferred_ip[64];            // the host IP to advertise, as saved
  int32_t local_address_count;      // 0..8
  RecompLauncherCNetplayAddress local_addresses[8];
  char host_modal_error[128];       // the Host Lobby modal's name rejection
  int32_t host_max_players;         // the Host Lobby modal's choice
  uint8_t player_name_asked;        // the first-visit name prompt was shown
  uint8_t match_found_shown;        // the "Match found" offer is on screen
  char server_chat_input[256];      // the server chat's input, last seen serial and refocus flag
  int32_t server_chat_serial;
  uint8_t server_chat_refocus;

  // ---- Chat and moderation dialogs
  char lobby_notice[160];           // under the room's seats; the chat writes it too
  char match_end_reason[192];       // why the last match ended; shown until dismissed, left or another room
  char reopen_room[64];             // a room this player hosted, to open again (empty: none)
  int32_t reopen_slots;
  char lobby_chat_input[256];       // the room chat's input, its last seen line serial and refocus flag
  int32_t lobby_chat_serial;
  uint8_t lobby_chat_refocus;
  uint8_t report_open;              // "Report Message"
  uint8_t moderation_list_open;     // "Ignored & Blocked"
  char report_message_id[40];
  char report_name[64];
  int32_t report_reason;            // 0..6
  char report_note[512];
  char report_status[128];
};

// ---- Record, initialisation and commit

// Zeroes the model and fills it from the descriptor (may be null: no options,
// SNES profile) and the settings block (may be null), normalises the live
// settings, and chooses the ROM: rom_path when it opens, else the remembered
// one of the sidecar files. Never fails.
void launcher_model_init(LauncherModel *m, const RecompLauncherCSettings *settings,
                         const RecompLauncherCDescriptor *descriptor, const char *rom_path);
// Copies the live settings into settings_out (when not null) and remembers a
// verified ROM's absolute path in the ROM sidecar, in the working folder and
// beside the executable; skipped when a rebuild host is wired, for disc sets
// and whenever the ROM does not pass the descriptor's expectations.
void launcher_model_commit(LauncherModel *m, RecompLauncherCSettings *settings_out);
// Views 0..9; other values are ignored. Entering a netplay view (3, 7, 8, 9)
// or coming home tells the activity callback.
void launcher_model_set_view(LauncherModel *m, int view);
// Shows the controller view of player (clamped 0..7).
void launcher_model_open_config(LauncherModel *m, int player);

// ---- Binding capture

// Waits for a key for button (slot 0).
void launcher_model_begin_capture(LauncherModel *m, int button);
// Waits for a key for hotkey 0..17.
void launcher_model_begin_hk_capture(LauncherModel *m, int hotkey);

// ---- ROM choice and identification

// Chooses a ROM or disc path (null or empty clears the choice), measures,
// hashes and judges it; every problem ends in a verdict and rom_detail. A
// path that does not fit rom_path is not taken: no ROM is chosen. The mods
// follow the choice (mods_for_rom_cb, which says in mods_unavailable why
// they do not); the Mods view is left for Home when it is no longer offered.
void launcher_model_set_rom(LauncherModel *m, const char *path);
// Whether the Mods page is offered: a mod provider that serves the chosen
// ROM, or the ROM patch tool the page also holds.
bool launcher_model_mods_offered(const LauncherModel *m);
// Why the mods do not serve the chosen ROM, as the pages say it: "Mods
// unavailable: " and the reason. False (out empty) while they do, or when
// there is nothing to say.
bool launcher_model_mods_unavailable_note(const LauncherModel *m, char *out, size_t size);
// The player's pick: a file the console's loader would refuse (not readable,
// or too small for a ROM) is not taken; the previous choice stays and
// job_error says why. Otherwise as launcher_model_set_rom. True when taken.
bool launcher_model_pick_rom(LauncherModel *m, const char *path);
// The one text of a refused file, on every road: "<file name> was not used:
// <reason>" (reason a sentence after "it"; the name cut to 80 bytes).
void launcher_refusal_text(char *out, size_t size, const char *path, const char *reason);
// The one-line headline of the verdict; result as snprintf.
int launcher_model_rom_headline(const LauncherModel *m, char *buf, size_t size);
// The multi-line report; its length (0 for a null buffer or size 0).
int launcher_model_rom_report(const LauncherModel *m, char *buf, size_t size);
// True when the descriptor expects a CRC-32, a SHA-256 or a SHA-1, or a
// revision row is marked required.
bool launcher_model_rom_has_fingerprint(const LauncherModel *m);
// rom_path ("" for a null model).
const char *launcher_model_rom_path(const LauncherModel *m);
// The prepared patched copy when there is one, else rom_path ("" for a null model).
const char *launcher_model_effective_rom_path(const LauncherModel *m);
// A ROM is chosen and verified.
bool launcher_model_rom_verified(const LauncherModel *m);

// ---- Settings, BIOS and media

// Settles renderer_index and renderer_id against the offered renderers.
void launcher_model_apply_renderer_settings(LauncherModel *m);
// Recomputes the BIOS state (bios_ok, bios_status, ...).
void launcher_model_refresh_bios_status(LauncherModel *m);
// Reads the game's password into password_text.
void launcher_model_password_reload(LauncherModel *m);

// ---- Setup and launch gates

// The wizard may end: no job runs, a ROM is chosen, the BIOS (when used) is
// fine, every disc of a set opens, a build asked for at finish has produced
// the rebuilt executable (relaunch_ready), and a disc is accepted.
bool launcher_model_can_finish_setup(const LauncherModel *m);
// When it may: writes the setup sidecars, closes the wizard and clears the
// job texts.
void launcher_model_finish_setup(LauncherModel *m);
// Play is allowed: a ROM with a known size, no enabled patch without a path,
// a verified ROM when a digest or a required row is expected (an accepted
// disc for disc profiles), the BIOS fine, and no job running.
bool launcher_model_can_launch(const LauncherModel *m);
bool launcher_model_netplay_disc_ok(const LauncherModel *m);
// The wizard only confirms the media (no build at finish).
bool launcher_model_setup_media_confirm_only(const LauncherModel *m);

// ---- BIOS (consoles that use one; the SNES profile does not)

bool launcher_model_bios_applies(const LauncherModel *m);
bool launcher_model_bios_missing(const LauncherModel *m);
// Stores the path (absolute when possible; empty clears) as it stands.
void launcher_model_set_bios_path(LauncherModel *m, const char *path);
// The player chose a BIOS file: checked, then stored, refused, or kept
// pending a preparation (a confirmation outside the wizard).
void launcher_model_request_bios_path(LauncherModel *m, const char *path);
void launcher_model_bios_confirm_accept(LauncherModel *m);
void launcher_model_bios_confirm_cancel(LauncherModel *m);
bool launcher_model_bios_blocks_play(const LauncherModel *m);
void launcher_model_bios_play_prompt(LauncherModel *m);
void launcher_model_bios_play_use_openbios(LauncherModel *m);
void launcher_model_bios_play_generate(LauncherModel *m);
void launcher_model_bios_play_cancel(LauncherModel *m);
bool launcher_model_setup_needs_bios_regen(const LauncherModel *m);
bool launcher_model_bios_prepare_available(const LauncherModel *m);
const char *launcher_model_bios_prepare_title(const LauncherModel *m);
const char *launcher_model_bios_prepare_note(const LauncherModel *m);
const char *launcher_model_bios_prepare_button(const LauncherModel *m);
// Null, or why the wizard cannot prepare the BIOS yet.
const char *launcher_model_setup_bios_regen_blocker(const LauncherModel *m);
bool launcher_model_can_start_bios_regen(const LauncherModel *m);
void launcher_model_setup_start_bios_regen(LauncherModel *m);

// ---- Disc slots (multi-disc games); slot indexes are checked

int launcher_model_disc_count(const LauncherModel *m);
int launcher_model_disc_selected(const LauncherModel *m);  // -1 without discs
int launcher_model_disc_number(const LauncherModel *m, int i);  // 0 outside the slots
// The row's label, else "Disc %d" (in the slot's label buffer).
const char *launcher_model_disc_label(LauncherModel *m, int i);
const char *launcher_model_disc_path(const LauncherModel *m, int i);
void launcher_model_select_disc(LauncherModel *m, int i);
// A ".sbi" file patches the slot's disc through the descriptor.
void launcher_model_set_disc_path(LauncherModel *m, int i, const char *path);
const char *launcher_model_disc_suggested_name(const LauncherModel *m, int i);
bool launcher_model_disc_ready(const LauncherModel *m, int i);
int launcher_model_discs_ready_count(const LauncherModel *m);
// Fills missing slots with files beside a present one whose name differs
// only in the disc number ("Disc 1" → "Disc 2", "CD1" → "CD2"); how many.
int launcher_model_autofill_sibling_discs(LauncherModel *m);

// ---- Background jobs
// One job at a time in the process, on a detached worker thread; each start
// does nothing while a job runs (in this model or, for a launcher reopened
// during a job, in the thread of an earlier one). The screens call
// launcher_model_poll_prepare_disc once per drawn frame; it shows progress
// and applies the finished job to the model.

// A start that cannot run (a job thread still alive, or no thread) changes
// nothing but job_error, which says why.
// Generate (or prepare) from path: kind 0; 1 when the job started.
int launcher_model_start_prepare_disc(LauncherModel *m, const char *path);
// Build from rom_path: kind 1; without a ROM only job_error is set.
void launcher_model_start_rebuild(LauncherModel *m);
// The same start without the ROM check (the poll chains it after generate).
void launcher_model_begin_rebuild_locked(LauncherModel *m);
void launcher_model_request_pgo_optimize(LauncherModel *m);
void launcher_model_pgo_confirm_accept(LauncherModel *m);
void launcher_model_pgo_confirm_cancel(LauncherModel *m);
void launcher_model_request_fmv_timing_optimize(LauncherModel *m);
void launcher_model_fmv_timing_confirm_accept(LauncherModel *m);
void launcher_model_fmv_timing_confirm_cancel(LauncherModel *m);
// 1 when the BIOS job started.
int launcher_model_begin_bios_prepare(LauncherModel *m);
// Installs or updates the toolchain, or keeps the one there.
void launcher_model_start_ensure_toolchain(LauncherModel *m);
bool launcher_model_can_advance_toolchain(const LauncherModel *m);
void launcher_model_skip_toolchain_update(LauncherModel *m);
// Closing the window: true when it may close now; false while a job runs,
// with the confirmation asked (close_confirm_pending).
bool launcher_model_request_close(LauncherModel *m);
// The player's answer: close ends the job's children (close_after_cancel;
// the launcher closes once the job is over) and keep clears the question.
void launcher_model_answer_close(LauncherModel *m, bool close);
void launcher_model_poll_prepare_disc(LauncherModel *m);

// ---- Settings operations
// Each changes the live settings block; one whose setting the descriptor does
// not offer does nothing. A cycle visits its list in order and wraps; a value
// outside the list goes where each line says. Label operations return
// constant texts or a static buffer that the next call of the same operation
// overwrites.

// window_scale 1 → 2 … 6 → 1 (outside 1..5: 1); the new scale (0 for a null model).
int launcher_model_cycle_scale(LauncherModel *m);
void launcher_model_set_scale(LauncherModel *m, int scale);  // clamped 1..6
// Flips linear_filter; turning it on clears sharp_filter (when offered).
void launcher_model_toggle_filter(LauncherModel *m);
// Nearest → Linear → Sharp fractional → Nearest.
void launcher_model_cycle_scaling_filter(LauncherModel *m);
const char *launcher_model_scaling_filter_label(const LauncherModel *m);
void launcher_model_toggle_affine_filter(LauncherModel *m);
void launcher_model_toggle_frame_blend(LauncherModel *m);
void launcher_model_set_run_ahead(LauncherModel *m, int frames);  // clamped 0..4
void launcher_model_toggle_widescreen(LauncherModel *m);
void launcher_model_toggle_adaptive_view(LauncherModel *m);
// The display's mode: a fixed aspect (descriptor labels, or the built-in
// 4:3, 16:9, 21:9 filtered by aspect_mask), the plain 16:9 switch when there
// is no aspect choice, or adaptive view.
void launcher_model_cycle_view_mode(LauncherModel *m);
const char *launcher_model_view_mode_label(const LauncherModel *m);
// Next usable aspect; nothing while adaptive view is on in fullscreen.
void launcher_model_cycle_aspect(LauncherModel *m);
const char *launcher_model_aspect_label(const LauncherModel *m);
// Built-in choice 0 always, 1 and 2 by their mask bits.
bool launcher_model_aspect_offered(const LauncherModel *m, int choice);
void launcher_model_cycle_display_layout(LauncherModel *m);
const char *launcher_model_display_layout_label(const LauncherModel *m);  // "Default" without layouts
// ws_cells (0 counts as 8) + delta, clamped 1..16.
void launcher_model_ws_cells_delta(LauncherModel *m, int delta);
const char *launcher_model_ws_cells_label(const LauncherModel *m);  // "%d cells"
// 32040 → 32000 → 44100 → 48000 → 32040; any other rate: 32000.
void launcher_model_cycle_freq(LauncherModel *m);
void launcher_model_volume_delta(LauncherModel *m, int delta);  // clamped 0..100
// 960 → 1280 → 1600 → 1920 → 960; any other width: 1280.
void launcher_model_cycle_window_size(LauncherModel *m);
// "W × H" with the height of the display aspect (4:3, 16:9, 21:9).
const char *launcher_model_window_size_label(const LauncherModel *m);
void launcher_model_set_vsync(LauncherModel *m, int vsync);  // 1..3, else ignored
// supersampling 1 → 2 → 3 → 4 → 1 (0 counts as 1).
void launcher_model_cycle_supersampling(LauncherModel *m);
const char *launcher_model_supersampling_label(const LauncherModel *m);  // "1x" .. "4x"
bool launcher_model_render_pipeline_offered(const LauncherModel *m);
bool launcher_model_render_pipeline_children_enabled(const LauncherModel *m);
// Internal resolution: offered with both the label and value lists.
bool launcher_model_internal_resolution_offered(const LauncherModel *m);
int launcher_model_internal_resolution_count(const LauncherModel *m);
const char *launcher_model_internal_resolution_label_at(const LauncherModel *m, int index);  // "" outside
int launcher_model_internal_resolution_index(const LauncherModel *m);  // -1 when not in the list
const char *launcher_model_internal_resolution_label(const LauncherModel *m);
const char *launcher_model_internal_resolution_note(const LauncherModel *m);
void launcher_model_set_internal_resolution(LauncherModel *m, int index);
// A value not in the list becomes the first one.
void launcher_model_apply_internal_resolution_settings(LauncherModel *m);
// antialias 0 → 2 → 4 → 8 → 0; any other value: 0.
void launcher_model_cycle_aa(LauncherModel *m);
const char *launcher_model_aa_label(const LauncherModel *m);
// texture_filter: the next of the descriptor's values, or a flip without them.
void launcher_model_toggle_texture_filter(LauncherModel *m);
const char *launcher_model_texture_filter_label(const LauncherModel *m);
// value when it is one of the descriptor's values, else the first; without
// values, value != 0.
int launcher_model_normalize_texture_filter(const LauncherModel *m, int value);
// fmv_filter 1 → 2 → 3 → 4 → 1; any other value: 1.
void launcher_model_cycle_fmv_filter(LauncherModel *m);
const char *launcher_model_fmv_filter_label(const LauncherModel *m);
// Stores the shader path (511 characters); a non-empty one also selects the
// second renderer.
void launcher_model_set_shader_path(LauncherModel *m, const char *path);
void launcher_model_clear_shader_path(LauncherModel *m);
int launcher_model_toggle_geometry_correction(LauncherModel *m);  // the new value
void launcher_model_toggle_perspective_texturing(LauncherModel *m);
// Geometry correction is on but the resolution gives it nothing to do.
bool launcher_model_geometry_correction_inert(const LauncherModel *m);
void launcher_model_cycle_screen_kind(LauncherModel *m);
const char *launcher_model_screen_kind_label(const LauncherModel *m);
// Turning scanlines on with strength 0 sets strength 50.
void launcher_model_toggle_scanlines(LauncherModel *m);
void launcher_model_set_scanline_strength_pct(LauncherModel *m, int pct);  // clamped 1..100
int launcher_model_scanline_strength_pct(const LauncherModel *m);         // 50 outside 1..100
void launcher_model_toggle_frame_interp(LauncherModel *m);
// interp_fps 0 → 90 → 120 → 144 → 165 → 240 → 0; any other value: 90.
void launcher_model_cycle_interp_fps(LauncherModel *m);
const char *launcher_model_interp_fps_label(const LauncherModel *m);  // "Display refresh" for 0
void launcher_model_toggle_spu_hq(LauncherModel *m);
void launcher_model_toggle_rewind_enabled(LauncherModel *m);
// rewind_depth 50 → 100 → 150 → 200 → 50; any other value: 100.
void launcher_model_cycle_rewind_depth(LauncherModel *m);
const char *launcher_model_rewind_depth_label(const LauncherModel *m);
// rewind_interval 1 → 4 → 8 → 12 → 15 → 30 → 1; any other value: 30.
void launcher_model_cycle_rewind_interval(LauncherModel *m);
const char *launcher_model_rewind_interval_label(const LauncherModel *m);
// vsync 1 (on) → 2 (off) → 3 (adaptive) → 1; any other value: 2.
void launcher_model_cycle_vsync(LauncherModel *m);
const char *launcher_model_vsync_label(const LauncherModel *m);
void launcher_model_toggle_vsync(LauncherModel *m);  // 2 becomes 1, anything else 2
void launcher_model_toggle_skip_fmv(LauncherModel *m);
int launcher_model_toggle_turbo_loads(LauncherModel *m);  // the new value
// fullscreen 0 off → 1 borderless → 2 exclusive → 0.
void launcher_model_cycle_fullscreen(LauncherModel *m);
const char *launcher_model_fullscreen_label(const LauncherModel *m);
void launcher_model_set_fullscreen(LauncherModel *m, int mode);  // clamped 0..2
void launcher_model_toggle_fullscreen(LauncherModel *m);
void launcher_model_cycle_language(LauncherModel *m);
const char *launcher_model_language_label(const LauncherModel *m);
// The first two deadzones in steps of 5 from 0 to 50, wrapping.
void launcher_model_cycle_deadzone_pct(LauncherModel *m);
const char *launcher_model_deadzone_pct_label(const LauncherModel *m);  // "%d%%"
bool launcher_model_can_restore_defaults(const LauncherModel *m);
void launcher_model_request_restore_defaults(LauncherModel *m);
// The descriptor's defaults over the live block, with the rewind and
// run-ahead values settled as initialisation settles them.
void launcher_model_restore_defaults(LauncherModel *m);
void launcher_model_cancel_restore_defaults(LauncherModel *m);
// Room size 2..8 (lan: asking for a LAN room).
int launcher_model_netplay_room_max_players(const LauncherModel *m, int lan);
// Transfer-pak ports to show.
int launcher_model_pak_ports(const LauncherModel *m);

// Renderer choice: by the descriptor's identifiers (renderer_id), by its
// labels (renderer_index), or between the profile's two renderers.
void launcher_model_toggle_renderer(LauncherModel *m);
void launcher_model_set_renderer(LauncherModel *m, int index);
void launcher_model_set_renderer_id(LauncherModel *m, const char *id);
int launcher_model_renderer_count(const LauncherModel *m);
bool launcher_model_renderer_offered(const LauncherModel *m);
const char *launcher_model_renderer_id(const LauncherModel *m);
const char *launcher_model_renderer_note(const LauncherModel *m);
const char *launcher_model_renderer_label_at(const LauncherModel *m, int index);  // "" outside the choices
const char *launcher_model_renderer_label(const LauncherModel *m);

// Graphics presets 1 "Low" to 4 "Ultra" (offered by the bits of
// quality_mask) and 5 "Custom", a preset changed by hand.
bool launcher_model_quality_offered(const LauncherModel *m);
const char *launcher_model_quality_label(int preset);  // "" outside 0..5
// Applies an offered preset through the descriptor and remembers the settings.
void launcher_model_quality_select(LauncherModel *m, int preset);
// Applies the preset the descriptor detects.
void launcher_model_quality_redetect(LauncherModel *m);
// Run while the video panel shows: a tracked setting changed by hand turns
// the active preset into "Custom", remembering which preset it came from.
void launcher_model_quality_track(LauncherModel *m);

// ---- Input sources and binding capture
// Players are 0..7; the source operations clamp them, the capture operations
// ignore requests out of range.

// source 0 none, 1 keyboard, 2 gamepad (clamped); a source of exactly 2
// takes the pad's instance id, name ("Gamepad" for null) and GUID, any other
// clears them.
void launcher_model_set_source(LauncherModel *m, int player, int source, int instance_id, const char *name,
                               const char *guid);
void launcher_model_cycle_player_src(LauncherModel *m, int player);  // none → keyboard → gamepad → none
// Controller type of player 0 (entry 0) or any other player (entry 1).
void launcher_model_set_pad_mode(LauncherModel *m, int player, int type);
// Bindable buttons of the player's controller type, 0..24.
int launcher_model_active_button_count(const LauncherModel *m, int player);
void launcher_model_deadzone_delta(LauncherModel *m, int player, int delta);  // clamped 0..100
void launcher_model_set_deadzone(LauncherModel *m, int player, int value);    // clamped 0..100
// Player 1 on the keyboard, driven by the mouse as well when on.
void launcher_model_set_mouse_source(LauncherModel *m, int on);
void launcher_model_set_mouse_sensitivity(LauncherModel *m, float value);  // clamped 0.01..0.5
void launcher_model_toggle_mouse_invert_x(LauncherModel *m);
void launcher_model_toggle_mouse_invert_y(LauncherModel *m);
// The pad button driven by mouse button 0..2 (negative: none).
void launcher_model_set_mouse_bind(LauncherModel *m, int mouse_button, int pad_button);
void launcher_model_set_gyro_sensitivity(LauncherModel *m, float value);  // clamped 0.25..4
// Skip-launcher: off at once; on only through the confirmation.
void launcher_model_request_skip_toggle(LauncherModel *m);
void launcher_model_skip_confirm(LauncherModel *m);
void launcher_model_skip_cancel(LauncherModel *m);

// A capture waits for the next key or pad input; the screens store it and
// end the capture (map_all_advance during a map-all run, else cancel).
void launcher_model_begin_capture(LauncherModel *m, int button);
void launcher_model_begin_capture_slot(LauncherModel *m, int button, int slot);
// An invalid button turns a running capture into a pad capture.
void launcher_model_begin_pad_capture(LauncherModel *m, int button);
// The PSX buttons as three columns of eight, column by column: the map-all
// order and the layout of the PSX binding tables.
extern const int32_t kPsxGamepadBindOrder[24];
// Binds every button of config_player in the map-all order (PSX profile).
void launcher_model_begin_map_all(LauncherModel *m);
void launcher_model_map_all_advance(LauncherModel *m);
void launcher_model_begin_assist_capture(LauncherModel *m, int action, int pad);
void launcher_model_set_captured_key(LauncherModel *m, int key_code);
void launcher_model_set_captured_pad(LauncherModel *m, int pad_code);
// The code an assist binding stores for a pad button: 1000 plus the button's
// bit on the assist player's pad, button + 1 on another, 0 from 32 on.
int launcher_model_assist_pad_button_capture_binding(const LauncherModel *m, int player, int button);
void launcher_model_reset_player_bindings(LauncherModel *m, int player);
void launcher_model_reset_assist_bindings(LauncherModel *m);
void launcher_model_cancel_capture(LauncherModel *m);
void launcher_model_begin_hk_capture(LauncherModel *m, int hotkey);  // 0..17
void launcher_model_cancel_hk_capture(LauncherModel *m);
void launcher_model_begin_camera_capture(LauncherModel *m, int action);  // 0..11
void launcher_model_cancel_camera_capture(LauncherModel *m);

// ---- Short texts of the controller screens
const char *launcher_button_name(int button);  // SNES buttons 0..11, else "?"
const char *launcher_hotkey_name(int hotkey);  // 0..17, else "?"
const char *launcher_model_player_src_label(const LauncherModel *m, int player);
const char *launcher_model_scale_label(const LauncherModel *m);  // "%dx"
const char *launcher_model_freq_label(const LauncherModel *m);   // "%d Hz"
// The text for a netplay start refused with code (only flag's low byte
// counts); null for an unknown or empty code.
const char *launcher_model_relay_error_text(const char *code, int flag);
// 1 when both texts are there and equal with A-Z matching a-z.
int lps_streq_ci(const char *a, const char *b);
