// The binding stores of the other console profiles on temporary folders:
// PSX keybinds.ini and its pad store, N64 input.cfg, NES keybinds.ini,
// Genesis settings.ini sections and GB runtime_prefs.ini; and files that are
// never rewritten.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "launcher/gb_binds.h"
#include "launcher/genesis_binds.h"
#include "launcher/n64_binds.h"
#include "launcher/n64_pad_binds.h"
#include "launcher/nes_binds.h"
#include "launcher/psx_binds.h"
#include "launcher/psx_pad_binds.h"
#include "launcher_test_util.h"

namespace {

using launchertest::Exists;
using launchertest::ReadFile;
using launchertest::TempDir;
using launchertest::WriteFile;

const int kPsxDefaults[24] = {82, 81, 80, 79, 4, 22, 27, 29, 20, 8, 26, 21, 23, 28, 40, 229, 82, 81, 80, 79, 0, 0, 0, 0};

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// ---- PSX

TEST(PsxBinds, MissingFileIsWrittenWithFiveDefaultPlayers) {
  TempDir dir;
  const std::string path = dir / "keybinds.ini";
  rui_psx_binds_init(path.c_str());
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.rfind("# Zorbel Keyboard Keybinds (keyboard -> DualShock).\n", 0), 0u);
  for (int p = 1; p <= 5; p++) EXPECT_NE(text.find("[player" + std::to_string(p) + "]\n"), std::string::npos);
  EXPECT_EQ(text.find("[player6]"), std::string::npos);
  EXPECT_EQ(Count(text, "triangle  = A\n"), 5u);
  EXPECT_EQ(Count(text, "select    = Right Shift\n"), 5u);
  EXPECT_EQ(Count(text, "rs_right  = None\n"), 5u);
  for (int p = 0; p < 5; p++)
    for (int i = 0; i < 24; i++) {
      EXPECT_EQ(rui_psx_binds_get(path.c_str(), p, i), kPsxDefaults[i]) << p << " " << i;
      EXPECT_EQ(rui_psx_binds_get_slot(path.c_str(), p, i, 1), 0);
    }
}

TEST(PsxBinds, SnesStyleFileIsReplacedByTheDefaults) {
  TempDir dir;
  const std::string path = dir / "keybinds.ini";
  WriteFile(path, "[player1]\na = Q\nb = W\nup = K\nstart = Space\n");
  rui_psx_binds_init(path.c_str());
  EXPECT_EQ(rui_psx_binds_get(path.c_str(), 0, 0), 82);  // up back to Up, not K
  EXPECT_EQ(rui_psx_binds_get(path.c_str(), 0, 14), 40);
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("# Zorbel Keyboard Keybinds"), std::string::npos);
  EXPECT_EQ(text.find("a = Q"), std::string::npos);
  EXPECT_NE(text.find("up        = Up\n"), std::string::npos);
}

TEST(PsxBinds, TwoKeysMouseNamesAndEmptyPlayers) {
  TempDir dir;
  const std::string path = dir / "keybinds.ini";
  WriteFile(path,
            "[player1]\n"
            "  Cross = X, Space  \n"
            "l1 = mouse2\n"
            "r3 = ,, Space\n"  // SDL names the comma key ","
            "[player3]\n"
            "[player2]\n"
            "up = none\n");
  rui_psx_binds_init(path.c_str());
  EXPECT_EQ(rui_psx_binds_get(path.c_str(), 0, 6), 27);
  EXPECT_EQ(rui_psx_binds_get_slot(path.c_str(), 0, 6, 1), 44);
  EXPECT_EQ(rui_psx_binds_get(path.c_str(), 0, 8), 514);
  EXPECT_EQ(rui_psx_binds_get(path.c_str(), 0, 13), 54);
  EXPECT_EQ(rui_psx_binds_get_slot(path.c_str(), 0, 13, 1), 44);
  EXPECT_EQ(rui_psx_binds_get(path.c_str(), 0, 0), 82);  // unnamed inputs keep their defaults
  for (int i = 0; i < 24; i++) EXPECT_EQ(rui_psx_binds_get(path.c_str(), 2, i), kPsxDefaults[i]);
  EXPECT_EQ(rui_psx_binds_get(path.c_str(), 1, 0), 0);  // "none" on a player with other keys

  rui_psx_binds_save(path.c_str());
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("cross     = X, Space\n"), std::string::npos);
  EXPECT_NE(text.find("l1        = Mouse2\n"), std::string::npos);
  rui_psx_binds_init(path.c_str());
  EXPECT_EQ(rui_psx_binds_get(path.c_str(), 0, 13), 54);
  EXPECT_EQ(rui_psx_binds_get_slot(path.c_str(), 0, 13, 1), 44);
  EXPECT_EQ(rui_psx_binds_get(path.c_str(), 0, 8), 514);
}

