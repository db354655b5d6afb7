// Which mod features and packages the launcher lists. A provider may conceal
// hidden features (its conceal_hidden_features word); a hidden feature is
// otherwise listed only while it is enabled.
#pragma once

#include "launcher/launcher_ng_capi.h"

// The feature is hidden and the provider conceals hidden features.
bool launcher_mod_feature_concealed(const RecompLauncherCModProvider *provider, const RecompLauncherCModFeature *f);
// Not hidden; or hidden, enabled and not concealed. False for no feature.
bool launcher_mod_feature_listed(const RecompLauncherCModProvider *provider, const RecompLauncherCModFeature *f);
// False only when the provider conceals and every feature of the package
// (one at least) is hidden.
bool launcher_mod_package_listed(const RecompLauncherCModProvider *provider, const char *package_id);
// Features that feature_get returns and that are listed.
int launcher_mod_listed_feature_count(const RecompLauncherCModProvider *provider);
