// The launcher's own rows of config.ini: what is read into the settings
// block, what is written back after a change, and that every other line of
// the file stays as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "launcher/launcher_settings.h"
#include "launcher_test_util.h"

namespace {

using launchertest::ReadFile;
using launchertest::TempDir;
using launchertest::WriteFile;

// Keeps the path text and the descriptor that points into it together. A copied Descriptor would
// still point at the text of the first one, so the tests build each one in place. The default
// system name matches the profile the rows belong to; a test passes another name to see the rows
// ignored.
struct Descriptor {
  std::string path;
  RecompLauncherCDescriptor d{};
  explicit Descriptor(const std::string &p, const char *system = "SUPER NINTENDO") : path(p) {
    d.config_path = path.c_str();
    d.system_name = system;
    // The other offers stay 0 from the braces above; the test over all number rows switches on the
    // three it needs.
    d.vsync_offered = d.shader_offered = d.rewind_offered = d.aspect_offered = 1;
  }
};

TEST(LauncherSettingsRows, LoadTakesValidValuesOnly) {
  TempDir dir;
  const std::string path = dir / "config.ini";
  // A null text stands for the overlong shader line, which is built at run time, and a null setup
  // leaves the descriptor as it is. The check sees the settings after the load.
  struct Case {
    const char *name, *text;
    std::function<void(RecompLauncherCDescriptor &)> setup;
    std::function<bool(const RecompLauncherCSettings &)> check;
  };
  // With its closing zero this is 513 bytes, more than the field takes, so the old path has to
  // survive whole and not be replaced by a cut one.
  const std::string long_shader(512, 'x');
  // Several checks expect a starting value set in the loop below (scale 1, volume 77, depth 9,
  // shader "old"): there the load must leave the field alone. "Volume = 50abc" has to keep 77,
  // while "Volume = 101" is a proper number and becomes 100.
  const Case kCases[] = {
      {"section and key ignore case", "[graphics]\nwindowscale = 3\n", nullptr,
       [](const RecompLauncherCSettings &s) { return s.window_scale == 3; }},
      {"vsync false is off", "[Graphics]\nVSync = false\n", nullptr,
       [](const RecompLauncherCSettings &s) { return s.vsync == 2; }},
      {"square pixels", "[Graphics]\nDisplayAspect = SquarePixels\n", nullptr,
       [](const RecompLauncherCSettings &s) { return s.display_aspect == 1; }},
      // A hand-edited number beyond the bounds means the nearest value.
      {"volume above the bounds", "[Sound]\nVolume = 101\n", nullptr,
       [](const RecompLauncherCSettings &s) { return s.volume == 100; }},
      {"fullscreen below the bounds", "[Graphics]\nFullscreen = -5\n", nullptr,
       [](const RecompLauncherCSettings &s) { return s.fullscreen == 0; }},
      {"window scale beyond a long", "[Graphics]\nWindowScale = 99999999999999999999999\n", nullptr,
       [](const RecompLauncherCSettings &s) { return s.window_scale == 8; }},
      {"0 of a row from 1 is the host's default, not a number to clamp", "[Rewind]\nDepth = 0\n", nullptr,
       [](const RecompLauncherCSettings &s) { return s.rewind_depth == 9; }},
      {"of two copies the last one counts", "[Graphics]\nWindowScale = 2\nWindowScale = 4\n", nullptr,
       [](const RecompLauncherCSettings &s) { return s.window_scale == 4; }},
      // As for the host, which reads its own value from that last copy.
      {"a last copy of the wrong form leaves the field", "[Sound]\nVolume = 50\nVolume = 60abc\n", nullptr,
       [](const RecompLauncherCSettings &s) { return s.volume == 77; }},
      {"volume with letters", "[Sound]\nVolume = 50abc\n", nullptr,
       [](const RecompLauncherCSettings &s) { return s.volume == 77; }},
      {"volume with a comment", "[Sound]\nVolume = 50 ; loud\n", nullptr,
       [](const RecompLauncherCSettings &s) { return s.volume == 50; }},
      {"shader keeps its hash", "[Graphics]\nShader = shaders/crt#2.glslp\n", nullptr,
       [](const RecompLauncherCSettings &s) { return std::string(s.shader_path) == "shaders/crt#2.glslp"; }},
      {"shader too long", nullptr, nullptr,
       [](const RecompLauncherCSettings &s) { return std::string(s.shader_path) == "old"; }},
      {"rewind not offered", "[Rewind]\nDepth = 300\n",
       [](RecompLauncherCDescriptor &d) { d.rewind_offered = 0; },
       [](const RecompLauncherCSettings &s) { return s.rewind_depth == 9; }},
      {"rewind offered", "[Rewind]\nDepth = 300\n", nullptr,
       [](const RecompLauncherCSettings &s) { return s.rewind_depth == 300; }},
      {"SNES is not the profile", "[graphics]\nwindowscale = 3\n",
       [](RecompLauncherCDescriptor &d) { d.system_name = "SNES"; },
       [](const RecompLauncherCSettings &s) { return s.window_scale == 1; }},
      {"Super Nintendo is", "[graphics]\nwindowscale = 3\n",
       [](RecompLauncherCDescriptor &d) { d.system_name = "Super Nintendo"; },
       [](const RecompLauncherCSettings &s) { return s.window_scale == 3; }},
      {"keys outside a section", "windowscale = 3\n", nullptr,
       [](const RecompLauncherCSettings &s) { return s.window_scale == 1; }},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.text ? c.text : "[Graphics]\nShader = " + long_shader + "\n");
    Descriptor d(path);
    // The setup must run before the load, which reads the offers and the system name from the
    // descriptor.
    if (c.setup) c.setup(d.d);
    // These starting values differ from the ones in the files, so a field that was skipped can be
    // told from one that was read.
    RecompLauncherCSettings s{};
    s.window_scale = 1;
    s.volume = 77;
    s.rewind_depth = 9;
    snprintf(s.shader_path, sizeof(s.shader_path), "old");
    launcher_settings_load(&s, &d.d);
    EXPECT_TRUE(c.check(s));
  }
}

