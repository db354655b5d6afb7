// The runtime started for a ROM by its digest: each ROM's selection kept
// apart in state.toml, the re-targeting and stop of the launcher's ROM
// choice, and the game's built-in package that every scan adds for the ROM.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/sha256.h"
#include "mod_test_root.h"

namespace {

using namespace Quillfen::internal;
using modtest::Feature;
using modtest::Plugin;

// Starts the runtime for one ROM digest after another and checks what each keeps. Target() starts,
// re-targets or, given an empty digest, stops the runtime; On() then asks whether a feature is on.
// Selections pass from the live state to state.toml at a commit and come back when a ROM is
// targeted again. The built-in package is registered for the whole program and picked up by the
// scan, so a test registers its own before calling Target() and BuiltinPackage restores the former
// one.
const std::string kRomA(64, 'a'), kRomB(64, 'b');

// The game's mods register their built-in package in every program that
// links them, this one too: the runtime's tests start without it, and a
// test that wants one registers its own.
class WithoutTheGamesPackage : public testing::Environment {
 public:
  void SetUp() override { snes_mod_register_builtin_package(""); }
};
// Initialising this variable adds the environment before the tests are run. The test framework
// takes ownership of the pointer, so nothing here deletes it.
testing::Environment *const s_without_the_games_package =
    testing::AddGlobalTestEnvironment(new WithoutTheGamesPackage);

// A built-in package for the test, restoring the program's own after it.
class BuiltinPackage {
 public:
  // The former text is saved in the initialiser, before the body replaces it; the other way round
  // the destructor would restore the test's own package.
  explicit BuiltinPackage(const std::string &manifest) : saved_(builtin_manifest()) {
    snes_mod_register_builtin_package(manifest.c_str());
  }
  // Being a destructor, it also runs when a failed ASSERT leaves the test early.
  ~BuiltinPackage() { snes_mod_register_builtin_package(saved_.c_str()); }

