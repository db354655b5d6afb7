// The launcher window's frame drawn without a window: navigation, the
// restore-defaults prompt, the settings note, the room follow and invites.
#include <gtest/gtest.h>

#include <imgui.h>

#include <string>

#include "launcher/launcher_imgui.h"
#include "launcher/launcher_model.h"
#include "launcher_test_util.h"
#include "support/launcher_test_host.h"

namespace {

using launcherhost::FindLabel;
using launcherhost::HasLabel;
using launcherhost::HeadlessFrame;

struct Fixture {
  launcherhost::TestHost host;
  std::unique_ptr<LauncherModel> m = launchertest::NewModel();
  HeadlessFrame frame{1100, 880, launcher_theme_by_name(nullptr)};
  Fixture() {
    launcher_model_init(m.get(), &host.settings, &host.descriptor, nullptr);
    m->settings_rows_supported = 1;
  }
  // Clicks the label drawn in the last frame; false when it was not drawn.
  bool Click(const std::string &label) {
    float x = 0, y = 0;
    if (!FindLabel(label, &x, &y)) return false;
    frame.Click(m.get(), x + 8, y + 8);
    return true;
  }
};

TEST(LauncherFrame, BackLeadsToTheNetplayPageFromSignInAndLobbyElseHome) {
  Fixture f;
  f.host.netplay.in_lobby = 0;
  snprintf(f.m->player_name, sizeof(f.m->player_name), "Ann");
  struct Case {
    int from, to;
  } const kCases[] = {{kLauncherViewSignIn, kLauncherViewNetplayMode},
                      {kLauncherViewLobbyBrowser, kLauncherViewNetplayMode},
                      {kLauncherViewSettings, kLauncherViewHome},
                      {kLauncherViewNetplayMode, kLauncherViewHome},
                      {kLauncherViewMods, kLauncherViewHome}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.from);
    f.m->view = c.from;
    f.frame.Draw(f.m.get());
    ASSERT_TRUE(f.Click("< Back"));
    EXPECT_EQ(f.m->view, c.to);
  }
  // The room has no Back; leaving it returns to the lobby browser.
  f.host.netplay.in_lobby = 1;
  f.frame.Draw(f.m.get());
  EXPECT_EQ(f.m->view, kLauncherViewRoom);
  EXPECT_FALSE(HasLabel("< Back"));
  f.host.netplay.in_lobby = 0;
  f.frame.Draw(f.m.get());
  EXPECT_EQ(f.m->view, kLauncherViewLobbyBrowser);
}

TEST(LauncherFrame, HomeRowOffersSettingsAndModsButtons) {
  Fixture f;
  f.frame.Draw(f.m.get());
  float sx = 0, sy = 0, mx = 0, my = 0;
  ASSERT_TRUE(FindLabel("Settings", &sx, &sy));
  ASSERT_TRUE(FindLabel("Mods", &mx, &my));
  EXPECT_FLOAT_EQ(mx - sx, 116);  // 110 wide, 6 apart
  EXPECT_FLOAT_EQ(mx + 110, 1100 - 24);
  EXPECT_TRUE(HasLabel("Skip launcher on boot"));
  ASSERT_TRUE(f.Click("Mods"));
  EXPECT_EQ(f.m->view, kLauncherViewMods);
}

TEST(LauncherFrame, SettingsPageNotesSavingAndRestoreDefaultsAsks) {
  Fixture f;
  f.m->view = kLauncherViewSettings;
  f.frame.Draw(f.m.get());
  EXPECT_TRUE(HasLabel("Changes are saved when you press Play or close the launcher."));
  EXPECT_FALSE(HasLabel("Restore default settings?"));
  f.m->settings.volume = 10;
  ASSERT_TRUE(f.Click("Restore Defaults"));
  f.frame.Draw(f.m.get());
  EXPECT_TRUE(HasLabel("Restore default settings?"));
  EXPECT_TRUE(HasLabel("This resets display, audio, controller, and launcher choices. Your selected ROM, SRAM, and "
                       "save states are not changed."));
  // The prompt's own button restores.
  std::vector<launcherhost::Label> labels = launcherhost::LastFrameLabels();
  float x = -1, y = -1;
  for (const launcherhost::Label &l : labels)
    if (l.text == "Restore Defaults") x = l.x, y = l.y;  // the last one is the prompt's
  ASSERT_GE(x, 0);
  f.frame.Click(f.m.get(), x + 8, y + 8);
  EXPECT_EQ(f.m->settings.volume, f.host.defaults.volume);
  f.frame.Draw(f.m.get());
  EXPECT_FALSE(HasLabel("Restore default settings?"));
}

// The invite hook of the descriptor: hands out one code.
int g_invites;
int TakeInvite(void *, char *code, size_t size) {
  if (g_invites <= 0) return 0;
  g_invites--;
  snprintf(code, size, "ROOM42");
  return 1;
}

