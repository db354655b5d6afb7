// Cosmetic packages and the allowlist. A feature that only changes what a
// player sees may differ between netplay peers when its presentation-only
// claim stands (the flag, presentation plugins only, a folder of nothing but
// manifests) and the host's allowlist approves its package version (and,
// where the entry names one, the package digest).
#include <cstdio>

#include "host/util.h"
#include "mods/mod_runtime_internal.h"

namespace Quillfen {
namespace internal {

namespace {

// Folds ASCII letters only, independent of the locale; this lets a digest match whether its
// letters are in upper or lower case.
bool s_equal_ignoring_case(const std::string &a, const std::string &b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = (char)(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = (char)(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Whether the folder holds no file but manifest.toml files, in any
// sub-folder; a walk that fails answers false.
bool s_only_manifests(const fs::path &folder) {
  // Only the file name is compared, so a manifest.toml in a sub-folder passes too, and a folder
  // without files answers true.
  std::vector<fs::path> files;
  std::error_code ec;
  if (!package_files(folder, files, ec)) return false;
  for (const fs::path &file : files)
    if (file.filename() != "manifest.toml") return false;
  return true;
}

}  // namespace

std::vector<CosmeticEntry> parse_cosmetic_allow(std::string_view text) {
  std::vector<CosmeticEntry> entries;
  // When no ';' is left, cut becomes text.size() and start moves one past it, which ends the loop.
  for (size_t start = 0; start <= text.size();) {
    size_t cut = text.find(';', start);
    if (cut == std::string_view::npos) cut = text.size();
    std::string piece = trim(text.substr(start, cut - start));
    start = cut + 1;
    if (piece.empty()) continue;
    size_t hash = piece.find('#');
    CosmeticEntry entry;
    entry.name = trim(std::string_view(piece).substr(0, hash));
    if (hash != std::string::npos) entry.digest = trim(std::string_view(piece).substr(hash + 1));
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Judges the claim alone, without the allowlist. The plugin test runs on each call, while the
// folder walk is remembered in claim_cache per id and version, as its answer is the same for every
// feature of the package. A feature without plugins passes the first test.
bool claim_admissible(const Package &package, const Feature &feature) {
  if (!feature.presentation_only) return false;
  const std::map<std::string, RegisteredPlugin> &plugins = registered_plugins();
  for (const std::string &id : feature.plugins) {
    auto it = plugins.find(id);
    if (it == plugins.end() || !it->second.activate || !it->second.presentation) {
      fprintf(stderr,
              "mods: %s/%s claims presentation_only, but this build does not classify plugin '%s' as presentation "
              "-- the claim is refused and the feature is treated as simulation-affecting\n",
              package.id.c_str(), feature.id.c_str(), id.c_str());
      return false;
    }
  }
  Runtime &rt = state();
  PackageKey key(package.id, package.version);
  auto known = rt.claim_cache.find(key);
  // A built-in package has no folder and ships nothing.
  bool only_manifests = package.builtin                  ? true
                        : known != rt.claim_cache.end() ? known->second
                                                        : (rt.claim_cache[key] = s_only_manifests(package.directory));
  if (!only_manifests) {
    fprintf(stderr, "mods: %s claims presentation_only but ships files beyond its manifest -- the claim is refused\n",
            package.id.c_str());
    return false;
  }
  return true;
}

bool cosmetic_allowed(const Package &package) {
  const std::string &allow = state().cosmetic_allow;
  if (allow.empty() || package.id.empty() || package.version.empty()) return false;
  const std::string key = package.id + "@" + package.version;
  for (const CosmeticEntry &entry : parse_cosmetic_allow(allow)) {
    if (entry.name != key) continue;
    if (entry.digest.empty()) return true;
    std::string digest;
    // If the digest cannot be computed, an entry that demands one cannot be confirmed, so the
    // answer is no. A digest that merely differs lets the search go on, as a later entry may name
    // the same version with another digest.
    if (!package_digest(package.id, package.version, digest)) return false;
    if (s_equal_ignoring_case(entry.digest, digest)) return true;
  }
  return false;
}

bool feature_exempt(const Package &package, const Feature &feature) {
  // The claim is judged first, so its refusals are reported on stderr even when the allowlist is
  // empty.
  return claim_admissible(package, feature) && cosmetic_allowed(package);
}

}  // namespace internal
}  // namespace Quillfen

using namespace Quillfen::internal;

namespace {

// Returns the length of the full text, not counting a terminator and regardless of size, so a
// caller can tell from the result how large a buffer the text needs.
int s_list(char *out, int32_t size, const std::string &text) {
  copy_text(out, size, text);
  return (int)text.size();
}

}  // namespace

void snes_mod_runtime_set_cosmetic_allow_c(const char *text) {
  mod_boundary_void("snes_mod_runtime_set_cosmetic_allow_c", [&] {
    std::string allow = text ? text : "";
    Runtime &rt = state();
    // Setting the same text again does nothing and logs nothing. A null text counts as empty and
    // clears the list.
    if (allow == rt.cosmetic_allow) return;
    rt.cosmetic_allow = allow;
    // The lobby's text, shown as it is but for its control bytes.
    std::vector<char> shown(allow.size() + 1);
    // Only the log line uses the filtered copy; the stored text keeps its bytes, as the getter and
    // the parser work from it.
    CopyPrintable(shown.data(), shown.size(), allow.c_str());
    fprintf(stderr, "mods: cosmetic allowlist = %s\n", allow.empty() ? "(nothing exempt)" : shown.data());
  });
}

int snes_mod_runtime_get_cosmetic_allow_c(char *out, int32_t size) {
  return mod_boundary("snes_mod_runtime_get_cosmetic_allow_c", 0,
                      [&] { return s_list(out, size, state().cosmetic_allow); });
}

int snes_mod_runtime_exempted_packages_c(char *out, int32_t size) {
  // Done before the boundary call, so the buffer holds an empty text even when the body returns
  // early.
  copy_text(out, size, "");
  return mod_boundary("snes_mod_runtime_exempted_packages_c", 0, [&] {
    if (!state().initialized) return 0;
    std::string text;
    for (const Package *package : selection_packages()) {
      bool exempt = false;
      for (const Feature &feature : package->features) {
        // The coverage package's state is the coverage capture's switch.
        bool on = feature_effective_state(*package, feature);
        if (coverage_package(*package)) {
          // The coverage package needs neither a claim nor an allowlist entry: it is listed
          // whenever its feature is on.
          exempt = on;
        } else {
          exempt = on && feature_exempt(*package, feature);
        }
        // The list is per package, so the first exempt feature settles it and the package appears
        // once.
        if (exempt) break;
      }
      if (!exempt) continue;
      std::string digest;
      package_digest(package->id, package->version, digest);
      text += package->id + "@" + package->version + "#" + digest + "\n";
    }
    return s_list(out, size, text);
  });
}

// Lists the enabled features whose claim stands but whose package the allowlist does not approve,
// one per line as id@version/feature. Features with a refused claim are left out, since approval
// would not exempt them.
int snes_mod_runtime_unapproved_cosmetics_c(char *out, int32_t size) {
  copy_text(out, size, "");
  return mod_boundary("snes_mod_runtime_unapproved_cosmetics_c", 0, [&] {
    if (!state().initialized) return 0;
    std::string text;
    for (const Package *package : selection_packages()) {
      for (const Feature &feature : package->features) {
        if (!feature_effective_state(*package, feature)) continue;
        if (!claim_admissible(*package, feature) || cosmetic_allowed(*package)) continue;
        text += package->id + "@" + package_selection(*package).version + "/" + feature.id + "\n";
      }
    }
    return s_list(out, size, text);
  });
}
