// The mod runtime at program start-up: the game's own descriptor, whose
// empty ROM digest is no valid target, and the test descriptor, whose busy
// ROM is one.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/rebuilt_program.h"
#include "support/testdata.h"

namespace {

const std::vector<std::string> kHeadless = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                                            "QUILLFEN_RUN_FRAMES=30"};

TEST(ModStartup, TheGamesDescriptorRunsWithoutMods) {
  rebuilt::Program program;
  rebuilt::Result r = program.Run({"--no-launcher", testdata::TestRom("busy")}, kHeadless);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("mods: unavailable: invalid SNES mod target identity\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("exit: RUN_FRAMES reached after 30 frames"), std::string::npos) << r.err;
}

TEST(ModStartup, TheTestDescriptorStartsTheModRuntime) {
  rebuilt::Program program(QUILLFEN_TESTHOST_PROGRAM_PATH);
  program.StartInItsFolder();
  std::filesystem::copy_file(testdata::TestRom("busy"), program.path("busy.sfc"));
  rebuilt::Result r = program.Run({"--config", "config.ini", "busy.sfc"}, kHeadless);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("mods: unavailable"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("unverified ROM"), std::string::npos) << "busy.sfc is the expected ROM\n" << r.err;
  EXPECT_NE(r.err.find("exit: RUN_FRAMES reached after 30 frames"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::is_directory(program.path("mods/preloaded/packages")));
}

}  // namespace
