// The launcher library's C records: what the program that opens the launcher
// tells it (RecompLauncherCDescriptor), the settings block the launcher edits
// (RecompLauncherCSettings), the rows and callback tables they point to, and
// the netplay host layer's callback table. Plain data, filled by the host, the
// rebuild host, the game and the netplay host layer; the launcher only reads
// the descriptor and writes the settings block back.
//
// The descriptor and every text, list and table it points to must stay valid
// until the launcher closes. Unset pointers mean absent, unset flags off;
// flags and counts are 32-bit ints unless said. Sizes of text buffers include
// the terminating NUL. It lies below the launcher so that the host, the mod
// runtime and the game can fill the records; the functions declared here are
// the launcher's (launcher/launcher_ng_capi.cpp).
#pragma once

#include <cstddef>
#include <cstdint>

struct RecompLauncherCSettings;
struct RecompLauncherCModProvider;  // the mod runtime's table for the launcher
// Rows the netplay host layer copies for the launcher's netplay screens.
struct RecompLauncherCNetplayLobby;
struct RecompLauncherCNetplayMember;
struct RecompLauncherCNetplayOnlinePlayer;
struct RecompLauncherCNetplayModNeed;
struct RecompLauncherCNetplayLobbyMod;
struct RecompLauncherCNetplayAddress;
struct RecompLauncherCNetplayRuleset;
struct RecompLauncherCNetplayMatchFound;

// ---- Rows and result records

// One known dump of the game; any digest text may be null or empty.
struct RecompLauncherCRomRevision {
  const char *name;
  const char *sha256_hex;
  const char *sha1_hex;
  const char *crc32_hex;
  int32_t required;  // 1: the dump this build needs
  const char *note;  // appended to the explanation of a wrong dump
};

// One disc of a multi-disc game.
struct RecompLauncherCDisc {
  int32_t number;            // 0 or below: position + 1
  const char *label;         // "Disc %d" when empty
  const char *default_path;
};

// One link button.
struct RecompLauncherCLink {
  const char *label;
  const char *url;
  const char *description;  // may be null
  int32_t online_screens;   // 1: also beside the netplay notice on the online screens
};

// A disc's identity, filled by the descriptor's disc reader.
struct RecompLauncherCDiscIdentity {
  char game_id[16];
  char region[8];
  int32_t accepted;
  int32_t verdict;  // 0 none, 1 accepted, 3 rejected
  int32_t reserved0;
  int32_t known;
  char title[65];
  char detail[160];
  int32_t reserved1;
};
static_assert(sizeof(RecompLauncherCDiscIdentity) == 272, "disc identity record is 272 bytes");

// What a BIOS check found.
struct RecompLauncherCBiosResult {
  int32_t usable;
  int32_t flag;
  char text[160];         // a status line
  int32_t needs_prepare;  // usable only after the BIOS preparation job
  int32_t openbios;       // the built-in open BIOS is in use
};
static_assert(sizeof(RecompLauncherCBiosResult) == 176, "BIOS result record is 176 bytes");

// A Transfer Pak cartridge as the descriptor's pak inspection reads it.
struct RecompLauncherCPakInfo {
  char title[64];
  char save_description[64];
  char id_text[20];
  uint32_t cartridge_kind;  // 1..4, 0 none
};
static_assert(sizeof(RecompLauncherCPakInfo) == 152, "pak inspection record is 152 bytes");

// A memory-card image as the descriptor's card inspection reads it.
struct RecompLauncherCMemcardInfo {
  int32_t formatted;
  int32_t block_used[15];  // non-zero for each block in use
};

// The key handed to the member that holds one session slot of a match.
struct RecompLauncherCNetplaySlotKey {
  int32_t slot;  // a player's session slot or a spectator's relay slot
  uint8_t key[16];
};

// The launch record of a netplay match, filled by the netplay host layer.
struct RecompLauncherCNetplayLaunch {
  int32_t valid;             // 1 for a filled record
  int32_t local_slot;
  int32_t input_index;
  char bind_endpoint[64];    // address:port the session binds
  char peer_endpoint[64];    // the endpoint the session contacts
  uint32_t session_id;
  int32_t input_delay;
  int32_t input_prediction;
  int32_t session_slots;
  int32_t players;
  uint32_t active_mask;      // bit n: session slot n in use
  int32_t server_input_relay;
  int32_t force_turn;
  int32_t rollback;
  int32_t reserved0;
  int32_t spectator;
  int32_t spectator_relay_slot;
  int32_t reserved1;
  int32_t host_spectates;
  int32_t seat_table_valid;
  int32_t seat_table[9];     // lobby seat of session slots 0..8, -1 none
  int32_t session_variant;
  int32_t host_carries_match;
  int32_t host_relay_via_ice;
  int32_t match_keyed;       // 1: every datagram of the match carries a tag under match_key
  uint8_t match_key[16];
  // The host of an online room: each other member's own key, by the slot
  // it holds (slot_key_count rows; 0 when every member holds match_key).
  int32_t slot_key_count;
  RecompLauncherCNetplaySlotKey slot_keys[12];
};

// A local IPv4 address (cb_local_address_get).
struct RecompLauncherCNetplayAddress {
  char address[64];
  char ifname[64];
};

// A mod the joined room needs and this player lacks (cb_need_mods_get).
struct RecompLauncherCNetplayModNeed {
  char id[96];
  char version[32];
  char name[64];  // the id when the room gives none
};

// An automatch queue (cb_automatch_ruleset_get).
struct RecompLauncherCNetplayRuleset {
  char id[48];
  char label[64];
  char caps_summary[128];
  char game_version[48];
  int32_t players;  // always 2
};

