// Desktop host configuration: the parsed record g_config, the reader of
// config.ini / config.local.ini with include lines, the keyboard and gamepad
// binding maps, and the writer that rewrites the host's keys in place of
// their lines while keeping every other line. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

struct Config {
  uint32_t window_width;  // 0 by 0 is an automatic size
  uint32_t window_height;
  uint8_t new_renderer;
  uint8_t ignore_aspect_ratio;
  uint8_t display_aspect;  // 0 4:3, 1 8:7, 2 1:1
  uint8_t fullscreen;      // 0 windowed, 1 desktop, 2 with a mode change
  uint8_t window_scale;
  uint8_t enable_audio;
  uint8_t linear_filtering;
  uint8_t output_method;  // 0 SDL, 1 SDL software, 2 OpenGL
  uint32_t audio_freq;  // out-of-range values are left to the start-up
  uint8_t audio_channels;
  uint16_t audio_samples;
  uint8_t autosave;
  uint8_t no_sprite_limits;
  uint8_t widescreen;
  uint8_t display_perf_in_title;
  uint8_t disable_frame_delay;
  uint8_t skip_launcher;
  uint8_t expose_coverage_mod;
  int32_t coverage_capture;  // -1 not set, 0 off, 1 on
  char player_name[64];
  char rewind_gesture[64];
  char launcher_gesture[64];
  uint8_t frame_blend;
  uint8_t vsync;  // 0 off, 1 on, 2 adaptive
  uint8_t rewind_enabled;
  int32_t rewind_depth;
  int32_t rewind_interval;
  uint32_t run_ahead;
  char renderer[32];  // empty: output_method decides
  uint32_t volume;    // 0..100
  // Points into a configuration file's text, which is kept while it does.
  const char *shader;
  uint8_t enable_gamepad[8];
  int32_t input_source[8];  // 0 none, 1 keyboard, 2 gamepad
  int32_t gamepad_deadzone;
};

extern Config g_config;

// Section kinds handed to HandleIniConfig with every key line.
enum ConfigSection {
  kConfigSectionKeyMap = 0,
  kConfigSectionGraphics = 1,
  kConfigSectionSound = 2,
  kConfigSectionGeneral = 3,
  kConfigSectionFeatures = 4,
  kConfigSectionGamepadMap = 5,
  kConfigSectionNetplay = 6,
  kConfigSectionController = 7,
  kConfigSectionControllerProfile = 8,  // "[Controller.*]"
  kConfigSectionVideo = 9,              // "[Video]" or "[Emulation]"
  kConfigSectionRewind = 10,
  kConfigSectionDiagnostics = 11,
};

// One row of the command table: name, first command id, number of commands.
struct KeyNameId {
  const char *name;
  uint16_t first;
  uint16_t count;
};

enum {
  kKeyNameIdCount = 27,
  kCommandCount = 153,  // command ids 0..152
  kGamepadButtonCount = 17,
  kMaxPads = 8,
};

// Command ids of the single hotkeys.
enum {
  kCmdLoadSlot0 = 25,
  kCmdSaveSlot0 = 45,
  kCmdFullscreen = 65,
  kCmdReset = 66,
  kCmdPause = 67,
  kCmdPauseDimmed = 68,
  kCmdTurbo = 69,
  kCmdWindowBigger = 70,
  kCmdWindowSmaller = 71,
  kCmdDisplayPerf = 72,
  kCmdToggleRenderer = 73,
  kCmdToggleWidescreen = 74,
  kCmdVolumeUp = 75,
  kCmdVolumeDown = 76,
  kCmdSaveStateMenu = 77,
  kCmdRewind = 78,
  kCmdScreenshot = 79,
  kCmdOpenLauncher = 80,
  kCmdSeat3First = 81,
};

// Packed key: low nine bits of the keycode, bit 9 SDL's scancode flag, then
// the modifiers.
enum {
  kPackedScancode = 1 << 9,
  kPackedAlt = 1 << 10,
  kPackedShift = 1 << 11,
  kPackedCtrl = 1 << 12,
};

extern const KeyNameId kKeyNameId[kKeyNameIdCount];
// Default packed key per command id (0 none). Writable: the state-menu and
// in-game-launcher switches change it before the configuration is read.
extern uint16_t kDefaultKbdControls[kCommandCount];
// Default gamepad button per SNES button (Up Down Left Right Select Start A B
// X Y L R).
extern const uint8_t kDefaultGamepadCmds[12];

