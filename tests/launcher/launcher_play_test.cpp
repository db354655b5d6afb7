// PLAY in the launcher window under a real X server (each test runs again
// under xvfb-run): the rebuilt program from its home page to the game's
// frames, and a commit that runs on its own thread while the window closes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "launcher_test_util.h"
#include "support/harness.h"
#include "support/launcher_test_host.h"
#include "support/rebuilt_program.h"
#include "support/testdata.h"

namespace {

using launchertest::InChild;
using launchertest::ScopedEnv;

TEST(LauncherPlay, PlayOnTheHomePageRunsTheRememberedRom) {
  REQUIRE_TESTDATA("roms/peterlemon-cpu/CPUADC.sfc");
  REQUIRE_X_SERVER();
  const std::string rom = testdata::Path("roms/peterlemon-cpu/CPUADC.sfc");
  rebuilt::Program program;
  hostenv::WriteFile(program.path("rom.cfg"), rom + "\n");
  const std::string home = program.path("home.png"), shot = program.path("shot.ppm");
  // PLAY sits at the footer bar's right edge - 210 (1100 x 880 window,
  // padding 24, bar row 795.75, 46 high).
  const rebuilt::Result r =
      program.Run({"--launcher"}, {"ZEZ_SCRIPT=wait:3;shot:" + home + ";click:970,818;wait:30", "QUILLFEN_NO_FRAME_SKIP=1",
                                   "SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + program.path("audio.raw"),
                                   "QUILLFEN_RUN_FRAMES=300", "QUILLFEN_SCREENSHOT=" + shot,
                                   "QUILLFEN_SCREENSHOT_FRAME=250"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[dbg] shot -> " + home + " (1100x880)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("launcher: action=0 rom=" + rom + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("exit: RUN_FRAMES reached after 300 frames\n"), std::string::npos) << r.err;

  int w = 0, h = 0;
  std::vector<uint32_t> picture = rebuilt::ReadPpm(shot, &w, &h);
  ASSERT_EQ(w, 256);
  ASSERT_EQ(h, 224);
  ASSERT_TRUE(harness::BootFile(rom));
  harness::RunFrames(300);
  const std::vector<uint32_t> &want = harness::Frame();
  int differing = 0;
  for (size_t i = 0; i < want.size(); i++) differing += picture[i] != (want[i] & 0xffffff);
  EXPECT_EQ(differing, 0) << "pixels that differ from the harness frame";
}

TEST(LauncherPlay, ClosingDuringABackgroundCommitWaitsForItThenQuits) {
  REQUIRE_X_SERVER();
  ScopedEnv audio("SDL_AUDIODRIVER", "dummy"), smoke("ZEZ_SMOKE_FRAMES", "40"),
      frames("QUILLFEN_NO_FRAME_SKIP", "1");
  // The launched ROM is remembered here, not beside the tests.
  launchertest::TempDir dir;
  const std::string sidecar = dir / "rom.cfg";
  InChild([&] {
    std::atomic<bool> release{false};
    launcherhost::StartLabelLog();
    launcherhost::TestHost host;
    host.descriptor.rom_sidecar_name = sidecar.c_str();
    host.mods.async = true;
    host.mods.commit = [&] {
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return 1;
    };
    launcherhost::OnLabel("Closing when preparation finishes.", [&] { release = true; });
    launcherhost::ClickWhenShown({"PLAY"});
    EXPECT_EQ(host.Run(testdata::TestRom("busy").c_str()), 1) << "closed without launching";
    EXPECT_EQ(host.mods.commit_calls, 1);
    EXPECT_TRUE(launcherhost::HasLabel("Preparing your game..."));
    EXPECT_TRUE(launcherhost::HasLabel("Closing when preparation finishes."));
  });
  // In the in-game launcher the commit runs at once when the window closes,
  // and the game resumes.
  ScopedEnv quick("ZEZ_SMOKE_FRAMES", "3");
  InChild([&] {
    launcherhost::TestHost host;
    host.descriptor.rom_sidecar_name = sidecar.c_str();
    host.descriptor.in_game = 1;
    host.mods.async = true;
    host.mods.commit = [] { return 1; };
    EXPECT_EQ(host.Run(testdata::TestRom("busy").c_str()), 0);
    EXPECT_EQ(host.mods.commit_calls, 1);
  });
}

}  // namespace
