// The commit before play (ROM check, validation, state file, plan, MSU-1
// pack) and plugin activation: registration rules, the order of reset and
// activation functions, and failures inside them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "mod_test_root.h"
#include "snes/msu1.h"
#include "support/testdata.h"

namespace {

namespace fs = std::filesystem;
using namespace Quillfen::internal;
using modtest::Feature;
using modtest::Plugin;
using modtest::Resource;

// The reset, activation and frame functions all write to this one log, so a single comparison
// checks their order across the three kinds.
std::vector<std::string> s_calls;
bool s_throw;

void Reset1() { s_calls.push_back("reset 1"); }
void Reset2() { s_calls.push_back("reset 2"); }
void EveryFrame() { s_calls.push_back("frame"); }
// It registers a frame callback while the activation is running. That callback must survive,
// although the activation drops the frame callbacks that were there before it.
void ActivateA() {
  s_calls.push_back("a");
  snes_mod_register_frame_callback(EveryFrame);
}
void ActivateB() { s_calls.push_back("b"); }
void ActivateThrowing() {
  s_calls.push_back("throwing");
  if (s_throw) throw std::runtime_error("the plugin fell over");
}
// A spare function with two uses: as a frame callback that the activation must drop, and as a
// second function that competes for an id already taken.
void Other() { s_calls.push_back("other"); }

// What msu1_init makes of the committed pack: its "enabled" line, or "".
std::string Msu1Line() {
  // The unit's choice is read from what it prints when it starts. Standard output is captured
  // around the call only, so gtest's own output stays out of the text.
  testing::internal::CaptureStdout();
  msu1_init();
  std::string out = testing::internal::GetCapturedStdout();
  size_t at = out.find("[MSU-1] enabled: ");
  // The piece runs from the marker through the end of its line, newline included. With the marker
  // at 5 and the newline at 40 the length is 40 + 1 - 5 = 36.
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) + 1 - at);
}

class Commit : public modtest::ModRoot {
 protected:
  // Reset functions and plugins are not removed by clear_activation_lists, so registering them
  // once serves the whole suite. The plugin b is registered before a on purpose: an activation
  // order of a, b then cannot come from the order of registration.
  static void SetUpTestSuite() {
    snes_mod_register_reset_callback(Reset1);
    snes_mod_register_reset_callback(Reset2);
    snes_mod_register_activation_plugin("test.commit.b", ActivateB);
    snes_mod_register_activation_plugin("test.commit.a", ActivateA);
    snes_mod_register_activation_plugin("test.commit.throwing", ActivateThrowing);
  }
  void SetUp() override {
    s_calls.clear();
    s_throw = false;
  }
  void TearDown() override { clear_activation_lists(); }
  // The calls of this file's functions, in order.
  static std::vector<std::string> Activate() {
    // The log starts empty and one frame follows the activation, so the result also shows which
    // frame callbacks are in the list afterwards.
    s_calls.clear();
    snes_mod_runtime_activate_plugins_c();
    snes_mod_runtime_frame_tick_c();
    return s_calls;
  }
  // A pack folder with one track of the prefix.
  std::string Pack(const std::string &name, const std::string &prefix) {
    // The prefix becomes part of the unit's base path: Pack("alpha", "alpha") writes
    // alpha/alpha-1.pcm, and the expected base is then the folder followed by "/alpha".
    hostenv::WriteFile(files_ / (name + "/" + prefix + "-1.pcm"), "MSU1");
    return files_ / name;
  }
  hostenv::TempDir files_;
};

