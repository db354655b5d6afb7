// Shared pieces of the mod screens: the mod error rule, the option widgets,
// the author line with its links, and the flows that ask for the files a mod
// feature needs. Drawing thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "launcher/launcher_ng_capi.h"
#include "launcher/launcher_theme.h"

struct LauncherModel;

// Sets the mod status line to the provider's error text, or "The mod
// operation failed." when it has none.
void mod_note_error(LauncherModel *m);
// Checks the BIOS again when the system uses one and can check it (an
// option may change which one the game needs).
void mod_refresh_bios(LauncherModel *m);
// One feature option: label, widget, tooltip and commit.
void draw_mod_feature_option(LauncherModel *m, const RecompLauncherCModFeature *feature,
                             const RecompLauncherCModOption *option);
// A text option's field: the option's value while idle, the player's text
// while edited; true (with the text in value) when the field is left
// after an edit.
bool draw_mod_text_option(const RecompLauncherCModOption *option, char *value, size_t size);
// An integer option's field with - and + buttons; true (with the value
// clamped to the option's range and snapped down to its step grid, in
// decimal) when the field is left after an edit or a button changed it.
bool draw_mod_integer_option(const RecompLauncherCModOption *option, char *value, size_t size);
// The author text cut into plain runs (link -1) and the links' names (the
// index of the link), in text order.
struct ModAuthorPart {
  std::string text;
  int link;
};
std::vector<ModAuthorPart> mod_author_parts(const char *author, const RecompLauncherCModAuthorLink *links,
                                            int32_t link_count);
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
