// The mod runtime at program start-up: the game's own descriptor, which
// names no ROM digest, starts it for a ROM that holds every cartridge site
// the game's mods rely on and for no other; the test descriptor, whose busy
// ROM is its target, commits its plan for the ROM and activates its plugins.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/rebuilt_program.h"
#include "support/mod_fixtures.h"
#include "support/test_host.h"
#include "support/testdata.h"
#include "support/test_paths.h"
#include "support/tqe_cart.h"

namespace {

// The dummy drivers let SDL start without a screen or sound device, and the frame limit makes a
// run end by itself. The tests look for the exit line with the frame count, so the 30 here and in
// their expected text must change together.
const std::vector<std::string> kHeadless = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                                            "QUILLFEN_RUN_FRAMES=30"};

// Stops at the open parenthesis because the reason behind it differs from case to case; the table
// below gives only the tail of the line.
constexpr char kNotTheDump[] = "mods: unavailable: this ROM is not the supported dump (";

// The game's program started on rom (a file it copies beside itself).
rebuilt::Result RunGame(rebuilt::Program &program, const std::string &rom) {
  // copy_file without options throws when the target exists, so one Program can go through RunGame
  // only once, and a ROM already in its folder needs another name than game.sfc.
  std::filesystem::copy_file(rom, program.path("game.sfc"));
  return program.Run({"--no-launcher", program.path("game.sfc")}, kHeadless);
}

// Writes a cartridge image with the sites planted into the program's folder and returns its path.
// An offset of 0 means no change, so the first byte of the image cannot be the altered one.
std::string PlantedFixture(const rebuilt::Program &program, uint32_t changed_offset = 0) {
  tqecart::TqeCart cart;
  cart.PlantSites();
  std::vector<uint8_t> bytes = cart.bytes();
  // Flipping the lowest bit changes the byte whatever it held. At 0x0719DB a 02 becomes 03, as the
  // expected refusal says of $C7:19DB: bank $C7 lies seven banks of 64 KiB above $C0, which gives
  // 0x070000 + 0x19DB.
  if (changed_offset) bytes[changed_offset] ^= 0x01;
  const std::string path = program.path("fixture.sfc");
  hostenv::WriteFile(path, std::string(bytes.begin(), bytes.end()));
  return path;
}

TEST(ModStartup, TheGamesDescriptorStartsTheModsOnlyForTheSupportedDump) {
  REQUIRE_TESTDATA("roms/gilyon-snes-tests/cputest-basic.sfc");
  struct Case {
    const char *what;
    // A plain function pointer, so the lambdas in the table cannot capture anything; they reach
    // the case's folder through the argument.
    std::string (*rom)(const rebuilt::Program &program);
    const char *why;  // null: the mods start
  };
  const Case cases[] = {
      {"the fixture with every site planted", [](const rebuilt::Program &p) { return PlantedFixture(p); }, nullptr},
      {"one site byte changed", [](const rebuilt::Program &p) { return PlantedFixture(p, 0x0719DB); },
       "boss rush: $C7:19DB holds 03 where the game has 02)\n"},
      {"the busy test ROM", [](const rebuilt::Program &) { return testdata::TestRom("busy"); },
       "; the game is a 4 MiB image)\n"},
      {"gilyon's CPU test",
       [](const rebuilt::Program &) { return testdata::Path("roms/gilyon-snes-tests/cputest-basic.sfc"); },
       "; the game is a 4 MiB image)\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new folder for each case keeps one case's state.toml from being taken for the next one's.
    // It must exist before c.rom is called, because the planted fixtures are written into it.
    rebuilt::Program program;
    const std::string rom = c.rom(program);
    rebuilt::Result r = RunGame(program, rom);
    ASSERT_TRUE(r.exited) << r.err;
    // Checked for refused ROMs too: without its mods the game still plays its 30 frames and ends
    // with status 0.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("exit: RUN_FRAMES reached after 30 frames"), std::string::npos) << "the game plays\n" << r.err;
    EXPECT_EQ(r.err.find("invalid SNES mod target identity"), std::string::npos) << r.err;
    const std::string state = hostenv::ReadFile(program.path("mods/preloaded/state.toml"));
    if (!c.why) {
      EXPECT_EQ(r.err.find("mods: unavailable"), std::string::npos) << r.err;
      const std::string sha = testhost::Sha256Hex(hostenv::ReadFile(rom));
      EXPECT_NE(state.find("[[rom]]\nsha256 = \"" + sha + "\"\n"), std::string::npos)
          << "the plan was committed for this ROM\n" << state;
      continue;
    }
    const size_t at = r.err.find(kNotTheDump);
    ASSERT_NE(at, std::string::npos) << r.err;
    const size_t end = r.err.find('\n', at);
    // The cut includes the newline and so do the expected tails, so a reason matches only at the
    // very end of its line.
    EXPECT_TRUE(r.err.substr(at, end + 1 - at).ends_with(c.why)) << r.err.substr(at, end - at);
    EXPECT_EQ(r.err.find("mods: unavailable", at + 1), std::string::npos) << "said once\n" << r.err;
    EXPECT_EQ(state, "") << "no plan without the mods";
  }
}

TEST(ModStartup, TheTestDescriptorStartsTheModRuntime) {
  rebuilt::Program program(test_paths::kTesthostProgram);
  // The run names config.ini and busy.sfc by relative paths, which are found only if the program
  // starts in its own folder.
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
    // The package has to be in place before Run, which starts the program. Its manifest is tied to
    // testhost::RomSha256(), the digest that busy.sfc meets and nmi_counter.sfc does not.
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
  // A rejected plan ends the program with status 1, unlike the refusal by the game's own
  // descriptor above, after which the game plays on without mods.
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
  // Both positions are asserted before they are compared: npos is the largest size_t, so a missing
  // activation line would otherwise pass as coming later.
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
  // With the feature off by default, the plugin can be activated only through the adopted set.
  PlanProgram program(false);
  hostenv::WriteFile(program.path("host_set.txt"), "test.plan@1/crumb\n");
  // The driver has a Program of its own but is given the first program's mods root, so its choice
  // reaches the later run through the files there.
  rebuilt::Program guest(test_paths::kModDriver);
  rebuilt::Result adopted = guest.Run({program.path("mods/preloaded"), "adopt", program.path("host_set.txt")});
  ASSERT_EQ(adopted.status, 0) << adopted.out << adopted.err;
  // The check answers 3 because crumb is off here and on in the host's set; the adoption then
  // answers 0 with an empty message, hence the blank before the last newline.
  EXPECT_EQ(adopted.out, "check 3 your selection differs; match the host's\nadopt 0 \n");
  rebuilt::Result r = program.Run("busy.sfc");
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(std::string(testhost::kBreadcrumbPlugin) + " activated\n"), std::string::npos) << r.err;
}

}  // namespace