 private:
  std::string saved_;
};

// No target is declared, because the runtime fills in the ROM it runs for. The lives feature needs
// a plugin this program lacks, which blocks the commit later on; menus only claims to affect
// presentation.
const char kGamePackage[] =
    "format_version = 1\nid = \"demo.game\"\nversion = \"1.0.0\"\nname = \"Demo game\"\n"
    "[[feature]]\nid = \"lives\"\nname = \"Lives\"\ngroup = \"Normal mode\"\n"
    "[[plugin]]\nfeature = \"lives\"\nid = \"demo.game.lives\"\n"
    "[[feature]]\nid = \"menus\"\nname = \"Menus\"\npresentation_only = true\n";

class RomTarget : public modtest::ModRoot {
 protected:
  // A 0 means either stopped or refused. The two differ in the last error, which is empty after a
  // stop.
  int Target(const std::string &rom) {
    return snes_mod_runtime_target_rom_c(root_.path().c_str(), modfix::kGameId, rom.c_str());
  }
  bool On(const std::string &package, const std::string &feature) {
    return snes_mod_runtime_feature_enabled_c(package.c_str(), feature.c_str()) != 0;
  }
};

TEST_F(RomTarget, EachRomKeepsItsOwnSelection) {
  // One package for both ROMs.
  modfix::WritePackage(root_.path(), "demo", "1",
                       "format_version = 1\nid = \"demo\"\nversion = \"1\"\nname = \"Demo\"\n"
                       "[[target]]\ngame_id = \"" + std::string(modfix::kGameId) + "\"\nrom_sha256 = \"" + kRomA +
                           "\"\n[[target]]\ngame_id = \"" + modfix::kGameId + "\"\nrom_sha256 = \"" + kRomB + "\"\n" +
                           Feature("f", false));
  ASSERT_EQ(Target(kRomA), 1) << snes_mod_runtime_last_error_c();
  RecompLauncherCModProvider *p = mod_runtime_launcher_provider();
  ASSERT_EQ(p->feature_enable(nullptr, "demo", "f", 1), 1);
  ASSERT_EQ(snes_mod_runtime_commit_c(nullptr), 1) << snes_mod_runtime_last_error_c();
  const std::string saved = StateText();
  // A find result of 0 means the file begins with this text: ROM A's section follows the version
  // line directly.
  EXPECT_EQ(saved.find("format_version = 1\n\n[[rom]]\nsha256 = \"" + kRomA + "\"\n\n[[package]]\n"), 0u) << saved;

  ASSERT_EQ(Target(kRomB), 1) << snes_mod_runtime_last_error_c();
  EXPECT_FALSE(On("demo", "f")) << "ROM A's choice is not ROM B's";
  // ROM B gets a section although nothing was chosen for it, and ROM A's has to survive this
  // write.
  ASSERT_EQ(snes_mod_runtime_commit_c(nullptr), 1) << snes_mod_runtime_last_error_c();
  const std::string both = StateText();
  EXPECT_NE(both.find("[[rom]]\nsha256 = \"" + kRomA + "\"\n"), std::string::npos) << both;
  EXPECT_NE(both.find("[[rom]]\nsha256 = \"" + kRomB + "\"\n"), std::string::npos) << both;
  // The digest of letters a sorts before the one of letters b.
  EXPECT_LT(both.find(kRomA), both.find(kRomB)) << "sections in digest order";

  // ROM A is no longer live, so its choice has to come from what the earlier commit stored.
  ASSERT_EQ(Target(kRomA), 1) << snes_mod_runtime_last_error_c();
  EXPECT_TRUE(On("demo", "f")) << "ROM A's choice comes back";
  ASSERT_EQ(Target(kRomB), 1);
  EXPECT_FALSE(On("demo", "f"));
}

TEST_F(RomTarget, BlocksOfNoRomOrAMalformedOneAreNeverApplied) {
  // Off by default, so On() can be true only if the block in the file was applied.
  Install("demo", "1", Feature("f", false), kRomA);
  const std::string feature_on = "\n[[feature]]\npackage_id = \"demo\"\nid = \"f\"\nenabled = true\n";
  // The malformed digest has 63 digits, one too few. The upper-case one has the same value as ROM
  // A's in hexadecimal but is not accepted as equal. The last case shows that a block belongs to
  // the ROM section before it, so another ROM's section ahead does no harm.
  const struct {
    const char *what;
    std::string text;
    bool on;
  } cases[] = {
      {"a block of no ROM", "format_version = 1\n" + feature_on, false},
      {"a malformed digest", "format_version = 1\n[[rom]]\nsha256 = \"" + std::string(63, 'a') + "\"\n" + feature_on,
       false},
      {"an upper-case digest", "format_version = 1\n[[rom]]\nsha256 = \"" + std::string(64, 'A') + "\"\n" + feature_on,
       false},
      {"another ROM's block", "format_version = 1\n[[rom]]\nsha256 = \"" + kRomB + "\"\n" + feature_on, false},
      {"this ROM's block", "format_version = 1\n[[rom]]\nsha256 = \"" + kRomA + "\"\n" + feature_on, true},
      {"this ROM's block after another's",
       "format_version = 1\n[[rom]]\nsha256 = \"" + kRomB + "\"\n" + feature_on + "\n[[rom]]\nsha256 = \"" + kRomA +
           "\"\n" + feature_on,
       true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    hostenv::WriteFile(root_ / "state.toml", c.text);
    // Stops the runtime first: targeting the ROM it already runs for would keep the live selection
    // and never read the file just written.
    ASSERT_EQ(Target(""), 0);
    ASSERT_EQ(Target(kRomA), 1) << snes_mod_runtime_last_error_c();
    EXPECT_EQ(On("demo", "f"), c.on);
  }
}

// The descriptor's digest keeps the file as it always was; another ROM's
// section survives a commit there.
TEST_F(RomTarget, TheStrongIdentityWritesTheSelectionWithoutSectionsAndKeepsOthers) {
  Install("demo", "1", Feature("f", true));
  // The file holds a section for ROM B alone, so whatever stands outside a section after the
  // commit was written for the ROM started here.
  hostenv::WriteFile(root_ / "state.toml",
                     "format_version = 1\n\n[[rom]]\nsha256 = \"" + kRomB +
                         "\"\n\n[[package]]\nid = \"demo\"\nversion = \"1\"\n");
  Start();
  ASSERT_EQ(snes_mod_runtime_commit_c(nullptr), 1) << snes_mod_runtime_last_error_c();
  const std::string text = StateText();
  // The own selection comes right after the version line with no ROM section before it; ROM B's
  // section follows with its content unchanged.
  EXPECT_EQ(text.find("format_version = 1\n\n[[package]]\nid = \"demo\""), 0u) << text;
  EXPECT_NE(text.find("\n[[rom]]\nsha256 = \"" + kRomB + "\"\n\n[[package]]\nid = \"demo\"\nversion = \"1\"\n"),
            std::string::npos)
      << text;
}

TEST_F(RomTarget, TheSameRomKeepsTheLiveSelectionAndAnEmptyDigestStops) {
  Install("demo", "1", Feature("f", false), kRomA);
  ASSERT_EQ(Target(kRomA), 1);
  RecompLauncherCModProvider *p = mod_runtime_launcher_provider();
  ASSERT_EQ(p->feature_enable(nullptr, "demo", "f", 1), 1);
  // The feature was switched on but not committed, so reading the file again would lose it.
  ASSERT_EQ(Target(kRomA), 1);
  EXPECT_TRUE(On("demo", "f")) << "not read again from the file";
  EXPECT_GT(p->feature_count(nullptr), 0);

  // The result is 0 as for a failure, but the empty error marks it as a stop.
  EXPECT_EQ(Target(""), 0);
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "");
  EXPECT_FALSE(state().initialized);
  // This function gives no table while the runtime is stopped, whereas the pointer fetched earlier
  // stays usable and answers with a count of 0.
  EXPECT_EQ(snes_mod_runtime_launcher_provider_c(), nullptr);
  EXPECT_EQ(p->feature_count(nullptr), 0) << "the table finds nothing once the runtime stopped";
  EXPECT_EQ(snes_mod_runtime_commit_c(nullptr), 1) << "a stopped runtime commits nothing";

  // Text that is neither empty nor a digest is an error and not a stop.
  EXPECT_EQ(Target("NOT A DIGEST"), 0);
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "invalid SNES mod target identity");
}