TEST(PsxBinds, PlayerWithEveryPrimaryUnboundGetsTheDefaults) {
  TempDir dir;
  const std::string path = dir / "keybinds.ini";
  std::string text = "[player1]\ncross = Z\n[player4]\n";
  for (int i = 0; i < 24; i++) text += std::string(rui_psx_binds_input_name(i)) + " = None, Space\n";
  WriteFile(path, text + "[player5]\nup = None\n");
  rui_psx_binds_init(path.c_str());
  for (int i = 0; i < 24; i++) {
    EXPECT_EQ(rui_psx_binds_get(path.c_str(), 3, i), kPsxDefaults[i]) << i;
    EXPECT_EQ(rui_psx_binds_get_slot(path.c_str(), 3, i, 1), 44) << "the second keys stay";
  }
  EXPECT_EQ(rui_psx_binds_get(path.c_str(), 4, 0), 0);
}

TEST(PsxBinds, SlotsTakeTheKeyFromEachOther) {
  TempDir dir;
  const std::string path = dir / "keybinds.ini";
  rui_psx_binds_init(path.c_str());
  rui_psx_binds_set_slot(path.c_str(), 1, 5, 1, 44);  // circle's second: Space
  EXPECT_EQ(rui_psx_binds_get(path.c_str(), 1, 5), 22);
  rui_psx_binds_set(path.c_str(), 1, 5, 44);
  EXPECT_EQ(rui_psx_binds_get(path.c_str(), 1, 5), 44);
  EXPECT_EQ(rui_psx_binds_get_slot(path.c_str(), 1, 5, 1), 0);
  rui_psx_binds_set_slot(path.c_str(), 1, 5, 1, 44);
  EXPECT_EQ(rui_psx_binds_get(path.c_str(), 1, 5), 0);
  EXPECT_EQ(rui_psx_binds_get_slot(path.c_str(), 1, 5, 1), 44);
  rui_psx_binds_init(path.c_str());  // written at once
  EXPECT_EQ(rui_psx_binds_get_slot(path.c_str(), 1, 5, 1), 44);
  rui_psx_binds_reset(path.c_str(), 1);
  EXPECT_EQ(rui_psx_binds_get(path.c_str(), 1, 5), 22);
  EXPECT_EQ(rui_psx_binds_get_slot(path.c_str(), 1, 5, 1), 0);
  rui_psx_binds_set(path.c_str(), 5, 0, 4);  // out of range
  rui_psx_binds_set(path.c_str(), 0, 24, 4);
  EXPECT_EQ(rui_psx_binds_get(path.c_str(), 5, 0), 0);
}

TEST(PsxPadBinds, RunsOnThePadStoreWithThePsxInputs) {
  TempDir dir;
  const std::string path = dir / "input.ini";
  char out[48];
  rui_psx_pad_binds_label(path.c_str(), "abc12345", 6, out, sizeof(out));
  EXPECT_STREQ(out, "a");
  rui_psx_pad_binds_set(path.c_str(), "abc12345", 6, 1, 1, 0);
  rui_psx_pad_binds_label(path.c_str(), "abc12345", 6, out, sizeof(out));
  EXPECT_STREQ(out, "b");
  EXPECT_EQ(rui_psx_pad_binds_deadzone(path.c_str(), "other"), 10);
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.rfind("; Zorbel input mapping.", 0), 0u);
  EXPECT_NE(text.find("[controller]\nenabled = true\ndevice = 0\ndeadzone = 3277\n"), std::string::npos);
  EXPECT_NE(text.find("rs_right  = rightx+\n"), std::string::npos);
  EXPECT_NE(text.find("cross     = b\n"), std::string::npos);
}

