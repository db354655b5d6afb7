// The selection state file: what the writer emits and in which order, what
// the reader makes of odd and damaged lines, and how the file is replaced.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/atomic_file.h"
#include "mod_test_root.h"

namespace {

namespace fs = std::filesystem;
using namespace Quillfen::internal;
using modtest::Feature;
using modtest::Resource;

// The selection in a compact form: one line per package, feature (with "*"
// when its state is a choice), option value, owner file and shared resource.
std::string Dump() {
  std::string out;
  // An empty selection gives an empty string, which is what the reader cases expect when nothing
  // was understood.
  for (const auto &[key, path] : state().shared_resources) out += "shared " + key + "=" + path + "\n";
  for (const auto &[id, package] : state().selections) {
    out += id + " @" + package.version + "\n";
    for (const auto &[fid, f] : package.features) {
      // The star tells a feature whose enabled line was read from one that exists only because its
      // id was named: "f on*" against "f off".
      out += "  " + fid + (f.enabled ? " on" : " off") + (f.enabled_set ? "*" : "") + "\n";
      for (const auto &[k, v] : f.values) out += "    " + k + "=" + v + "\n";
      for (const auto &[k, v] : f.resource_paths) out += "    [" + k + "]=" + v + "\n";
    }
  }
  return out;
}

// Kept at file scope because the step hook is a plain function, which has no other place to record
// into.
std::vector<int> s_steps;
void RecordStep(int step) { s_steps.push_back(step); }

class StateFile : public modtest::ModRoot {
 protected:
  // Reads text as state.toml into an empty selection.
  void Read(const std::string &text) {
    hostenv::WriteFile(root_ / "state.toml", text);
    // Both maps are emptied first so that nothing from an earlier text shows up in Dump. A failed
    // assertion leaves only this helper, and the calling test goes on.
    state().selections.clear();
    state().shared_resources.clear();
    ASSERT_TRUE(read_state(state()));
  }
};

TEST_F(StateFile, OddPathsAndValuesAreWrittenReadAndWrittenAgainByteIdentically) {
  Install("demo", "1.0",
          Feature("f", true,
                  Resource("f", "rom", "shared_key = \"first.rom\"\n") + Resource("f", "pack") +
                      "[[option]]\nfeature = \"f\"\nid = \"title\"\nlabel = \"Title\"\ntype = \"choice\"\n"
                      "default = \"a\"\n[[option.choice]]\nvalue = \"a\"\nlabel = \"A\"\n"));
  Start();
  // Holds each character that needs an escape (quote, backslash, newline, tab, carriage return)
  // and a '#', which must not start a comment inside quotes.
  const std::string odd = "/owner/a \"quoted\" \\back\nline # not a comment\ttab\rreturn.sfc";
  Choice("demo", "f").resource_paths["pack"] = odd;
  Choice("demo", "f").values["title"] = "x # y \"z\"";
  state().shared_resources["first.rom"] = odd + "#2";
  ASSERT_TRUE(save_state(state())) << state().last_error;
  const std::string first = StateText();
  // The closing quote is left off so that the same text serves for the resource path and for the
  // shared path, which goes on with #2.
  const std::string escaped = "\"/owner/a \\\"quoted\\\" \\\\back\\nline # not a comment\\ttab\\rreturn.sfc";
  EXPECT_NE(first.find("path = " + escaped + "\"\n"), std::string::npos) << first;
  EXPECT_NE(first.find("path = " + escaped + "#2\"\n"), std::string::npos) << first;
  EXPECT_NE(first.find("title = \"x # y \\\"z\\\"\"\n"), std::string::npos) << first;

  // Starts again from the saved file, so the values checked next must have come through the
  // reader.
  Start();
  EXPECT_EQ(Choice("demo", "f").resource_paths["pack"], odd);
  EXPECT_EQ(Choice("demo", "f").values["title"], "x # y \"z\"");
  EXPECT_EQ(state().shared_resources["first.rom"], odd + "#2");
  EXPECT_TRUE(Choice("demo", "f").enabled_set) << "every written feature reads back as chosen";
  ASSERT_TRUE(save_state(state())) << state().last_error;
  // Comparing whole files also catches a change that reading and writing make together, such as an
  // escape doubled on each round.
  EXPECT_EQ(StateText(), first);
}

TEST_F(StateFile, BlocksComeInTheirOrderEachInKeyOrderAndCrlfReadsLikeLf) {
  Start();
  state().selections.clear();
  // Keys, packages, features, values and resources are all entered in descending order, so the
  // ascending order in the expected text must come from the code and not from the order of
  // insertion.
  state().shared_resources = {{"k2", "/s2"}, {"k1", "/s1"}};
  PackageSelection &b = state().selections["b"];
  b.version = "2";
  b.features["z"] = FeatureSelection{true, true, {{"o2", "v"}, {"o1", "w"}}, {}};
  // r0 has an empty path and gets no block in the expected text. The feature itself is written
  // although it is not marked as chosen, so after reading it counts as chosen, which the "a off*"
  // at the end checks.
  b.features["a"] = FeatureSelection{false, false, {}, {{"r2", "/p2"}, {"r1", "/p1"}, {"r0", ""}}};
  state().selections["a"].version = "1";
  state().selections["a"].features["f"] = FeatureSelection{true, true, {}, {}};
  ASSERT_TRUE(save_state(state())) << state().last_error;
  const std::string expected =
      "format_version = 1\n"
      "\n[[shared_resource]]\nid = \"k1\"\npath = \"/s1\"\n"
      "\n[[shared_resource]]\nid = \"k2\"\npath = \"/s2\"\n"
      "\n[[package]]\nid = \"a\"\nversion = \"1\"\n"
      "\n[[package]]\nid = \"b\"\nversion = \"2\"\n"
      "\n[[feature]]\npackage_id = \"a\"\nid = \"f\"\nenabled = true\n"
      "\n[[feature]]\npackage_id = \"b\"\nid = \"a\"\nenabled = false\n"
      "\n[[resource]]\npackage_id = \"b\"\nfeature_id = \"a\"\nid = \"r1\"\npath = \"/p1\"\n"
      "\n[[resource]]\npackage_id = \"b\"\nfeature_id = \"a\"\nid = \"r2\"\npath = \"/p2\"\n"
      "\n[[feature]]\npackage_id = \"b\"\nid = \"z\"\nenabled = true\n"
      "\n[feature.values]\no1 = \"w\"\no2 = \"v\"\n";
  EXPECT_EQ(StateText(), expected);

  Read(expected);
  const std::string lf = Dump();
  std::string crlf;
  // Both arms are made std::string so that the conditional has one type; each newline becomes two
  // characters and the others stay single.
  for (char c : expected) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Read(crlf);
  EXPECT_EQ(Dump(), lf);
  EXPECT_NE(lf.find("  a off*\n    [r1]=/p1\n"), std::string::npos) << lf;
}

TEST_F(StateFile, TheReaderSkipsWhatItDoesNotUnderstand) {
  // "p" is installed: resources without a feature id find their feature through it.
  Install("p", "1", Feature("a", false) + Feature("b", false, Resource("b", "r")) + Resource("a", "other"));
  Start();
  // Opens a feature section without an id. Naming the package is enough to create its entry, so
  // the cases built on this start with "p @", an entry with no version.
  const std::string head = "[[feature]]\npackage_id = \"p\"\n";
  // Order within a section matters, because a value goes to the id current at that moment. In the
  // shared path case, /x comes before any id and is lost, while /y follows id k and gives "k=/y".
  // With the broken escape, "fe\x" is cut to "fe", and the enabled line after it lands on that
  // feature.
  const struct Case {
    const char *name;
    std::string text, dump;
  } kCases[] = {
      {"only the format line", "format_version = 1\n", ""},
      {"keys before the first header", "id = \"p\"\nversion = \"1\"\n[[package]]\nversion = \"2\"\n", ""},
      {"enabled = yes is no boolean", head + "id = \"f\"\nenabled = yes\n", "p @\n  f off\n"},
      {"enabled before the feature's id", head + "enabled = true\nid = \"f\"\n", "p @\n  f off\n"},
      {"an invalid escape shortens the current id", head + "id = \"fe\\x\"\nenabled = true\n", "p @\n  fe on*\n"},
      {"an unquoted id keeps the current one", head + "id = \"f\"\nid = g\nenabled = true\n", "p @\n  f on*\n"},
      {"an unquoted version", "[[package]]\nid = \"p\"\nversion = 2\n", "p @\n"},
      {"'#' inside and outside quotes", "[[package]]\nid = \"p#1\" # note\nversion = \"2\" # \"3\"\n", "p#1 @2\n"},
      {"an unknown header keeps the section", "[[package]]\nid = \"p\"\n[[mystery]]\nversion = \"3\"\n", "p @3\n"},
      {"option values keep their feature", head + "id = \"f\"\n[feature.values]\nrounds = \"3\"\nbad = 3\n",
       "p @\n  f off\n    rounds=3\n"},
      {"a resource finds its feature", "[[resource]]\npackage_id = \"p\"\nid = \"r\"\npath = \"/x\"\n",
       "p @\n  b off\n    [r]=/x\n"},
      {"a resource no feature owns is dropped", "[[resource]]\npackage_id = \"p\"\nid = \"none\"\npath = \"/x\"\n",
       "p @\n"},
      {"a shared path needs its id first", "[[shared_resource]]\npath = \"/x\"\nid = \"k\"\npath = \"/y\"\n",
       "shared k=/y\n"},
      {"a header clears the ids", head + "id = \"f\"\n[[package]]\n[feature.values]\nrounds = \"3\"\n",
       "p @\n  f off\n"},
  };
  for (const Case &c : kCases) {
    Read(c.text);
    EXPECT_EQ(Dump(), c.dump) << c.name;
  }
}

TEST_F(StateFile, ATemporaryChangeSavesTheSavedSelectionWithTheLiveOwnerFiles) {
  Start();
  state().selections.clear();
  state().saved_selections["p"].version = "1";
  // The saved and the live selection differ in version, state and path, so the result shows which
  // side each came from: version 1 and "on" are the saved ones, /new is the live one.
  state().saved_selections["p"].features["f"] = FeatureSelection{true, true, {}, {{"r", "/old"}}};
  state().selections["p"].version = "2";
  state().selections["p"].features["f"] = FeatureSelection{false, true, {}, {{"r", "/new"}}};
  // q exists only in the live selection. Its g has an owner file and is therefore written, but as
  // off and without a version; h has no file and is left out.
  state().selections["q"].features["g"] = FeatureSelection{true, true, {}, {{"s", "/also"}}};
  state().selections["q"].features["h"] = FeatureSelection{true, true, {}, {}};
  state().temporary = true;
  ASSERT_TRUE(save_state(state())) << state().last_error;
  state().temporary = false;
  Read(StateText());
  EXPECT_EQ(Dump(), "p @1\n  f on*\n    [r]=/new\nq @\n  g off*\n    [s]=/also\n");
}

TEST_F(StateFile, TheFileIsReplacedInOneStepOrNotAtAll) {
  Start();
  state().selections["p"].version = "1";
  // Start may have saved already, so earlier steps are dropped before the hook is set.
  s_steps.clear();
  atomic_file_set_step_hook(RecordStep);
  bool saved = save_state(state());
  // The hook is taken out before the assertion, since a failure there returns at once and would
  // leave it set for later tests.
  atomic_file_set_step_hook(nullptr);
  ASSERT_TRUE(saved) << state().last_error;
  EXPECT_EQ(s_steps, (std::vector<int>{1, 2, 3, 4})) << "written, synced, renamed, folder synced";
  const std::string good = StateText();

  // A rename that fails leaves what stands at state.toml; nothing is removed to retry.
  fs::remove(root_ / "state.toml");
  // A rename cannot put a file over a folder, so the save gets as far as its last stage and fails
  // there.
  fs::create_directory(root_ / "state.toml");
  EXPECT_FALSE(save_state(state()));
  EXPECT_EQ(state().last_error, "cannot publish mod state: Is a directory");
  EXPECT_TRUE(fs::is_directory(root_ / "state.toml"));
  // The failed save must also have cleared away its temporary file.
  for (const auto &entry : fs::directory_iterator(root_.path()))
    EXPECT_EQ(entry.path().filename().string().find("state.toml.tmp"), std::string::npos) << entry.path();

  // A state file that cannot be read, or not even looked at, stops initialisation.
  EXPECT_EQ(snes_mod_runtime_initialize_c(root_.path().c_str(), modfix::kGameId, testhost::RomSha256().c_str()), 0);
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "cannot read mod state");
  fs::remove(root_ / "state.toml");
  // The link names itself, so following it fails before it is known whether a file exists. That
  // must not count as a missing file, which would start an empty selection.
  fs::create_symlink("state.toml", root_ / "state.toml");  // a loop
  EXPECT_EQ(snes_mod_runtime_initialize_c(root_.path().c_str(), modfix::kGameId, testhost::RomSha256().c_str()), 0);
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "cannot read mod state");
  fs::remove(root_ / "state.toml");

  // A mods root that is a file: no temporary file can be made.
  hostenv::WriteFile(root_ / "file", "x");
  // Nothing can be created beneath a plain file, so this save fails at its first stage, with
  // another message than the failed rename gave.
  state().root = root_ / "file";
  EXPECT_FALSE(save_state(state()));
  EXPECT_EQ(state().last_error, "cannot write mod state");
  EXPECT_EQ(hostenv::ReadFile(root_ / "file"), "x");
  EXPECT_FALSE(good.empty());
}

}  // namespace
