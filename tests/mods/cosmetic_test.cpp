// Cosmetic packages: which presentation-only claims stand, which package
// versions the allowlist approves, and what the netplay layer is told (the
// exempt and unapproved lists, the mod-set text).
#include <gtest/gtest.h>

#include <string>

#include "mod_test_root.h"

namespace {

using namespace Quillfen::internal;
using modtest::Feature;
using modtest::Plugin;

// Both bodies are empty because the plugins are never run here. What matters is the call that
// registers them, with or without the presentation mark.
void Look() {}
void Rules() {}

// The buffer has ample room for the single package of these tests, so these three helpers return
// the full text. Cutting is tested separately with a small buffer.
std::string ModsetText() {
  char out[512];
  snes_mod_runtime_effective_set_c(out, sizeof(out));
  return out;
}

std::string Exempted() {
  char out[512];
  snes_mod_runtime_exempted_packages_c(out, sizeof(out));
  return out;
}

// Lists the features whose claim stands but whose package the allowlist does not approve, one
// "id@version/feature" per line.
std::string Unapproved() {
  char out[512];
  snes_mod_runtime_unapproved_cosmetics_c(out, sizeof(out));
  return out;
}

class Cosmetic : public modtest::ModRoot {
 protected:
  // The only difference between the two plugins is the presentation mark, and a feature's claim
  // depends on it.
  static void SetUpTestSuite() {
    snes_mod_register_presentation_plugin("test.cosmetic.look", Look);
    snes_mod_register_activation_plugin("test.cosmetic.rules", Rules);
  }
  // The allowlist is shared by the whole process, so the text of an earlier test has to go. Null
  // means the same as the empty text.
  void SetUp() override { snes_mod_runtime_set_cosmetic_allow_c(nullptr); }
  // pkg 1.0 with its presentation-only feature "look" switched on.
  void InstallLook(const std::string &plugin = "") {
    Install("pkg", "1.0",
            Feature("look", true, "presentation_only = true\n") + (plugin.empty() ? "" : Plugin("look", plugin)));
  }
  std::string Digest() {
    // 64 hex digits and the final zero byte. The buffer starts empty so that a failed call gives
    // an empty digest, which the length check then catches.
    char out[65] = "";
    snes_mod_runtime_package_digest_c("pkg", "1.0", out, sizeof(out));
    return out;
  }
};

TEST_F(Cosmetic, TheAllowlistApprovesByIdVersionAndDigest) {
  InstallLook("test.cosmetic.look");
  hostenv::WriteFile(PackageDir("pkg", "1.0") + "/skins/manifest.toml", "a manifest in a sub-folder is no content");
  Start();
  const std::string digest = Digest();
  ASSERT_EQ(digest.size(), 64u);
  std::string upper = digest;
  for (char &c : upper) c = (char)toupper((unsigned char)c);
  std::string wrong = digest;
  // Exactly one digit changes, and to a different one in either case, so the wrong digest still
  // has a valid form and fails on its value alone.
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  struct Case {
    std::string allow;
    bool exempt;
  };
  const Case kCases[] = {
      {"", false},
      {"  pkg@1.0\t ;", true},
      {" ; ;pkg@1.0#", true},
      {"pkg @ 1.0", false},
      {"pkg@1.0 # " + upper + " ", true},
      {"pkg@1.0#" + digest.substr(0, 63), false},
      {"pkg@1.0#" + digest + "0", false},
      {"pkg@1.0#" + wrong + ";pkg@1.0#" + digest, true},
      {"PKG@1.0", false},
      {"pkg@1.1;other@1.0", false},
  };
  for (const Case &c : kCases) {
    snes_mod_runtime_set_cosmetic_allow_c(c.allow.c_str());
    // The digest is listed even when the entry named none, so the text always tells which content
    // was exempted.
    EXPECT_EQ(Exempted(), c.exempt ? "pkg@1.0#" + digest + "\n" : "") << "'" << c.allow << "'";
    // An exempt package leaves the mod set, which then reads "(none)", and it leaves the
    // unapproved list too. Without approval it appears in both.
    EXPECT_EQ(ModsetText(), c.exempt ? "(none)\n" : "pkg@1.0/look\n") << "'" << c.allow << "'";
    EXPECT_EQ(Unapproved(), c.exempt ? "" : "pkg@1.0/look\n") << "'" << c.allow << "'";
  }
}

TEST_F(Cosmetic, AClaimStandsOnlyForPresentationPluginsAndManifestsOnly) {
  struct Case {
    const char *name;
    std::string plugin;
    const char *extra_file;  // beyond the manifest, in a sub-folder
    std::string printed;     // on every question
  };
  const Case kCases[] = {
      {"no plugin, only the manifest", "", nullptr, ""},
      {"a presentation plugin", "test.cosmetic.look", nullptr, ""},
      {"one file beyond the manifests", "", "art/tiles.bin",
       "mods: pkg claims presentation_only but ships files beyond its manifest -- the claim is refused\n"},
      {"a plugin without the presentation mark", "test.cosmetic.rules", nullptr,
       "mods: pkg/look claims presentation_only, but this build does not classify plugin 'test.cosmetic.rules' as "
       "presentation -- the claim is refused and the feature is treated as simulation-affecting\n"},
      {"an unregistered plugin", "test.cosmetic.absent", nullptr,
       "mods: pkg/look claims presentation_only, but this build does not classify plugin 'test.cosmetic.absent' as "
       "presentation -- the claim is refused and the feature is treated as simulation-affecting\n"},
  };
  for (const Case &c : kCases) {
    // A root of its own for each case keeps the extra file of one case from spoiling the claim of
    // the next.
    hostenv::TempDir fresh;
    modfix::WritePackage(fresh.path(), "pkg", "1.0",
                         modfix::Manifest("pkg", "1.0", testhost::RomSha256(),
                                          Feature("look", true, "presentation_only = true\n") +
                                              (c.plugin.empty() ? "" : Plugin("look", c.plugin))));
    if (c.extra_file) hostenv::WriteFile(fresh / ("packages/pkg/1.0/" + std::string(c.extra_file)), "x");
    ASSERT_EQ(snes_mod_runtime_initialize_c(fresh.path().c_str(), modfix::kGameId, testhost::RomSha256().c_str()), 1);
    // This has to follow the initialisation, which empties the allowlist.
    snes_mod_runtime_set_cosmetic_allow_c("pkg@1.0");
    bool stands = c.printed.empty();
    // Two rounds show that the refusal is printed on every question and not just on the first.
    for (int round = 0; round < 2; round++) {
      testing::internal::CaptureStderr();
      std::string text = ModsetText();
      EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed) << c.name << ", round " << round;
      EXPECT_EQ(text, stands ? "(none)\n" : "pkg@1.0/look\n") << c.name;
    }
    snes_mod_runtime_set_cosmetic_allow_c("");
    testing::internal::CaptureStderr();
    // Only a claim that stands can lack approval. A refused one is an ordinary feature in the mod
    // set, so it is missing here.
    EXPECT_EQ(Unapproved(), stands ? "pkg@1.0/look\n" : "") << c.name;
    // A refused claim prints its message here again. Ending the capture discards it and frees
    // stderr for the next capture.
    testing::internal::GetCapturedStderr();
  }
}

