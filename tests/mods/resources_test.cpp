// Owner-supplied files: the judgement of a path against a resource, with the
// status texts the launcher shows, and how a resource's path is found (the
// stored choice, a shared one, a ROM found by its digest).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_paths.h"
#include "host/rom_identity.h"
#include "mod_test_root.h"

namespace {

namespace fs = std::filesystem;
using namespace Quillfen::internal;
using modtest::Feature;

// Judges files an owner supplies and looks up where a resource's file lies. The first two tests
// hand resources built in code straight to validate_resource_file(); the last two install
// packages, start the runtime and ask for paths through its C functions. The bytes made here are
// the same on every run: the seed tells files apart, and the shifted index makes each 512-byte
// block differ from the one before, so with seed 3 byte 0 is 3 and byte 512 is 4. The ROM
// catalogue and the clock are set for the whole runtime, so the tests that set them put them back.
std::string Bytes(size_t size, uint8_t seed) {
  std::string b(size, 0);
  for (size_t i = 0; i < size; i++) b[i] = (char)(seed + i * 7 + (i >> 9));
  return b;
}

// Only the fields that identify the resource are filled in. A test adds the one constraint it is
// about: format, size or a digest.
Quillfen::internal::Resource FileResource(bool required = true) {
  Quillfen::internal::Resource r;
  r.feature = "f";
  r.id = "rom";
  r.label = "ROM";
  r.required = required;
  return r;
}

struct Judged {
  bool ok;
  std::string status;
};

// Keeps the verdict and its text together, so a test can compare either from one call.
Judged Judge(const Quillfen::internal::Resource &r, const std::string &path) {
  Judged j;
  j.ok = validate_resource_file(r, path, &j.status);
  return j;
}

// The clock is handed over as a plain function, which can carry no state of its own, so the time
// lives here and a test advances it by adding nanoseconds.
int64_t s_clock_ns;
int64_t TestClock() { return s_clock_ns; }

class OwnerFiles : public modtest::ModRoot {
 protected:
  // Does not start the runtime: tests that need it install their packages first. The headered copy
  // is 512 + 32,768 = 33,280 bytes and the short one 32,767.
  void SetUp() override {
    rom_ = Bytes(32768, 3);
    rom_sha_ = testhost::Sha256Hex(rom_);
    hostenv::WriteFile(files_ / "rom.sfc", rom_);
    hostenv::WriteFile(files_ / "headered.smc", std::string(512, 'h') + rom_);
    hostenv::WriteFile(files_ / "short.sfc", rom_.substr(1));
    fs::create_directories(files_ / "pack");
    // Lengthening an empty file gives it a size of 73,400,320 bytes without writing any data.
    int fd = open((files_ / "huge.sfc").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 70ll * 1024 * 1024), 0);  // sparse: nothing to read
    close(fd);
  }
  hostenv::TempDir files_;
  std::string rom_, rom_sha_;
};

