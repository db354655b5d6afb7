// Content variants that installed packages declare, handed to the host's
// real registry, which asks the running mod runtime whether the declaring
// feature is on and where its source ROM is.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "host/content_variant.h"
#include "host/sha256.h"
#include "mod_test_root.h"
#include "runtime/program_module.h"
#include "support/child.h"
#include "support/testdata.h"

namespace {

namespace fs = std::filesystem;
using namespace Quillfen::internal;
using modtest::Feature;
using modtest::Resource;

// The extra lines come last because TOML assigns them to the table opened above them. The module
// name has to match the one the test registers.
std::string Variant(const std::string &id, const std::string &extra = "") {
  return "[[variant]]\nfeature = \"other\"\nid = \"" + id + "\"\nmodule = \"varmod\"\n" + extra;
}

class PackageVariants : public modtest::ModRoot {};

TEST_F(PackageVariants, TheSelectedVersionDeclaresItsVariants) {
  // Modules and variants are registered for the whole process, so the body runs in a child and
  // leaves the registry of the other tests alone.
  ExpectPassesInChild([&] {
    std::vector<uint8_t> rom = testdata::ReadFile(testdata::TestRom("variant"));
    ASSERT_FALSE(rom.empty());
    SnesProgramModule module = {};
    module.id = "varmod";
    module.rom_size = (uint32_t)rom.size();
    // The module is identified by the size and hash of the test ROM. The same hash goes into the
    // manifest as hex, so the resource and the module agree.
    sha256_compute(rom.data(), rom.size(), module.rom_sha256);
    ASSERT_EQ(snes_program_module_register(&module), 1);
    char rom_sha[65];
    sha256_hex(module.rom_sha256, rom_sha);
    // Registered before Start, so the name is already taken when the package declares its own
    // "main".
    ASSERT_NE(snes_variant_register_builtin("main", "Main", nullptr, nullptr, 0, 0, 0, 0), nullptr);

    const std::string long_id(64, 'v');
    // Three declarations: main collides with the builtin, the 64-character id has to be cut, and
    // keep fills the fields checked below.
    Install("demo", "1",
            Feature("other", false, Resource("other", "rom", "sha256 = \"" + std::string(rom_sha) + "\"\n")) +
                Variant("main") + Variant(long_id) +
                Variant("keep",
                        "source_rom = \"rom\"\nselector_group = \"games\"\nselector_order = -2\n"
                        "selector_wram = \"0x1FFFF=255\"\nboot_pokes = \"0x7E0010=1, 0x7E0011=2\"\n"
                        "boot_entry = 0x8000\n"));
    Install("demo", "2", Feature("other", true) + Variant("two"));
    // The selections in memory are cleared and state.toml names version 1, so Start has to use 1
    // although 2 is installed as well.
    state().selections.clear();
    hostenv::WriteFile(root_ / "state.toml", "[[package]]\nid = \"demo\"\nversion = \"1\"\n");
    // The collision is reported while the runtime starts, so the capture has to begin before that
    // call.
    testing::internal::CaptureStderr();
    Start();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[variant] package variant 'main' collides with the title's builtin variant; ignored\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(snes_variant_count(), 3u) << "the game's own, the long id and keep";
    ASSERT_NE(snes_variant_find("main"), nullptr);
    EXPECT_EQ(snes_variant_find("main")->builtin, 1u) << "the game's own variant stays";
    EXPECT_NE(snes_variant_find(long_id.substr(0, 63).c_str()), nullptr) << "a 64-character id is cut to 63";

    const SnesVariant *keep = snes_variant_find("keep");
    ASSERT_NE(keep, nullptr);
    // The reference and the keep pointer stay in use across the refreshes below, so a refresh must
    // update the entry in place. Neither is used after the commit, which replaces the package's
    // variants.
    const SnesVariantDecl &d = keep->decl;
    EXPECT_STREQ(d.package_id, "demo");
    EXPECT_STREQ(d.feature_id, "other");
    EXPECT_STREQ(d.source_rom_resource, "rom");
    // The flag says that a hash was given; the comparison then shows that the 64 hex digits were
    // decoded into the same 32 bytes.
    EXPECT_EQ(d.source_sha256_given, 1);
    EXPECT_EQ(memcmp(d.source_sha256, module.rom_sha256, 32), 0);
    EXPECT_STREQ(d.selector_group, "games");
    EXPECT_EQ(d.selector_order, -2);
    EXPECT_EQ(d.selector_predicate_present, 1u);
    // "0x1FFFF=255" is split at the equals sign into an offset and a value, and 255 is the
    // greatest value a byte can hold.
    EXPECT_EQ(d.selector_wram_offset, 0x1FFFFu);
    EXPECT_EQ(d.selector_wram_value, 255);
    // The list is split at the comma, and the space after it does no harm: the second poke is
    // address 0x7E0011 with value 2.
    ASSERT_EQ(d.boot.poke_count, 2u);
    EXPECT_EQ(d.boot.pokes[1].address, 0x7E0011u);
    EXPECT_EQ(d.boot.pokes[1].value, 2);
    EXPECT_EQ(d.boot.entry_pc, 0x8000u);

    // The registry asks the runtime: the feature, then the ROM resource.
    snes_variant_refresh(nullptr, 0);
    // The feature is off and the ROM is missing too, but the status names the feature first. The
    // ROM is asked for once the feature is on.
    EXPECT_STREQ(keep->status, "enable it in Mods");
    Choice("demo", "other") = FeatureSelection{true, true, {}, {}};
    snes_variant_refresh(nullptr, 0);
    EXPECT_STREQ(keep->status, "select the required ROM in Mods");
    Choice("demo", "other").resource_paths["rom"] = testdata::TestRom("variant");
    snes_variant_refresh(nullptr, 0);
    // An empty status goes together with available being 1: nothing is left for the player to do.
    EXPECT_STREQ(keep->status, "");
    EXPECT_EQ(keep->available, 1u);

    // Another version selected and committed: its variants replace the old ones.
    state().selections["demo"].version = "2";
    // The commit carries the changed version to the registry. Keep and the long id go, two arrives
    // and the builtin main stays, which makes 2.
    ASSERT_EQ(snes_mod_runtime_commit_c(nullptr), 1) << snes_mod_runtime_last_error_c();
    EXPECT_EQ(snes_variant_count(), 2u);
    EXPECT_EQ(snes_variant_find("keep"), nullptr);
    EXPECT_NE(snes_variant_find("two"), nullptr);
    EXPECT_NE(snes_variant_find("main"), nullptr);
  });
}

TEST_F(PackageVariants, APatchPathThatWouldNotFitIsNotDeclared) {
  ExpectPassesInChild([&] {
    // A package folder deep enough that its patch path passes 1,023 bytes.
    std::string deep = root_.path();
    while (deep.size() < 900) deep += "/" + std::string(100, 'd');
    // Each step adds 101 characters, so the root ends at 900 or more. "/packages/demo/1/" adds 17
    // and the patch name 154, which gives at least 1,071 bytes and passes the limit of 1,023. The
    // single names stay short enough for common file systems; it is the whole path that is too
    // long.
    fs::create_directories(deep);
    // The feature is on and the variant names an existing patch entry, so the length of the path
    // is the reason left for skipping it.
    const std::string body = Feature("other", true) + "[[patch]]\nfeature = \"other\"\nid = \"fix\"\nfile = \"" +
                             std::string(150, 'p') + ".bps\"\n" + Variant("patched", "patch = \"fix\"\n");
    modfix::WritePackage(deep, "demo", "1", modfix::Manifest("demo", "1", testhost::RomSha256(), body));
    testing::internal::CaptureStderr();
    // Called directly because the root is the deep folder and not root_. The result must still be
    // 1: a skipped variant is reported but does not stop the start.
    ASSERT_EQ(snes_mod_runtime_initialize_c(deep.c_str(), modfix::kGameId, testhost::RomSha256().c_str()), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("mods: variant 'patched' of demo skipped: its patch path is longer than 1023 bytes\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(snes_variant_find("patched"), nullptr);
  });
}

}  // namespace
