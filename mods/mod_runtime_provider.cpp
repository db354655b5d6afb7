// The launcher's mod provider: the one table through which the launcher's
// mod pages list, switch, edit, install and remove packages and commit the
// plan. Each operation reads or changes the Runtime and copies what it
// finds into the caller's fixed-size record. Drawing thread only.
#include <cstring>

#include "host/host_paths.h"
#include "host/launcher_capi.h"
#include "mods/mod_runtime_internal.h"
#include "runtime/tier2_capture.h"

namespace Quillfen {
namespace internal {

namespace {

// Sets the last error (cleared on "") and answers result.
int32_t s_result(int32_t result, const std::string &error) {
  state().last_error = error;
  return result;
}

// The common ending of a successful change: findings are recomputed for the new selection, then
// the last error is cleared and 1 is returned. An operation that changes selections without it
// would leave the attention marks stale.
int32_t s_changed() {
  refresh_validation();
  return s_result(1, "");
}

// The coverage package appears only while capture is exposed or enabled; every other package is
// shown.
bool s_visible(const Package &p) {
  return !coverage_package(p) || tier2_capture_exposed() || tier2_capture_enabled();
}

// One entry per catalogue id, standing for its selected version. Count and get both build this
// list anew, so an index is good only until the catalogue, the selections or the capture state
// change.
std::vector<const Package *> s_visible_packages() {
  std::vector<const Package *> out;
  for (const auto &entry : state().catalog) {
    const Package *p = selected_package(entry.first);
    if (p && s_visible(*p)) out.push_back(p);
  }
  return out;
}

bool s_any_enabled(const Package &p) {
  bool any = false;
  // The call stands to the left of "||" so that the state of every feature is read, even after one
  // was found to be on.
  for (const Feature &f : p.features) any = feature_effective_state(p, f) || any;
  return any;
}

uint32_t s_option_count(const Package &p, const std::string &feature) {
  uint32_t n = 0;
  for (const Option &o : p.options) n += o.feature == feature;
  return n;
}

// A null feature asks about the whole package, so a finding on any of its features matches.
bool s_finding(const std::string &package, const std::string *feature) {
  for (const Diagnostic &d : state().validation.diagnostics)
    if (d.package == package && (!feature || d.feature == *feature)) return true;
  return false;
}

// The selected package of the id and its feature; null when either is missing.
const Feature *s_feature(const char *package_id, const char *feature_id, const Package **package) {
  // Returns before *package is written, which is why the callers start with a null pointer of
  // their own.
  if (!package_id || !feature_id) return nullptr;
  *package = selected_package(package_id);
  return *package ? find_feature(**package, feature_id) : nullptr;
}

// ---- Operations

int32_t provider_package_count(void *) {
  return mod_boundary("provider_package_count", 0, [] { return (int32_t)s_visible_packages().size(); });
}

// Fills the record for one row of the package page. A bad index answers 0 and leaves the caller's
// record as it was, since clearing happens only after the range check.
int32_t provider_package_get(void *, int32_t index, RecompLauncherCModPackage *out) {
  if (!out || index < 0) return 0;
  return mod_boundary("provider_package_get", 0, [&] {
    std::vector<const Package *> list = s_visible_packages();
    if ((size_t)index >= list.size()) return 0;
    const Package &p = *list[index];
    memset(out, 0, sizeof(*out));
    copy_field(out->id, p.id);
    copy_field(out->version, p.version);
    copy_field(out->name, p.name);
    copy_field(out->author, p.author);
    copy_field(out->description, p.description);
    copy_field(out->license, p.license);
    out->removable = p.builtin ? 0 : 1;
    for (const Feature &f : p.features) {
      // One active feature is enough to mark the package as enabled.
      if (feature_effective_state(p, f)) out->enabled = 1;
      out->option_count += (int32_t)s_option_count(p, f.id);
    }
    out->needs_attention = s_finding(p.id, nullptr) ? 1 : 0;
    // Attention outranks the other states: an enabled package with a finding reads "Needs
    // attention".
    copy_field(out->state, out->needs_attention ? "Needs attention" : out->enabled ? "Enabled" : "Installed");
    return 1;
  });
}

// Options are served per feature through provider_feature_option_get, so the package-level lookups
// find nothing.
int32_t provider_option_get(void *, const char *, int32_t, RecompLauncherCModOption *) { return 0; }

int32_t provider_choice_get(void *, const char *, const char *, int32_t, RecompLauncherCModChoice *) { return 0; }

int32_t provider_version_count(void *, const char *package_id) {
  if (!package_id) return 0;
  return mod_boundary("provider_version_count", 0, [&] {
    auto it = state().catalog.find(package_id);
    return it == state().catalog.end() ? 0 : (int32_t)it->second.size();
  });
}

// The index follows the catalogue's own order of versions, the same container that
// provider_version_count measures.
int32_t provider_version_get(void *, const char *package_id, int32_t index, RecompLauncherCModVersion *out) {
  if (!package_id || !out || index < 0) return 0;
  return mod_boundary("provider_version_get", 0, [&] {
    auto it = state().catalog.find(package_id);
    if (it == state().catalog.end() || (size_t)index >= it->second.size()) return 0;
    auto version = std::next(it->second.begin(), index);
    const Package *selected = selected_package(package_id);
    memset(out, 0, sizeof(*out));
    copy_field(out->version, version->first);
    out->removable = 1;
    if (selected && selected->version == version->first) {
      out->selected = 1;
      // The selected version is offered for removal only when none of its features is on;
      // provider_remove refuses that same case.
      out->removable = s_any_enabled(*selected) ? 0 : 1;
    }
    return 1;
  });
}

// Installs, rescans and then selects the new version, replacing whichever version of that id was
// selected. A failure on the way keeps its text as the last error.
int32_t provider_install(void *, const char *archive_path) {
  if (!archive_path) return 0;
  return mod_boundary("provider_install", 0, [&] {
    if (!state().initialized) return 0;
    std::string id, version, error;
    if (!install_archive(archive_path, &id, &version, &error, false)) return s_result(0, error);
    // The scan precedes the switch, so if it fails the selected version stays what it was.
    if (!scan(&error)) return s_result(0, error);
    state().selections[id].version = version;
    return s_changed();
  });
}

// Deletes one installed version from disk. Built-in packages are refused, and so is the selected
// version while any of its features is on; other versions may go regardless of what is enabled.
int32_t provider_remove(void *, const char *package_id, const char *version) {
  if (!package_id || !version) return 0;
  return mod_boundary("provider_remove", 0, [&] {
    const Package *selected = selected_package(package_id);
    if (selected && selected->builtin) return 0;
    if (selected && selected->version == version && s_any_enabled(*selected))
      return s_result(0, "Disable this package's features before removing it.");
    // Only a folder the catalogue holds is deleted, never one named by the texts.
    const Package *package = installed_package(package_id, version);
    // The test for an empty directory keeps remove_all from being called for a package without a
    // folder of its own.
    if (!package || package->builtin || package->directory.empty())
      return s_result(0, "Cannot remove package version.");
    std::error_code ec;
    // With an error_code, remove_all reports failure through ec and a return of -1 cast to
    // uintmax_t instead of throwing. A count of 0 means that nothing was there to delete, which is
    // treated as a failure too.
    uintmax_t removed = fs::remove_all(package->directory, ec);
    // The caches are dropped before the outcome is examined, because even a failed removal may
    // have deleted some of the files.
    forget_package_caches(package_id, version);
    if (ec || removed == 0 || removed == static_cast<uintmax_t>(-1))
      return s_result(0, "Cannot remove package version.");
    std::string error;
    if (!scan(&error)) return s_result(0, error);
    return s_changed();
  });
}

// Switches all features of the selected version together. Validation runs once at the end, not
// after each feature.
int32_t provider_enable(void *, const char *package_id, int32_t enabled) {
  if (!package_id) return 0;
  return mod_boundary("provider_enable", 0, [&] {
    const Package *p = selected_package(package_id);
    if (!p) return 0;
    for (const Feature &f : p->features) {
      FeatureSelection &sel = feature_selection(*p, f);
      sel.enabled = enabled != 0;
      // Records that a choice was made, also when that choice is off.
      sel.enabled_set = true;
      // Rivals are deselected only when switching on; switching off brings none of them back.
      if (enabled) deselect_plugin_rivals(*p, f);
    }
    return s_changed();
  });
}

// Changes only the version; the feature choices stored in the same selection stay in place.
int32_t provider_select(void *, const char *package_id, const char *version) {
  if (!package_id || !version) return 0;
  return mod_boundary("provider_select", 0, [&] {
    Runtime &rt = state();
    auto id = rt.catalog.find(package_id);
    // The check comes before operator[] below, which would otherwise create a selection for an
    // unknown package.
    if (id == rt.catalog.end() || !id->second.count(version)) return s_result(0, "Unknown package version.");
    rt.selections[package_id].version = version;
    return s_changed();
  });
}

int32_t provider_set_option(void *, const char *, const char *, const char *) {
  return mod_boundary("provider_set_option", 0,
                      [] { return s_result(0, "Package-level options are not used; edit the feature."); });
}

int32_t provider_commit(void *, const char *rom_path) {
  return mod_boundary("provider_commit", 0, [&] {
    std::string error;
    // A null path is passed on as an empty one, since a path cannot be built from a null pointer.
    if (!mod_runtime_commit(fs::path(rom_path ? rom_path : ""), &error)) return s_result(0, error);
    return s_result(1, "");
  });
}

// The pointer leads into the stored string and is good only until the next operation sets the last
// error, so a caller that needs the text longer must copy it.
const char *provider_error(void *) { return state().last_error.c_str(); }

int32_t provider_feature_count(void *) {
  return mod_boundary("provider_feature_count", 0, [] { return (int32_t)selected_features().size(); });
}

// Features of all selected packages form one flat list. The index counts through
// selected_features, as provider_feature_count does, and not within a package.
int32_t provider_feature_get(void *, int32_t index, RecompLauncherCModFeature *out) {
  if (!out || index < 0) return 0;
  return mod_boundary("provider_feature_get", 0, [&] {
    auto list = selected_features();
    if ((size_t)index >= list.size()) return 0;
    const Package &p = *list[index].first;
    const Feature &f = *list[index].second;
    memset(out, 0, sizeof(*out));
    copy_field(out->id, f.id);
    copy_field(out->package_id, p.id);
    copy_field(out->version, p.version);
    copy_field(out->package_name, p.name);
    copy_field(out->name, f.name);
    copy_field(out->author, p.author);
    copy_field(out->description, f.description);
    copy_field(out->group, f.group);
    out->enabled = feature_effective_state(p, f) ? 1 : 0;
    // A hidden feature still takes its place in the list, so the count and the indexes do not
    // shift with the capture setting.
    out->hidden = coverage_package(p) && !tier2_capture_exposed() ? 1 : 0;
    out->option_count = s_option_count(p, f.id);
    out->needs_attention = s_finding(p.id, &f.id) ? 1 : 0;
    std::string text = out->needs_attention ? "Needs attention" : out->enabled ? "Enabled" : "Disabled";
    // For the coverage package the state names the source of the capture setting, as in "Capturing
    // (x)" for a source x, and replaces even "Needs attention".
    if (coverage_package(p)) {
      const char *source = tier2_capture_setting_source();
      // A null source becomes an empty text, because a std::string must not be built from a null
      // pointer.
      text = std::string(out->enabled ? "Capturing" : "Disabled") + " (" + (source ? source : "") + ")";
    }
    copy_field(out->state, text);
    return 1;
  });
}

// The index counts only the options of this feature, in the order the package declares them. An
// index past the last one answers 0 without touching the record.
int32_t provider_feature_option_get(void *, const char *package_id, const char *feature_id, int32_t index,
                                    RecompLauncherCModOption *out) {
  if (!out || index < 0) return 0;
  return mod_boundary("provider_feature_option_get", 0, [&] {
    const Package *p = nullptr;
    const Feature *f = s_feature(package_id, feature_id, &p);
    if (!f) return 0;
    int32_t n = 0;
    for (const Option &o : p->options) {
      // n advances only for options of this feature, because "||" stops at a foreign one. With
      // options of g, f, f and index 1, the first is skipped, the second compares 0 and raises n
      // to 1, and the third matches.
      if (o.feature != f->id || n++ != index) continue;
      memset(out, 0, sizeof(*out));
      copy_field(out->id, o.id);
      copy_field(out->label, o.label);
      copy_field(out->description, o.description);
      copy_field(out->group, o.group);
      copy_field(out->value, option_value(*p, *f, o));
      copy_field(out->default_value, o.default_value);
      // The launcher receives 0 for a boolean, 1 for a choice and 2 for every other type.
      out->type = o.type == OptionType::Boolean ? 0 : o.type == OptionType::Choice ? 1 : 2;
      out->min = o.min;
      out->max = o.max;
      out->step = o.step;
      out->choice_count = (int32_t)o.choices.size();
      return 1;
    }
    return 0;
  });
}

int32_t provider_feature_choice_get(void *, const char *package_id, const char *feature_id, const char *option_id,
                                    int32_t index, RecompLauncherCModChoice *out) {
  if (!option_id || !out || index < 0) return 0;
  return mod_boundary("provider_feature_choice_get", 0, [&] {
    // This lookup bypasses s_feature, so both ids are tested for null here before find_option
    // receives them.
    const Package *p = package_id && feature_id ? selected_package(package_id) : nullptr;
    const Option *o = p ? find_option(*p, feature_id, option_id) : nullptr;
    if (!o || (size_t)index >= o->choices.size()) return 0;
    memset(out, 0, sizeof(*out));
    copy_field(out->value, o->choices[index].value);
    copy_field(out->label, o->choices[index].label);
    return 1;
  });
}

}  // namespace

// Also called by s_adopt, which depends on the 0 answer for a feature that the selected version
// lacks. That case returns without setting the last error.
int32_t provider_feature_enable(void *, const char *package_id, const char *feature_id, int32_t enabled) {
  return mod_boundary("provider_feature_enable", 0, [&] {
    const Package *p = nullptr;
    const Feature *f = s_feature(package_id, feature_id, &p);
    if (!f) return 0;
    FeatureSelection &sel = feature_selection(*p, *f);
    sel.enabled = enabled != 0;
    sel.enabled_set = true;
    // The capture module keeps a selection of its own, which has to follow the one stored here.
    if (coverage_package(*p)) tier2_capture_set_selection(enabled ? 1 : 0);
    if (enabled) deselect_plugin_rivals(*p, *f);
    return s_changed();
  });
}

// Validates before storing, so a refused value leaves the previous one in place and its reason in
// the last error. The feature need not be enabled for its options to be edited.
int32_t provider_feature_set_option(void *, const char *package_id, const char *feature_id, const char *option_id,
                                    const char *value) {
  if (!option_id || !value) return 0;
  return mod_boundary("provider_feature_set_option", 0, [&] {
    const Package *p = nullptr;
    const Feature *f = s_feature(package_id, feature_id, &p);
    const Option *o = f ? find_option(*p, f->id, option_id) : nullptr;
    if (!o) return 0;
    std::string message;
    if (!validate_option_value(*o, value, &message)) return s_result(0, message);
    feature_selection(*p, *f).values[o->id] = value;
    return s_changed();
  });
}

namespace {

// The findings of one feature, in validation order.
std::vector<const Diagnostic *> s_findings(const char *package_id, const char *feature_id) {
  std::vector<const Diagnostic *> out;
  for (const Diagnostic &d : state().validation.diagnostics)
    if (d.package == package_id && d.feature == feature_id) out.push_back(&d);
  return out;
}

int32_t provider_diagnostic_count(void *, const char *package_id, const char *feature_id) {
  if (!package_id || !feature_id) return 0;
  return (int32_t)s_findings(package_id, feature_id).size();
}

// The index follows s_findings, so it fits provider_diagnostic_count only as long as no validation
// runs in between.
int32_t provider_diagnostic_get(void *, const char *package_id, const char *feature_id, int32_t index,
                                RecompLauncherCModDiagnostic *out) {
  if (!package_id || !feature_id || !out || index < 0) return 0;
  std::vector<const Diagnostic *> list = s_findings(package_id, feature_id);
  if ((size_t)index >= list.size()) return 0;
  memset(out, 0, sizeof(*out));
  // Every finding is reported with the same severity.
  out->severity = 2;
  copy_field(out->subject, list[index]->subject);
  copy_field(out->message, list[index]->message);
  copy_field(out->related_package, list[index]->related_package);
  copy_field(out->related_feature, list[index]->related_feature);
  return 1;
}

// Both resource operations use this list, so their count and indexes agree and follow the order of
// declaration.
std::vector<const Resource *> s_resources(const Package &p, const Feature &f) {
  std::vector<const Resource *> out;
  for (const Resource &r : p.resources)
    if (r.feature == f.id) out.push_back(&r);
  return out;
}

int32_t provider_feature_resource_count(void *, const char *package_id, const char *feature_id) {
  return mod_boundary("provider_feature_resource_count", 0, [&] {
    const Package *p = nullptr;
    const Feature *f = s_feature(package_id, feature_id, &p);
    return f ? (int32_t)s_resources(*p, *f).size() : 0;
  });
}

int32_t provider_feature_resource_get(void *, const char *package_id, const char *feature_id, int32_t index,
                                      RecompLauncherCModResource *out) {
  if (!out || index < 0) return 0;
  return mod_boundary("provider_feature_resource_get", 0, [&] {
    const Package *p = nullptr;
    const Feature *f = s_feature(package_id, feature_id, &p);
    if (!f) return 0;
    std::vector<const Resource *> list = s_resources(*p, *f);
    if ((size_t)index >= list.size()) return 0;
    const Resource &r = *list[index];
    std::string path = resource_path(*p, *f, r), status;
    // The file is checked on every call, so status and valid describe it at the moment of asking
    // and not when the path was chosen.
    bool valid = validate_resource_file(r, path, &status);
    memset(out, 0, sizeof(*out));
    copy_field(out->id, r.id);
    copy_field(out->label, r.label);
    copy_field(out->description, r.description);
    copy_field(out->path, path);
    copy_field(out->status, status);
    copy_field(out->file_patterns, r.file_patterns);
    copy_field(out->file_description, r.file_description);
    copy_field(out->format, r.format);
    out->required = r.required ? 1 : 0;
    out->valid = valid ? 1 : 0;
    return 1;
  });
}

// Stores the owner's choice of file without judging it: an unsuitable path is accepted here and
// shows up as not valid in provider_feature_resource_get.
int32_t provider_feature_resource_set_path(void *, const char *package_id, const char *feature_id,
                                           const char *resource_id, const char *path) {
  if (!resource_id || !path) return 0;
  return mod_boundary("provider_feature_resource_set_path", 0, [&] {
    const Package *p = nullptr;
    const Feature *f = s_feature(package_id, feature_id, &p);
    const Resource *r = f ? find_resource(*p, f->id, resource_id) : nullptr;
    if (!r) return 0;
    std::string stored = path;
    char portable[1024];
    // An empty path is stored as it is. Any other path is kept in its portable form when the
    // conversion succeeds, and as given when it does not.
    if (*path && quillfen_portable_path(path, portable, sizeof(portable))) stored = portable;
    // A resource with a shared key has one path for every resource using that key. It lies outside
    // the selections, so ending a temporary change does not restore it.
    if (!r->shared_key.empty())
      state().shared_resources[r->shared_key] = stored;
    else
      feature_selection(*p, *f).resource_paths[r->id] = stored;
    return s_changed();
  });
}

// The entries are matched to the launcher's structure by position alone. A new operation must go
// into the slot its field has there, and unused slots must stay filled to keep the later ones
// aligned.
RecompLauncherCModProvider s_provider = {
    nullptr,
    provider_package_count,
    provider_package_get,
    provider_option_get,
    provider_choice_get,
    provider_version_count,
    provider_version_get,
    provider_install,
    provider_remove,
    provider_enable,
    provider_select,
    provider_set_option,
    provider_commit,
    provider_error,
    provider_feature_count,
    provider_feature_get,
    provider_feature_option_get,
    provider_feature_choice_get,
    provider_feature_enable,
    provider_feature_set_option,
    provider_diagnostic_count,
    provider_diagnostic_get,
    ".snesmod",
    "Quillfen mod package (.snesmod)",
    nullptr,
    provider_feature_resource_count,
    provider_feature_resource_get,
    provider_feature_resource_set_path,
    nullptr,
    nullptr,
    0,
    0,
    nullptr,
    nullptr,
};

}  // namespace

// Hands out the static table itself, not a copy, so every caller shares it and must not free it.
RecompLauncherCModProvider *mod_runtime_launcher_provider() { return &s_provider; }

}  // namespace internal
}  // namespace Quillfen

// Answers the table whether or not the runtime is initialized, unlike the function below.
RecompLauncherCModProvider *snes_mod_runtime_launcher_table_c(void) {
  return Quillfen::internal::mod_runtime_launcher_provider();
}

// Answers null until the runtime is initialized, so callers must test the result. The cast gives
// the fallback the same pointer type as the table.
RecompLauncherCModProvider *snes_mod_runtime_launcher_provider_c(void) {
  return Quillfen::internal::mod_boundary("snes_mod_runtime_launcher_provider_c",
                                          static_cast<RecompLauncherCModProvider *>(nullptr), [] {
                                            return Quillfen::internal::state().initialized
                                                       ? Quillfen::internal::mod_runtime_launcher_provider()
                                                       : nullptr;
                                          });
}