// ---- N64

TEST(N64Binds, DefaultsWithoutAFileAndNothingWrittenUntilAChange) {
  TempDir dir;
  const std::string path = dir / "input.cfg";
  rui_n64_binds_init(path.c_str());
  int kind = 0, code = 0;
  rui_n64_binds_get(path.c_str(), 0, 2, 1, &kind, &code);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(code, 44);
  rui_n64_binds_get(path.c_str(), 1, 10, 0, &kind, &code);
  EXPECT_EQ(kind, 4);
  EXPECT_EQ(code, 3);
  rui_n64_binds_get(path.c_str(), 2, 0, 0, &kind, &code);
  EXPECT_EQ(kind, 0);
  EXPECT_EQ(code, -1);
  EXPECT_FALSE(Exists(path));
  rui_n64_binds_set(path.c_str(), 0, 0, 0, 1, 4);
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.rfind("# Halvorne input bindings - managed by the launcher's\n", 0), 0u);
  EXPECT_NE(text.find("\nkb.A.0=key:4\nkb.B.0=key:29\nkb.Z.0=key:225\nkb.Z.1=key:44\n"), std::string::npos);
  EXPECT_NE(text.find("\npad.C_UP.0=axis-:3\n"), std::string::npos);
  EXPECT_EQ(text.find("kb.A.1="), std::string::npos);  // none writes no line
}

TEST(N64Binds, ReadLines) {
  struct Case {
    const char *file;
    int device, input, slot, kind, code;
  } cases[] = {
      {"kb.Z.0=key:29\n", 0, 2, 0, 1, 29},
      {"kb.Z.0=key:29\n", 0, 2, 1, 0, -1},       // slot 0 clears slot 1
      {"kb.Z.0=key:29\n", 1, 2, 0, 3, 4},        // the pad keeps its defaults
      {"kb.Z.0=key:29\n", 0, 0, 0, 1, 27},       // other inputs too
      {"kb.Z.1=key:44\nkb.Z.0=key:29\n", 0, 2, 1, 0, -1},
      {"kb.Z.0=key:29\nkb.Z.1=key:5\n", 0, 2, 1, 1, 5},
      {"pad.L.1=joyaxis-:2\n", 1, 8, 1, 7, 2},
      {"pad.L.0=joybtn:12\r\n", 1, 8, 0, 5, 12},
      {"kb.Z.0= key:29\n", 0, 2, 0, 1, 225},     // a blank makes the value unreadable
      {"kb.z.0=key:29\n", 0, 2, 0, 1, 225},      // names have their case
      {"kb.Z.2=key:29\n", 0, 2, 0, 1, 225},
      {"kb.Z=key:29\n", 0, 2, 0, 1, 225},
      {"kb.Z.0=keys:29\n", 0, 2, 0, 1, 225},
      {"kb.Z.0=key:2x\n", 0, 2, 0, 1, 225},
      {"# kb.Z.0=key:29\n", 0, 2, 0, 1, 225},
      {"kb.START.0=none\n", 0, 3, 0, 0, -1},
  };
  for (const Case &c : cases) {
    TempDir dir;
    const std::string path = dir / "input.cfg";
    WriteFile(path, c.file);
    rui_n64_binds_init(path.c_str());
    int kind = 0, code = 0;
    rui_n64_binds_get(path.c_str(), c.device, c.input, c.slot, &kind, &code);
    EXPECT_EQ(kind, c.kind) << c.file;
    EXPECT_EQ(code, c.code) << c.file;
  }
}

