// Content-variant text from outside. Input: a mode byte, then
//   mode 0: saves/variants/last-selection.txt. The id comes back as at most
//     127 characters of the first line, without line ends; the profile is
//     1 to 3; the result is 1 exactly when the id names a registered
//     variant, and storing that selection reads back the same;
//   mode 1: a package's declaration, its bytes laid over the record. One
//     that registers has terminated texts, a save namespace that is one
//     plain folder name and at most 8 boot pokes, and its profile folders
//     stay below "saves/variants/".
#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "host/content_variant.h"

namespace {

bool Plain(const char *name) {
  if (!name[0] || name[0] == '.') return false;
  for (const char *p = name; *p; p++)
    if (!(isalnum((unsigned char)*p) || *p == '.' || *p == '_' || *p == '-')) return false;
  return true;
}

void LastSelection(const uint8_t *data, size_t size) {
  FUZZ_CHECK(fuzz::WriteFile("saves/variants/last-selection.txt", data, size), "cannot write the file");
  char id[128];
  int profile = 0;
  int found = snes_variant_load_last_selection("saves", id, sizeof(id), &profile);
  FUZZ_CHECK(strlen(id) <= 127 && !strpbrk(id, "\n"), "id '%s' is not one cut line", id);
  FUZZ_CHECK(profile >= 1 && profile <= 3, "profile %d", profile);
  const SnesVariant *entry = snes_variant_find(id);
  FUZZ_CHECK(found == (id[0] && entry ? 1 : 0), "found %d for '%s'", found, id);
  if (!found) return;
  FUZZ_CHECK(snes_variant_store_last_selection("saves", entry, profile) == 1, "cannot store");
  char again[128];
  int profile_again = 0;
  FUZZ_CHECK(snes_variant_load_last_selection("saves", again, sizeof(again), &profile_again) == 1 &&
                 strcmp(again, id) == 0 && profile_again == profile,
             "stored '%s' %d, read '%s' %d", id, profile, again, profile_again);
}

void Declaration(const uint8_t *data, size_t size) {
  SnesVariantDecl d = {};
  memcpy(&d, data, size < sizeof(d) ? size : sizeof(d));
  const SnesVariant *v = snes_variant_register_declared(&d);
  if (v) {
    const SnesVariantDecl &r = v->decl;
    for (const char *t : {r.id, r.display_name, r.module, r.save_namespace, r.selector_group, r.package_id,
                          r.feature_id, r.source_rom_resource})
      FUZZ_CHECK(memchr(t, 0, kSnesVariantTextMax) != nullptr, "an unterminated text");
    FUZZ_CHECK(memchr(r.patch_path, 0, sizeof(r.patch_path)) != nullptr, "an unterminated patch path");
    FUZZ_CHECK(Plain(r.save_namespace), "namespace '%s' registered", r.save_namespace);
    FUZZ_CHECK(r.boot.poke_count <= 8, "%u boot pokes kept", r.boot.poke_count);
    for (int p = 0; p <= 4; p++) {
      char folder[kSnesVariantSaveRootMax];
      snes_variant_save_root(v, p, "saves", folder, sizeof(folder));
      std::string want = std::string("saves/variants/") + r.save_namespace + "/p";
      FUZZ_CHECK(std::string(folder).rfind(want, 0) == 0 && strchr(folder + want.size(), '/') == nullptr,
                 "profile folder '%s'", folder);
    }
  }
  snes_variant_clear_declared();
  FUZZ_CHECK(snes_variant_count() == 2, "the built-in variants were not kept");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_variant");
  snes_variant_register_builtin("main", "Main", nullptr, nullptr, 0, 0, 0, 0);
  snes_variant_register_builtin("alt", "Alt", nullptr, nullptr, 1, 0, 0, 0);
  snes_variant_store_last_selection("saves", nullptr, 1);  // makes saves/variants
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1) Declaration(data + 1, size - 1);
  else LastSelection(data + 1, size - 1);
  return 0;
}