TEST(LauncherSettingsRows, SaveWritesChangedRowsAndKeepsEveryOtherLine) {
  TempDir dir;
  const std::string path = dir / "config.ini";
  // Mixes rows the launcher owns with comments, a blank line, unknown keys and a row that is not
  // offered, so that a save which touches too much shows in the comparison.
  const std::string original =
      "; my settings\n[Graphics]\nWindowScale = 2   # two\nVSync = 1\nCustom = keep me\n\n[Rewind]\nDepth = 50\n"
      "[Controller]\nSourceP1 = 2\n[GamepadMap]\nEnableGamepad1 = true\nOther = x\n";
  WriteFile(path, original);
  Descriptor d(path);
  // Switched off before the load, so the Depth of 50 is not taken over and the 300 set below must
  // not reach the file.
  d.d.rewind_offered = 0;
  RecompLauncherCSettings base{};
  // The base is the state as loaded; a save compares the current settings with it to find the
  // changed rows.
  launcher_settings_load(&base, &d.d);
  ASSERT_EQ(base.window_scale, 2);
  ASSERT_EQ(base.player_source[0], 2);
  RecompLauncherCSettings cur = base;
  cur.vsync = 2;             // written "0"
  cur.player_source[0] = 0;  // SourceP1 = 0 and EnableGamepad1 = false
  cur.rewind_depth = 300;    // not offered: not written
  cur.volume = 250;          // out of bounds: not written
  launcher_settings_save(&cur, &base, &d.d);
  const std::string now = ReadFile(path);
  // Three lines differ from the original: VSync from 1 to 0, SourceP1 from 2 to 0 and
  // EnableGamepad1 from true to false. WindowScale did not change and keeps its comment, and no
  // [Sound] section appears for the refused volume.
  EXPECT_EQ(now,
            "; my settings\n[Graphics]\nWindowScale = 2   # two\nVSync = 0\nCustom = keep me\n\n[Rewind]\nDepth = 50\n"
            "[Controller]\nSourceP1 = 0\n[GamepadMap]\nEnableGamepad1 = false\nOther = x\n");
  // Nothing changed: nothing written.
  launcher_settings_save(&cur, &cur, &d.d);
  EXPECT_EQ(ReadFile(path), now);
  // Another profile writes nothing.
  Descriptor snes(path, "SNES");
  // Makes the two blocks differ, so there is something to save and only the system name can hold
  // it back.
  base.vsync = 3;
  launcher_settings_save(&base, &cur, &snes.d);
  EXPECT_EQ(ReadFile(path), now);
  // The changed value reads back.
  RecompLauncherCSettings again{};
  // The new block starts at vsync 0, so the 2 must come from the file, where off is written as
  // "0".
  launcher_settings_load(&again, &d.d);
  EXPECT_EQ(again.vsync, 2);
  EXPECT_EQ(again.player_source[0], 0);
}

