// The launcher's mods view: the ROM patch card, the mod packages page with
// its load problems and page switch, and the mod features page. Every mod
// operation goes through the model's mod provider table. Drawing thread only.
#pragma once

#include <cstdint>

#include "launcher/launcher_ng_capi.h"
#include "launcher/launcher_theme.h"

struct LauncherModel;

// One row of the features list: the provider's index and a copy of its record.
struct ModFeatureListItem {
  int32_t index;
  RecompLauncherCModFeature feature;
};

// The ROM patch card.
void draw_rom_patch(LauncherModel *m, const LauncherTheme *th);
// The load-problem list, the page switch and the packages page, or the
// features page when the switch selects it.
void draw_mod_packages(LauncherModel *m, const LauncherTheme *th);
// The features page: toolbar, grouped list and the selected feature's pane.
void draw_mod_features(LauncherModel *m, const LauncherTheme *th);
// The state line and the validation findings of one feature.
void draw_mod_feature_diagnostics(const RecompLauncherCModProvider *p, const LauncherTheme *th,
                                  const RecompLauncherCModFeature *feature);
// List order: group, name, package id, feature id, each byte-wise.
bool mod_feature_less(const ModFeatureListItem &a, const ModFeatureListItem &b);
// The package search: an empty search matches; else the search occurs, ASCII
// case folded, in "name id author description".
bool mod_text_matches(const char *search, const RecompLauncherCModPackage *package);
// The provider fills the five feature slots.
bool mod_features_supported(const RecompLauncherCModProvider *p);