// The default config.ini text, and the same text with the state-menu keys
// (built once, owned by the module).
extern const char kDefaultConfigIniContent[];
const char *ConfigStateMenuIniContent(void);

// ---- Keys and values
// Applies one key line of a section kind. 1 when taken, 0 when refused
// (fields unchanged). value must stay writable; Shader keeps a pointer to it.
int HandleIniConfig(int section, const char *key, char *value);
// 4:3/CRT/0, 8:7/SquarePixels/1, 1:1/SquareFrame/2: 1 and display_aspect set,
// else 0 and unchanged.
int SnesDisplayAspect_Parse(const char *text);
// "4:3", "8:7" or "1:1"; other values are named as 0.
const char *SnesDisplayAspect_Name(int aspect);
// Pixel aspect of a display aspect: 7/6, 1/1 or 7/8.
void SnesDisplayAspect_GetPixelAspect(int aspect, int *num, int *den);

// ---- Reader
// Restores the defaults, reads path (null: "config.ini") with its includes,
// then adds the default keys and pad buttons not given. Warns when the file
// cannot be read.
void ParseConfigFile(const char *path);
// Reads and applies one file at an include depth; 0 only when it cannot be
// read. The file's text is kept until the ParseConfigFile that reads it ends,
// and after that only while g_config.shader points into it. An include of a
// file that is being read already (an include loop) is skipped with a warning.
int ParseOneConfigFile(const char *path, int depth);
// Applies the key lines under header (any case) of path (null: "config.ini")
// and then of config.local.ini; skip leaves out EnableGamepad1/2 and
// GamepadDeadzone. Unreadable files are skipped.
void ReloadSection(const char *path, const char *header, int section, bool skip);
// Rebuilds the keyboard map from the [KeyMap] sections plus defaults.
void ConfigReloadKeyMap(const char *path);
// Rebuilds the gamepad map from the [GamepadMap] sections plus defaults.
void ConfigReloadGamepadMap(const char *path);
// Binds a packed key; 1 when added or resolved, 0 for a refused duplicate
// and for key 0. Fatal "Too many keys" when the map is full.
int KeyMapHash_Add(uint16_t packed_key, uint16_t command);
// Adds the default pad buttons of every seat without a Controls row.
void AddDefaultGamepadControls(void);
// Parses a gamepad binding list for pad 0..7: element i binds first + i
// (first 0 is the Null row: no command); count elements at most. The map
// holds 1,024 bindings: the first one refused is told once (with the file
// and line being read, when there is one), the rest are dropped silently.
void ParseGamepadArray(int pad, char *value, int first, int count);
// Command bound to an SDL keycode under SDL's modifier state, 0 when none.
int FindCmdForSdlKey(int32_t keycode, uint16_t modifiers);
// First command of the chain pad * 17 + button whose modifier buttons are
// all in held (bit per button), 0 when none.
int FindCmdForGamepadButton(int pad_button, uint32_t held);

// Pad seats, clamped to 2..8 (initially 2).
void ConfigSetPadSeats(int n);
int ConfigPadSeats(void);
// Lets the writer rewrite the [Rewind] keys.
void ConfigEnableRewindKeys(void);
// SaveStateMenu F7, Rewind F8, load slots 6 and 7 on F11 and F12.
void ConfigUseStateMenuDefaults(void);
// OpenLauncher on Ctrl+L.
void ConfigUseInGameLauncherDefaults(void);
// Whether reading moved VolumeUp/VolumeDown or the old deadzone.
bool ConfigKeyMapMigrated(void);
bool ConfigDeadzoneMigrated(void);
// Whether player n + 1's SourceP key was read (n 0..7; false otherwise).
bool ConfigHasPlayerSource(int n);

// ---- Writer
// Rewrites the host's keys of path (null: "config.ini") keeping every other
// line: a key takes the place of its line that the reader takes
// (ConfigKeyLine) and its other live copies go, so the file says once what
// is read; a key without a line ends the first section of its name. Replaces
// the file through a synced temporary file in its folder.
// Warns and leaves the file as it was when it cannot be read or written. A
// value holding a line break or '#' is not written (warning; its line stays).
void WriteConfigFile(const char *path);