TEST_F(Commit, TheRomAndConflictsStopTheCommit) {
  Install("demo", "1", Feature("f", true, Plugin("f", "test.commit.a")));
  Start();
  const std::string busy = testdata::TestRom("busy");
  std::vector<uint8_t> rom = testdata::ReadFile(busy);
  // 512 zero bytes in front of the ROM give the form with a copier header. The commit accepts it,
  // so the header does not count towards the ROM's identity.
  hostenv::WriteFile(files_ / "busy.smc", std::string(512, 0) + std::string(rom.begin(), rom.end()));
  const struct Case {
    const char *name;
    std::string rom;
    std::string error;  // empty: committed
  } kCases[] = {
      {"another ROM", testdata::TestRom("nmi_counter"), "The selected ROM does not match this mod catalog target."},
      {"a ROM that is not there", files_ / "gone.sfc", "cannot open " + (files_ / "gone.sfc")},
      {"the ROM behind a copier header", files_ / "busy.smc", ""},
      {"the ROM", busy, ""},
      {"no ROM", "", ""},
  };
  // The expected error decides all three checks. An empty one means answer 1, an empty last error
  // and a written state file; any other means answer 0 and no file, as the ROM check comes before
  // the writing.
  for (const Case &c : kCases) {
    // A file left by an earlier case would make the existence check pass without this commit
    // having written anything.
    fs::remove(root_ / "state.toml");
    EXPECT_EQ(snes_mod_runtime_commit_c(c.rom.c_str()), c.error.empty() ? 1 : 0) << c.name;
    EXPECT_EQ(snes_mod_runtime_last_error_c(), c.error) << c.name;
    EXPECT_EQ(fs::exists(root_ / "state.toml"), c.error.empty()) << c.name;
  }
  // Null acts like the empty path of the last case: there is no ROM to compare and the commit goes
  // ahead.
  EXPECT_EQ(snes_mod_runtime_commit_c(nullptr), 1);
  ASSERT_EQ(state().plan.plugins.size(), 1u);

  // A conflict: the plan stays what the last commit made it.
  Install("other", "1", Feature("g", true, Plugin("g", "test.commit.a")));
  // A new start is needed for the catalogue to take in the second package. Both packages now have
  // a feature that is on by default and uses the plugin test.commit.a, which is the conflict.
  Start();
  EXPECT_EQ(snes_mod_runtime_commit_c(busy.c_str()), 0);
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "Resolve the highlighted mod conflicts before Play.");
  EXPECT_FALSE(state().validation.ok);
  EXPECT_TRUE(state().plan.plugins.empty()) << "a new initialisation starts with an empty plan";
}

TEST_F(Commit, ActivationRunsEveryResetThenThePlannedPluginsByTheirIds) {
  // The empty identity is refused, which leaves the runtime uninitialised for the next check. Not
  // even the reset functions run in that state.
  EXPECT_EQ(snes_mod_runtime_initialize_c(root_.path().c_str(), "", ""), 0);
  EXPECT_TRUE(Activate().empty()) << "nothing before the runtime is initialised";
  Install("demo", "1",
          Feature("f", true, Plugin("f", "test.commit.b")) + Feature("g", true, Plugin("g", "test.commit.a")) +
              Feature("off", false, Plugin("off", "test.commit.throwing")));
  Start();
  // The reset functions run as soon as the runtime is initialised, while plugins need a plan, and
  // only a commit makes one.
  EXPECT_EQ(Activate(), (std::vector<std::string>{"reset 1", "reset 2"})) << "no plan before a commit";
  ASSERT_EQ(snes_mod_runtime_commit_c(nullptr), 1) << snes_mod_runtime_last_error_c();
  snes_mod_register_frame_callback(Other);  // dropped by the activation
  // The features name b first and then a, yet a runs first. "frame" comes from the callback that a
  // registered during the activation, and "other" is missing because it was registered before.
  EXPECT_EQ(Activate(), (std::vector<std::string>{"reset 1", "reset 2", "a", "b", "frame"}));

  // A failing activation function stops the activation there.
  Choice("demo", "off") = FeatureSelection{true, true, {}, {}};
  // Changing a choice does not touch the plan. Only this commit brings the third plugin into it.
  ASSERT_EQ(snes_mod_runtime_commit_c(nullptr), 1) << snes_mod_runtime_last_error_c();
  s_throw = true;
  testing::internal::CaptureStderr();
  std::vector<std::string> calls = Activate();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "mods: snes_mod_runtime_activate_plugins_c failed: the plugin fell over\n");
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "Mods are unavailable: the plugin fell over");
  // The id ending in "throwing" sorts last, so a and b have already run. Their effects are not
  // taken back: the frame callback registered by a still runs on the next tick.
  EXPECT_EQ(calls, (std::vector<std::string>{"reset 1", "reset 2", "a", "b", "throwing", "frame"}));
}

