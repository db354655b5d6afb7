// The Portuguese title menu in the played game: the fixture cartridge's own
// code builds the title-menu scene; with the package the frame shows the
// translation, and VRAM after the frame is what the game wrote.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mod_rig.h"
#include "support/mod_fixtures.h"
#include "support/rebuilt_program.h"
#include "support/test_host.h"
#include "support/test_paths.h"
#include "support/testdata.h"
#include "support/tqe_scenes.h"

namespace {

// Runs the test host as a child process on a cartridge that carries the title-menu scene, once
// with the Portuguese package installed and once without. RunTitle builds the cartridge and the
// package, runs the program and collects the last dumped picture with its VRAM dump. The test then
// compares the picture with the stored one and with the run without the package, and requires the
// same VRAM from both runs. The two byte vectors stay empty when no picture was dumped.
struct TitleRun {
  rebuilt::Result result;
  std::vector<uint8_t> bmp, vram;  // the last dumped frame's
};

TitleRun RunTitle(bool with_package) {
  rebuilt::Program program(test_paths::kTesthostProgram);
  program.StartInItsFolder();
  tqecart::TqeCart cart;
  tqescene::PutGlyphs(cart);
  Ppu *scene = ppu_init();
  tqescene::TitleMenu(scene);
  // This PPU only holds the scene while PlantScene turns it into cartridge contents, so it is
  // freed before the image is written.
  tqescene::PlantScene(cart, *scene);
  ppu_free(scene);
  EXPECT_TRUE(cart.WriteTo(program.path("tqe_cart.sfc")));
  std::filesystem::create_directories(program.path("mods/preloaded/packages"));
  // The manifest names the cartridge by its SHA-256, so it is made after the last change to the
  // cartridge; a later Put would give another hash.
  if (with_package)
    modfix::WritePackage(
        program.path("mods/preloaded"), "tqe.ptbr", "1",
        modfix::Manifest("tqe.ptbr", "1", cart.Sha256(), std::vector<std::string>{"tessaline.ptbr.menus"}));
  TitleRun run;
  run.result = program.Run(
      {"--config", "config.ini", "--framedump", "d", "tqe_cart.sfc"},
      {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "QUILLFEN_NO_FRAME_SKIP=1", "QUILLFEN_RUN_FRAMES=4",
       "QUILLFEN_FRAMEDUMP_START=0", "QUILLFEN_FRAMEDUMP_END=1000", "QUILLFEN_FRAMEDUMP_PIXELS=1",
       "QUILLFEN_FRAMEDUMP_VIDEO=1", "QUILLFEN_TESTHOST_ROM=" + program.path("tqe_cart.sfc")});
  std::vector<std::string> bmps;
  if (std::filesystem::exists(program.path("d")))
    for (const auto &entry : std::filesystem::directory_iterator(program.path("d")))
      if (entry.path().extension() == ".bmp") bmps.push_back(entry.path().string());
  // The directory gives its entries in no set order; sorting the names puts the last frame at the
  // back.
  std::sort(bmps.begin(), bmps.end());
  if (!bmps.empty()) {
    run.bmp = testdata::ReadFile(bmps.back());
    // The dump shares the picture's stem: the four characters of ".bmp" come off and "_vram.bin"
    // goes on.
    run.vram = testdata::ReadFile(bmps.back().substr(0, bmps.back().size() - 4) + "_vram.bin");
  }
  return run;
}

TEST(PtbrProgram, TitleMenuReadsInPortugueseAndVramIsTheGames) {
  TitleRun on = RunTitle(true);
  ASSERT_TRUE(on.result.exited) << on.result.err;
  EXPECT_EQ(on.result.status, 0) << on.result.err;
  EXPECT_EQ(on.result.err.find("mods: unavailable"), std::string::npos) << on.result.err;
  TitleRun off = RunTitle(false);
  ASSERT_TRUE(off.result.exited) << off.result.err;

  int width = 0, height = 0;
  std::vector<uint32_t> frame = testdata::BmpPixels(on.bmp, &width, &height);
  ASSERT_FALSE(frame.empty()) << on.result.err;
  const std::string golden = std::string(test_paths::kFixtureDir) + "/ptbr/title_menu.png";
  // With the variable set, the stored picture is first rewritten from this frame, and the
  // comparison below reads it back.
  if (getenv("QUILLFEN_WRITE_GOLDEN")) {
    ASSERT_TRUE(testdata::WritePng(golden, frame, width, height));
  }
  EXPECT_EQ(testdata::PngDifference(frame.data(), width, height, golden), "");
  int w2 = 0, h2 = 0;
  EXPECT_NE(testdata::BmpPixels(off.bmp, &w2, &h2), frame) << "the English menu looks different";

  // 0x8000 words of two bytes. Checking the size first keeps two empty dumps from passing as
  // equal.
  ASSERT_EQ(on.vram.size(), 65536u);
  EXPECT_TRUE(on.vram == off.vram) << "the rewrite is undone at line 224";
}

}  // namespace
