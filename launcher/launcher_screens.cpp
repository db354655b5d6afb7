// FIXME: these pages, cards, modals and netplay actions are not built yet:
// each draws or does nothing.
#include "launcher/launcher_screens.h"

#include <cstdio>
#include <cstring>

#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_chat.h"
#include "launcher/launcher_model.h"

void draw_lobby_browser(LauncherModel *, const LauncherTheme *) {}
void draw_netplay_mode_page(LauncherModel *, const LauncherTheme *) {}
void draw_sign_in_page(LauncherModel *, const LauncherTheme *) {}
void draw_netplay_modals(LauncherModel *, const LauncherTheme *) {}

void np_refresh_lobby_list(LauncherModel *) {}
void np_refresh_host_ip(LauncherModel *) {}
void np_try_launch(LauncherModel *) {}
