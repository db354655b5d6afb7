// Input sources and binding capture: which captures start, where captured
// inputs go, the map-all run, the clamped options and the screens' texts.
#include <gtest/gtest.h>

#include <vector>

#include "launcher_test_util.h"

namespace {

using launchertest::NewModel;
using launchertest::ScopedCwd;
using launchertest::TempDir;

// A model made by initialisation for a console, in an empty folder.
std::unique_ptr<LauncherModel> InitModel(const char *system_name, bool pad_modes = false) {
  // cwd is declared after dir and so destroyed first: the working directory is given back while
  // the folder still exists.
  TempDir dir;
  ScopedCwd cwd(dir.path());
  RecompLauncherCDescriptor d{};
  d.name = "Test Game";
  d.system_name = system_name;
  d.player_count = 8;
  d.pad_mode_offered = d.pad_mode_per_player = pad_modes;
  auto m = NewModel();
  launcher_model_init(m.get(), nullptr, &d, nullptr);
  return m;
}

// A refused button must leave a running hotkey capture alone, so that flag is raised first and is
// expected to survive a refusal and to fall on a start.
TEST(LauncherCapture, WhichCapturesStart) {
  struct Case {
    const char *what;
    const LauncherSystemProfile *profile;
    int button;
    bool starts;
  };
  // The highest button follows the profile: 11 for SNES, 23 for PSX, and 11 again with no profile.
  // The rows sit on both sides of each upper limit, and a negative button is refused too.
  const Case kCases[] = {
      {"snes button 11", &kSystemProfileSnes, 11, true},  {"snes button 12", &kSystemProfileSnes, 12, false},
      {"no profile, 11", nullptr, 11, true},             {"no profile, 12", nullptr, 12, false},
      {"psx button 23", &kSystemProfilePsx, 23, true},   {"psx button 24", &kSystemProfilePsx, 24, false},
      {"negative", &kSystemProfileSnes, -1, false},
  };
  for (const Case &c : kCases) {
    auto m = NewModel();
    m->profile = c.profile;
    m->hotkey_capture_active = m->camera_capture_active = 1;
    launcher_model_begin_capture(m.get(), c.button);
    EXPECT_EQ(m->capture_active, c.starts) << c.what;
    EXPECT_EQ(m->hotkey_capture_active, !c.starts) << c.what << ": a button capture ends a hotkey capture";
    if (c.starts) {
      EXPECT_EQ(m->capture_index, c.button) << c.what;
    }
  }
}

// An out-of-range button has two outcomes in launcher_model_begin_pad_capture. With no capture
// running nothing starts; with one running, that capture keeps its button and changes from key to
// pad. Here 40 is refused as a button, yet button 5 goes on as a pad capture.
TEST(LauncherCapture, PadCaptureWithAnInvalidButtonTurnsTheRunningCapture) {
  auto m = NewModel();
  m->profile = &kSystemProfileSnes;
  launcher_model_begin_pad_capture(m.get(), 40);
  EXPECT_EQ(m->capture_active, 0) << "nothing running, nothing starts";
  launcher_model_begin_capture_slot(m.get(), 5, 1);
  EXPECT_EQ(m->capture_slot, 1);
  EXPECT_EQ(m->capture_pad, 0);
  launcher_model_begin_pad_capture(m.get(), 40);
  EXPECT_EQ(m->capture_active, 1);
  EXPECT_EQ(m->capture_pad, 1);
  EXPECT_EQ(m->capture_index, 5);
  // Stored as a pad input of button 5; a key is no longer taken.
  launcher_model_set_captured_key(m.get(), 27);
  launcher_model_set_captured_pad(m.get(), 3);
  EXPECT_EQ(m->settings.player_keys[0][5], 0);
  EXPECT_EQ(m->settings.player_pad_buttons[0][5], 3);
}

// Key storage checks the button against the player's pad mode. In mode 0 the count is 8, so button
// 7 takes key 107 while button 8 keeps its 0, although the same profile has 12 buttons in mode 1.
TEST(LauncherCapture, CapturedKeyBeyondTheControllerTypeIsDropped) {
  auto m = InitModel("GENESIS", true);
  ASSERT_EQ(m->profile, &kSystemProfileGenesis);
  launcher_model_set_pad_mode(m.get(), 0, 0);  // 3-Button: 8 buttons
  EXPECT_EQ(launcher_model_active_button_count(m.get(), 0), 8);
  for (int button : {7, 8}) {
    launcher_model_begin_capture(m.get(), button);
    launcher_model_set_captured_key(m.get(), 100 + button);
    launcher_model_cancel_capture(m.get());
  }
  EXPECT_EQ(m->settings.player_keys[0][7], 107);
  EXPECT_EQ(m->settings.player_keys[0][8], 0);
  launcher_model_set_pad_mode(m.get(), 0, 1);
  EXPECT_EQ(launcher_model_active_button_count(m.get(), 0), 12);
}

// A map-all run is a loop between caller and model: the model names a button in capture_index, the
// caller stores an input, then launcher_model_map_all_advance moves to the next button. Storing
// alone does not move on, or the visited list would skip entries.
TEST(LauncherCapture, MapAllVisitsThePsxOrderThenEnds) {
  auto m = InitModel("PLAYSTATION");
  ASSERT_EQ(m->profile, &kSystemProfilePsx);
  m->settings.player_source[0] = 1;
  launcher_model_begin_map_all(m.get());
  std::vector<int> visited;
  for (int step = 0; step < 24; step++) {
    ASSERT_EQ(m->capture_active, 1) << step;
    EXPECT_EQ(m->capture_pad, 0) << step;
    visited.push_back(m->capture_index);
    launcher_model_set_captured_key(m.get(), 200 + step);
    launcher_model_map_all_advance(m.get());
  }
  EXPECT_EQ(visited, (std::vector<int>{0, 1, 2, 3, 16, 17, 18, 19, 6, 5, 7, 4,
                                       20, 21, 22, 23, 8, 9, 10, 11, 14, 15, 12, 13}));
  // Keys are 200 plus the step, which ties a binding to its place in the order: step 4 visits
  // button 16 and stores 204, and the last step, 23, visits button 13 and stores 223.
  EXPECT_EQ(m->settings.player_keys[0][16], 204);
  EXPECT_EQ(m->settings.player_keys[0][13], 223);
  // The sum is a short way to require that the end of the run resets all five fields; a leftover
  // step or pad flag could carry over into a later capture.
  EXPECT_EQ(m->map_all_active + m->map_all_pad + m->map_all_step + m->capture_active + m->capture_pad, 0);

  // Only the PSX profile runs it.
  auto snes = InitModel("SUPER NINTENDO");
  launcher_model_begin_map_all(snes.get());
  EXPECT_EQ(snes->map_all_active, 0);
}

TEST(LauncherCapture, MapAllOnAGamepadCapturesPadInputs) {
  auto m = InitModel("PLAYSTATION");
  m->config_player = 1;
  launcher_model_set_source(m.get(), 1, 2, 4, "Pad", "030000005e040000");
  launcher_model_begin_map_all(m.get());
  // Advancing with no input given skips button 0, so the pad input 9 below belongs to button 1. It
  // lands under player index 1 because config_player was set to that.
  launcher_model_map_all_advance(m.get());
  EXPECT_EQ(m->capture_index, 1);
  EXPECT_EQ(m->capture_pad, 1);
  EXPECT_EQ(m->map_all_pad, 1);
  launcher_model_set_captured_pad(m.get(), 9);
  EXPECT_EQ(m->settings.player_pad_buttons[1][1], 9);
}

TEST(LauncherCapture, SourcesAndTheirLabels) {
  auto m = NewModel();
  m->profile = &kSystemProfileSnes;
  m->mouse_offered = 1;
  // Player index 9 is held to 7, the last one. The instance is stored plus one, 5 as 6, which
  // leaves 0 free to mean no pad, as the switch to source 1 further down shows.
  launcher_model_set_source(m.get(), 9, 2, 5, nullptr, nullptr);
  EXPECT_EQ(m->settings.player_source[7], 2) << "player 9 is player 8";
  EXPECT_STREQ(m->player_pad_name[7], "Gamepad");
  EXPECT_STREQ(m->settings.player_pad_guid[7], "");
  EXPECT_EQ(m->settings.player_pad_instance1[7], 6);
  EXPECT_STREQ(launcher_model_player_src_label(m.get(), 7), "Gamepad");
  // The label prefers a telling name: the generic "Gamepad" gives way to the GUID when there is
  // one, while "Arcade Stick" is shown as it is.
  launcher_model_set_source(m.get(), 7, 2, 5, "Gamepad", "0300abcd");
  EXPECT_STREQ(launcher_model_player_src_label(m.get(), 7), "0300abcd");
  launcher_model_set_source(m.get(), 7, 2, 5, "Arcade Stick", "0300abcd");
  EXPECT_STREQ(launcher_model_player_src_label(m.get(), 7), "Arcade Stick");
  launcher_model_set_source(m.get(), 7, 1, 5, "Arcade Stick", "0300abcd");
  EXPECT_EQ(m->settings.player_pad_instance1[7], 0);
  EXPECT_STREQ(m->settings.player_pad_guid[7], "");
  launcher_model_set_mouse_source(m.get(), 1);
  EXPECT_STREQ(launcher_model_player_src_label(m.get(), 0), "Keyboard + Mouse");
  launcher_model_cycle_player_src(m.get(), 0);
  EXPECT_STREQ(launcher_model_player_src_label(m.get(), 0), "Gamepad");
  launcher_model_cycle_player_src(m.get(), 0);
  EXPECT_STREQ(launcher_model_player_src_label(m.get(), 0), "None");
}

TEST(LauncherCapture, ClampedOptions) {
  auto m = NewModel();
  launcher_model_set_mouse_sensitivity(m.get(), 0.0f);
  EXPECT_FLOAT_EQ(m->settings.mouse_sensitivity, 0.01f);
  launcher_model_set_mouse_sensitivity(m.get(), 1.0f);
  EXPECT_FLOAT_EQ(m->settings.mouse_sensitivity, 0.5f);
  launcher_model_set_gyro_sensitivity(m.get(), 10.0f);
  EXPECT_FLOAT_EQ(m->settings.gyro_sensitivity, 0.0f) << "gyro not offered";
  m->gyro_offered = 1;
  launcher_model_set_gyro_sensitivity(m.get(), 10.0f);
  EXPECT_FLOAT_EQ(m->settings.gyro_sensitivity, 4.0f);
  launcher_model_set_deadzone(m.get(), 3, 140);
  EXPECT_EQ(m->settings.player_deadzone[3], 100);
  // The delta works on the stored, already clamped value: 100 - 130 is -30, held at 0. Had 140
  // been kept, the result would be 10.
  launcher_model_deadzone_delta(m.get(), 3, -130);
  EXPECT_EQ(m->settings.player_deadzone[3], 0);
  launcher_model_set_mouse_bind(m.get(), 2, -7);
  EXPECT_EQ(m->settings.mouse_binds[2], -1);
}

TEST(LauncherCapture, AssistPadCodes) {
  auto m = NewModel();
  m->assist_player = 0;
  EXPECT_EQ(launcher_model_assist_pad_button_capture_binding(m.get(), 0, 3), 1008);
  EXPECT_EQ(launcher_model_assist_pad_button_capture_binding(m.get(), 1, 3), 4);
  EXPECT_EQ(launcher_model_assist_pad_button_capture_binding(m.get(), 0, 32), 0);
}

TEST(LauncherCapture, RelayErrorTexts) {
  struct Case {
    const char *code;
    int flag;
    const char *starts;  // null: no text
  };
  // For relay_unavailable the flag picks the wording, and 0x100 must read like 0: being nonzero is
  // not enough. Unknown, empty and null codes give null, which a caller has to check before
  // showing the text.
  const Case kCases[] = {
      {"ice_not_connected", 0, "Couldn't start: not every player"},
      {"host_relay_unproven", 0, "Couldn't start through the host: a guest hasn't proven"},
      {"host_relay_spectators", 1, "A match carried by the host can't include spectators."},
      {"relay_unavailable", 0, "Couldn't start through the host. A guest can't reach your port"},
      {"relay_unavailable", 0x100, "Couldn't start through the host. A guest can't reach your port"},
      {"relay_unavailable", 1, "Couldn't start through the host. A guest has no connection to you yet."},
      {"relay_gone", 0, nullptr},
      {"", 0, nullptr},
      {nullptr, 0, nullptr},
  };
  for (const Case &c : kCases) {
    const char *text = launcher_model_relay_error_text(c.code, c.flag);
    if (!c.starts) {
      EXPECT_EQ(text, nullptr) << (c.code ? c.code : "(null)");
      continue;
    }
    ASSERT_NE(text, nullptr) << c.code;
    EXPECT_EQ(std::string(text).rfind(c.starts, 0), 0u) << c.code << " " << c.flag << ": " << text;
  }
}

TEST(LauncherCapture, HotkeyAndCameraCapturesExcludeButtonCaptures) {
  auto m = NewModel();
  m->profile = &kSystemProfileSnes;
  launcher_model_begin_capture(m.get(), 2);
  launcher_model_begin_hk_capture(m.get(), 17);
  EXPECT_EQ(m->capture_active, 0);
  EXPECT_EQ(m->hotkey_capture_index, 17);
  launcher_model_begin_camera_capture(m.get(), 11);
  EXPECT_EQ(m->hotkey_capture_active, 0);
  EXPECT_EQ(m->camera_capture_active, 1);
  // 18 is refused where 17 was taken, so hotkey indices end at 17. The camera capture had already
  // lowered the flag, and it stays down.
  launcher_model_begin_hk_capture(m.get(), 18);
  EXPECT_EQ(m->hotkey_capture_active, 0);
  EXPECT_STREQ(launcher_hotkey_name(17), "Fast-forward toggle");
  EXPECT_STREQ(launcher_button_name(12), "?");
  EXPECT_EQ(lps_streq_ci("Super Nintendo", "SUPER NINTENDO"), 1);
  EXPECT_EQ(lps_streq_ci("SNES", "SNES "), 0);
}

}  // namespace
