// The game's mods in the program: the test host declares the fixture
// cartridge, whose plan switches the mods on from a package. And the opt-in
// tier: with TQE_GAME_ROM naming the player's own image, every mod that
// patches the cartridge finds its sites.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "game/clock_mounts.h"
#include "game/game_rtl.h"
#include "mod_rig.h"
#include "runtime/common_cpu_infra.h"
#include "support/mod_fixtures.h"
#include "support/rebuilt_program.h"
#include "support/test_host.h"

namespace {

// Scene 8 with 5 lives from the start; every 10th frame the routine at
// C5:3B1C..C5:3B2D takes a life while any is left.
tqecart::TqeCart LivesCart() {
  tqecart::TqeCart cart;
  cart.Put(tqecart::kPlantInit, {0xA9, 0x05, 0x8D, 0x23, 0x1D, 0xA9, 0x08, 0x8D, 0x31, 0x10, 0x6B});
  cart.Put(tqecart::kPlantFrame, {0xEE, 0x20, 0x1F, 0xAD, 0x20, 0x1F, 0xC9, 0x0A, 0xD0, 0x07, 0x9C, 0x20, 0x1F,
                                  0x22, 0x1C, 0x3B, 0xC5, 0x6B});
  std::vector<uint8_t> take = {0xAD, 0x23, 0x1D, 0xF0, 0x04, 0x3A, 0x8D, 0x23, 0x1D};
  take.resize(0x11, 0xEA);
  take.push_back(0x6B);  // C5:3B2D
  cart.Put(0xC53B1C, take);
  return cart;
}

struct LivesRun {
  rebuilt::Result result;
  int lives = -1;  // $1D23 in the last dumped frame
};

LivesRun RunLives(bool with_package) {
  rebuilt::Program program(test_paths::kTesthostProgram);
  program.StartInItsFolder();
  tqecart::TqeCart cart = LivesCart();
  EXPECT_TRUE(cart.WriteTo(program.path("tqe_cart.sfc")));
  std::filesystem::create_directories(program.path("mods/preloaded/packages"));
  if (with_package)
    modfix::WritePackage(program.path("mods/preloaded"), "tqe.lives", "1",
                         modfix::Manifest("tqe.lives", "1", cart.Sha256(), std::vector<std::string>{modrig::kLives}));
  LivesRun run;
  run.result = program.Run({"--config", "config.ini", "--framedump", "d", "tqe_cart.sfc"},
                           {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "QUILLFEN_RUN_FRAMES=120",
                            "QUILLFEN_FRAMEDUMP_START=100", "QUILLFEN_FRAMEDUMP_END=1000",
                            "QUILLFEN_TESTHOST_ROM=" + program.path("tqe_cart.sfc")});
  std::vector<std::string> dumps;
  for (const auto &entry : std::filesystem::directory_iterator(program.path("d")))
    if (entry.path().string().ends_with("_wram.bin")) dumps.push_back(entry.path().string());
  std::sort(dumps.begin(), dumps.end());
  if (!dumps.empty()) {
    std::vector<uint8_t> wram = testdata::ReadFile(dumps.back());
    if (wram.size() == 0x20000) run.lives = wram[0x1D23];
  }
  return run;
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
  const std::string sha = testhost::Sha256Hex(image_.data(), image_.size());
  ASSERT_EQ(tqecart::ActivatePlugins(dir.path(), sha, {modrig::kJorrel}), "");
  ASSERT_TRUE(harness::Boot(image_, 1, &kGameInfo));
  harness::RunFrames(1);
  EXPECT_EQ(*SnesRomPtr(0xC45150), 6) << "mount improvements installed";
  EXPECT_EQ(*SnesRomPtr(0xC45158), 6);
  EXPECT_EQ(TqeClockSparesMountsInstall(), 1) << "the clock's mount exemption";
}

}  // namespace
