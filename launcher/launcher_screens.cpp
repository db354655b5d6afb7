// FIXME: these pages, cards, modals and netplay actions are not built yet:
// each draws or does nothing.
#include "launcher/launcher_screens.h"

#include <cstdio>
#include <cstring>

#include "launcher/launcher_imgui.h"

void draw_lobby_browser(LauncherModel *, const LauncherTheme *) {}
void draw_lobby(LauncherModel *, const LauncherTheme *) {}
void draw_netplay_mode_page(LauncherModel *, const LauncherTheme *) {}
void draw_sign_in_page(LauncherModel *, const LauncherTheme *) {}
void draw_netplay_modals(LauncherModel *, const LauncherTheme *) {}
void draw_moderation_modals(LauncherModel *, const LauncherTheme *) {}

void emoji_display(const char *text, char *out, size_t size) {
  if (out && size) snprintf(out, size, "%s", text ? text : "");
}

void np_lobby_snapshot(LauncherModel *, const RecompLauncherCNetplayCallbacks *, LobbySnapshot *out) {
  if (out) memset(out, 0, sizeof(*out));
}
void np_refresh_lobby_list(LauncherModel *) {}
void np_refresh_host_ip(LauncherModel *) {}
void np_try_launch(LauncherModel *) {}
void lobby_pick_game_rom(LauncherModel *) {}
