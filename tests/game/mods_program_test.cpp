// The game's mods in the program: the test host declares the fixture
// cartridge, whose plan switches the mods on from a package, and the game's
// own program keeps each dump's selection apart. And the opt-in tier: with
// TQE_GAME_ROM naming the player's own image, it is the supported dump and
// every mod's cartridge sites are found in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "game/clock_mounts.h"
#include "game/game_rtl.h"
#include "game/rom_sites.h"
#include "mod_rig.h"
#include "runtime/common_cpu_infra.h"
#include "support/mod_fixtures.h"
#include "support/rebuilt_program.h"
#include "support/test_host.h"

namespace {

using tqecart::LivesCart;

struct LivesRun {
  rebuilt::Result result;
  int lives = -1;  // $1D23 in the last dumped frame
};

// Runs the program on the cartridge file for 120 frames and reads the lives
// stock from the work RAM of the last frame dumped.
LivesRun RunCart(const rebuilt::Program &program, const std::string &rom, std::vector<std::string> args,
                 std::vector<std::string> env) {
  const std::string dumps_dir = program.path("d");
  std::filesystem::remove_all(dumps_dir);
  args.insert(args.end(), {"--framedump", dumps_dir, rom});
  env.insert(env.end(), {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "QUILLFEN_RUN_FRAMES=120",
                         "QUILLFEN_FRAMEDUMP_START=100", "QUILLFEN_FRAMEDUMP_END=1000"});
  LivesRun run;
  run.result = program.Run(args, env);
  std::vector<std::string> dumps = testdata::FilesEndingIn(dumps_dir, "_wram.bin");
  if (!dumps.empty()) {
    std::vector<uint8_t> wram = testdata::ReadFile(dumps.back());
    if (wram.size() == 0x20000) run.lives = wram[0x1D23];
  }
  return run;
}

LivesRun RunLives(bool with_package) {
  rebuilt::Program program(test_paths::kTesthostProgram);
  program.StartInItsFolder();
  tqecart::TqeCart cart = LivesCart();
  EXPECT_TRUE(cart.WriteTo(program.path("tqe_cart.sfc")));
  std::filesystem::create_directories(program.path("mods/preloaded/packages"));
  if (with_package)
    modfix::WritePackage(program.path("mods/preloaded"), "tqe.lives", "1",
                         modfix::Manifest("tqe.lives", "1", cart.Sha256(), std::vector<std::string>{modrig::kLives}));
  return RunCart(program, "tqe_cart.sfc", {"--config", "config.ini"},
                 {"QUILLFEN_TESTHOST_ROM=" + program.path("tqe_cart.sfc")});
}

TEST(ModsProgram, InfiniteLivesKeepsTheStockInThePlayedGame) {
  LivesRun on = RunLives(true);
  ASSERT_TRUE(on.result.exited) << on.result.err;
  EXPECT_EQ(on.result.status, 0) << on.result.err;
  EXPECT_EQ(on.result.err.find("mods: unavailable"), std::string::npos) << on.result.err;
  EXPECT_NE(on.result.err.find("exit: RUN_FRAMES reached after 120 frames"), std::string::npos) << on.result.err;
  EXPECT_GE(on.lives, 9);

  LivesRun off = RunLives(false);
  ASSERT_TRUE(off.result.exited) << off.result.err;
  EXPECT_EQ(off.result.status, 0) << off.result.err;
  EXPECT_EQ(off.lives, 0) << "the cartridge takes all five lives";
}

// The game's own program on two supported dumps (the planted cartridge, and
// the same with one byte changed outside every site): infinite lives chosen
// for the first dump in state.toml is not applied to the second, and is
// applied again to the first.
TEST(ModsProgram, EachDumpKeepsItsOwnSelection) {
  rebuilt::Program program;
  tqecart::TqeCart first = LivesCart();
  first.PlantSites();
  tqecart::TqeCart second = first;
  second.Put(0xFFFFF0, {0x00});
  ASSERT_NE(first.Sha256(), second.Sha256());
  ASSERT_TRUE(first.WriteTo(program.path("first.sfc")));
  ASSERT_TRUE(second.WriteTo(program.path("second.sfc")));
  std::filesystem::create_directories(program.path("mods/preloaded"));
  hostenv::WriteFile(program.path("mods/preloaded/state.toml"),
                     "format_version = 1\n\n[[rom]]\nsha256 = \"" + first.Sha256() +
                         "\"\n\n[[feature]]\npackage_id = \"tessaline\"\nid = \"normal.infinite-lives\"\n"
                         "enabled = true\n");
  const struct {
    const char *rom;
    bool kept;
  } runs[] = {{"first.sfc", true}, {"second.sfc", false}, {"first.sfc", true}};
  for (const auto &run : runs) {
    SCOPED_TRACE(run.rom);
    LivesRun r = RunCart(program, program.path(run.rom), {}, {});
    ASSERT_TRUE(r.result.exited) << r.result.err;
    EXPECT_EQ(r.result.status, 0) << r.result.err;
    EXPECT_EQ(r.result.err.find("mods: unavailable"), std::string::npos) << r.result.err;
    if (run.kept)
      EXPECT_GE(r.lives, 9);
    else
      EXPECT_EQ(r.lives, 0);
  }
  const std::string state = hostenv::ReadFile(program.path("mods/preloaded/state.toml"));
  EXPECT_NE(state.find("[[rom]]\nsha256 = \"" + second.Sha256() + "\""), std::string::npos) << state;
}

// The opt-in tier over the player's own image.
class PlayersImage : public modrig::ModRig {
 protected:
  void SetUp() override {
    const char *path = getenv("TQE_GAME_ROM");
    if (!path || !*path) GTEST_SKIP() << "TQE_GAME_ROM names no image of the game";
    image_ = testdata::ReadFile(path);
    ASSERT_FALSE(image_.empty()) << path;
  }
  std::vector<uint8_t> image_;
};

TEST_F(PlayersImage, EveryModFindsItsSites) {
  const size_t skip = image_.size() % 0x8000 == 512 ? 512 : 0;
  const std::vector<uint8_t> image(image_.begin() + (long)skip, image_.end());
  char why[256] = "";
  EXPECT_EQ(RomSitesCheckImage(image.data(), image.size(), why, sizeof(why)), 1) << why;
  const std::string sha = testhost::Sha256Hex(image.data(), image.size());
  ASSERT_EQ(tqecart::ActivatePlugins(dir.path(), sha, {modrig::kJorrel}), "");
  ASSERT_TRUE(harness::Boot(image, 1, &kGameInfo));
  size_t count = 0;
  const GameRomSiteList *const *lists = RomSitesAll(&count);
  for (size_t i = 0; i < count; i++) EXPECT_TRUE(GameRomSitesMatch(*lists[i])) << lists[i]->mod;
  harness::RunFrames(1);
  EXPECT_EQ(*SnesRomPtr(0xC45150), 6) << "mount improvements installed";
  EXPECT_EQ(*SnesRomPtr(0xC45158), 6);
  EXPECT_EQ(TqeClockSparesMountsInstall(), 1) << "the clock's mount exemption";
}

}  // namespace