TEST(N64Binds, WritesBackWhatItReadAndAClearedSlotZeroReturnsToItsDefault) {
  TempDir dir;
  const std::string path = dir / "input.cfg";
  WriteFile(path, "pad.L.1=joyaxis-:2\n");
  rui_n64_binds_init(path.c_str());
  rui_n64_binds_set(path.c_str(), 0, 0, 0, 0, -1);
  EXPECT_NE(ReadFile(path).find("\npad.L.1=joyaxis-:2\n"), std::string::npos);
  rui_n64_binds_init(path.c_str());
  int kind = 0, code = 0;
  rui_n64_binds_get(path.c_str(), 0, 0, 0, &kind, &code);
  EXPECT_EQ(kind, 1);
  EXPECT_EQ(code, 27);
  rui_n64_binds_reset_device(path.c_str(), 1);
  rui_n64_binds_get(path.c_str(), 1, 8, 1, &kind, &code);
  EXPECT_EQ(kind, 0);
}

TEST(N64Binds, Labels) {
  struct Case {
    int kind, code;
    const char *label;
  } cases[] = {{4, 1, "L-Stick Up"}, {3, 1, "L-Stick Down"}, {4, 7, "Axis-"},   {2, 11, "D-Pad Up"},
               {2, 15, "Button"},    {1, 29, "Z"},           {1, 400, "Key 400"}, {5, 3, "Btn 3"},
               {6, 2, "Axis 2+"},    {7, 2, "Axis 2-"},      {9, 0, "\xE2\x80\x94"}, {0, -1, "\xE2\x80\x94"}};
  for (const Case &c : cases) {
    char out[32];
    rui_n64_binds_label(c.kind, c.code, out, sizeof(out));
    EXPECT_STREQ(out, c.label) << c.kind << " " << c.code;
  }
  char small[4];
  rui_n64_binds_label(3, 0, small, sizeof(small));
  EXPECT_STREQ(small, "L-S");
}

TEST(N64PadBinds, LivesInInputIniBesideInputCfg) {
  char path[256];
  rui_n64_pad_binds_path("/games/n64/input.cfg", path, sizeof(path));
  EXPECT_STREQ(path, "/games/n64/input.ini");
  rui_n64_pad_binds_path(nullptr, path, sizeof(path));
  EXPECT_STREQ(path, "input.ini");
  TempDir dir;
  const std::string ini = dir / "input.ini";
  char out[48];
  rui_n64_pad_binds_source(ini.c_str(), "pad1", 2, out, sizeof(out));
  EXPECT_STREQ(out, "lefttrigger+");
  EXPECT_EQ(rui_n64_pad_binds_deadzone(ini.c_str(), "pad1"), 15);
  rui_n64_pad_binds_save_profile(ini.c_str(), "pad1", "Blue", 1, -1);
  EXPECT_EQ(rui_n64_pad_binds_name_is_custom(ini.c_str(), "pad1"), 1);
  EXPECT_NE(ReadFile(ini).find("stick_right = leftx+\n"), std::string::npos);
}

// ---- NES

TEST(NesBinds, NewFileHoldsPlayersZapperCameraAndGamepads) {
  TempDir dir;
  const std::string path = dir / "keybinds.ini";
  rui_nes_binds_init(path.c_str());
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.rfind("# NES Controller Keybinds\n", 0), 0u);
  EXPECT_NE(text.find("[player1]\na = Z\nb = X\nselect = \\\nstart = Return\nup = Up\n"), std::string::npos);
  EXPECT_NE(text.find("[player2]\na = K\nb = L\nselect = Right Shift\nstart = \\\nup = W\n"),
            std::string::npos);
  EXPECT_EQ(text.find("[player3]"), std::string::npos);
  EXPECT_NE(text.find("mouse = true\n"), std::string::npos);
  EXPECT_NE(text.find("look_up = Keypad 8\n"), std::string::npos);
  EXPECT_NE(text.find("toggle = Keypad 0\n"), std::string::npos);
  EXPECT_NE(text.find("[gamepad1]\na = a,b\n"), std::string::npos);
  EXPECT_NE(text.find("[gamepad2]\n"), std::string::npos);
  EXPECT_EQ(rui_nes_binds_get(path.c_str(), 0, 7), 49);
  EXPECT_EQ(rui_nes_binds_get(path.c_str(), 1, 6), 49);
  EXPECT_EQ(rui_nes_binds_get(path.c_str(), 2, 0), 0);
}

