// The launcher's own rows of config.ini: what is read into the settings
// block, what is written back after a change, and that every other line of
// the file stays as it was.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "launcher/launcher_settings.h"
#include "launcher_test_util.h"

namespace {

using launchertest::ReadFile;
using launchertest::TempDir;
using launchertest::WriteFile;

struct Descriptor {
  std::string path;
  RecompLauncherCDescriptor d{};
  explicit Descriptor(const std::string &p, const char *system = "SUPER NINTENDO") : path(p) {
    d.config_path = path.c_str();
    d.system_name = system;
    d.vsync_offered = d.shader_offered = d.rewind_offered = d.aspect_offered = 1;
  }
};

TEST(LauncherSettingsRows, LoadTakesValidValuesOnly) {
  TempDir dir;
  const std::string path = dir / "config.ini";
  struct Case {
    const char *name, *text;
    std::function<void(RecompLauncherCDescriptor &)> setup;
    std::function<bool(const RecompLauncherCSettings &)> check;
  };
  const std::string long_shader(512, 'x');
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
    if (c.setup) c.setup(d.d);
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
  const std::string original =
      "; my settings\n[Graphics]\nWindowScale = 2   # two\nVSync = 1\nCustom = keep me\n\n[Rewind]\nDepth = 50\n"
      "[Controller]\nSourceP1 = 2\n[GamepadMap]\nEnableGamepad1 = true\nOther = x\n";
  WriteFile(path, original);
  Descriptor d(path);
  d.d.rewind_offered = 0;
  RecompLauncherCSettings base{};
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
  EXPECT_EQ(now,
            "; my settings\n[Graphics]\nWindowScale = 2   # two\nVSync = 0\nCustom = keep me\n\n[Rewind]\nDepth = 50\n"
            "[Controller]\nSourceP1 = 0\n[GamepadMap]\nEnableGamepad1 = false\nOther = x\n");
  // Nothing changed: nothing written.
  launcher_settings_save(&cur, &cur, &d.d);
  EXPECT_EQ(ReadFile(path), now);
  // Another profile writes nothing.
  Descriptor snes(path, "SNES");
  base.vsync = 3;
  launcher_settings_save(&base, &cur, &snes.d);
  EXPECT_EQ(ReadFile(path), now);
  // The changed value reads back.
  RecompLauncherCSettings again{};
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
  const struct {
    const char *name, *text, *written;
  } kCases[] = {
      {"two copies of a key", "[Graphics]\nWindowScale = 2\n# note\nWindowScale = 4\nVSync = 1\n",
       "[Graphics]\nWindowScale = 4\n# note\nVSync = 1\n"},
      {"a copy in a repeated section", "[Sound]\nVolume = 20\n[Graphics]\n[Sound]\nVolume = 30\nMute = 1\n",
       "[Sound]\nVolume = 30\n[Graphics]\n[Sound]\nMute = 1\n"},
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
    const RecompLauncherCSettings cur = base;
    launcher_settings_save(&cur, &base, &d.d);
    EXPECT_EQ(ReadFile(path), c.written);
  }
}

}  // namespace
