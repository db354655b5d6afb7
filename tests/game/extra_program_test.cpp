// The earlier-game characters in the program: the test host on the fixture
// cartridge planted for the extra characters, with the built-in package's
// feature whose plugin asks for the earlier game's image. The one message says whether the image
// was found.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "snes/ppu.h"
#include "support/extra_cart.h"
#include "support/mod_fixtures.h"
#include "support/rebuilt_program.h"
#include "support/testdata.h"
#include "support/tqe_scenes.h"
#include "support/vrn_image.h"

namespace {

constexpr char kNotFound[] =
    "[ruskel-kings] no verified Mordale image found; select it for Ruskel Kings on the launcher's Mods page\n";

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// The built-in package's Ruskel Kings feature switched on, with the image
// chosen for it when vrn names one.
std::string RuskelKingsState(const std::string &vrn) {
  std::string text =
      "format_version = 1\n\n[[feature]]\npackage_id = \"tessaline\"\nid = \"ruskel-kings.characters\"\n"
      "enabled = true\n";
  if (!vrn.empty())
    text += "\n[[resource]]\npackage_id = \"tessaline\"\nfeature_id = \"ruskel-kings.characters\"\n"
            "id = \"vrn-rom\"\npath = \"" + vrn + "\"\n";
  return text;
}

// Runs 60 frames with the feature chosen in the state file. What the test
// host knows of the earlier game's image: nothing (its digest unknown, as
// in this build), its digest alone (the image lies where no search looks),
// or its digest with the image chosen for the feature.
enum class Vrn { kUnknown, kDigestOnly, kChosen };

rebuilt::Result RunRuskelKings(Vrn vrn_known) {
  rebuilt::Program program(test_paths::kTesthostProgram);
  program.StartInItsFolder();
  tqecart::TqeCart cart;
  extracart::Plant(cart);
  EXPECT_TRUE(cart.WriteTo(program.path("tqe_cart.sfc")));
  const std::string root = program.path("mods/preloaded");
  std::filesystem::create_directories(root);
  std::vector<std::string> env = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "QUILLFEN_RUN_FRAMES=60",
                                  "QUILLFEN_TESTHOST_ROM=" + program.path("tqe_cart.sfc")};
  std::string vrn;
  if (vrn_known != Vrn::kUnknown) {
    vrn = program.path(vrn_known == Vrn::kChosen ? "vrn/mordale.sfc" : "elsewhere/mordale.img");
    std::filesystem::create_directories(std::filesystem::path(vrn).parent_path());
    EXPECT_TRUE(vrnimage::WriteFile(vrn, vrnimage::Image()));
    env.push_back("QUILLFEN_TESTHOST_VRN=" + vrn);
  }
  hostenv::WriteFile(root + "/state.toml", RuskelKingsState(vrn_known == Vrn::kChosen ? vrn : ""));
  return program.Run({"--config", "config.ini", "--no-launcher", "tqe_cart.sfc"}, env);
}

TEST(RuskelKingsProgram, SaysOnceWhetherTheImageWasFound) {
  // Not offered while the image cannot be recognised: nothing asks for it.
  const rebuilt::Result unknown = RunRuskelKings(Vrn::kUnknown);
  ASSERT_TRUE(unknown.exited) << unknown.err;
  EXPECT_EQ(unknown.status, 0) << unknown.err;
  EXPECT_NE(unknown.err.find("exit: RUN_FRAMES reached after 60 frames"), std::string::npos) << unknown.err;
  EXPECT_EQ(Count(unknown.err, "[ruskel-kings]"), 0u) << unknown.err;

  const rebuilt::Result none = RunRuskelKings(Vrn::kDigestOnly);
  ASSERT_TRUE(none.exited) << none.err;
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.err.find("exit: RUN_FRAMES reached after 60 frames"), std::string::npos) << none.err;
  EXPECT_EQ(Count(none.err, kNotFound), 1u) << none.err;
  EXPECT_EQ(Count(none.err, "[ruskel-kings]"), 1u) << none.err;

  const rebuilt::Result found = RunRuskelKings(Vrn::kChosen);
  ASSERT_TRUE(found.exited) << found.err;
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(Count(found.err, "[ruskel-kings] Mordale image: "), 1u) << found.err;
  EXPECT_NE(found.err.find("/vrn/mordale.sfc\n"), std::string::npos) << found.err;
  EXPECT_EQ(Count(found.err, "[ruskel-kings]"), 1u) << found.err;
}

// ---- The select screen with an earlier-game character chosen ------------------------------

// LDA #v, STA long $7E:a.
void Store(std::vector<uint8_t> &code, uint16_t a, uint8_t v) {
  code.insert(code.end(), {0xA9, v, 0x8F, (uint8_t)a, (uint8_t)(a >> 8), 0x7E});
}

