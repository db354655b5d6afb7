// Checking and activating a declared content variant, with the mod runtime's
// two answers (feature switched on, resource path) set through its stand-in:
// one status per failing step, and a passing variant that boots with its
// pokes from its entry in its own save folder.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "host/content_variant.h"
#include "host/sha256.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_save.h"
#include "runtime/program_module.h"
#include "support/child.h"
#include "support/mod_runtime_standin.h"
#include "support/patch_builder.h"
#include "support/testdata.h"

namespace {

namespace fs = std::filesystem;
using patch_builder::Bytes;

// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
// the file is complete before the next step reads it.
void WriteBytes(const std::string &path, const Bytes &b) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(b.data()), (std::streamsize)b.size());
}

// Wraps the array so that Sha can return it by value. Callers copy from Sha(x).bytes within one
// statement, while the temporary is still alive.
struct Digest {
  uint8_t bytes[32];
};
Digest Sha(const Bytes &b) {
  Digest d;
  sha256_compute(b.data(), b.size(), d.bytes);
  return d;
}

// The launched ROM (our variant test image), a patch that renames its
// header title, the patched image, and a program module generated from it.
struct World {
  // Absolute path of the temporary folder. It is also the working directory, so relative paths
  // such as "saves" lie inside it.
  std::string dir;
  Bytes rom, patched;
  SnesVariantDecl good = {};
  // Registered by address, and the tests compare the active module with &w.module, so the World
  // has to stay in place for as long as the child uses the registry.
  SnesProgramModule module = {}, other = {};
};

// Gives the table's captureless change functions access to the images. Fresh sets it to its own
// local World, so it is valid only while a body runs.
World *s_world;

