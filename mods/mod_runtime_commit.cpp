// Trusted plugins, the commit before play and plugin activation. Mods that
// change how the game plays are compiled in and register under plugin ids
// from static constructors; a package's feature only asks for them.
#include "mods/mod_runtime_internal.h"
#include "runtime/tier2_capture.h"
#include "snes/msu1.h"

namespace Quillfen {
namespace internal {

namespace {

const char kMsu1PackIdentity[] = "snes.msu1.pack";

// Made on first use: registrations run before main.
std::map<std::string, RegisteredPlugin> &s_plugins() {
  static std::map<std::string, RegisteredPlugin> plugins;
  return plugins;
}

int s_register(const char *entry, const char *id, PluginActivateFn activate, bool presentation) {
  if (!id || !activate || !valid_id(id)) return 0;
  return mod_boundary(entry, 0, [&] {
    auto [it, added] = s_plugins().try_emplace(id, RegisteredPlugin{activate, false});
    // The first registration of an id wins.
    if (!added && it->second.activate != activate) return 0;
    if (presentation) it->second.presentation = true;
    return 1;
  });
}

bool s_fail(Runtime &rt, std::string message, std::string *error) {
  rt.last_error = std::move(message);
  if (error) *error = rt.last_error;
  return false;
}

// The first valid, non-empty MSU-1 pack of the enabled features, packages
// in id order; every enabled pack is judged. False with the failing
// judgement's status.
bool s_choose_msu1_pack(std::string &chosen, std::string &status) {
  chosen.clear();
  for (const auto &entry : state().catalog) {
    const Package *package = selected_package(entry.first);
    if (!package) continue;
    for (const Feature &feature : package->features) {
      if (!feature_effective_state(*package, feature)) continue;
      for (const Resource &resource : package->resources) {
        if (resource.feature != feature.id || resource.identity != kMsu1PackIdentity) continue;
        std::string path = resource_path(*package, feature, resource);
        if (!validate_resource_file(resource, path, &status)) return false;
        if (chosen.empty()) chosen = path;
      }
    }
  }
  return true;
}

}  // namespace

const std::map<std::string, RegisteredPlugin> &registered_plugins() { return s_plugins(); }

bool mod_runtime_commit(const fs::path &rom, std::string *error) {
  Runtime &rt = state();
  if (!rt.initialized) return true;
  if (!rom.empty()) {
    std::string digest, message;
    if (!sha256_file(rom, digest, &message)) return s_fail(rt, message, error);
    if (digest != rt.rom_sha256) return s_fail(rt, "The selected ROM does not match this mod catalog target.", error);
  }
  refresh_validation();
  if (!rt.validation.ok) return s_fail(rt, "Resolve the highlighted mod conflicts before Play.", error);
  if (!save_state(rt)) return s_fail(rt, rt.last_error, error);
  rt.plan = rt.validation;
  std::string pack, status;
  if (!s_choose_msu1_pack(pack, status)) return s_fail(rt, status, error);
  // Handed to the MSU-1 unit, which reads it when the game registers; the
  // process environment stays as it is (other threads may read it).
  msu1_set_pack(pack.c_str());
  publish_variants(rt);
  rt.last_error.clear();
  return true;
}

void mod_runtime_activate_plugins() {
  Runtime &rt = state();
  if (!rt.initialized) return;
  clear_activation_lists();
  // By index: a reset function may register another one.
  const std::vector<SnesModCallback> &resets = reset_callbacks();
  for (size_t i = 0; i < resets.size(); i++) resets[i]();
  for (const ResolvedPlugin &plugin : rt.plan.plugins) plugin.activate();
}

void deselect_plugin_rivals(const Package &package, const Feature &feature) {
  for (const auto &entry : state().catalog) {
    const Package *other = selected_package(entry.first);
    if (!other) continue;
    for (const Feature &rival : other->features) {
      if (other->id == package.id && rival.id == feature.id) continue;
      bool shares = false;
      for (const std::string &id : rival.plugins)
        for (const std::string &mine : feature.plugins) shares = shares || id == mine;
      if (!shares || !feature_effective_state(*other, rival)) continue;
      FeatureSelection &sel = feature_selection(*other, rival);
      sel.enabled = false;
      sel.enabled_set = true;
      if (coverage_package(*other)) tier2_capture_set_selection(0);
    }
  }
}

}  // namespace internal
}  // namespace Quillfen

using namespace Quillfen::internal;

int snes_mod_register_activation_plugin(const char *plugin_id, SnesModCallback activate) {
  return s_register("snes_mod_register_activation_plugin", plugin_id, activate, false);
}

int snes_mod_register_presentation_plugin(const char *plugin_id, SnesModCallback activate) {
  return s_register("snes_mod_register_presentation_plugin", plugin_id, activate, true);
}

int snes_mod_runtime_commit_c(const char *rom_path) {
  return mod_boundary("snes_mod_runtime_commit_c", 0,
                      [&] { return mod_runtime_commit(rom_path ? fs::path(rom_path) : fs::path(), nullptr) ? 1 : 0; });
}

void snes_mod_runtime_activate_plugins_c(void) {
  mod_boundary_void("snes_mod_runtime_activate_plugins_c", [] { mod_runtime_activate_plugins(); });
}
