// The battle variants menu in the played game: the fixture cartridge shows
// the arena-select screen with arena 3 planted, reads pad 1 into the game's
// pad bytes and calls the pad routine; a script presses confirm. With the
// package the frame shows the menu with the arena's preview, without it the
// cartridge's own screen stays.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "arena_fixture.h"
#include "host/host_test_env.h"
#include "support/mod_fixtures.h"
#include "support/rebuilt_program.h"
#include "support/test_paths.h"
#include "support/testdata.h"
#include "support/tqe_scenes.h"

namespace {

constexpr int kBeforePress = 15;  // a frame dumped before the script's press

struct MenuRun {
  rebuilt::Result result;
  std::vector<uint32_t> before, last;  // frames kBeforePress and the last one
  int width = 0, height = 0;
};

// LDA #v, STA long $7E:a.
void Store(std::vector<uint8_t> &code, uint16_t a, uint8_t v) {
  code.insert(code.end(), {0xA9, v, 0x8F, (uint8_t)a, (uint8_t)(a >> 8), 0x7E});
}

tqecart::TqeCart ArenaSelectCart() {
  tqecart::TqeCart cart;
  Ppu *scene = ppu_init();
  tqescene::StageSelect(scene, 3);
  // Something to see: a pattern in BG1's tile 0, which fills its map, and
  // in the label and digit sprites' tiles.
  tqescene::FillTiles(scene, 0x0000, 16, 7);
  tqescene::FillTiles(scene, 0x6000 + 16 * 0xC0, 16 * 0x50, 6);
  tqescene::PlantScene(cart, *scene);
  ppu_free(scene);
  arenafix::PlantArena(cart, 2);
  // The pad routine PHY PHX NOP NOP, then PLX PLY RTL at C0:0AF9.
  cart.Put(0xC00AF5, {0x5A, 0xDA, 0xEA, 0xEA, 0xFA, 0x7A, 0x6B});
  // Each frame: the automatic pad read on; pad 1's buttons ($4218) and
  // directions ($4219) into $2C and $31; the arena-select screen on arena 3;
  // the pad routine.
  std::vector<uint8_t> code = {0xA9, 0x81, 0x8F, 0x00, 0x42, 0x00,  // LDA #$81, STA $004200
                               0xAF, 0x12, 0x42, 0x00, 0x29, 0x01, 0xD0, 0xF8,  // wait for the read
                               0xAF, 0x18, 0x42, 0x00, 0x8F, 0x2C, 0x00, 0x7E,
                               0xAF, 0x19, 0x42, 0x00, 0x29, 0x0F, 0x8F, 0x31, 0x00, 0x7E};
  Store(code, 0x1031, 4);
  Store(code, 0x0C90, 0xAC);
  Store(code, 0x0CB8, 0xA1);
  Store(code, 0x0CE0, 0xC6);
  Store(code, 0x625A, 3);
  code.insert(code.end(), {0x22, 0xF5, 0x0A, 0xC0, 0x6B});  // JSL $C00AF5, RTL
  cart.Put(tqecart::kPlantFrame, code);
  return cart;
}

MenuRun RunMenu(bool with_package) {
  rebuilt::Program program(test_paths::kTesthostProgram);
  program.StartInItsFolder();
  const tqecart::TqeCart cart = ArenaSelectCart();
  EXPECT_TRUE(cart.WriteTo(program.path("tqe_cart.sfc")));
  std::filesystem::create_directories(program.path("mods/preloaded/packages"));
  if (with_package)
    modfix::WritePackage(program.path("mods/preloaded"), "tqe.variants", "1",
                         modfix::Manifest("tqe.variants", "1", cart.Sha256(),
                                          std::vector<std::string>{"tessaline.battle.variants"}));
  hostenv::WriteFile(program.path("open_menu.txt"), "wait 30\npress a\nwait 10\nquit\n");
  MenuRun run;
  run.result = program.Run({"--config", "config.ini", "--script", program.path("open_menu.txt"), "--framedump", "d",
                            "tqe_cart.sfc"},
                           {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "QUILLFEN_NO_FRAME_SKIP=1",
                            "QUILLFEN_FRAMEDUMP_START=0", "QUILLFEN_FRAMEDUMP_END=1000", "QUILLFEN_FRAMEDUMP_PIXELS=1",
                            "QUILLFEN_TESTHOST_ROM=" + program.path("tqe_cart.sfc")});
  const std::vector<std::string> bmps = testdata::FilesEndingIn(program.path("d"), ".bmp");
  if (bmps.size() > kBeforePress) {
    int w = 0, h = 0;
    run.before = testdata::BmpPixels(testdata::ReadFile(bmps[kBeforePress]), &w, &h);
    run.last = testdata::BmpPixels(testdata::ReadFile(bmps.back()), &run.width, &run.height);
  }
  return run;
}

TEST(VariantsProgram, ConfirmOpensTheMenuWithThePlantedArenasPreview) {
  MenuRun on = RunMenu(true);
  ASSERT_TRUE(on.result.exited) << on.result.err;
  EXPECT_EQ(on.result.status, 0) << on.result.err;
  EXPECT_EQ(on.result.err.find("mods: unavailable"), std::string::npos) << on.result.err;
  ASSERT_FALSE(on.last.empty()) << on.result.err;
  const std::string menu = std::string(test_paths::kGameGoldenDir) + "/arena_select_menu.png";
  const std::string screen = std::string(test_paths::kGameGoldenDir) + "/arena_select_screen.png";
  if (getenv("QUILLFEN_WRITE_GOLDEN")) {
    ASSERT_TRUE(testdata::WritePng(menu, on.last, on.width, on.height));
    ASSERT_TRUE(testdata::WritePng(screen, on.before, on.width, on.height));
  }
  EXPECT_EQ(testdata::PngDifference(on.last.data(), on.width, on.height, menu), "");
  EXPECT_EQ(testdata::PngDifference(on.before.data(), on.width, on.height, screen), "") << "before the press";

  MenuRun off = RunMenu(false);
  ASSERT_TRUE(off.result.exited) << off.result.err;
  EXPECT_EQ(off.result.status, 0) << off.result.err;
  ASSERT_FALSE(off.last.empty()) << off.result.err;
  EXPECT_EQ(testdata::PngDifference(off.last.data(), off.width, off.height, screen), "");
}

}  // namespace
