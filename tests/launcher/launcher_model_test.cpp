// The launcher model: initialisation from descriptor and settings cases, the
// system profiles, netplay seeds and the view switch.
#include "launcher/launcher_model.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "launcher_test_util.h"

namespace {

using launchertest::NewModel;
using launchertest::ScopedCwd;
using launchertest::ScopedEnv;
using launchertest::TempDir;

// Each case starts from a zeroed descriptor with system_name "SUPER NINTENDO"
// and zeroed settings with rewind depth 100 and interval 4.
struct InitCase {
  const char *what;
  bool null_descriptor;
  const char *system_name;
  int player_count;
  bool renderer_offered;
  int rewind_depth, rewind_interval;
  // Expected.
  const LauncherSystemProfile *profile;
  int players;
  const char *game_name;
  int depth, interval;
};

TEST(LauncherModelInit, DescriptorAndSettingsCases) {
  TempDir dir;
  ScopedCwd cwd(dir.path());  // no sidecar files around
  ScopedEnv appimage("APPIMAGE", (dir / "Game.AppImage").c_str());
  const InitCase kCases[] = {
      {"0 players", false, "SUPER NINTENDO", 0, false, 100, 4, &kSystemProfileSnes, 2, "Test Game", 100, 4},
      {"9 players", false, "SUPER NINTENDO", 9, false, 100, 4, &kSystemProfileSnes, 8, "Test Game", 100, 4},
      {"5 players", false, "SUPER NINTENDO", 5, false, 100, 4, &kSystemProfileSnes, 5, "Test Game", 100, 4},
      {"N64 limit", false, "NINTENDO 64", 6, false, 100, 4, &kSystemProfileN64, 4, "Test Game", 100, 4},
      {"GBA limit 1", false, "GAME BOY ADVANCE", 0, false, 100, 4, &kSystemProfileGba, 1, "Test Game", 100, 4},
      {"lower case", false, "super nintendo", 2, true, 100, 4, &kSystemProfileSnes, 2, "Test Game", 100, 4},
      {"unknown, flags", false, "SUPER FAMICOM", 2, true, 100, 4, &kSystemProfilePsx, 2, "Test Game", 100, 4},
      {"unknown, no flags", false, "SUPER FAMICOM", 2, false, 100, 4, &kSystemProfileSnes, 2, "Test Game", 100, 4},
      {"empty name, flags", false, "", 2, true, 100, 4, &kSystemProfilePsx, 2, "Test Game", 100, 4},
      {"null descriptor", true, nullptr, 0, false, 100, 4, &kSystemProfileSnes, 2, "Unknown Game", 100, 4},
      {"depth 60", false, "SUPER NINTENDO", 2, false, 60, 4, &kSystemProfileSnes, 2, "Test Game", 50, 4},
      {"interval 30 kept", false, "SUPER NINTENDO", 2, false, 100, 30, &kSystemProfileSnes, 2, "Test Game", 100, 30},
      {"interval 31", false, "SUPER NINTENDO", 2, false, 200, 31, &kSystemProfileSnes, 2, "Test Game", 200, 15},
  };
  for (const InitCase &c : kCases) {
    RecompLauncherCDescriptor d{};
    d.name = "Test Game";
    d.system_name = c.system_name;
    d.player_count = c.player_count;
    d.renderer_offered = c.renderer_offered;
    RecompLauncherCSettings s{};
    s.rewind_depth = c.rewind_depth;
    s.rewind_interval = c.rewind_interval;
    auto m = NewModel();
    launcher_model_init(m.get(), &s, c.null_descriptor ? nullptr : &d, nullptr);
    EXPECT_EQ(m->profile, c.profile) << c.what << ": got " << (m->profile ? m->profile->id : "null");
    EXPECT_EQ(m->player_count, c.players) << c.what;
    EXPECT_STREQ(m->game_name, c.game_name) << c.what;
    EXPECT_EQ(m->settings.rewind_depth, c.depth) << c.what;
    EXPECT_EQ(m->settings.rewind_interval, c.interval) << c.what;
    EXPECT_STREQ(m->media_word, "ROM") << c.what;
    EXPECT_EQ(m->view, kLauncherViewHome) << c.what;
    EXPECT_EQ(m->job_progress, -1.0f) << c.what;
    EXPECT_FALSE(m->rom_chosen) << c.what;
    EXPECT_STREQ(m->rom_size_text, "--") << c.what;
  }
}

TEST(LauncherModelInit, NullSettingsAndDefaultLabels) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedEnv appimage("APPIMAGE", (dir / "Game.AppImage").c_str());
  RecompLauncherCDescriptor d{};
  d.system_name = "SUPER NINTENDO";
  auto m = NewModel();
  launcher_model_init(m.get(), nullptr, &d, "");
  EXPECT_STREQ(m->game_name, "Unknown Game");
  EXPECT_STREQ(m->region_label, "");
  const char *const kKeys[12] = {"Up", "Down", "Left", "Right", "X", "Z", "S", "A", "D", "C", "Enter", "RShift"};
  for (int i = 0; i < 12; i++) {
    EXPECT_STREQ(m->key_labels[0][i], kKeys[i]) << i;
    EXPECT_STREQ(m->key_labels[1][i], "(unbound)") << i;
    EXPECT_STREQ(m->pad_labels[0][i], "(unbound)") << i;
    EXPECT_STREQ(m->pad_labels[1][i], "(unbound)") << i;
  }
  EXPECT_STREQ(m->key_labels[0][12], "");
  for (int i = 0; i < 18; i++) EXPECT_STREQ(m->hotkey_labels[i], "") << i;
  EXPECT_EQ(m->settings.rewind_depth, 50);
  EXPECT_EQ(m->settings.rewind_interval, 15);
}

