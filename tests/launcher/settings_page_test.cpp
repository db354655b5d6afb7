// The settings page in the launcher window under a real X server (each test
// runs again under xvfb-run): the rows of the display, audio and hotkeys
// cards as the label log reads them, values changed by clicking the cards'
// controls and found in config.ini after the launcher closes, and a hotkey
// captured from a key.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "launcher_test_util.h"
#include "support/launcher_test_host.h"
#include "support/rebuilt_program.h"
#include "support/testdata.h"

namespace {

using launchertest::InChild;
using launchertest::ReadFile;
using launchertest::ScopedEnv;
using launchertest::TempDir;
using launchertest::WriteFile;

const char *const kRendererLabels[] = {"SDL", "OpenGL"};
const char *const kRendererIds[] = {"sdl", "opengl"};

// The options this game's host offers the launcher.
void OfferSnesSeed(launcherhost::TestHost &host) {
  host.descriptor.renderer_offered = 1;
  host.descriptor.renderer_labels = kRendererLabels;
  host.descriptor.renderer_ids = kRendererIds;
  host.descriptor.renderer_count = 2;
  host.descriptor.rewind_offered = 0;
  host.descriptor.shader_offered = 0;
  host.descriptor.frame_blend_offered = 1;
  host.descriptor.run_ahead_offered = 1;
  host.descriptor.vsync_offered = 1;
}

// The labels after from and before to (the whole rest without to), drawn at
// the left edge of the first one; tooltips (where the pointer happens to
// rest) are left out.
std::vector<std::string> RowLabels(const std::vector<launcherhost::Label> &all, const std::string &from,
                                   const std::string &to) {
  size_t i = 0;
  while (i < all.size() && all[i].text != from) i++;
  std::vector<std::string> rows;
  float left = -1;
  for (i++; i < all.size() && all[i].text != to; i++) {
    if (left < 0) left = all[i].x;
    if (all[i].x == left && all[i].text.find('\n') == std::string::npos) rows.push_back(all[i].text);
  }
  return rows;
}

// The text of the label drawn right after text.
std::string After(const std::vector<launcherhost::Label> &all, const std::string &text) {
  for (size_t i = 0; i + 1 < all.size(); i++)
    if (all[i].text == text) return all[i + 1].text;
  return "(none)";
}

const std::vector<std::string> kDisplayRows = {"Window scale",   "Renderer", "Fullscreen", "Linear filtering",
                                               "Frame blending", "VSync",    "Run-ahead"};
const std::vector<std::string> kHotkeys = {
    "Fullscreen",  "Reset",       "Pause",       "Pause (dimmed)",  "Fast-forward", "Window bigger",   "Window smaller",
    "Volume up",   "Volume down", "FPS readout", "Toggle renderer", "Rewind",       "Save states menu"};

TEST(SettingsPage, CardsShowThisGamesRowsInOrderInTwoColumnsAndInOne) {
  REQUIRE_X_SERVER();
  TempDir dir;
  const std::string wide = dir / "wide.png", narrow = dir / "narrow.png", config = dir / "config.ini";
  WriteFile(config, "[Graphics]\n");
  ScopedEnv script("ZEZ_SCRIPT", ("view:settings;wait:3;shot:" + wide + ";size:640x880;wait:3;shot:" + narrow +
                                  ";quit")
                                     .c_str()),
      audio("SDL_AUDIODRIVER", "dummy"), home("HOME", dir.path().c_str()), frames("QUILLFEN_NO_FRAME_SKIP", "1");
  const std::string out = InChild([&] {
    launcherhost::StartLabelLog();
    launcherhost::TestHost host(config);
    OfferSnesSeed(host);
    // Out of range in the settings block: previews of their own.
    host.settings.window_scale = 0;
    host.settings.fullscreen = 5;
    EXPECT_EQ(host.Run(), 1);
    const std::vector<launcherhost::Label> all = launcherhost::LastFrameLabels();
    EXPECT_EQ(RowLabels(all, "DISPLAY", "AUDIO"), kDisplayRows);
    EXPECT_EQ(RowLabels(all, "AUDIO", "HOTKEYS"), (std::vector<std::string>{"Sample rate", "Volume"}));
    std::vector<std::string> hotkeys;
    for (const std::string &name : RowLabels(all, "HOTKEYS", "(none)"))
      if (std::find(kHotkeys.begin(), kHotkeys.end(), name) != kHotkeys.end() || name == "Open launcher" ||
          name.rfind("Solar", 0) == 0 || name == "Resume live solar" || name == "Fast-forward toggle")
        hotkeys.push_back(name);
    EXPECT_EQ(hotkeys, kHotkeys);
    EXPECT_EQ(After(all, "VSync"), "On");
    EXPECT_EQ(After(all, "Window scale"), "1x");
    EXPECT_EQ(After(all, "Fullscreen"), "");
  });
  for (const auto &shot : {std::make_pair(wide, 1100), std::make_pair(narrow, 640)}) {
    EXPECT_NE(out.find("[dbg] shot -> " + shot.first), std::string::npos) << out;
    int w = 0, h = 0;
    testdata::ReadPng(shot.first, &w, &h);
    EXPECT_EQ(w, shot.second);
    EXPECT_EQ(h, 880);
  }
}

TEST(SettingsPage, ClickedValuesReachConfigIni) {
  REQUIRE_X_SERVER();
  TempDir dir;
  const std::string config = dir / "config.ini";
  WriteFile(config, "[Graphics]\nVSync = 1\n[Sound]\nAudioFreq = 22050\nVolume = 97\n");
  ScopedEnv script("ZEZ_SCRIPT", "view:settings;wait:90;quit"), audio("SDL_AUDIODRIVER", "dummy"),
      home("HOME", dir.path().c_str()), frames("QUILLFEN_NO_FRAME_SKIP", "1");
  InChild([&] {
    launcherhost::StartLabelLog();
    // VSync's popup lists "Off" after the fullscreen preview.
    launcherhost::ClickWhenShown({"22050 Hz", "+", "On", "Off"});
    launcherhost::TestHost host(config);
    OfferSnesSeed(host);
    host.settings.run_ahead = 1;
    EXPECT_EQ(host.Run(), 1);
    EXPECT_EQ(launcherhost::PendingClicks(), 0);
  });
  const std::string written = ReadFile(config);
  EXPECT_NE(written.find("VSync = 0\n"), std::string::npos) << written;
  EXPECT_NE(written.find("AudioFreq = 32000\n"), std::string::npos) << written;
  EXPECT_NE(written.find("Volume = 100\n"), std::string::npos) << written;
}

TEST(SettingsPage, VolumeStaysAtZeroAndACapturedKeyBindsAHotkey) {
  REQUIRE_X_SERVER();
  TempDir dir;
  const std::string config = dir / "config.ini";
  WriteFile(config, "[Sound]\nVolume = 0\n");
  ScopedEnv script("ZEZ_SCRIPT", "view:settings;wait:30;caphk:2;wait:3;key:F5;wait:30;quit"),
      audio("SDL_AUDIODRIVER", "dummy"), home("HOME", dir.path().c_str()), frames("QUILLFEN_NO_FRAME_SKIP", "1");
  InChild([&] {
    launcherhost::StartLabelLog();
    launcherhost::ClickWhenShown({"-"});
    launcherhost::TestHost host(config);
    OfferSnesSeed(host);
    EXPECT_EQ(host.Run(), 1);
    EXPECT_EQ(launcherhost::PendingClicks(), 0);
    EXPECT_EQ(host.settings.volume, 0);
    // The buttons follow the names, in the same order.
    const std::vector<launcherhost::Label> all = launcherhost::LastFrameLabels();
    size_t last = 0;
    while (last < all.size() && all[last].text != "Save states menu") last++;
    ASSERT_LT(last + 3, all.size());
    EXPECT_EQ(all[last + 3].text, "F5");
  });
  const std::string written = ReadFile(config);
  EXPECT_NE(written.find("Volume = 0\n"), std::string::npos) << written;
  const size_t keymap = written.find("[KeyMap]");
  ASSERT_NE(keymap, std::string::npos) << written;
  EXPECT_NE(written.find("Pause = F5\n", keymap), std::string::npos) << written;
}

}  // namespace
