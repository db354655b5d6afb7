// Feature and option queries of the game's mods: which version a package id
// stands for, defaults and stored choices, and the output buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host/host_test_env.h"
#include "mods/mod_runtime_internal.h"
#include "runtime/tier2_capture.h"
#include "support/child.h"
#include "support/mod_fixtures.h"
#include "support/test_host.h"

namespace {

using namespace Quillfen::internal;

// Asks the runtime's C functions about features and options of small packages written to a
// temporary mods folder. Each test joins manifest fragments, such as the block built here with the
// id doubling as the name, installs them and then starts the runtime. Stored choices are imitated
// by writing to state().selections directly, after which the same query is asked again. Answers
// are 1 or 0, and an option's text goes into a buffer the caller supplies.
std::string Feature(const std::string &id, bool on) {
  return "[[feature]]\nid = \"" + id + "\"\nname = \"" + id + "\"\ndefault_enabled = " + (on ? "true" : "false") +
         "\n";
}

// Install() only writes files, so a test calls it before Start(). Each test has its own folder in
// root_.
class ModQueries : public testing::Test {
 protected:
  void Install(const std::string &id, const std::string &version, const std::string &body) {
    modfix::WritePackage(root_.path(), id, version, modfix::Manifest(id, version, testhost::RomSha256(), body));
  }
  // The digest is the one Install() puts into the manifests, so the packages are meant for the ROM
  // the runtime starts with. A failed ASSERT leaves only this function, not the calling test.
  void Start() {
    ASSERT_EQ(snes_mod_runtime_initialize_c(root_.path().c_str(), modfix::kGameId, testhost::RomSha256().c_str()), 1)
        << snes_mod_runtime_last_error_c();
  }
  hostenv::TempDir root_;
};

TEST_F(ModQueries, ANeverChosenFeatureAnswersItsDefault) {
  Install("demo", "2.0", Feature("on", true) + Feature("off", false));
  Start();
  // Empties what starting may have recorded, so the query itself has to create the entry checked
  // below.
  state().selections.clear();
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c("demo", "on"), 1);
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c("demo", "off"), 0);
  ASSERT_EQ(state().selections.count("demo"), 1u);
  const PackageSelection &sel = state().selections["demo"];
  EXPECT_EQ(sel.version, "2.0");
  ASSERT_EQ(sel.features.count("on"), 1u);
  EXPECT_TRUE(sel.features.at("on").enabled);
  EXPECT_FALSE(sel.features.at("on").enabled_set) << "a default is not a choice";

  // A stored choice wins over the default.
  state().selections["demo"].features["on"] = FeatureSelection{false, true, {}, {}};
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c("demo", "on"), 0);

  // Null ids are answered like unknown ones, with 0.
  struct Case {
    const char *package, *feature;
  } unknown[] = {{"demo", "absent"}, {"absent", "on"}, {nullptr, "on"}, {"demo", nullptr}};
  for (const Case &c : unknown) EXPECT_EQ(snes_mod_runtime_feature_enabled_c(c.package, c.feature), 0);
  EXPECT_EQ(state().selections.count("absent"), 0u) << "an id that is not installed gets no entry";

  // The built-in coverage feature answers the capture switch: off by
  // default, on once selected (in a child: the switch is process-wide).
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c(kCoveragePackageId, "capture"), 0);
  ExpectPassesInChild([&] {
    state().selections[kCoveragePackageId].features["capture"] = FeatureSelection{true, true, {}, {}};
    EXPECT_EQ(snes_mod_runtime_feature_enabled_c(kCoveragePackageId, "capture"), 1);
    // Once the feature has been queried, the capture setting names the mod as its source.
    EXPECT_STREQ(tier2_capture_setting_source(), "mod");
  });
}

TEST_F(ModQueries, VersionsCompareAsText) {
  // The default differs between the versions, so the answer tells which one was used. As text, 1.2
  // and 1.10 part at the third character, where 2 is greater than 1; compared as numbers, 1.10
  // would win.
  Install("demo", "1.2", Feature("f", true));
  Install("demo", "1.10", Feature("f", false));
  Start();
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c("demo", "f"), 1) << "1.2 sorts after 1.10";
  EXPECT_EQ(state().selections["demo"].version, "1.2");

  state().selections["demo"].version = "1.10";
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c("demo", "f"), 0) << "the chosen version";
  // Version 0.9 is not installed, so the query falls back to the last in text order, 1.2, whose
  // default is on.
  state().selections["demo"].version = "0.9";
  EXPECT_EQ(snes_mod_runtime_feature_enabled_c("demo", "f"), 1) << "a chosen version that is gone";
}

TEST_F(ModQueries, OptionValuesAreCopiedCutToTheBuffer) {
  Install("demo", "1",
          Feature("f", true) + Feature("g", false) +
              "[[option]]\nfeature = \"f\"\nid = \"name\"\nlabel = \"Name\"\ntype = \"choice\"\n"
              "default = \"abcdefgh\"\n[[option.choice]]\nvalue = \"abcdefgh\"\nlabel = \"A\"\n"
              "[[option]]\nfeature = \"f\"\nid = \"rounds\"\nlabel = \"Rounds\"\ntype = \"integer\"\nmax = 9\n"
              "default = 3\n");
  // Six bytes hold five characters and the terminator. The x filling shows whether a refused call
  // wrote anything.
  char out[6] = "xxxxx";
  EXPECT_EQ(snes_mod_runtime_feature_option_value_c("demo", "f", "name", out, sizeof(out)), 0) << "not started";
  EXPECT_STREQ(out, "xxxxx");
  Start();
  // The eight characters of the default are cut to abcde, yet the result is still 1, so a caller
  // cannot tell from it that text was lost.
  EXPECT_EQ(snes_mod_runtime_feature_option_value_c("demo", "f", "name", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "abcde");
  // One byte has room for the terminator only: the value 3 is dropped and the call still succeeds.
  char one[1] = {'x'};
  EXPECT_EQ(snes_mod_runtime_feature_option_value_c("demo", "f", "rounds", one, 1), 1);
  EXPECT_EQ(one[0], 0);
  // A stored value goes before the manifest's default of 3.
  state().selections["demo"].features["f"].values["rounds"] = "7";
  EXPECT_EQ(snes_mod_runtime_feature_option_value_c("demo", "f", "rounds", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "7");

  struct Case {
    const char *name, *package, *feature, *option;
    int size;
  } refused[] = {
      {"the option belongs to another feature", "demo", "g", "rounds", 6},
      {"no such feature", "demo", "h", "rounds", 6},
      {"no such package", "none", "f", "rounds", 6},
      {"a null option id", "demo", "f", nullptr, 6},
      {"a buffer size of 0", "demo", "f", "rounds", 0},
      {"a negative buffer size", "demo", "f", "rounds", -1},
  };
  for (const Case &c : refused) {
    // Filled anew for every case, so a write by one cannot be put down to the next.
    strcpy(out, "xxxxx");
    EXPECT_EQ(snes_mod_runtime_feature_option_value_c(c.package, c.feature, c.option, out, c.size), 0) << c.name;
    EXPECT_STREQ(out, "xxxxx") << c.name;
  }
  // A null buffer is refused even with a size that would do.
  EXPECT_EQ(snes_mod_runtime_feature_option_value_c("demo", "f", "rounds", nullptr, 6), 0);
}

}  // namespace
