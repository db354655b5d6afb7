/*
 * Computes ROM digests and builds the one descriptor the test program runs with. The values are
 * held in function-level statics, made at first use in a chain: the descriptor needs the declared
 * digests, which fall back to the busy ROM's when the environment names no file.
 */
#include "support/test_host.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "game/host_contract.h"
#include "host/crc32.h"
#include "host/host_descriptor.h"
#include "host/launcher_capi.h"
#include "host/sha256.h"
#include "support/testdata.h"

namespace testhost {
namespace {

struct Digests {
  std::string sha256, crc32;
};

Digests FileDigests(const std::string &path) {
  Digests d;
  std::vector<uint8_t> rom = testdata::ReadFile(path);
  if (rom.empty()) {
    fprintf(stderr, "test host: cannot read %s\n", path.c_str());
    return d;
  }
  // Eight hex digits and the closing zero.
  char crc[9];
  crc32_hex(crc32_compute(rom.data(), rom.size()), crc);
  d.sha256 = Sha256Hex(rom.data(), rom.size());
  d.crc32 = crc;
  return d;
}

const Digests &BusyDigests() {
  static const Digests digests = FileDigests(testdata::TestRom("busy"));
  return digests;
}

// The ROM the program declares: QUILLFEN_TESTHOST_ROM's file, else busy.sfc.
const Digests &DeclaredDigests() {
  static const Digests digests = [] {
    const char *path = getenv("QUILLFEN_TESTHOST_ROM");
    // An empty variable counts as unset. The environment is read once, so a change after the first
    // call has no effect.
    return path && *path ? FileDigests(path) : BusyDigests();
  }();
  return digests;
}

}  // namespace

std::string Sha256Hex(const void *data, size_t size) {
  uint8_t digest[32];
  char hex[65];
  sha256_compute(data, size, digest);
  sha256_hex(digest, hex);
  return hex;
}

const std::string &RomSha256() { return BusyDigests().sha256; }

const std::string &RomCrc32() { return BusyDigests().crc32; }

namespace {

// The game's own hook, then the ROM patch tool with its cache in "patched"
// under the working folder.
void ConfigureLauncher(RecompLauncherCDescriptor *launcher) {
  if (kGameHost.configure_launcher) kGameHost.configure_launcher(launcher);
  if (!launcher) return;
  // A folder left from an earlier run makes mkdir fail, and the result is not looked at.
  mkdir("patched", 0755);
  launcher->rom_patch_offered = 1;
  launcher->rom_patch_cache_dir = "patched";
}

}  // namespace

const SnesDesktopDescriptor &Descriptor() {
  static const SnesDesktopDescriptor descriptor = [] {
    SnesDesktopDescriptor d = kGameHost;
    // These pointers stay valid because they point into a static that does not change once made.
    d.rom_sha256 = DeclaredDigests().sha256.c_str();
    d.rom_crc32 = DeclaredDigests().crc32.c_str();
    d.configure_launcher = ConfigureLauncher;
    return d;
  }();
  return descriptor;
}

}  // namespace testhost
