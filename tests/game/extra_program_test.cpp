// The earlier-game characters in the program: the test host on the fixture
// cartridge planted for the extra characters, with a package whose plugin
// asks for the earlier game's image. The one message says whether the image
// was found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/extra_cart.h"
#include "support/mod_fixtures.h"
#include "support/rebuilt_program.h"
#include "support/vrn_image.h"

namespace {

constexpr char kNotFound[] =
    "[ruskel-kings] no verified Mordale image found; select it for Ruskel Kings on the launcher's Mods page\n";

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Runs 60 frames; with vrn_path, the image is the package's chosen resource
// and the test host expects its digest.
rebuilt::Result RunRuskelKings(const std::string &vrn_path_rel) {
  rebuilt::Program program(test_paths::kTesthostProgram);
  program.StartInItsFolder();
  tqecart::TqeCart cart;
  extracart::Plant(cart);
  EXPECT_TRUE(cart.WriteTo(program.path("tqe_cart.sfc")));
  const std::string root = program.path("mods/preloaded");
  modfix::WritePackage(root, "tessaline.ruskel-kings", "1",
                       modfix::Manifest("tessaline.ruskel-kings", "1", cart.Sha256(),
                                        "[[feature]]\nid = \"ruskel_kings\"\nname = \"Ruskel Kings\"\n"
                                        "default_enabled = true\n"
                                        "[[plugin]]\nfeature = \"ruskel_kings\"\n"
                                        "id = \"tessaline.ruskel-kings.characters\"\n"
                                        "[[resource]]\nfeature = \"ruskel_kings\"\nid = \"vrn-rom\"\n"
                                        "label = \"Mordale ROM\"\nrequired = false\n"));
  std::vector<std::string> env = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "QUILLFEN_RUN_FRAMES=60",
                                  "QUILLFEN_TESTHOST_ROM=" + program.path("tqe_cart.sfc")};
  if (!vrn_path_rel.empty()) {
    const std::string vrn = program.path(vrn_path_rel);
    std::filesystem::create_directories(std::filesystem::path(vrn).parent_path());
    EXPECT_TRUE(vrnimage::WriteFile(vrn, vrnimage::Image()));
    hostenv::WriteFile(root + "/state.toml",
                       "format_version = 1\n\n[[package]]\nid = \"tessaline.ruskel-kings\"\nversion = \"1\"\n\n"
                       "[[feature]]\npackage_id = \"tessaline.ruskel-kings\"\nid = \"ruskel_kings\"\nenabled = true\n\n"
                       "[[resource]]\npackage_id = \"tessaline.ruskel-kings\"\nfeature_id = \"ruskel_kings\"\n"
                       "id = \"vrn-rom\"\npath = \"" + vrn + "\"\n");
    env.push_back("QUILLFEN_TESTHOST_VRN=" + vrn);
  }
  return program.Run({"--config", "config.ini", "--no-launcher", "tqe_cart.sfc"}, env);
}

TEST(RuskelKingsProgram, SaysOnceWhetherTheImageWasFound) {
  const rebuilt::Result none = RunRuskelKings("");
  ASSERT_TRUE(none.exited) << none.err;
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.err.find("exit: RUN_FRAMES reached after 60 frames"), std::string::npos) << none.err;
  EXPECT_EQ(Count(none.err, kNotFound), 1u) << none.err;
  EXPECT_EQ(Count(none.err, "[ruskel-kings]"), 1u) << none.err;

  const rebuilt::Result found = RunRuskelKings("vrn/mordale.sfc");
  ASSERT_TRUE(found.exited) << found.err;
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_EQ(Count(found.err, "[ruskel-kings] Mordale image: "), 1u) << found.err;
  EXPECT_NE(found.err.find("/vrn/mordale.sfc\n"), std::string::npos) << found.err;
  EXPECT_EQ(Count(found.err, "[ruskel-kings]"), 1u) << found.err;
}

}  // namespace
