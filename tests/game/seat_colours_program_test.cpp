// Seat colours in the played game: the fixture cartridge shows the
// character-select screen with seat 1's label (tiles 6 and 7) and its cursor
// figure in sprite palette 0, and copies the game's palette copy of that
// palette into CGRAM when its changed flag is set; a script presses R. With
// the package the last frame shows the L+R hint and the new colour; the
// video memory behind the frame is the same as without it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "support/mod_fixtures.h"
#include "support/rebuilt_program.h"
#include "support/test_paths.h"
#include "support/testdata.h"
#include "support/tqe_scenes.h"

namespace {

struct SelectRun {
  rebuilt::Result result;
  std::vector<uint32_t> last;
  std::vector<uint8_t> vram;
  int width = 0, height = 0;
};

// LDA #v, STA long $7E:a.
void Store(std::vector<uint8_t> &code, uint16_t a, uint8_t v) {
  code.insert(code.end(), {0xA9, v, 0x8F, (uint8_t)a, (uint8_t)(a >> 8), 0x7E});
}
// LDA #v, STA long $00:a.
void Reg(std::vector<uint8_t> &code, uint16_t a, uint8_t v) {
  code.insert(code.end(), {0xA9, v, 0x8F, (uint8_t)a, (uint8_t)(a >> 8), 0x00});
}

tqecart::TqeCart SelectCart() {
  tqecart::TqeCart cart;
  Ppu *scene = ppu_init();
  tqescene::Blank(scene);
  tqescene::FillTiles(scene, 0x6000 + 16 * 6, 32, 3);  // the label: tiles 6 and 7
  tqescene::FillTiles(scene, 0x6000 + 16 * 0x20, 32, 5);  // the cursor figure, 16 by 16
  tqescene::FillTiles(scene, 0x6000 + 16 * 0x30, 32, 9);
  tqescene::SetSprite(scene, 5, 40, 100, 0x3C00 | 6, false);
  tqescene::SetSprite(scene, 6, 48, 100, 0x3C00 | 7, false);
  tqescene::SetSprite(scene, 7, 40, 60, 0x3000 | 0x20, true);
  tqescene::PlantScene(cart, *scene);
  ppu_free(scene);
  // Character 3's palettes: base 15; entry k's colours k, k + 1, ... (blue high byte).
  cart.Put(0xC0BB4D + 3, {15});
  cart.Put(0xC00379, {0x00, 0x80});
  for (uint32_t k = 1; k <= 79; k++) {
    const uint32_t e = 0x9000 + 0x40 * k;
    cart.Put(0xC18000 + 2 * (k - 1), {(uint8_t)e, (uint8_t)(e >> 8)});
    std::vector<uint8_t> colours(4, 0);
    for (uint32_t i = 0; i < 9; i++) colours.insert(colours.end(), {(uint8_t)(8 * k + 4 * i), 0x3C});
    cart.Put(0xC10000 + e, colours);
  }
  // Each frame: the select screen at its waiting point with seat 1 on
  // character 3 (pad 1 controls it; cursor object 40 in slot 0 of count 1),
  // then the palette copy's colours 128..136 into CGRAM when flagged.
  std::vector<uint8_t> code;
  Store(code, 0x1031, 4);
  Store(code, 0x0C90, 0x68);
  Store(code, 0x0CB8, 0x8E);
  Store(code, 0x0CE0, 0xC6);
  Store(code, 0x103A, 1);
  Store(code, 0x62B5, 1);
  Store(code, 0x62AB, 0);
  Store(code, 0x625F, 3);
  Store(code, 0x62BF, 40);
  Store(code, 0x06DF + 40, 0);
  Store(code, 0x0349, 1);
  Store(code, 0x2B18, 0);
  std::vector<uint8_t> dma;
  Store(dma, 0x0351, 0);
  Reg(dma, 0x2121, 128);
  Reg(dma, 0x4300, 0);
  Reg(dma, 0x4301, 0x22);
  Reg(dma, 0x4302, 0x10);
  Reg(dma, 0x4303, 0x2A);
  Reg(dma, 0x4304, 0x7E);
  Reg(dma, 0x4305, 18);
  Reg(dma, 0x4306, 0);
  Reg(dma, 0x420B, 1);
  code.insert(code.end(), {0xAF, 0x51, 0x03, 0x7E, 0xF0, (uint8_t)dma.size()});  // LDA $7E0351, BEQ over
  code.insert(code.end(), dma.begin(), dma.end());
  code.push_back(0x6B);
  cart.Put(tqecart::kPlantFrame, code);
  return cart;
}

SelectRun RunSelect(bool with_package) {
  rebuilt::Program program(test_paths::kTesthostProgram);
  program.StartInItsFolder();
  const tqecart::TqeCart cart = SelectCart();
  EXPECT_TRUE(cart.WriteTo(program.path("tqe_cart.sfc")));
  std::filesystem::create_directories(program.path("mods/preloaded/packages"));
  if (with_package)
    modfix::WritePackage(program.path("mods/preloaded"), "tqe.colours", "1",
                         modfix::Manifest("tqe.colours", "1", cart.Sha256(),
                                          std::vector<std::string>{"tessaline.selection.colors"}));
  hostenv::WriteFile(program.path("press_r.txt"), "wait 30\npress r\nwait 10\nquit\n");
  SelectRun run;
  run.result = program.Run({"--config", "config.ini", "--script", program.path("press_r.txt"), "--framedump", "d",
                            "tqe_cart.sfc"},
                           {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "QUILLFEN_NO_FRAME_SKIP=1",
                            "QUILLFEN_FRAMEDUMP_START=0", "QUILLFEN_FRAMEDUMP_END=1000", "QUILLFEN_FRAMEDUMP_PIXELS=1",
                            "QUILLFEN_FRAMEDUMP_VIDEO=1",
                            "QUILLFEN_TESTHOST_ROM=" + program.path("tqe_cart.sfc")});
  const std::vector<std::string> bmps = testdata::FilesEndingIn(program.path("d"), ".bmp");
  if (!bmps.empty()) {
    run.last = testdata::BmpPixels(testdata::ReadFile(bmps.back()), &run.width, &run.height);
    run.vram = testdata::ReadFile(bmps.back().substr(0, bmps.back().size() - 4) + "_vram.bin");
  }
  return run;
}

TEST(SeatColoursProgram, RShowsTheNextColourAndTheHint) {
  SelectRun on = RunSelect(true);
  ASSERT_TRUE(on.result.exited) << on.result.err;
  EXPECT_EQ(on.result.status, 0) << on.result.err;
  ASSERT_FALSE(on.last.empty()) << on.result.err;
  const std::string golden = std::string(test_paths::kGameGoldenDir) + "/seat_colours_select.png";
  if (getenv("QUILLFEN_WRITE_GOLDEN")) ASSERT_TRUE(testdata::WritePng(golden, on.last, on.width, on.height));
  EXPECT_EQ(testdata::PngDifference(on.last.data(), on.width, on.height, golden), "");

  SelectRun off = RunSelect(false);
  ASSERT_TRUE(off.result.exited) << off.result.err;
  ASSERT_FALSE(off.last.empty()) << off.result.err;
  EXPECT_NE(off.last, on.last);
  ASSERT_FALSE(on.vram.empty());
  EXPECT_TRUE(on.vram == off.vram) << "the hint's tiles are put back after the frame";
}

}  // namespace