TEST(NesBinds, OlderFileGainsCameraKeysAndKeepsItsLines) {
  TempDir dir;
  const std::string path = dir / "keybinds.ini";
  WriteFile(path, "# mine\n[player1]\nup = I\n\n[camera]\nzoom_in = P\n\n[other]\nx = 1\n");
  rui_nes_binds_init(path.c_str());
  EXPECT_EQ(rui_nes_binds_get(path.c_str(), 0, 0), 12);
  EXPECT_EQ(rui_nes_camera_bind_get(path.c_str(), 6), 19);
  EXPECT_EQ(rui_nes_camera_bind_get(path.c_str(), 0), 96);
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.rfind("# mine\n[player1]\nup = I\n\n[camera]\nzoom_in = P\nlook_up = Keypad 8\n", 0), 0u);
  EXPECT_EQ(Count(text, " = Keypad"), 11u);
  EXPECT_NE(text.find("\n[other]\nx = 1\n"), std::string::npos);
}

TEST(NesBinds, ZapperSwitchesAndSingleKeyWrites) {
  struct Case {
    const char *value;
    int on;
  } cases[] = {{"Yes", 1}, {"on", 0}, {"1", 1}, {"TRUE", 1}, {"false", 0}, {"2", 0}};
  for (const Case &c : cases) {
    TempDir dir;
    const std::string path = dir / "keybinds.ini";
    WriteFile(path, std::string("[zapper]\nmouse = ") + c.value + "\n");
    rui_nes_binds_init(path.c_str());
    int mouse = -1, crosshair = -1;
    rui_nes_zapper_get(path.c_str(), &mouse, &crosshair);
    EXPECT_EQ(mouse, c.on) << c.value;
    EXPECT_EQ(crosshair, 1);
  }
  TempDir dir;
  const std::string path = dir / "keybinds.ini";
  WriteFile(path, "[player1]\nup = I\nUP = O\n[zapper]\nmouse = yes # comment\n");
  rui_nes_binds_init(path.c_str());
  EXPECT_EQ(rui_nes_binds_get(path.c_str(), 0, 0), 18);  // the last line counts, as the writer changes it
  rui_nes_binds_set(path.c_str(), 0, 0, 26);
  rui_nes_zapper_set(path.c_str(), 0, 1);
  rui_nes_binds_init(path.c_str());
  EXPECT_EQ(rui_nes_binds_get(path.c_str(), 0, 0), 26);
  int mouse = -1;
  rui_nes_zapper_get(path.c_str(), &mouse, nullptr);
  EXPECT_EQ(mouse, 0);
  // A launcher save leaves each key once in its section.
  EXPECT_EQ(ReadFile(path).rfind("[player1]\nup = W\n[zapper]\nmouse = false\ncrosshair = true\n", 0), 0u) << ReadFile(path);
  rui_nes_binds_reset(path.c_str(), 3);
  EXPECT_NE(ReadFile(path).find("[player4]\nup = None\ndown = None\n"), std::string::npos);
  rui_nes_camera_bind_set(path.c_str(), 11, 4);
  EXPECT_EQ(rui_nes_camera_bind_get(path.c_str(), 11), 4);
  rui_nes_camera_bind_reset(path.c_str());
  rui_nes_binds_init(path.c_str());
  EXPECT_EQ(rui_nes_camera_bind_get(path.c_str(), 11), 98);
}

