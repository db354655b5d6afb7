/*
 * Turns key and value pairs of the configuration into fields of g_config, and holds the default
 * settings, key bindings and file text. HandleIniConfig is the way in: it picks a handler by
 * section id, and the handler compares key names without regard to case, converts the value and
 * stores it. A result of 1 means the pair was taken; 0 means the key or value was refused and the
 * fields stay as they were. Binding rows are only looked up here, in kKeyNameId, and handed on by
 * row number. ConfigRestoreDefaults has to run before the pairs are handled, because it overwrites
 * fields the handlers set.
 */
#include <SDL2/SDL_keycode.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/qor_config.h"
#include "host/qor_config_internal.h"
#include "host/util.h"

Config g_config;

// Each row holds a name, its first command number and how many commands follow from there: Load
// covers 25 to 44, Save 45 to 64. The command numbers are positions in kDefaultKbdControls, so
// both tables have to change together.
const KeyNameId kKeyNameId[kKeyNameIdCount] = {
    {"Null", 0, 65535},
    {"Controls", 1, 12},
    {"ControlsP2", 13, 12},
    {"ControlsP3", 81, 12},
    {"ControlsP4", 93, 12},
    {"ControlsP5", 105, 12},
    {"ControlsP6", 117, 12},
    {"ControlsP7", 129, 12},
    {"ControlsP8", 141, 12},
    {"Load", 25, 20},
    {"Save", 45, 20},
    {"Fullscreen", 65, 1},
    {"Reset", 66, 1},
    {"Pause", 67, 1},
    {"PauseDimmed", 68, 1},
    {"Turbo", 69, 1},
    {"WindowBigger", 70, 1},
    {"WindowSmaller", 71, 1},
    {"VolumeUp", 75, 1},
    {"VolumeDown", 76, 1},
    {"DisplayPerf", 72, 1},
    {"ToggleRenderer", 73, 1},
    {"ToggleWidescreen", 74, 1},
    {"SaveStateMenu", 77, 1},
    {"Rewind", 78, 1},
    {"Screenshot", 79, 1},
    {"OpenLauncher", 80, 1},
};

// Packs an SDL keycode into 16 bits: the low nine bits, plus a flag when the code is built from a
// scancode. The flag keeps apart keys whose low bits agree: F1 has scancode 58, which is also the
// character code of ':'.
#define PK(key) ((uint16_t)(((key) & 0x1ff) | (((key) & SDLK_SCANCODE_MASK) ? kPackedScancode : 0)))

// Indexed by command number, so an entry's position is its meaning: the leading 0 is command 0,
// two players of twelve take 1 to 24, and Load starts at 25. Inserting or dropping one entry
// shifts every binding after it. A 0 leaves the command without a default key, and so do the
// entries left out at the end.
uint16_t kDefaultKbdControls[kCommandCount] = {
    0,
    // Controls: Up Down Left Right Select Start A B X Y L R
    PK(SDLK_UP), PK(SDLK_DOWN), PK(SDLK_LEFT), PK(SDLK_RIGHT), PK(SDLK_RSHIFT), PK(SDLK_RETURN),
    PK(SDLK_x), PK(SDLK_z), PK(SDLK_s), PK(SDLK_a), PK(SDLK_c), PK(SDLK_v),
    // ControlsP2
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // Load slots 0-19
    PK(SDLK_F1), PK(SDLK_F2), PK(SDLK_F3), PK(SDLK_F4), PK(SDLK_F5), PK(SDLK_F6), PK(SDLK_F7),
    PK(SDLK_F8), PK(SDLK_F9), PK(SDLK_F10), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // Save slots 0-19
    (uint16_t)(PK(SDLK_F1) | kPackedShift), (uint16_t)(PK(SDLK_F2) | kPackedShift),
    (uint16_t)(PK(SDLK_F3) | kPackedShift), (uint16_t)(PK(SDLK_F4) | kPackedShift),
    (uint16_t)(PK(SDLK_F5) | kPackedShift), (uint16_t)(PK(SDLK_F6) | kPackedShift),
    (uint16_t)(PK(SDLK_F7) | kPackedShift), (uint16_t)(PK(SDLK_F8) | kPackedShift),
    (uint16_t)(PK(SDLK_F9) | kPackedShift), (uint16_t)(PK(SDLK_F10) | kPackedShift),
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    // 65 Fullscreen, 66 Reset, 67 Pause, 68 PauseDimmed, 69 Turbo,
    // 70 WindowBigger, 71 WindowSmaller, 72 DisplayPerf, 73 ToggleRenderer,
    // 74 ToggleWidescreen, 75 VolumeUp, 76 VolumeDown, 77 SaveStateMenu,
    // 78 Rewind, 79 Screenshot, 80 OpenLauncher
    (uint16_t)(PK(SDLK_RETURN) | kPackedAlt), (uint16_t)(PK(SDLK_r) | kPackedCtrl),
    (uint16_t)(PK(SDLK_p) | kPackedShift), PK(SDLK_p), PK(SDLK_TAB), 0, 0, PK(SDLK_f), PK(SDLK_r),
    (uint16_t)(PK(SDLK_w) | kPackedAlt), PK(SDLK_KP_PLUS), PK(SDLK_KP_MINUS), PK(SDLK_F11),
    PK(SDLK_F12), 0, 0,
    // 81..152: players 3 to 8 have no default keys
};