// The automatch offer waiting for an answer (cb_automatch_found_get).
struct RecompLauncherCNetplayMatchFound {
  char opponent[64];
  char reserved[64];
  char opponent_country[4];
  char ruleset_label[64];
  int32_t est_rtt_ms;  // -1 when unknown
  int32_t accept_secs_left;
};

// A row of the room's mod plan (cb_lobby_mods_get).
struct RecompLauncherCNetplayLobbyMod {
  char id[96];
  char version[32];
  char name[64];  // the local package's name when installed
  int32_t installed;
  char status[96];  // empty when the package matches
  int32_t reserved[2];
  char set_features[192];   // the room set's features of this package, one a line
  char plan_features[192];  // comma-separated
};

// A player connected to the lobby server (cb_online_get).
struct RecompLauncherCNetplayOnlinePlayer {
  char name[64];
  char account[40];
  char country[4];
  char lobby_name[64];
  int32_t in_lobby;
  int32_t hosting;
  int32_t is_self;
};

// A chat line (cb_chat_get, cb_server_chat_get); the host layer zeroes it
// before filling it.
struct RecompLauncherCNetplayChatLine {
  char name[64];        // sender display name
  char message_id[40];  // the server's id of the line, empty for system lines
  char account_id[40];  // the sender's account, the moderation key
  char text[256];
  int32_t is_self;      // sent by the local player
  int32_t is_system;    // a notice of the lobby, no sender
  uint32_t seq;         // grows by one per line received
};

// A room member (cb_member_get); the host layer zeroes it and sets
// latency_ms to -1 before filling it.
struct RecompLauncherCNetplayMember {
  int32_t seat;  // players 0..7, spectators after them
  char name[64];
  char account_id[40];
  int32_t ready;
  int32_t is_host;
  int32_t latency_ms;  // -1: not measured
  int32_t is_local;
  int32_t bios_info, bios_dump, uses_openbios;
  int32_t spectator;
  int32_t card_supported, has_card, card_brought;
  char country[4];
  int32_t mods_known;
  int32_t missing_mods;
  int32_t missing_files;
  char missing_files_text[256];  // ';'-separated package/feature entries
};

// A lobby-browser row (cb_list_get).
struct RecompLauncherCNetplayLobby {
  char lobby_id[40];  // "lan:" and the host endpoint for LAN / Direct IP rooms
  char display_name[64];
  char game_name[64];
  char game_version[32];
  int32_t player_count;
  int32_t max_players;
  int32_t has_password;
  int32_t latency_ms;  // -1 when none
  int32_t kind;        // 1 two-console link rooms
  char country[4];
  int32_t allow_spectators;
  int32_t max_spectators;
  int32_t spectator_count;
  int32_t latency_approximate;
  int32_t in_match;
};

// ---- Callback types of the descriptor (results non-zero for success)

// Progress of a background job: a text and a fraction 0..1 (negative: none).
typedef void (*RecompLauncherCProgressFn)(void *job, const char *text, float fraction);

typedef int (*RecompLauncherCDiscIdFn)(const char *path, RecompLauncherCDiscIdentity *out);
typedef int (*RecompLauncherCSbiPatchFn)(const char *disc_path, const char *sbi_path, char *out,
                                         size_t out_size, char *error, size_t error_size);
typedef int (*RecompLauncherCMemcardInspectFn)(const char *path, RecompLauncherCMemcardInfo *out);
typedef int (*RecompLauncherCBiosProbeFn)(const char *bios_path, RecompLauncherCBiosResult *out);
typedef int (*RecompLauncherCBiosVerifyFn)(void *user, const char *bios_path, const char *media_path,
                                           RecompLauncherCBiosResult *out);
typedef int (*RecompLauncherCSetupPersistFn)(void *user, const char *rom_path, const char *bios_path);
typedef int (*RecompLauncherCMultidiscPersistFn)(void *user, const char *const *disc_paths, int count,
                                                 const char *bios_path);
typedef int (*RecompLauncherCPrepareFn)(const char *input, char *out, size_t out_size, char *error,
                                        size_t error_size);
// Generate, rebuild and the two FMV jobs.
typedef int (*RecompLauncherCJobFn)(const char *input, char *out, size_t out_size, char *error,
                                    size_t error_size, RecompLauncherCProgressFn progress, void *job);
typedef int (*RecompLauncherCBiosPrepareFn)(const char *bios_path, char *error, size_t error_size,
                                            RecompLauncherCProgressFn progress, void *job);
// mode 0 install from zip_path, 1 download, 2 update.
typedef int (*RecompLauncherCToolchainEnsureFn)(int mode, const char *zip_path, char *error, size_t error_size,
                                                RecompLauncherCProgressFn progress, void *job);
typedef int (*RecompLauncherCToolchainReadyFn)(void);
typedef int (*RecompLauncherCToolchainUpdateFn)(char *current, size_t current_size, char *latest,
                                                size_t latest_size);
typedef const char *(*RecompLauncherCToolchainHintFn)(void);
typedef int (*RecompLauncherCPakInspectFn)(const char *rom_path, const char *save_path, RecompLauncherCPakInfo *out);
typedef int (*RecompLauncherCQualityApplyFn)(int preset, RecompLauncherCSettings *settings);
typedef int (*RecompLauncherCQualityDetectFn)(void);
// Names a dump from its bytes (after any copier header) for the player.
typedef int (*RecompLauncherCDescribeRomFn)(void *user, const uint8_t *data, size_t size, char *text,
                                            size_t text_size);
