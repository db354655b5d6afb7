// A mod package moving between two peers, each a driver process with its
// own mods root: the host exports, the guest installs what it received
// with the announced digest, or refuses it and changes nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "host/sha256.h"
#include "mod_test_root.h"
#include "support/rebuilt_program.h"
#include "support/test_paths.h"

namespace {

// One side of the transfer. The driver gets mods() as its first argument on each run, so host and
// guest differ in the root they work on, and a test passes between them just a blob path and a
// digest.
class Peer {
 public:
  Peer() : program_(test_paths::kModDriver) {}
  std::string mods() const { return program_.path("mods"); }
  std::string path(const std::string &rel) const { return program_.path(rel); }
  // Writes the package straight into the root without running the driver. The data file is what
  // tells two copies of the same id and version apart.
  void Package(const std::string &id, const std::string &version, const std::string &data) const {
    modfix::WritePackage(mods(), id, version, modfix::Manifest(id, version, testhost::RomSha256()));
    hostenv::WriteFile(mods() + "/packages/" + id + "/" + version + "/assets/data.bin", data);
  }
  // The list is taken by value, so putting the root in front leaves the caller's list alone:
  // {"export", id, ...} becomes {mods(), "export", id, ...}.
  rebuilt::Result Run(std::vector<std::string> args) const {
    args.insert(args.begin(), mods());
    return program_.Run(args, {}, 60);
  }
  // The blob's path and the digest the host announces.
  std::pair<std::string, std::string> Export(const std::string &id, const std::string &version) const {
    std::string file = path(id + "-" + version + ".snesmod");
    rebuilt::Result r = Run({"export", id, version, file});
    EXPECT_EQ(r.status, 0) << r.err;
    // The digest is the first output line without its newline. With no newline, find gives npos
    // and the whole output is returned.
    return {file, r.out.substr(0, r.out.find('\n'))};
  }
  std::string FindSorted() const { return modtest::FindSorted(mods()); }

 private:
  rebuilt::Program program_;
};

TEST(ModTransfer, TheGuestInstallsTheHostsPackageAndSelectsIt) {
  Peer host, guest;
  host.Package("shared.pkg", "1.0", "the host's level");
  // The guest starts with the greater version 2.0, so the "selected" line below must come from the
  // installation and not from a rule that takes the highest version.
  guest.Package("shared.pkg", "2.0", "a newer level");
  auto [blob, digest] = host.Export("shared.pkg", "1.0");
  ASSERT_EQ(digest.size(), 64u);
  std::string upper = digest;
  // The digest is handed over in upper case, so the guest's comparison has to ignore case.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  rebuilt::Result r = guest.Run({"install", blob, upper, "shared.pkg", "1.0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "installed shared.pkg 1.0\nselected " + guest.mods() + "/packages/shared.pkg/1.0\n");
  EXPECT_EQ(hostenv::ReadFile(guest.mods() + "/packages/shared.pkg/1.0/assets/data.bin"), "the host's level");
  EXPECT_EQ(hostenv::ReadFile(guest.mods() + "/packages/shared.pkg/1.0/manifest.toml"),
            hostenv::ReadFile(host.mods() + "/packages/shared.pkg/1.0/manifest.toml"));
}

TEST(ModTransfer, TheGuestRefusesAnythingButTheAnnouncedPackage) {
  Peer host, guest;
  host.Package("shared.pkg", "1.0", "the host's level");
  host.Package("victim", "1.0", "the host's victim");
  // Same id and version as the host's victim but other data. This makes the last case a conflict,
  // and each case can check that the file survives.
  guest.Package("victim", "1.0", "the guest's own");
  auto [shared, shared_digest] = host.Export("shared.pkg", "1.0");
  auto [victim, victim_digest] = host.Export("victim", "1.0");
  std::string flipped = host.path("flipped.snesmod");
  std::string bytes = hostenv::ReadFile(shared);
  // Flips one bit, so the size stays the same and the announced digest no longer fits.
  bytes[bytes.size() / 3] ^= 0x20;
  hostenv::WriteFile(flipped, bytes);
  // A package that takes the game's own id, as a host could announce it.
  const std::string own = host.path("tessaline.snesmod");
  ASSERT_TRUE(modfix::WriteArchives(
      {{own, {{{"manifest.toml", modfix::Manifest("tessaline", "2.0.0", testhost::RomSha256())}}}}}));
  const std::string own_bytes = hostenv::ReadFile(own);
  uint8_t raw[32];
  // The digest is computed from the real bytes, so this package passes the digest check and has to
  // be refused for its id.
  sha256_compute(own_bytes.data(), own_bytes.size(), raw);
  char own_digest[65];
  sha256_hex(raw, own_digest);
  struct Case {
    std::string file, digest, id, version, error;
  };
  // Apart from the flipped blob, the rows carry a matching digest, so the refusal must come from a
  // later check: the built-in id, another id, another version, or other contents already
  // installed.
  const Case kCases[] = {
      {own, own_digest, "tessaline", "2.0.0",
       "Tessaline is built into this program; it cannot be replaced by a package."},
      {flipped, shared_digest, "shared.pkg", "1.0",
       "the package that arrived is not the one the host sent (digest mismatch); nothing was installed"},
      {victim, victim_digest, "innocent", "1.0",
       "the package that arrived is victim 1.0, not the requested innocent 1.0; nothing was installed"},
      {victim, victim_digest, "victim", "2.0",
       "the package that arrived is victim 1.0, not the requested victim 2.0; nothing was installed"},
      {victim, victim_digest, "victim", "1.0",
       "victim 1.0 is already installed here with other contents; nothing was installed"},
  };
  // Taken once before the loop, so a file left behind by one case also fails the cases after it.
  const std::string before = guest.FindSorted();
  for (const Case &c : kCases) {
    rebuilt::Result r = guest.Run({"install", c.file, c.digest, c.id, c.version});
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_NE(r.err.find("error: " + c.error + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(guest.FindSorted(), before) << c.error;
    EXPECT_EQ(hostenv::ReadFile(guest.mods() + "/packages/victim/1.0/assets/data.bin"), "the guest's own");
  }
}

}  // namespace