TEST_F(OwnerFiles, EachPathGetsItsStatus) {
  auto folder = [](bool required) {
    Quillfen::internal::Resource r = FileResource(required);
    r.format = "folder";
    return r;
  };
  // The declared size must match exactly: short.sfc is a single byte below 32,768 and is refused.
  auto sized = [](int64_t size) {
    Quillfen::internal::Resource r = FileResource();
    r.size = size;
    return r;
  };
  auto sha1 = [] {
    Quillfen::internal::Resource r = FileResource();
    // Forty letters a are not this ROM's SHA-1, yet the file is accepted: this judgement does not
    // compare a SHA-1, and the status text says so.
    r.normalized_sha1 = std::string(40, 'a');
    return r;
  };
  // The digest is that of the bare ROM, so the headered copy matches only because its first 512
  // bytes are left out of the hash.
  auto digest = [&] {
    Quillfen::internal::Resource r = FileResource();
    r.normalized_sha256 = rom_sha_;
    return r;
  };
  const struct Case {
    const char *name;
    Quillfen::internal::Resource resource;
    std::string path;
    bool ok;
    const char *status;
  } kCases[] = {
      {"an optional file, none chosen", FileResource(false), "", true, "Not selected"},
      {"an optional folder, none chosen", folder(false), "", true, "Not selected"},
      {"a required file, none chosen", FileResource(), "", false, "Required: select a file"},
      {"a required folder, none chosen", folder(true), "", false, "Required: select a folder"},
      {"a missing file", FileResource(), files_ / "gone.sfc", false, "File not found"},
      {"a folder for a file", FileResource(), files_ / "pack", false, "File not found"},
      {"a missing folder", folder(true), files_ / "gone", false, "Folder not found"},
      {"a file for a folder", folder(true), files_ / "rom.sfc", false, "Folder not found"},
      {"a file of another size", sized(32768), files_ / "short.sfc", false, "File size does not match"},
      {"a file of the declared size", sized(32768), files_ / "rom.sfc", true, "Selected"},
      {"a folder", folder(true), files_ / "pack", true, "Selected"},
      {"a file with only a SHA-1", sha1(), files_ / "rom.sfc", true, "Selected; identity verified at launch"},
      {"the right ROM", digest(), files_ / "rom.sfc", true, "ROM verified"},
      {"the right ROM behind a copier header", digest(), files_ / "headered.smc", true, "ROM verified"},
      {"a sparse 70 MB file", digest(), files_ / "huge.sfc", false, "ROM size is invalid"},
  };
  for (const Case &c : kCases) {
    Judged j = Judge(c.resource, c.path);
    EXPECT_EQ(j.ok, c.ok) << c.name;
    EXPECT_EQ(j.status, c.status) << c.name;
    // The status pointer may be null; the verdict has to be the same without it.
    EXPECT_EQ(validate_resource_file(c.resource, c.path, nullptr), c.ok) << c.name << ", without a status";
  }
  // The size check comes before hashing, so the large file leaves no entry. The headered file's
  // entry holds the digest of the bytes behind its header.
  EXPECT_EQ(hash_memo(files_ / "huge.sfc"), nullptr) << "the large file was never hashed";
  ASSERT_NE(hash_memo(files_ / "headered.smc"), nullptr);
  EXPECT_EQ(hash_memo(files_ / "headered.smc")->digest, rom_sha_);

  // The mod runtime drops a header only when the size modulo 32,768 is 512;
  // the host's check (modulo 1,024) would drop this one.
  std::string small = Bytes(1024, 9);
  // The file has 512 + 1,024 = 1,536 bytes. Modulo 32,768 that is 1,536, so nothing is dropped;
  // modulo 1,024 it is 512. The digest expected below therefore covers the leading zeros too.
  hostenv::WriteFile(files_ / "small.smc", std::string(512, 0) + small);
  std::string digest_text;
  ASSERT_TRUE(sha256_file(files_ / "small.smc", digest_text, nullptr));
  EXPECT_EQ(digest_text, testhost::Sha256Hex(std::string(512, 0) + small));
  std::string error;
  EXPECT_FALSE(sha256_file(files_ / "gone.sfc", digest_text, &error));
  EXPECT_EQ(error, "cannot open " + (files_ / "gone.sfc"));
}

TEST_F(OwnerFiles, AWrongRomIsNamedByTheHostsCatalogueAndJudgedAgainWhenItChanges) {
  Quillfen::internal::Resource r = FileResource();
  r.normalized_sha256 = rom_sha_;
  const std::string other = Bytes(32768, 5), path = files_ / "other.sfc";
  hostenv::WriteFile(path, other);
  const std::string other_sha = testhost::Sha256Hex(other);
  // The rows hold bare pointers into other_sha and rom_sha_, so both strings must outlive their
  // use. The message takes both names from here: one row matches the file's digest, the other the
  // digest wanted.
  SnesRomRevision rows[2] = {{"Other dump", other_sha.c_str(), "", "", ""},
                             {"Good dump", rom_sha_.c_str(), "", "", ""}};
  snes_mod_runtime_set_rom_catalog_c(rows, 2);
  EXPECT_EQ(Judge(r, path).status, "Wrong ROM: this is Other dump. Select Good dump (SHA-256 " + rom_sha_ + ").");
  rows[0].label = "Renamed dump";
  EXPECT_EQ(Judge(r, path).status, "Wrong ROM: this is Other dump. Select Good dump (SHA-256 " + rom_sha_ + ").")
      << "the text is kept until the catalogue is handed over again";
  snes_mod_runtime_set_rom_catalog_c(rows, 2);
  EXPECT_EQ(Judge(r, path).status, "Wrong ROM: this is Renamed dump. Select Good dump (SHA-256 " + rom_sha_ + ").");
  // With no catalogue the file's digest has no name, so the status changes from a wrong ROM to an
  // unknown dump.
  snes_mod_runtime_set_rom_catalog_c(nullptr, 0);
  EXPECT_EQ(Judge(r, path).status.rfind("Not a known dump", 0), 0u) << Judge(r, path).status;

  // The same size with new bytes and a new modification time is hashed again.
  const std::string verified = files_ / "verified.sfc";
  hostenv::WriteFile(verified, rom_);
  // This first judgement records the digest that the rewritten file must not be given.
  EXPECT_EQ(Judge(r, verified).status, "ROM verified");
  hostenv::WriteFile(verified, other);
  // Both writes may fall within one tick of the file system's clock, so the time is moved on by
  // five seconds to make sure it differs.
  fs::last_write_time(verified, fs::last_write_time(verified) + std::chrono::seconds(5));
  Judged j = Judge(r, verified);
  EXPECT_FALSE(j.ok);
  EXPECT_EQ(j.status.rfind("Not a known dump", 0), 0u) << j.status;
  ASSERT_NE(hash_memo(verified), nullptr);
  // The memo was replaced and now holds the digest of the new bytes.
  EXPECT_EQ(hash_memo(verified)->digest, other_sha);
}

