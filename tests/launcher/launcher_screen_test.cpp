// The launcher window under a real X server (each test runs again under
// xvfb-run): one run through the test host and through the program, the
// smoke limit, the boot-timing marks, the rows saved on quit and the
// remembered window size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher_test_util.h"
#include "support/launcher_test_host.h"
#include "support/rebuilt_program.h"
#include "support/testdata.h"
#include "support/test_paths.h"

namespace {

using launchertest::InChild;
using launchertest::ReadFile;
using launchertest::ScopedEnv;
using launchertest::TempDir;
using launchertest::WriteFile;

// Looked up in the label log by the first test, as proof that the settings page was really drawn.
const char kSavedNote[] = "Changes are saved when you press Play or close the launcher.";

// The default background (10,13,22), darkened at most by the scanlines.
void ExpectBackground(uint32_t rgb) {
  // Each channel may lie one step above its value, and below it down to 0.82 of it less one for
  // rounding. Red 10 gives 8.2, cut to 8, so 7 to 11 passes; green passes from 9 to 14 and blue
  // from 17 to 23.
  const int want[3] = {10, 13, 22};
  // The pixel is packed as 0xRRGGBB, so red sits in the top of the three bytes.
  const int got[3] = {(int)(rgb >> 16 & 255), (int)(rgb >> 8 & 255), (int)(rgb & 255)};
  for (int i = 0; i < 3; i++) {
    EXPECT_LE(got[i], want[i] + 1) << "channel " << i << " of " << std::hex << rgb;
    EXPECT_GE(got[i], (int)(want[i] * 0.82f) - 1) << "channel " << i << " of " << std::hex << rgb;
  }
}

// Checks the log first, then the picture itself. The scripts of both callers hold exactly four
// commands (view, wait, shot, quit); a script of another length fails the first line here. The
// asserts on the size also guard the pixel index below, since a failed one returns from this
// helper.
void ExpectShot(const std::string &out, const std::string &shot) {
  EXPECT_NE(out.find("[dbg] script: 4 commands"), std::string::npos) << out;
  EXPECT_NE(out.find("[dbg] shot -> " + shot + " (1100x880)"), std::string::npos) << out;
  int w = 0, h = 0;
  std::vector<uint32_t> image = testdata::ReadPng(shot, &w, &h);
  ASSERT_EQ(w, 1100);
  ASSERT_EQ(h, 880);
  // First pixel of the bottom row, index 879 * 1100 = 966900, where plain background is expected.
  ExpectBackground(image[(size_t)(h - 1) * w]);
}

TEST(LauncherScreen, TestHostShowsTheSettingsPageAndTakesAShot) {
  REQUIRE_X_SERVER();
  TempDir dir;
  const std::string shot = dir / "s.png", config = dir / "cfg/config.ini";
  // A scale of 3 has to turn up in host.settings after the run, which shows that the file was
  // read.
  WriteFile(config, "[Graphics]\nWindowScale = 3\n");
  // One unknown dimension: the default size.
  WriteFile(dir / "cfg/launcher-window.ini", "logical_width=1200\nlogical_height=abc\n");
  // Set before the child starts, so that the launcher finds the script, the silent audio driver
  // and the temporary home when it opens.
  ScopedEnv script("ZEZ_SCRIPT", ("view:settings;wait:2;shot:" + shot + ";quit").c_str()),
      audio("SDL_AUDIODRIVER", "dummy"), home("HOME", dir.path().c_str());
  // The host lives only inside the child, so its settings and labels are checked there; what the
  // child printed comes back as text for ExpectShot.
  const std::string out = InChild([&] {
    launcherhost::StartLabelLog();
    launcherhost::TestHost host(config);
    EXPECT_EQ(host.Run(), 1);
    EXPECT_TRUE(launcherhost::HasLabel(kSavedNote));
    EXPECT_TRUE(launcherhost::HasLabel("< Back"));
    EXPECT_EQ(host.settings.window_scale, 3);
  });
  ExpectShot(out, shot);
  // The window closed at its size: remembered.
  EXPECT_EQ(ReadFile(dir / "cfg/launcher-window.ini"),
            "# Launcher dimensions in logical UI units.\nlogical_width=1100\nlogical_height=880\n");
}

TEST(LauncherScreen, ProgramOpensTheLauncherAndEndsWhenThePlayerQuits) {
  REQUIRE_X_SERVER();
  rebuilt::Program program(test_paths::kSetupProgram);
  const std::string shot = program.path("s.png");
  const rebuilt::Result r = program.Run(
      {"--launcher"}, {"ZEZ_SCRIPT=view:settings;wait:2;shot:" + shot + ";quit", "SDL_AUDIODRIVER=dummy"});
  // The status means something only if the process exited by itself, so both are required.
  EXPECT_TRUE(r.exited && r.status == 0) << r.status << "\n" << r.err;
  EXPECT_NE(r.err.find("exit: player quit from the launcher"), std::string::npos) << r.err;
  ExpectShot(r.err, shot);
}

TEST(LauncherScreen, SmokeLimitQuitsAndBootTimingMarksEachStep) {
  REQUIRE_X_SERVER();
  // The vectors are compared whole, so a mark that is missing, repeated or out of order fails the
  // test.
  const std::vector<std::string> kMarks = {
      "rui:run_window:enter",  "rui:platform_open:begin", "rui:platform_open:window+gl_ready",
      "rui:model+binds_ready", "rui:backend_run:begin",   "rui:imgui_gl_ready",
      "rui:textures_loaded",   "rui:fonts_built",         "rui:first_swap",
      "rui:action_requested",  "rui:input_closed",        "rui:backend_closed",
      "rui:platform_closed"};
  // Both cases set ZEZ_BOOT_TIMING to 1. With no PSX value that switches the marks on; a PSX value
  // of "0" outranks it and none are printed.
  struct Case {
    const char *psx;
    bool marks;
  } const kCases[] = {{nullptr, true}, {"0", false}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.psx ? c.psx : "-");
    // No script is set here, so the limit of 3 frames is what ends the run.
    ScopedEnv smoke("ZEZ_SMOKE_FRAMES", "3"), timing("ZEZ_BOOT_TIMING", "1"),
        psx("PSX_LAUNCHER_BOOT_TIMING", c.psx), audio("SDL_AUDIODRIVER", "dummy");
    const std::string out = InChild([&] {
      launcherhost::StartLabelLog();
      launcherhost::TestHost host;
      EXPECT_EQ(host.Run(), 1);
    });
    std::vector<std::string> marks;
    for (size_t at = out.find("[boot-timing] "); at != std::string::npos; at = out.find("[boot-timing] ", at + 1)) {
      const std::string line = out.substr(at, out.find('\n', at) - at);
      // The label is what follows the last double space of the line.
      marks.push_back(line.substr(line.rfind("  ") + 2));
    }
    EXPECT_EQ(marks, c.marks ? kMarks : std::vector<std::string>{}) << out;
  }
}

