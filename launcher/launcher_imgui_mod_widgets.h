// Shared pieces of the mod screens: the mod error rule, the option widgets,
// the author line with its links, and the flows that ask for the files a mod
// feature needs. Drawing thread only.
#pragma once

#include <cstdint>
#include <functional>

#include "launcher/launcher_ng_capi.h"
#include "launcher/launcher_theme.h"

struct LauncherModel;

// Sets the mod status line to the provider's error text, or "The mod
// operation failed." when it has none.
void mod_note_error(LauncherModel *m);
// One feature option: label, widget, tooltip and commit.
void draw_mod_feature_option(LauncherModel *m, const RecompLauncherCModFeature *feature,
                             const RecompLauncherCModOption *option);
// "by: " and the author text, its link names drawn as links.
void draw_linkified_mod_author(const char *author, const RecompLauncherCModAuthorLink *links, int32_t link_count,
                               const LauncherTheme *th);
// Asks for the resource's file or folder and hands it to the provider; then
// calls follow_up (when set) with the path (null on cancel) and whether it
// was accepted.
using ModResourceFollowUp = std::function<void(const char *path, bool accepted)>;
void pick_mod_feature_resource(LauncherModel *m, const char *package_id, const char *feature_id,
                               const RecompLauncherCModResource *resource, ModResourceFollowUp follow_up);
// Asks, one after the other, for every required file of the feature that
// has no path yet, from resource index first on.
void prompt_missing_mod_resources(LauncherModel *m, const char *package_id, const char *feature_id, int32_t first);