// ---- The game's built-in package

const Package *Find(const std::string &id) {
  // Returns the first version held under the id, or null if there is none. The pointer leads into
  // the live catalogue, so it is asked for again after re-targeting and not kept.
  auto it = state().catalog.find(id);
  return it == state().catalog.end() || it->second.empty() ? nullptr : &it->second.begin()->second;
}

TEST_F(RomTarget, TheBuiltInPackageIsAimedAtTheRomTheRuntimeRunsFor) {
  BuiltinPackage game(kGamePackage);
  ASSERT_EQ(Target(kRomA), 1) << snes_mod_runtime_last_error_c();
  const Package *package = Find("demo.game");
  ASSERT_NE(package, nullptr);
  EXPECT_TRUE(package->builtin);
  // The package comes from registered text and not from a folder, so it has no directory.
  EXPECT_TRUE(package->directory.empty());
  // The manifest names no target, so this one was added for the game and ROM the runtime runs for;
  // re-targeting below replaces its digest.
  ASSERT_EQ(package->targets.size(), 1u);
  EXPECT_EQ(package->targets[0].game_id, modfix::kGameId);
  EXPECT_EQ(package->targets[0].rom_sha256, kRomA);
  ASSERT_EQ(Target(kRomB), 1);
  ASSERT_NE(Find("demo.game"), nullptr);
  EXPECT_EQ(Find("demo.game")->targets[0].rom_sha256, kRomB);

  // Listed, never removable, never an installed row, compared when on.
  RecompLauncherCModProvider *p = mod_runtime_launcher_provider();
  RecompLauncherCModPackage row;
  bool listed = false;
  for (int i = 0; i < p->package_count(nullptr); i++)
    if (p->package_get(nullptr, i, &row) && std::string(row.id) == "demo.game") {
      listed = true;
      EXPECT_EQ(row.removable, 0);
    }
  EXPECT_TRUE(listed);
  EXPECT_EQ(p->remove(nullptr, "demo.game", "1.0.0"), 0);
  SnesModRow rows[8];
  // The package is listed for the launcher but not counted among the installed rows.
  EXPECT_EQ(snes_mod_runtime_installed_rows_c(rows, 8), 0);
  ASSERT_EQ(p->feature_enable(nullptr, "demo.game", "lives", 1), 1);
  char set[256];
  snes_mod_runtime_effective_set_c(set, sizeof(set));
  // An enabled feature is written as id@version/feature with a line end, so a built-in package
  // takes part in this text like others.
  EXPECT_STREQ(set, "demo.game@1.0.0/lives\n");
  ASSERT_EQ(snes_mod_runtime_plan_rows_c(rows, 8), 1);
  EXPECT_STREQ(rows[0].id, "demo.game");
  EXPECT_STREQ(rows[0].detail, "lives");
  EXPECT_FALSE(snes_mod_runtime_commit_c(nullptr)) << "its plugin is not provided in this test";
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "Resolve the highlighted mod conflicts before Play.");
}