// The select screen: seat 0's portrait object 0x20 (palette 3) at x 64 with
// its four 16 by 16 sprites, the other sprites hidden, and our colours for
// the two palettes of this game's extra art. Each frame the cartridge keeps
// the screen's mode byte and script and seat 0's choice, roster id 14.
tqecart::TqeCart SelectCart() {
  tqecart::TqeCart cart;
  extracart::Plant(cart);
  Ppu *scene = ppu_init();
  tqescene::Blank(scene);
  for (int j = 0; j < 128; j++) tqescene::SetSprite(scene, j, 0, 0xE0, 0, false);
  tqescene::FillTiles(scene, 0x6000, 16 * 0x40, 3);
  for (int q = 0; q < 4; q++)
    tqescene::SetSprite(scene, q, 64 - 8 + 16 * (q % 2), 75 + 16 * (q / 2), (uint16_t)(3 << 9 | 2 * q), true);
  for (int i = 0; i < 256; i++) scene->cgram[i] = (uint16_t)((i * 0x0C63u) & 0x7FFF);
  tqescene::PlantScene(cart, *scene);
  ppu_free(scene);
  std::vector<uint8_t> palettes;
  for (int k = 0; k < 32; k++) {
    const uint16_t c = (uint16_t)(k < 16 ? 0x001F + k * 0x0420 : 0x7C00 + (k - 16) * 0x0021);
    palettes.insert(palettes.end(), {(uint8_t)c, (uint8_t)(c >> 8)});
  }
  cart.Put(0xC18FA6, palettes);
  std::vector<uint8_t> code;
  Store(code, 0x1031, 4);
  Store(code, 0x0C90, 0x48);
  Store(code, 0x0CB8, 0x8B);
  Store(code, 0x0CE0, 0xC6);
  Store(code, 0x625F, 14);
  Store(code, 0x62BF, 0x20);
  Store(code, 0x06DF + 0x20, 3);
  Store(code, 0x055F + 0x20, 64);
  Store(code, 0x05BF + 0x20, 100);
  code.push_back(0x6B);  // RTL
  cart.Put(tqecart::kPlantFrame, code);
  return cart;
}

struct SelectRun {
  rebuilt::Result result;
  std::vector<uint32_t> pixels;
  std::vector<uint8_t> vram, cgram;
  int width = 0, height = 0;
};

SelectRun RunSelect(bool with_feature) {
  rebuilt::Program program(test_paths::kTesthostProgram);
  program.StartInItsFolder();
  const tqecart::TqeCart cart = SelectCart();
  EXPECT_TRUE(cart.WriteTo(program.path("tqe_cart.sfc")));
  const std::string root = program.path("mods/preloaded");
  std::filesystem::create_directories(root + "/packages");
  std::vector<std::string> env = {"SDL_VIDEODRIVER=dummy",       "SDL_AUDIODRIVER=dummy",
                                  "QUILLFEN_NO_FRAME_SKIP=1",    "QUILLFEN_FRAMEDUMP_START=0",
                                  "QUILLFEN_FRAMEDUMP_END=1000", "QUILLFEN_FRAMEDUMP_PIXELS=1",
                                  "QUILLFEN_FRAMEDUMP_VIDEO=1",  "QUILLFEN_TESTHOST_ROM=" + program.path("tqe_cart.sfc")};
  if (with_feature) {
    const std::string vrn = program.path("vrn/mordale.sfc");
    std::filesystem::create_directories(std::filesystem::path(vrn).parent_path());
    EXPECT_TRUE(vrnimage::WriteFile(vrn, vrnimage::Image()));
    hostenv::WriteFile(root + "/state.toml", RuskelKingsState(vrn));
    env.push_back("QUILLFEN_TESTHOST_VRN=" + vrn);
  }
  hostenv::WriteFile(program.path("select.txt"), "wait 20\nquit\n");
  SelectRun run;
  run.result = program.Run(
      {"--config", "config.ini", "--script", program.path("select.txt"), "--framedump", "d", "tqe_cart.sfc"}, env);
  const std::vector<std::string> bmps = testdata::FilesEndingIn(program.path("d"), ".bmp");
  if (!bmps.empty()) {
    const std::string last = bmps.back().substr(0, bmps.back().size() - 4);
    run.pixels = testdata::BmpPixels(testdata::ReadFile(bmps.back()), &run.width, &run.height);
    run.vram = testdata::ReadFile(last + "_vram.bin");
    run.cgram = testdata::ReadFile(last + "_cgram.bin");
  }
  return run;
}

TEST(RuskelKingsProgram, SelectScreenShowsTheFiguresAndLeavesVideoMemoryAlone) {
  const SelectRun on = RunSelect(true);
  ASSERT_TRUE(on.result.exited) << on.result.err;
  EXPECT_EQ(on.result.status, 0) << on.result.err;
  ASSERT_FALSE(on.pixels.empty()) << on.result.err;
  const std::string golden = std::string(test_paths::kGameGoldenDir) + "/ruskel_kings_select.png";
  if (getenv("QUILLFEN_WRITE_GOLDEN")) {
    ASSERT_TRUE(testdata::WritePng(golden, on.pixels, on.width, on.height));
  }
  EXPECT_EQ(testdata::PngDifference(on.pixels.data(), on.width, on.height, golden), "");

  const SelectRun off = RunSelect(false);
  ASSERT_TRUE(off.result.exited) << off.result.err;
  ASSERT_FALSE(off.pixels.empty()) << off.result.err;
  EXPECT_NE(off.pixels, on.pixels) << "without the feature the game's portrait stays";
  ASSERT_FALSE(on.vram.empty());
  EXPECT_TRUE(on.vram == off.vram) << "the figures are put back after the frame";
  ASSERT_FALSE(on.cgram.empty());
  EXPECT_TRUE(on.cgram == off.cgram);
}

}  // namespace
