// FIXME: these pages, cards, modals and netplay actions are not built yet:
// each draws or does nothing.
#include "launcher/launcher_screens.h"

#include <cstdio>
#include <cstring>

#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_chat.h"
#include "launcher/launcher_model.h"

// The room page so far: its chat.
void draw_lobby(LauncherModel *m, const LauncherTheme *th) {
  const RecompLauncherCNetplayCallbacks *cb = m->netplay;
  if (!cb) return;
  const ChatPanelIo io = {cb->user, cb->cb_chat_send, cb->cb_chat_count, cb->cb_chat_get};
  draw_chat_panel(m, th, &io, "lobby_chat", "CHAT", "Say hello \xE2\x80\x94 everyone in the room sees this.",
                  "Message the lobby\xE2\x80\xA6", "Chat is not available in this room.", m->lobby_chat_input,
                  sizeof(m->lobby_chat_input), &m->lobby_chat_serial, &m->lobby_chat_refocus);
}

void np_lobby_snapshot(LauncherModel *, const RecompLauncherCNetplayCallbacks *, LobbySnapshot *out) {
  if (out) memset(out, 0, sizeof(*out));
}
void lobby_pick_game_rom(LauncherModel *) {}
