// The settings page in the launcher window under a real X server (each test
// runs again under xvfb-run): the rows of the display, audio and hotkeys
// cards as the label log reads them, values changed by clicking the cards'
// controls and found in config.ini after the launcher closes, a hotkey
// captured from a key, a hand-edited config.ini read as written, and the
// System card of a console whose descriptor names its BIOS.
#include <sys/stat.h>

#include <SDL2/SDL.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "launcher/launcher_debug.h"
#include "launcher_test_util.h"
#include "support/launcher_test_host.h"
#include "support/rebuilt_program.h"
#include "support/testdata.h"

namespace {

using launchertest::InChild;
using launchertest::ReadFile;
using launchertest::ScopedCwd;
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

// How often a key appears at the start of a line of text.
int KeyLines(const std::string &text, const std::string &key) {
  int n = 0;
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) + 1) {
    if (text.compare(at, key.size() + 1, key + " ") == 0 || text.compare(at, key.size() + 1, key + "=") == 0) n++;
    if (text.find('\n', at) == std::string::npos) break;
  }
  return n;
}

const char kHandEdited[] =
    "[Graphics]\nFullscreen = 1\nWindowScale = 2\nFullscreen = 0\n[Sound]\nAudioFreq = 4000\nVolume = 250\n";

// A number below its range reads as the minimum and one above as the
// maximum: the Sample rate row shows 8000 Hz, and one launcher save later
// each key is in config.ini once, with the value shown. (The same file
// through the program: StartupLauncher in tests/host.)
TEST(SettingsPage, AHandEditedConfigIsReadAsWrittenAndSavedOnce) {
  REQUIRE_X_SERVER();
  TempDir dir;
  const std::string config = dir / "config.ini";
  WriteFile(config, kHandEdited);
  ScopedEnv script("ZEZ_SCRIPT", "view:settings;wait:5;quit"), audio("SDL_AUDIODRIVER", "dummy"),
      home("HOME", dir.path().c_str());
  InChild([&] {
    launcherhost::StartLabelLog();
    launcherhost::TestHost host(config);
    OfferSnesSeed(host);
    EXPECT_EQ(host.Run(), 1);
    const std::vector<launcherhost::Label> all = launcherhost::LastFrameLabels();
    EXPECT_EQ(After(all, "Sample rate"), "8000 Hz");
    EXPECT_EQ(host.settings.audio_freq, 8000);
    EXPECT_EQ(host.settings.volume, 100);
    EXPECT_EQ(host.settings.fullscreen, 0);
  });
  const std::string written = ReadFile(config);
  for (const char *key : {"Fullscreen", "WindowScale", "AudioFreq", "Volume"}) EXPECT_EQ(KeyLines(written, key), 1) << key << "\n" << written;
  EXPECT_NE(written.find("AudioFreq = 8000\n"), std::string::npos) << written;
  EXPECT_NE(written.find("Volume = 100\n"), std::string::npos) << written;
  EXPECT_NE(written.find("Fullscreen = 0\n"), std::string::npos) << written;
}

// ---- A console whose descriptor names its BIOS

// The BIOS check of such a host: a chosen file is usable when it opens; with
// none chosen, the named file is looked for in bios/. The test sets whether
// the check flags what it found, and the status text it gives.
struct BiosCheck {
  bool flag = false;
  std::string text;
};

int CheckBios(void *user, const char *bios_path, const char *, RecompLauncherCBiosResult *out) {
  const BiosCheck *check = static_cast<const BiosCheck *>(user);
  struct stat st;
  out->usable = stat(bios_path && *bios_path ? bios_path : "bios/disksys.rom", &st) == 0;
  out->flag = check->flag;
  snprintf(out->text, sizeof(out->text), "%s", check->text.c_str());
  return 1;
}

void NameTheBios(launcherhost::TestHost &host, BiosCheck *check) {
  host.descriptor.system_name = "NINTENDO ENTERTAINMENT SYSTEM";
  host.descriptor.bios_used = 1;
  host.descriptor.bios_hint = "disksys.rom";
  host.descriptor.bios_verify_cb = CheckBios;
  host.descriptor.bios_user_data = check;
  host.descriptor.sidecars_by_host = 1;
  host.descriptor.shader_offered = 0;  // its row has a Browse and a Clear of its own
}

// The working folder of a test, with a BIOS file the player may choose.
struct BiosFolder {
  TempDir dir;
  ScopedCwd cwd{dir.path()};
  const std::string config = dir / "config.ini", chosen = dir / "mine/disksys.rom";
  BiosFolder() { WriteFile(chosen, "bios"); }
};

// Pixels of the shot near the success and the warning colour in the line
// that starts at the label's place.
void CountLineColours(const std::string &shot, const std::string &label, int *success, int *warning) {
  float x = 0, y = 0;
  ASSERT_TRUE(launcherhost::FindLabel(label, &x, &y)) << label;
  int w = 0, h = 0;
  const std::vector<uint32_t> image = testdata::ReadPng(shot, &w, &h);
  ASSERT_FALSE(image.empty());
  *success = *warning = 0;
  auto near = [](uint32_t rgb, int r, int g, int b) {
    const int dr = (int)(rgb >> 16 & 255) - r, dg = (int)(rgb >> 8 & 255) - g, db = (int)(rgb & 255) - b;
    return dr * dr + dg * dg + db * db < 40 * 40;
  };
  for (int py = (int)y; py < (int)y + 24 && py < h; py++)
    for (int px = (int)x; px < (int)x + 320 && px < w; px++) {
      const uint32_t rgb = image[(size_t)py * w + px];
      *success += near(rgb, 70, 227, 155);
      *warning += near(rgb, 245, 178, 60);
    }
}

