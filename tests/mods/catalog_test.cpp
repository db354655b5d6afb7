// Initialisation of the mod runtime over fixture mods roots: the target
// identity, the catalogue scan and its refusals, and the C boundary.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/host_test_env.h"
#include "host/rom_identity.h"
#include "mods/mod_runtime_internal.h"
#include "support/mod_fixtures.h"
#include "support/test_host.h"

namespace {

namespace fs = std::filesystem;
using namespace Quillfen::internal;

// The fixture manifests name this digest as their target and Init passes the same one, so packages
// and runtime agree unless a test changes one side.
const std::string &Rom() { return testhost::RomSha256(); }

// The defaults form a valid identity, so a test that passes its own game id or digest changes just
// that one part.
int Init(const std::string &root, const std::string &game = modfix::kGameId, const std::string &sha = Rom()) {
  return snes_mod_runtime_initialize_c(root.c_str(), game.c_str(), sha.c_str());
}

// The versions come in the order of the catalogue's keys, which is text order. The lookup uses
// find because operator[] would add an empty entry for an unknown id and so change the catalogue's
// size; an unknown id gives an empty list.
std::vector<std::string> Versions(const std::string &id) {
  std::vector<std::string> out;
  auto it = state().catalog.find(id);
  if (it != state().catalog.end())
    for (const auto &v : it->second) out.push_back(v.first);
  return out;
}

TEST(ModCatalog, AnEmptyRootHoldsOnlyTheBuiltInPackage) {
  // A precondition of the whole file: with a missing or short digest every initialisation would be
  // refused for its target identity.
  ASSERT_EQ(Rom().size(), 64u) << "the busy ROM's digest";
  hostenv::TempDir root;
  ASSERT_EQ(Init(root.path()), 1) << snes_mod_runtime_last_error_c();
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "");
  // The root was an empty folder, so the initialisation itself created this one.
  EXPECT_TRUE(fs::is_directory(root / "packages"));
  ASSERT_EQ(state().catalog.size(), 1u);
  EXPECT_EQ(Versions(kCoveragePackageId), std::vector<std::string>{"1.0.0"});
  // Taking the first entry of both maps is valid only because the checks above found exactly one
  // id with one version.
  const Package &builtin = state().catalog.begin()->second.begin()->second;
  EXPECT_TRUE(builtin.builtin);
  EXPECT_EQ(builtin.name, "Developer diagnostics");
  ASSERT_EQ(builtin.targets.size(), 1u);
  EXPECT_EQ(builtin.targets[0].game_id, modfix::kGameId);
  EXPECT_EQ(builtin.targets[0].rom_sha256, Rom());
  ASSERT_EQ(builtin.features.size(), 1u);
  EXPECT_EQ(builtin.features[0].id, "capture");
  EXPECT_EQ(builtin.features[0].name, "Coverage Capture");
  EXPECT_EQ(builtin.features[0].group, "Developer");
  // Nothing is chosen: validation only noted the built-in feature's default.
  ASSERT_EQ(state().selections.size(), 1u);
  const PackageSelection &sel = state().selections.begin()->second;
  EXPECT_EQ(state().selections.begin()->first, kCoveragePackageId);
  ASSERT_EQ(sel.features.size(), 1u);
  // A default that was merely noted is not a choice: enabled_set stays false, which tells it apart
  // from a feature the player switched off.
  EXPECT_FALSE(sel.features.at("capture").enabled_set);
  EXPECT_FALSE(sel.features.at("capture").enabled);
  EXPECT_TRUE(state().initialized);
}

TEST(ModCatalog, InstalledVersionsAreCataloguedAndStrayEntriesIgnored) {
  hostenv::TempDir root;
  // The two versions are chosen so that text order and numeric order disagree: "10.0.0" sorts
  // before "9.0.0" because '1' comes before '9'.
  modfix::WritePackage(root.path(), "demo", "9.0.0", modfix::Manifest("demo", "9.0.0", Rom()));
  modfix::WritePackage(root.path(), "demo", "10.0.0", modfix::Manifest("demo", "10.0.0", Rom()));
  modfix::WritePackage(root.path(), "other", "1", modfix::Manifest("other", "1", Rom()));
  fs::create_directories(root / "packages/other/2");                     // no manifest
  fs::create_directories(root / "packages/other/3/manifest.toml");       // not a regular file
  hostenv::WriteFile(root / "packages/readme.txt", "not a package");    // a file among the ids
  hostenv::WriteFile(root / "packages/other/notes", "not a version");  // a file among the versions
  ASSERT_EQ(Init(root.path()), 1) << snes_mod_runtime_last_error_c();
  EXPECT_EQ(Versions("demo"), (std::vector<std::string>{"10.0.0", "9.0.0"}));
  EXPECT_EQ(Versions("other"), std::vector<std::string>{"1"});
  // The three ids are demo, other and the built-in package. None of the stray entries created
  // above became an id.
  EXPECT_EQ(state().catalog.size(), 3u);
  EXPECT_EQ(state().catalog["demo"]["9.0.0"].directory, fs::path(root / "packages/demo/9.0.0"));
  // No version chosen: the greatest version text stands for the id.
  const Package *selected = selected_package("demo");
  // Stops the test here on null, since the next line dereferences the pointer.
  ASSERT_NE(selected, nullptr);
  // By text 9.0.0 is the greatest, although 10.0.0 would be the higher number.
  EXPECT_EQ(selected->version, "9.0.0");
  EXPECT_EQ(selected_package("missing"), nullptr);
}

