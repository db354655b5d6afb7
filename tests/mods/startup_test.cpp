// The mod runtime at program start-up: the game's own descriptor, whose
// empty ROM digest is no valid target, and the test descriptor, whose busy
// ROM is one: its plan is committed for the ROM and its plugins activated.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/rebuilt_program.h"
#include "support/mod_fixtures.h"
#include "support/test_host.h"
#include "support/testdata.h"
#include "support/test_paths.h"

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
  rebuilt::Program program(test_paths::kTesthostProgram);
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

// The test host with a package whose feature (enabled by default, unless
// crumb_on is false) claims its breadcrumb plugin.
class PlanProgram {
 public:
  explicit PlanProgram(bool crumb_on = true) : program_(test_paths::kTesthostProgram) {
    program_.StartInItsFolder();
    std::filesystem::copy_file(testdata::TestRom("busy"), program_.path("busy.sfc"));
    std::filesystem::copy_file(testdata::TestRom("nmi_counter"), program_.path("nmi_counter.sfc"));
    modfix::WritePackage(program_.path("mods/preloaded"), "test.plan", "1",
                         modfix::Manifest("test.plan", "1", testhost::RomSha256(),
                                          "[[feature]]\nid = \"crumb\"\nname = \"Crumb\"\ndefault_enabled = " +
                                              std::string(crumb_on ? "true" : "false") + "\n"
                                          "[[plugin]]\nfeature = \"crumb\"\nid = \"" +
                                              std::string(testhost::kBreadcrumbPlugin) + "\"\n"));
  }
  rebuilt::Result Run(const std::string &rom) { return program_.Run({"--config", "config.ini", rom}, kHeadless); }
  std::string path(const std::string &rel) const { return program_.path(rel); }

 private:
  rebuilt::Program program_;
};

TEST(ModStartup, AnotherRomIsRefusedByThePlan) {
  PlanProgram program;
  rebuilt::Result r = program.Run("nmi_counter.sfc");
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("mods: plan rejected: The selected ROM does not match this mod catalog target.\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("SnesInit"), std::string::npos) << "the console never starts\n" << r.err;
  EXPECT_FALSE(std::filesystem::exists(program.path("mods/preloaded/state.toml")));
}

TEST(ModStartup, TheRomsPlanIsSavedAndItsPluginActivatedAfterTheConsoleStarts) {
  PlanProgram program;
  rebuilt::Result r = program.Run("busy.sfc");
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  size_t started = r.err.find("SnesInit: ok\n");
  size_t activated = r.err.find(std::string(testhost::kBreadcrumbPlugin) + " activated\n");
  ASSERT_NE(started, std::string::npos) << r.err;
  ASSERT_NE(activated, std::string::npos) << r.err;
  EXPECT_LT(started, activated) << r.err;
  EXPECT_NE(r.err.find("exit: RUN_FRAMES reached after 30 frames"), std::string::npos) << r.err;
  std::string state = hostenv::ReadFile(program.path("mods/preloaded/state.toml"));
  EXPECT_NE(state.find("[[feature]]\npackage_id = \"test.plan\"\nid = \"crumb\"\nenabled = true\n"),
            std::string::npos)
      << state;
}

// A guest adopts the host's mod set on this mods root (a driver process);
// the program started afterwards plays with it.
TEST(ModStartup, AGuestThatAdoptedTheHostsSetActivatesItsPlugin) {
  PlanProgram program(false);
  hostenv::WriteFile(program.path("host_set.txt"), "test.plan@1/crumb\n");
  rebuilt::Program guest(test_paths::kModDriver);
  rebuilt::Result adopted = guest.Run({program.path("mods/preloaded"), "adopt", program.path("host_set.txt")});
  ASSERT_EQ(adopted.status, 0) << adopted.out << adopted.err;
  EXPECT_EQ(adopted.out, "check 3 your selection differs; match the host's\nadopt 0 \n");
  rebuilt::Result r = program.Run("busy.sfc");
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(std::string(testhost::kBreadcrumbPlugin) + " activated\n"), std::string::npos) << r.err;
}

}  // namespace