typedef void (*RecompLauncherCActivityFn)(int active);
// Path translation for the sidecar files: non-zero with a non-empty out on success.
typedef int (*RecompLauncherCPathFn)(const char *path, char *out, size_t out_size);
// Non-zero: the launcher should quit.
typedef int32_t (*RecompLauncherCUpdateActionFn)(char *message, size_t message_size);
typedef int (*RecompLauncherCJoinPollFn)(void *user, char *code, size_t code_size);
typedef int (*RecompLauncherCInviteTextFn)(void *user, char *text, size_t text_size);
typedef int (*RecompLauncherCInviteAcceptFn)(void *user, const char *text);
// The mods follow the chosen ROM: called with every ROM the launcher is
// given (empty: none); non-zero when the mod provider serves that ROM, else
// 0 with why the mods are unavailable in why (empty when there is nothing
// to say, as without a ROM).
typedef int (*RecompLauncherCModsForRomFn)(void *user, const char *rom_path, char *why, size_t why_size);

// ---- The mod runtime's table

// Records the provider fills: owned by the caller, zeroed and then filled by
// copy, every text cut to its field and terminated.
struct RecompLauncherCModAuthorLink {
  char name[64];
  char url[256];
};

struct RecompLauncherCModPackage {
  char id[96];
  char version[32];
  char name[128];
  char author[96];
  RecompLauncherCModAuthorLink author_links[8];
  int32_t author_link_count;
  char description[512];
  char license[64];
  char source_label[128];  // shown after "Source: "
  char source_url[256];
  char state[256];         // "Needs attention", "Enabled" or "Installed"
  int32_t enabled;         // a feature is on
  int32_t option_count;
  int32_t removable;
  int32_t needs_attention;
};

struct RecompLauncherCModVersion {
  char version[32];
  int32_t selected;
  int32_t removable;  // may be deleted now
};

struct RecompLauncherCModFeature {
  char id[96];
  char package_id[96];
  char version[32];
  char package_name[128];
  char name[128];
  char author[96];
  RecompLauncherCModAuthorLink author_links[8];
  int32_t author_link_count;
  char description[512];
  char source_label[128];
  char source_url[256];
  char group[96];
  char state[256];
  uint32_t enabled;
  uint32_t option_count;
  int32_t needs_attention;
  uint32_t camera_controls;  // the feature has 3D camera controls
  uint32_t hidden;
  int32_t stability;  // 0 none, 1 experimental, 2 developer
};

struct RecompLauncherCModOption {
  char id[96];
  char label[128];
  char description[512];
  char group[96];
  char value[128];
  char default_value[128];
  uint32_t type;  // 0 boolean, 1 choice, 2 integer
  int64_t min;
  int64_t max;
  int64_t step;
  int32_t choice_count;
};

struct RecompLauncherCModChoice {
  char value[128];
  char label[128];
};

struct RecompLauncherCModDiagnostic {
  int32_t severity;  // 2 error
  char subject[192];
  char message[512];
  char related_package[96];
  char related_feature[96];
};

struct RecompLauncherCModResource {
  char id[96];
  char label[128];
  char description[512];
  char path[1024];
  char status[256];
  char file_patterns[128];
  char file_description[128];
  int32_t required;
  int32_t valid;
  char format[64];
};

// 33 pointer-sized slots. Every operation takes user_data first; results
// are 1 for success and 0 for failure unless said. After a change that
// fails, error() tells why.
struct RecompLauncherCModProvider {
  void *user_data;
  int32_t (*package_count)(void *user);
  int32_t (*package_get)(void *user, int32_t index, RecompLauncherCModPackage *out);
  int32_t (*option_get)(void *user, const char *package_id, int32_t index, RecompLauncherCModOption *out);
  int32_t (*choice_get)(void *user, const char *package_id, const char *option_id, int32_t index,
                        RecompLauncherCModChoice *out);
  int32_t (*version_count)(void *user, const char *package_id);
  int32_t (*version_get)(void *user, const char *package_id, int32_t index, RecompLauncherCModVersion *out);
  int32_t (*install)(void *user, const char *archive_path);
  int32_t (*remove)(void *user, const char *package_id, const char *version);
  int32_t (*enable)(void *user, const char *package_id, int32_t enabled);
  int32_t (*select)(void *user, const char *package_id, const char *version);
  int32_t (*set_option)(void *user, const char *package_id, const char *option_id, const char *value);
  int32_t (*commit)(void *user, const char *rom_path);
  const char *(*error)(void *user);  // never null
  int32_t (*feature_count)(void *user);
  int32_t (*feature_get)(void *user, int32_t index, RecompLauncherCModFeature *out);
  int32_t (*feature_option_get)(void *user, const char *package_id, const char *feature_id, int32_t index,
                                RecompLauncherCModOption *out);
  int32_t (*feature_choice_get)(void *user, const char *package_id, const char *feature_id, const char *option_id,
                                int32_t index, RecompLauncherCModChoice *out);
  int32_t (*feature_enable)(void *user, const char *package_id, const char *feature_id, int32_t enabled);
  int32_t (*feature_set_option)(void *user, const char *package_id, const char *feature_id, const char *option_id,
                                const char *value);
  int32_t (*diagnostic_count)(void *user, const char *package_id, const char *feature_id);
  int32_t (*diagnostic_get)(void *user, const char *package_id, const char *feature_id, int32_t index,
                            RecompLauncherCModDiagnostic *out);
  const char *archive_extension;     // offered by the install picker
  const char *archive_filter_label;
  // Readies the mod selection for a negotiated match on rom_path (empty
  // when none) before the launcher hands the match to the game: non-zero
  // when done, 0 with the reason in error(). Empty: nothing to ready.
  int32_t (*clear_for_match)(void *user, const char *rom_path);
  int32_t (*feature_resource_count)(void *user, const char *package_id, const char *feature_id);
  int32_t (*feature_resource_get)(void *user, const char *package_id, const char *feature_id, int32_t index,
                                  RecompLauncherCModResource *out);
  int32_t (*feature_resource_set_path)(void *user, const char *package_id, const char *feature_id,
                                       const char *resource_id, const char *path);
  int32_t (*load_failure_count)(void *user);
  int32_t (*load_failure_get)(void *user, int32_t index, RecompLauncherCModDiagnostic *out);
  int32_t conceal_hidden_features;  // 0: a hidden feature is listed only while on
  uint32_t async_commit;            // 0: commit runs on the drawing thread
  // Asynchronous preparation: 0 a commit is needed, 1 ready, else a failure.
  int32_t (*prepare)(void *user, const char *rom_path);
  // Changes whenever the content to prepare changes.
  uint64_t (*prepare_stamp)(void *user);
};
static_assert(sizeof(RecompLauncherCModProvider) == 33 * sizeof(void *),
              "the mod provider has 33 pointer-sized slots");