TEST(ModCatalog, OneBadPackageFailsInitialisation) {
  // Each case puts one manifest text under a folder pair dir_id/dir_version that may contradict
  // it. The expected error ends in a placeholder because the temporary root's path is known only
  // at run time.
  struct Case {
    const char *name;
    std::string dir_id, dir_version, text;
    std::string error;  // "@" stands for the manifest's path, "%" for its package folder
  } cases[] = {
      {"a version folder that is not the manifest's", "demo", "1.0", modfix::Manifest("demo", "1.1", Rom()),
       "package directory does not match manifest: @"},
      {"an id folder that is not the manifest's", "demo", "1.0", modfix::Manifest("demo.two", "1.0", Rom()),
       "package directory does not match manifest: @"},
      {"a package that replaces the built-in one", kCoveragePackageId, "1.0.0",
       modfix::Manifest(kCoveragePackageId, "1.0.0", Rom()),
       "Coverage Capture is an engine-owned mod; it cannot be replaced by a package. Package folder: %"},
      {"a misplaced package with the built-in id", kCoveragePackageId, "2.0",
       modfix::Manifest(kCoveragePackageId, "1.0.0", Rom()), "package directory does not match manifest: @"},
      {"a manifest the reader refuses", "demo", "1.0", "format_version = 1\nid = \"demo\"\n",
       "manifest is missing required package fields. Package folder: %"},
  };
  for (const Case &c : cases) {
    hostenv::TempDir root;
    // A valid package stands beside the bad one, so the refusal shows that one bad package fails
    // the whole initialisation and is not just skipped.
    modfix::WritePackage(root.path(), "fine", "1", modfix::Manifest("fine", "1", Rom()));
    std::string path = modfix::WritePackage(root.path(), c.dir_id, c.dir_version, c.text);
    std::string want = c.error;
    // Only the last character is exchanged. "package directory does not match manifest: @" becomes
    // the same text ending in the manifest's path; for "%" it is the folder that holds the
    // manifest.
    if (want.back() == '@') want.replace(want.size() - 1, 1, path);
    if (want.back() == '%') want.replace(want.size() - 1, 1, fs::path(path).parent_path().string());
    EXPECT_EQ(Init(root.path()), 0) << c.name;
    EXPECT_EQ(snes_mod_runtime_last_error_c(), want) << c.name;
    EXPECT_FALSE(state().initialized) << c.name;
    // In a successful initialisation the built-in id is in the catalogue, so its absence shows
    // that the failure came before it was added.
    EXPECT_EQ(state().catalog.count(kCoveragePackageId), 0u) << c.name << ": the scan stopped";
  }

  hostenv::TempDir root;
  // A regular file already has the name of the folder, so the folder cannot be created.
  hostenv::WriteFile(root / "packages", "a file where the folder belongs");
  EXPECT_EQ(Init(root.path()), 0);
  // rfind with position 0 can match only at the start, which makes this a prefix test. The rest of
  // the message is left open because it may differ between systems.
  EXPECT_EQ(std::string(snes_mod_runtime_last_error_c()).rfind("cannot create mods directory: ", 0), 0u)
      << snes_mod_runtime_last_error_c();
}