// Nothing chosen and none found: "Not selected" and "disksys.rom required";
// Select BIOS... opens the picker titled "Select disksys.rom" and the chosen
// file shows with Clear; once the file lies in bios/, Clear goes back to
// "Found automatically" and "disksys.rom OK" in the success colour.
TEST(SettingsPage, SystemCardOfANamedBiosFollowsTheModel) {
  REQUIRE_X_SERVER();
  BiosFolder folder;
  const TempDir &dir = folder.dir;
  const std::string &config = folder.config, &chosen = folder.chosen, shot = dir / "bios.png";
  // The desktop picker: a zenity that logs its arguments and answers chosen.
  const std::string bin = dir / "bin", calls = dir / "zenity.calls";
  WriteFile(bin + "/zenity", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + calls + "'; done\nprintf '%s\\n' '" +
                                 chosen + "'\n");
  chmod((bin + "/zenity").c_str(), 0755);
  ScopedEnv script("ZEZ_SCRIPT", ("view:settings;wait:60;shot:" + shot + ";quit").c_str()),
      audio("SDL_AUDIODRIVER", "dummy"), home("HOME", dir.path().c_str()), path("PATH", bin.c_str()),
      frames("QUILLFEN_NO_FRAME_SKIP", "1");
  InChild([&] {
    BiosCheck check;
    launcherhost::StartLabelLog();
    bool not_selected = false, required = false, chosen_shown = false, ok_with_path = false;
    launcherhost::OnEachFrame([&](int frame) {
      // The card stands below the audio card, which takes its height in
      // the first frames: the clicks wait for the page to settle.
      if (frame == 10) launcherhost::ClickWhenShown({"Select BIOS...", "Clear"});
      if (launcherhost::HasLabel("Not selected") && !launcherhost::HasLabel("Clear")) {
        not_selected = true;
        required = required || launcherhost::HasLabel("required");
      }
      if (launcherhost::HasLabel("Clear") && !chosen_shown) {
        chosen_shown = !launcherhost::HasLabel("Not selected") && !launcherhost::HasLabel("Found automatically");
        ok_with_path = launcherhost::HasLabel("OK");
        // The player puts the file in bios/ before clearing the choice.
        WriteFile(dir / "bios/disksys.rom", "bios");
      }
    });
    launcherhost::TestHost host(config);
    NameTheBios(host, &check);
    EXPECT_EQ(host.Run(), 1);
    launcherhost::OnEachFrame({});
    EXPECT_EQ(launcherhost::PendingClicks(), 0);
    EXPECT_TRUE(not_selected);
    EXPECT_TRUE(required) << "disksys.rom required";
    EXPECT_TRUE(chosen_shown) << "the chosen file with Clear";
    EXPECT_TRUE(ok_with_path);
    EXPECT_TRUE(launcherhost::HasLabel("SYSTEM"));
    EXPECT_TRUE(launcherhost::HasLabel("Found automatically"));
    EXPECT_TRUE(launcherhost::HasLabel("OK"));
    EXPECT_FALSE(launcherhost::HasLabel("Clear"));
    EXPECT_FALSE(launcherhost::HasLabel("OpenBIOS"));
    EXPECT_FALSE(launcherhost::HasLabel("Browse"));
    EXPECT_STREQ(host.settings.bios_path, "");
    int success = 0, warning = 0;
    CountLineColours(shot, "OK", &success, &warning);
    EXPECT_GT(success, 10);
    EXPECT_EQ(warning, 0);
  });
  const std::string picker = ReadFile(calls);
  EXPECT_NE(picker.find("--title=Select disksys.rom\n"), std::string::npos) << picker;
}

// A chosen BIOS the model flags as usable but not right: its status text in
// the warning colour, and Clear's tooltip when the pointer rests on it.
TEST(SettingsPage, SystemCardShowsAFlaggedBiosInTheWarningColour) {
  REQUIRE_X_SERVER();
  BiosFolder folder;
  const TempDir &dir = folder.dir;
  const std::string &config = folder.config, &chosen = folder.chosen, shot = dir / "flag.png";
  ScopedEnv script("ZEZ_SCRIPT", ("view:settings;wait:30;shot:" + shot + ";quit").c_str()),
      audio("SDL_AUDIODRIVER", "dummy"), home("HOME", dir.path().c_str()), frames("QUILLFEN_NO_FRAME_SKIP", "1");
  InChild([&] {
    BiosCheck check;
    check.flag = true;
    check.text = "disksys.rom is a modified dump";
    launcherhost::StartLabelLog();
    bool tip = false;
    launcherhost::OnEachFrame([&](int frame) {
      float x = 0, y = 0;
      if (frame == 10 && launcherhost::FindLabel("Clear", &x, &y))
        launcher_debug_pointer(SDL_GL_GetCurrentWindow(), (int)x + 8, (int)y + 8, 0);
      tip = tip || launcherhost::HasLabel("Forget this file and look for %s automatically (beside the game, then in "
                                          "bios/).");
    });
    launcherhost::TestHost host(config);
    NameTheBios(host, &check);
    snprintf(host.settings.bios_path, sizeof(host.settings.bios_path), "%s", chosen.c_str());
    EXPECT_EQ(host.Run(), 1);
    launcherhost::OnEachFrame({});
    EXPECT_TRUE(tip) << "Clear's tooltip";
    EXPECT_FALSE(launcherhost::HasLabel("Found automatically"));
    EXPECT_FALSE(launcherhost::HasLabel("Not selected"));
    EXPECT_STREQ(host.settings.bios_path, chosen.c_str());
    int success = 0, warning = 0;
    CountLineColours(shot, check.text, &success, &warning);
    EXPECT_GT(warning, 10);
    EXPECT_EQ(success, 0);
  });
}

}  // namespace