// ---- The netplay host layer's table

// 128 pointer-sized slots: the user data, then callbacks that each take it
// first. An empty slot hides its feature. Texts returned stay valid until the
// next call of the same kind.
struct RecompLauncherCNetplayCallbacks {
  void *user;                                                   // 0
  const char *(*cb_default_url)(void *user);                    // 1
  int32_t (*cb_set_url)(void *user, const char *url);
  int32_t (*cb_connect)(void *user);
  int32_t (*cb_connected)(void *user);
  void (*cb_pump)(void *user);                                  // 5
  void (*cb_set_player_name)(void *user, const char *name);
  const char *(*cb_player_name)(void *user);
  void (*cb_request_list)(void *user);
  int32_t (*cb_list_count)(void *user);
  int32_t (*cb_list_get)(void *user, int32_t index, RecompLauncherCNetplayLobby *out);  // 10
  int32_t (*cb_local_ip)(void *user, char *out, size_t size);
  int32_t (*cb_external_ip)(void *user, char *out, size_t size);
  // endpoint: 64 bytes, in and out.
  int32_t (*cb_create)(void *user, const char *room_name, char *endpoint, const char *password,
                       const RecompLauncherCSettings *settings, int32_t lan, int32_t max_slots);
  int32_t (*cb_join)(void *user, const char *lobby_id, const char *password, const char *bind_endpoint);
  void (*cb_leave)(void *user);                                 // 15
  int32_t (*cb_in_lobby)(void *user);
  int32_t (*cb_is_host)(void *user);
  int32_t (*cb_member_count)(void *user);
  int32_t (*cb_member_get)(void *user, int32_t index, RecompLauncherCNetplayMember *out);
  int32_t (*cb_move_member)(void *user, int32_t from_seat, int32_t to_seat);  // 20
  int32_t (*cb_local_ready)(void *user);
  int32_t (*cb_all_ready)(void *user);
  int32_t (*cb_set_ready)(void *user, int32_t ready);
  int32_t (*cb_request_start)(void *user, const RecompLauncherCSettings *settings);
  int32_t (*cb_launch_pending)(void *user);                     // 25
  void (*cb_clear_launch_pending)(void *user);
  int32_t (*cb_fill_launch)(void *user, RecompLauncherCNetplayLaunch *out);
  int32_t (*cb_local_address_get)(void *user, int32_t index, RecompLauncherCNetplayAddress *out);
  int32_t (*cb_kick_member)(void *user, int32_t seat);
  const char *(*cb_last_error)(void *user);                     // 30
  void (*cb_clear_last_error)(void *user);
  int32_t (*cb_input_delay_get)(void *user);
  int32_t (*cb_input_delay_set)(void *user, int32_t frames);
  int32_t (*cb_force_input_relay_get)(void *user);
  int32_t (*cb_force_input_relay_set)(void *user, int32_t flag);  // 35
  int32_t (*cb_lobby_max_slots)(void *user);
  int32_t (*cb_force_turn_get)(void *user);
  int32_t (*cb_force_turn_set)(void *user, int32_t flag);
  int32_t (*cb_rollback_get)(void *user);
  int32_t (*cb_rollback_set)(void *user, int32_t flag);         // 40
  int32_t (*cb_input_prediction_get)(void *user);
  int32_t (*cb_input_prediction_set)(void *user, int32_t frames);
  // The room's multitap-analog match setting (other consoles' rooms): the
  // switch, and the host's change of it (0 on success).
  int32_t (*cb_multitap_analog_get)(void *user);
  int32_t (*cb_multitap_analog_set)(void *user, int32_t flag);
  int32_t (*cb_connecting)(void *user);                         // 45
  int32_t (*cb_need_mods_count)(void *user);
  int32_t (*cb_need_mods_get)(void *user, int32_t index, RecompLauncherCNetplayModNeed *out);
  int32_t (*cb_need_mods_can_transfer)(void *user);
  void *empty_49;
  void (*cb_mod_xfer_cancel)(void *user);                       // 50
  int32_t (*cb_mod_xfer_progress)(void *user);
  int32_t (*cb_mod_xfer_failed)(void *user, char *out, size_t size);
  // Lobby kinds (0 standard, 1 two linked consoles of 2 players each):
  // non-zero when the host may choose one (in a room: when it is a
  // two-console room), the kind of the room being made or joined, and the
  // host's choice (0 on success).
  int32_t (*cb_lobby_kind_available)(void *user);
  int32_t (*cb_lobby_kind_get)(void *user);
  int32_t (*cb_lobby_kind_set)(void *user, int32_t kind);       // 55
  int32_t (*cb_push_match_caps)(void *user);
  int32_t (*cb_lobby_mods_count)(void *user);
  int32_t (*cb_lobby_mods_get)(void *user, int32_t index, RecompLauncherCNetplayLobbyMod *out);
  int32_t (*cb_lobby_mods_missing)(void *user);
  int32_t (*cb_lobby_mods_download)(void *user);                // 60
  int32_t (*cb_lobby_mods_can_download)(void *user);
  int32_t (*cb_lobby_mods_download_one)(void *user, int32_t index);
  int32_t (*cb_lobby_mods_progress_one)(void *user, int32_t index);
  int32_t (*cb_seat_move_self)(void *user, int32_t seat);
  int32_t (*cb_seat_swap_request)(void *user, int32_t seat);    // 65
  int32_t (*cb_seat_swap_incoming)(void *user, char *name, size_t name_size, int32_t *seat);
  int32_t (*cb_seat_swap_respond)(void *user, int32_t accept);
  int32_t (*cb_seat_swap_outgoing)(void *user);
  void (*cb_seat_swap_clear)(void *user);
  int32_t (*cb_allow_spectators_get)(void *user);               // 70
  int32_t (*cb_allow_spectators_set)(void *user, int32_t flag);
  int32_t (*cb_lobby_allow_spectators)(void *user);
  int32_t (*cb_lobby_max_spectators)(void *user);
  int32_t (*cb_lobby_spectator_count)(void *user);
  int32_t (*cb_local_is_spectator)(void *user);                 // 75
  int32_t (*cb_spectator_slot)(void *user, int32_t index);
  // Memory-card hand-over: whether the local player brings their slot-1
  // card to the match (told every frame), whether the host lets guests
  // bring theirs, and the host's switch of that (0 on success).
  void (*cb_memcard_offer_set)(void *user, int32_t offer);
  int32_t (*cb_memcard_allowed)(void *user);
  int32_t (*cb_memcard_allowed_toggle)(void *user);
  int32_t (*cb_chat_send)(void *user, const char *text);        // 80
  int32_t (*cb_chat_count)(void *user);
  int32_t (*cb_chat_get)(void *user, int32_t index, RecompLauncherCNetplayChatLine *out);
  int32_t (*cb_host_may_spectate)(void *user);  // the host may sit in the spectator table
  int32_t (*cb_online_count)(void *user);
  int32_t (*cb_online_get)(void *user, int32_t index, RecompLauncherCNetplayOnlinePlayer *out);  // 85
  int32_t (*cb_server_chat_send)(void *user, const char *text);
  int32_t (*cb_server_chat_count)(void *user);
  int32_t (*cb_server_chat_get)(void *user, int32_t index, RecompLauncherCNetplayChatLine *out);
  int32_t (*cb_name_rejected)(void *user, const char *name);
  int32_t (*cb_account_available)(void *user);                  // 90
  int32_t (*cb_account_login_begin)(void *user);
  int32_t (*cb_account_state)(void *user);
  const char *(*cb_account_handle)(void *user);
  const char *(*cb_account_username)(void *user);
  const char *(*cb_account_error)(void *user);                  // 95
  int32_t (*cb_account_sign_out)(void *user);
  int32_t (*cb_account_set_handle)(void *user, const char *handle);
  int32_t (*cb_chat_report)(void *user, const char *const *message_ids, int32_t count, const char *reason,
                            const char *note);
  int32_t (*cb_set_blocks)(void *user, const char *accounts);
  int32_t (*cb_list_scope_set)(void *user, int32_t scope);     // 100
  int32_t (*cb_automatch_available)(void *user);
  int32_t (*cb_automatch_ruleset_count)(void *user);
  int32_t (*cb_automatch_ruleset_get)(void *user, int32_t index, RecompLauncherCNetplayRuleset *out);
  int32_t (*cb_automatch_queue)(void *user, const char *ruleset_id);
  int32_t (*cb_automatch_cancel)(void *user);                   // 105
  int32_t (*cb_automatch_state)(void *user);
  int32_t (*cb_automatch_queued_secs)(void *user);
  int32_t (*cb_automatch_pool)(void *user);
  int32_t (*cb_automatch_found_get)(void *user, RecompLauncherCNetplayMatchFound *out);
  int32_t (*cb_automatch_accept)(void *user, int32_t accept);   // 110
  const char *(*cb_automatch_error)(void *user);
  int32_t (*cb_session_variant_count)(void *user);
  const char *(*cb_session_variant_label)(void *user, int32_t index, int32_t *variant_id);
  int32_t (*cb_session_variant_get)(void *user);
  int32_t (*cb_session_variant_set)(void *user, int32_t variant_id);  // 115
  int32_t (*cb_create_max_slots)(void *user, int32_t lan);
  int32_t (*cb_create_default_rollback)(void *user, int32_t slots);
  // A launch record negotiated outside the launcher (its text); 0 when
  // accepted, else the reason in reason (reason_size is 512).
  int32_t (*cb_accept_launch_record)(void *user, const char *record, char *reason, size_t reason_size);
  int32_t (*cb_relay_host_get)(void *user);
  int32_t (*cb_relay_host_set)(void *user, int32_t flag);       // 120
  int32_t (*cb_relay_status)(void *user, char *out, size_t size);
  void (*cb_local_launch_gate_set)(void *user, int32_t ready);
  int32_t (*cb_relay_via_ice_get)(void *user);
  int32_t (*cb_relay_via_ice_set)(void *user, int32_t flag);
  int32_t (*cb_room_match_live)(void *user);                    // 125
  // The chosen ROM's SHA-256 (64 hex digits; empty: none), every frame the
  // netplay pages draw; 1 when the room's host runs another ROM image, with
  // the line for the player in refusal (may be null), else 0.
  int32_t (*cb_local_rom_set)(void *user, const char *sha256_hex, char *refusal, size_t refusal_size);
  // How the LAN room this player hosts is announced: 2 to the local network
  // by broadcast, 1 to this computer only (its address is not a private
  // one), 0 not at all (no such room, or no socket to announce it from).
  int32_t (*cb_lan_announce)(void *user);
};
static_assert(sizeof(RecompLauncherCNetplayCallbacks) == 128 * sizeof(void *),
              "the netplay table has 128 pointer-sized slots");