TEST(LauncherProfiles, SnesIsLiveAndTheOthersKeepTheirShape) {
  const LauncherSystemProfile &snes = kSystemProfileSnes;
  EXPECT_STREQ(snes.id, "snes");
  EXPECT_STREQ(snes.system_name, "SUPER NINTENDO");
  ASSERT_EQ(snes.button_count, 12);
  const char *const kSnesLabels[12] = {"Up", "Down", "Left", "Right", "A", "B", "X", "Y", "L", "R", "Start", "Select"};
  for (int i = 0; i < 12; i++) {
    EXPECT_STREQ(snes.pad_buttons[i].label, kSnesLabels[i]);
    EXPECT_EQ(snes.pad_buttons[i].id, i);
    EXPECT_EQ(snes.gamepad_bind_order[i], i);
  }
  EXPECT_EQ(snes.bind_grid_columns * snes.bind_grid_rows, snes.button_count);
  // The hotkey panel offers 13: not the solar ones (11..13) nor the launcher's (16).
  EXPECT_EQ(std::popcount(snes.hotkey_mask), 13);
  for (int bit : {11, 12, 13, 16}) EXPECT_FALSE(snes.hotkey_mask & (1u << bit)) << bit;
  EXPECT_STREQ(snes.rom_filter_label, "SNES ROM (.sfc .smc .fig .swc)");
  ASSERT_EQ(snes.rom_pattern_count, 4);
  EXPECT_STREQ(snes.rom_patterns[3], "*.swc");

  const LauncherSystemProfile *const kAll[] = {
      &kSystemProfileSnes,    &kSystemProfilePsx, &kSystemProfileN64, &kSystemProfileGenesis,
      &kSystemProfileGba,     &kSystemProfileNes, &kSystemProfileGbc, &kSystemProfileGb,
      &kSystemProfileNds,     &kSystemProfile_smsgg, &kSystemProfile_vb,
  };
  for (const LauncherSystemProfile *p : kAll) {
    SCOPED_TRACE(p->id);
    ASSERT_TRUE(p->pad_buttons);
    ASSERT_LE(p->button_count, 24);
    for (int i = 0; i < p->button_count; i++) EXPECT_EQ(p->pad_buttons[i].id, i);
    if (p->gamepad_bind_order) {
      std::vector<bool> seen(p->button_count);
      for (int i = 0; i < p->button_count; i++) seen.at(p->gamepad_bind_order[i]) = true;
      for (int i = 0; i < p->button_count; i++) EXPECT_TRUE(seen[i]) << "order misses " << i;
    }
    ASSERT_TRUE(p->panels_controller);
    EXPECT_STREQ(p->panels_controller[0], "controller_config");
    EXPECT_EQ(p->panels_controller[1], nullptr);
    ASSERT_TRUE(p->panels_dashboard);
    EXPECT_STREQ(p->panels_dashboard[0], "game");
    EXPECT_STREQ(p->panels_dashboard[1], "controller");
  }
  EXPECT_EQ(kSystemProfilePsx.gamepad_bind_order[4], 16);
  EXPECT_EQ(kSystemProfileN64.gamepad_bind_order[0], 4);
  EXPECT_STREQ(kSystemProfilePsx.media_word, "Disc");
  EXPECT_TRUE(kSystemProfilePsx.disc_media);
  EXPECT_STREQ(kSystemProfileGenesis.pad_modes[1].label, "6-Button");
  EXPECT_EQ(kSystemProfileGenesis.pad_modes[0].buttons, 8u);
  EXPECT_STREQ(kSystemProfileGb.screen_kinds[6], "Super Game Boy (No Border)");
  EXPECT_STREQ(kSystemProfileGb.pad_image, "pad_gb.tga");
  EXPECT_STREQ(kSystemProfileNes.renderer_labels[0], "Accelerated");
  EXPECT_EQ(kSystemProfile_vb.hotkey_mask, 0x7FFu);
}

