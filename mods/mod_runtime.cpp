// The mod runtime's state, its initialisation and C boundary, and the
// feature and option queries. The manifest reader, the catalogue scan, the
// state file, owner files, validation, variants, commit and plugins, and the
// callbacks of the game's mods live in the mod_runtime_*.cpp files.
#include "mods/mod_runtime.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "host/util.h"

#include "mods/mod_runtime_internal.h"
#include "runtime/tier2_capture.h"

namespace Quillfen {
namespace internal {

// Borrowed from the host, not copied: the rows must stay valid while they are set here. The
// generation rises at every hand-over, even when the same table is given again.
const SnesRomRevision *g_rom_catalog = nullptr;
int32_t g_rom_catalog_count = 0;
int32_t g_rom_catalog_generation = 0;

// Built on first use, so code that runs from static constructors before main already finds a
// constructed object.
Runtime &state() {
  static Runtime runtime;
  return runtime;
}

// Prints before it builds the string, because that allocation can throw as well; nothing thrown
// there may leave this handler. The text must not be null, as it is appended to a std::string.
void mod_boundary_exception(const char *entry, const char *text) {
  fprintf(stderr, "mods: %s failed: %s\n", entry, Printable(text).text);
  try {
    state().last_error = std::string("Mods are unavailable: ") + text;
  } catch (...) {
    // No memory for the text: the report above stands alone.
  }
}

static bool s_fail(Runtime &rt, const std::string &message, std::string *error) {
  rt.last_error = message;
  if (error) *error = message;
  return false;
}

// The steps build on each other: target identity, catalogue, saved selections, validation, then
// the published variants. A failure or exception on the way leaves initialized false, so the
// queries keep answering 0 while last_error holds the reason.
bool mod_runtime_initialize(const fs::path &root, const std::string &game_id, const std::string &rom_sha256,
                            std::string *error, bool rom_scoped) {
  Runtime &rt = state();
  // Drops the previous target completely, even if this start then fails. Package and Feature
  // pointers from earlier lookups are dangling afterwards, and the arguments must not refer to
  // strings inside the state, which this empties.
  rt = Runtime{};
  rt.root = root;
  rt.target_game_id = game_id;
  rt.rom_sha256 = rom_sha256;
  rt.rom_scoped = rom_scoped;
  if (game_id.empty() || !valid_sha256(rom_sha256)) return s_fail(rt, "invalid SNES mod target identity", error);
  // The scan writes its reason straight into last_error, so it only has to be copied out here.
  if (!scan(&rt.last_error)) {
    if (error) *error = rt.last_error;
    return false;
  }
  rt.selections.clear();
  rt.shared_resources.clear();
  if (!read_state(rt)) return s_fail(rt, "cannot read mod state", error);
  rt.validation = validate(rt);
  publish_variants(rt);
  // Set only once validation and variants are done, so an exception in either cannot leave a
  // half-built runtime marked as ready.
  rt.initialized = true;
  rt.last_error.clear();
  return true;
}

// Cheap to call again for the same target: a match returns at once and keeps the current
// selections. Another target goes through a full initialisation.
bool mod_runtime_target_rom(const fs::path &root, const std::string &game_id, const std::string &rom_sha256,
                            std::string *error) {
  Runtime &rt = state();
  // A runtime that was initialised without rom_scoped does not match, even for the same folder,
  // game and ROM, and is built anew.
  if (rt.initialized && rt.rom_scoped && rt.root == root && rt.target_game_id == game_id &&
      rt.rom_sha256 == rom_sha256)
    return true;
  // No ROM means no mods: the state is emptied and the variants are published again from it. The
  // result is false with an empty error, which tells this case from a real failure.
  if (rom_sha256.empty()) {
    rt = Runtime{};
    publish_variants(rt);
    if (error) error->clear();
    return false;
  }
  return mod_runtime_initialize(root, game_id, rom_sha256, error, true);
}

// ---- Lookups

const Package *installed_package(const std::string &id, const std::string &version) {
  const Catalog &catalog = state().catalog;
  auto versions = catalog.find(id);
  if (versions == catalog.end()) return nullptr;
  auto it = versions->second.find(version);
  return it == versions->second.end() ? nullptr : &it->second;
}

// Prefers the version the selection names. Without one, or when that version is not installed, it
// takes the last version in the map's order and leaves the stored selection as it is. The empty
// test guards rbegin.
const Package *selected_package(const std::string &id) {
  Runtime &rt = state();
  auto it = rt.catalog.find(id);
  if (it == rt.catalog.end() || it->second.empty()) return nullptr;
  const std::map<std::string, Package> &versions = it->second;
  auto chosen = rt.selections.find(id);
  if (chosen != rt.selections.end() && !chosen->second.version.empty()) {
    auto installed = versions.find(chosen->second.version);
    if (installed != versions.end()) return &installed->second;
  }
  return &versions.rbegin()->second;
}

const Feature *find_feature(const Package &package, const std::string &feature_id) {
  for (const Feature &f : package.features)
    if (f.id == feature_id) return &f;
  return nullptr;
}

// Both ids must match, since two features of a package may use the same option id.
const Option *find_option(const Package &package, const std::string &feature_id, const std::string &option_id) {
  for (const Option &o : package.options)
    if (o.feature == feature_id && o.id == option_id) return &o;
  return nullptr;
}

const Resource *find_resource(const Package &package, const std::string &feature_id,
                              const std::string &resource_id) {
  for (const Resource &r : package.resources)
    if (r.feature == feature_id && r.id == resource_id) return &r;
  return nullptr;
}

// Creates the entry when there is none and pins it to this package's version. A version already
// recorded stays, even if it differs from the package passed in.
PackageSelection &package_selection(const Package &package) {
  PackageSelection &sel = state().selections[package.id];
  if (sel.version.empty()) sel.version = package.version;
  return sel;
}

FeatureSelection &feature_selection(const Package &package, const Feature &feature) {
  return package_selection(package).features[feature.id];
}

// Until enabled_set is true, the manifest's default is copied in at every query, so it is never
// taken for a choice of the player. For the coverage package the answer is the capture's own state
// after it was told the selection, which may differ from sel.enabled.
bool feature_effective_state(const Package &package, const Feature &feature) {
  FeatureSelection &sel = feature_selection(package, feature);
  if (!sel.enabled_set) sel.enabled = feature.default_enabled;
  if (coverage_package(package)) {
    tier2_capture_set_selection(sel.enabled ? 1 : 0);
    return tier2_capture_enabled() != 0;
  }
  return sel.enabled;
}

// A default is returned but not stored in values, though the lookup may create the selection
// entries.
std::string option_value(const Package &package, const Feature &feature, const Option &option) {
  FeatureSelection &sel = feature_selection(package, feature);
  auto it = sel.values.find(option.id);
  return it != sel.values.end() ? it->second : option.default_value;
}

// Lists features whether enabled or not; callers must test the state themselves. The pointers lead
// into the catalogue.
std::vector<std::pair<const Package *, const Feature *>> selected_features() {
  std::vector<std::pair<const Package *, const Feature *>> out;
  for (const auto &entry : state().catalog) {
    const Package *package = selected_package(entry.first);
    if (!package) continue;
    for (const Feature &f : package->features) out.emplace_back(package, &f);
  }
  return out;
}

// Walks the selections, not the catalogue: an installed package without an entry is left out, and
// an entry whose package is not installed is skipped.
std::vector<const Package *> selection_packages() {
  std::vector<const Package *> out;
  for (const auto &entry : state().selections)
    if (const Package *package = selected_package(entry.first)) out.push_back(package);
  return out;
}

}  // namespace internal
}  // namespace Quillfen