// ---- The settings block

// What the launcher edits. Fields named with a config.ini row are loaded and
// saved by the launcher; the rest travel through the host's configuration or
// live for one launcher run.
struct RecompLauncherCSettings {
  int32_t output_method;   // Graphics/OutputMethod, 0..2
  int32_t window_scale;    // Graphics/WindowScale, 1..8
  int32_t fullscreen;      // Graphics/Fullscreen: 0 off, 1 borderless, 2 exclusive
  int32_t ignore_aspect;   // Graphics/IgnoreAspectRatio
  int32_t linear_filter;   // Graphics/LinearFiltering
  int32_t widescreen;      // 16:9 fixed picture
  int32_t audio_enabled;   // Sound/EnableAudio
  int32_t audio_freq;      // Sound/AudioFreq, 8000..96000 Hz
  int32_t volume;          // Sound/Volume, 0..100
  int32_t player_source[8];    // 0 none, 1 keyboard, 2 gamepad; Controller/SourceP1, SourceP2
  int32_t player_deadzone[8];  // percent; GamepadMap/Deadzone, DeadzoneP2
  int32_t skip_launcher;   // General/SkipLauncher
  int32_t msu1_enabled;    // Sound/Msu1Enabled
  char msu1_dir[512];      // Sound/Msu1Dir
  int32_t player_pad_mode[8];
  int32_t display_aspect;  // Graphics/DisplayAspect, 0..2
  int32_t window_width;    // 960, 1280, 1600 or 1920
  int32_t renderer_index;
  int32_t supersampling;   // 1..4
  int32_t antialias;       // 0, 2, 4 or 8
  int32_t texture_filter;
  int32_t screen_kind;
  int32_t frame_interp;
  int32_t interp_fps;      // 0 (display refresh), 90, 120, 144, 165 or 240
  int32_t spu_hq;
  int32_t skip_fmv;
  int32_t turbo_loads;
  int32_t language_index;
  char bios_path[512];
  char memcard_path[2][512];
  int32_t memcard_enabled[2];
  char audio_device[128];  // empty: system default
  char tpak_rom[4][512];
  char tpak_save[4][512];
  int32_t tpak_enabled[4];  // above 0 on, 0 unset, below 0 off
  int32_t mouse_enabled;
  float mouse_sensitivity;  // 0.01..0.5
  int32_t mouse_invert_x;
  int32_t mouse_invert_y;
  int32_t mouse_binds[3];   // pad button per mouse button, -1 none
  int32_t integer_scale;
  int32_t hdpack_enabled;
  char hdpack_dir[512];
  int32_t ws_cells;         // widescreen cells 1..16, 0 means 8
  int32_t adaptive_view;
  char player_name[64];     // netplay display name
  RecompLauncherCNetplayLaunch netplay_launch;
  char player_pad_guid[8][40];  // Controller/GuidP1, GuidP2
  float gyro_sensitivity;   // 0.25..4
  int32_t sharp_filter;
  int32_t affine_filter;
  char solar_zip[16];
  char solar_country[8];
  int32_t solar_source;
  int32_t solar_manual_step;
  int32_t solar_full_sun;
  int32_t display_layout;
  int32_t geometry_correction;
  int32_t perspective_texturing;
  int32_t psx_multitap;
  int32_t psx_multitap_analog;
  int32_t player_keys[8][24];         // key code per player and button
  int32_t player_pad_buttons[8][24];  // pad input per player and button
  int32_t fast_forward_speed;
  int32_t assist_keys[8];
  int32_t assist_pads[8];
  int32_t rewind_depth;     // Rewind/Depth, 1..600
  int32_t rewind_interval;  // Rewind/Interval, 1..60
  char shader_path[512];    // Graphics/Shader
  int32_t fmv_filter;       // 1..4
  int32_t vsync;            // Graphics/VSync: 1 on, 2 off, 3 adaptive
  int32_t rom_patch_enabled;
  char rom_patch_path[512];
  char rom_patch_source[512];
  char rom_patch_sha1[41];
  char rom_patch_crc32[9];
  int32_t rewind_enabled;   // Rewind/Enabled
  int32_t disc_number;      // 1-based disc of the selected slot
  int32_t virtual_stylus;
  int32_t frame_blend;      // Graphics/FrameBlend
  int32_t run_ahead;        // General/RunAhead, 0..4
  char renderer_id[64];     // Graphics/Renderer
  int32_t player_pad_instance1[8];  // gamepad instance id + 1, 0 none
  int32_t scanlines;
  int32_t scanline_strength;  // 1..100
  int32_t netplay_display;
  int32_t internal_res;
  int32_t zapper_mouse_setting;
  int32_t zapper_crosshair_setting;
  int32_t dynamic_res;
  int32_t dynamic_res_min;  // 1 native, 720, 1080 or 1440
  int32_t render_thread;
  int32_t present_thread;
  int32_t smooth_motion;
  int32_t quality_preset;   // 0 none, 1 Low .. 4 Ultra, 5 Custom
  int32_t quality_base_preset;
  int32_t assist_enabled;  // the game's assist tools and cheats, 0 or 1
};