TEST_F(Cosmetic, SettingTheSameAllowlistTwicePrintsOnce) {
  testing::internal::CaptureStderr();
  // Of the four calls only the first and the third change the text, so two lines are printed. Null
  // after the empty text is no change.
  snes_mod_runtime_set_cosmetic_allow_c("pkg@1.0");
  snes_mod_runtime_set_cosmetic_allow_c("pkg@1.0");
  snes_mod_runtime_set_cosmetic_allow_c("");
  snes_mod_runtime_set_cosmetic_allow_c(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mods: cosmetic allowlist = pkg@1.0\nmods: cosmetic allowlist = (nothing exempt)\n");
  // The lobby's text is kept as it came; the log shows it without its
  // control bytes.
  const char kFromLobby[] = "pkg@1.0\x1b[2J;x\x07\xC2\x9B";
  testing::internal::CaptureStderr();
  snes_mod_runtime_set_cosmetic_allow_c(kFromLobby);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mods: cosmetic allowlist = pkg@1.0?[2J;x??\n");
  char kept[32];
  snes_mod_runtime_get_cosmetic_allow_c(kept, sizeof(kept));
  EXPECT_STREQ(kept, kFromLobby);
  snes_mod_runtime_set_cosmetic_allow_c("pkg@1.0;other@2");
  char small[8];
  // The answer is the full length, 7 + 1 + 7 = 15, although the buffer of 8 holds only the first 7
  // characters and the zero byte. A caller can tell from it that the text was cut.
  EXPECT_EQ(snes_mod_runtime_get_cosmetic_allow_c(small, sizeof(small)), 15);
  EXPECT_STREQ(small, "pkg@1.0");
}

TEST_F(Cosmetic, AnExemptListLongerThanTheBufferIsCutAndItsLengthKept) {
  InstallLook();
  Start();
  snes_mod_runtime_set_cosmetic_allow_c("pkg@1.0");
  const std::string whole = "pkg@1.0#" + Digest() + "\n";
  char small[10];
  // The whole text has 8 + 64 + 1 = 73 characters, while the buffer of 10 takes 9 and the zero
  // byte.
  EXPECT_EQ(snes_mod_runtime_exempted_packages_c(small, sizeof(small)), (int)whole.size());
  EXPECT_EQ(std::string(small), whole.substr(0, 9));
  // A switched-off feature is never exempt.
  Choice("pkg", "look").enabled_set = true;
  // The allowlist still approves the package, so the empty list can only come from the
  // switched-off feature.
  Choice("pkg", "look").enabled = false;
  EXPECT_EQ(Exempted(), "");
}

TEST(CosmeticAllowlist, EntriesAreTrimmedPiecesCutAtTheFirstHash) {
  struct Case {
    const char *text;
    std::vector<CosmeticEntry> entries;
  };
  // Pieces that are blank after trimming are dropped, but "#d" is kept with an empty name. In "
  // a@1 # d # e " only the first hash divides, which leaves "a@1" and "d # e". Newline, vertical
  // tab and form feed count as blanks too.
  const Case kCases[] = {
      {"", {}},
      {" ;\t; ", {}},
      {"a@1", {{"a@1", ""}}},
      {" a@1 # d # e ; b@2#", {{"a@1", "d # e"}, {"b@2", ""}}},
      {"#d", {{"", "d"}}},
      {"a@1\n;\vb@2\f", {{"a@1", ""}, {"b@2", ""}}},
  };
  for (const Case &c : kCases) EXPECT_EQ(parse_cosmetic_allow(c.text), c.entries) << "'" << c.text << "'";
}

}  // namespace