// A file with a section or a key more than once: the store reads the copy
// launcher_ini_kv_write replaces (the last live line in any section of the
// name), so writing back what was read changes nothing.
TEST(NesBinds, RepeatedSectionsAndKeysReadAsTheWriterChangesThem) {
  struct Case {
    const char *name;
    const char *text;
    int player, button, code;  // a key the file sets
    int camera, camera_code;   // a camera key it sets
  } cases[] = {
      {"key in two sections", "[player1]\nup = I\n[player1]\nup = O\n", 0, 0, 18, 6, 87},
      {"section names differ in case", "[player2]\na = P\n[PLAYER2]\nb = Q\n[Player2]\na = R\n", 1, 4, 21, 6, 87},
      {"key in the first section only", "[player1]\nleft = J\n[zapper]\n[player1]\nright = K\n", 0, 2, 13, 6, 87},
      {"camera twice", "[camera]\nzoom_in = P\n[camera]\nzoom_in = Q\nzoom_out = Keypad #\n", 0, 0, 82, 6, 20},
      {"header with a comment", "[player1] # mine\nup = I\n[player1]x\nup = O\n", 0, 0, 12, 6, 87},
  };
  for (const Case &c : cases) {
    TempDir dir;
    const std::string path = dir / "keybinds.ini";
    WriteFile(path, c.text);
    rui_nes_binds_init(path.c_str());
    EXPECT_EQ(rui_nes_binds_get(path.c_str(), c.player, c.button), c.code) << c.name;
    EXPECT_EQ(rui_nes_camera_bind_get(path.c_str(), c.camera), c.camera_code) << c.name;
    int keys[kRuiNesPlayers][kRuiNesButtons], camera[kRuiNesCameraKeys];
    for (int p = 0; p < kRuiNesPlayers; p++)
      for (int b = 0; b < kRuiNesButtons; b++) keys[p][b] = rui_nes_binds_get(path.c_str(), p, b);
    for (int i = 0; i < kRuiNesCameraKeys; i++) camera[i] = rui_nes_camera_bind_get(path.c_str(), i);
    // Every key written back with the value just read, one at a time.
    for (int p = 0; p < kRuiNesPlayers; p++)
      for (int b = 0; b < kRuiNesButtons; b++) {
        rui_nes_binds_set(path.c_str(), p, b, keys[p][b]);
        rui_nes_binds_init(path.c_str());
        for (int q = 0; q < kRuiNesPlayers; q++)
          for (int k = 0; k < kRuiNesButtons; k++)
            ASSERT_EQ(rui_nes_binds_get(path.c_str(), q, k), keys[q][k])
                << c.name << ": player " << q + 1 << " button " << k << " after writing player " << p + 1
                << " button " << b << "\n"
                << ReadFile(path);
      }
    for (int i = 0; i < kRuiNesCameraKeys; i++) {
      rui_nes_camera_bind_set(path.c_str(), i, camera[i]);
      rui_nes_binds_init(path.c_str());
      for (int k = 0; k < kRuiNesCameraKeys; k++)
        ASSERT_EQ(rui_nes_camera_bind_get(path.c_str(), k), camera[k]) << c.name << ": camera key " << k;
    }
  }
}

// ---- Genesis

TEST(GenesisBinds, NewSectionGoesAtTheEndAndEveryOtherByteStays) {
  TempDir dir;
  const std::string path = dir / "settings.ini";
  const std::string before = "[video]\r\nscale = 3\n; note\n\n[input.p1]\nkey.Up = 12\nextra = 1\n\n[audio]\nvol=5";
  WriteFile(path, before);
  rui_genesis_binds_init(path.c_str());
  EXPECT_EQ(rui_genesis_binds_get_key(path.c_str(), 0, 0), 12);
  EXPECT_EQ(rui_genesis_binds_get_key(path.c_str(), 1, 4), 17);
  rui_genesis_binds_set_key(path.c_str(), 1, 4, 30);
  const std::string after = ReadFile(path);
  std::string want = "[video]\nscale = 3\n; note\n\n[input.p1]\nkey.Up = 12\nextra = 1\n\n[audio]\nvol=5\n\n[input.p2]\n";
  EXPECT_EQ(after.rfind(want, 0), 0u) << after;
  EXPECT_NE(after.find("[input.p2]\nkey.Up = 12\nkey.Down = 14\n"), std::string::npos) << after;
  EXPECT_NE(after.find("key.A = 30\n"), std::string::npos);
  EXPECT_NE(after.find("key.Mode = 56\npad.Up = button:11\n"), std::string::npos);
  EXPECT_EQ(after.substr(after.size() - 20), "pad.Mode = button:4\n");

  // A change to player 1 replaces its lines in place and adds the missing ones after the last.
  rui_genesis_binds_set_key(path.c_str(), 0, 1, 7);
  const std::string again = ReadFile(path);
  EXPECT_EQ(again.rfind("[video]\nscale = 3\n; note\n\n[input.p1]\nkey.Up = 12\nextra = 1\nkey.Down = 7\n", 0), 0u)
      << again;
  EXPECT_NE(again.find("pad.Mode = button:4\n\n[audio]\nvol=5\n"), std::string::npos) << again;
  rui_genesis_binds_init(path.c_str());
  EXPECT_EQ(rui_genesis_binds_get_key(path.c_str(), 0, 1), 7);
  EXPECT_EQ(rui_genesis_binds_get_key(path.c_str(), 1, 4), 30);
}

