// Netplay mod sets: the local text, the guest's comparison with its reason
// codes, the adoption of the host's text, the installed-package and
// missing-file queries and the temporary change of the selection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "mod_test_root.h"

// Allocation failure on demand, for the exceptions the C entries must
// answer: while t_fail_allocation counts down to 0, the allocation that
// reaches 0 throws. Every other allocation of this program passes through.
namespace {
// Set to 1, the next allocation throws; set to 3, two succeed and the third throws. It is
// thread-local, so allocations of other threads neither count down nor fail, and at 0 it is off.
thread_local int t_fail_allocation = 0;
}

// These hand malloc's blocks out as operator new's, so the pairing is right.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Replaces the global operator for the whole test program, the runtime's code included. The
// default array form calls this one, so vectors of arrays and new[] are counted too.
void *operator new(size_t size) {
  // The test for > 0 comes first so that the counter stops at 0. After the throw later allocations
  // succeed again, which lets the code that handles the exception build its message.
  if (t_fail_allocation > 0 && --t_fail_allocation == 0) throw std::bad_alloc();
  // malloc(0) may return null, which would look like a failed allocation here, while operator new
  // must return a usable pointer. So at least one byte is requested.
  if (void *p = malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Does not touch the counter, since this form reports failure with null and can raise no exception
// for a test to observe.
void *operator new(size_t size, const std::nothrow_t &) noexcept { return malloc(size ? size : 1); }
void operator delete(void *p) noexcept { free(p); }
// The compiler may choose the sized form for a delete. It has to be replaced along with the plain
// one, so that malloc's blocks go back to free.
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace {

using namespace Quillfen::internal;
using modtest::Feature;

// zeta is declared before arena, so a text listing arena first proves that options are sorted by
// id. Both features are off by default, which gives a fresh start the text "(none)". The
// resource's size of 10 must match the file written in the missing-files test.
const std::string kAlpha =
    Feature("rules", false) +
    "[[option]]\nfeature = \"rules\"\nid = \"zeta\"\nlabel = \"Zeta\"\ntype = \"integer\"\ndefault = 3\nmin = 1\n"
    "max = 9\n"
    "[[option]]\nfeature = \"rules\"\nid = \"arena\"\nlabel = \"Arena\"\ntype = \"choice\"\ndefault = \"ice\"\n"
    "[[option.choice]]\nvalue = \"ice\"\nlabel = \"Ice\"\n[[option.choice]]\nvalue = \"lava\"\nlabel = \"Lava\"\n" +
    Feature("extra", false) + modtest::Resource("extra", "rom", "size = 10\n");

std::string LocalText() {
  // Larger than the 4,096-byte text made below, so the comparison sees the whole text and no cut
  // one.
  char out[8192];
  snes_mod_runtime_effective_set_c(out, sizeof(out));
  return out;
}

struct Answer {
  int code;
  std::string message;
};

// With the rollback driver's 96-byte message buffer.
Answer Check(const char *host) {
  // Not initialised, so the entry must write a terminated text on every path, agreement included,
  // where it is expected to be empty. Adopt below relies on the same.
  char message[96];
  int code = snes_mod_runtime_check_set_c(host, message, sizeof(message));
  return {code, message};
}

Answer Adopt(const char *host) {
  char message[96];
  int code = snes_mod_runtime_adopt_set_c(host, message, sizeof(message));
  return {code, message};
}

// Starts with alpha and two versions of beta, everything off. With no version chosen, beta
// resolves to 2.0, which lets the tests tell a version taken from the host's text from the
// default.
class ModSet : public modtest::ModRoot {
 protected:
  void SetUp() override {
    Install("alpha", "1.0", kAlpha);
    Install("beta", "1.0", Feature("main", false));
    Install("beta", "2.0", Feature("main", false));
    Start();
  }
  // Changes the live selection alone and saves nothing. Another Start reads the state file again
  // and so drops the change.
  void On(const std::string &package, const std::string &feature) {
    Choice(package, feature).enabled = true;
    Choice(package, feature).enabled_set = true;
  }
};

// The codes are 0 for agreement, 1 for a missing package, 2 for a missing version, 3 for a
// selection that differs or cannot be matched, and 4 when no comparison was possible.
TEST_F(ModSet, TheTextAndTheReasonCodes) {
  // The line whose length makes the local text exactly n bytes.
  auto sized = [](size_t n) { return std::string(n - std::string("alpha@1.0/rules arena=ice zeta=\n").size(), '7'); };
  struct Case {
    const char *name;
    // An empty string differs from null: it switches rules on without storing a value, so the
    // default 3 must appear in the text.
    const char *zeta;  // the stored value of alpha/rules' zeta; null: rules off
    // The fixed part of the line has 32 bytes with its newline, so sized(4095) yields 4,063
    // sevens. That number is far outside zeta's range but is written straight into the selection,
    // where it serves only to set the length.
    std::string long_zeta;
    const char *host;
    const char *local;  // null: not compared
    int code;
    std::string message;
  };
  const Case kCases[] = {
      {"no enabled feature", nullptr, "", "(none)\n", "(none)\n", 0, ""},
      {"options in id order, defaults filled", "", "", "alpha@1.0/rules arena=ice zeta=3\n",
       "alpha@1.0/rules arena=ice zeta=3\n", 0, ""},
      {"a chosen value", "5", "", "alpha@1.0/rules arena=ice zeta=3\n", "alpha@1.0/rules arena=ice zeta=5\n", 3,
       "your selection differs; match the host's"},
      {"an extra feature here", "", "", "(none)\n", nullptr, 3, "your selection differs; match the host's"},
      {"a package missing here", nullptr, "", "(none)\nmissing.pkg@1/x\n", nullptr, 1, "missing mod: missing.pkg"},
      {"a version missing here", nullptr, "", "beta@3.0/main", nullptr, 2, "beta needs version 3.0"},
      {"a feature the version lacks", nullptr, "", "alpha@1.0/nope\n", nullptr, 3, "alpha has no feature nope"},
      {"a feature id ends at the first blank only", nullptr, "", "alpha@1.0/rules\tzeta=1\n", nullptr, 3,
       "alpha has no feature rules\tzeta=1"},
      {"an option the feature lacks", nullptr, "", "alpha@1.0/rules bogus=1\n", nullptr, 3,
       "alpha has no option bogus"},
      {"a value the option refuses", nullptr, "", "alpha@1.0/rules zeta=10\n", nullptr, 3,
       "zeta=10 not available here"},
      {"a blank in a value: the word after it is skipped", nullptr, "", "alpha@1.0/rules arena=ice field zeta=1 0\n",
       nullptr, 3, "your selection differs; match the host's"},
      {"lines without '@' and '/' are skipped", nullptr, "", "garbage\nalpha/rules@1\n", nullptr, 3,
       "your selection differs; match the host's"},
      {"no set", nullptr, "", nullptr, nullptr, 3, "no set supplied"},
      {"a local text of 4,095 bytes is compared", nullptr, sized(4095), "(none)\n", nullptr, 3,
       "your selection differs; match the host's"},
      {"a local text of 4,096 bytes", nullptr, sized(4096), "(none)\n", nullptr, 4,
       "local mod set too large to compare"},
  };
  for (const Case &c : kCases) {
    // Restarting drops the choices of the row before, as nothing here saves them. The 4,095-byte
    // row depends on it, because a feature left on would add a line and push the text over the
    // limit.
    Start();
    if (c.zeta || !c.long_zeta.empty()) {
      On("alpha", "rules");
      if (c.zeta && *c.zeta) Choice("alpha", "rules").values["zeta"] = c.zeta;
      if (!c.long_zeta.empty()) Choice("alpha", "rules").values["zeta"] = c.long_zeta;
    }
    // This row is found by its name, so renaming it in the table means renaming it here.
    if (std::string(c.name) == "an extra feature here") On("beta", "main");
    if (c.local) {
      EXPECT_EQ(LocalText(), c.local) << c.name;
    }
    Answer a = Check(c.host);
    EXPECT_EQ(a.code, c.code) << c.name;
    EXPECT_EQ(a.message, c.message) << c.name;
  }
}

TEST_F(ModSet, TheTextIsCutToTheBufferAndItsLengthKept) {
  char out[8];
  // "(none)" and its newline are 7 characters, which with the terminator just fill the buffer.
  EXPECT_EQ(snes_mod_runtime_effective_set_c(out, sizeof(out)), 7);
  EXPECT_STREQ(out, "(none)\n");
  On("beta", "main");
  EXPECT_EQ(snes_mod_runtime_effective_set_c(out, sizeof(out)), 14);
  EXPECT_STREQ(out, "beta@2.");
  // Puts the runtime back to the state before initialisation, where the query must still answer
  // with a valid text.
  state() = Runtime{};
  EXPECT_EQ(snes_mod_runtime_effective_set_c(out, sizeof(out)), 7) << "before initialisation";
  EXPECT_STREQ(out, "(none)\n");
}

TEST_F(ModSet, AdoptingFollowsTheHostAndSaves) {
  // The host's text does not list this feature, so adopting must switch it off as well as switch
  // others on.
  On("alpha", "extra");
  // Written just as the local text is, with options in id order and each line ended, so it can be
  // compared byte for byte after the adoption.
  const char *host = "alpha@1.0/rules arena=lava zeta=5\nbeta@1.0/main\n";
  ASSERT_EQ(Check(host).code, 3);
  Answer a = Adopt(host);
  EXPECT_EQ(a.code, 0) << a.message;
  EXPECT_EQ(a.message, "");
  EXPECT_EQ(LocalText(), host);
  EXPECT_EQ(Check(host).code, 0);
  EXPECT_EQ(selected_package("beta")->version, "1.0") << "the host's version, not the greater one";
  std::string saved = StateText();
  // The feature that was switched off stays in the file with an explicit false.
  EXPECT_NE(saved.find("id = \"extra\"\nenabled = false\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("zeta = \"5\""), std::string::npos) << saved;
  // Agreement changes nothing more.
  EXPECT_EQ(Adopt(host).code, 0);
  EXPECT_EQ(StateText(), saved);
}

TEST_F(ModSet, AnAdoptionThatStopsChangesNothingOnDisk) {
  On("alpha", "extra");
  // Puts a known state on disk first, with beta at 1.0 and alpha/extra off, so the refusals below
  // have something to leave unchanged.
  ASSERT_EQ(Adopt("beta@1.0/main\n").code, 0);
  const std::string saved = StateText();
  struct Case {
    const char *host;
    Answer answer;
    bool switched_off;  // alpha/extra was switched off in the live selection
  };
  const Case kCases[] = {
      {"missing.pkg@1/x\n", {1, "missing mod: missing.pkg"}, false},
      {"beta@9/main\n", {2, "beta needs version 9"}, false},
      {"alpha@1.0/rules\nbeta@2.0/nothere\n", {3, "could not enable beta/nothere"}, true},
  };
  for (const Case &c : kCases) {
    Start();
    // On in the live selection but off on disk, so the two can be told apart after the call.
    On("alpha", "extra");
    Answer a = Adopt(c.host);
    EXPECT_EQ(a.code, c.answer.code) << c.host;
    EXPECT_EQ(a.message, c.answer.message) << c.host;
    EXPECT_EQ(StateText(), saved) << c.host;
    // A missing package or version is found before anything is changed. The unknown feature is
    // found only while features are being enabled, after the others were switched off, so the live
    // selection stays altered while the file does not.
    EXPECT_EQ(Choice("alpha", "extra").enabled, !c.switched_off) << c.host;
  }
}

TEST_F(ModSet, AnExceptionIsNoAgreement) {
  const char *kUnavailable = "Mods are unavailable: std::bad_alloc";
  for (auto entry : {snes_mod_runtime_check_set_c, snes_mod_runtime_adopt_set_c}) {
    char message[96];
    // Capture starts before the counter is armed, because it allocates too and would use up the
    // failure meant for the entry.
    testing::internal::CaptureStderr();
    t_fail_allocation = 1;
    int code = entry("(none)\n", message, sizeof(message));
    // Disarmed straight after the call, so that an entry that did not allocate cannot make the
    // test's own code throw.
    t_fail_allocation = 0;
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 4);
    EXPECT_STREQ(message, kUnavailable);
    EXPECT_STREQ(snes_mod_runtime_last_error_c(), kUnavailable);
    EXPECT_NE(printed.find(" failed: std::bad_alloc\n"), std::string::npos) << printed;
  }
}

TEST_F(ModSet, InstalledPackagesAndMissingFiles) {
  struct Have {
    const char *id, *version;
    // 1 means installed, 0 means the id is there but not in that version, and -1 means an unknown
    // or null id. An empty or null version accepts any installed one.
    int result;
    const char *name;
  };
  const Have kHave[] = {
      {"beta", "", 1, "beta"}, {"beta", nullptr, 1, "beta"}, {"beta", "1.0", 1, "beta"},
      {"beta", "9.9", 0, "beta"}, {"nope", "", -1, ""},      {nullptr, "1.0", -1, ""},
  };
  for (const Have &h : kHave) {
    // Pre-filled, so the rows with -1 show that the name is emptied and not left as it was.
    char name[16] = "junk";
    EXPECT_EQ(snes_mod_runtime_have_package_c(h.id, h.version, name, sizeof(name)), h.result)
        << (h.id ? h.id : "null") << "@" << (h.version ? h.version : "null");
    EXPECT_STREQ(name, h.name);
  }
  char cut[3];
  EXPECT_EQ(snes_mod_runtime_have_package_c("alpha", "", cut, sizeof(cut)), 1);
  EXPECT_STREQ(cut, "al");

  // alpha/extra needs its ROM, switched on or not; a buffer too small for
  // its id still counts it.
  char out[16] = "junk";
  EXPECT_EQ(snes_mod_runtime_missing_files_c("alpha", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "extra");
  // "extra" needs 6 bytes with its terminator. An id that does not fit is left out whole, whereas
  // a package name is cut to the buffer, as shown above.
  EXPECT_EQ(snes_mod_runtime_missing_files_c("alpha", out, 5), 1);
  EXPECT_STREQ(out, "");
  // Ten bytes, the size that alpha's manifest demands of this resource.
  hostenv::WriteFile(root_ / "rom.bin", "0123456789");
  Choice("alpha", "extra").resource_paths["rom"] = root_ / "rom.bin";
  EXPECT_EQ(snes_mod_runtime_missing_files_c("alpha", out, sizeof(out)), 0);
  EXPECT_EQ(snes_mod_runtime_missing_files_c("beta", out, sizeof(out)), 0) << "no resources";
  EXPECT_EQ(snes_mod_runtime_missing_files_c(nullptr, out, sizeof(out)), 0);
}

TEST_F(ModSet, ATemporaryChangeIsUndoneButKeepsOwnerFiles) {
  On("beta", "main");
  EXPECT_EQ(snes_mod_runtime_begin_temporary_c(), 1);
  // The adoption works on the live selection as usual, but while the change is temporary the file
  // must go on describing what was there before.
  ASSERT_EQ(Adopt("alpha@1.0/rules zeta=4\n").code, 0);
  EXPECT_EQ(LocalText(), "alpha@1.0/rules arena=ice zeta=4\n");
  std::string saved = StateText();
  EXPECT_NE(saved.find("package_id = \"beta\"\nid = \"main\"\nenabled = true\n"), std::string::npos)
      << "the state file keeps the selection from before the change\n"
      << saved;
  EXPECT_EQ(saved.find("zeta"), std::string::npos) << saved;
  // A file chosen during the temporary change must outlive it, even though the rest of the
  // selection is put back.
  Choice("alpha", "extra").resource_paths["rom"] = "/roms/chosen.bin";
  EXPECT_EQ(snes_mod_runtime_begin_temporary_c(), 1) << "a second begin keeps the restore point";
  // Set during the change and expected to be empty after it ends.
  snes_mod_runtime_set_cosmetic_allow_c("alpha@1.0");

  snes_mod_runtime_end_temporary_c();
  EXPECT_FALSE(state().temporary);
  EXPECT_EQ(LocalText(), "beta@2.0/main\n");
  EXPECT_EQ(Choice("alpha", "extra").resource_paths["rom"], "/roms/chosen.bin");
  EXPECT_EQ(state().cosmetic_allow, "");
  snes_mod_runtime_end_temporary_c();  // nothing in force: nothing happens
  EXPECT_EQ(LocalText(), "beta@2.0/main\n");
  state() = Runtime{};
  EXPECT_EQ(snes_mod_runtime_begin_temporary_c(), 0) << "before initialisation";
}

// ---- Rows for the netplay host layer

std::vector<std::string> Rows(int (*entry)(SnesModRow *, int32_t), int capacity = 16) {
  SnesModRow rows[16];
  // Fills the rows with a non-zero byte, so any byte behind a text that the entry did not clear
  // shows up in the checks below.
  memset(rows, 0x5A, sizeof(rows));
  int n = entry(rows, capacity);
  std::vector<std::string> out;
  for (int i = 0; i < n; i++) {
    const SnesModRow &r = rows[i];
    out.push_back(std::string(r.id) + "|" + r.version + "|" + r.name + "|" + r.detail);
    // Zero-filled behind each text.
    for (size_t j = strlen(r.detail); j < sizeof(r.detail); j++) EXPECT_EQ(r.detail[j], 0) << r.id;
    for (size_t j = strlen(r.name); j < sizeof(r.name); j++) EXPECT_EQ(r.name[j], 0) << r.id;
  }
  return out;
}

TEST_F(ModSet, PlanAndInstalledRows) {
  std::string many, detail;
  // Each id has 31 characters, so ten of them with nine commas make 319. The detail column holds
  // 191, and the expected text is cut there.
  for (int i = 0; i < 10; i++) {
    std::string id = "feature-number-" + std::to_string(i) + "-with-a-long-id";
    many += Feature(id, true);
    detail += (i ? "," : "") + id;
  }
  const std::string long_id(96, 'x');
  Install("gamma", "1", many);
  Install("gamma", "2", many);
  Install(long_id, "1", Feature("main", true));
  Install("look", "1", Feature("look", true, "presentation_only = true\n"));
  std::string named = modfix::Manifest("named", "1", testhost::RomSha256(), Feature("main", true));
  // The 14 characters replaced are the whole of the name line's key and quoted value. A name of 64
  // characters does not fit the row and comes out empty, not cut, while the id still identifies
  // the package.
  named.replace(named.find("name = \"named\""), 14, "name = \"" + std::string(64, 'N') + "\"");
  modfix::WritePackage(root_.path(), "named", "1", named);
  // The fixture has already started once, so a second start is needed for the packages installed
  // since then to be found.
  Start();
  snes_mod_runtime_set_cosmetic_allow_c("look@1");
  On("alpha", "rules");

  // The plan has one row for each package taking part, in its selected version, hence gamma 2
  // alone. The installed rows further down list both versions, include beta and look, and leave
  // the detail empty.
  EXPECT_EQ(Rows(snes_mod_runtime_plan_rows_c),
            (std::vector<std::string>{"alpha|1.0|alpha|rules", "gamma|2|gamma|" + detail.substr(0, 191), "named|1||main"}))
      << "beta: every feature off; look: exempt; the built-in package and a 96-character id never";
  EXPECT_EQ(Rows(snes_mod_runtime_plan_rows_c, 1), (std::vector<std::string>{"alpha|1.0|alpha|rules"}));
  EXPECT_EQ(Rows(snes_mod_runtime_installed_rows_c),
            (std::vector<std::string>{"alpha|1.0|alpha|", "beta|1.0|beta|", "beta|2.0|beta|", "gamma|1|gamma|",
                                      "gamma|2|gamma|", "look|1|look|", "named|1||"}));
  EXPECT_EQ(Rows(snes_mod_runtime_installed_rows_c, 2), (std::vector<std::string>{"alpha|1.0|alpha|", "beta|1.0|beta|"}));
  SnesModRow row;
  // A null array or a capacity of 0 gives no rows and is not an error.
  EXPECT_EQ(snes_mod_runtime_plan_rows_c(nullptr, 4), 0);
  EXPECT_EQ(snes_mod_runtime_installed_rows_c(&row, 0), 0);
}

}  // namespace