// ---- The descriptor

struct RecompLauncherCDescriptor {
  const char *name;    // the game's display name
  const char *region;  // region label
  uint32_t expected_crc32;
  int32_t expected_crc32_present;
  const uint8_t (*expected_sha256)[32];  // raw digests
  uint64_t expected_sha256_count;
  const char *const *accepted_sha1;  // 40-digit hex texts of other accepted dumps
  uint64_t accepted_sha1_count;
  int32_t widescreen_offered;
  int32_t player_count;  // pad seats, 0 means 2
  int32_t msu1_offered;
  const char *msu1_help_text;
  const char *msu1_patch_path;  // IPS patch that adds MSU-1 support
  const char *sram_path;        // the battery save
  const char *system_name;      // chooses the system profile
  const char *theme;
  const char *config_path;
  const char *keybinds_path;
  int32_t pad_mode_offered;
  int32_t pad_mode_per_player;
  int32_t fixed_pad_mode;  // 0..2
  int32_t controller_panel_hidden;
  uint32_t aspect_mask;    // bit 0 4:3, bit 1 16:9, bit 2 21:9
  int32_t window_size_offered;
  int32_t renderer_offered;
  int32_t internal_res_offered;
  int32_t antialias_offered;
  int32_t texture_filter_offered;
  int32_t screen_kind_offered;
  int32_t interp_fps_offered;
  int32_t audio_device_offered;
  int32_t skip_fmv_offered;
  int32_t bios_used;
  int32_t single_deadzone;
  const char *media_word;  // "ROM" when empty
  const char *const *languages;
  int32_t language_count;
  RecompLauncherCDiscIdFn disc_game_id_cb;
  RecompLauncherCMemcardInspectFn memcard_inspect_cb;
  const char *boxart_path;
  const char *const *aspect_labels;
  int32_t aspect_count;
  int32_t aspect_row_flag;
  const char *const *audio_devices;
  int32_t audio_device_count;
  const char *const *renderer_labels;
  int32_t renderer_count;  // rows of renderer_labels and renderer_ids
  const char *const *renderer_ids;
  const char *renderer_note;
  int32_t pak_port_count;
  RecompLauncherCPakInspectFn pak_inspect_cb;
  int32_t bindings_panel_hidden;
  int32_t mouse_offered;
  int32_t integer_scale_offered;
  int32_t hdpack_offered;
  const char *password_text_path;
  const char *password_save_path;
  int32_t password_save_min_size;
  int32_t password_record_offset;
  int32_t zapper_offered;
  int32_t solar_offered;
  int32_t adaptive_view_offered;
  int32_t netplay_offered;
  const RecompLauncherCNetplayCallbacks *netplay;
  int32_t netplay_resume;  // open the browser at start when already in a lobby
  const char *join_code;
  int32_t setup_required;
  RecompLauncherCBiosProbeFn bios_probe_cb;
  RecompLauncherCPrepareFn prepare_cb;
  const char *setup_button_label;
  const char *setup_button_help;
  const char *rom_sidecar_name;  // "rom.cfg" when empty
  RecompLauncherCSetupPersistFn setup_persist_cb;
  void *setup_user_data;
  RecompLauncherCModProvider *mod_provider;
  int32_t gyro_offered;
  int32_t sharp_filter_offered;
  int32_t affine_filter_offered;
  const char *const *display_layouts;
  int32_t display_layout_count;
  int32_t generate_offered;
  const char *generate_button_label;
  const char *prepare_status_text;
  const char *prepare_done_text;
  RecompLauncherCJobFn generate_cb;
  RecompLauncherCJobFn rebuild_cb;
  int32_t chain_rebuild;
  int32_t relaunch_after_build;
  const char *rebuild_status_text;
  const char *rebuild_done_text;
  RecompLauncherCJobFn pgo_cb;
  const char *pgo_status_text;
  const char *pgo_done_text;
  RecompLauncherCJobFn fmv_timing_cb;
  const char *fmv_status_text;
  const char *fmv_done_text;
  int32_t build_at_finish;
  int32_t toolchain_step;
  RecompLauncherCToolchainReadyFn toolchain_ready_cb;
  RecompLauncherCToolchainEnsureFn toolchain_ensure_cb;
  int32_t perspective_offered;
  int32_t rewind_offered;
  int32_t vsync_offered;
  int32_t setup_offered;  // a rebuild host is wired
  RecompLauncherCToolchainUpdateFn toolchain_update_cb;
  RecompLauncherCToolchainHintFn toolchain_hint_cb;
  const char *aspect_title;
  const char *aspect_help;
  const RecompLauncherCSettings *defaults;  // for restoring defaults; may be null
  int32_t assist_flag;
  const char *assist_disclosure_text;
  const char *assist_footer_text;
  int32_t bindings_in_settings;
  const char *const *assist_action_labels;
  int32_t assist_count;  // 0..8
  int32_t identity_offered;
  const char *identity_text;
  int32_t shader_offered;
  int32_t fmv_filter_offered;
  const int32_t *assist_key_defaults;  // 8 entries
  const int32_t *assist_pad_defaults;  // 8 entries
  int32_t fast_forward_min;
  int32_t fast_forward_max;
  int32_t rom_patch_offered;
  const char *rom_patch_label;
  const char *rom_patch_cache_dir;
  const char *rom_patch_expected_sha1;
  const RecompLauncherCDisc *discs;
  int32_t disc_count;
  const char *icon;
  RecompLauncherCMultidiscPersistFn multidisc_persist_cb;
  int32_t virtual_stylus_offered;
  RecompLauncherCSbiPatchFn sbi_patch_cb;
  int32_t frame_blend_offered;
  int32_t run_ahead_offered;
  int32_t aspect_offered;
  int32_t in_game;  // opened over a running game
  int32_t launcher_hotkey_offered;
  int32_t scanlines_offered;
  const char *const *netplay_displays;
  int32_t netplay_display_count;
  const char *const *rom_patterns;  // replace the profile's file-picker patterns
  int32_t rom_pattern_count;
  const char *rom_filter_label;
  const char *bios_hint;
  const char *const *bios_patterns;
  int32_t bios_pattern_count;
  const char *bios_filter_label;
  RecompLauncherCBiosVerifyFn bios_verify_cb;
  void *bios_user_data;
  int32_t sidecars_by_host;  // the launcher writes no rom.cfg, disc.cfg, bios.cfg
  const char *const *internal_res_labels;
  const int32_t *internal_res_values;
  int32_t internal_res_count;
  const char *internal_res_note;
  int32_t dynamic_res_offered;
  int32_t render_pipeline_offered;
  RecompLauncherCActivityFn netplay_activity_cb;  // 1 when a netplay view opens, 0 back home
  RecompLauncherCBiosPrepareFn bios_prepare_cb;
  const char *bios_prepare_title;
  const char *bios_prepare_note;
  const char *bios_prepare_button;
  const char *bios_prepare_status;
  const char *bios_ready_text;
  int32_t assist_player;  // 1-based, 0 none
  uint32_t quality_mask;  // bits 0..3: presets 1..4 offered
  int32_t quality_detected;
  const char *quality_detect_text;
  RecompLauncherCQualityApplyFn quality_apply_cb;
  RecompLauncherCQualityDetectFn quality_detect_cb;
  const char *const *texture_filter_labels;
  const int32_t *texture_filter_values;
  int32_t texture_filter_count;
  const RecompLauncherCRomRevision *revisions;
  int32_t revision_count;
  const char *rom_hint;  // appended to every mismatch explanation
  RecompLauncherCDescribeRomFn describe_rom_cb;
  void *describe_rom_user;
  const RecompLauncherCLink *links;
  int32_t link_count;
  const char *update_label;
  const char *update_note;
  RecompLauncherCUpdateActionFn update_action;
  const char *version_label;
  const char *netplay_notice;
  RecompLauncherCJoinPollFn external_join_poll;
  void *external_join_user;
  RecompLauncherCInviteTextFn invite_text_cb;
  RecompLauncherCInviteAcceptFn invite_accept_cb;
  void *invite_user;
  RecompLauncherCPathFn portable_path_cb;
  RecompLauncherCPathFn resolve_stored_path_cb;
  int32_t auto_rebuild;  // start "Generate & rebuild" by itself
  const char *credits_text;  // the Credits page; null or empty: no page
  const char *setup_note;    // why the setup wizard opened instead of the game; null or empty: none
  void (*job_cancel_cb)(int force);  // ends a running job's child processes (force: at once)
  // Back from a match of a room (with netplay_resume): 1 LAN or 2 online
  // (0: none), why it ended, and the room to open again when this player
  // hosted it (empty: none) with its seats.
  int32_t netplay_return_mode;
  const char *netplay_return_reason;
  const char *netplay_return_room;
  int32_t netplay_return_slots;