TEST(GenesisBinds, PadValues) {
  struct Case {
    const char *value;
    int kind, index, direction;
    const char *written;
  } cases[] = {
      {"axis:2:-", 2, 2, -1, "axis:2:-"}, {"axis:3:+", 2, 3, 1, "axis:3:+"}, {"axis:3", 2, 3, 1, "axis:3:+"},
      {"button:5", 1, 5, 0, "button:5"},  {"none", 0, 0, 0, "none"},         {"trigger", 0, 0, 0, "none"},
  };
  for (const Case &c : cases) {
    TempDir dir;
    const std::string path = dir / "settings.ini";
    WriteFile(path, std::string("[input.p1]\npad.A = ") + c.value + "\n");
    rui_genesis_binds_init(path.c_str());
    int kind = 9, index = 9, direction = 9;
    rui_genesis_binds_get_pad(path.c_str(), 0, 4, &kind, &index, &direction);
    EXPECT_EQ(kind, c.kind) << c.value;
    EXPECT_EQ(index, c.index) << c.value;
    EXPECT_EQ(direction, c.direction) << c.value;
    rui_genesis_binds_set_key(path.c_str(), 0, 0, 82);
    EXPECT_NE(ReadFile(path).find(std::string("\npad.A = ") + c.written + "\n"), std::string::npos) << c.value;
  }
  TempDir dir;
  const std::string path = dir / "settings.ini";
  rui_genesis_binds_init(path.c_str());
  EXPECT_FALSE(Exists(path));
  rui_genesis_binds_set_pad(path.c_str(), 3, 11, 2, 1, -7);
  int kind = 0, index = 0, direction = 0;
  rui_genesis_binds_get_pad(path.c_str(), 3, 11, &kind, &index, &direction);
  EXPECT_EQ(direction, -1);
  EXPECT_EQ(ReadFile(path).rfind("[input.p4]\nkey.Up = 0\n", 0), 0u);
  rui_genesis_binds_get_pad(path.c_str(), 4, 0, &kind, &index, &direction);
  EXPECT_EQ(kind, 0);
}

// ---- GB

TEST(GbBinds, DuplicateKeysAreResolvedOnLoad) {
  struct Case {
    const char *file;
    int action, slot, code;
  } cases[] = {
      {"keyboard.a.0=key:29\nkeyboard.b.1=key:29\n", 5, 1, 29},  // b.1 is not Z's default: it keeps it
      {"keyboard.a.0=key:29\nkeyboard.b.1=key:29\n", 4, 0, 0},
      {"keyboard.up.0=key:20\nkeyboard.down.0=key:20\n", 0, 0, 20},
      {"keyboard.up.0=key:20\nkeyboard.down.0=key:20\n", 1, 0, 0},
      {"keyboard.up.1=key:20\nkeyboard.down.0=key:20\n", 1, 0, 20},  // slot 0 bindings come first
      {"keyboard.up.1=key:20\nkeyboard.down.0=key:20\n", 0, 1, 0},
      {"  keyboard.start.0 = none\n", 6, 0, 0},
      {"# keyboard.start.0=none\n", 6, 0, 40},
      {"[x]\nkeyboard.start.0=key:abc\n", 6, 0, 40},
      {"keyboard.start.2=none\n", 6, 0, 40},
  };
  for (const Case &c : cases) {
    TempDir dir;
    const std::string path = dir / "runtime_prefs.ini";
    WriteFile(path, c.file);
    rui_gb_binds_init(path.c_str());
    EXPECT_EQ(rui_gb_binds_get_slot(path.c_str(), c.action, c.slot), c.code) << c.file;
  }
}