TEST(LauncherScreen, QuitSavesTheChangedRowsAndKeepsEveryOtherLine) {
  REQUIRE_X_SERVER();
  TempDir dir;
  const std::string config = dir / "config.ini";
  WriteFile(config, "# mine\n[Sound]\nVolume = 40\n\n[Other]\nx = 1 ; kept\n");
  WriteFile(dir / "launcher-window.ini", "logical_width=900\nlogical_height=700\n");
  // The wait of 60 gives the two queued clicks time before the window shrinks to 900x150, the size
  // it then closes at.
  ScopedEnv script("ZEZ_SCRIPT", "view:settings;wait:60;size:900x150;wait:2;quit"),
      audio("SDL_AUDIODRIVER", "dummy");
  InChild([&] {
    launcherhost::StartLabelLog();
    // The button is queued twice, and PendingClicks() must be 0 afterwards, so both presses have
    // to be used up before the quit.
    launcherhost::ClickWhenShown({"Restore Defaults", "Restore Defaults"});
    launcherhost::TestHost host(config);
    // Set on purpose, so that the check after Run() can tell that a quit clears it.
    host.settings.netplay_launch.valid = 1;
    EXPECT_EQ(host.Run(), 1);
    EXPECT_EQ(launcherhost::PendingClicks(), 0);
    EXPECT_EQ(host.settings.volume, 100);
    EXPECT_EQ(host.settings.netplay_launch.valid, 0);
  });
  // The volume goes from 40 to the default 100; the comment, the blank line and the foreign
  // section stay byte for byte.
  EXPECT_EQ(ReadFile(config), "# mine\n[Sound]\nVolume = 100\n\n[Other]\nx = 1 ; kept\n");
  // Closed 150 high: the remembered size stays.
  EXPECT_EQ(ReadFile(dir / "launcher-window.ini"), "logical_width=900\nlogical_height=700\n");
}

}  // namespace
