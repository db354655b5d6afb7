// FIXME: the pages, cards, footer, modals and the mod commit job are not
// built yet: each draws nothing and the job has nothing to commit.
#include "launcher/launcher_screens.h"

#include <cstdio>

#include "launcher/launcher_imgui.h"

void draw_home_page(LauncherModel *, const LauncherTheme *, float) {}
void draw_lobby_browser(LauncherModel *, const LauncherTheme *) {}
void draw_mods_page(LauncherModel *, const LauncherTheme *) {}
void draw_assist_page(LauncherModel *, const LauncherTheme *) {}
void draw_credits_page(LauncherModel *, const LauncherTheme *) {}
void draw_lobby(LauncherModel *, const LauncherTheme *) {}
void draw_netplay_mode_page(LauncherModel *, const LauncherTheme *) {}
void draw_sign_in_page(LauncherModel *, const LauncherTheme *) {}
void draw_footer(LauncherModel *, const LauncherTheme *) {}
void draw_netplay_modals(LauncherModel *, const LauncherTheme *) {}
void draw_moderation_modals(LauncherModel *, const LauncherTheme *) {}

void emoji_display(const char *text, char *out, size_t size) {
  if (out && size) snprintf(out, size, "%s", text ? text : "");
}

void panel_game_draw(LauncherModel *, const LauncherTheme *) {}
void panel_controller_draw(LauncherModel *, const LauncherTheme *) {}
void panel_identity_draw(LauncherModel *, const LauncherTheme *) {}
void panel_save_draw(LauncherModel *, const LauncherTheme *) {}
void panel_tpak_draw(LauncherModel *, const LauncherTheme *) {}
void panel_video_draw(LauncherModel *, const LauncherTheme *) {}
void panel_audio_draw(LauncherModel *, const LauncherTheme *) {}
void panel_input_draw(LauncherModel *, const LauncherTheme *) {}
void panel_system_draw(LauncherModel *, const LauncherTheme *) {}
void panel_solar_draw(LauncherModel *, const LauncherTheme *) {}
void panel_hotkeys_draw(LauncherModel *, const LauncherTheme *) {}
void panel_controller_config_draw(LauncherModel *, const LauncherTheme *) {}
int avail_identity(const LauncherModel *) { return 0; }
int avail_save(const LauncherModel *) { return 0; }
int avail_tpak(const LauncherModel *) { return 0; }
int avail_input(const LauncherModel *) { return 0; }
int avail_system(const LauncherModel *) { return 0; }
int avail_solar(const LauncherModel *) { return 0; }
bool video_card_grows(const LauncherModel *) { return false; }
bool audio_card_grows(const LauncherModel *) { return false; }

int mod_prepare_if_changed(RecompLauncherCModProvider *, int, const char *, char *, size_t) { return 0; }
void mod_commit_launch(LauncherModel *) {}
void mod_commit_start(LauncherCommitJob *job, LauncherModel *) {
  if (job) job->queued = 0;
}