TEST(GbBinds, SettingAKeyTakesItFromEveryOtherBinding) {
  TempDir dir;
  const std::string path = dir / "runtime_prefs.ini";
  WriteFile(path, "volume=3\n  keyboard.start.0 = key:40\n");
  rui_gb_binds_init(path.c_str());
  rui_gb_binds_set_slot(path.c_str(), 6, 1, 40);
  EXPECT_EQ(rui_gb_binds_get(path.c_str(), 6), 0);
  EXPECT_EQ(rui_gb_binds_get_slot(path.c_str(), 6, 1), 40);
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.rfind("volume=3\nkeyboard.start.0=none\nkeyboard.up.0=key:82\n", 0), 0u) << text;
  EXPECT_NE(text.find("\nkeyboard.start.1=key:40\n"), std::string::npos);
  rui_gb_binds_set(path.c_str(), 0, 512);  // refused
  EXPECT_EQ(rui_gb_binds_get(path.c_str(), 0), 82);
  rui_gb_binds_reset(path.c_str());
  rui_gb_binds_init(path.c_str());
  EXPECT_EQ(rui_gb_binds_get(path.c_str(), 6), 40);
  rui_gb_binds_init(nullptr);
  EXPECT_EQ(rui_gb_binds_get(nullptr, 7), 42);
  rui_gb_binds_set(nullptr, 7, 5);
  EXPECT_EQ(rui_gb_binds_get(nullptr, 7), 5);
}

// ---- Files that are never rewritten

TEST(OtherBinds, FilesNotReadWholeAreNeverReplaced) {
  TempDir dir;
  const std::string big(5u << 20, '#');
  const char *names[] = {"keybinds.ini", "input.cfg", "nes.ini", "settings.ini", "runtime_prefs.ini", "fifo"};
  for (const char *name : names) {
    const std::string path = dir / name;
    if (std::string(name) == "fifo")
      ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    else
      WriteFile(path, big);
  }
  auto unchanged = [&](const char *name) {
    const std::string path = dir / name;
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    if (std::string(name) == "fifo")
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
    else
      EXPECT_EQ((size_t)st.st_size, big.size()) << name;
  };
  const std::string psx = dir / "keybinds.ini", n64 = dir / "input.cfg", nes = dir / "nes.ini",
                    gen = dir / "settings.ini", gb = dir / "runtime_prefs.ini", fifo = dir / "fifo";
  for (const std::string &p : {psx, fifo}) {
    rui_psx_binds_init(p.c_str());
    rui_psx_binds_set(p.c_str(), 0, 0, 4);
  }
  for (const std::string &p : {n64, fifo}) {
    rui_n64_binds_init(p.c_str());
    rui_n64_binds_set(p.c_str(), 0, 0, 0, 1, 4);
  }
  for (const std::string &p : {nes, fifo}) {
    rui_nes_binds_init(p.c_str());
    rui_nes_binds_set(p.c_str(), 0, 0, 4);
  }
  for (const std::string &p : {gen, fifo}) {
    rui_genesis_binds_init(p.c_str());
    rui_genesis_binds_set_key(p.c_str(), 0, 0, 4);
  }
  for (const std::string &p : {gb, fifo}) {
    rui_gb_binds_init(p.c_str());
    rui_gb_binds_set(p.c_str(), 0, 4);
  }
  for (const char *name : names) unchanged(name);
}

}  // namespace