// A hand-edited file: a key set twice and numbers beyond their bounds. A
// save with nothing changed leaves each key once, within its bounds, and
// every other line as it was.
TEST(LauncherSettingsRows, SaveLeavesEachKeyOnceWithinItsBounds) {
  TempDir dir;
  const std::string path = dir / "config.ini";
  // Each case gives the file before and after a load and a save. A mended line is written anew
  // without its trailing comment ("Volume = 400 ; loud" becomes "Volume = 100"), while a line
  // within bounds keeps it. A WindowScale of 0 is the host's default and is not raised to 1.
  const struct {
    const char *name, *text, *written;
  } kCases[] = {
      // The copy read (the last) keeps its place; the others go.
      {"two copies of a key", "[Graphics]\nWindowScale = 2\n# note\nWindowScale = 4\nVSync = 1\n",
       "[Graphics]\n# note\nWindowScale = 4\nVSync = 1\n"},
      {"a copy in a repeated section", "[Sound]\nVolume = 20\n[Graphics]\n[Sound]\nVolume = 30\nMute = 1\n",
       "[Sound]\n[Graphics]\n[Sound]\nVolume = 30\nMute = 1\n"},
      {"numbers beyond the bounds", "[Graphics]\nFullscreen = -5\n[Sound]\nVolume = 400 ; loud\n",
       "[Graphics]\nFullscreen = 0\n[Sound]\nVolume = 100\n"},
      {"a text row set twice", "[Graphics]\nShader = a.glslp\nShader = b.glslp\n", "[Graphics]\nShader = b.glslp\n"},
      {"nothing to mend", "[Graphics]\nWindowScale = 0\nFullscreen = 2 # full\nVolume = 100\n",
       "[Graphics]\nWindowScale = 0\nFullscreen = 2 # full\nVolume = 100\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    WriteFile(path, c.text);
    Descriptor d(path);
    RecompLauncherCSettings base{};
    launcher_settings_load(&base, &d.d);
    // An exact copy, so any difference in the file comes from the mending and not from a changed
    // setting.
    const RecompLauncherCSettings cur = base;
    launcher_settings_save(&cur, &base, &d.d);
    EXPECT_EQ(ReadFile(path), c.written);
  }
}

// Every number row of config.ini the launcher reads, through a load and a
// save: a whole number below a clamped row's range reads as its minimum, one
// above as its maximum, and the save writes that bound back; a value of
// another form, an empty one, a 0 that means the host's default and a
// boolean out of 0..1 are left as they were, their lines too. A second load
// reads what the save wrote.
TEST(LauncherSettingsRows, EveryNumberRowTakesTheBoundItCrosses) {
  // One line of the file and the field it fills. The bounds repeat the launcher's own, so a range
  // changed there has to be changed here too.
  struct Row {
    const char *section, *key;
    // Null for the rows of a seat, whose values lie in arrays; the index then names the element.
    int32_t RecompLauncherCSettings::*field;
    int32_t index;  // of a seat's row; -1 for the others
    int lo, hi;
    bool clamped;       // booleans are not
    bool zero_default;  // 0 means the host's default
  };
  const Row kRows[] = {
      {"Graphics", "WindowScale", &RecompLauncherCSettings::window_scale, -1, 1, 8, true, true},
      {"Graphics", "Fullscreen", &RecompLauncherCSettings::fullscreen, -1, 0, 2, true, false},
      {"Graphics", "IgnoreAspectRatio", &RecompLauncherCSettings::ignore_aspect, -1, 0, 1, false, false},
      {"Graphics", "LinearFiltering", &RecompLauncherCSettings::linear_filter, -1, 0, 1, false, false},
      {"Graphics", "FrameBlend", &RecompLauncherCSettings::frame_blend, -1, 0, 1, false, false},
      {"Sound", "EnableAudio", &RecompLauncherCSettings::audio_enabled, -1, 0, 1, false, false},
      {"Sound", "AudioFreq", &RecompLauncherCSettings::audio_freq, -1, 8000, 96000, true, false},
      {"Sound", "Volume", &RecompLauncherCSettings::volume, -1, 0, 100, true, false},
      {"Sound", "Msu1Enabled", &RecompLauncherCSettings::msu1_enabled, -1, 0, 1, false, false},
      {"General", "SkipLauncher", &RecompLauncherCSettings::skip_launcher, -1, 0, 1, false, false},
      {"General", "RunAhead", &RecompLauncherCSettings::run_ahead, -1, 0, 4, true, false},
      {"Rewind", "Enabled", &RecompLauncherCSettings::rewind_enabled, -1, 0, 1, false, false},
      {"Rewind", "Depth", &RecompLauncherCSettings::rewind_depth, -1, 1, 600, true, true},
      {"Rewind", "Interval", &RecompLauncherCSettings::rewind_interval, -1, 1, 60, true, true},
      {"Controller", "SourceP1", nullptr, 0, 0, 2, true, false},
      {"Controller", "SourceP2", nullptr, 1, 0, 2, true, false},
      {"GamepadMap", "Deadzone", nullptr, 0, 0, 100, true, false},
      {"GamepadMap", "DeadzoneP2", nullptr, 1, 0, 100, true, false},
  };
  // Lies outside the range of every row, whose values run from 0 to 96000, so a field that still
  // holds it was not written by the load.
  constexpr int32_t kOld = -7777;
  // Returns a reference, so the same lambda sets the marker and reads the result.
  auto field = [](RecompLauncherCSettings &s, const Row &r) -> int32_t & {
    if (r.field) return s.*r.field;
    // Reached only by the seat rows: a key that starts with "Source" means the source array, the
    // other two keys the dead zones.
    return std::string(r.key).rfind("Source", 0) == 0 ? s.player_source[r.index] : s.player_deadzone[r.index];
  };
  TempDir dir;
  const std::string path = dir / "config.ini";
  for (const Row &r : kRows) {
    const long lo = r.lo, hi = r.hi;
    struct Value {
      std::string text;
      int32_t want;  // kOld: left as it was
      bool mended;   // the save writes want in its place
    };
    // Builds the case for a number outside the range. Volume 101 crosses a clamped bound, so 100
    // is wanted and written back; EnableAudio 2 belongs to a boolean, so the field keeps kOld and
    // the line stays.
    auto bound = [&](const std::string &text, int32_t b, bool crossed) {
      return crossed ? Value{text, b, true} : Value{text, kOld, false};
    };
    // Both bounds, then values just past, far past and too long for any integer type, then forms
    // that are no number. For a row where 0 means the default, one below the minimum of 1 is that
    // 0, so it is not clamped, while 1 - 1000 = -999 still is. "100x" must not pass as 100, but a
    // comment after a number is allowed.
    std::vector<Value> values = {
        {std::to_string(lo), r.lo, false},
        {std::to_string(hi), r.hi, false},
        bound(std::to_string(lo - 1), r.lo, r.clamped && !(r.zero_default && lo - 1 == 0)),
        bound(std::to_string(lo - 1000), r.lo, r.clamped),
        bound(std::to_string(hi + 1), r.hi, r.clamped),
        bound(std::to_string(hi * 10), r.hi, r.clamped),
        bound("-99999999999999999999", r.lo, r.clamped),
        bound("99999999999999999999", r.hi, r.clamped),
        {"", kOld, false},
        {"twelve", kOld, false},
        {std::to_string(hi) + "x", kOld, false},
        {std::to_string(lo) + " ; note", r.lo, false},
    };
    // Such rows start at 1, so 0 is below the range and still must be left alone, in the field and
    // in the file.
    if (r.zero_default) values.push_back({"0", kOld, false});
    for (const Value &v : values) {
      const std::string line = std::string(r.key) + " = " + v.text;
      SCOPED_TRACE(std::string("[") + r.section + "] " + line);
      // The lines around the tested one show whether the save leaves its neighbours alone.
      const std::string text = std::string("# mine\n[") + r.section + "]\n" + line + "\nOther = 1\n";
      WriteFile(path, text);
      Descriptor d(path);
      // Without these offers the FrameBlend, Msu1Enabled and RunAhead rows would not take part.
      d.d.frame_blend_offered = d.d.msu1_offered = d.d.run_ahead_offered = 1;
      RecompLauncherCSettings base{};
      // Marks the fields of all rows, not only the tested one, so the block holds no zero that
      // could pass for a value read from the file.
      for (const Row &other : kRows) field(base, other) = kOld;
      launcher_settings_load(&base, &d.d);
      EXPECT_EQ(field(base, r), v.want);
      // Nothing has changed since the load, so the save may write only to mend a value.
      const RecompLauncherCSettings cur = base;
      launcher_settings_save(&cur, &base, &d.d);
      const std::string written = ReadFile(path);
      if (!v.mended) {
        EXPECT_EQ(written, text) << "nothing to mend";
      } else {
        // The whole file is compared: the bound replaces the number and all else stays. For
        // "Volume = 1000" the line becomes "Volume = 100".
        EXPECT_EQ(written, std::string("# mine\n[") + r.section + "]\n" + r.key + " = " + std::to_string(v.want) +
                               "\nOther = 1\n");
      }
      // A fresh block, marked again, so the second result can come only from the file. A mended
      // value now lies within its bounds and reads as the same number; a line left alone gives the
      // same answer as before.
      RecompLauncherCSettings again{};
      for (const Row &other : kRows) field(again, other) = kOld;
      launcher_settings_load(&again, &d.d);
      EXPECT_EQ(field(again, r), v.want) << "read again";
    }
  }
}

}  // namespace
