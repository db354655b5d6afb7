// Fixed-size package rows for the netplay host layer: the packages of the
// current plan with the features that take part in the netplay comparison,
// and every installed package version.
#include "mods/mod_runtime_internal.h"

using namespace Quillfen::internal;

namespace {

// A zeroed row, or false when the id or version does not fit whole; a name
// that does not fit whole stays empty.
bool s_row(SnesModRow &row, const Package &package, const std::string &version) {
  row = SnesModRow{};
  if (package.id.size() >= sizeof(row.id) || version.size() >= sizeof(row.version)) return false;
  copy_field(row.id, package.id);
  copy_field(row.version, version);
  const std::string &name = package.name.empty() ? package.id : package.name;
  if (name.size() < sizeof(row.name)) copy_field(row.name, name);
  return true;
}

}  // namespace

int snes_mod_runtime_plan_rows_c(SnesModRow *rows, int32_t capacity) {
  return mod_boundary("snes_mod_runtime_plan_rows_c", 0, [&] {
    if (!rows || capacity <= 0 || !state().initialized) return 0;
    int count = 0;
    for (const Package *package : selection_packages()) {
      if (count >= capacity) break;
      std::string detail;
      for (const Feature *feature : compared_features(*package)) detail += (detail.empty() ? "" : ",") + feature->id;
      if (detail.empty()) continue;
      SnesModRow row;
      if (!s_row(row, *package, package_selection(*package).version)) continue;
      copy_field(row.detail, detail);
      rows[count++] = row;
    }
    return count;
  });
}

int snes_mod_runtime_installed_rows_c(SnesModRow *rows, int32_t capacity) {
  return mod_boundary("snes_mod_runtime_installed_rows_c", 0, [&] {
    if (!rows || capacity <= 0 || !state().initialized) return 0;
    int count = 0;
    for (const auto &[id, versions] : state().catalog) {
      for (const auto &[version, package] : versions) {
        if (count >= capacity) return count;
        if (package.builtin) continue;
        SnesModRow row;
        if (s_row(row, package, version)) rows[count++] = row;
      }
    }
    return count;
  });
}
