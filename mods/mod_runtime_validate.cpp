// Validation of the live selection: for every enabled feature, its package's
// target, its required owner files and its plugin claims. Packages are
// visited by id and features in manifest order, so a contested plugin stays
// with the feature of the package whose id sorts first.
#include "mods/mod_runtime_internal.h"

namespace Quillfen {
namespace internal {

// Builds the result afresh on each call. Only record() clears result.ok, and the plugins already
// claimed are still listed when it does, so a caller has to look at ok before using the list.
Validation validate(Runtime &rt) {
  Validation result;
  std::map<std::string, ResolvedPlugin> claimed;
  auto record = [&](const Package &package, const Feature &feature, std::string subject, std::string message,
                    const ResolvedPlugin *rival = nullptr) {
    Diagnostic d;
    d.package = package.id;
    d.feature = feature.id;
    if (rival) {
      d.related_package = rival->package;
      d.related_feature = rival->feature;
    }
    d.subject = std::move(subject);
    d.message = std::move(message);
    result.diagnostics.push_back(std::move(d));
    result.ok = false;
  };
  const std::map<std::string, RegisteredPlugin> &plugins = registered_plugins();

  for (const auto &entry : rt.catalog) {
    const Package *package = selected_package(entry.first);
    if (!package) continue;
    for (const Feature &feature : package->features) {
      if (!feature_effective_state(*package, feature)) continue;
      // One target row has to match both the game id and the ROM hash. A package without targets
      // leaves this false, so each of its enabled features is reported.
      bool targeted = false;
      for (const Target &t : package->targets)
        targeted = targeted || (t.game_id == rt.target_game_id && t.rom_sha256 == rt.rom_sha256);
      if (!targeted) {
        record(*package, feature, "target:" + rt.target_game_id,
               "This feature does not support the selected stock ROM.");
        // A feature for another ROM gets this one diagnostic and claims no plugin, so it cannot
        // keep a plugin from a feature that does fit.
        continue;
      }
      for (const Resource &resource : package->resources) {
        if (resource.feature != feature.id || !resource.required) continue;
        std::string status;
        if (!validate_resource_file(resource, resource_path(*package, feature, resource), &status))
          record(*package, feature, "resource:" + resource.id, status);
      }
      for (const std::string &id : feature.plugins) {
        auto registered = plugins.find(id);
        // A registration without an activate function counts as no registration.
        if (registered == plugins.end() || !registered->second.activate) {
          record(*package, feature, "plugin:" + id, "The executable does not provide this trusted plugin.");
          continue;
        }
        auto first = claimed.find(id);
        if (first != claimed.end()) {
          record(*package, feature, "plugin:" + id, "Two enabled features claim the same trusted plugin.",
                 &first->second);
          continue;
        }
        // Reached even when a resource check above failed. If packages a and b both enable plugin
        // p, a's claim stays and b gets a diagnostic with a as the related package.
        claimed.emplace(id, ResolvedPlugin{id, package->id, feature.id, registered->second.activate});
      }
    }
  }
  // The map is keyed by plugin id, so the list comes out in id order, not in the order of the
  // claims.
  for (auto &entry : claimed) result.plugins.push_back(std::move(entry.second));
  return result;
}

// Replaces the previous result whole. Call it after a change to the catalog or the selections, as
// the blob install does once it has set the new version.
void refresh_validation() {
  Runtime &rt = state();
  rt.validation = validate(rt);
}

}  // namespace internal
}  // namespace Quillfen
