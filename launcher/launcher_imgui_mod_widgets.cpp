#include "launcher/launcher_imgui_mod_widgets.h"

#include <imgui.h>

#include <cstdio>

#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_model.h"

void mod_note_error(LauncherModel *m) {
  if (!m) return;
  const RecompLauncherCModProvider *p = m->mod_provider;
  const char *text = p && p->error ? p->error(p->user_data) : nullptr;
  snprintf(m->mod_status, sizeof(m->mod_status), "%s", text && *text ? text : "The mod operation failed.");
}

// FIXME: the option widgets, the author links and the file flows are not
// built yet: an option shows its value, the author shows as plain text, and
// no file is asked for.
void draw_mod_feature_option(LauncherModel *, const RecompLauncherCModFeature *, const RecompLauncherCModOption *o) {
  if (o) ImGui::TextDisabled("%s: %s", o->label, o->value);
}

void draw_linkified_mod_author(const char *author, const RecompLauncherCModAuthorLink *, int32_t,
                               const LauncherTheme *th) {
  if (!author || !*author || !th) return;
  ImGui::TextColored(launcher_imgui_color(th->text_muted), "by: %s", author);
}

void pick_mod_feature_resource(LauncherModel *, const char *, const char *, const RecompLauncherCModResource *,
                               ModResourceFollowUp) {}

void prompt_missing_mod_resources(LauncherModel *, const char *, const char *, int32_t) {}
