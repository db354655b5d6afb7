// The binding facade under the other consoles' profiles: which store each
// operation reaches, the labels it fills, pad profiles per GUID, and that
// under the SNES profile none of those stores opens or writes a file.
#include <gtest/gtest.h>

#include <string>

#include "launcher/launcher_binds.h"
#include "launcher/launcher_input.h"
#include "launcher/n64_binds.h"
#include "launcher/nes_binds.h"
#include "launcher/psx_pad_binds.h"
#include "launcher_test_util.h"

namespace {

using launchertest::Exists;
using launchertest::NewModel;
using launchertest::ReadFile;
using launchertest::ScopedCwd;
using launchertest::TempDir;
using launchertest::WriteFile;

// A model of profile bound to dir/<file> as its keybinds path.
struct Bound {
  TempDir dir;
  ScopedCwd cwd{dir.path()};
  std::string keys;
  std::unique_ptr<LauncherModel> m = NewModel();

  Bound(const LauncherSystemProfile &profile, const char *file, const char *text = nullptr) : keys(dir / file) {
    if (text) WriteFile(keys, text);
    m->profile = &profile;
    m->player_count = 8;
    launcher_binds_load(m.get(), (dir / "config.ini").c_str(), keys.c_str());
  }
  std::string Pads() const { return dir / "input.ini"; }
};

LauncherGamepadInfo Pad(uint32_t id, const char *name, const char *guid) {
  LauncherGamepadInfo row{};
  row.instance_id = id;
  snprintf(row.name, sizeof(row.name), "%s", name);
  snprintf(row.guid, sizeof(row.guid), "%s", guid);
  return row;
}

TEST(OtherBindsFacade, PsxKeysTakeTwoSlotsAndPadsNeedAGuid) {
  Bound b(kSystemProfilePsx, "keybinds.ini");
  LauncherModel &m = *b.m;
  EXPECT_STREQ(m.key_labels[0][6], "X");
  EXPECT_STREQ(m.key_labels_alt[0][6], "(unbound)");
  EXPECT_STREQ(m.pad_labels[0][6], "a");
  launcher_binds_set_button(&m, 2, 6, 44);
  launcher_binds_set_button_slot(&m, 2, 6, 1, 514);
  EXPECT_STREQ(m.key_labels[1][6], "Space");
  EXPECT_STREQ(m.key_labels_alt[1][6], "Mouse2");
  EXPECT_NE(ReadFile(b.keys).find("[player2]\n"), std::string::npos);
  EXPECT_NE(ReadFile(b.keys).find("cross     = Space, Mouse2\n"), std::string::npos);
  launcher_binds_set_button_slot(&m, 2, 24, 0, 4);  // out of range
  launcher_binds_set_button_slot(&m, 2, 6, 2, 4);

  launcher_binds_set_pad_button(&m, 1, 6, 1, 1, 0);  // no GUID: nothing
  EXPECT_STREQ(m.pad_labels[0][6], "a");
  launcher_model_set_source(&m, 0, 2, 4, "Arcade Stick", "0300aaaa11112222");
  launcher_binds_set_pad_button(&m, 1, 6, 1, 1, 0);
  EXPECT_STREQ(m.pad_labels[0][6], "b");
  char name[64];
  rui_psx_pad_binds_name(b.Pads().c_str(), "0300aaaa11112222", name, sizeof(name));
  EXPECT_STREQ(name, "Arcade Stick");

  // Reset on a gamepad resets the pad's profile, not the keys.
  launcher_binds_set_button(&m, 1, 6, 44);
  launcher_binds_reset_player(&m, 1);
  EXPECT_STREQ(m.pad_labels[0][6], "a");
  EXPECT_STREQ(m.key_labels[0][6], "Space");
  launcher_model_set_source(&m, 0, 1, 0, nullptr, nullptr);
  launcher_binds_reset_player(&m, 1);
  EXPECT_STREQ(m.key_labels[0][6], "X");
}

TEST(OtherBindsFacade, PsxPadProfilesAndDefaultNames) {
  struct Case {
    const char *guid, *name;
  } cases[] = {{"0300aaaa11112222", "Controller \xE2\x80\xA6" "11112222"}, {"abc", "Controller abc"}};
  for (const Case &c : cases) {
    Bound b(kSystemProfilePsx, "keybinds.ini");
    LauncherModel &m = *b.m;
    launcher_model_set_source(&m, 0, 2, 0, "Gamepad", c.guid);
    m.settings.player_deadzone[0] = 140;
    launcher_binds_save_psx_gamepad(&m, 1);
    EXPECT_EQ(launcher_binds_psx_known_count(), 1);
    char guid[40], name[64];
    ASSERT_EQ(launcher_binds_psx_known_at(0, guid, sizeof(guid), name, sizeof(name)), 1);
    EXPECT_STREQ(guid, c.guid);
    EXPECT_STREQ(name, c.name);
    EXPECT_EQ(rui_psx_pad_binds_deadzone(b.Pads().c_str(), c.guid), 100);
    launcher_binds_hydrate_psx_pad_names(&m);
    EXPECT_STREQ(m.player_pad_name[0], c.name);
  }

  Bound b(kSystemProfilePsx, "keybinds.ini");
  LauncherModel &m = *b.m;
  m.player_count = 2;
  launcher_model_set_source(&m, 0, 2, 0, nullptr, nullptr);
  launcher_model_set_source(&m, 1, 2, 7, "Pad A", "0300abc");
  const LauncherGamepadInfo pads[] = {Pad(3, "No GUID", ""), Pad(7, "Pad A", "0300abc"), Pad(9, "Pad B", "0300def")};
  launcher_binds_sync_psx_pad_sources(&m, pads, 3);
  EXPECT_STREQ(m.settings.player_pad_guid[0], "0300def");
  EXPECT_EQ(m.settings.player_pad_instance1[0], 10);
  EXPECT_STREQ(m.player_pad_name[0], "Pad B");

  launcher_binds_rename_psx_gamepad(&m, 1, "Blue");
  EXPECT_EQ(launcher_binds_psx_name_is_custom("0300def"), 1);
  launcher_binds_sync_psx_pad_sources(&m, pads, 3);  // the player's own name stays
  EXPECT_STREQ(m.player_pad_name[0], "Blue");
  m.settings.player_deadzone[0] = 33;
  launcher_binds_save_psx_gamepad(&m, 1);
  m.settings.player_deadzone[0] = 5;
  launcher_binds_apply_psx_pad_profile(&m, 1);
  EXPECT_EQ(m.settings.player_deadzone[0], 33);
  EXPECT_EQ(launcher_binds_psx_name_is_custom("0300def"), 1);

  launcher_model_set_source(&m, 1, 2, 9, "Pad B", "0300def");
  launcher_binds_delete_psx_gamepad(&m, 1);
  EXPECT_EQ(m.settings.player_source[0], 1);
  EXPECT_EQ(m.settings.player_source[1], 1);
  EXPECT_EQ(launcher_binds_psx_name_is_custom("0300def"), 0);

  // Before a launch: a gamepad player without a pad takes a free one, and is saved.
  launcher_model_set_source(&m, 0, 2, 7, "Pad A", "0300abc");
  launcher_model_set_source(&m, 1, 2, 0, nullptr, nullptr);
  launcher_binds_prepare_psx_launch(&m, pads, 3);
  EXPECT_STREQ(m.settings.player_pad_guid[1], "0300def");
  char name[64];
  rui_psx_pad_binds_name(b.Pads().c_str(), "0300abc", name, sizeof(name));
  EXPECT_STREQ(name, "Pad A");
}

TEST(OtherBindsFacade, N64FieldsReachTheirDevice) {
  Bound b(kSystemProfileN64, "input.cfg");
  LauncherModel &m = *b.m;
  EXPECT_FALSE(Exists(b.keys));
  EXPECT_STREQ(m.key_labels[0][0], "X");
  EXPECT_STREQ(m.pad_labels[0][2], "lefttrigger+");
  launcher_binds_set_button(&m, 1, 0, 29);
  EXPECT_STREQ(m.key_labels[0][0], "Z");
  EXPECT_NE(ReadFile(b.keys).find("\nkb.A.0=key:29\n"), std::string::npos);
  launcher_binds_set_button(&m, 1, 1, 0);
  EXPECT_STREQ(m.key_labels[0][1], "(unbound)");

  launcher_binds_set_pad_button(&m, 1, 4, 1, 0, 0);  // no GUID
  EXPECT_EQ(ReadFile(b.keys).find("pad.DPAD_UP.0=button:0"), std::string::npos);
  launcher_model_set_source(&m, 0, 2, 1, "Pad", "0300n64");
  launcher_binds_set_pad_button(&m, 1, 4, 2, 1, -1);
  EXPECT_STREQ(m.pad_labels[0][4], "lefty-");
  EXPECT_NE(ReadFile(b.keys).find("\npad.DPAD_UP.0=axis-:1\n"), std::string::npos);
  launcher_binds_set_field(&m, 1, 5, 1, 5, 3);  // not a key, on a gamepad: the pad device
  EXPECT_NE(ReadFile(b.keys).find("\npad.DPAD_DOWN.1=joybtn:3\n"), std::string::npos);

  launcher_binds_reset_player(&m, 1);  // the pad's profile and the pad device
  EXPECT_STREQ(m.pad_labels[0][4], "dpup");
  EXPECT_NE(ReadFile(b.keys).find("\npad.DPAD_UP.0=button:11\n"), std::string::npos);
  EXPECT_NE(ReadFile(b.keys).find("\nkb.A.0=key:29\n"), std::string::npos);

  launcher_binds_rename_n64_gamepad(&m, 1, "Grey");
  EXPECT_STREQ(m.player_pad_name[0], "Grey");
  launcher_binds_save_n64_gamepad(&m, 1);
  EXPECT_NE(ReadFile(b.Pads()).find("\n0300n64 = Grey\n"), std::string::npos);
  launcher_binds_delete_n64_gamepad(&m, 1);
  EXPECT_EQ(m.settings.player_source[0], 1);
  EXPECT_EQ(ReadFile(b.Pads()).find("0300n64"), std::string::npos);
}

TEST(OtherBindsFacade, NesKeysCameraAndZapper) {
  Bound b(kSystemProfileNes, "keybinds.ini");
  LauncherModel &m = *b.m;
  EXPECT_STREQ(m.key_labels[1][0], "W");
  EXPECT_STREQ(m.camera_labels[0], "Keypad 8");
  launcher_binds_set_button(&m, 1, 4, 4);
  EXPECT_STREQ(m.key_labels[0][4], "A");
  launcher_binds_set_camera(&m, 11, 44);
  EXPECT_STREQ(m.camera_labels[11], "Space");
  launcher_binds_set_zapper(0, 1);
  const std::string text = ReadFile(b.keys);
  EXPECT_NE(text.find("[player1]\na = A\n"), std::string::npos);
  EXPECT_NE(text.find("toggle = Space\n"), std::string::npos);
  EXPECT_NE(text.find("mouse = false\n"), std::string::npos);
  launcher_binds_reset_camera(&m);
  EXPECT_STREQ(m.camera_labels[11], "Keypad 0");

  // Bindings in the settings block: the zapper comes from the settings and the store is left alone.
  TempDir dir;
  ScopedCwd cwd(dir.path());
  auto s = NewModel();
  s->profile = &kSystemProfileNes;
  s->bindings_in_settings = 1;
  s->settings.zapper_mouse_setting = -1;
  launcher_binds_load(s.get(), nullptr, nullptr);
  EXPECT_EQ(s->zapper_mouse, 0);
  EXPECT_EQ(s->zapper_crosshair, 1);
  launcher_binds_reset_camera(s.get());
  EXPECT_STREQ(s->camera_labels[0], "");
  EXPECT_FALSE(Exists(dir / "keybinds.ini"));
}

TEST(OtherBindsFacade, GenesisAndGbPlayers) {
  Bound g(kSystemProfileGenesis, "settings.ini", "[video]\nscale = 2\n");
  launcher_binds_set_pad_button(g.m.get(), 2, 4, 2, 2, -1);
  EXPECT_STREQ(g.m->pad_labels[1][4], "rightx-");
  launcher_binds_set_pad_button(g.m.get(), 1, 5, 1, 0, 0);
  EXPECT_STREQ(g.m->pad_labels[0][5], "a");
  launcher_binds_set_button(g.m.get(), 3, 0, 4);  // player 3 is out of range
  launcher_binds_reset_player(g.m.get(), 3);
  const std::string text = ReadFile(g.keys);
  EXPECT_EQ(text.rfind("[video]\nscale = 2\n\n[input.p2]\n", 0), 0u) << text;
  EXPECT_NE(text.find("pad.A = axis:2:-\n"), std::string::npos);
  EXPECT_EQ(text.find("[input.p3]"), std::string::npos);

  Bound gb(kSystemProfileGbc, "runtime_prefs.ini");
  EXPECT_FALSE(Exists(gb.keys));
  EXPECT_STREQ(gb.m->key_labels_alt[0][4], "J");
  launcher_binds_set_button_slot(gb.m.get(), 1, 6, 1, 40);  // Return moves from start.0
  EXPECT_STREQ(gb.m->key_labels[0][6], "(unbound)");
  EXPECT_STREQ(gb.m->key_labels_alt[0][6], "Return");
  launcher_binds_set_button(gb.m.get(), 2, 0, 9);  // GB has player 1 only
  EXPECT_EQ(ReadFile(gb.keys).find("key:9\n"), std::string::npos);
  launcher_binds_reset_player(gb.m.get(), 1);
  EXPECT_STREQ(gb.m->key_labels[0][6], "Return");
}

TEST(OtherBindsFacade, UnderTheSnesProfileNoOtherStoreOpens) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  auto m = NewModel();
  m->profile = &kSystemProfileSnes;
  m->player_count = 2;
  launcher_binds_load(m.get(), nullptr, nullptr);
  launcher_binds_set_button(m.get(), 1, 0, 26);  // the SNES keys rewrite the whole file: first
  launcher_model_set_source(m.get(), 0, 2, 0, "Pad", "0300snes");
  launcher_binds_set_zapper(0, 0);
  launcher_binds_refresh_camera(m.get());
  launcher_binds_set_camera(m.get(), 0, 4);
  launcher_binds_reset_camera(m.get());
  launcher_binds_set_button_slot(m.get(), 1, 0, 1, 4);
  launcher_binds_set_field(m.get(), 1, 0, 0, 1, 4);
  launcher_binds_save_psx_gamepad(m.get(), 1);
  launcher_binds_save_psx_keyboard(m.get());
  launcher_binds_save_n64_gamepad(m.get(), 1);
  launcher_binds_hydrate_psx_pad_names(m.get());
  EXPECT_EQ(launcher_binds_psx_known_count(), 0);
  EXPECT_EQ(launcher_binds_psx_name_is_custom("0300snes"), 0);
  const std::string keys = ReadFile(dir / "keybinds.ini");
  EXPECT_EQ(keys.rfind("# Controller Keybinds\n", 0), 0u);
  EXPECT_NE(keys.find("[player1]\na       = "), std::string::npos);
  EXPECT_NE(keys.find("\nup      = W\n"), std::string::npos);
  EXPECT_EQ(keys.find("[zapper]"), std::string::npos);
  EXPECT_EQ(keys.find("[camera]"), std::string::npos);
  for (const char *f : {"input.cfg", "runtime_prefs.ini", "settings.ini", "input.ini"}) EXPECT_FALSE(Exists(dir / f)) << f;
}

}  // namespace