TEST_F(OwnerFiles, AStoredPathThatWentMissingIsFoundByItsDigestInTheRomFolders) {
  // Only rom declares a digest, so only rom can be searched for; plain is the counterexample
  // further down.
  Install("demo", "1",
          Feature("f", true,
                  modtest::Resource("f", "rom", "normalized_sha256 = \"" + rom_sha_ + "\"\n") +
                      modtest::Resource("f", "plain")));
  s_clock_ns = 1'000'000'000'000;
  // Set before Start(), whose own search already reads the clock. The time stands still unless the
  // test moves it.
  set_resource_clock(TestClock);
  hostenv::TempDir cwd;
  // The search looks in the roms folder below the working folder, so the test moves to an empty
  // one to control what can be found.
  hostenv::ScopedCwd in(cwd.path());
  ASSERT_TRUE(in.ok());
  Start();  // validation searches once, in vain
  Choice("demo", "f").resource_paths["rom"] = files_ / "moved-away.sfc";
  Choice("demo", "f").resource_paths["plain"] = files_ / "moved-away.sfc";
  char out[1024];
  // The result is 1 although no such file exists: it tells that a path is known, not that it can
  // be opened.
  EXPECT_EQ(snes_mod_runtime_resource_path_c("demo", "f", "rom", out, sizeof(out)), 1);
  EXPECT_STREQ(out, (files_ / "moved-away.sfc").c_str()) << "nothing found: the stored path";

  // A failed search is held for 3 seconds.
  hostenv::WriteFile(cwd / "roms/found.sfc", std::string(512, 'h') + rom_);
  // One nanosecond short of the three seconds since the failed search, so the new file is not seen
  // yet; the single nanosecond added next completes them.
  s_clock_ns += 2'999'999'999;
  EXPECT_EQ(snes_mod_runtime_resource_path_c("demo", "f", "rom", out, sizeof(out)), 1);
  EXPECT_STREQ(out, (files_ / "moved-away.sfc").c_str());
  s_clock_ns += 1;
  EXPECT_EQ(snes_mod_runtime_resource_path_c("demo", "f", "rom", out, sizeof(out)), 1);
  EXPECT_STREQ(out, (cwd / "roms/found.sfc").c_str());
  // The clock does not move here: the hold applies after a search that failed, not after one that
  // found something.
  fs::remove(cwd / "roms/found.sfc");
  hostenv::WriteFile(cwd / "roms/again.sfc", rom_);
  EXPECT_EQ(snes_mod_runtime_resource_path_c("demo", "f", "rom", out, sizeof(out)), 1);
  EXPECT_STREQ(out, (cwd / "roms/again.sfc").c_str()) << "a found file that went away is searched for again";
  set_resource_clock(nullptr);

  // A resource without a digest is never searched for; a stored path that
  // exists is taken as it is.
  EXPECT_EQ(snes_mod_runtime_resource_path_c("demo", "f", "plain", out, sizeof(out)), 1);
  EXPECT_STREQ(out, (files_ / "moved-away.sfc").c_str());
  Choice("demo", "f").resource_paths["rom"] = files_ / "rom.sfc";
  EXPECT_EQ(snes_mod_runtime_resource_path_c("demo", "f", "rom", out, sizeof(out)), 1);
  EXPECT_STREQ(out, (files_ / "rom.sfc").c_str());

  // A path that does not fit is refused, not cut.
  size_t need = (files_ / "rom.sfc").size() + 1;
  std::vector<char> exact(need, 'x'), short_by_one(need - 1, 'x');
  EXPECT_EQ(snes_mod_runtime_resource_path_c("demo", "f", "rom", exact.data(), exact.size()), 1);
  EXPECT_EQ(snes_mod_runtime_resource_path_c("demo", "f", "rom", short_by_one.data(), short_by_one.size()), 0);
  EXPECT_EQ(short_by_one[0], 0);
  const struct {
    const char *package, *feature, *resource;
  } kMissing[] = {{"demo", "f", "none"}, {"demo", "g", "rom"}, {"none", "f", "rom"}, {nullptr, "f", "rom"}};
  for (const auto &m : kMissing) {
    // Unlike the option query, which leaves the buffer alone when it refuses, this one empties it.
    strcpy(out, "x");
    EXPECT_EQ(snes_mod_runtime_resource_path_c(m.package, m.feature, m.resource, out, sizeof(out)), 0);
    EXPECT_STREQ(out, "");
  }
}

