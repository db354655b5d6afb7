/*
 * Builds the constant records that describe the consoles the launcher library can serve, out of
 * tables of button labels, binding orders, panel names, screen kinds and file patterns. The
 * records hold pointers into those tables, so several consoles can share one table and a change to
 * it reaches all of them. Each record starts zeroed and sets just the fields its console needs;
 * two helper functions fill the records that differ in a few strings. All of it is computed at
 * compile time, so no start-up code has to run before a record is read.
 */
#include "launcher/launcher_model_profiles.h"

namespace {

// In this table and the ones below, the id of a row must equal its index, because the bind orders
// and the stores go by that number. A row put in the middle would shift the meaning of the ones
// after it.
const LauncherButtonRow kSnesButtons[] = {
    {"Up", 0}, {"Down", 1}, {"Left", 2}, {"Right", 3}, {"A", 4},      {"B", 5},
    {"X", 6},  {"Y", 7},    {"L", 8},    {"R", 9},     {"Start", 10}, {"Select", 11},
};
// The real buttons take ids 0 to 15; after them each stick direction counts as a button of its
// own, 16 to 19 for the left stick and 20 to 23 for the right, so a stick is bound one direction
// at a time.
const LauncherButtonRow kPsxButtons[] = {
    {"Up", 0},           {"Down", 1},           {"Left", 2},           {"Right", 3},
    {"Triangle", 4},     {"Circle", 5},         {"Cross", 6},          {"Square", 7},
    {"L1", 8},           {"L2", 9},             {"R1", 10},            {"R2", 11},
    {"L3", 12},          {"R3", 13},            {"Start", 14},         {"Select", 15},
    {"L-Stick Up", 16},  {"L-Stick Down", 17},  {"L-Stick Left", 18},  {"L-Stick Right", 19},
    {"R-Stick Up", 20},  {"R-Stick Down", 21},  {"R-Stick Left", 22},  {"R-Stick Right", 23},
};
const LauncherButtonRow kN64Buttons[] = {
    {"A", 0},           {"B", 1},          {"Z", 2},           {"Start", 3},        {"D-Pad Up", 4},
    {"D-Pad Down", 5},  {"D-Pad Left", 6}, {"D-Pad Right", 7}, {"L", 8},            {"R", 9},
    {"C-Up", 10},       {"C-Down", 11},    {"C-Left", 12},     {"C-Right", 13},     {"Stick Up", 14},
    {"Stick Down", 15}, {"Stick Left", 16}, {"Stick Right", 17},
};
const LauncherButtonRow kGenesisButtons[] = {
    {"Up", 0}, {"Down", 1}, {"Left", 2}, {"Right", 3}, {"A", 4},  {"B", 5},
    {"C", 6},  {"Start", 7}, {"X", 8},   {"Y", 9},     {"Z", 10}, {"Mode", 11},
};
const LauncherButtonRow kGbaButtons[] = {
    {"Up", 0}, {"Down", 1}, {"Left", 2}, {"Right", 3}, {"A", 4},
    {"B", 5},  {"L", 6},    {"R", 7},    {"Start", 8}, {"Select", 9},
};
// NES and Game Boy.
const LauncherButtonRow kEightButtons[] = {
    {"Up", 0}, {"Down", 1}, {"Left", 2}, {"Right", 3}, {"A", 4}, {"B", 5}, {"Start", 6}, {"Select", 7},
};
const LauncherButtonRow kNdsButtons[] = {
    {"Up", 0}, {"Down", 1}, {"Left", 2}, {"Right", 3}, {"A", 4},      {"B", 5},
    {"X", 6},  {"Y", 7},    {"L", 8},    {"R", 9},     {"Start", 10}, {"Select", 11},
};

// The last column is a button count that relies on the order of kGenesisButtons: the first 8 rows
// end at Start, and X, Y, Z and Mode follow as ids 8 to 11, which makes 12.
const LauncherPadModeRow kGenesisPadModes[] = {
    {0, "3-Button", 8},
    {1, "6-Button", 12},
};

// A bind order must have as many entries as its button table has rows, since the profile carries
// no length for it besides button_count. For this console it is the table's own order.
const int32_t kSnesBindOrder[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
// Groups the 24 ids differently from the table: directions, left stick, then Cross, Circle,
// Square, Triangle (6, 5, 7, 4), right stick, shoulders, Start and Select, and the stick clicks
// last. Each id occurs once.
const int32_t kPsxBindOrder[] = {0, 1, 2, 3, 16, 17, 18, 19, 6, 5, 7, 4, 20, 21, 22, 23, 8, 9, 10, 11, 14, 15, 12, 13};
// Starts with the D-Pad (4 to 7) although the table starts with A, then goes on to A, B, Z and
// Start, the stick, the C buttons, and L and R. All 18 ids occur once.
const int32_t kN64BindOrder[] = {4, 5, 6, 7, 0, 1, 2, 3, 14, 15, 16, 17, 10, 11, 12, 13, 8, 9};

// Panel lists carry no count: the closing nullptr is what ends a walk over them, so it has to stay
// the last entry.
const char *const kDashGameController[] = {"game", "controller", nullptr};
const char *const kDashPsx[] = {"game", "controller", "save", nullptr};
const char *const kDashN64[] = {"game", "controller", "tpak", nullptr};
const char *const kDashNds[] = {"game", "controller", "identity", nullptr};
const char *const kControllerView[] = {"controller_config", nullptr};
const char *const kSetVideoAudio[] = {"video", "audio", nullptr};
const char *const kSetVideoAudioHotkeys[] = {"video", "audio", "hotkeys", nullptr};
const char *const kSetVideoAudioSystem[] = {"video", "audio", "system", nullptr};
const char *const kSetVideoAudioInput[] = {"video", "audio", "input", nullptr};
const char *const kSetPsx[] = {"video", "audio", "input", "system", "hotkeys", nullptr};
const char *const kSetGba[] = {"video", "audio", "system", "solar", "hotkeys", nullptr};

// Unlike the panel lists, these tables have no closing null; the records store their length
// through Count, so an added row is counted without further edits.
const char *const kGbaScreenKinds[] = {"Raw", "Unlit", "Frontlit", "Backlit", "Classic"};
const char *const kGameBoyScreenKinds[] = {
    "DMG", "Game Boy Pocket", "Game Boy Light", "Black & White", "Amber (Phosphor)", "Super Game Boy",
    "Super Game Boy (No Border)",
};

// The patterns and the filter label of a record are separate texts, so a pattern added here does
// not show up in the label by itself.
const char *const kSnesPatterns[] = {"*.sfc", "*.smc", "*.fig", "*.swc"};
const char *const kPsxPatterns[] = {"*.cue", "*.bin", "*.car", "*.sbi", "*.chd"};
const char *const kN64Patterns[] = {"*.z64", "*.n64", "*.v64"};
const char *const kGenesisPatterns[] = {"*.bin", "*.md", "*.gen", "*.smd"};
const char *const kGbaPatterns[] = {"*.gba", "*.agb", "*.bin"};
const char *const kNesPatterns[] = {"*.nes"};
const char *const kGameBoyPatterns[] = {"*.gb", "*.gbc", "*.sgb"};
const char *const kNdsPatterns[] = {"*.nds", "*.srl"};

// Takes the array by reference, so N is deduced from the table itself. Passing a plain pointer
// does not compile, which keeps a wrong length out of the records.
template <typename T, int N>
constexpr int32_t Count(const T (&)[N]) {
  return N;
}

// The Game Boy Color and Game Boy records differ only in these.
constexpr LauncherSystemProfile GameBoyProfile(const char *id, const char *system_name, const char *pad_image,
                                               const char *filter_label, const char *brand) {
  // The braces zero the whole record, so a field not set below stays 0 or null: these consoles
  // have no pad modes and, with hotkey_mask 0, offer no hotkeys.
  LauncherSystemProfile p{};
  p.id = id;
  p.system_name = system_name;
  p.media_word = "ROM";
  p.pad_buttons = kEightButtons;
  p.button_count = Count(kEightButtons);
  p.pad_image = pad_image;
  p.player_limit = 1;
  p.key_slots = 2;
  p.save_kind = 1;
  p.panels_dashboard = kDashGameController;
  p.panels_settings = kSetVideoAudioSystem;
  p.panels_controller = kControllerView;
  p.screen_kinds = kGameBoyScreenKinds;
  p.screen_kind_count = Count(kGameBoyScreenKinds);
  p.rom_patterns = kGameBoyPatterns;
  p.rom_pattern_count = Count(kGameBoyPatterns);
  p.rom_filter_label = filter_label;
  p.brand_image = brand;
  return p;
}

// The Master System and Virtual Boy records differ only in these.
constexpr LauncherSystemProfile TwoPlayerSnesPadProfile(const char *id, const char *system_name) {
  // What is not set here stays zero, so these records have save_kind 0 (none) and a null pattern
  // list with count 0.
  LauncherSystemProfile p{};
  p.id = id;
  p.system_name = system_name;
  p.media_word = "ROM";
  p.pad_buttons = kSnesButtons;
  p.button_count = Count(kSnesButtons);
  p.pad_image = "pad.tga";
  p.player_limit = 2;
  // Bits 0 to 10 are set, which offers the first eleven hotkeys.
  p.hotkey_mask = 0x7FF;
  p.panels_dashboard = kDashGameController;
  p.panels_settings = kSetVideoAudioHotkeys;
  p.panels_controller = kControllerView;
  return p;
}

}  // namespace

// The lambda is evaluated by the compiler, and constinit turns it into a build error if that ever
// becomes impossible. Static initializers elsewhere can therefore read the record in any order.
constinit const LauncherSystemProfile kSystemProfileSnes = [] {
  LauncherSystemProfile p{};
  p.id = "snes";
  p.system_name = "SUPER NINTENDO";
  p.media_word = "ROM";
  p.pad_buttons = kSnesButtons;
  p.button_count = Count(kSnesButtons);
  p.pad_image = "pad.tga";
  p.player_limit = 8;
  p.key_slots = 1;
  p.per_player_bindings = 1;
  p.gamepad_bind_order = kSnesBindOrder;
  // 3 columns by 4 rows give 12 cells, one for each entry of kSnesButtons; change them together.
  p.bind_grid_columns = 3;
  p.bind_grid_rows = 4;
  p.save_kind = 1;
  p.save_slots = 1;
  // Hotkeys 0..10, 14 (Rewind) and 15 (Save states menu).
  p.hotkey_mask = 0xC7FF;
  p.panels_dashboard = kDashGameController;
  p.panels_settings = kSetVideoAudioHotkeys;
  p.panels_controller = kControllerView;
  p.rom_patterns = kSnesPatterns;
  p.rom_pattern_count = Count(kSnesPatterns);
  p.rom_filter_label = "SNES ROM (.sfc .smc .fig .swc)";
  return p;
}();

constinit const LauncherSystemProfile kSystemProfilePsx = [] {
  LauncherSystemProfile p{};
  p.id = "psx";
  p.system_name = "PLAYSTATION";
  p.media_word = "Disc";
  p.pad_buttons = kPsxButtons;
  p.button_count = Count(kPsxButtons);
  p.pad_image = "pad.tga";
  p.pad_image_analog = "pad_analog.tga";
  p.pad_image_digital = "pad_digital.tga";
  // Eight is the ceiling with the multitap on; with it off the launcher shows 2 players.
  p.player_limit = 8;
  p.key_slots = 2;
  p.gamepad_bind_order = kPsxBindOrder;
  // Memory cards instead of a battery save, with a slot for each of cards 0 and 1.
  p.save_kind = 2;
  p.save_slots = 2;
  // Makes launcher_model_set_rom take just the size of the chosen file: it is neither read nor
  // hashed there, and gets no ROM verdict from its contents.
  p.disc_media = 1;
  // Sets bits 0, 4, 7, 8, 9, 14, 15 and 17, so hotkeys with the numbers in between are not
  // offered.
  p.hotkey_mask = 0x2C391;
  p.panels_dashboard = kDashPsx;
  p.panels_settings = kSetPsx;
  p.panels_controller = kControllerView;
  p.rom_patterns = kPsxPatterns;
  p.rom_pattern_count = Count(kPsxPatterns);
  p.brand_image = "brand_psx.tga";
  return p;
}();

constinit const LauncherSystemProfile kSystemProfileN64 = [] {
  LauncherSystemProfile p{};
  p.id = "n64";
  p.system_name = "NINTENDO 64";
  p.media_word = "ROM";
  p.pad_buttons = kN64Buttons;
  p.button_count = Count(kN64Buttons);
  p.pad_image = "pad_n64.tga";
  p.player_limit = 4;
  p.key_slots = 1;
  p.per_player_bindings = 1;
  p.gamepad_bind_order = kN64BindOrder;
  // 3 columns by 6 rows hold the 18 entries of kN64Buttons.
  p.bind_grid_columns = 3;
  p.bind_grid_rows = 6;
  // Belongs with the "tpak" panel that kDashN64 puts on the dashboard; no other record here sets
  // either.
  p.pak_ports = 1;
  p.save_kind = 1;
  p.panels_dashboard = kDashN64;
  p.panels_settings = kSetVideoAudio;
  p.panels_controller = kControllerView;
  p.rom_patterns = kN64Patterns;
  p.rom_pattern_count = Count(kN64Patterns);
  p.rom_filter_label = "N64 ROM (.z64 .n64 .v64)";
  p.wordmark_image = "wordmark_n64.tga";
  return p;
}();

constinit const LauncherSystemProfile kSystemProfileGenesis = [] {
  LauncherSystemProfile p{};
  p.id = "genesis";
  p.system_name = "SEGA GENESIS";
  p.media_word = "ROM";
  p.pad_buttons = kGenesisButtons;
  p.button_count = Count(kGenesisButtons);
  p.pad_image = "pad_genesis.tga";
  p.player_limit = 4;
  p.key_slots = 1;
  // The one record with a choice of controller type; the others leave pad_modes null and the count
  // 0.
  p.pad_modes = kGenesisPadModes;
  p.pad_mode_count = Count(kGenesisPadModes);
  p.per_player_bindings = 1;
  p.save_kind = 1;
  p.ws_cells_offered = 1;
  p.panels_dashboard = kDashGameController;
  p.panels_settings = kSetVideoAudio;
  p.panels_controller = kControllerView;
  p.rom_patterns = kGenesisPatterns;
  p.rom_pattern_count = Count(kGenesisPatterns);
  p.rom_filter_label = "Sega Genesis ROM (.bin/.md/.gen/.smd)";
  p.brand_image = "brand_genesis.tga";
  return p;
}();

constinit const LauncherSystemProfile kSystemProfileGba = [] {
  LauncherSystemProfile p{};
  p.id = "gba";
  p.system_name = "GAME BOY ADVANCE";
  p.media_word = "ROM";
  p.pad_buttons = kGbaButtons;
  p.button_count = Count(kGbaButtons);
  p.pad_image = "pad_gba.tga";
  p.player_limit = 1;
  p.save_kind = 1;
  // Sets bits 0, 2 and 4 to 9; hotkeys 1 and 3 are left out.
  p.hotkey_mask = 0x3F5;
  p.panels_dashboard = kDashGameController;
  p.panels_settings = kSetGba;
  p.panels_controller = kControllerView;
  p.screen_kinds = kGbaScreenKinds;
  p.screen_kind_count = Count(kGbaScreenKinds);
  p.rom_patterns = kGbaPatterns;
  p.rom_pattern_count = Count(kGbaPatterns);
  p.rom_filter_label = "Game Boy Advance ROM (.gba)";
  return p;
}();

constinit const LauncherSystemProfile kSystemProfileNes = [] {
  LauncherSystemProfile p{};
  p.id = "nes";
  p.system_name = "NINTENDO ENTERTAINMENT SYSTEM";
  p.media_word = "ROM";
  p.pad_buttons = kEightButtons;
  p.button_count = Count(kEightButtons);
  p.pad_image = "pad_nes.tga";
  p.player_limit = 4;
  p.save_kind = 1;
  p.panels_dashboard = kDashGameController;
  p.panels_settings = kSetVideoAudioSystem;
  p.panels_controller = kControllerView;
  p.rom_patterns = kNesPatterns;
  p.rom_pattern_count = Count(kNesPatterns);
  p.rom_filter_label = "NES ROM (.nes)";
  // Used when the descriptor names no renderers itself; the index is the renderer choice, so the
  // order matters.
  p.renderer_labels[0] = "Accelerated";
  p.renderer_labels[1] = "Software";
  p.fixed_sample_rate = 1;
  p.brand_image = "brand_nes.tga";
  return p;
}();

// The arguments are five strings of the same type, so two swapped ones would compile without a
// warning: id, system name, pad picture, filter label, brand picture.
constinit const LauncherSystemProfile kSystemProfileGbc =
    GameBoyProfile("gbc", "GAME BOY COLOR", "pad_gbc.tga", "Game Boy Color ROM (.gbc/.gb)", "brand_gbc.tga");
constinit const LauncherSystemProfile kSystemProfileGb =
    GameBoyProfile("gb", "GAME BOY", "pad_gb.tga", "Game Boy ROM (.gb/.gbc)", "brand_gb.tga");

// save_kind is left at 0, so this console has no save handling in the launcher; its dashboard has
// the "identity" panel in the third place instead.
constinit const LauncherSystemProfile kSystemProfileNds = [] {
  LauncherSystemProfile p{};
  p.id = "nds";
  p.system_name = "NINTENDO DS";
  p.media_word = "ROM";
  p.pad_buttons = kNdsButtons;
  p.button_count = Count(kNdsButtons);
  p.pad_image = "pad_nds.tga";
  p.player_limit = 1;
  p.panels_dashboard = kDashNds;
  p.panels_settings = kSetVideoAudioInput;
  p.panels_controller = kControllerView;
  p.rom_patterns = kNdsPatterns;
  p.rom_pattern_count = Count(kNdsPatterns);
  p.rom_filter_label = "Nintendo DS ROM (.nds .srl)";
  p.fixed_sample_rate = 1;
  p.brand_image = "brand_nds.tga";
  return p;
}();

// Both use the SNES button table and pad picture, so a change to kSnesButtons changes these two
// consoles as well.
constinit const LauncherSystemProfile kSystemProfile_smsgg = TwoPlayerSnesPadProfile("smsgg", "MASTER SYSTEM");
constinit const LauncherSystemProfile kSystemProfile_vb = TwoPlayerSnesPadProfile("vb", "VIRTUAL BOY");
