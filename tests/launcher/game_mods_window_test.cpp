// The game's own program (the rebuilt form, whose descriptor names no ROM
// digest) with its launcher window under a real X server: on the supported
// dump the Mods page lists the game's built-in features and infinite lives
// switched on there is played after PLAY, and that choice stays with that
// dump; on another image the mods say why they are unavailable, on the
// game card too, the page is not offered and the game plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "support/mod_fixtures.h"
#include "support/rebuilt_program.h"
#include "support/test_paths.h"
#include "support/tqe_cart.h"

namespace {

bool HasLine(const std::string &text, const std::string &line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

struct GameWindow {
  rebuilt::Program program;  // the game's own descriptor
  rebuilt::Result Run(const std::vector<std::string> &args, const std::string &script = "",
                      const std::vector<std::string> &extra_env = {}) {
    std::vector<std::string> env = {"ZEZ_LABEL_LOG=" + program.path("labels.txt"),
                                    "SDL_AUDIODRIVER=dummy",
                                    "QUILLFEN_NO_FRAME_SKIP=1",
                                    "QUILLFEN_RUN_FRAMES=120",
                                    "QUILLFEN_SCREENSHOT=" + program.path("frame.ppm"),
                                    "QUILLFEN_SCREENSHOT_FRAME=110",
                                    "TQE_NO_UPDATE_CHECK=1"};
    if (!script.empty()) env.push_back("ZEZ_SCRIPT=" + script);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::remove(program.path("frame.ppm").c_str());
    return program.Run(args, env, 180);
  }
  // The lives stock the last screenshot's backdrop shows; -1 without one.
  int Lives() const {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels = rebuilt::ReadPpm(program.path("frame.ppm"), &width, &height);
    return pixels.empty() ? -1 : tqecart::LivesShown(pixels[(size_t)height / 2 * width + width / 2]);
  }
  std::string Labels() const { return hostenv::ReadFile(program.path("labels.txt")); }
  // The supported dump (the fixture cartridge with every site planted) as
  // first.sfc beside the program; its path.
  std::string SupportedDump() const {
    tqecart::TqeCart cart = tqecart::LivesCart();
    cart.PlantSites();
    EXPECT_TRUE(cart.WriteTo(program.path("first.sfc")));
    return program.path("first.sfc");
  }
};

TEST(GameModsWindow, InfiniteLivesChosenOnTheModsPageIsPlayedAndStaysWithThatDump) {
  REQUIRE_X_SERVER();
  GameWindow w;
  tqecart::TqeCart first = tqecart::LivesCart();
  first.PlantSites();
  tqecart::TqeCart second = first;
  second.Put(0xFFFFF0, {0x00});  // another supported dump: a byte outside every site
  ASSERT_TRUE(first.WriteTo(w.program.path("first.sfc")));
  ASSERT_TRUE(second.WriteTo(w.program.path("second.sfc")));

  const std::string features = w.program.path("features.png"), chosen = w.program.path("chosen.png");
  rebuilt::Result r = w.Run({"--launcher", w.program.path("first.sfc")},
                            "wait:3;clicklabel:Mods;wait:3;shot:" + features +
                                ";clicklabel:Search features, groups, packages...;wait:2;text:Infinite lives;wait:3;"
                                "clicklabel:Infinite lives;wait:3;shot:" + chosen + ";clicklabel:PLAY;wait:60");
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("mods: unavailable"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("[dbg] label not found"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[dbg] shot -> " + features), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[dbg] shot -> " + chosen), std::string::npos) << r.err;
  const std::string labels = w.Labels();
  for (const char *label : {"Mods", "Features", "Installed packages", "Infinite lives", "Boss rush"})
    EXPECT_TRUE(HasLine(labels, label)) << label << "\n" << labels;
  // The earlier game's characters need its image, which this build cannot
  // recognise yet: not offered.
  EXPECT_FALSE(HasLine(labels, "Ruskel Kings")) << labels;
  EXPECT_EQ(labels.find("Mods unavailable"), std::string::npos) << labels;
  EXPECT_NE(r.err.find("launcher: action=0 rom="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("exit: RUN_FRAMES reached after 120 frames"), std::string::npos) << r.err;
  EXPECT_EQ(w.Lives(), 9) << "the cartridge took no life for good\n" << r.err;

  // The choice belongs to the first dump: not applied to the second, and
  // applied again when the first is played.
  const struct {
    const char *rom;
    int lives;
  } runs[] = {{"second.sfc", 0}, {"first.sfc", 9}};
  for (const auto &run : runs) {
    SCOPED_TRACE(run.rom);
    rebuilt::Result again = w.Run({"--no-launcher", w.program.path(run.rom)});
    ASSERT_TRUE(again.exited) << again.err;
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(w.Lives(), run.lives) << again.err;
  }
}

TEST(GameModsWindow, AnotherImageGetsNoModsPageAndPlays) {
  REQUIRE_X_SERVER();
  GameWindow w;
  tqecart::TqeCart cart = tqecart::LivesCart();
  cart.PlantSites();
  cart.Put(0xC719DB, {0x03});
  ASSERT_TRUE(cart.WriteTo(w.program.path("changed.sfc")));
  const std::string home = w.program.path("home.png");
  rebuilt::Result r = w.Run({"--launcher", w.program.path("changed.sfc")},
                            "wait:5;shot:" + home + ";clicklabel:PLAY;wait:60");
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("mods: unavailable: this ROM is not the supported dump (boss rush: $C7:19DB holds 03 where "
                       "the game has 02)\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("[dbg] shot -> " + home), std::string::npos) << r.err;
  const std::string labels = w.Labels();
  EXPECT_TRUE(HasLine(labels, "Settings")) << labels;
  EXPECT_FALSE(HasLine(labels, "Mods")) << labels;
  // The game card says why.
  EXPECT_TRUE(HasLine(labels, "Mods unavailable: this ROM is not the supported dump (boss rush: $C7:19DB holds 03 "
                              "where the game has 02)"))
      << labels;
  EXPECT_NE(r.err.find("exit: RUN_FRAMES reached after 120 frames"), std::string::npos) << "the game plays\n" << r.err;
  EXPECT_EQ(w.Lives(), 0) << "no mod keeps the stock";
}

// The game's own package id belongs to the program: an archive that takes
// it is refused on the Mods page with the reason, nothing is written, and
// the mods go on running, then and at the next start.
TEST(GameModsWindow, AnArchiveWithTheGamesOwnIdIsRefusedOnTheModsPageAndTheModsRun) {
  REQUIRE_X_SERVER();
  GameWindow w;
  const std::string rom = w.SupportedDump();
  const std::string archive = w.program.path("tessaline.snesmod");
  ASSERT_TRUE(modfix::WriteArchives(
      {{archive, {{{"manifest.toml", modfix::Manifest("tessaline", "2.0.0", std::string(64, 'a'))}}}}}));
  const std::string installed = w.program.path("installed.png");
  rebuilt::Result r = w.Run({"--launcher", rom},
                            "wait:3;clicklabel:Mods;wait:3;clicklabel:Installed packages;wait:2;clicklabel:Install;"
                            "wait:3;text:" + archive + ";wait:2;clicklabel:Use selected file;wait:3;shot:" + installed +
                                ";clicklabel:Features;wait:2;clicklabel:Search features, groups, packages...;wait:2;"
                                "text:Infinite lives;wait:3;clicklabel:Infinite lives;wait:3;clicklabel:PLAY;wait:60",
                            {"RECOMP_UI_BUILTIN_FILE_PICKER=1"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("[dbg] label not found"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[dbg] shot -> " + installed), std::string::npos) << r.err;
  const std::string labels = w.Labels();
  EXPECT_TRUE(HasLine(labels, "Tessaline is built into this program; it cannot be replaced by a package.")) << labels;
  EXPECT_FALSE(HasLine(labels, "Package installed. Changes apply when you press PLAY.")) << labels;
  // Nothing of the archive was written beside the catalogue.
  std::vector<std::string> root;
  for (const auto &e : std::filesystem::directory_iterator(w.program.path("mods/preloaded")))
    root.push_back(e.path().filename().string());
  std::sort(root.begin(), root.end());
  EXPECT_EQ(root, (std::vector<std::string>{"packages", "state.toml"}));
  EXPECT_TRUE(std::filesystem::is_empty(w.program.path("mods/preloaded/packages")));
  EXPECT_EQ(r.err.find("mods: unavailable"), std::string::npos) << r.err;
  EXPECT_EQ(w.Lives(), 9) << "the mods run\n" << r.err;

  rebuilt::Result again = w.Run({"--no-launcher", rom});
  ASSERT_TRUE(again.exited) << again.err;
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("mods: unavailable"), std::string::npos) << again.err;
  EXPECT_EQ(w.Lives(), 9) << "the mods run at the next start\n" << again.err;
}

// A package folder that takes the game's own id, placed by hand, stops the
// mods: the launcher names it and its folder, so that the player can remove it.
TEST(GameModsWindow, AFolderWithTheGamesOwnIdIsNamedAsTheReasonTheModsAreUnavailable) {
  REQUIRE_X_SERVER();
  GameWindow w;
  const std::string rom = w.SupportedDump();
  const std::string root = w.program.path("mods/preloaded");
  modfix::WritePackage(root, "tessaline", "1.0.0", modfix::Manifest("tessaline", "1.0.0", std::string(64, 'a')));
  const std::string home = w.program.path("home.png");
  rebuilt::Result r =
      w.Run({"--launcher", rom}, "wait:5;shot:" + home + ";clicklabel:PLAY;wait:60");
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[dbg] shot -> " + home), std::string::npos) << r.err;
  const std::string reason = "Tessaline is built into this program; it cannot be replaced by a package. Package folder: " +
                             root + "/packages/tessaline/1.0.0";
  EXPECT_NE(r.err.find("mods: unavailable: " + reason + "\n"), std::string::npos) << r.err;
  const std::string labels = w.Labels();
  EXPECT_TRUE(HasLine(labels, "Mods unavailable: " + reason)) << labels;
  EXPECT_FALSE(HasLine(labels, "Mods")) << labels;
  EXPECT_NE(r.err.find("exit: RUN_FRAMES reached after 120 frames"), std::string::npos) << "the game plays\n" << r.err;
}

}  // namespace