const uint8_t kDefaultGamepadCmds[12] = {11, 12, 13, 14, 4, 6, 1, 0, 3, 2, 9, 10};

// ConfigStateMenuIniContent looks for three of these lines by their exact text, spaces included.
// When SaveStateMenu, Rewind or Load is edited here, kSwap has to follow, or that line is carried
// over unchanged.
const char kDefaultConfigIniContent[] =
    "[General]\n"
    "# Save the game state when quitting and load it again at the next start\n"
    "Autosave = 0\n"
    "# Switch off the delay between frames; only worth it when the display\n"
    "# runs at exactly 60 Hz\n"
    "DisableFrameDelay = 0\n"
    "\n"
    "[Graphics]\n"
    "# Window size: Auto, or WidthxHeight (for example 1024x896)\n"
    "WindowSize = Auto\n"
    "# 0 = windowed, 1 = desktop fullscreen, 2 = fullscreen with a mode change\n"
    "Fullscreen = 0\n"
    "# Window scale: 1 = 100%, 2 = 200%, 3 = 300% and so on\n"
    "WindowScale = 3\n"
    "# Draw with the faster, optimised picture-unit renderer\n"
    "NewRenderer = 1\n"
    "# Stretch the picture over the whole window instead of keeping its aspect ratio\n"
    "IgnoreAspectRatio = 0\n"
    "# Remove the limit of sprites per scan line\n"
    "NoSpriteLimits = 1\n"
    "\n"
    "[Sound]\n"
    "EnableAudio = 1\n"
    "# From 0 to 100; the VolumeUp and VolumeDown keys change it in 5% steps\n"
    "# and show a volume bar\n"
    "Volume = 100\n"
    "AudioFreq = 32000\n"
    "AudioChannels = 2\n"
    "AudioSamples = 512\n"
    "\n"
    "[KeyMap]\n"
    "# System shortcuts only. The twelve controller buttons of each player\n"
    "# live in keybinds.ini next to the executable.\n"
    "Fullscreen = Alt+Return\n"
    "Reset = Ctrl+r\n"
    "Pause = Shift+p\n"
    "PauseDimmed = p\n"
    "Turbo = Tab\n"
    "WindowBigger = Ctrl+Up\n"
    "WindowSmaller = Ctrl+Down\n"
    "VolumeUp = Keypad +\n"
    "VolumeDown = Keypad -\n"
    "DisplayPerf = f\n"
    "ToggleRenderer = r\n"
    "SaveStateMenu = F11\n"
    "Rewind = F12\n"
    "Load =      F1,     F2,     F3,     F4,     F5,     F6,     F7,     F8,     F9,     F10\n"
    "Save = Shift+F1,Shift+F2,Shift+F3,Shift+F4,Shift+F5,Shift+F6,Shift+F7,Shift+F8,Shift+F9,Shift+F10\n"
    "\n"
    "[GamepadMap]\n"
    "# Enables the gamepad slot of each player. Compatible controllers are\n"
    "# detected when they are plugged in; false forces keyboard only.\n"
    "EnableGamepad1 = true\n"
    "EnableGamepad2 = true\n"
    "# The default layout, in the order Up, Down, Left, Right, Select, Start,\n"
    "# A, B, X, Y, L, R. Edit it and restart to rebind. The shoulder button\n"
    "# is L1 (or Lb), the trigger is L2.\n"
    "Controls =   DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, Lb, Rb\n"
    "ControlsP2 = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, Lb, Rb\n";