using namespace Quillfen::internal;

// ---- C entries: initialisation and the host's hand-over

void snes_mod_runtime_set_rom_catalog_c(const SnesRomRevision *rows, int32_t count) {
  // Keeps pointer and count in step: a null table or a count below 1 is stored as null and 0.
  if (!rows || count <= 0) {
    rows = nullptr;
    count = 0;
  }
  g_rom_catalog = rows;
  g_rom_catalog_count = count;
  g_rom_catalog_generation++;
}

int snes_mod_runtime_initialize_c(const char *mods_root, const char *game_id, const char *rom_sha256) {
  return mod_boundary("snes_mod_runtime_initialize_c", 0, [&] {
    std::string error;
    // A null id or hash becomes empty text, which fails the identity check. The local error is
    // dropped, as the same text stays in last_error.
    return mod_runtime_initialize(mods_root ? mods_root : "mods", game_id ? game_id : "",
                                  rom_sha256 ? rom_sha256 : "", &error)
               ? 1
               : 0;
  });
}

int snes_mod_runtime_target_rom_c(const char *mods_root, const char *game_id, const char *rom_sha256) {
  return mod_boundary("snes_mod_runtime_target_rom_c", 0, [&] {
    std::string error;
    // Here a null hash acts as no ROM and clears the mods instead of reporting an invalid
    // identity.
    return mod_runtime_target_rom(mods_root ? mods_root : "mods", game_id ? game_id : "",
                                  rom_sha256 ? rom_sha256 : "", &error)
               ? 1
               : 0;
  });
}

// The pointer leads into the state's own string, so copy the text before another call changes the
// last error.
const char *snes_mod_runtime_last_error_c(void) {
  return mod_boundary("snes_mod_runtime_last_error_c", "", [] { return state().last_error.c_str(); });
}

// ---- C entries: queries

int snes_mod_runtime_feature_enabled_c(const char *package_id, const char *feature_id) {
  return mod_boundary("snes_mod_runtime_feature_enabled_c", 0, [&] {
    // The null tests must come first, because the lookups turn these pointers into std::string.
    if (!package_id || !feature_id || !state().initialized) return 0;
    const Package *package = selected_package(package_id);
    if (!package) return 0;
    const Feature *feature = find_feature(*package, feature_id);
    if (!feature) return 0;
    return feature_effective_state(*package, *feature) ? 1 : 0;
  });
}

int snes_mod_runtime_feature_option_value_c(const char *package_id, const char *feature_id, const char *option_id,
                                            char *out, int32_t size) {
  return mod_boundary("snes_mod_runtime_feature_option_value_c", 0, [&] {
    if (!package_id || !feature_id || !option_id || !out || size <= 0 || !state().initialized) return 0;
    const Package *package = selected_package(package_id);
    if (!package) return 0;
    const Feature *feature = find_feature(*package, feature_id);
    const Option *option = feature ? find_option(*package, feature_id, option_id) : nullptr;
    if (!option) return 0;
    copy_text(out, size, option_value(*package, *feature, *option));
    return 1;
  });
}