TEST_F(OwnerFiles, SharedKeysAndFolders) {
  // Both packages name the same key for their rom, so one choice can serve the two.
  const std::string shared = "shared_key = \"first.rom\"\n";
  Install("alpha", "1", Feature("a", true, modtest::Resource("a", "rom", shared)));
  Install("beta", "1",
          Feature("b", true,
                  modtest::Resource("b", "rom", shared) +
                      modtest::Resource("b", "pack", "format = \"folder\"\nrequired = false\n")));
  Start();
  // Only beta has a path stored; alpha has to get its path through the key.
  Choice("beta", "b").resource_paths["rom"] = files_ / "rom.sfc";
  char out[1024];
  EXPECT_EQ(snes_mod_runtime_resource_path_c("alpha", "a", "rom", out, sizeof(out)), 1);
  EXPECT_STREQ(out, (files_ / "rom.sfc").c_str()) << "another package's choice under the same key";
  // The lookup recorded the path under the key. That entry answers alpha from now on, even after
  // beta's own choice changes below.
  EXPECT_EQ(state().shared_resources["first.rom"], files_ / "rom.sfc");
  Choice("beta", "b").resource_paths["rom"] = files_ / "short.sfc";
  EXPECT_EQ(snes_mod_runtime_resource_path_c("alpha", "a", "rom", out, sizeof(out)), 1);
  EXPECT_STREQ(out, (files_ / "rom.sfc").c_str()) << "the shared path stands once it is known";

  // A relative folder is taken from the game's folder, normalised.
  char root[1024];
  ASSERT_EQ(quillfen_game_root_dir(root, sizeof(root)), 1);
  // Reduces to msu/pack: packs is undone by the two dots and the doubled slash counts as one. The
  // test does not create the folder, so the path is given without it.
  Choice("beta", "b").resource_paths["pack"] = "packs/../msu//pack";
  EXPECT_EQ(snes_mod_runtime_resource_path_c("beta", "b", "pack", out, sizeof(out)), 1);
  char expected[1024];
  // The expected path goes through the same normalising, so the game folder's own spelling cannot
  // make the texts differ.
  ASSERT_EQ(normalise_path((std::string(root) + "/msu/pack").c_str(), expected, sizeof(expected)), 1);
  EXPECT_STREQ(out, expected);

  // The package's folder, for the selected or a named version.
  EXPECT_EQ(snes_mod_runtime_package_root_c("beta", nullptr, out, sizeof(out)), 1);
  EXPECT_EQ(std::string(out), root_ / "packages/beta/1");
  EXPECT_EQ(snes_mod_runtime_package_root_c("beta", "2", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "");
  // The length without the terminator is one byte too few, so the call is refused.
  EXPECT_EQ(snes_mod_runtime_package_root_c("beta", "1", out, (int32_t)(root_ / "packages/beta/1").size()), 0);
}

}  // namespace