TEST_F(Commit, PluginRegistration) {
  // The last two kinds of length case mark the limit: 96 characters are accepted and 97 are not.
  const struct Case {
    const char *name;
    std::string id;
    int answer;
  } kCases[] = {
      {"an upper-case letter", "test.Commit", 0},
      {"a leading dot", ".test.commit", 0},
      {"a trailing dot", "test.commit.", 0},
      {"97 characters", std::string(97, 'x'), 0},
      {"the empty id", "", 0},
      {"96 characters", std::string(96, 'y'), 1},
  };
  for (const Case &c : kCases) {
    EXPECT_EQ(snes_mod_register_activation_plugin(c.id.c_str(), Other), c.answer) << c.name;
    // The answer doubles as the expected count: 0 means that the id is absent from the registry, 1
    // that it is there once.
    EXPECT_EQ(registered_plugins().count(c.id), (size_t)c.answer) << c.name;
  }
  EXPECT_EQ(snes_mod_register_activation_plugin(nullptr, Other), 0);
  EXPECT_EQ(snes_mod_register_activation_plugin("test.commit.null", nullptr), 0);

  // The first registration of an id wins; the same function again is no change.
  EXPECT_EQ(snes_mod_register_activation_plugin("test.commit.b", ActivateB), 1);
  // The id is taken by ActivateB, so another function is refused through either registration call,
  // and the two checks that follow show that the refused calls changed nothing.
  EXPECT_EQ(snes_mod_register_activation_plugin("test.commit.b", Other), 0);
  EXPECT_EQ(snes_mod_register_presentation_plugin("test.commit.b", Other), 0);
  EXPECT_EQ(registered_plugins().at("test.commit.b").activate, ActivateB);
  EXPECT_FALSE(registered_plugins().at("test.commit.b").presentation);
  // With the same function the presentation call succeeds and adds the mark to the existing entry.
  // A later plain registration does not take it away.
  EXPECT_EQ(snes_mod_register_presentation_plugin("test.commit.b", ActivateB), 1);
  EXPECT_TRUE(registered_plugins().at("test.commit.b").presentation);
  EXPECT_EQ(snes_mod_register_activation_plugin("test.commit.b", ActivateB), 1);
  EXPECT_TRUE(registered_plugins().at("test.commit.b").presentation) << "the mark stays";
}

TEST_F(Commit, SwitchingAFeatureOnSwitchesOffItsRivals) {
  // The feature b of beta uses both p.one and p.two. So a, g and h are its rivals, while keep uses
  // p.three and must not be touched.
  Install("alpha", "1", Feature("a", true, Plugin("a", "p.one")) + Feature("keep", true, Plugin("keep", "p.three")));
  Install("beta", "1", Feature("b", false, Plugin("b", "p.one") + Plugin("b", "p.two")));
  Install("gamma", "1", Feature("g", false, Plugin("g", "p.two")) + Feature("h", true, Plugin("h", "p.two")));
  Start();
  const Package *beta = selected_package("beta");
  // The call deals with the rivals only. Switching on b itself is left to the caller, which is why
  // b is still off in the table below.
  deselect_plugin_rivals(*beta, *find_feature(*beta, "b"));
  const struct {
    const char *package, *feature;
    bool enabled, chosen;
  } kAfter[] = {
      {"alpha", "a", false, true},  {"alpha", "keep", true, false}, {"beta", "b", false, false},
      {"gamma", "g", false, false}, {"gamma", "h", false, true},
  };
  // Only a and h were on, so only they become an explicit off with enabled_set true. The rival g
  // was off already and stays without a choice.
  for (const auto &a : kAfter) {
    const FeatureSelection &sel = Choice(a.package, a.feature);
    EXPECT_EQ(sel.enabled, a.enabled) << a.package << "/" << a.feature;
    EXPECT_EQ(sel.enabled_set, a.chosen) << a.package << "/" << a.feature;
  }
}

