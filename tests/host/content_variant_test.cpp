// Content variants with the mod runtime this build has (every package
// feature off): registration, declarations, profile folders, the last
// selection and activating a built-in variant. Each test runs in a fresh
// child process, since the registry lives for the process.
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "host/content_variant.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_save.h"
#include "support/child.h"

namespace {

namespace fs = std::filesystem;

// Runs body in a fresh child process inside a fresh working folder.
void Fresh(const std::function<void()> &body) {
  ExpectPassesInChild([&] {
    // mkdtemp overwrites the trailing XXXXXX in the buffer it is given, so the pattern is copied
    // into a writable vector and null-terminated by hand.
    std::string pattern = (fs::temp_directory_path() / "quillfen-variant-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    ASSERT_EQ(chdir(buf.data()), 0);
    // The root is relative, so it resolves inside the new working folder and one test's saves
    // cannot reach another's.
    RtlSetSaveRoot("saves");
    body();
    // A fatal assertion inside body returns only from body, so control still gets here and the
    // folder is removed.
    fs::remove_all(buf.data());
  });
}

// Null is passed for the display name and the module, so the registry has to fill both in; the
// first test checks the values it picks.
const SnesVariant *Builtin(const char *id, const char *group = "g", int order = 0) {
  return snes_variant_register_builtin(id, nullptr, nullptr, group, order, 0, 0, 0);
}

// Zeroing the struct leaves the display name, selector group and boot data empty, which the tests
// of default values depend on. The other fields are filled with snprintf, which cuts text to the
// field size and always terminates it.
SnesVariantDecl Decl(const char *id, const char *save_namespace = "") {
  SnesVariantDecl d = {};
  snprintf(d.id, sizeof(d.id), "%s", id);
  snprintf(d.module, sizeof(d.module), "mod");
  snprintf(d.save_namespace, sizeof(d.save_namespace), "%s", save_namespace);
  snprintf(d.package_id, sizeof(d.package_id), "pkg");
  snprintf(d.feature_id, sizeof(d.feature_id), "feat");
  return d;
}

// Binary mode keeps line endings as stored, so callers compare exact bytes. A file that cannot be
// opened reads as an empty string.
std::string ReadText(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(ContentVariant, TheRegistryHolds32AndDropsThe33rd) {
  Fresh([] {
    // Capture starts before the loop, so the exact match below also proves that the 32 accepted
    // registrations print nothing.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 32; i++) ASSERT_NE(Builtin(("v" + std::to_string(i)).c_str()), nullptr) << i;
    EXPECT_EQ(Builtin("v32"), nullptr);
    // The registry is already full here, yet 'v3' is reported as a duplicate, so the duplicate
    // check comes before the capacity check. The empty id on the next line is refused without any
    // message.
    EXPECT_EQ(Builtin("v3"), nullptr);
    EXPECT_EQ(Builtin(""), nullptr);
    SnesVariantDecl d = Decl("late");
    EXPECT_EQ(snes_variant_register_declared(&d), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[variant] registry full (32); 'v32' dropped\n"
              "[variant] duplicate builtin id 'v3'\n"
              "[variant] registry full (32); 'late' dropped\n");
    EXPECT_EQ(snes_variant_count(), 32u);
    EXPECT_EQ(snes_variant_active(), snes_variant_at(0)) << "the first built-in variant is active";
    EXPECT_EQ(snes_variant_at(32), nullptr);

    // Every entry has order 0, and index 5 holds the sixth id registered.
    const SnesVariant *v = snes_variant_at(5);
    EXPECT_STREQ(v->decl.display_name, "v5");
    EXPECT_STREQ(v->decl.module, "main");
    EXPECT_STREQ(v->decl.save_namespace, "v5");
    EXPECT_EQ(v->builtin, 1u);
    EXPECT_EQ(v->available, 1u);
    EXPECT_EQ(snes_variant_find("v31"), snes_variant_at(31));
    // "v" is a prefix of every registered id, so this shows that lookup compares whole ids.
    EXPECT_EQ(snes_variant_find("v"), nullptr);
  });
}

TEST(ContentVariant, DeclarationsAreCheckedKeptAndReplaced) {
  Fresh([] {
    const SnesVariant *main = Builtin("main");
    testing::internal::CaptureStderr();
    SnesVariantDecl clash = Decl("main");
    EXPECT_EQ(snes_variant_register_declared(&clash), nullptr);

    SnesVariantDecl first = Decl("pkgvar");
    snprintf(first.display_name, sizeof(first.display_name), "First");
    first.boot.poke_count = 12;
    const SnesVariant *a = snes_variant_register_declared(&first);
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->decl.display_name, "First");
    EXPECT_STREQ(a->decl.save_namespace, "pkgvar") << "the id stands in for an empty namespace";
    EXPECT_STREQ(a->decl.selector_group, "default");
    EXPECT_EQ(a->decl.boot.poke_count, 8u) << "12 boot pokes keep 8";
    EXPECT_STREQ(a->status, "not yet checked");
    EXPECT_EQ(a->available, 0u);
    EXPECT_EQ(a->builtin, 0u);

    // This declaration leaves the display name empty. Getting "pkgvar" back instead of "First"
    // shows that the old entry is overwritten, not merged field by field.
    SnesVariantDecl second = Decl("pkgvar");
    const SnesVariant *b = snes_variant_register_declared(&second);
    // Pointers handed out earlier stay usable after a replacement; the status checks further down
    // still read through a.
    EXPECT_EQ(b, a) << "replaced in place";
    EXPECT_STREQ(b->decl.display_name, "pkgvar");
    EXPECT_EQ(snes_variant_count(), 2u);
    EXPECT_EQ(snes_variant_active(), main) << "a declared variant never becomes active by registration";

    // Names joined into a save folder must be one plain folder name.
    const struct {
      const char *id, *ns;
    } kRefused[] = {{"up", "../x"}, {"deep", "a/b"}, {"dot", ".hidden"}, {"a/b", ""}, {"back", "a\\b"}};
    // The assignment yields clash itself, so the address passed is that of a named object and not
    // of a temporary. The 'a/b' row has an empty namespace: the id stands in for it first and is
    // then refused by the same folder name check.
    for (const auto &r : kRefused) EXPECT_EQ(snes_variant_register_declared(&(clash = Decl(r.id, r.ns))), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[variant] package variant 'main' collides with the title's builtin variant; ignored\n"
              "[variant] package variant 'up' refused: save namespace '../x' is not one plain folder name\n"
              "[variant] package variant 'deep' refused: save namespace 'a/b' is not one plain folder name\n"
              "[variant] package variant 'dot' refused: save namespace '.hidden' is not one plain folder name\n"
              "[variant] package variant 'a/b' refused: save namespace 'a/b' is not one plain folder name\n"
              "[variant] package variant 'back' refused: save namespace 'a\\b' is not one plain folder name\n");
    EXPECT_EQ(snes_variant_count(), 2u);
    uint8_t *img = nullptr;
    size_t size = 0;
    int owned = 0;
    char e[160];
    uint8_t rom[4] = {1, 2, 3, 4};
    // A refused declaration leaves no entry behind, so preparing it fails as an unknown id.
    EXPECT_EQ(snes_variant_prepare("up", 2, rom, 4, &img, &size, &owned, e, sizeof(e)), 0);
    EXPECT_STREQ(e, "unknown variant");
    // Joined unchecked, '../x' would give saves/variants/../x, which is saves/x; directly under
    // the root it would give x.
    EXPECT_FALSE(fs::exists("x") || fs::exists("saves/x") || fs::exists("saves/variants")) << "nothing created";

    // Without the mod runtime's features a declared variant stays unavailable.
    snes_variant_refresh(rom, 4);
    EXPECT_STREQ(a->status, "enable it in Mods");
    EXPECT_EQ(a->available, 0u);
    EXPECT_EQ(snes_variant_prepare("pkgvar", 1, rom, 4, &img, &size, &owned, e, sizeof(e)), 0);
    EXPECT_STREQ(e, "enable it in Mods");
    EXPECT_EQ(img, nullptr);
  });
}

TEST(ContentVariant, ProfileFolders) {
  Fresh([] {
    const SnesVariant *builtin = Builtin("main");
    SnesVariantDecl d = Decl("pkgvar", "ns");
    const SnesVariant *declared = snes_variant_register_declared(&d);
    // Profiles are clamped to 1 through 3: 0 and -3 become 1, and 7 becomes 3. A built-in variant
    // uses the base folder itself for profile 1, while a declared one gets its own folder even
    // then. A null entry yields the base unchanged.
    const struct {
      const SnesVariant *entry;
      int profile;
      const char *base;
      const char *want;
    } kCases[] = {
        {builtin, 1, "saves", "saves"},
        {builtin, 2, "saves", "saves/variants/main/p2"},
        {builtin, 0, "saves", "saves"},
        {builtin, 7, "saves", "saves/variants/main/p3"},
        {declared, 1, "saves", "saves/variants/ns/p1"},
        {declared, -3, "B", "B/variants/ns/p1"},
        {nullptr, 2, "B", "B"},
        {builtin, 3, nullptr, "saves/variants/main/p3"},
        {builtin, 1, "", "saves"},
    };
    for (const auto &c : kCases) {
      char out[96];
      int n = snes_variant_save_root(c.entry, c.profile, c.base, out, sizeof(out));
      EXPECT_STREQ(out, c.want) << c.profile;
      EXPECT_EQ(n, (int)strlen(c.want));
    }
    char small[8];
    // The result is the full length needed, as with snprintf: "saves/variants/main/p2" has 22
    // characters, while the 8-byte buffer keeps 7 and the terminator.
    EXPECT_EQ(snes_variant_save_root(builtin, 2, "saves", small, sizeof(small)), 22);
    EXPECT_STREQ(small, "saves/v");
  });
}

TEST(ContentVariant, TheLastSelectionReadsBack) {
  Fresh([] {
    const SnesVariant *main = Builtin("main");
    Builtin("alt");
    char id[128];
    // 9 is outside the valid range, so reading 1 afterwards proves that the call writes the
    // default even when there is no file.
    int profile = 9;
    EXPECT_EQ(snes_variant_load_last_selection("saves", id, sizeof(id), &profile), 0) << "no file";
    EXPECT_STREQ(id, "");
    EXPECT_EQ(profile, 1);

    ASSERT_EQ(snes_variant_store_last_selection("saves", snes_variant_find("alt"), 3), 1);
    EXPECT_EQ(ReadText("saves/variants/last-selection.txt"), "alt\n3\n");
    EXPECT_EQ(snes_variant_load_last_selection("saves", id, sizeof(id), &profile), 1);
    EXPECT_STREQ(id, "alt");
    EXPECT_EQ(profile, 3);
    // A null variant is stored as an empty id line, with the profile still on the second line.
    ASSERT_EQ(snes_variant_store_last_selection("saves", nullptr, 2), 1);
    EXPECT_EQ(ReadText("saves/variants/last-selection.txt"), "\n2\n");

    // A missing, non-numeric or out-of-range profile reads as 1, so 7 is not clamped to 3 as it is
    // for save folders. An unregistered id returns 0 but still fills in both outputs.
    const struct {
      std::string text;
      int found;
      const char *id;
      int profile;
    } kFiles[] = {
        {"main\r\n2\r\n", 1, "main", 2},
        {"main", 1, "main", 1},
        {"main\n7\n", 1, "main", 1},
        {"main\nx\n", 1, "main", 1},
        {"gone\n2\n", 0, "gone", 2},
        {std::string(200, 'a') + "\n2\n", 0, nullptr, 2},
    };
    for (const auto &f : kFiles) {
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before the load reads it.
      std::ofstream("saves/variants/last-selection.txt", std::ios::binary) << f.text;
      EXPECT_EQ(snes_variant_load_last_selection("saves", id, sizeof(id), &profile), f.found) << f.text;
      // A null id marks the 200-character row: the 128-byte buffer keeps 127 characters and the
      // terminator.
      EXPECT_EQ(std::string(id), f.id ? f.id : std::string(127, 'a'));
      EXPECT_EQ(profile, f.profile) << f.text;
    }
    // Storing and loading a selection does not activate it; the first built-in is still active.
    EXPECT_EQ(snes_variant_active(), main);
  });
}

TEST(ContentVariant, ActivatingABuiltinVariantMovesTheSaveRoot) {
  Fresh([] {
    // Both objects are static so that the reset lambda can count without capturing anything and
    // the bound info outlives the statement that binds it.
    static int s_resets;
    static RtlGameInfo alt_info = {};
    alt_info.title = "alt";
    alt_info.session_reset = [] { s_resets++; };
    Builtin("main");
    snes_variant_register_builtin("alt", "Alt", "altmod", "g", 1, 0, 0, 0);
    // The binding is keyed by the module name given at registration, not by the variant id.
    snes_variant_bind_game_info("altmod", &alt_info);
    uint8_t rom[4] = {1, 2, 3, 4};
    uint8_t *img = nullptr;
    size_t size = 0;
    // Starting at 1 makes the later check for 0 prove that the call wrote it.
    int owned = 1;
    char err[160];
    EXPECT_EQ(snes_variant_prepare("alt", 2, nullptr, 0, &img, &size, &owned, err, sizeof(err)), 0);
    EXPECT_STREQ(err, "no launched ROM");
    EXPECT_STREQ(RtlSaveRoot(), "saves") << "a failed activation changes nothing";
    EXPECT_EQ(snes_variant_prepare("alt", 2, rom, 4, nullptr, &size, &owned, err, sizeof(err)), 0);
    EXPECT_STREQ(err, "invalid variant request");

    testing::internal::CaptureStderr();
    ASSERT_EQ(snes_variant_prepare("alt", 2, rom, 4, &img, &size, &owned, err, sizeof(err)), 1) << err;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[variant] active 'alt' (module default) profile 2 saves=saves/variants/alt/p2\n");
    // The launched ROM buffer itself comes back, not a copy. Here it is a local array, so owned
    // must be 0 and the caller must not free it.
    EXPECT_EQ(img, rom);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(owned, 0);
    EXPECT_EQ(g_rtl_game_info, &alt_info);
    // A count of exactly 1 also shows that the two failed calls above ran no reset.
    EXPECT_EQ(s_resets, 1);
    EXPECT_STREQ(RtlSaveRoot(), "saves/variants/alt/p2");
    EXPECT_TRUE(fs::is_directory("saves/variants/alt/p2"));
    EXPECT_EQ(snes_variant_active(), snes_variant_find("alt"));
    EXPECT_EQ(snes_variant_active_profile(), 2);
    EXPECT_EQ(ReadText("saves/variants/last-selection.txt"), "alt\n2\n");

    // Back to profile 1 of the first: the base root itself.
    testing::internal::CaptureStderr();
    // Profile 0 is clamped to 1. The root returns to "saves" and does not nest under alt's folder,
    // so the base is remembered separately from the current save root.
    ASSERT_EQ(snes_variant_prepare("main", 0, rom, 4, &img, &size, &owned, err, sizeof(err)), 1) << err;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[variant] active 'main' (module default) profile 1 saves=saves\n");
    EXPECT_STREQ(RtlSaveRoot(), "saves");
    EXPECT_STREQ(g_rtl_game_info->title, "main") << "an unbound module runs on the generic frame driver";
  });
}

}  // namespace