static char s_state_menu_text[2112];

// Builds the variant of the default text on the first call by copying it line by line and
// exchanging the lines listed in kSwap. Later calls return the same static buffer, whose first
// byte is 0 only until it has been built; the caller must not free it.
const char *ConfigStateMenuIniContent(void) {
  if (s_state_menu_text[0]) return s_state_menu_text;
  // No replacement is longer than the line it stands for. The size check below the function
  // measures only the default text, so it covers the result only while this holds.
  static const char *const kSwap[][2] = {
      {"SaveStateMenu = F11\n", "SaveStateMenu = F7\n"},
      {"Rewind = F12\n", "Rewind = F8\n"},
      {"Load =      F1,     F2,     F3,     F4,     F5,     F6,     F7,     F8,     F9,     F10\n",
       "Load = F1,F2,F3,F4,F5,F6,F11,F12,F9,F10\n"},
  };
  size_t out = 0;
  for (const char *p = kDefaultConfigIniContent; *p;) {
    const char *eol = strchr(p, '\n');
    size_t len = eol ? (size_t)(eol - p) + 1 : strlen(p);
    const char *line = p;
    for (const auto &swap : kSwap) {
      // The length test asks for the whole line; strncmp alone would also accept a line that is
      // just the beginning of a swap entry.
      if (strncmp(p, swap[0], len) == 0 && strlen(swap[0]) == len) {
        line = swap[1];
        len = strlen(line);
      }
    }
    memcpy(s_state_menu_text + out, line, len);
    out += len;
    // The step is worked out again from eol, because len may by now be the length of the
    // replacement and not of the source line.
    p += eol ? (size_t)(eol - p) + 1 : strlen(p);
  }
  s_state_menu_text[out] = 0;
  return s_state_menu_text;
}
static_assert(sizeof(kDefaultConfigIniContent) < sizeof(s_state_menu_text),
              "the state-menu text is never longer than the default text");

void ConfigRestoreDefaults(void) {
  Config *c = &g_config;
  c->enable_audio = 1;
  c->vsync = 1;
  c->rewind_enabled = 1;
  // A CoverageCapture line stores a parsed boolean here, so -1 tells that the file made no choice.
  c->coverage_capture = -1;
  c->volume = 100;
  c->audio_freq = 32040;
  c->audio_channels = 2;
  c->audio_samples = 512;
  for (int i = 0; i < kMaxPads; i++) {
    // Index 0 is player 1: the first two players start with their gamepad slot enabled, and only
    // player 1 starts with a non-zero input source.
    c->enable_gamepad[i] = i < 2;
    c->input_source[i] = i == 0;
  }
  c->gamepad_deadzone = 3277;
  c->display_aspect = 0;
  c->skip_launcher = 0;
  c->rewind_depth = 60;
  c->rewind_interval = 6;
}

// Accepts the ratio, a word or the digit for each aspect and stores the row number, so "8:7",
// "squarepixels" and "1" all store 1. The row order is shared with SnesDisplayAspect_Name and
// SnesDisplayAspect_GetPixelAspect. Null or unknown text returns 0 and leaves g_config alone.
int SnesDisplayAspect_Parse(const char *text) {
  static const char *const kNames[3][3] = {
      {"4:3", "CRT", "0"}, {"8:7", "SquarePixels", "1"}, {"1:1", "SquareFrame", "2"}};
  if (!text) return 0;
  for (int a = 0; a < 3; a++) {
    for (const char *name : kNames[a]) {
      if (StringEqualsNoCase(text, name)) {
        g_config.display_aspect = (uint8_t)a;
        return 1;
      }
    }
  }
  return 0;
}

// The names are the first column that SnesDisplayAspect_Parse accepts, so a written setting reads
// back as the same number. A number outside 0 to 2 gives "4:3".
const char *SnesDisplayAspect_Name(int aspect) {
  static const char *const kNames[3] = {"4:3", "8:7", "1:1"};
  return kNames[(aspect >= 0 && aspect < 3) ? aspect : 0];
}

void SnesDisplayAspect_GetPixelAspect(int aspect, int *num, int *den) {
  // Width to height of one pixel. A picture that is 8:7 with square pixels becomes 8/7 * 7/6 = 4/3
  // in the first row, stays 8:7 in the second and becomes 8/7 * 7/8 = 1 in the third.
  static const int kAspect[3][2] = {{7, 6}, {1, 1}, {7, 8}};
  int a = (aspect >= 0 && aspect < 3) ? aspect : 0;
  *num = kAspect[a][0];
  *den = kAspect[a][1];
}

