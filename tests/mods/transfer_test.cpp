// Package export, digest and transfer: the canonical stored archive of a
// package folder, the digest and its memory, and the checked installation
// of a package received from a host.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <string>

#include "mod_test_root.h"

namespace {

namespace fs = std::filesystem;
using namespace Quillfen::internal;

// Every file under the root with its contents (folders left out).
std::set<std::string> Files(const fs::path &root) {
  // A set makes the result independent of the order in which the iterator visits the folder. A
  // file a/b holding "nested" becomes "a/b=nested".
  std::set<std::string> out;
  for (const auto &e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out.insert(fs::relative(e.path(), root).string() + "=" + hostenv::ReadFile(e.path()));
  return out;
}

void WriteFiles(const fs::path &dir, int count) {
  for (int i = 0; i < count; i++) hostenv::WriteFile(dir / ("f" + std::to_string(i)), "x");
}

// Returns an empty string on failure, which callers use as the sign of a refusal. The message is
// copied out on success too, replacing what the caller had there.
std::string Pack(const fs::path &folder, std::string *error = nullptr) {
  std::vector<uint8_t> archive;
  std::string message;
  bool ok = zip_store_tree(folder, archive, &message);
  if (error) *error = message;
  return ok ? std::string(archive.begin(), archive.end()) : std::string();
}

struct Exported {
  int result = 0;
  std::string blob, digest, error;
};

// The real buffer holds 80 bytes whatever digest_size says, so a case can announce 64 bytes and
// test the size check without an overrun.
Exported Export(const char *id, const char *version, int32_t digest_size = 65) {
  Exported e;
  // Starts as a non-null value, so a failed export has to set the pointer to null itself to pass
  // the check below.
  void *blob = reinterpret_cast<void *>(1);
  int32_t length = -1;
  char digest[80], error[192];
  e.result = snes_mod_runtime_export_package_c(id, version, &blob, &length, digest, digest_size, error, sizeof(error));
  // The bytes are copied with their length, since an archive may contain zero bytes, and before
  // the runtime's own free function takes the blob back. After a failed export that function is
  // called with null.
  if (blob) e.blob.assign(static_cast<const char *>(blob), length);
  EXPECT_EQ(e.result == 1, blob != nullptr) << "a blob exactly on success";
  snes_mod_runtime_free_blob_c(blob);
  // Read as a C string after a failure as well, so the export must leave a terminated digest even
  // when it refuses. ExportRefusals expects it to be empty then.
  e.digest = digest;
  e.error = error;
  return e;
}

struct Installed {
  int result = 0;
  std::string id, version, error;
};

// The three output buffers are read whatever the result is, so the call has to terminate them on
// refusals too. RefusalsWriteNothing relies on this when it expects an empty id and version.
Installed InstallBlob(const std::string &blob, const char *digest, const char *id, const char *version) {
  Installed r;
  char got_id[96], got_version[32], error[192];
  r.result = snes_mod_runtime_install_blob_c(blob.data(), (int32_t)blob.size(), digest, id, version, got_id,
                                             sizeof(got_id), got_version, sizeof(got_version), error, sizeof(error));
  r.id = got_id;
  r.version = got_version;
  r.error = error;
  return r;
}

std::string Upper(std::string text) {
  // The cast matters because toupper is undefined for negative values, which a plain char can
  // hold.
  for (char &c : text) c = (char)toupper((unsigned char)c);
  return text;
}

// Turns each result other than 1 into an empty string, so a test can compare with "" for a package
// that is not there. The buffer holds 64 digits and the terminating zero.
std::string Digest(const char *id, const char *version) {
  char out[65];
  return snes_mod_runtime_package_digest_c(id, version, out, sizeof(out)) == 1 ? out : "";
}

const char kMismatch[] =
    "the package that arrived is not the one the host sent (digest mismatch); nothing was installed";

// Adds a start on a chosen root to the fixture, so one test can act as host and then as guest by
// starting the runtime again on another folder.
class Transfer : public modtest::ModRoot {
 protected:
  // pkg 1.0 with files in a sub-folder, a/b and a.b, written in the given
  // order, and an empty folder.
  static void WriteTree(const std::string &root, bool reversed) {
    std::string dir = root + "/packages/pkg/1.0/";
    // The names a.b and a/b tell two sort orders apart. By bytes, '.' (0x2E) comes before '/'
    // (0x2F) and a.b would be first; by path components, "a" comes before "a.b" and a/b is first.
    // The level data starts with a zero byte, so its length of 9 is given explicitly.
    std::vector<std::pair<std::string, std::string>> files = {
        {"data/level.bin", std::string("\x00\x01\xFF level", 9)}, {"a.b", "dotted"}, {"a/b", "nested"},
        {"z.txt", "last"}};
    if (reversed) std::reverse(files.begin(), files.end());
    // The empty folders exist in the reversed tree alone, so equal blobs also show that folders
    // are not stored.
    if (reversed) fs::create_directories(dir + "empty/deeper");
    for (const auto &[name, data] : files) hostenv::WriteFile(dir + name, data);
    modfix::WritePackage(root, "pkg", "1.0", modfix::Manifest("pkg", "1.0", testhost::RomSha256()));
  }
  // This overload would hide the fixture's Start() without arguments, which the using declaration
  // below brings back.
  void Start(const std::string &root) {
    ASSERT_EQ(snes_mod_runtime_initialize_c(root.c_str(), modfix::kGameId, testhost::RomSha256().c_str()), 1)
        << snes_mod_runtime_last_error_c();
  }
  using ModRoot::Start;
};

TEST_F(Transfer, TheSameTreeExportsTheSameBytesWhoseSha256IsTheDigest) {
  hostenv::TempDir other;
  WriteTree(root_.path(), false);
  WriteTree(other.path(), true);
  Start();
  Exported first = Export("pkg", "1.0");
  ASSERT_EQ(first.result, 1) << first.error;
  Start(other.path());
  Exported second = Export("pkg", "1.0");
  ASSERT_EQ(second.result, 1) << second.error;
  EXPECT_EQ(first.blob, second.blob) << "another write order, another mods root, an empty folder";
  EXPECT_EQ(first.digest, second.digest);
  // Asked through the separate digest call while the runtime runs on the second root, and still
  // equal to the digest exported from the first.
  EXPECT_EQ(Digest("pkg", "1.0"), first.digest);
  EXPECT_EQ(Digest("pkg", nullptr), first.digest) << "null: the selected version";

  hostenv::WriteFile(other / "blob.snesmod", first.blob);
  // The sha256sum tool prints the digest and then a space, so the first 65 characters are the 64
  // digits and that space. This checks the digest with a program outside the code under test.
  EXPECT_EQ(modtest::ToolOutput({"sha256sum", other / "blob.snesmod"}).substr(0, 65), first.digest + " ");
  // Stored entries in component order: a/b before a.b, then data/, manifest.toml, z.txt.
  size_t ab = first.blob.find("a/bnested"), adotb = first.blob.find("a.bdotted");
  // In a zip entry the data follows the name and any extra field. Finding "a/b" directly joined to
  // "nested" therefore shows that the entry is uncompressed and has no extra field.
  ASSERT_NE(ab, std::string::npos);
  EXPECT_LT(ab, adotb);
  EXPECT_LT(first.blob.find("data/level.bin"), first.blob.find("manifest.toml"));
  EXPECT_EQ(first.blob.find("empty"), std::string::npos) << "folders leave no trace";

  // The blob installs through the archive installer into the same files.
  hostenv::TempDir target;
  Start(target.path());
  std::string id, version, error;
  ASSERT_TRUE(install_archive(other / "blob.snesmod", &id, &version, &error, false)) << error;
  // Files uses paths relative to each folder, so the two roots can be compared although their
  // locations differ.
  EXPECT_EQ(Files(target / "packages/pkg/1.0"), Files(root_ / "packages/pkg/1.0"));

  // One changed byte of any file changes the digest.
  hostenv::WriteFile(other / "packages/pkg/1.0/a/b", "nestee");
  std::vector<uint8_t> changed;
  // "nestee" is as long as "nested", so the content differs but no size does. The folder is packed
  // directly here, which keeps remembered digests out of the comparison.
  ASSERT_TRUE(zip_store_tree(other / "packages/pkg/1.0", changed, nullptr));
  EXPECT_NE(testhost::Sha256Hex(changed.data(), changed.size()), first.digest);
}

TEST_F(Transfer, PackingRefusesWhatHasNoCanonicalForm) {
  struct Case {
    const char *name;
    void (*make)(const fs::path &dir);
    const char *error;  // prefix; empty: packs
  };
  // 4,096 is the greatest accepted number of files and 4,097 the first refused, so the two rows
  // fix the limit from both sides.
  const Case kCases[] = {
      {"4,096 files", [](const fs::path &d) { WriteFiles(d, 4096); }, ""},
      {"4,097 files", [](const fs::path &d) { WriteFiles(d, 4097); }, "package has too many files"},
      {"only empty folders", [](const fs::path &d) { fs::create_directories(d / "a/b"); }, "package directory is empty"},
      {"a link to a file inside is stored under the file's name",
       [](const fs::path &d) {
         // The link and its target are both in the folder. The check below that "alias" is absent
         // from the archive shows that the link's own name is not stored.
         hostenv::WriteFile(d / "real", "x");
         fs::create_symlink("real", d / "alias");
       },
       ""},
      {"a link out of the package",
       [](const fs::path &d) {
         // The package folder is tmp/pkg, so ../outside lies in the case's temporary folder:
         // outside the package, but removed with the rest.
         hostenv::WriteFile(d / "../outside", "secret");
         fs::create_symlink("../outside", d / "leak");
       },
       "unsafe path in package: ../outside"},
      {"a link to a folder is not followed",
       [](const fs::path &d) {
         // Gives the package one real file. Without it, a link that is not followed would leave
         // nothing to pack and the case would end as an empty package.
         hostenv::WriteFile(d / "manifest.toml", "x");
         fs::create_directories(d / "../elsewhere");
         hostenv::WriteFile(d / "../elsewhere/secret", "x");
         fs::create_symlink("../elsewhere", d / "dir");
       },
       ""},
  };
  for (const Case &c : kCases) {
    hostenv::TempDir tmp;
    fs::path dir = tmp / "pkg";
    fs::create_directories(dir);
    c.make(dir);
    std::string error, archive = Pack(dir, &error);
    if (!*c.error) {
      EXPECT_FALSE(archive.empty()) << c.name << ": " << error;
      // "secret" is a file name in the folder-link case, so finding it here would mean that the
      // link had been followed.
      EXPECT_EQ(archive.find("secret"), std::string::npos) << c.name;
      EXPECT_EQ(archive.find("alias"), std::string::npos) << c.name;
    } else {
      EXPECT_TRUE(archive.empty()) << c.name;
      // rfind with position 0 matches at the start alone, so this is a prefix test and the message
      // may go on after the expected text.
      EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
    }
  }
}

TEST_F(Transfer, ExportRefusals) {
  Install("pkg", "1.0", "");
  // Replaces the whole runtime state with a fresh one, so the export below runs as if no
  // initialization had happened.
  state() = Runtime{};
  Exported before = Export("pkg", "1.0");
  EXPECT_EQ(before.error, "mod runtime is not initialized");
  Start();
  struct Case {
    const char *id, *version;
    int32_t digest_size;
    const char *error;
  };
  // The last two rows differ only in the digest size: 64 is refused and 65 works, because the 64
  // digits need a terminating zero.
  const Case kCases[] = {
      {nullptr, "1.0", 65, "bad arguments"},
      {"pkg", nullptr, 65, "bad arguments"},
      {"nope", "1.0", 65, "not installed: nope"},
      {"pkg", "2.0", 65, "pkg is not installed at version 2.0"},
      {"pkg", "1.0", 64, "digest buffer too small"},
      {"pkg", "1.0", 65, ""},
  };
  for (const Case &c : kCases) {
    Exported e = Export(c.id, c.version, c.digest_size);
    EXPECT_EQ(e.result, *c.error ? 0 : 1) << c.error;
    EXPECT_EQ(e.error, c.error);
    EXPECT_EQ(e.digest.size(), *c.error ? 0u : 64u) << c.error;
  }
  char small[64];
  EXPECT_EQ(snes_mod_runtime_package_digest_c("pkg", "1.0", small, sizeof(small)), 0) << "64 digits need 65 bytes";
  // With no buffer the call writes nothing and its result answers whether the package has a
  // digest, so a size of 0 is not treated as too small.
  EXPECT_EQ(snes_mod_runtime_package_digest_c("pkg", "1.0", nullptr, 0), 1) << "without a buffer: known";
}

// The fixture plays both sides in one process. It keeps the host's blob and digest as strings, so
// they outlast the restart on the guest's root.
class Received : public Transfer {
 protected:
  // The host's export of pkg 1.0 (a file beside the manifest), then a
  // guest on root_ with pkg 2.0 installed (so the selection must move).
  void SetUp() override {
    modfix::WritePackage(host_.path(), "pkg", "1.0", modfix::Manifest("pkg", "1.0", testhost::RomSha256()));
    hostenv::WriteFile(host_ / "packages/pkg/1.0/data.bin", "host data");
    Start(host_.path());
    Exported e = Export("pkg", "1.0");
    ASSERT_EQ(e.result, 1) << e.error;
    blob_ = e.blob;
    digest_ = e.digest;
    Install("pkg", "2.0", "");
    Start();
    // Taken after Start, so anything the start itself writes is not mistaken for a change made by
    // an installation.
    before_ = modtest::FindSorted(root_.path());
  }
  hostenv::TempDir host_;
  std::string blob_, digest_, before_;
};

TEST_F(Received, TheAnnouncedPackageInstallsAndIsSelected) {
  // Upper case again, this time against the runtime call itself; the second installation below
  // passes the digest as exported.
  Installed r = InstallBlob(blob_, Upper(digest_).c_str(), "pkg", "1.0");
  ASSERT_EQ(r.result, 1) << r.error;
  EXPECT_EQ(r.id, "pkg");
  EXPECT_EQ(r.version, "1.0");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(hostenv::ReadFile(PackageDir("pkg", "1.0") + "/data.bin"), "host data");
  EXPECT_EQ(selected_package("pkg")->version, "1.0") << "selected over the greater 2.0";
  // Looks at the entries directly under the root: a successful installation must leave no folder
  // with the .incoming- prefix behind.
  for (const auto &e : fs::directory_iterator(root_.path()))
    EXPECT_EQ(e.path().filename().string().rfind(".incoming-", 0), std::string::npos) << e.path();
  // The same package again replaces the identical copy.
  r = InstallBlob(blob_, digest_.c_str(), "pkg", "1.0");
  EXPECT_EQ(r.result, 1) << r.error;
}

TEST_F(Received, RefusalsWriteNothing) {
  std::string flipped = blob_;
  flipped[flipped.size() / 2] ^= 0x01;
  struct Case {
    const char *name;
    std::string blob;
    const char *digest, *id, *version;
    std::string error;
  };
  // Needs a name of its own because the table keeps c_str() pointers; a temporary string would be
  // gone before the loop reads it.
  const std::string short_digest = digest_.substr(0, 63);
  // A digest of 63 digits gives the same mismatch message as a wrong one, while an empty digest
  // has its own. The version ".." would name the parent folder, and it is refused like a null id.
  const Case kCases[] = {
      {"one flipped byte", flipped, digest_.c_str(), "pkg", "1.0", kMismatch},
      {"63 digits", blob_, short_digest.c_str(), "pkg", "1.0", kMismatch},
      {"nothing received", "", digest_.c_str(), "pkg", "1.0", "nothing was received"},
      {"no digest", blob_, "", "pkg", "1.0", "refusing to install without a digest to check against"},
      {"no requested id", blob_, digest_.c_str(), nullptr, "1.0",
       "refusing to install without the package id and version that were asked for"},
      {"a version that is no folder name", blob_, digest_.c_str(), "pkg", "..",
       "refusing to install without the package id and version that were asked for"},
      {"another id asked for", blob_, digest_.c_str(), "other", "1.0",
       "the package that arrived is pkg 1.0, not the requested other 1.0; nothing was installed"},
      {"another version asked for", blob_, digest_.c_str(), "pkg", "3.0",
       "the package that arrived is pkg 1.0, not the requested pkg 3.0; nothing was installed"},
  };
  for (const Case &c : kCases) {
    Installed r = InstallBlob(c.blob, c.digest, c.id, c.version);
    EXPECT_EQ(r.result, 0) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    EXPECT_EQ(r.id + r.version, "") << c.name;
    EXPECT_EQ(modtest::FindSorted(root_.path()), before_) << c.name;
  }
  // After eight refusals the selection is still the one from SetUp, so a refused package does not
  // become selected either.
  EXPECT_EQ(selected_package("pkg")->version, "2.0");
}

TEST_F(Received, AnInstalledCopyWithOtherContentsIsNeverReplaced) {
  Install("pkg", "1.0", "");
  hostenv::WriteFile(PackageDir("pkg", "1.0") + "/data.bin", "the guest's own data");
  Start();
  // Taken again, because the snapshot from SetUp does not contain the guest's own 1.0 that was
  // just added.
  before_ = modtest::FindSorted(root_.path());
  Installed r = InstallBlob(blob_, digest_.c_str(), "pkg", "1.0");
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.error, "pkg 1.0 is already installed here with other contents; nothing was installed");
  EXPECT_EQ(modtest::FindSorted(root_.path()), before_);
  EXPECT_EQ(hostenv::ReadFile(PackageDir("pkg", "1.0") + "/data.bin"), "the guest's own data");
}

TEST_F(Received, ADigestIsRememberedUntilTheFolderChanges) {
  // The host's pkg 1.0 with other files, ready to install from the launcher.
  hostenv::WriteFile(host_ / "packages/pkg/1.0/data.bin", "other data");
  Start(host_.path());
  Exported changed = Export("pkg", "1.0");
  // The rest of the test depends on two different digests for the same id and version; if they
  // were equal, a stale answer would go unnoticed.
  ASSERT_NE(changed.digest, digest_);
  hostenv::WriteFile(host_ / "changed.snesmod", changed.blob);
  Start();

  // Asked before pkg 1.0 is here: the failure is remembered ...
  EXPECT_EQ(Digest("pkg", "1.0"), "");
  // The key is the pair of id and version, and the entry exists even though the question failed.
  EXPECT_EQ(state().digest_cache.count({"pkg", "1.0"}), 1u);
  // ... and forgotten when the version is installed.
  ASSERT_EQ(InstallBlob(blob_, digest_.c_str(), "pkg", "1.0").result, 1);
  // If the installation had left the remembered failure in place, this would still return the
  // empty string.
  EXPECT_EQ(Digest("pkg", "1.0"), digest_);
  // Removed through the launcher and installed again with other files:
  // the new folder's digest, not the remembered one.
  RecompLauncherCModProvider *p = snes_mod_runtime_launcher_provider_c();
  // InstallBlob has made 1.0 the selected version, so the selection goes back to 2.0 before 1.0 is
  // removed.
  ASSERT_EQ(p->select(nullptr, "pkg", "2.0"), 1);
  ASSERT_EQ(p->remove(nullptr, "pkg", "1.0"), 1) << p->error(nullptr);
  EXPECT_EQ(Digest("pkg", "1.0"), "");
  ASSERT_EQ(p->install(nullptr, (host_ / "changed.snesmod").c_str()), 1) << p->error(nullptr);
  // Two stale answers are possible here: digest_ from before the removal and the empty one from
  // just after it. The launcher's install has to drop them just as InstallBlob does.
  EXPECT_EQ(Digest("pkg", "1.0"), changed.digest);
}

}  // namespace
