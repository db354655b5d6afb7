// The start-up launcher's results, through the test host's scripted
// launcher stand-in (support/launcher_standin.cpp), and the rebuilt
// program with its launcher window.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/rebuilt_program.h"
#include "support/testdata.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Runs without DISPLAY, so that nothing can open a window or a message box.
rebuilt::Result RunHeadless(rebuilt::Program &program, const std::vector<std::string> &env,
                            const std::vector<std::string> &args = {}) {
  std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  rebuilt::Result r = program.Run(args, env);
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  return r;
}

TEST(StartupLauncher, ResultsWithoutAWindow) {
  struct Case {
    const char *name;
    std::vector<std::string> env;
    int status;
    std::string expected;
  };
  const Case kCases[] = {
      {"launch without a ROM path",
       {"QUILLFEN_TEST_LAUNCHER_RESULT=0"},
       1,
       "launcher: LAUNCH returned without a ROM path; refusing to fall back to a file picker\n"},
      {"closed", {"QUILLFEN_TEST_LAUNCHER_RESULT=1"}, 0, "exit: player quit from the launcher\n"},
      {"no window",
       {"QUILLFEN_TEST_LAUNCHER_RESULT=2"},
       1,
       "Error: The launcher window could not open. It needs OpenGL 3.0 or newer, which this computer's graphics "
       "driver usually lacks when this happens.\n\nInstall or update the graphics card driver"},
  };
  for (const Case &c : kCases) {
    rebuilt::Program program(test_paths::kTesthostProgram);
    rebuilt::Result r = RunHeadless(program, c.env);
    ASSERT_TRUE(r.exited) << c.name << "\n" << r.err;
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_TRUE(Has(r.out + r.err, c.expected)) << c.name << "\n" << r.out << r.err;
    EXPECT_TRUE(Has(r.err, "launcher stand-in: provider=.snesmod|Quillfen mod package (.snesmod)\n"))
        << c.name << "\n" << r.err;
    EXPECT_FALSE(fs::exists(program.path("rom.cfg"))) << c.name;
    EXPECT_FALSE(Has(r.err, "SDL init ok")) << c.name;
  }
}

TEST(StartupLauncher, TheCommitRewritesTheSettingsAndKeepsOtherLines) {
  rebuilt::Program program(test_paths::kTesthostProgram);
  program.WriteConfig("[Graphics]\nVSync = 0\nMine = yes\n[GamepadMap]\nGamepadDeadzone = 3277\n");
  rebuilt::Result r = RunHeadless(
      program, {"QUILLFEN_TEST_LAUNCHER_RESULT=1", "QUILLFEN_TEST_LAUNCHER_EDIT=vsync=3,deadzone=30,audio=0"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_TRUE(Has(r.err, "launcher stand-in: vsync=2 deadzone=10 ")) << r.err;
  std::string config = hostenv::ReadFile(program.path("config.ini"));
  EXPECT_TRUE(Has(config, "[Graphics]\nVSync = adaptive\nMine = yes\n")) << config;
  EXPECT_TRUE(Has(config, "GamepadDeadzone = 9830\n")) << config;
}

TEST(StartupLauncher, WithoutAStartedModRuntimeTheLauncherGetsNoProvider) {
  rebuilt::Program program(test_paths::kTesthostProgram);
  hostenv::WriteFile(program.path("mods"), "not a folder");
  rebuilt::Result r = RunHeadless(program, {"QUILLFEN_TEST_LAUNCHER_RESULT=1"});
  ASSERT_TRUE(r.exited && r.status == 0) << r.err;
  EXPECT_TRUE(Has(r.err, "mods: unavailable: ")) << r.err;
  EXPECT_TRUE(Has(r.err, "launcher stand-in: provider=none\n")) << r.err;
}

// A launch with a path stores it in rom.cfg and runs that ROM unchecked;
// the rebuilt program's own launcher window ends with the player quitting.
TEST(StartupLauncher, LaunchAndFallThroughUnderAnXServer) {
  REQUIRE_X_SERVER();
  const std::vector<std::string> kRun = {"SDL_AUDIODRIVER=dummy", "QUILLFEN_RUN_FRAMES=30"};
  rebuilt::Program program(test_paths::kTesthostProgram);
  fs::copy_file(testdata::TestRom("busy"), program.path("chosen.sfc"));
  std::vector<std::string> env = kRun;
  env.push_back("QUILLFEN_TEST_LAUNCHER_RESULT=0");
  env.push_back("QUILLFEN_TEST_LAUNCHER_ROM=" + program.path("chosen.sfc"));
  rebuilt::Result r = program.Run({}, env);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "rom resolved: " + program.path("chosen.sfc") + "\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "exit: RUN_FRAMES reached after 30 frames")) << r.err;
  EXPECT_EQ(hostenv::ReadFile(program.path("rom.cfg")), "chosen.sfc\n");

  // The rebuilt program opens the launcher window itself; its smoke limit
  // closes it.
  rebuilt::Program rebuilt_program;
  std::vector<std::string> smoke = kRun;
  smoke.push_back("ZEZ_SMOKE_FRAMES=3");
  r = rebuilt_program.Run({testdata::TestRom("busy")}, smoke);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "launcher: action=1 rom=(none)\n")) << r.err;
  EXPECT_TRUE(Has(r.err, "exit: player quit from the launcher")) << r.err;
}

// A hand-edited config.ini with keys twice and numbers out of range, through
// the rebuilt program's launcher window and its save: each key once, in the
// place of the copy that was read, every number at the bound it crossed,
// the other lines kept.
TEST(StartupLauncher, ALauncherSaveLeavesEachKeyOnceAndInRange) {
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  program.WriteConfig(
      "[Graphics]\nWindowScale = 2\nFullscreen = -5\n# mine\nCustom = keep\nWindowScale = 4\nFullscreen = 1\n"
      "[Sound]\nAudioFreq = 4000\nVolume = 250\n");
  rebuilt::Result r = program.Run({testdata::TestRom("busy")}, {"SDL_AUDIODRIVER=dummy", "ZEZ_SMOKE_FRAMES=3"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.err, "exit: player quit from the launcher")) << r.err;
  const std::string config = hostenv::ReadFile(program.path("config.ini"));
  for (const char *key : {"WindowScale", "Fullscreen", "AudioFreq", "Volume"}) {
    size_t copies = 0;
    for (size_t at = config.find(key); at != std::string::npos; at = config.find(key, at + 1)) copies++;
    EXPECT_EQ(copies, 1u) << key << "\n" << config;
  }
  EXPECT_TRUE(Has(config, "[Graphics]\n# mine\nCustom = keep\nWindowScale = 4\nFullscreen = 1\n")) << config;
  EXPECT_TRUE(Has(config, "AudioFreq = 8000\n")) << config;
  EXPECT_TRUE(Has(config, "Volume = 100\n")) << config;
  EXPECT_FALSE(Has(config, "-5")) << config;
  EXPECT_FALSE(Has(config, "250")) << config;
  EXPECT_FALSE(Has(config, "4000")) << config;
}

}  // namespace