// A netplay table that answers from fixed values and counts activity calls.
struct FakeNetplay {
  static inline std::vector<int> activity;
  static inline int in_lobby = 0;
  static const char *Name(void *) { return "Ana"; }
  static const char *Url(void *) { return "wss://lobby.example/ws"; }
  static int32_t MaxSlots(void *, int32_t lan) { return lan ? 2 : 5; }
  static int32_t Rollback(void *, int32_t) { return 0; }
  static int32_t InLobby(void *) { return in_lobby; }
  static int32_t RollbackGet(void *) { return 1; }
  static int32_t DelayGet(void *) { return 1; }
  static void Activity(int active) { activity.push_back(active); }
  static RecompLauncherCNetplayCallbacks Table() {
    RecompLauncherCNetplayCallbacks t{};
    t.cb_player_name = Name;
    t.cb_default_url = Url;
    t.cb_create_max_slots = MaxSlots;
    t.cb_create_default_rollback = Rollback;
    t.cb_in_lobby = InLobby;
    t.cb_rollback_get = RollbackGet;
    t.cb_input_delay_get = DelayGet;
    return t;
  }
};

TEST(LauncherModelInit, NetplaySeedsAndResume) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedEnv appimage("APPIMAGE", (dir / "Game.AppImage").c_str());
  const RecompLauncherCNetplayCallbacks table = FakeNetplay::Table();
  RecompLauncherCDescriptor d{};
  d.system_name = "SUPER NINTENDO";
  d.netplay_offered = 1;
  d.netplay = &table;
  d.netplay_activity_cb = FakeNetplay::Activity;
  RecompLauncherCSettings s{};
  s.netplay_launch.valid = 1;
  s.netplay_launch.session_id = 77;

  FakeNetplay::activity.clear();
  auto m = NewModel();
  launcher_model_init(m.get(), &s, &d, nullptr);
  EXPECT_STREQ(m->settings.player_name, "Ana");
  EXPECT_STREQ(m->lobby_title, "Ana's Lobby");
  EXPECT_STREQ(m->netplay_server_url, "wss://lobby.example/ws");
  EXPECT_EQ(m->room_size, 5);
  EXPECT_EQ(m->rollback_enabled, 0);
  EXPECT_EQ(m->input_delay, 6);
  EXPECT_STREQ(m->host_port, "7777");
  EXPECT_STREQ(m->direct_address, "127.0.0.1");
  EXPECT_EQ(m->netplay_selection, -1);
  EXPECT_EQ(m->settings.netplay_launch.valid, 0);
  EXPECT_EQ(m->settings.netplay_launch.session_id, 0u);
  EXPECT_TRUE(FakeNetplay::activity.empty());

  // Resuming inside a lobby opens the browser, joins the given code and
  // takes the room's settings.
  d.netplay_resume = 1;
  d.join_code = "ABCD12";
  FakeNetplay::in_lobby = 1;
  launcher_model_init(m.get(), &s, &d, nullptr);
  FakeNetplay::in_lobby = 0;
  EXPECT_EQ(m->view, kLauncherViewLobbyBrowser);
  EXPECT_EQ(m->netplay_entered, 1);
  EXPECT_EQ(m->netplay_auto_join, 1);
  EXPECT_STREQ(m->join_code, "ABCD12");
  EXPECT_EQ(m->rollback_enabled, 1);
  EXPECT_EQ(m->input_delay, 6);  // 1 is below 2
  EXPECT_EQ(FakeNetplay::activity, std::vector<int>{1});
}

TEST(LauncherModelView, SetViewAndTheActivityCallback) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedEnv appimage("APPIMAGE", (dir / "Game.AppImage").c_str());
  const RecompLauncherCNetplayCallbacks table{};
  RecompLauncherCDescriptor d{};
  d.system_name = "SUPER NINTENDO";
  d.netplay_offered = 1;
  d.netplay = &table;
  d.netplay_activity_cb = FakeNetplay::Activity;
  auto m = NewModel();
  launcher_model_init(m.get(), nullptr, &d, nullptr);
  FakeNetplay::activity.clear();

  const struct {
    int view;
    int expect_view;
    std::vector<int> calls;  // activity calls so far
  } kSteps[] = {
      {10, 0, {}},        // out of range: nothing changes
      {-1, 0, {}},
      {1, 1, {}},
      {3, 3, {1}},        // entering the lobby browser
      {7, 7, {1}},        // already active
      {0, 0, {1, 0}},     // home again
      {9, 9, {1, 0, 1}},
      {10, 9, {1, 0, 1}},
  };
  for (const auto &step : kSteps) {
    launcher_model_set_view(m.get(), step.view);
    EXPECT_EQ(m->view, step.expect_view) << "view " << step.view;
    EXPECT_EQ(FakeNetplay::activity, step.calls) << "view " << step.view;
  }

  // Leaving the lobby browser clears the entered mark.
  launcher_model_set_view(m.get(), 3);
  m->netplay_entered = 1;
  launcher_model_set_view(m.get(), 7);
  EXPECT_EQ(m->netplay_entered, 0);

  // Without netplay offered nothing is told.
  d.netplay_offered = 0;
  launcher_model_init(m.get(), nullptr, &d, nullptr);
  FakeNetplay::activity.clear();
  launcher_model_set_view(m.get(), 3);
  launcher_model_set_view(m.get(), 0);
  EXPECT_TRUE(FakeNetplay::activity.empty());

  launcher_model_open_config(m.get(), 12);
  EXPECT_EQ(m->config_player, 7);
  EXPECT_EQ(m->view, kLauncherViewController);
}

}  // namespace
