// Content variants that packages declare, handed to the host's registry as
// one SnesVariantDecl each. The registry itself asks whether the declaring
// feature is on and where its source ROM is when the variant is picked.
#include <cstdio>
#include <cstring>

#include "host/content_variant.h"
#include "host/sha256.h"
#include "mods/mod_runtime_internal.h"

namespace Quillfen {
namespace internal {

namespace {

// False when the variant cannot be declared: its patch path would not fit,
// and a cut path names another file.
bool s_fill(const Package &package, const VariantRow &row, SnesVariantDecl &d) {
  d = SnesVariantDecl{};
  copy_field(d.id, row.id);
  copy_field(d.display_name, row.display_name);
  copy_field(d.module, row.module);
  copy_field(d.save_namespace, row.save_namespace);
  copy_field(d.selector_group, row.selector_group);
  d.selector_order = (int32_t)(uint32_t)(uint64_t)row.selector_order;
  d.selector_predicate_present = row.selector_wram_set ? 1 : 0;
  d.selector_wram_offset = row.selector_wram_address;
  d.selector_wram_value = row.selector_wram_value;
  copy_field(d.package_id, package.id);
  copy_field(d.feature_id, row.feature);
  copy_field(d.source_rom_resource, row.source_rom);
  if (!row.source_rom.empty()) {
    const Resource *source = find_resource(package, row.feature, row.source_rom);
    if (source && source->sha256.size() == 64)
      d.source_sha256_given = sha256_from_hex(source->sha256.c_str(), d.source_sha256);
  }
  if (!row.patch.empty()) {
    for (const PatchRow &patch : package.patches) {
      if (patch.feature != row.feature || patch.id != row.patch) continue;
      std::string path = (package.directory / patch.file).string();
      if (path.size() >= sizeof(d.patch_path)) return false;
      copy_field(d.patch_path, path);
      memset(d.result_sha256, 0, sizeof(d.result_sha256));
      d.result_sha256_given = 0;
      if (patch.target_sha256.size() == 64)
        d.result_sha256_given = sha256_from_hex(patch.target_sha256.c_str(), d.result_sha256);
    }
  }
  size_t pokes = std::min(row.boot_pokes.size(), (size_t)kMaxBootPokes);
  for (size_t i = 0; i < pokes; i++) d.boot.pokes[i] = {row.boot_pokes[i].address, row.boot_pokes[i].value};
  d.boot.poke_count = (uint32_t)pokes;
  d.boot.entry_pc = row.boot_entry;
  return true;
}

}  // namespace

void publish_variants(Runtime &rt) {
  snes_variant_clear_declared();
  SnesVariantDecl decl;
  for (const auto &entry : rt.catalog) {
    const Package *package = selected_package(entry.first);
    if (!package) continue;
    for (const VariantRow &row : package->variants) {
      if (!s_fill(*package, row, decl)) {
        fprintf(stderr, "mods: variant '%s' of %s skipped: its patch path is longer than %d bytes\n", row.id.c_str(),
                package->id.c_str(), kSnesVariantPathMax - 1);
        continue;
      }
      snes_variant_register_declared(&decl);
    }
  }
}

}  // namespace internal
}  // namespace Quillfen