// An ASSERT that fails here returns from this function alone; Fresh has to look for the failure
// before it goes on.
void Setup(World &w) {
  std::string pattern = (fs::temp_directory_path() / "quillfen-variants-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable, NUL-terminated copy of the
  // pattern.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  ASSERT_NE(mkdtemp(buf.data()), nullptr);
  w.dir = buf.data();
  // Has to come before any use of "saves": the save folders then land under dir and go away with
  // it.
  ASSERT_EQ(chdir(w.dir.c_str()), 0);
  RtlSetSaveRoot("saves");

  w.rom = testdata::ReadFile(testdata::TestRom("variant"));
  // The size also keeps the title edit inside the image: 0x7fc0 + 7 = 0x7fc7, below 0x8000.
  ASSERT_EQ(w.rom.size(), 0x8000u);
  Bytes ips = patch_builder::Ips({{0x7fc0, patch_builder::Text("PATCHED")}});
  WriteBytes(w.dir + "/v.ips", ips);
  w.patched = w.rom;
  // The same edit as the IPS record, made by hand, so the expected image does not depend on the
  // patch code under test.
  memcpy(w.patched.data() + 0x7fc0, "PATCHED", 7);

  w.module.id = "varmod";
  w.module.rom_size = (uint32_t)w.patched.size();
  // The digest of the patched image, not of the launched ROM: the module fits only once the patch
  // has been applied.
  memcpy(w.module.rom_sha256, Sha(w.patched).bytes, 32);
  ASSERT_EQ(snes_program_module_register(&w.module), 1);
  w.other.id = "othermod";
  ASSERT_EQ(snes_program_module_register(&w.other), 1);  // its digest fits no image

  SnesVariantDecl &d = w.good;
  snprintf(d.id, sizeof(d.id), "pkgvar");
  snprintf(d.module, sizeof(d.module), "varmod");
  snprintf(d.save_namespace, sizeof(d.save_namespace), "pkgns");
  snprintf(d.package_id, sizeof(d.package_id), "pkg");
  snprintf(d.feature_id, sizeof(d.feature_id), "feat");
  snprintf(d.patch_path, sizeof(d.patch_path), "%s/v.ips", w.dir.c_str());
  memcpy(d.result_sha256, Sha(w.patched).bytes, 32);
  d.result_sha256_given = 1;
  // Addresses in bank $7E are work RAM, so $7E0020 and $7E0021 are read back as g_ram[0x20] and
  // g_ram[0x21].
  d.boot.pokes[0] = {0x7E0020, 0xAB};
  d.boot.pokes[1] = {0x7E0021, 0xCD};
  d.boot.poke_count = 2;
  d.boot.entry_pc = 0x008000;

  // "main" is the variant the tests expect to be active after a refused prepare and after the
  // declared ones are cleared.
  ASSERT_NE(snes_variant_register_builtin("main", "Main", nullptr, nullptr, 0, 0, 0, 0), nullptr);
  ASSERT_NE(snes_variant_register_builtin("second", nullptr, nullptr, nullptr, 1, 0, 0, 0), nullptr);
}

// Runs body in a fresh child with the world set up.
void Fresh(const std::function<void(World &)> &body) {
  // The child keeps the working directory, the save root, the registries and the active variant
  // from leaking into other tests.
  ExpectPassesInChild([&] {
    World w;
    Setup(w);
    // Without this the body would run on a half-built World after a failed ASSERT in Setup.
    if (testing::Test::HasFatalFailure()) return;
    s_world = &w;
    mod_standin_set_feature_enabled(1);
    body(w);
    fs::remove_all(w.dir);
  });
}

TEST(DeclaredVariant, EachFailingStepGivesItsStatusAndChangesNothing) {
  Fresh([](World &w) {
    const std::string missing = w.dir + "/missing.sfc";
    const std::string bad_patch = w.dir + "/bad.ips";
    // Starts with the IPS magic "PATCH" but ends two bytes later, too short for a record's
    // three-byte offset and without the "EOF" ending.
    WriteBytes(bad_patch, patch_builder::Text("PATCH\x01\x02"));
    // Leaves the declaration valid, so the failure comes from the feature switch or the absent ROM
    // alone.
    auto keep = [](SnesVariantDecl &) {};
    auto resource = [](SnesVariantDecl &d) { snprintf(d.source_rom_resource, 64, "rom"); };
    const struct Case {
      const char *status;
      std::function<void(SnesVariantDecl &)> change;
      int feature;
      // With a declared source resource, an empty path means that nothing was selected, and a path
      // to no file gives "ROM file not found". The other rows leave it empty and use the launched
      // ROM.
      std::string resource;
      bool launched;
    } kCases[] = {
        {"enable it in Mods", keep, 0, "", true},
        {"module 'nope' is not part of this build", [](SnesVariantDecl &d) { snprintf(d.module, 64, "nope"); }, 1, "",
         true},
        {"select the required ROM in Mods", resource, 1, "", true},
        {"ROM file not found", resource, 1, missing, true},
        {"no source ROM", keep, 1, "", false},
        {"ROM does not match the required image",
         [](SnesVariantDecl &d) {
           // Demands the patched image as the source while the unpatched one is launched, so the
           // source check fails before the patch matters.
           d.source_sha256_given = 1;
           memcpy(d.source_sha256, Sha(s_world->patched).bytes, 32);
         },
         1, "", true},
        {"patch file missing",
         [&](SnesVariantDecl &d) { snprintf(d.patch_path, sizeof(d.patch_path), "%s", missing.c_str()); }, 1, "",
         true},
        {"patch is not a valid IPS or BPS file",
         [&](SnesVariantDecl &d) { snprintf(d.patch_path, sizeof(d.patch_path), "%s", bad_patch.c_str()); }, 1, "",
         true},
        {"patched ROM does not match its declared digest", [](SnesVariantDecl &d) { d.result_sha256[0] ^= 1; }, 1, "",
         true},
        {"image does not match module 'othermod'", [](SnesVariantDecl &d) { snprintf(d.module, 64, "othermod"); }, 1,
         "", true},
    };
    for (const Case &c : kCases) {
      SCOPED_TRACE(c.status);
      // Each row starts from the passing declaration and breaks one thing. All rows share the id
      // "pkgvar", so the newest registration has to be the one that prepare finds.
      SnesVariantDecl d = w.good;
      c.change(d);
      mod_standin_set_feature_enabled(c.feature);
      mod_standin_set_resource_path(c.resource.c_str());
      const SnesVariant *v = snes_variant_register_declared(&d);
      ASSERT_NE(v, nullptr);
      const uint8_t *launched = c.launched ? w.rom.data() : nullptr;
      // The size stays 0x8000 even in the row without a ROM; the null pointer alone has to mean
      // that there is none.
      snes_variant_refresh(launched, w.rom.size());
      EXPECT_STREQ(v->status, c.status);
      EXPECT_EQ(v->available, 0u);

      uint8_t *img = nullptr;
      size_t size = 0;
      int owned = 0;
      char err[160];
      // Prepare has to refuse with the same text that refresh put in the status, and leave the
      // save root, the active variant and the active module as they were.
      EXPECT_EQ(snes_variant_prepare("pkgvar", 2, launched, w.rom.size(), &img, &size, &owned, err, sizeof(err)), 0);
      EXPECT_STREQ(err, c.status);
      EXPECT_EQ(img, nullptr);
      EXPECT_STREQ(RtlSaveRoot(), "saves");
      EXPECT_STREQ(snes_variant_active()->decl.id, "main");
      EXPECT_EQ(snes_program_module_active(), nullptr);
    }
    EXPECT_FALSE(fs::exists("saves/variants")) << "no folder made for a variant that cannot run";
  });
}

TEST(DeclaredVariant, APassingVariantBootsWithItsPokesFromItsEntryInItsOwnFolder) {
  Fresh([](World &w) {
    // The source from a package resource with a copier header, checked by digest.
    Bytes headered(512, 0);
    // 512 header bytes plus 0x8000 make 33280. The digest declared below is that of the ROM
    // without the header, so the check passes only if the header is dropped before hashing.
    headered.insert(headered.end(), w.rom.begin(), w.rom.end());
    WriteBytes(w.dir + "/source.smc", headered);
    mod_standin_set_resource_path((w.dir + "/source.smc").c_str());
    SnesVariantDecl d = w.good;
    snprintf(d.source_rom_resource, sizeof(d.source_rom_resource), "rom");
    d.source_sha256_given = 1;
    memcpy(d.source_sha256, Sha(w.rom).bytes, 32);
    const SnesVariant *v = snes_variant_register_declared(&d);
    ASSERT_NE(v, nullptr);

    // No launched ROM is given here or to prepare, so the image can come only from the package
    // resource.
    snes_variant_refresh(nullptr, 0);
    EXPECT_STREQ(v->status, "");
    EXPECT_EQ(v->available, 1u);
    EXPECT_EQ(v->module, &w.module);

    uint8_t *img = nullptr;
    size_t size = 0;
    int owned = 0;
    char err[160];
    testing::internal::CaptureStderr();
    int ok = snes_variant_prepare("pkgvar", 2, nullptr, 0, &img, &size, &owned, err, sizeof(err));
    std::string line = testing::internal::GetCapturedStderr();
    ASSERT_EQ(ok, 1) << err;
    // The whole captured text is compared, so any further line on standard error during prepare
    // fails the test.
    EXPECT_EQ(line, "[variant] active 'pkgvar' (module varmod) profile 2 saves=saves/variants/pkgns/p2\n");
    // Stops a null image before the next lines build a range from it.
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(owned, 1);
    EXPECT_EQ(Bytes(img, img + size), w.patched);
    // The folder is the save root, "variants", the declared save_namespace and "p" with the
    // profile number passed to prepare.
    EXPECT_STREQ(RtlSaveRoot(), "saves/variants/pkgns/p2");
    EXPECT_TRUE(fs::is_directory("saves/variants/pkgns/p2"));
    EXPECT_EQ(snes_variant_active(), v);
    EXPECT_EQ(snes_variant_active_profile(), 2);
    EXPECT_EQ(snes_program_module_active(), &w.module);
    EXPECT_STREQ(g_rtl_game_info->title, "pkgvar") << "the generic frame driver runs it";

    // The host starts the console over the image between frames.
    ASSERT_NE(rtl_console_start(img, size), nullptr);
    // Owned was 1, so the buffer is the caller's to free. The frame runs afterwards, which works
    // only if the console no longer needs img once started.
    free(img);
    testing::internal::CaptureStderr();
    // The boot policy is applied in this first frame, not by rtl_console_start, so its line is
    // captured around this call.
    RtlRunFrame(0);
    std::string boot = testing::internal::GetCapturedStderr();
    EXPECT_NE(boot.find("[frame-driver] boot policy: 2 poke(s), entry $008000\n"), std::string::npos) << boot;
    EXPECT_EQ(g_ram[0x20], 0xAB);
    EXPECT_EQ(g_ram[0x21], 0xCD);
    EXPECT_EQ(g_ram[0x10], 0x02) << "ran from the boot entry, not the reset vector";
    EXPECT_EQ(g_ram[0x00], 0x42);

    // Clearing the declared variants while one is active: the first built-in.
    snes_variant_clear_declared();
    // Only "main" and "second" remain; v is not read again after the clear.
    EXPECT_EQ(snes_variant_count(), 2u);
    EXPECT_STREQ(snes_variant_active()->decl.id, "main");
  });
}

}  // namespace
