/*
 * Decides which mod entries are shown from a feature's hidden flag and the provider's
 * conceal_hidden_features word. The feature tests judge one record, while the package test and the
 * count walk the provider's features by index, each fetched into a freshly zeroed record.
 */
#include "launcher/launcher_mod_visibility.h"

#include <cstring>

static bool s_conceals(const RecompLauncherCModProvider *p) { return p && p->conceal_hidden_features != 0; }

bool launcher_mod_feature_concealed(const RecompLauncherCModProvider *provider, const RecompLauncherCModFeature *f) {
  return provider && f && f->hidden && s_conceals(provider);
}

bool launcher_mod_feature_listed(const RecompLauncherCModProvider *provider, const RecompLauncherCModFeature *f) {
  if (!f) return false;
  if (!f->hidden) return true;
  return !s_conceals(provider) && f->enabled != 0;
}

bool launcher_mod_package_listed(const RecompLauncherCModProvider *provider, const char *package_id) {
  if (!provider || !provider->feature_count || !provider->feature_get || !package_id || !s_conceals(provider))
    return true;
  const int count = provider->feature_count(provider->user_data);
  bool any = false;
  for (int i = 0; i < count; i++) {
    RecompLauncherCModFeature f;
    memset(&f, 0, sizeof(f));
    if (!provider->feature_get(provider->user_data, i, &f)) continue;
    if (strcmp(f.package_id, package_id) != 0) continue;
    // One visible feature settles it, so the walk stops early.
    if (!f.hidden) return true;
    any = true;
  }
  // A package for which no feature was found stays listed; one with two features, both hidden,
  // does not.
  return !any;
}

int launcher_mod_listed_feature_count(const RecompLauncherCModProvider *provider) {
  if (!provider || !provider->feature_count || !provider->feature_get) return 0;
  const int count = provider->feature_count(provider->user_data);
  int listed = 0;
  for (int i = 0; i < count; i++) {
    RecompLauncherCModFeature f;
    memset(&f, 0, sizeof(f));
    if (provider->feature_get(provider->user_data, i, &f) && launcher_mod_feature_listed(provider, &f)) listed++;
  }
  return listed;
}