TEST_F(Commit, TheMsu1UnitIsHandedThePackOfTheFirstPackage) {
  const std::string pack = "identity = \"snes.msu1.pack\"\nformat = \"folder\"\nrequired = false\n";
  // Beta is installed first, so alpha's win below cannot come from the order of installation.
  Install("beta.msu", "1", Feature("music", true, Resource("music", "pack", pack)));
  Install(
      "alpha.msu", "1",
      Feature("none", true, Resource("none", "pack", pack)) + Feature("music", true, Resource("music", "pack", pack)));
  Start();
  const std::string alpha = Pack("alpha", "alpha"), beta = Pack("beta", "beta");
  // Only the feature music gets a path. The feature none is on but has no folder, which its
  // optional resource allows, and the search for a pack passes over it.
  Choice("alpha.msu", "music").resource_paths["pack"] = alpha;
  Choice("beta.msu", "music").resource_paths["pack"] = beta;
  // The inherited variable names another pack; the process environment is never changed.
  hostenv::ScopedEnv inherited("QUILLFEN_MSU1", beta.c_str());
  ASSERT_EQ(snes_mod_runtime_commit_c(nullptr), 1) << snes_mod_runtime_last_error_c();
  EXPECT_EQ(Msu1Line(), "[MSU-1] enabled: base='" + alpha + "/alpha'\n");
  // The variable still names beta, so the pack reached the unit by another way than the
  // environment.
  EXPECT_STREQ(getenv("QUILLFEN_MSU1"), beta.c_str());

  // Before an initialisation a commit does nothing: the pack stays.
  EXPECT_EQ(snes_mod_runtime_initialize_c(root_.path().c_str(), "", ""), 0);
  EXPECT_EQ(snes_mod_runtime_commit_c(nullptr), 1);
  EXPECT_EQ(Msu1Line(), "[MSU-1] enabled: base='" + alpha + "/alpha'\n");

  // With no pack the unit stays off, whatever the environment says.
  Start();
  // Both features are on by default, so enabled = false counts as a choice only together with
  // enabled_set = true.
  Choice("alpha.msu", "music").enabled = false;
  Choice("alpha.msu", "music").enabled_set = true;
  Choice("beta.msu", "music").enabled = false;
  Choice("beta.msu", "music").enabled_set = true;
  ASSERT_EQ(snes_mod_runtime_commit_c(nullptr), 1) << snes_mod_runtime_last_error_c();
  EXPECT_EQ(Msu1Line(), "");
  // Handing the unit a ROM path must not make it look for a pack of its own after a commit that
  // chose none.
  msu1_set_rom_path("/roms/game.sfc");
  EXPECT_EQ(msu1_enabled(), 0);
  EXPECT_STREQ(getenv("QUILLFEN_MSU1"), beta.c_str());

  // An enabled pack whose folder went away fails the commit after the state file was written.
  Choice("beta.msu", "music").enabled = true;
  fs::remove_all(beta);
  // With the old file gone, the text read below can only have been written by the commit that
  // fails.
  fs::remove(root_ / "state.toml");
  EXPECT_EQ(snes_mod_runtime_commit_c(nullptr), 0);
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "Folder not found");
  EXPECT_NE(StateText().find("[[resource]]\npackage_id = \"beta.msu\"\nfeature_id = \"music\"\nid = \"pack\"\n"),
            std::string::npos)
      << StateText();
  EXPECT_EQ(Msu1Line(), "") << "the unit keeps the last committed choice";
}

}  // namespace