TEST_F(RomTarget, ItsPresentationClaimStandsWithoutAFolder) {
  BuiltinPackage game(kGamePackage);
  ASSERT_EQ(Target(kRomA), 1);
  const Package *package = Find("demo.game");
  ASSERT_NE(package, nullptr);
  // The full name is needed because the plain one means the function from modtest brought in at
  // the top, not the type.
  const Quillfen::internal::Feature *menus = find_feature(*package, "menus");
  ASSERT_NE(menus, nullptr);
  EXPECT_TRUE(claim_admissible(*package, *menus));
}

TEST_F(RomTarget, ABuiltInPackageThatCannotBeReadOrIsReplacedFailsTheScan) {
  {
    // Version and name are missing. The braces end this registration before the next block makes
    // its own.
    BuiltinPackage game("format_version = 1\nid = \"demo.game\"\n");
    EXPECT_EQ(Target(kRomA), 0);
    EXPECT_STREQ(snes_mod_runtime_last_error_c(),
                 "the built-in package is refused: manifest is missing required package fields");
  }
  {
    BuiltinPackage game(kGamePackage);
    // The id alone decides: the folder holds version 2 and not the built-in 1.0.0, and the scan
    // still fails, naming the folder.
    Install("demo.game", "2", Feature("x", false), kRomA);
    EXPECT_EQ(Target(kRomA), 0);
    EXPECT_EQ(snes_mod_runtime_last_error_c(),
              "Demo game is built into this program; it cannot be replaced by a package. Package folder: " +
                  PackageDir("demo.game", "2"));
  }
}