TEST(ModRuntime, AnInvalidTargetIdentityLeavesTheRuntimeUninitialised) {
  hostenv::TempDir root;
  // The feature is on by default and has an option, so both queries below would have something to
  // answer if the earlier state survived the failed initialisation.
  modfix::WritePackage(root.path(), "demo", "1",
                       modfix::Manifest("demo", "1", Rom(),
                                        "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n"
                                        "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\n"));
  std::string upper = Rom();
  // The length stays 64 and the digest means the same number, so the case of the letters is the
  // only ground for the refusal.
  for (char &c : upper) c = (char)toupper(c);
  struct Case {
    const char *name;
    std::string game, sha;
  } cases[] = {
      {"an upper-case ROM digest", modfix::kGameId, upper},
      {"an empty game id", "", Rom()},
      {"a short ROM digest", modfix::kGameId, Rom().substr(1)},
  };
  for (const Case &c : cases) {
    // Each round starts from a working runtime. Without that, the 0 from the feature query further
    // down could simply mean that nothing had ever been loaded.
    ASSERT_EQ(Init(root.path()), 1) << snes_mod_runtime_last_error_c();
    ASSERT_EQ(snes_mod_runtime_feature_enabled_c("demo", "f"), 1);
    EXPECT_EQ(Init(root.path(), c.game, c.sha), 0) << c.name;
    EXPECT_STREQ(snes_mod_runtime_last_error_c(), "invalid SNES mod target identity") << c.name;
    EXPECT_EQ(snes_mod_runtime_feature_enabled_c("demo", "f"), 0) << c.name;
    // The preset text shows that a refused query leaves the caller's buffer untouched and does not
    // even empty it.
    char out[16] = "x";
    EXPECT_EQ(snes_mod_runtime_feature_option_value_c("demo", "f", "o", out, sizeof(out)), 0) << c.name;
    EXPECT_STREQ(out, "x") << c.name;
    // The answer is 1 because a commit on an uninitialised runtime counts as done, not as failed.
    EXPECT_EQ(snes_mod_runtime_commit_c(nullptr), 1) << c.name << ": commit does nothing";
  }
  // Null texts are the default root and empty identity texts.
  EXPECT_EQ(snes_mod_runtime_initialize_c(nullptr, nullptr, nullptr), 0);
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "invalid SNES mod target identity");
  // The root is recorded even though the identity is refused, so the default folder can be read
  // here after a failed call.
  EXPECT_EQ(state().root, fs::path("mods"));
}

TEST(ModRuntime, ASecondInitialisationStartsAfresh) {
  hostenv::TempDir first, second;
  modfix::WritePackage(first.path(), "demo", "1", modfix::Manifest("demo", "1", Rom()));
  ASSERT_EQ(Init(first.path()), 1);
  // Three kinds of state are planted by hand, a choice, a shared resource path and the allowlist,
  // so that each can be seen to vanish.
  state().selections["demo"].features["main"].enabled_set = true;
  state().shared_resources["key"] = "/x";
  state().cosmetic_allow = "demo";
  ASSERT_EQ(Init(second.path()), 1);
  EXPECT_EQ(state().selections.count("demo"), 0u);
  // The selections need not be empty, since validation notes the built-in feature's default again.
  // What must be gone is any explicit choice.
  for (const auto &[id, package] : state().selections)
    for (const auto &[feature, sel] : package.features) EXPECT_FALSE(sel.enabled_set) << id << "/" << feature;
  EXPECT_TRUE(state().shared_resources.empty());
  EXPECT_TRUE(state().cosmetic_allow.empty());
  EXPECT_EQ(state().catalog.count("demo"), 0u);
}

TEST(ModRuntime, TheRomCatalogueHandOverKeepsThePointerAndCountsHandOvers) {
  // The runtime keeps this pointer and makes no copy, as the comparison below shows, so the rows
  // must live as long as they are handed over. Static storage ensures that.
  static const SnesRomRevision rows[2] = {{"a", "", "", "", ""}, {"b", "", "", "", ""}};
  int32_t before = g_rom_catalog_generation;
  snes_mod_runtime_set_rom_catalog_c(rows, 2);
  EXPECT_EQ(g_rom_catalog, rows);
  EXPECT_EQ(g_rom_catalog_count, 2);
  // Pointer and count are emptied together: a count of 0 drops the pointer, and a null pointer
  // drops the count of 5. A reader never sees one without the other.
  snes_mod_runtime_set_rom_catalog_c(rows, 0);
  EXPECT_EQ(g_rom_catalog, nullptr);
  EXPECT_EQ(g_rom_catalog_count, 0);
  snes_mod_runtime_set_rom_catalog_c(nullptr, 5);
  EXPECT_EQ(g_rom_catalog_count, 0);
  // The empty hand-overs count too, which makes three. The value is compared with the one from
  // before because the counter is global and may have moved already.
  EXPECT_EQ(g_rom_catalog_generation, before + 3);
}

}  // namespace