TEST(LauncherFrame, InvitesEndInARoomOrAfterThirtySecondsWithoutTheLobby) {
  struct Case {
    int in_lobby;
    double wait;
    const char *status;
    int view;
  } const kCases[] = {
      {1, 0, "Leave your current room first to join the invite.", kLauncherViewRoom},
      {0, 5, "Joining your friend's room\xE2\x80\xA6", kLauncherViewLobbyBrowser},
      {0, 31, "Could not reach the lobby server to join the invite.", kLauncherViewLobbyBrowser},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.status);
    launcher_ui_clock_set(1000);
    Fixture f;
    f.host.descriptor.external_join_poll = TakeInvite;
    launcher_model_init(f.m.get(), &f.host.settings, &f.host.descriptor, nullptr);
    f.host.netplay.in_lobby = c.in_lobby;
    g_invites = 1;
    f.frame.Draw(f.m.get());
    launcher_ui_clock_set(1000 + c.wait);
    f.frame.Draw(f.m.get());
    EXPECT_STREQ(f.m->netplay_status, c.status);
    EXPECT_EQ(f.m->view, c.view);
    EXPECT_EQ(f.host.netplay.connect_calls, c.in_lobby ? 0 : 1);
    EXPECT_EQ(f.host.netplay.join_calls, 0);
    EXPECT_EQ(f.m->external_join_pending, c.wait > 30 || c.in_lobby ? 0 : 1);
  }
  launcher_ui_clock_set(-1);
}

TEST(LauncherFrame, AConnectedLobbyJoinsTheInvitedRoom) {
  Fixture f;
  f.host.descriptor.external_join_poll = TakeInvite;
  launcher_model_init(f.m.get(), &f.host.settings, &f.host.descriptor, nullptr);
  f.host.netplay.connected = 1;
  {
    // No free guest port: the join is not tried.
    launchertest::HeldPorts held;
    for (int p = 7778; p <= 7809; p++) ASSERT_TRUE(held.Hold(p));
    g_invites = 1;
    f.frame.Draw(f.m.get());
    EXPECT_STREQ(f.m->netplay_status, "No free UDP port near 7778. Try again.");
    EXPECT_EQ(f.m->external_join_pending, 0);
    EXPECT_EQ(f.host.netplay.join_calls, 0);
  }
  g_invites = 1;
  f.frame.Draw(f.m.get());
  EXPECT_EQ(f.host.netplay.join_calls, 1);
  EXPECT_EQ(f.m->netplay_status[0], 0);
}

// Why the last match ended shows on the page it came back to and in the
// room that page follows, and goes when the player leaves that room, when
// the room goes, and when the player joins another room.
TEST(LauncherFrame, TheMatchEndedBannerGoesWithItsPage) {
  const std::string kBanner = "Match ended: The host left.";
  const struct {
    const char *name;
    int start_view, leave;  // leave: 0 stays, 1 Leave Lobby, 2 the room goes, 3 an invite is joined
    bool shown_after;
  } kCases[] = {
      {"the room it came back to", kLauncherViewLobbyBrowser, 0, true},
      {"the player leaves the room", kLauncherViewRoom, 1, false},
      {"the room goes", kLauncherViewRoom, 2, false},
      {"an invite is joined", kLauncherViewLobbyBrowser, 3, false},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.host.descriptor.external_join_poll = TakeInvite;
    launcher_model_init(f.m.get(), &f.host.settings, &f.host.descriptor, nullptr);
    snprintf(f.m->player_name, sizeof(f.m->player_name), "Ann");
    f.m->netplay_mode = 2;
    f.m->view = c.start_view;
    f.host.netplay.in_lobby = c.start_view == kLauncherViewRoom;
    f.host.netplay.connected = 1;
    snprintf(f.m->match_end_reason, sizeof(f.m->match_end_reason), "The host left.");
    g_invites = 0;
    f.frame.Draw(f.m.get());
    f.frame.Draw(f.m.get());
    ASSERT_TRUE(HasLabel(kBanner));
    if (c.leave == 0) f.host.netplay.in_lobby = 1;  // the room opens again
    if (c.leave == 1) {
      ASSERT_TRUE(f.Click("Leave Lobby"));
      f.host.netplay.in_lobby = 0;
    }
    if (c.leave == 2) f.host.netplay.in_lobby = 0;
    if (c.leave == 3) g_invites = 1;
    for (int i = 0; i < 3; i++) f.frame.Draw(f.m.get());
    if (c.leave == 3) EXPECT_EQ(f.host.netplay.join_calls, 1);
    EXPECT_EQ(f.m->view, c.leave == 0 ? kLauncherViewRoom : kLauncherViewLobbyBrowser);
    EXPECT_EQ(HasLabel(kBanner), c.shown_after);
  }
}

}  // namespace

namespace {

// In a window as narrow as the launcher goes, the lobby browser's buttons
// fold into the Actions menu: each of its items opens its dialog.
TEST(LauncherFrame, TheActionsMenuItemsOpenTheirDialogs) {
  const struct {
    int mode;
    const char *item, *dialog_label;
  } kCases[] = {
      {2, "Host Lobby", "Create Lobby"},
      {2, "Network Settings", "Save"},
      {1, "Join Direct", "Host IP"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.item);
    Fixture f;
    f.frame.Resize(640, 880);
    snprintf(f.m->player_name, sizeof(f.m->player_name), "Ann");
    f.host.netplay.in_lobby = 0;
    f.m->view = kLauncherViewLobbyBrowser;
    f.m->netplay_mode = c.mode;
    f.frame.Draw(f.m.get());
    ASSERT_TRUE(f.Click("Actions##np_footer"));
    f.frame.Draw(f.m.get());
    ASSERT_TRUE(f.Click(c.item));
    for (int i = 0; i < 3; i++) f.frame.Draw(f.m.get());
    EXPECT_TRUE(HasLabel(c.dialog_label));
    EXPECT_FALSE(HasLabel("Refresh")) << "the menu is closed";
  }
}

}  // namespace