// The Mods page's install and a host's package for a match refuse the
// program's own package ids before anything is written, and the mods go on.
TEST_F(RomTarget, APackageWithTheProgramsOwnIdIsRefusedBeforeAnythingIsWritten) {
  BuiltinPackage game(kGamePackage);
  hostenv::TempDir work;
  struct Case {
    std::string id, error;
  };
  const Case kCases[] = {
      {"demo.game", "Demo game is built into this program; it cannot be replaced by a package."},
      {kCoveragePackageId, "Coverage Capture is an engine-owned mod; it cannot be replaced by a package."},
  };
  // Each archive also holds an entry that cannot be extracted: a refusal
  // made once the extraction had begun would name that entry instead.
  modfix::ArchiveEntry broken{"data.bin", "payload"};
  // Changes one bit of the stored checksum, so the entry no longer matches its payload.
  broken.crc_xor = 1;
  std::vector<std::pair<std::string, modfix::ArchiveSpec>> archives;
  for (const Case &c : kCases)
    archives.push_back({work / (c.id + ".snesmod"),
                        {{{"manifest.toml", modfix::Manifest(c.id, "2.0.0", kRomA, Feature("x", true))}, broken}}});
  const std::string plain = work / "plain.snesmod";
  ASSERT_TRUE(modfix::WriteArchives(archives));
  // This archive has no broken entry and no reserved id, so neither can be why nothing is written
  // while the runtime is stopped.
  ASSERT_TRUE(modfix::WriteArchives({{plain, {{{"manifest.toml", modfix::Manifest("plain", "1", kRomA)}}}}}));

  // Before the runtime runs for a ROM nothing is installed at all, not even
  // beside the working folder.
  RecompLauncherCModProvider *p = mod_runtime_launcher_provider();
  ASSERT_EQ(Target(""), 0);
  {
    hostenv::TempDir cwd;
    hostenv::ScopedCwd in(cwd.path());
    // The result is not looked at; what counts is the listing after it, which must hold the empty
    // working folder and nothing else.
    p->install(nullptr, plain.c_str());
    EXPECT_EQ(modtest::FindSorted(cwd.path()), cwd.path() + "\n");
  }

  ASSERT_EQ(Target(kRomA), 1) << snes_mod_runtime_last_error_c();
  // Switched on before the refusals, so the check at the end can tell that they left the running
  // mods alone.
  ASSERT_EQ(p->feature_enable(nullptr, "demo.game", "lives", 1), 1);
  // Every refusal below is compared with this listing, which shows any file or folder left behind.
  const std::string before = modtest::FindSorted(root_.path());
  // The archives were made in the order of kCases, so one index fits both.
  for (size_t i = 0; i < archives.size(); i++) {
    const Case &c = kCases[i];
    SCOPED_TRACE(c.id);
    EXPECT_EQ(p->install(nullptr, archives[i].first.c_str()), 0);
    EXPECT_STREQ(p->error(nullptr), c.error.c_str());
    EXPECT_EQ(modtest::FindSorted(root_.path()), before);
    // The same package as a host would send it for a match.
    const std::string blob = hostenv::ReadFile(archives[i].first);
    uint8_t digest[32];
    // The digest is the true one for these bytes, so a mismatch cannot be what the call refuses.
    sha256_compute(blob.data(), blob.size(), digest);
    char id[96], version[32], error[192];
    EXPECT_EQ(snes_mod_runtime_install_blob_c(blob.data(), (int32_t)blob.size(), hex32(digest).c_str(), c.id.c_str(),
                                              "2.0.0", id, sizeof(id), version, sizeof(version), error,
                                              sizeof(error)),
              0);
    EXPECT_EQ(std::string(error), c.error);
    EXPECT_EQ(modtest::FindSorted(root_.path()), before);
    // Refused for what was asked for, before the bytes are even looked at.
    sha256_compute("junk", 4, digest);
    EXPECT_EQ(snes_mod_runtime_install_blob_c("junk", 4, hex32(digest).c_str(), c.id.c_str(), "2.0.0", id, sizeof(id),
                                              version, sizeof(version), error, sizeof(error)),
              0);
    EXPECT_EQ(std::string(error), c.error);
  }
  // The mods still run, now and at the next start.
  EXPECT_TRUE(On("demo.game", "lives"));
  // Going to ROM B and back makes the runtime scan again. A folder left behind under the program's
  // own id would make that scan fail.
  ASSERT_EQ(Target(kRomB), 1) << snes_mod_runtime_last_error_c();
  ASSERT_EQ(Target(kRomA), 1) << snes_mod_runtime_last_error_c();
}

}  // namespace