// Decimal integer prefix; text that does not start with a number reads 0.
static long long s_number(const char *value) { return strtoll(value, nullptr, 10); }

// Limits the number while it is still 64 bits wide, so the caller's narrowing cast cannot wrap.
// Digits too many for 64 bits work as well, since strtoll stops at the largest or smallest value,
// which is then cut to hi or lo.
static long long s_clamped(const char *value, long long lo, long long hi) {
  const long long v = s_number(value);
  return v < lo ? lo : v > hi ? hi : v;
}

// Parses into a local first, so text that is no boolean leaves the field with its former value.
// Handlers pass the result straight on as their own.
static int s_bool(const char *value, uint8_t *field) {
  uint8_t v;
  if (!ParseBool(value, &v)) return 0;
  *field = v;
  return 1;
}

static int s_vsync(const char *value) {
  // Adaptive is a third state stored as 2, so it is tested before the value is read as a plain
  // boolean.
  if (StringEqualsNoCase(value, "adaptive") || strcmp(value, "2") == 0) {
    g_config.vsync = 2;
    return 1;
  }
  return s_bool(value, &g_config.vsync);
}

// Cuts text that is too long to size - 1 characters and still ends it with a NUL. The "%s" keeps
// percent signs in the value from being read as formats.
static void s_text(char *field, size_t size, const char *value) {
  snprintf(field, size, "%s", value);
}

// Auto is stored as 0 by 0. Otherwise "1024x896" is split at the first small 'x': the width number
// ends there by itself, and the height may follow after blanks, so "1024 x 896" gives the same
// result. Both fields are written only after a digit has been found for the height.
static int s_window_size(const char *value) {
  if (StringEqualsNoCase(value, "Auto")) {
    g_config.window_width = g_config.window_height = 0;
    return 1;
  }
  const char *x = strchr(value, 'x');
  if (!x) return 0;
  const char *h = x + 1;
  while (*h == ' ' || *h == '\t') h++;
  if (*h < '0' || *h > '9') return 0;
  g_config.window_width = (uint32_t)s_number(value);
  g_config.window_height = (uint32_t)s_number(h);
  return 1;
}

// Player index 0..7 of a key such as "EnableGamepad3"; -1 unless exactly one
// digit 1..8 follows the prefix.
static int s_player_key(const char *key, const char *prefix) {
  // The tests run left to right, so rest[1] is read only once rest[0] is known to be a digit.
  // "EnableGamepad3" leaves "3" and gives 2; "EnableGamepad12" leaves a second digit and gives -1.
  const char *rest = StringStartsWithNoCase(key, prefix);
  if (!rest || rest[0] < '1' || rest[0] > '8' || rest[1]) return -1;
  return rest[0] - '1';
}

// Gives the row in kKeyNameId, not the command number: "Load" is row 9, while its first command is
// 25.
static int s_key_name_row(const char *key) {
  for (int i = 0; i < kKeyNameIdCount; i++) {
    if (StringEqualsNoCase(key, kKeyNameId[i].name)) return i;
  }
  return -1;
}

