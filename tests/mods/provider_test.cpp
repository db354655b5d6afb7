// The launcher's mod provider, driven as the launcher drives it: counts,
// then gets by index, then changes whose failures leave a message in error().
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "launcher/launcher_ng_capi.h"
#include "mod_test_root.h"

namespace {

namespace fs = std::filesystem;
using namespace Quillfen::internal;

// Drives the launcher's table of mod functions the way the launcher does, against a mods folder
// with two versions of one package. The fixture installs both versions, starts the runtime and
// fetches the table; each test then calls through its function pointers. Calls that change
// something answer 1 or 0, and the reason for a 0 is read back through Error(). Where a test needs
// a condition no manifest can give, it edits the shared state() directly.
const std::string kRules =
    modtest::Feature("rules", false) +
    "[[option]]\nfeature = \"rules\"\nid = \"rounds\"\nlabel = \"Rounds\"\ntype = \"integer\"\n"
    "default = 3\nmin = 1\nmax = 9\n"
    "[[option]]\nfeature = \"rules\"\nid = \"arena\"\nlabel = \"Arena\"\ntype = \"choice\"\ndefault = \"ice\"\n"
    "[[option.choice]]\nvalue = \"ice\"\nlabel = \"Ice field\"\n"
    "[[option.choice]]\nvalue = \"lava\"\nlabel = \"Lava pit\"\n";

// Both versions carry the same rules, so the tests can tell them apart by version alone.
class Provider : public modtest::ModRoot {
 protected:
  // Packages are written before Start(), and the table is fetched after it because it is null
  // until the runtime runs. A fatal failure here keeps the test body from running with a null p_.
  void SetUp() override {
    Install("demo", "1.0", kRules);
    Install("demo", "2.0", kRules);
    Start();
    p_ = snes_mod_runtime_launcher_provider_c();
    ASSERT_NE(p_, nullptr);
  }
  std::string Error() const { return p_->error(p_->user_data); }
  // Folds each version row into one string: "*" marks the selected version and "!" one that cannot
  // be removed, so "2.0*!" is both. The row check is an EXPECT because a fatal assertion cannot be
  // used in a function that returns a value.
  std::vector<std::string> Versions() const {
    std::vector<std::string> out;
    for (int i = 0; i < p_->version_count(nullptr, "demo"); i++) {
      RecompLauncherCModVersion v;
      EXPECT_EQ(p_->version_get(nullptr, "demo", i, &v), 1);
      out.push_back(std::string(v.version) + (v.selected ? "*" : "") + (v.removable ? "" : "!"));
    }
    return out;
  }
  RecompLauncherCModProvider *p_ = nullptr;
};

TEST_F(Provider, TheTableNamesItsArchivesAndLeavesPreparationToTheDrawingThread) {
  EXPECT_STREQ(p_->archive_extension, ".snesmod");
  EXPECT_STREQ(p_->archive_filter_label, "Quillfen mod package (.snesmod)");
  EXPECT_EQ(p_->async_commit, 0u);
  EXPECT_EQ(p_->prepare, nullptr);
  EXPECT_EQ(p_->load_failure_count, nullptr);
  EXPECT_EQ(p_->clear_for_match, nullptr) << "this game's mods need no clearing for a match";
  // A fresh Runtime discards what Start() set up, so this comes after the checks that need a
  // running one.
  state() = Runtime{};
  EXPECT_EQ(snes_mod_runtime_launcher_provider_c(), nullptr) << "no table before the runtime starts";
}

TEST_F(Provider, PackagesVersionsAndFeatures) {
  // Two installed versions make one package row, which shows the selected version. Indexes run
  // from 0 to count - 1, so both 1 and -1 are refused below.
  ASSERT_EQ(p_->package_count(nullptr), 1);
  RecompLauncherCModPackage pkg;
  ASSERT_EQ(p_->package_get(nullptr, 0, &pkg), 1);
  EXPECT_STREQ(pkg.id, "demo");
  EXPECT_STREQ(pkg.version, "2.0");
  EXPECT_STREQ(pkg.state, "Installed");
  EXPECT_EQ(pkg.option_count, 2);
  EXPECT_EQ(p_->package_get(nullptr, 1, &pkg), 0);
  EXPECT_EQ(p_->package_get(nullptr, -1, &pkg), 0);
  EXPECT_EQ(Versions(), (std::vector<std::string>{"1.0", "2.0*"}));
  // The built-in coverage feature is listed, hidden.
  ASSERT_EQ(p_->feature_count(nullptr), 2);
  RecompLauncherCModFeature f;
  // Features are numbered across packages: index 0 is demo's, index 1 the built-in one, whose
  // package is not among those counted above.
  ASSERT_EQ(p_->feature_get(nullptr, 0, &f), 1);
  EXPECT_STREQ(f.id, "rules");
  EXPECT_STREQ(f.state, "Disabled");
  EXPECT_EQ(f.hidden, 0u);
  EXPECT_EQ(f.option_count, 2u);
  ASSERT_EQ(p_->feature_get(nullptr, 1, &f), 1);
  EXPECT_STREQ(f.id, "capture");
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // reason in the brackets open.
  EXPECT_EQ(std::string(f.state).rfind("Disabled (", 0), 0u) << f.state;
  EXPECT_EQ(f.hidden, 1u);
  EXPECT_EQ(p_->feature_get(nullptr, 2, &f), 0);
  RecompLauncherCModChoice c;
  ASSERT_EQ(p_->feature_choice_get(nullptr, "demo", "rules", "arena", 1, &c), 1);
  EXPECT_STREQ(c.label, "Lava pit");
  EXPECT_EQ(p_->option_get(nullptr, "demo", 0, nullptr), 0);
}

TEST_F(Provider, RemovalKeepsTheSelectedVersionWhileAFeatureIsOn) {
  ASSERT_EQ(p_->feature_enable(nullptr, "demo", "rules", 1), 1);
  // Switching a feature on protects only the selected version; 1.0 stays removable, as the second
  // removal shows.
  EXPECT_EQ(Versions(), (std::vector<std::string>{"1.0", "2.0*!"}));
  EXPECT_EQ(p_->remove(nullptr, "demo", "2.0"), 0);
  EXPECT_EQ(Error(), "Disable this package's features before removing it.");
  EXPECT_TRUE(fs::exists(fs::path(root_.path()) / "packages/demo/2.0"));
  EXPECT_EQ(p_->remove(nullptr, "demo", "1.0"), 1) << Error();
  // The success clears the message left by the refused removal.
  EXPECT_EQ(Error(), "");
  EXPECT_FALSE(fs::exists(fs::path(root_.path()) / "packages/demo/1.0"));
  EXPECT_EQ(Versions(), (std::vector<std::string>{"2.0*!"}));
}

// Every path the texts could name stays inside the mods root, so a fault
// here cannot reach outside the test's folder.
TEST_F(Provider, RemovalDeletesOnlyWhatTheCatalogueHolds) {
  const fs::path root = root_.path();
  // This gives the id ".." with version "x" a real folder to hit: packages/../x is this one.
  fs::create_directories(root / "x");
  // Joined to the packages folder unchecked, "demo" with ".." would name packages itself and
  // "demo" with "." the whole package. Version 3.0 is well formed but not installed.
  const struct {
    const char *id, *version;
  } kCases[] = {{"demo", ".."}, {"..", "x"}, {"demo", "3.0"}, {"demo", "."}};
  for (const auto &c : kCases) {
    EXPECT_EQ(p_->remove(nullptr, c.id, c.version), 0) << c.id << " " << c.version;
    EXPECT_EQ(Error(), "Cannot remove package version.") << c.id << " " << c.version;
  }
  EXPECT_TRUE(fs::exists(root / "packages/demo/1.0/manifest.toml"));
  EXPECT_TRUE(fs::exists(root / "packages/demo/2.0/manifest.toml"));
  EXPECT_TRUE(fs::exists(root / "x"));
  EXPECT_EQ(p_->remove(nullptr, kCoveragePackageId, "1.0.0"), 0);
}

TEST_F(Provider, SelectingAVersion) {
  EXPECT_EQ(p_->select(nullptr, "demo", "1.0"), 1);
  EXPECT_EQ(Versions(), (std::vector<std::string>{"1.0*", "2.0"}));
  // An unknown version and an unknown package give the same message, and neither moves the
  // selection from 1.0.
  EXPECT_EQ(p_->select(nullptr, "demo", "3.0"), 0);
  EXPECT_EQ(Error(), "Unknown package version.");
  EXPECT_EQ(p_->select(nullptr, "other", "1.0"), 0);
  EXPECT_EQ(Error(), "Unknown package version.");
  EXPECT_EQ(Versions(), (std::vector<std::string>{"1.0*", "2.0"}));
}

TEST_F(Provider, Options) {
  // The value 3 is valid for rounds, so the refusal concerns the call and not the value.
  EXPECT_EQ(p_->set_option(nullptr, "demo", "rounds", "3"), 0);
  EXPECT_EQ(Error(), "Package-level options are not used; edit the feature.");
  // The reader refuses a default no step reaches, so step 0 is set here.
  state().catalog["demo"]["2.0"].options[0].step = 0;
  // With a step of 0 even 1, 3 and 9, which lie within the limits, are refused, with the same
  // message as 0 (below the minimum) and x (no number).
  for (const char *value : {"1", "3", "9", "0", "x"}) {
    EXPECT_EQ(p_->feature_set_option(nullptr, "demo", "rules", "rounds", value), 0) << value;
    EXPECT_EQ(Error(), "Rounds is outside its allowed range") << value;
  }
  ASSERT_EQ(p_->feature_set_option(nullptr, "demo", "rules", "arena", "lava"), 1) << Error();
  RecompLauncherCModOption o;
  // Index 1 counts within the feature: rounds is 0, arena is 1. The stored choice shows in value
  // while default_value keeps the manifest's.
  ASSERT_EQ(p_->feature_option_get(nullptr, "demo", "rules", 1, &o), 1);
  EXPECT_STREQ(o.value, "lava");
  EXPECT_STREQ(o.default_value, "ice");
  EXPECT_EQ(o.type, 1u);
  EXPECT_EQ(o.choice_count, 2);
}

TEST_F(Provider, InstallSelectsTheNewVersionAndRefusesItTwice) {
  // The archive lies outside the mods root, so version 3.0 can get there only through install().
  hostenv::TempDir work;
  std::string archive = work / "demo3.snesmod";
  ASSERT_TRUE(modfix::WriteArchives(
      {{archive, {{{"manifest.toml", modfix::Manifest("demo", "3.0", testhost::RomSha256(), kRules)}}}}}));
  EXPECT_EQ(p_->install(nullptr, archive.c_str()), 1) << Error();
  EXPECT_EQ(Versions(), (std::vector<std::string>{"1.0", "2.0", "3.0*"}));
  EXPECT_EQ(p_->install(nullptr, archive.c_str()), 0);
  EXPECT_EQ(Error(), "demo 3.0 is already installed");
}

}  // namespace
