/*
 * Drives the config reader, the key and gamepad maps and the config writer through small INI files
 * in a temporary folder, then compares the results with expected values. Most tests walk a table
 * of cases: write a file, call the reader, a map reload or the writer, and check the global record
 * g_config, the command a lookup returns, the exact text on standard error or the bytes written
 * back. The record, the binding maps, the seat count and the working folder are shared by the
 * whole process, so the base fixture resets them around each test. Switches with no way back run
 * in a forked child, whose exit code carries the verdict.
 */
#include "host/qor_config.h"

#include <SDL2/SDL_keycode.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "host/qor_config_internal.h"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Every test runs in a fresh temporary working folder, with the record
// cleared and the binding maps holding only their defaults.
class ConfigEnv : public ::testing::Test {
 protected:
  // The order matters. The folder change comes first because the tests use relative paths, and the
  // seat count is set before the gamepad reload because that reload hands default bindings to the
  // pads that have a seat.
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qor_config_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    fs::current_path(dir_);
    // This is not the same as the reader's defaults: volume, for instance, gets its 100 from
    // ParseConfigFile. Tests that need those defaults parse a file first.
    g_config = Config{};
    ConfigSetPadSeats(2);
    // Reloading both maps from a file without rows leaves them with their built-in bindings,
    // whatever an earlier test had bound.
    Write("empty.ini", "");
    ConfigReloadKeyMap("empty.ini");
    ConfigReloadGamepadMap("empty.ini");
  }
  // Leaves the temporary folder before deleting it, because it is still the process's working
  // folder. The seat count lives outside the record, so it is put back separately.
  void TearDown() override {
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
    ConfigSetPadSeats(2);
  }

  // Replaces the file if it exists. Binary mode keeps carriage returns and NUL bytes as given,
  // which several reader and writer cases depend on.
  static void Write(const std::string &path, const std::string &text) {
    fs::path p(path);
    // A bare name such as "cfg.ini" has an empty parent path, which create_directories cannot
    // take.
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  // A file that cannot be opened gives an empty string, the same as an empty file, so tests that
  // care about existence ask the file system instead.
  static std::string Read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Runs fn and returns what it wrote to standard error.
  static std::string Stderr(const std::function<void()> &fn) {
    // GoogleTest allows one capture of standard error at a time, so calls to this helper cannot be
    // nested.
    testing::internal::CaptureStderr();
    fn();
    return testing::internal::GetCapturedStderr();
  }
  // Runs body in a forked child, for switches that cannot be undone. The
  // child's standard error is already captured: no Stderr() in there.
  static void InChild(const std::function<void()> &body) {
    // Failed expectations inside the child do not reach the parent's result, so they are turned
    // into exit code 1, which this check rejects. _exit skips the flushing of stdio buffers, hence
    // the fflush: without it the child's failure messages could be lost.
    EXPECT_EXIT(
        {
          body();
          fflush(stdout);
          _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  fs::path dir_, old_cwd_;
};


// Together with the overload for text this lets one macro print number fields and character fields
// alike. Widening to long long shows a byte-sized field as a number instead of a character and
// leaves room for 4294967295.
std::string Str(long long v) { return std::to_string(v); }
std::string Str(const char *s) { return s ? s : "(null)"; }
// The unary plus turns the captureless lambda into a plain function pointer, so a table row can
// hold either a getter or nullptr. The field is read when the getter is called, after the case has
// run, and not when the table is built.
#define F(field) +[]() -> std::string { return Str(g_config.field); }

// ---------------------------------------------------------------- keys

class ConfigKeys : public ConfigEnv {};

// Feeds one key and value at a time straight to HandleIniConfig, without a file. The record is
// filled with a byte pattern before each row, so a value left over from the previous row cannot
// pass for a result.
TEST_F(ConfigKeys, EveryKeyReachesItsField) {
  enum { kKm = kConfigSectionKeyMap, kGr = kConfigSectionGraphics, kSn = kConfigSectionSound,
         kGe = kConfigSectionGeneral, kFe = kConfigSectionFeatures, kGp = kConfigSectionGamepadMap,
         kNp = kConfigSectionNetplay, kCt = kConfigSectionController,
         kCp = kConfigSectionControllerProfile, kVi = kConfigSectionVideo,
         kRw = kConfigSectionRewind, kDg = kConfigSectionDiagnostics };
  // Both are longer than the fields they go into: the renderer keeps 31 characters and the name
  // and gesture fields keep 63, each with room for the terminator.
  const std::string long40(40, 'r'), long70(70, 'n');
  // The rows pin how odd values end up. Fullscreen 258 becomes 2, which is 258 modulo 256, yet -5
  // becomes 0. WindowScale 300 is capped at 10 and -3 raised to 1, while 0 stays 0. Volume reads
  // the leading digits, so "50abc" is 50 and "loud" is 0. Autosave is read as a number too, which
  // makes "true" 0 and "2" 1.
  struct Case {
    int section;
    const char *key;
    std::string value;
    // The expected return value, which is separate from whether anything is stored. An unknown key
    // in the controller section returns 1 and changes nothing, while an unknown key in the sound
    // section returns 0 and so leads to a message when it comes from a file.
    int taken;
    std::string (*field)();  // null: nothing in the record may change
    // Compared as text, in the form the getter prints it.
    std::string want;
  } cases[] = {
      {kGr, "FrameBlend", "yes", 1, F(frame_blend), "1"},
      {kGr, "FrameBlend", "2", 0, nullptr, ""},
      {kGr, "VSync", "adaptive", 1, F(vsync), "2"},
      {kGr, "VSync", "2", 1, F(vsync), "2"},
      {kGr, "Vsync", "Off", 1, F(vsync), "0"},
      {kGr, "VSync", "maybe", 0, nullptr, ""},
      {kGr, "Renderer", "opengl", 1, F(renderer), "opengl"},
      {kGr, "Renderer", long40, 1, F(renderer), std::string(31, 'r')},
      {kGr, "WindowSize", "640x480", 1, F(window_width), "640"},
      {kGr, "WindowSize", "640x480", 1, F(window_height), "480"},
      {kGr, "WindowSize", "640", 0, nullptr, ""},
      {kGr, "WindowSize", "640x", 0, nullptr, ""},
      {kGr, "windowsize", "auto", 1, F(window_width), "0"},
      {kGr, "WindowSize", "AUTO", 1, F(window_height), "0"},
      {kGr, "NewRenderer", "On", 1, F(new_renderer), "1"},
      {kGr, "IgnoreAspectRatio", "false", 1, F(ignore_aspect_ratio), "0"},
      {kGr, "DisplayAspect", "squarepixels", 1, F(display_aspect), "1"},
      {kGr, "DisplayAspect", "SquareFrame", 1, F(display_aspect), "2"},
      {kGr, "DisplayAspect", "crt", 1, F(display_aspect), "0"},
      {kGr, "DisplayAspect", "16:9", 0, nullptr, ""},
      {kGr, "DisplayAspect", "", 0, nullptr, ""},
      {kGr, "Fullscreen", "258", 1, F(fullscreen), "2"},
      {kGr, "Fullscreen", "-5", 1, F(fullscreen), "0"},
      {kGr, "Fullscreen", "1", 1, F(fullscreen), "1"},
      {kGr, "WindowScale", "4", 1, F(window_scale), "4"},
      {kGr, "WindowScale", "0", 1, F(window_scale), "0"},
      {kGr, "WindowScale", "-3", 1, F(window_scale), "1"},
      {kGr, "WindowScale", "300", 1, F(window_scale), "10"},
      {kGr, "OutputMethod", "Direct3D", 1, F(output_method), "0"},
      {kGr, "OutputMethod", "opengl", 1, F(output_method), "2"},
      {kGr, "OutputMethod", "SDL-SOFTWARE", 1, F(output_method), "1"},
      {kGr, "LinearFiltering", "1", 1, F(linear_filtering), "1"},
      {kGr, "NoSpriteLimits", "no", 1, F(no_sprite_limits), "0"},
      {kGr, "Widescreen", "yes", 1, F(widescreen), "1"},
      {kGr, "Foo", "1", 0, nullptr, ""},
      {kSn, "Volume", "250", 1, F(volume), "100"},
      {kSn, "Volume", "-5", 1, F(volume), "0"},
      {kSn, "Volume", "50abc", 1, F(volume), "50"},
      {kSn, "Volume", "loud", 1, F(volume), "0"},
      {kSn, "AudioFreq", "96000", 1, F(audio_freq), "96000"},
      {kSn, "AudioFreq", "4294967296", 1, F(audio_freq), "4294967295"},
      {kSn, "AudioFreq", "-5", 1, F(audio_freq), "0"},
      {kSn, "AudioSamples", "2048", 1, F(audio_samples), "2048"},
      {kSn, "AudioChannels", "257", 1, F(audio_channels), "1"},
      {kSn, "EnableAudio", "maybe", 0, nullptr, ""},
      {kSn, "Msu1Enabled", "1", 0, nullptr, ""},
      {kGe, "Autosave", "true", 1, F(autosave), "0"},
      {kGe, "Autosave", "2", 1, F(autosave), "1"},
      {kGe, "RunAhead", "3", 1, F(run_ahead), "3"},
      {kGe, "DisplayPerfInTitle", "yes", 1, F(display_perf_in_title), "1"},
      {kGe, "DisableFrameDelay", "1", 1, F(disable_frame_delay), "1"},
      {kGe, "SkipLauncher", "on", 1, F(skip_launcher), "1"},
      {kGe, "EnableSnes9xOracle", "on", 1, nullptr, ""},
      {kGe, "EnableSnes9xOracle", "maybe", 0, nullptr, ""},
      {kFe, "Anything", "1", 0, nullptr, ""},
      {kGp, "EnableGamepad3", "no", 1, F(enable_gamepad[2]), "0"},
      {kGp, "enablegamepad8", "yes", 1, F(enable_gamepad[7]), "1"},
      {kGp, "EnableGamepad9", "yes", 0, nullptr, ""},
      {kGp, "EnableGamepad10", "yes", 0, nullptr, ""},
      {kGp, "EnableGamepad1", "maybe", 0, nullptr, ""},
      {kGp, "GamepadDeadzone", "9999", 1, F(gamepad_deadzone), "9999"},
      {kGp, "GamepadDeadzone", "10000", 1, F(gamepad_deadzone), "3277"},
      {kGp, "NotACommand", "A", 0, nullptr, ""},
      {kKm, "NotACommand", "F1", 0, nullptr, ""},
      {kNp, "PlayerName", long70, 1, F(player_name), std::string(63, 'n')},
      {kNp, "playername", "Ann", 1, F(player_name), "Ann"},
      {kNp, "Name", "x", 0, nullptr, ""},
      {kCt, "SourceP3", "3", 0, nullptr, ""},
      {kCt, "SourceP3", "2", 1, F(input_source[2]), "2"},
      {kCt, "SourceP9", "1", 1, nullptr, ""},
      {kCt, "SourceP", "1", 1, nullptr, ""},
      {kCt, "SourceP1x", "1", 1, nullptr, ""},
      {kCt, "RewindGesture", "Select+R3", 1, F(rewind_gesture), "Select+R3"},
      {kCt, "LauncherGesture", long70, 1, F(launcher_gesture), std::string(63, 'n')},
      {kCt, "Anything", "x", 1, nullptr, ""},
      {kCp, "Anything", "x", 1, nullptr, ""},
      {kVi, "FrameBlend", "on", 1, F(frame_blend), "1"},
      {kVi, "FrameBlend", "maybe", 0, nullptr, ""},
      {kVi, "Vsync", "adaptive", 1, F(vsync), "2"},
      {kVi, "Renderer", "sdl", 1, F(renderer), "sdl"},
      {kVi, "LinearFilter", "1", 1, F(linear_filtering), "1"},
      {kVi, "LinearFiltering", "1", 1, nullptr, ""},
      {kVi, "RunAhead", "2", 1, F(run_ahead), "2"},
      {kVi, "Anything", "x", 1, nullptr, ""},
      {kRw, "Enabled", "off", 1, F(rewind_enabled), "0"},
      {kRw, "Enabled", "maybe", 0, nullptr, ""},
      {kRw, "Depth", "120", 1, F(rewind_depth), "120"},
      {kRw, "Interval", "3", 1, F(rewind_interval), "3"},
      {kRw, "Other", "x", 1, nullptr, ""},
      {kDg, "CoverageCapture", "maybe", 0, nullptr, ""},
      {kDg, "CoverageCapture", "on", 1, F(coverage_capture), "1"},
      {kDg, "ExposeCoverageMod", "yes", 1, F(expose_coverage_mod), "1"},
      {kDg, "Foo", "1", 0, nullptr, ""},
  };
  for (const Case &c : cases) {
    std::string name = std::to_string(c.section) + " " + c.key + " = " + c.value;
    // A byte field now reads 90 (0x5a) and wider fields hold that byte repeated, values that no
    // row expects.
    memset(&g_config, 0x5a, sizeof(g_config));
    // The pattern would make this a wild pointer, so it is set to null before anything can follow
    // it.
    g_config.shader = nullptr;
    // The pattern holds no zero byte. Ending each text field at its last byte stops a getter from
    // reading past the array if the handler fails to write it.
    g_config.player_name[63] = g_config.rewind_gesture[63] = g_config.launcher_gesture[63] = 0;
    g_config.renderer[31] = 0;
    // Taken after the pattern and the repairs above, so the comparison below sees just what the
    // handler changed.
    Config before = g_config;
    // The handler takes a writable pointer, and the table is const, so each call gets its own copy
    // of the text.
    std::string value = c.value;
    EXPECT_EQ(HandleIniConfig(c.section, c.key, value.data()), c.taken) << name;
    if (c.field) {
      EXPECT_EQ(c.field(), c.want) << name;
    } else {
      EXPECT_EQ(memcmp(&before, &g_config, sizeof(Config)), 0) << name << ": the record changed";
    }
  }
  // The row with 10000 ran well before the end of the table, so this also shows that the flag
  // stays set through the later keys.
  EXPECT_TRUE(ConfigDeadzoneMigrated()) << "GamepadDeadzone = 10000 is the former default";
}

// The handler keeps the pointer it was given and makes no copy, so the caller's buffer has to
// outlive the record's use of it. That is why the file reader must hold on to text, as
// ReadsKeepOnlyTheTextTheShaderPointsInto checks.
TEST_F(ConfigKeys, ShaderPointsIntoTheValue) {
  char path[] = "shaders/crt.glslp";
  EXPECT_EQ(HandleIniConfig(kConfigSectionGraphics, "Shader", path), 1);
  // Compares addresses, not characters.
  EXPECT_EQ(g_config.shader, path);
  // An empty value clears the pointer instead of leaving it at an empty string. It also drops the
  // reference to the local array before the test returns.
  char empty[] = "";
  EXPECT_EQ(HandleIniConfig(kConfigSectionGraphics, "Shader", empty), 1);
  EXPECT_EQ(g_config.shader, nullptr);
}

// The pixel aspect is the wanted picture shape divided by 8:7, the shape that square pixels give.
// For 4:3 that is (4/3) / (8/7) = 7/6, and for 1:1 it is 7/8. Values outside 0 to 2, here 3 and
// -1, fall back to 4:3.
TEST_F(ConfigKeys, DisplayAspectNamesAndPixelAspects) {
  struct Case {
    int aspect;
    const char *name;
    int num, den;
  } cases[] = {{0, "4:3", 7, 6}, {1, "8:7", 1, 1}, {2, "1:1", 7, 8}, {3, "4:3", 7, 6}, {-1, "4:3", 7, 6}};
  for (const Case &c : cases) {
    EXPECT_STREQ(SnesDisplayAspect_Name(c.aspect), c.name) << c.aspect;
    int num = 0, den = 0;
    SnesDisplayAspect_GetPixelAspect(c.aspect, &num, &den);
    // Packs both numbers into one for a single check. 7 and 6 give 706, and since the denominators
    // are below 100 two different expected pairs cannot collide.
    EXPECT_EQ(num * 100 + den, c.num * 100 + c.den) << c.aspect;
  }
  // Set to something other than 0 so that a parse of null which wrote its result into the record
  // would show.
  g_config.display_aspect = 2;
  EXPECT_EQ(SnesDisplayAspect_Parse(nullptr), 0);
  EXPECT_EQ(g_config.display_aspect, 2);
}

// Counts how many rows claim each command id. A gap between two rows shows up as 0 and an overlap
// as 2, which matters because a list in a config file is turned into ids by adding the position to
// the row's first id.
TEST_F(ConfigKeys, CommandTableMatchesTheCommandIds) {
  // Rows are contiguous id ranges; together with Null they cover 1..152 once.
  std::vector<int> seen(kCommandCount, 0);
  // Row 0 is Null, which stands for no command, so it stays out of the count.
  for (int row = 1; row < kKeyNameIdCount; row++) {
    for (int i = 0; i < kKeyNameId[row].count; i++) seen[kKeyNameId[row].first + i]++;
  }
  for (int id = 1; id < kCommandCount; id++) EXPECT_EQ(seen[id], 1) << "command " << id;
  EXPECT_STREQ(kKeyNameId[0].name, "Null");
  // Ties one position, one name and one id together. Inserting a row earlier in the table shifts
  // this and fails here.
  EXPECT_STREQ(kKeyNameId[24].name, "Rewind");
  EXPECT_EQ(kKeyNameId[24].first, kCmdRewind);
}

// ---------------------------------------------------------------- reader

class ConfigReader : public ConfigEnv {};

// Each text is read as a whole file and the complete error output is compared, so an extra message
// fails as much as a missing one. Messages start with the path and the line number, and blank and
// comment lines are counted: "X = 1" on the fourth line is reported as cfg.ini:4.
TEST_F(ConfigReader, LineSyntaxAndMessages) {
  struct Case {
    const char *name, *text, *messages;
    std::string (*field)();
    const char *want;
  } cases[] = {
      {"key before the first header", "Volume=1\n[Sound]\n", "cfg.ini:1: Expecting [section]\n",
       F(volume), "100"},
      {"header with blanks inside is unknown; its keys are ignored",
       "[ Sound ]\nVolume = 5\nnoequals\n",
       "cfg.ini:1: Invalid .ini section [ Sound ]\ncfg.ini:3: Expecting 'key=value'\n", F(volume),
       "100"},
      {"refused key names the key", "[Sound]\nVolume = 7\nBogus = 1\n", "cfg.ini:3: Can't parse 'Bogus'\n",
       F(volume), "7"},
      {"blank and comment lines count", "\n# c\n[Features]\nX = 1\n", "cfg.ini:4: Can't parse 'X'\n",
       nullptr, ""},
      {"header in lower case", "[sound]\nVolume = 50 # half\n", "", F(volume), "50"},
      {"comment cuts a value", "[Netplay]\nPlayerName = A#1\n", "", F(player_name), "A"},
      {"carriage returns", "[Sound]\r\nVolume = 40\r\n", "", F(volume), "40"},
      {"quotes are kept", "[Netplay]\nPlayerName = \"Ann\"\n", "", F(player_name), "\"Ann\""},
      {"later line wins", "[Sound]\nVolume = 10\nVolume = 20\n", "", F(volume), "20"},
      {"include with a tab is a key line", "!include\tx.ini\n", "cfg.ini:1: Expecting [section]\n",
       nullptr, ""},
      {"other bang lines are key lines", "[Sound]\n!bang = 1\n", "cfg.ini:2: Can't parse '!bang'\n",
       nullptr, ""},
      {"line without '=' in a known section", "[Sound]\nVolume\n", "cfg.ini:2: Expecting 'key=value'\n",
       nullptr, ""},
      {"pad profile sections take anything", "[Controller.Pad1]\nAnything = 1\n", "", nullptr, ""},
      {"Emulation is Video", "[Emulation]\nRunAhead = 2\n", "", F(run_ahead), "2"},
      {"no final line feed", "[Sound]\nVolume = 9", "", F(volume), "9"},
  };
  // The record is not cleared between cases. Volume and the other fields with defaults are
  // restored by each read, and the cases that look at the player name set it themselves.
  for (const Case &c : cases) {
    Write("cfg.ini", c.text);
    std::string err = Stderr([] { ParseConfigFile("cfg.ini"); });
    EXPECT_EQ(err, c.messages) << c.name;
    if (c.field) {
      EXPECT_EQ(c.field(), c.want) << c.name;
    }
  }
}

// Defaults are applied before the file is opened, so even a file that cannot be read resets these
// fields. Fields without a default are left as they were.
TEST_F(ConfigReader, DefaultsComeBackBeforeEachFile) {
  // None of these three is the value the reader restores, so a field it skips remains visible.
  g_config.volume = 3;
  g_config.audio_freq = 1;
  g_config.window_scale = 9;
  std::string err = Stderr([] { ParseConfigFile("missing.ini"); });
  EXPECT_EQ(err, "Warning: Unable to read config file missing.ini\n");
  EXPECT_EQ(g_config.volume, 100u);
  EXPECT_EQ(g_config.audio_freq, 32040);
  EXPECT_EQ(g_config.audio_channels, 2);
  EXPECT_EQ(g_config.audio_samples, 512);
  EXPECT_EQ(g_config.vsync, 1);
  EXPECT_EQ(g_config.coverage_capture, -1);
  EXPECT_EQ(g_config.gamepad_deadzone, 3277);
  EXPECT_EQ(g_config.rewind_depth, 60);
  EXPECT_EQ(g_config.rewind_interval, 6);
  // Two pads are enabled by default, but in the next line just the first player has an input
  // source.
  const uint8_t pads[8] = {1, 1, 0, 0, 0, 0, 0, 0};
  const int32_t sources[8] = {1, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(g_config.enable_gamepad, pads, 8), 0);
  EXPECT_EQ(memcmp(g_config.input_source, sources, sizeof(sources)), 0);
  EXPECT_EQ(g_config.window_scale, 9) << "a field without a default keeps its value";

  // On Linux a folder can be opened for reading, so this is a different path from a missing file
  // and has to be refused on its own.
  fs::create_directory("adir");
  err = Stderr([] { ParseConfigFile("adir"); });
  EXPECT_EQ(err, "Warning: Unable to read config file adir\n") << "a folder is not a file";

  Write("config.ini", "[Sound]\nVolume = 33\n");
  ParseConfigFile(nullptr);
  EXPECT_EQ(g_config.volume, 33u) << "null means config.ini";
}

// Reading a second file starts from the defaults again; it does not add to the first one. Volume =
// 50 from config.ini therefore becomes 100 when the overlay does not mention it, while PlayerName
// and WindowScale have no default and survive.
TEST_F(ConfigReader, LocalOverlayRestoresDefaultsFirst) {
  Write("config.ini",
        "[Sound]\nVolume = 50\n[Netplay]\nPlayerName = Ann\n[Graphics]\nWindowScale = 4\n"
        "[Controller]\nSourceP2 = 2\n");
  struct Case {
    const char *name, *overlay;
    unsigned volume, run_ahead;
    int source2;
    // Whether the file read last named SourceP2. The overlay's read clears what config.ini had
    // recorded, even though config.ini did name it.
    bool source2_seen;
  } cases[] = {
      {"overlay without Volume", "[General]\nRunAhead = 2\n", 100, 2, 0, false},
      {"overlay with Volume", "[Sound]\nVolume = 30\n", 30, 0, 0, false},
      {"overlay with SourceP2", "[Controller]\nSourceP2 = 1\n", 100, 0, 1, true},
  };
  for (const Case &c : cases) {
    // Clears the fields that a read leaves alone, so the name and the window scale checked below
    // come from this case's config.ini.
    g_config = Config{};
    Write("config.local.ini", c.overlay);
    ParseConfigFile("config.ini");
    // The index counts from 0, so 1 stands for SourceP2.
    EXPECT_TRUE(ConfigHasPlayerSource(1)) << c.name;
    ParseConfigFile("config.local.ini");
    EXPECT_EQ(g_config.volume, c.volume) << c.name;
    EXPECT_EQ(g_config.run_ahead, c.run_ahead) << c.name;
    EXPECT_EQ(g_config.input_source[1], c.source2) << c.name;
    EXPECT_EQ(ConfigHasPlayerSource(1), c.source2_seen) << c.name;
    EXPECT_STREQ(g_config.player_name, "Ann") << c.name << ": no default, so it stays";
    EXPECT_EQ(g_config.window_scale, 4) << c.name;
  }
  // The seats are 0 to 7; an index outside them is answered with false.
  EXPECT_FALSE(ConfigHasPlayerSource(8));
  EXPECT_FALSE(ConfigHasPlayerSource(-1));
}

// The record's shader points into the text of the file that set it, so that text must stay in
// memory as long as the pointer is in use, and no longer. ConfigKeptTextCount shows how many texts
// are being held.
TEST_F(ConfigReader, ReadsKeepOnlyTheTextTheShaderPointsInto) {
  Write("shader.ini", "[Graphics]\nShader = shaders/crt.glslp\n");
  Write("top.ini", "[Sound]\nVolume = 40\n!include shader.ini\n");
  Write("plain.ini", "[Sound]\nVolume = 30\n");
  Write("unset.ini", "[Graphics]\nShader = \n");
  // The cases build on each other and must stay in this order. The third relies on the shader set
  // by the second, and the last one starts with a text still held and expects it to be released.
  struct Case {
    const char *name, *path;
    const char *shader;  // null: none
    size_t kept;
  } cases[] = {
      {"a file and its include", "top.ini", "shaders/crt.glslp", 1},
      {"the same again", "top.ini", "shaders/crt.glslp", 1},
      {"an overlay without Shader keeps the old text", "plain.ini", "shaders/crt.glslp", 1},
      {"Shader set again from a new text", "top.ini", "shaders/crt.glslp", 1},
      {"Shader cleared", "unset.ini", nullptr, 0},
  };
  for (const Case &c : cases) {
    // Reading the same file many times makes a build-up visible: if each read held on to its text
    // the count would be 40 and not 1.
    for (int i = 0; i < 40; i++) ParseConfigFile(c.path);
    EXPECT_EQ(ConfigKeptTextCount(), c.kept) << c.name;
    if (c.shader) {
      ASSERT_NE(g_config.shader, nullptr) << c.name;
      // Reads through the pointer, so it also covers the characters being intact after the
      // repeated reads.
      EXPECT_STREQ(g_config.shader, c.shader) << c.name;
    } else {
      EXPECT_EQ(g_config.shader, nullptr) << c.name;
    }
  }
}

// Each file sets RunAhead to its own number and then includes the next, so the final value tells
// how deep the reader went. f0 is read at depth 0 and f11 at depth 11.
TEST_F(ConfigReader, IncludesNestElevenLevels) {
  for (int i = 0; i <= 12; i++) {
    Write("f" + std::to_string(i) + ".ini",
          "[General]\nRunAhead = " + std::to_string(i) + "\n!include f" + std::to_string(i + 1) +
              ".ini\n");
  }
  std::string err = Stderr([] { ParseConfigFile("f0.ini"); });
  EXPECT_EQ(g_config.run_ahead, 11u) << "f11 is read at depth 11";
  // f12.ini does exist, since the loop above wrote it. It is the depth limit that turns it away,
  // with the same wording as for an unreadable file.
  EXPECT_EQ(err, "Warning: Unable to read f12.ini\n");

}

// A file is skipped while it is still being read further up the chain, and reading goes on after
// the skipped line. In the a.ini case b.ini has its include of a.ini refused and then still reads
// c.ini, which gives the window scale 5.
TEST_F(ConfigReader, IncludeLoopsAreReadOnce) {
  // The second include spells the same file differently, so comparing names as text would not
  // catch it.
  Write("self.ini", "[General]\nRunAhead = 1\n!include self.ini\n!include ./self.ini\n");
  Write("a.ini", "[General]\nRunAhead = 2\n!include b.ini\n");
  Write("b.ini", "[Sound]\nVolume = 9\n!include a.ini\n!include c.ini\n");
  Write("c.ini", "[Graphics]\nWindowScale = 5\n");
  // The first read of c.ini is finished before the second starts, so nothing is open twice and no
  // warning is due.
  Write("twice.ini", "!include c.ini\n!include c.ini\n");
  struct Case {
    const char *name, *top, *messages;
    unsigned run_ahead, volume, scale;
  } cases[] = {
      {"a file that includes itself, however spelled", "self.ini",
       "Warning: self.ini is already being read; include skipped\n"
       "Warning: ./self.ini is already being read; include skipped\n",
       1, 100, 0},
      {"two files that include each other", "a.ini", "Warning: a.ini is already being read; include skipped\n", 2, 9,
       5},
      {"the same file twice side by side is no loop", "twice.ini", "", 0, 100, 5},
  };
  for (const Case &c : cases) {
    // WindowScale has no default that a read would restore, so without this it would carry over
    // into the next case.
    g_config = Config{};
    std::string err = Stderr([&] { ParseConfigFile(c.top); });
    EXPECT_EQ(err, c.messages) << c.name;
    EXPECT_EQ(g_config.run_ahead, c.run_ahead) << c.name;
    EXPECT_EQ(g_config.volume, c.volume) << c.name;
    EXPECT_EQ(g_config.window_scale, c.scale) << c.name;
  }
}

// A relative include is looked up in the folder of the file that names it, and the section is kept
// separately for each file. The included file starts without one, and the including file goes on
// in the one it had.
TEST_F(ConfigReader, IncludesAreRelativeToTheIncludingFile) {
  // Volume comes after the include, and more.ini ends inside [General], so it reaches the sound
  // section only if the section is restored. The second include has a blank in its quoted name and
  // blanks behind it.
  Write("cfg/top.ini", "[Sound]\n!include more.ini\nVolume = 40\n!include \"my file.ini\"  \n");
  Write("cfg/more.ini", "Autosave = 1\n[General]\nRunAhead = 7\n");
  Write("cfg/my file.ini", "[Netplay]\nPlayerName = Quoted\n");
  // A decoy in the working folder. A RunAhead of 99 would mean that the name was resolved against
  // the working folder.
  Write("more.ini", "[General]\nRunAhead = 99\n");
  std::string err = Stderr([] { ParseConfigFile("cfg/top.ini"); });
  EXPECT_EQ(err, "cfg/more.ini:1: Expecting [section]\n") << "an included file starts with no section";
  EXPECT_EQ(g_config.run_ahead, 7u);
  EXPECT_EQ(g_config.volume, 40u) << "the including file continues in its own section";
  EXPECT_STREQ(g_config.player_name, "Quoted");
}

// Shows that an include may climb out of its folder or go into a subfolder. RunAhead = 1 stands
// before the include, so 1 at the end means that nothing was included.
TEST_F(ConfigReader, IncludeNamesAreTakenRelativeToTheIncludingFolder) {
  Write("outside.ini", "[General]\nRunAhead = 5\n");
  Write("cfg/sub/x.ini", "[General]\nRunAhead = 6\n");
  struct Case {
    std::string name;
    unsigned run_ahead;
    std::string err;
  } cases[] = {
      {"../outside.ini", 5, ""},
      {"sub/x.ini", 6, ""},
      {"missing.ini", 1, "Warning: Unable to read cfg/missing.ini\n"},
      {"\"\"", 1, "Warning: Unable to read cfg/\n"},
  };
  for (const Case &c : cases) {
    Write("cfg/top.ini", "[General]\nRunAhead = 1\n!include " + c.name + "\n");
    std::string err = Stderr([] { ParseConfigFile("cfg/top.ini"); });
    EXPECT_EQ(g_config.run_ahead, c.run_ahead) << c.name;
    EXPECT_EQ(err, c.err) << c.name;
  }
}

TEST_F(ConfigReader, RefusesFilesThatAreNotSmallRegularFiles) {
  // Opening a FIFO for reading normally waits until someone opens it for writing, and nobody does
  // here. A reader without a guard would hang this test instead of failing it.
  ASSERT_EQ(mkfifo("fifo.ini", 0600), 0);
  std::string err = Stderr([] { ParseConfigFile("fifo.ini"); });
  EXPECT_EQ(err, "Warning: Unable to read config file fifo.ini\n") << "a FIFO must not block";
  std::string big = "[Sound]\nVolume = 1\n";
  // One byte over 4 MiB. The padding is one long comment, so the text would be valid if it were
  // read, and Volume would then be 1 instead of the default 100 checked below.
  big.resize(4 * 1024 * 1024 + 1, '#');
  Write("big.ini", big);
  err = Stderr([] { ParseConfigFile("big.ini"); });
  EXPECT_EQ(err, "Warning: Unable to read config file big.ini\n");
  EXPECT_EQ(g_config.volume, 100u);
}

// ---------------------------------------------------------------- keyboard map

class ConfigKeyMap : public ConfigEnv {};

// Looks up keys the way the event loop would see them, with SDL modifier bits. The load slots
// start at command 25 and the save slots at 45, so F10 gives 34 and Shift+F10 gives 54. Left and
// right modifiers count alike.
TEST_F(ConfigKeyMap, DefaultKeysWithoutAFile) {
  struct Case {
    const char *name;
    int32_t key;
    // Pressing Right Shift sets its own modifier bit, so that case passes KMOD_RSHIFT and still
    // expects the plain binding to be found.
    uint16_t mods;
    int cmd;
  } cases[] = {
      {"Up", SDLK_UP, 0, 1},
      {"Right Shift is Select", SDLK_RSHIFT, KMOD_RSHIFT, 5},
      {"Return is Start", SDLK_RETURN, 0, 6},
      {"x is A", SDLK_x, 0, 7},
      {"v is R", SDLK_v, 0, 12},
      {"F1 loads slot 0", SDLK_F1, 0, 25},
      {"F10 loads slot 9", SDLK_F10, 0, 34},
      {"Shift+F1 saves slot 0", SDLK_F1, KMOD_LSHIFT, 45},
      {"right Shift counts as Shift", SDLK_F10, KMOD_RSHIFT, 54},
      {"Alt+Return", SDLK_RETURN, KMOD_LALT, 65},
      {"Ctrl+r", SDLK_r, KMOD_RCTRL, 66},
      {"Shift+p", SDLK_p, KMOD_SHIFT, 67},
      {"p", SDLK_p, 0, 68},
      {"Tab", SDLK_TAB, 0, 69},
      {"f", SDLK_f, 0, 72},
      {"r", SDLK_r, 0, 73},
      {"Alt+w", SDLK_w, KMOD_ALT, 74},
      {"Keypad +", SDLK_KP_PLUS, 0, 75},
      {"Keypad -", SDLK_KP_MINUS, 0, 76},
      {"F11", SDLK_F11, 0, 77},
      {"F12", SDLK_F12, 0, 78},
      {"Ctrl+l is not bound without the in-game launcher", SDLK_l, KMOD_CTRL, 0},
      {"Ctrl+Up is not a default", SDLK_UP, KMOD_CTRL, 0},
      {"unbound q", SDLK_q, 0, 0},
      {"Num Lock does not count", SDLK_TAB, KMOD_NUM, 69},
      {"a keycode with other bits", 0x100000 | SDLK_TAB, 0, 0},
      {"a negative keycode", -SDLK_TAB, 0, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(FindCmdForSdlKey(c.key, c.mods), c.cmd) << c.name;
}

// Binds two commands to one key and checks who ends up with it. Slots give way to SaveStateMenu
// and Rewind in whichever order they arrive; between other commands the first one keeps the key.
TEST_F(ConfigKeyMap, AddResolvesSlotsAgainstStateMenuAndRewind) {
  struct Case {
    const char *name;
    uint16_t first, second;  // commands bound to the same key in this order
    // The result of the second call, which tells whether it was accepted and not whether it won.
    // Rewind followed by slot 64 returns 1 although the key stays with Rewind, whereas a refused
    // duplicate returns 0.
    int result;
    int holder;
  } cases[] = {
      {"slot then SaveStateMenu: the key moves", 30, kCmdSaveStateMenu, 1, kCmdSaveStateMenu},
      {"save slot then Rewind: the key moves", 50, kCmdRewind, 1, kCmdRewind},
      {"Rewind then slot: Rewind keeps it", kCmdRewind, 64, 1, kCmdRewind},
      {"two hotkeys: refused", 69, 67, 0, 69},
      {"the same command twice: refused", 69, 69, 0, 69},
      {"Null first reserves the key", 0, 69, 0, 0},
      {"slot then hotkey: refused", 25, 69, 0, 25},
  };
  const int32_t key = SDLK_INSERT;
  // Builds by hand the 16-bit form that the map stores: the low nine bits of the keycode plus a
  // flag for keys that SDL numbers by scancode. SDLK_INSERT is 0x40000049, so 0x49 remains before
  // the flag is added.
  const uint16_t packed = (uint16_t)((key & 0x1ff) | kPackedScancode);
  for (const Case &c : cases) {
    // Starts each case from the default bindings, which leave Insert free, so the first call below
    // succeeds.
    ConfigReloadKeyMap("empty.ini");
    EXPECT_EQ(KeyMapHash_Add(packed, c.first), 1) << c.name;
    EXPECT_EQ(KeyMapHash_Add(packed, c.second), c.result) << c.name;
    EXPECT_EQ(FindCmdForSdlKey(key, 0), c.holder) << c.name;
  }
  EXPECT_EQ(KeyMapHash_Add(0, 69), 0) << "packed key 0";
}

TEST_F(ConfigKeyMap, BucketsHoldKeysThatCollide) {
  // 0x0101 and 0x0200 fall in the same bucket (modulo 255).
  ASSERT_EQ(0x101 % 255, 0x200 % 255);
  // 257 and 512 both leave 2 when divided by 255. Neither binding may hide or replace the other.
  EXPECT_EQ(KeyMapHash_Add(0x101, 70), 1);
  EXPECT_EQ(KeyMapHash_Add(0x200, 71), 1);
  EXPECT_EQ(FindCmdForSdlKey(0x101, 0), 70);
  // The bare scancode flag with scancode 0 packs to 0x200, which makes it the lookup for the
  // second binding.
  EXPECT_EQ(FindCmdForSdlKey(SDLK_SCANCODE_MASK, 0), 71);
}

// Naming a row takes away that row's default keys, even if it binds nothing: None, (unbound) and
// an empty value have the same effect. Other rows keep their defaults, so Load = None leaves
// Shift+F1 on the first save slot.
TEST_F(ConfigKeyMap, RowsWithoutNames) {
  struct Case {
    const char *name, *text;
    int32_t key;
    uint16_t mods;
    int cmd;
  } cases[] = {
      {"Load = None gives no load keys, not even defaults", "[KeyMap]\nLoad = None\n", SDLK_F1, 0, 0},
      {"... and save keys keep theirs", "[KeyMap]\nLoad = None\n", SDLK_F1, KMOD_SHIFT, 45},
      {"(unbound) counts as None", "[KeyMap]\nTurbo = (unbound)\n", SDLK_TAB, 0, 0},
      {"an empty row still counts as given", "[KeyMap]\nPause =\n", SDLK_p, KMOD_SHIFT, 0},
      {"header in any case", "[KEYMAP]\nTurbo = none\n", SDLK_TAB, 0, 0},
      {"other sections are not read", "[Sound]\nTurbo = None\n", SDLK_TAB, 0, 69},
  };
  for (const Case &c : cases) {
    Write("keys.ini", c.text);
    std::string err = Stderr([] { ConfigReloadKeyMap("keys.ini"); });
    EXPECT_EQ(err, "") << c.name;
    EXPECT_EQ(FindCmdForSdlKey(c.key, c.mods), c.cmd) << c.name;
  }
}

// In a row of several commands the position picks the command: "F1,,F3" gives 25 to F1, nothing
// for 26 and 27 to F3. A row with one command gives that command to each key listed.
TEST_F(ConfigKeyMap, RowsWithNames) {
  struct Probe {
    int32_t key;
    uint16_t mods;
    int cmd;
  };
  struct Case {
    // A save slot that loses its key to Rewind causes no message, but a second hotkey on a taken
    // key does. Names that fail are reported without their modifier prefixes, and the row still
    // loses its default key.
    const char *name, *text, *messages;
    std::vector<Probe> probes;
  } cases[] = {
      {"an empty element keeps its place", "Load = F1,,F3", "",
       {{SDLK_F1, 0, 25}, {SDLK_F2, 0, 0}, {SDLK_F3, 0, 27}}},
      {"a single command takes every element", "Turbo = Tab, T", "",
       {{SDLK_TAB, 0, 69}, {SDLK_t, 0, 69}}},
      {"Null reserves a key from later defaults", "Null = Tab", "", {{SDLK_TAB, 0, 0}}},
      {"a save slot on Rewind's key leaves it to Rewind", "Rewind = F12\nSave = F12", "",
       {{SDLK_F12, 0, kCmdRewind}}},
      {"SaveStateMenu takes a load slot's key", "Load = F11\nSaveStateMenu = F11", "",
       {{SDLK_F11, 0, kCmdSaveStateMenu}}},
      {"prefixes in any order and case", "Reset = ctrl+SHIFT+r", "",
       {{SDLK_r, KMOD_CTRL | KMOD_SHIFT, 66}, {SDLK_r, KMOD_CTRL, 0}}},
      {"SDL's own names", "VolumeUp = Keypad *\nScreenshot = Right Ctrl", "",
       {{SDLK_KP_MULTIPLY, 0, 75}, {SDLK_KP_PLUS, 0, 0}, {SDLK_RCTRL, KMOD_RCTRL, 79}}},
      {"elements beyond the row are ignored",
       "Controls = Up,Down,Left,Right,Space,Return,x,z,s,a,c,v,q", "", {{SDLK_q, 0, 0}}},
      {"unknown names without the prefixes", "Turbo = NoSuchKey, Ctrl+Bogus",
       "Unknown key: 'NoSuchKey'\nUnknown key: 'Bogus'\n", {{SDLK_TAB, 0, 0}}},
      {"a second command on a key", "Turbo = T\nPause = T", "Duplicate key: 'T'\n",
       {{SDLK_t, 0, 69}}},
      {"a blank after an element belongs to it", "Turbo = None ,T", "Unknown key: 'None '\n",
       {{SDLK_t, 0, 69}}},
      {"keys above the key range cannot be bound", "Turbo = \xE2\x82\xAC", "Unknown key: '\xE2\x82\xAC'\n",
       {{SDLK_TAB, 0, 0}}},
  };
  for (const Case &c : cases) {
    // The [KeyMap] header is added here so that the table holds bare rows.
    Write("keys.ini", std::string("[KeyMap]\n") + c.text + "\n");
    std::string err = Stderr([] { ConfigReloadKeyMap("keys.ini"); });
    EXPECT_EQ(err, c.messages) << c.name;
    for (const Probe &p : c.probes) EXPECT_EQ(FindCmdForSdlKey(p.key, p.mods), p.cmd) << c.name << " key " << p.key;
  }
}

// Unlike the record's fields, bindings add up over successive reads. T stays with Turbo from the
// first file, and Home from the overlay is bound beside it.
TEST_F(ConfigKeyMap, OverlayBindingOfABoundKeyIsADuplicate) {
  Write("config.ini", "[KeyMap]\nTurbo = T\n");
  Write("config.local.ini", "[KeyMap]\nPause = T\nScreenshot = Home\n");
  std::string err = Stderr([] {
    ParseConfigFile("config.ini");
    ParseConfigFile("config.local.ini");
  });
  EXPECT_EQ(err, "Duplicate key: 'T'\n");
  EXPECT_EQ(FindCmdForSdlKey(SDLK_t, 0), 69);
  EXPECT_EQ(FindCmdForSdlKey(SDLK_HOME, 0), 79);
  // Reloading reads both files again from an empty map.
  err = Stderr([] { ConfigReloadKeyMap("config.ini"); });
  EXPECT_EQ(err, "Duplicate key: 'T'\n");
  // Home appears just in config.local.ini, so finding it after a reload of config.ini shows that
  // the reload picks up the overlay by itself. A map that still held Turbo's T would have reported
  // that duplicate as well.
  EXPECT_EQ(FindCmdForSdlKey(SDLK_HOME, 0), 79);
}

// The former keys, Shift+= and Shift+-, are taken as a sign of an old file and replaced by the
// keypad keys. It runs in a child because the flag that records this stays set for the process.
TEST_F(ConfigKeyMap, OldVolumeKeysMoveToTheKeypad) {
  InChild([this] {
    EXPECT_FALSE(ConfigKeyMapMigrated());
    Write("config.ini", "[KeyMap]\nVolumeUp = Shift+=\nVolumeDown = Shift+-\n");
    ConfigReloadKeyMap("config.ini");
    EXPECT_TRUE(ConfigKeyMapMigrated());
    EXPECT_EQ(FindCmdForSdlKey(SDLK_KP_PLUS, 0), kCmdVolumeUp);
    EXPECT_EQ(FindCmdForSdlKey(SDLK_KP_MINUS, 0), kCmdVolumeDown);
    // The old combination must be free afterwards and not bound a second time.
    EXPECT_EQ(FindCmdForSdlKey(SDLK_EQUALS, KMOD_SHIFT), 0);
    WriteConfigFile("config.ini");
    // Finding the text at position 0 is a test for how the file starts. After the move the writer
    // also puts the two key rows into the file, which it does not do otherwise.
    EXPECT_EQ(Read("config.ini").rfind("[KeyMap]\nVolumeUp = Keypad +\nVolumeDown = Keypad -\n\n[Graphics]", 0), 0u)
        << Read("config.ini");
  });
}

// With this layout F7 opens the state menu and F8 rewinds, so load slots 6 and 7 move to F11 and
// F12 while slot 8 stays on F9.
TEST_F(ConfigKeyMap, StateMenuLayout) {
  InChild([this] {
    // Has to come before the reload, because the map picks its default keys while it is being
    // built.
    ConfigUseStateMenuDefaults();
    ConfigReloadKeyMap("empty.ini");
    EXPECT_EQ(FindCmdForSdlKey(SDLK_F7, 0), kCmdSaveStateMenu);
    EXPECT_EQ(FindCmdForSdlKey(SDLK_F8, 0), kCmdRewind);
    EXPECT_EQ(FindCmdForSdlKey(SDLK_F11, 0), kCmdLoadSlot0 + 6);
    EXPECT_EQ(FindCmdForSdlKey(SDLK_F12, 0), kCmdLoadSlot0 + 7);
    EXPECT_EQ(FindCmdForSdlKey(SDLK_F9, 0), kCmdLoadSlot0 + 8);
    // A row from the older layout, with slot 6 on F7 and slot 7 on F8. Both are moved in the same
    // way as the defaults, so the menu keeps F7.
    Write("keys.ini", "[KeyMap]\nLoad = F1,F2,F3,F4,F5,F6,F7,F8\n");
    ConfigReloadKeyMap("keys.ini");
    EXPECT_EQ(FindCmdForSdlKey(SDLK_F11, 0), kCmdLoadSlot0 + 6) << "an old F7 moves to F11";
    EXPECT_EQ(FindCmdForSdlKey(SDLK_F12, 0), kCmdLoadSlot0 + 7);
    EXPECT_EQ(FindCmdForSdlKey(SDLK_F7, 0), kCmdSaveStateMenu);
  });
}

TEST_F(ConfigKeyMap, InGameLauncherKey) {
  InChild([] {
    // The same lookup gives 0 in DefaultKeysWithoutAFile, where this switch is off.
    ConfigUseInGameLauncherDefaults();
    ConfigReloadKeyMap("empty.ini");
    EXPECT_EQ(FindCmdForSdlKey(SDLK_l, KMOD_LCTRL), kCmdOpenLauncher);
  });
}

// A full key map ends the process with code 1, unlike a full gamepad map, which warns and carries
// on.
TEST_F(ConfigKeyMap, TooManyKeysIsFatal) {
  EXPECT_EXIT(
      {
        for (int k = 1; k <= 20000; k++) KeyMapHash_Add((uint16_t)k, 70);
      },
      ::testing::ExitedWithCode(1), "Error: Too many keys");
}

// ---------------------------------------------------------------- gamepad map

class ConfigGamepadMap : public ConfigEnv {};

// Button numbers within one pad. Those up to 14 follow the order of SDL_GameControllerButton.
enum { kA = 0, kB = 1, kX = 2, kY = 3, kBack = 4, kGuide = 5, kStart = 6, kL1 = 9, kR1 = 10,
       kUp = 11, kDown = 12, kLeft = 13, kRight = 14, kL2 = 15 };

// Lookups use one flat index over the pads: pad times buttons per pad, plus the button. held is a
// bit mask of the buttons already down, with bit n standing for button n.
int Pad(int pad, int button, uint32_t held = 0) {
  return FindCmdForGamepadButton(pad * kGamepadButtonCount + button, held);
}

// Pad 1 has commands 1 to 12 and pad 2 has 13 to 24. The face buttons are matched by position and
// not by letter, so the east button gives the command for A.
TEST_F(ConfigGamepadMap, DefaultButtons) {
  struct Case {
    const char *name;
    int pad, button, cmd;
  } cases[] = {
      {"pad 1 up", 0, kUp, 1},       {"pad 1 Back is Select", 0, kBack, 5},
      {"pad 1 Start", 0, kStart, 6}, {"pad 1 east is A", 0, kB, 7},
      {"pad 1 south is B", 0, kA, 8}, {"pad 1 north is X", 0, kY, 9},
      {"pad 1 west is Y", 0, kX, 10}, {"pad 1 L1 is L", 0, kL1, 11},
      {"pad 1 R1 is R", 0, kR1, 12}, {"pad 2 up", 1, kUp, 13},
      {"pad 2 R1", 1, kR1, 24},      {"pad 3 has no seat", 2, kUp, 0},
      {"Guide is free", 0, kGuide, 0}, {"L2 is free", 0, kL2, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(Pad(c.pad, c.button), c.cmd) << c.name;

  // The seat count takes effect on the next reload. Pad 3's commands run from 81 to 92, not on
  // from 24, because the load slots start at 25.
  ConfigSetPadSeats(3);
  ConfigReloadGamepadMap("empty.ini");
  EXPECT_EQ(Pad(2, kUp), 81);
  EXPECT_EQ(Pad(2, kR1), 92);
  EXPECT_EQ(Pad(3, kUp), 0);
  EXPECT_EQ(FindCmdForGamepadButton(-1, 0), 0);
  // One past the last valid index. Like -1 it must give no command instead of reading outside the
  // table.
  EXPECT_EQ(FindCmdForGamepadButton(kMaxPads * kGamepadButtonCount, 0), 0);
}

// The count is held between 2 and 8: lower requests give 2 and 9 gives 8.
TEST_F(ConfigGamepadMap, PadSeatsAreClamped) {
  const int cases[][2] = {{-1, 2}, {0, 2}, {1, 2}, {2, 2}, {3, 3}, {8, 8}, {9, 8}};
  for (const auto &c : cases) {
    ConfigSetPadSeats(c[0]);
    EXPECT_EQ(ConfigPadSeats(), c[1]) << c[0];
  }
}

// Reads rows of the [GamepadMap] section and then presses buttons with others held. The position
// in a list picks the command, as for keys, so the fifth name after Load is command 29 even when
// the four before it are unknown.
TEST_F(ConfigGamepadMap, BindingRows) {
  struct Probe {
    // With several matches the binding with most modifiers wins. In the Load case A gives 26 with
    // Back and Start held, 25 with Back alone and 27 with neither. Extra held buttons do not block
    // a match: Back+L1 still rewinds while Start is down.
    int pad, button;
    uint32_t held;
    int cmd;
  };
  // Masks for the held argument, one bit for each button.
  const uint32_t back = 1u << kBack, start = 1u << kStart;
  struct Case {
    const char *name, *rows, *messages;
    std::vector<Probe> probes;
  } cases[] = {
      {"a short Controls row drops all twelve defaults", "Controls = DpadUp, DpadDown", "",
       {{0, kUp, 0, 1}, {0, kDown, 0, 2}, {0, kStart, 0, 0}, {1, kStart, 0, 18}}},
      {"a modifier chain comes before the plain button", "Rewind = Back+L1", "",
       {{0, kL1, back, kCmdRewind}, {0, kL1, 0, 11}, {0, kL1, back | start, kCmdRewind}}},
      {"most modifiers first", "Load = Back+A, Back+Start+A, A", "",
       {{0, kA, back | start, 26}, {0, kA, back, 25}, {0, kA, 0, 27}}},
      {"a user's plain binding beats the default", "Turbo = L1", "", {{0, kL1, 0, 69}}},
      {"aliases and any case", "ControlsP2 = dpadup, lb, RB", "",
       {{1, kUp, 0, 13}, {1, kL1, 0, 14}, {1, kR1, 0, 15}, {1, kDown, 0, 0}}},
      {"an empty element keeps its place", "Load = , Y", "", {{0, kY, 0, 26}}},
      {"a single command reads one element", "Turbo = Guide, L2", "",
       {{0, kGuide, 0, 69}, {0, kL2, 0, 0}}},
      {"Null binds no command", "Null = Guide", "", {{0, kGuide, 0, 0}}},
      {"a blank after the plus", "Rewind = Back+ L1", "Unknown gamepad button: 'Back+ L1'\n",
       {{0, kL1, back, 11}}},
      {"unknown names", "Load = Foo, A B, Ax, +A, X",
       "Unknown gamepad button: 'Foo'\nUnknown gamepad button: 'A B'\n"
       "Unknown gamepad button: 'Ax'\nUnknown gamepad button: '+A'\n",
       {{0, kX, 0, 29}}},
      {"blanks before a plus are allowed", "Rewind = Back +L1", "", {{0, kL1, back, kCmdRewind}}},
  };
  for (const Case &c : cases) {
    Write("pad.ini", std::string("[GamepadMap]\n") + c.rows + "\n");
    std::string err = Stderr([] { ConfigReloadGamepadMap("pad.ini"); });
    EXPECT_EQ(err, c.messages) << c.name;
    for (const Probe &p : c.probes)
      EXPECT_EQ(Pad(p.pad, p.button, p.held), p.cmd) << c.name << ": pad " << p.pad << " button " << p.button;
  }
}

// A reload applies the section it is asked for and adds config.local.ini. The first pad's switch
// and the deadzone keep the record's values although the file names both, while EnableGamepad3 is
// expected to be on afterwards.
TEST_F(ConfigGamepadMap, ReloadSkipsPadSettingsAndReadsTheOverlay) {
  Write("config.ini",
        "[GamepadMap]\nEnableGamepad1 = false\nEnableGamepad3 = true\nGamepadDeadzone = 5\n"
        "[Sound]\nVolume = 1\n");
  Write("config.local.ini", "[GamepadMap]\nTurbo = Guide\n");
  // These three differ from what the file says, so a row that was wrongly applied would change
  // them.
  g_config.enable_gamepad[0] = 1;
  g_config.gamepad_deadzone = 3277;
  g_config.volume = 100;
  ConfigReloadGamepadMap("config.ini");
  EXPECT_EQ(g_config.enable_gamepad[0], 1);
  EXPECT_EQ(g_config.enable_gamepad[2], 1);
  EXPECT_EQ(g_config.gamepad_deadzone, 3277);
  EXPECT_EQ(g_config.volume, 100u) << "only the named section is applied";
  EXPECT_EQ(Pad(0, kGuide), 69);
}

// Twelve bindings per row fill the map part-way through a row. From an empty map 85 rows make
// 1,020 and row 86 fails at its fifth binding. With 24 defaults in place 83 rows make 996, again
// 1,020 together, so row 84 fails. The header adds one to each line number.
TEST_F(ConfigGamepadMap, TooManyEntriesWarnOnceAndTheRestAreIgnored) {
  // 90 Controls rows of twelve: 1,080 bindings where the map holds 1,024.
  std::string text = "[GamepadMap]\n";
  for (int i = 0; i < 90; i++)
    text += "Controls = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, L1, R1\n";
  Write("pad.ini", text);
  // A list of 1,101 names, more than the whole map can hold.
  std::string row = "A";
  for (int i = 0; i < 1100; i++) row += ",A";
  struct Case {
    const char *name;
    std::function<void()> read;
    std::string message;
  } cases[] = {
      // The reload starts from an empty map: row 86 (line 87) does not fit.
      {"a reload", [] { ConfigReloadGamepadMap("pad.ini"); },
       "pad.ini:87: Too many joypad keys; the rest are ignored\n"},
      // The 24 default bindings are there already: row 84 (line 85).
      {"a read at start-up", [] { ParseConfigFile("pad.ini"); },
       "pad.ini:85: Too many joypad keys; the rest are ignored\n"},
      {"a list outside a file", [&] { ParseGamepadArray(0, row.data(), 0, 65535); },
       "Warning: Too many joypad keys; the rest are ignored\n"},
  };
  for (const Case &c : cases) {
    // Gives each case the same start, with just the 24 default bindings in the map.
    ConfigReloadGamepadMap("empty.ini");
    EXPECT_EQ(Stderr(c.read), c.message) << c.name;
    EXPECT_EQ(Pad(0, kUp), 1) << c.name << ": the bindings that fit stay";
    // Filling the map also silences further warnings, and a reload has to clear both the entries
    // and that silence. An empty result here means there is room for the defaults again.
    EXPECT_EQ(Stderr([] { ConfigReloadGamepadMap("empty.ini"); }), "") << c.name << ": a new map has room again";
    EXPECT_EQ(Pad(1, kUp), 13) << c.name;
  }
}

// ---------------------------------------------------------------- default text

class ConfigDefaultText : public ConfigEnv {};

// Pins the total size and the lines that are not comments. The size also catches an edit to a
// comment, so a deliberate change to the text has to update the number.
TEST_F(ConfigDefaultText, HoldsTheKeyLinesInOrder) {
  const std::string text = kDefaultConfigIniContent;
  EXPECT_EQ(text.size(), 1983u);
  const Strings lines = {
      "[General]", "Autosave = 0", "DisableFrameDelay = 0", "",
      "[Graphics]", "WindowSize = Auto", "Fullscreen = 0", "WindowScale = 3", "NewRenderer = 1",
      "IgnoreAspectRatio = 0", "NoSpriteLimits = 1", "",
      "[Sound]", "EnableAudio = 1", "Volume = 100", "AudioFreq = 32000", "AudioChannels = 2",
      "AudioSamples = 512", "",
      "[KeyMap]", "Fullscreen = Alt+Return", "Reset = Ctrl+r", "Pause = Shift+p", "PauseDimmed = p",
      "Turbo = Tab", "WindowBigger = Ctrl+Up", "WindowSmaller = Ctrl+Down", "VolumeUp = Keypad +",
      "VolumeDown = Keypad -", "DisplayPerf = f", "ToggleRenderer = r", "SaveStateMenu = F11",
      "Rewind = F12",
      "Load =      F1,     F2,     F3,     F4,     F5,     F6,     F7,     F8,     F9,     F10",
      "Save = Shift+F1,Shift+F2,Shift+F3,Shift+F4,Shift+F5,Shift+F6,Shift+F7,Shift+F8,Shift+F9,Shift+F10",
      "",
      "[GamepadMap]", "EnableGamepad1 = true", "EnableGamepad2 = true",
      "Controls =   DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, Lb, Rb",
      "ControlsP2 = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, Lb, Rb",
  };
  Strings got;  // every line that is not a comment
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // Blank lines are kept because they separate the sections and are part of the expected list.
    if (line.empty() || line[0] != '#') got.push_back(line);
  }
  EXPECT_EQ(got, lines);
  // Splitting into lines hides whether the last one is terminated, so that is checked on its own.
  EXPECT_EQ(text.back(), '\n');
}

// Rebuilds the variant from the default text, which proves that nothing besides the three replaced
// lines differs. Load slots 6 and 7 go to F11 and F12, matching the StateMenuLayout bindings.
TEST_F(ConfigDefaultText, StateMenuVariantSwapsThreeLines) {
  std::string want = kDefaultConfigIniContent;
  const std::pair<std::string, std::string> swaps[] = {
      {"SaveStateMenu = F11\n", "SaveStateMenu = F7\n"},
      {"Rewind = F12\n", "Rewind = F8\n"},
      {"Load =      F1,     F2,     F3,     F4,     F5,     F6,     F7,     F8,     F9,     F10\n",
       "Load = F1,F2,F3,F4,F5,F6,F11,F12,F9,F10\n"},
  };
  for (const auto &s : swaps) {
    size_t at = want.find(s.first);
    // Without this check a reworded default line would make replace throw on an invalid position
    // instead of naming the line that was not found.
    ASSERT_NE(at, std::string::npos) << s.first;
    want.replace(at, s.first.size(), s.second);
  }
  EXPECT_EQ(ConfigStateMenuIniContent(), want);
  EXPECT_EQ(ConfigStateMenuIniContent(), ConfigStateMenuIniContent()) << "built once";
}

TEST_F(ConfigDefaultText, ReadsBackWithoutMessages) {
  Write("config.ini", kDefaultConfigIniContent);
  // The fixture's map already holds the default keys, which the text binds
  // again; only those duplicates may be reported.
  std::string err = Stderr([] { ParseConfigFile("config.ini"); });
  std::string others;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Duplicate key: ", 0) != 0)
      others += line + "\n";
  }
  EXPECT_EQ(others, "");
  EXPECT_EQ(g_config.autosave, 0);
  // WindowSize = Auto is stored as 0.
  EXPECT_EQ(g_config.window_width, 0u);
  EXPECT_EQ(g_config.window_scale, 3);
  EXPECT_EQ(g_config.new_renderer, 1);
  EXPECT_EQ(g_config.no_sprite_limits, 1);
  EXPECT_EQ(g_config.volume, 100u);
  // The text says 32000 while the built-in default is 32040, so this shows that the file's value
  // was taken.
  EXPECT_EQ(g_config.audio_freq, 32000);
  EXPECT_EQ(g_config.audio_samples, 512);

  // A reload starts from an empty map, so the duplicates filtered out above may not appear here.
  EXPECT_EQ(Stderr([] { ConfigReloadGamepadMap("config.ini"); }), "");
  EXPECT_EQ(Pad(0, kL1), 11);
  EXPECT_EQ(Pad(1, kStart), 18);
  EXPECT_EQ(Stderr([] { ConfigReloadKeyMap("config.ini"); }), "");
  // Ctrl+Up is bound by the text alone and is not among the built-in keys.
  EXPECT_EQ(FindCmdForSdlKey(SDLK_UP, KMOD_CTRL), 70);
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F3, 0), 27);
  EXPECT_EQ(FindCmdForSdlKey(SDLK_F3, KMOD_SHIFT), 47);
  EXPECT_EQ(FindCmdForSdlKey(SDLK_UP, 0), 1) << "Controls keeps its default keys";
  EXPECT_EQ(FindCmdForSdlKey(SDLK_w, KMOD_ALT), 74) << "ToggleWidescreen keeps its default key";
}

// ---------------------------------------------------------------- writer

class ConfigWriter : public ConfigEnv {
 protected:
  // The writer takes its values from the record, and the base fixture leaves that without the
  // reader's defaults. Reading an empty file supplies them.
  void SetUp() override {
    ConfigEnv::SetUp();
    ParseConfigFile("empty.ini");  // the record at its defaults
  }
  // Drops the line feeds but keeps carriage returns. A missing final line feed does not show in
  // the result.
  static Strings Lines(const std::string &text) {
    Strings out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // Counts lines that match as a whole, so "# Volume = 70" does not count as "Volume = 70".
  static int CountLines(const std::string &text, const std::string &line) {
    int n = 0;
    for (const std::string &l : Lines(text)) n += l == line;
    return n;
  }
  // Whether block appears as consecutive lines of text.
  static bool HasBlock(const std::string &text, const Strings &block) {
    Strings lines = Lines(text);
    // Adding on the left keeps the unsigned arithmetic from wrapping when the block is longer than
    // the text.
    for (size_t i = 0; i + block.size() <= lines.size(); i++) {
      if (std::equal(block.begin(), block.end(), lines.begin() + (long)i)) return true;
    }
    return false;
  }
};

// What the writer produces for two seats from the defaults. Sections start with a blank line, and
// there are no key rows and no [Rewind] section. WindowScale is 3 although the reader has no
// default for it: an unset scale is written as 3.
const char kFreshFile[] =
    "\n[Graphics]\nWindowScale = 3\nFullscreen = 0\nDisplayAspect = 4:3\nOutputMethod = SDL\n"
    "LinearFiltering = 0\nShader = \nWidescreen = 0\nFrameBlend = 0\nVSync = 1\nRenderer = auto\n"
    "\n[Sound]\nEnableAudio = 1\nAudioFreq = 32040\nVolume = 100\n"
    "\n[GamepadMap]\nEnableGamepad1 = true\nEnableGamepad2 = true\nGamepadDeadzone = 3277\n"
    "\n[General]\nSkipLauncher = 0\nRunAhead = 0\n"
    "\n[Netplay]\nPlayerName = \n"
    "\n[Controller]\nSourceP1 = 1\nSourceP2 = 0\n";

TEST_F(ConfigWriter, MissingFileGetsEverySection) {
  WriteConfigFile("new.ini");
  EXPECT_EQ(Read("new.ini"), kFreshFile);
  Write("config.ini", "");
  WriteConfigFile(nullptr);
  EXPECT_EQ(Read("config.ini"), kFreshFile) << "null means config.ini; an empty file gets the same";
}

// Differs from an empty file, which gets the fresh text alone. Here the existing blank line counts
// as content and is carried over in front of it.
TEST_F(ConfigWriter, AFileOfOneLineFeedIsReadAndRewritten) {
  Write("config.ini", "\n");
  EXPECT_EQ(Stderr([] { ParseConfigFile("config.ini"); }), "");
  EXPECT_EQ(Stderr([] { WriteConfigFile("config.ini"); }), "");
  EXPECT_EQ(Read("config.ini"), std::string("\n") + kFreshFile) << "the empty line stays first";
}

// Reading the default text and writing it back may only add rows. Keys that a section lacks go
// directly before the next header, and sections that the file lacks go to its end.
TEST_F(ConfigWriter, DefaultTextKeepsEveryLine) {
  Write("config.ini", kDefaultConfigIniContent);
  Stderr([] { ParseConfigFile("config.ini"); });  // duplicates of the fixture's default keys
  WriteConfigFile("config.ini");
  std::string want = kDefaultConfigIniContent;
  // Edits the expected text the way the writer should edit the file. The assertion stops an insert
  // at an invalid position if a header is renamed.
  auto insert_before = [&](const std::string &header, const std::string &rows) {
    size_t at = want.find(header);
    ASSERT_NE(at, std::string::npos);
    want.insert(at, rows);
  };
  insert_before("[Graphics]\n", "SkipLauncher = 0\nRunAhead = 0\n");
  insert_before("[Sound]\n",
                "DisplayAspect = 4:3\nOutputMethod = SDL\nLinearFiltering = 0\nShader = \n"
                "Widescreen = 0\nFrameBlend = 0\nVSync = 1\nRenderer = auto\n");
  // [GamepadMap] is the last section of the text, so its missing row lands at the end of the file,
  // followed by the two sections the text does not have.
  want += "GamepadDeadzone = 3277\n\n[Netplay]\nPlayerName = \n\n[Controller]\nSourceP1 = 1\nSourceP2 = 0\n";
  EXPECT_EQ(Read("config.ini"), want);

  // A second write with nothing changed gives the same bytes.
  WriteConfigFile("config.ini");
  EXPECT_EQ(Read("config.ini"), want);
}

// The input file is never read into the record here. The values written come from the defaults
// plus the tweak, so "Volume = 9" in a file turns into 100 unless the tweak says otherwise. Lines
// that are not the writer's own must come through in place.
TEST_F(ConfigWriter, RewritesOnlyItsRowsInPlace) {
  // Long enough to be cut by a reader with a fixed line buffer.
  const std::string long_line = "Comment = " + std::string(5000, 'x');
  struct Case {
    const char *name;
    std::string input;
    // Changes the record for this case; null leaves the defaults.
    void (*tweak)();
    std::vector<Strings> blocks;  // each must appear as consecutive lines
    Strings absent;
  } cases[] = {
      {"a commented-out row becomes the active line",
       "[Sound]\n# Volume = 50\nEnableAudio = 1\n", [] { g_config.volume = 70; },
       {{"[Sound]", "Volume = 70", "EnableAudio = 1", "AudioFreq = 32040"}}, {"# Volume = 50"}},
      // The reader takes the last copy of a key: the value goes in its
      // place and the other copies go, so the file says it once.
      {"the last of two lines is replaced and the first goes", "[Sound]\nVolume = 50\nVolume = 60\nMute = 1\n",
       [] { g_config.volume = 70; }, {{"[Sound]", "Volume = 70", "Mute = 1"}}, {"Volume = 60", "Volume = 50"}},
      {"a copy in a repeated section is replaced, an earlier copy goes, a commented copy and other sections stay",
       "[Graphics]\nWindowScale = 2\n[Sound]\nWindowScale = 7\n[Graphics]\n# WindowScale = 5\nWindowScale = 4\n",
       [] { g_config.window_scale = 4; },
       {{"[Graphics]", "Fullscreen = 0"}, {"[Sound]", "WindowScale = 7"},
        {"[Graphics]", "# WindowScale = 5", "WindowScale = 4", "", "[GamepadMap]"}},
       {"WindowScale = 2"}},
      {"the key is written as the row names it", "[Sound]\nvolume=5\nVolumeX = 5\n", nullptr,
       {{"[Sound]", "Volume = 100", "VolumeX = 5"}}, {"volume=5"}},
      {"two hashes are a plain comment", "[Sound]\n## Volume = 50\n", nullptr,
       {{"[Sound]", "## Volume = 50", "EnableAudio = 1"}}, {}},
      {"Msu1 lines go from Sound only",
       "[Sound]\nMsu1Enabled = 1\n# Msu1Dir = x\n[General]\nMsu1Dir = keep\n", nullptr,
       {{"[General]", "Msu1Dir = keep"}}, {"Msu1Enabled = 1", "# Msu1Dir = x"}},
      {"missing rows go right before the next header",
       "[Graphics]\nWindowScale = 2\n\n[Sound]\nVolume = 9\n", [] { g_config.window_scale = 4; },
       {{"[Graphics]", "WindowScale = 4", "", "Fullscreen = 0"}, {"Renderer = auto", "[Sound]"}}, {}},
      {"two Sound sections: missing keys end the first, a copy in the second keeps its place",
       "[Sound]\nVolume = 1\n[Netplay]\n[Sound]\nAudioFreq = 1\nOther = 2\n", nullptr,
       {{"[Sound]", "Volume = 100", "EnableAudio = 1", "[Netplay]", "PlayerName = ", "[Sound]", "AudioFreq = 32040",
         "Other = 2"}},
       {"AudioFreq = 1"}},
      {"pad profile sections are left alone", "[Controller.Pad1]\nSourceP1 = 2\n[Controller]\n",
       nullptr, {{"[Controller.Pad1]", "SourceP1 = 2", "[Controller]", "SourceP1 = 1", "SourceP2 = 0"}}, {}},
      {"seats the game lacks keep their lines",
       "[GamepadMap]\nEnableGamepad5 = true\n[Controller]\nSourceP5 = 2\n",
       [] { g_config.input_source[4] = 0; },
       {{"[GamepadMap]", "EnableGamepad5 = true", "EnableGamepad1 = true"},
        {"[Controller]", "SourceP5 = 2", "SourceP1 = 1"}},
       {"EnableGamepad3 = false", "SourceP3 = 0"}},
      {"comments, blanks, unknown keys and lines before a header stay",
       "top = 1\n# about\n\n[Graphics]\n  ; odd\nFoo = bar # c\n[Mystery]\nx\n", nullptr,
       {{"top = 1", "# about", "", "[Graphics]", "  ; odd", "Foo = bar # c"}, {"[Mystery]", "x"}}, {}},
      {"CRLF lines are written with LF", "[Sound]\r\nVolume = 1\r\nOther = 2\r\n", nullptr,
       {{"[Sound]", "Volume = 100", "Other = 2"}}, {}},
      {"a long line is carried whole", "[General]\n" + long_line + "\n", nullptr,
       {{"[General]", long_line, "SkipLauncher = 0"}}, {}},
      {"a last line without a line feed", "[Sound]\nOther = 2", nullptr, {{"Other = 2", "EnableAudio = 1"}}, {}},
      {"values from the record", "[Graphics]\n",
       [] {
         g_config.output_method = 2;
         g_config.vsync = 2;
         g_config.display_aspect = 1;
         strcpy(g_config.renderer, "sdl");
         g_config.shader = "shaders/crt.glslp";
         // Zero means no scale is set, and the file gets 3 instead.
         g_config.window_scale = 0;
       },
       {{"[Graphics]", "WindowScale = 3", "Fullscreen = 0", "DisplayAspect = 8:7", "OutputMethod = OpenGL",
         "LinearFiltering = 0", "Shader = shaders/crt.glslp", "Widescreen = 0", "FrameBlend = 0",
         "VSync = adaptive", "Renderer = sdl"}},
       {}},
      {"more values", "[GamepadMap]\n[Netplay]\n",
       [] {
         g_config.enable_gamepad[1] = 0;
         // Written as it stands: the writer does not limit the deadzone.
         g_config.gamepad_deadzone = -4;
         strcpy(g_config.player_name, "Ann Lee");
         g_config.output_method = 1;
         // A value without a meaning of its own, which is expected back as 1.
         g_config.vsync = 5;
       },
       {{"EnableGamepad1 = true", "EnableGamepad2 = false", "GamepadDeadzone = -4", "[Netplay]",
         "PlayerName = Ann Lee"},
        {"OutputMethod = SDL-Software"}, {"VSync = 1"}},
       {}},
  };
  for (const Case &c : cases) {
    g_config = Config{};
    // Goes before the tweak, because it would put the defaults back over the tweaked fields.
    ParseConfigFile("empty.ini");
    if (c.tweak) c.tweak();
    Write("config.ini", c.input);
    WriteConfigFile("config.ini");
    std::string out = Read("config.ini");
    for (const Strings &b : c.blocks) EXPECT_TRUE(HasBlock(out, b)) << c.name << "\n" << out;
    // A block of one line, so this looks for the line anywhere in the file.
    for (const std::string &line : c.absent) EXPECT_FALSE(HasBlock(out, {line})) << c.name << ": " << line;
    EXPECT_EQ(out.find('\r'), std::string::npos) << c.name;
  }
}

// Repeated sections and keys, and headers the reader does not take as a
// section: what the reader took is what the writer writes, so a second read
// and write changes nothing.
TEST_F(ConfigWriter, RepeatedSectionsAndKeysReadAndWriteToAFixedPoint) {
  // The last copy in a section the reader accepts is what counts. In the case with two sections of
  // one name, Volume is 1, then 2, then 3 under [sound], so 3 is read and a single "Volume = 3" is
  // written.
  struct Case {
    const char *name;
    // The NUL case passes its length, 42, explicitly; otherwise the string would end at the NUL.
    // It needs to be adjusted when that text is edited.
    std::string input;
    unsigned freq, volume;  // as read from the input
    const char *included;   // inc.ini, when the input includes it
    Strings kept;           // lines no section of the writer's holds: kept as they are
  } cases[] = {
      {"a header with text after it opens no section",
       "[Sound] x\nAudioFreq = 4000\nVolume = 25\n[Sound]\nAudioFreq = 22050\nVolume = 50\n", 22050, 50, nullptr,
       {"[Sound] x", "AudioFreq = 4000", "Volume = 25", "[Sound]"}},
      {"the same the other way round",
       "[Sound]\nAudioFreq = 4000\nVolume = 25\n[Sound] x\nAudioFreq = 22050\nVolume = 50\n", 4000, 25, nullptr,
       {"[Sound] x", "AudioFreq = 22050", "Volume = 50"}},
      {"a comment after a header", "[Sound] # mine\nVolume = 30\n[Sound]x\nVolume = 60\n", 32040, 30, nullptr, {}},
      {"two sections of one name, copies in both",
       "[Sound]\nVolume = 1\nVolume = 2\n[Graphics]\n[sound]\nVolume = 3\nAudioFreq = 11025\n", 11025, 3, nullptr, {}},
      {"a header without its bracket", "[Sound\nVolume = 5\n[Sound]\nAudioFreq = 48000\n", 48000, 100, nullptr,
       {"[Sound", "Volume = 5", "[Sound]"}},
      {"a NUL ends its line only", std::string("[Sound]\nVolume = 9\0 = 1\nAudioFreq = 44100\n", 42), 44100, 9, nullptr, {}},
      {"a commented copy before a live one", "[Sound]\n# Volume = 5\nVolume = 7\n# Volume = 6\n", 32040, 7, nullptr, {}},
      {"a line ending in carriage returns", "[Sound]\nOther = 1\r\r\r\n", 32040, 100, nullptr, {"[Sound]", "Other = 1"}},
      {"an include between two copies", "[Sound]\nVolume = 50\n!include inc.ini\nVolume = 70\n", 32040, 70,
       "[Sound]\nVolume = 40\n", {}},
      {"an include after the only copy", "[Sound]\nVolume = 50\n!include inc.ini\n", 32040, 40,
       "[Sound]\nVolume = 40\n", {}},
  };
  for (const Case &c : cases) {
    g_config = Config{};
    // Removes the file left by an earlier case. It is no error if there is none.
    fs::remove("inc.ini");
    if (c.included) Write("inc.ini", c.included);
    Write("config.ini", c.input);
    // Captured just to keep the output quiet: some inputs hold malformed lines on purpose, and
    // their messages are covered by the reader tests.
    Stderr([] { ParseConfigFile("config.ini"); });
    EXPECT_EQ(g_config.audio_freq, c.freq) << c.name;
    EXPECT_EQ(g_config.volume, c.volume) << c.name;
    WriteConfigFile("config.ini");
    const std::string first = Read("config.ini");
    // Wipes the record so that the second read can get its values from the rewritten file alone.
    g_config = Config{};
    Stderr([] { ParseConfigFile("config.ini"); });
    EXPECT_EQ(g_config.audio_freq, c.freq) << c.name << "\n" << first;
    EXPECT_EQ(g_config.volume, c.volume) << c.name << "\n" << first;
    WriteConfigFile("config.ini");
    EXPECT_EQ(Read("config.ini"), first) << c.name;
    // Other sections may keep their own Volume line, but with a different number, so the value
    // that was read must appear once.
    EXPECT_EQ(CountLines(first, "Volume = " + std::to_string(c.volume)), 1) << c.name << "\n" << first;
    if (!c.kept.empty()) {
      EXPECT_TRUE(HasBlock(first, c.kept)) << c.name << "\n" << first;
    }
  }
}

// The third seat's rows follow the existing ones, which puts EnableGamepad3 after GamepadDeadzone.
// The fourth seat does not exist and gets no row.
TEST_F(ConfigWriter, MoreSeatsAddTheirRows) {
  ConfigSetPadSeats(3);
  WriteConfigFile("config.ini");
  std::string out = Read("config.ini");
  EXPECT_TRUE(HasBlock(out, {"EnableGamepad1 = true", "EnableGamepad2 = true", "GamepadDeadzone = 3277",
                             "EnableGamepad3 = false"}))
      << out;
  EXPECT_TRUE(HasBlock(out, {"SourceP1 = 1", "SourceP2 = 0", "SourceP3 = 0"})) << out;
  EXPECT_FALSE(HasBlock(out, {"SourceP4 = 0"}));
}

TEST_F(ConfigWriter, RewindRowsOnlyWhenEnabled) {
  WriteConfigFile("config.ini");
  EXPECT_FALSE(HasBlock(Read("config.ini"), {"[Rewind]"}));
  // The switch for the rewind rows stays on for the life of the process.
  InChild([this] {
    ConfigEnableRewindKeys();
    g_config.rewind_depth = 120;
    Write("config.ini", "[Rewind]\nDepth = 1\nOther = 2\n");
    WriteConfigFile("config.ini");
    // Depth is replaced where it stands, the unknown key stays, and the two missing rows follow at
    // the end of the section. The bracket at the end checks that another section comes next.
    EXPECT_EQ(Read("config.ini").rfind("[Rewind]\nDepth = 120\nOther = 2\nEnabled = 1\nInterval = 6\n\n[", 0), 0u)
        << Read("config.ini");
  });
}

TEST_F(ConfigWriter, ReplacesTheFileSafely) {
  Write("real/config.ini", "[Sound]\nVolume = 1\n");
  // An unusual mode, so that a new file created with ordinary permissions would be noticed.
  ASSERT_EQ(chmod("real/config.ini", 0640), 0);
  fs::create_symlink("real/config.ini", "link.ini");
  WriteConfigFile("link.ini");
  // Replacing the name that was given would turn the link into a regular file and leave the real
  // one unchanged.
  EXPECT_TRUE(fs::is_symlink("link.ini")) << "the link stays a link";
  EXPECT_TRUE(HasBlock(Read("real/config.ini"), {"[Sound]", "Volume = 100"}));
  struct stat st;
  ASSERT_EQ(stat("real/config.ini", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u) << "permissions are kept";
  int files = 0;
  for (const auto &e : fs::directory_iterator("real")) files += e.is_regular_file();
  EXPECT_EQ(files, 1) << "no temporary file is left behind";
  // Looks in the link's folder as well, since a temporary file could have been created beside
  // either name.
  for (const auto &e : fs::directory_iterator(".")) EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos);
}

// The writer needs the old content to carry over the lines it does not own. If it cannot read
// that, it must leave the path as it is and warn once.
TEST_F(ConfigWriter, WarnsAndKeepsTheFileWhenItCannot) {
  // The padding alone is 4 MiB, so the two lines in front put the file over the limit.
  std::string big = "[Sound]\nVolume = 1\n" + std::string(4 * 1024 * 1024, '#');
  Write("big.ini", big);
  fs::create_directory("adir");
  struct Case {
    const char *name, *path;
  } cases[] = {
      {"a folder that does not exist", "nowhere/config.ini"},
      {"a file too large to read whole", "big.ini"},
      {"a folder instead of a file", "adir"},
  };
  for (const Case &c : cases) {
    std::string err = Stderr([&] { WriteConfigFile(c.path); });
    EXPECT_EQ(err, std::string("Warning: unable to write config file ") + c.path + "\n") << c.name;
  }
  EXPECT_EQ(Read("big.ini"), big) << "an unreadable file is not replaced by the rows alone";
  EXPECT_TRUE(fs::is_directory("adir"));
  // The missing folder must not be created on the way to the failure.
  EXPECT_FALSE(fs::exists("nowhere"));
}

// A value with a line break would add lines of its own to the file, and one with '#' would be cut
// at the next read. Such a row is left out with a warning, its old line stays, and the other rows
// are still written.
TEST_F(ConfigWriter, ValuesThatWouldBreakTheFileAreNotWritten) {
  struct Case {
    const char *name;
    void (*tweak)();
    std::string kept;     // the file's line that must stay
    const char *warning;  // row named in the warning
  } cases[] = {
      {"a line break in the player name",
       [] { strcpy(g_config.player_name, "Ann\n[Sound]\nVolume = 0"); }, "PlayerName = Old", "[Netplay] PlayerName"},
      {"a carriage return", [] { strcpy(g_config.player_name, "Ann\rVolume = 0"); }, "PlayerName = Old",
       "[Netplay] PlayerName"},
      {"a hash would cut the name on reading", [] { strcpy(g_config.player_name, "A#1"); }, "PlayerName = Old",
       "[Netplay] PlayerName"},
      {"a shader path", [] { g_config.shader = "crt\n[KeyMap]"; }, "Shader = old.glslp", "[Graphics] Shader"},
      {"a renderer id", [] { strcpy(g_config.renderer, "gl#x"); }, "Renderer = sdl", "[Graphics] Renderer"},
  };
  for (const Case &c : cases) {
    g_config = Config{};
    ParseConfigFile("empty.ini");
    c.tweak();
    // Holds an old value for each of the three rows under test, so there is a line to keep.
    Write("config.ini", "[Graphics]\nShader = old.glslp\nRenderer = sdl\n[Netplay]\nPlayerName = Old\n");
    std::string err = Stderr([] { WriteConfigFile("config.ini"); });
    EXPECT_EQ(err, std::string("Warning: ") + c.warning + " holds a line break or '#'; not written to the config file\n")
        << c.name;
    std::string out = Read("config.ini");
    EXPECT_TRUE(HasBlock(out, {c.kept})) << c.name << "\n" << out;
    for (const std::string &line : Lines(out)) {
      // Looks for pieces of the rejected values. Cutting the name at its line break, for instance,
      // would still leave "Ann" behind.
      EXPECT_TRUE(line != "Volume = 0" && line != "[KeyMap]" && line.find("Ann") == std::string::npos)
          << c.name << ": injected line " << line;
    }
    // The input has no sound section, so the one expected is the writer's own; a second would come
    // from the player name.
    EXPECT_EQ(CountLines(out, "[Sound]"), 1) << c.name;
    g_config.shader = nullptr;
  }
  // A name without such characters is written as it is.
  g_config = Config{};
  ParseConfigFile("empty.ini");
  // Quotes, a semicolon and an equals sign need no special treatment inside a value.
  strcpy(g_config.player_name, "Ann \"the\" Lee; =x");
  WriteConfigFile("config.ini");
  EXPECT_TRUE(HasBlock(Read("config.ini"), {"PlayerName = Ann \"the\" Lee; =x"}));
}

// With a path of 700 characters the old line has to stay. Half a path would name a different file,
// so leaving the row alone is the expected result.
TEST_F(ConfigWriter, AShaderPathTooLongIsNotCut) {
  std::string shader(700, 's');
  g_config.shader = shader.c_str();
  Write("config.ini", "[Graphics]\nShader = old.glslp\n");
  WriteConfigFile("config.ini");
  EXPECT_TRUE(HasBlock(Read("config.ini"), {"[Graphics]", "Shader = old.glslp"}));
  // The record points into the local string, which ends with this test.
  g_config.shader = nullptr;
}

}  // namespace