// The value is not const because the shader setting keeps a pointer to it; the other settings here
// are converted or copied.
static int s_graphics(const char *key, char *value) {
  Config *c = &g_config;
  if (StringEqualsNoCase(key, "FrameBlend")) return s_bool(value, &c->frame_blend);
  if (StringEqualsNoCase(key, "VSync")) return s_vsync(value);
  if (StringEqualsNoCase(key, "Renderer")) {
    s_text(c->renderer, sizeof(c->renderer), value);
    return 1;
  }
  if (StringEqualsNoCase(key, "WindowSize")) return s_window_size(value);
  if (StringEqualsNoCase(key, "NewRenderer")) return s_bool(value, &c->new_renderer);
  if (StringEqualsNoCase(key, "IgnoreAspectRatio")) return s_bool(value, &c->ignore_aspect_ratio);
  if (StringEqualsNoCase(key, "DisplayAspect")) return SnesDisplayAspect_Parse(value);
  // Numbers outside the meaningful range are clamped into it rather than
  // wrapped into 8 bits (-5 would otherwise read as 251).
  if (StringEqualsNoCase(key, "Fullscreen")) {
    c->fullscreen = (uint8_t)s_clamped(value, 0, 2);
    return 1;
  }
  if (StringEqualsNoCase(key, "WindowScale")) {
    // 0 keeps its meaning "the default size"; a negative scale is the smallest.
    const long long v = s_number(value);
    c->window_scale = (uint8_t)(v == 0 ? 0 : s_clamped(value, 1, 10));
    return 1;
  }
  if (StringEqualsNoCase(key, "OutputMethod")) {
    // An unknown name is not refused but falls back to 0, the number the writer puts out as "SDL".
    c->output_method = StringEqualsNoCase(value, "SDL-Software") ? 1
                       : StringEqualsNoCase(value, "OpenGL")     ? 2
                                                                 : 0;
    return 1;
  }
  if (StringEqualsNoCase(key, "LinearFiltering")) return s_bool(value, &c->linear_filtering);
  if (StringEqualsNoCase(key, "NoSpriteLimits")) return s_bool(value, &c->no_sprite_limits);
  if (StringEqualsNoCase(key, "Widescreen")) return s_bool(value, &c->widescreen);
  if (StringEqualsNoCase(key, "Shader")) {
    // Keeps the pointer and copies nothing, so the text that holds value has to live as long as
    // g_config.shader is in use. An empty value means no shader and is stored as null.
    c->shader = *value ? value : nullptr;
    return 1;
  }
  return 0;
}

static int s_sound(const char *key, const char *value) {
  Config *c = &g_config;
  if (StringEqualsNoCase(key, "Volume")) {
    long long v = s_number(value);
    c->volume = (uint32_t)(v < 0 ? 0 : v > 100 ? 100 : v);
    return 1;
  }
  if (StringEqualsNoCase(key, "EnableAudio")) return s_bool(value, &c->enable_audio);
  if (StringEqualsNoCase(key, "AudioFreq")) {
    // Kept whole, so that 96000 stays out of range instead of wrapping into it.
    long long v = s_number(value);
    c->audio_freq = (uint32_t)(v < 0 ? 0 : v > UINT32_MAX ? UINT32_MAX : v);
    return 1;
  }
  if (StringEqualsNoCase(key, "AudioSamples")) {
    c->audio_samples = (uint16_t)s_number(value);
    return 1;
  }
  if (StringEqualsNoCase(key, "AudioChannels")) {
    c->audio_channels = (uint8_t)s_number(value);
    return 1;
  }
  return 0;
}

static int s_general(const char *key, const char *value) {
  Config *c = &g_config;
  if (StringEqualsNoCase(key, "RunAhead")) {
    c->run_ahead = (uint32_t)s_number(value);
    return 1;
  }
  if (StringEqualsNoCase(key, "Autosave")) {
    // Any number but 0 switches it on, so 1 and 2 both store 1.
    c->autosave = s_number(value) != 0;
    return 1;
  }
  if (StringEqualsNoCase(key, "DisplayPerfInTitle")) return s_bool(value, &c->display_perf_in_title);
  if (StringEqualsNoCase(key, "DisableFrameDelay")) return s_bool(value, &c->disable_frame_delay);
  if (StringEqualsNoCase(key, "SkipLauncher")) return s_bool(value, &c->skip_launcher);
  if (StringEqualsNoCase(key, "EnableSnes9xOracle")) {
    // The key is still recognised, but its value is only checked for being a boolean and then
    // dropped.
    uint8_t ignored;
    return ParseBool(value, &ignored);
  }
  return 0;
}

// The two fixed kinds of key are tried first; whatever is left has to be a binding row of
// kKeyNameId. "EnableGamepad9" matches neither and is refused.
static int s_gamepad_map(const char *key, char *value) {
  int player = s_player_key(key, "EnableGamepad");
  if (player >= 0) return s_bool(value, &g_config.enable_gamepad[player]);
  if (StringEqualsNoCase(key, "GamepadDeadzone")) {
    int32_t v = (int32_t)s_number(value);
    // Only exactly 10000 is replaced, by the same 3277 that ConfigRestoreDefaults sets; 9999 stays
    // 9999. The replacement is also reported through ConfigSetDeadzoneMigrated.
    if (v == 10000) {  // the former default, 30 %
      v = 3277;
      ConfigSetDeadzoneMigrated();
    }
    g_config.gamepad_deadzone = v;
    return 1;
  }
  int row = s_key_name_row(key);
  if (row < 0) return 0;
  ConfigParseGamepadRow(row, value);
  return 1;
}