  // Null: the mod provider serves every ROM. Else the Mods page is offered
  // only while the callback accepts the chosen ROM (or the ROM patch tool
  // needs the page).
  RecompLauncherCModsForRomFn mods_for_rom_cb;
  void *mods_for_rom_user;

  // Why the ROM remembered last time is not offered (it was refused and
  // forgotten), shown where the ROM's state shows; null or empty: none.
  const char *rom_notice;
};

// ---- The launcher entry's companions (launcher_ng_capi.cpp; the entry and
// the SDL switch are declared for the host in host/host_hooks.h)

// The program to start after a relaunch result (empty when none); written
// and read on the main thread.
extern char g_last_relaunch_exe[512];
// Copies the program to start after a relaunch result into buf (cut to
// size); 1 when there was one, else 0.
int recomp_launcher_relaunch_exe(char *buf, size_t size);
// Writes "<record path>.status": {"ok":true} or {"ok":false,"why":"<reason>"}
// (backslash and quote escaped, bytes below 0x21 as blanks) and a line feed,
// through the tear-free writer. Nothing for an empty path; a file that cannot
// be written is reported on stderr.
void handoff_status(const char *record_path, int ok, const char *reason);
// launcher-window.ini beside the config path (in the working folder when it
// names no folder) into out; 0 when there is none (no path, or a folder of
// 1005 bytes or more).
int launcher_window_ini_path(const char *config_path, char *out, size_t size);
// The remembered logical size: 1 with both dimensions (200..16384) known.
int launcher_window_ini_read(const char *path, int *width, int *height);
// Rewrites the file (tear-free) when both dimensions lie in 200..16384; 1
// when written.
int launcher_window_ini_write(const char *path, int width, int height);