// Unlike s_graphics or s_sound, this returns 1 for keys it does not know, so they pass without
// being stored.
static int s_controller(const char *key, const char *value) {
  Config *c = &g_config;
  if (StringEqualsNoCase(key, "RewindGesture")) {
    s_text(c->rewind_gesture, sizeof(c->rewind_gesture), value);
    return 1;
  }
  if (StringEqualsNoCase(key, "LauncherGesture")) {
    s_text(c->launcher_gesture, sizeof(c->launcher_gesture), value);
    return 1;
  }
  int player = s_player_key(key, "SourceP");
  if (player >= 0) {
    long long v = s_number(value);
    // Checked before the cast to 32 bits: 4294967297 would otherwise wrap to 1 and pass. A refused
    // number also does not mark the player's source as seen.
    if (v < 0 || v > 2) return 0;
    c->input_source[player] = (int32_t)v;
    ConfigSetPlayerSourceSeen(player);
  }
  return 1;
}

// A second spelling for settings that s_graphics and s_general also store, such as LinearFilter
// for LinearFiltering. Both write the same field, so the pair handled last wins. Unknown keys are
// accepted and ignored.
static int s_video(const char *key, const char *value) {
  Config *c = &g_config;
  if (StringEqualsNoCase(key, "FrameBlend")) return s_bool(value, &c->frame_blend);
  if (StringEqualsNoCase(key, "Vsync")) return s_vsync(value);
  if (StringEqualsNoCase(key, "Renderer")) {
    s_text(c->renderer, sizeof(c->renderer), value);
    return 1;
  }
  if (StringEqualsNoCase(key, "LinearFilter")) return s_bool(value, &c->linear_filtering);
  if (StringEqualsNoCase(key, "RunAhead")) c->run_ahead = (uint32_t)s_number(value);
  return 1;
}

// Only Enabled can be refused, when its value is no boolean; unknown keys return 1.
static int s_rewind(const char *key, const char *value) {
  Config *c = &g_config;
  if (StringEqualsNoCase(key, "Enabled")) return s_bool(value, &c->rewind_enabled);
  if (StringEqualsNoCase(key, "Depth")) c->rewind_depth = (int32_t)s_number(value);
  if (StringEqualsNoCase(key, "Interval")) c->rewind_interval = (int32_t)s_number(value);
  return 1;
}

static int s_diagnostics(const char *key, const char *value) {
  uint8_t v;
  // The value is parsed before the key is known, which works because both keys are booleans. A key
  // of another type would have to be handled above this line.
  if (!ParseBool(value, &v)) return 0;
  if (StringEqualsNoCase(key, "ExposeCoverageMod")) {
    g_config.expose_coverage_mod = v;
    return 1;
  }
  if (StringEqualsNoCase(key, "CoverageCapture")) {
    g_config.coverage_capture = v;
    return 1;
  }
  return 0;
}

// The value must be writable, as the binding parsers cut it in place, and for Shader it must also
// outlive the call. A section id without a case returns 0.
int HandleIniConfig(int section, const char *key, char *value) {
  switch (section) {
    case kConfigSectionKeyMap: {
      int row = s_key_name_row(key);
      if (row < 0) return 0;
      ConfigParseKeyMapRow(row, value);
      return 1;
    }
    case kConfigSectionGraphics: return s_graphics(key, value);
    case kConfigSectionSound: return s_sound(key, value);
    case kConfigSectionGeneral: return s_general(key, value);
    // Every key of this section is refused, while those of the controller profile section below
    // are accepted without being stored.
    case kConfigSectionFeatures: return 0;
    case kConfigSectionGamepadMap: return s_gamepad_map(key, value);
    case kConfigSectionNetplay:
      if (!StringEqualsNoCase(key, "PlayerName")) return 0;
      s_text(g_config.player_name, sizeof(g_config.player_name), value);
      return 1;
    case kConfigSectionController: return s_controller(key, value);
    case kConfigSectionControllerProfile: return 1;
    case kConfigSectionVideo: return s_video(key, value);
    case kConfigSectionRewind: return s_rewind(key, value);
    case kConfigSectionDiagnostics: return s_diagnostics(key, value);
  }
  return 0;
}
