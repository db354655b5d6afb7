// The SNES binding facade over config.ini fixtures: gamepad maps written and
// read back, hotkeys, pad profiles matched to connected pads, keyboard
// labels, and what a config.ini that is no regular small file reads as.
#include "launcher/launcher_binds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "launcher/launcher_input.h"
#include "launcher_test_util.h"

namespace {

using launchertest::NewModel;
using launchertest::ReadFile;
using launchertest::ScopedCwd;
using launchertest::TempDir;
using launchertest::WriteFile;

// The twelve tokens have fixed places: Up, Down, Left, Right, Select, Start, A, B, X, Y, L, R. The
// launcher's screen buttons are numbered differently: A is button 4 but the seventh token, and
// Select is button 11 but the fifth. Most expected values below rest on this difference.
const char kDefaultMap[] = "DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, Lb, Rb";

// Lines around [GamepadMap] that every write must keep.
const char kFixture[] =
    "; launcher test\r\n"
    "[General]\n"
    "SkipLauncher = 0\n"
    "\n"
    "[GamepadMap]\n"
    "# Controls = old\n"
    "ControlsP2 = A, B\n"
    "Deadzone = 10\n"
    "\n"
    "[KeyMap]\n"
    "Pause = P # note\n";

// A SNES model bound to dir/config.ini.
struct Bound {
  // The members depend on each other in this order: cwd and config both need dir to exist, and in
  // destruction dir goes last.
  TempDir dir;
  ScopedCwd cwd{dir.path()};
  std::string config = dir / "config.ini";
  std::unique_ptr<LauncherModel> m = NewModel();

  // With write false no file is made, so the load meets a missing config.ini. The profile and
  // player count are set before the load so that it runs for a SNES model with eight players.
  explicit Bound(const std::string &text, bool write = true) {
    if (write) WriteFile(config, text);
    m->profile = &kSystemProfileSnes;
    m->player_count = 8;
    launcher_binds_load(m.get(), config.c_str(), nullptr);
  }
  std::string File() const { return ReadFile(config); }
};

TEST(LauncherBinds, PadButtonWritesTheMapAndKeepsEveryOtherLine) {
  // kind is 1 for a pad button, 2 for an axis and 0 to unbind; index is the button or axis, and
  // direction the sign of the axis movement. A null key means that the call must leave the file
  // untouched, and a null label that the player or button has no label to look at.
  struct Case {
    const char *what;
    int player, button, kind, index, direction;
    const char *key;    // null: nothing written
    const char *value;
    const char *label;
  };
  // In the first row screen button 4, A, is bound to pad button 2, X, so the seventh token changes
  // from B to X. Unbinding Up leaves its place empty, which is why that value begins with a comma:
  // dropping the token would shift the other eleven. The last five rows are inputs the setter
  // refuses.
  const Case kCases[] = {
      {"A on pad X, player 1", 1, 4, 1, 2, 0, "Controls",
       "DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, X, A, Y, X, Lb, Rb", "X"},
      {"Select on Guide, player 3", 3, 11, 1, 5, 0, "ControlsP3",
       "DpadUp, DpadDown, DpadLeft, DpadRight, Guide, Start, B, A, Y, X, Lb, Rb", "Guide"},
      {"R on the right trigger", 1, 9, 2, 5, 1, "Controls",
       "DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, Lb, R2", "R2"},
      {"Up unbound", 8, 0, 0, 0, 0, "ControlsP8",
       ", DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, Lb, Rb", "(unbound)"},
      {"right stick vertical", 1, 0, 2, 3, 1, nullptr, nullptr, "D-Pad Up"},
      {"left trigger, negative", 1, 8, 2, 4, -1, nullptr, nullptr, "L1"},
      {"button 15", 1, 8, 1, 15, 0, nullptr, nullptr, "L1"},
      {"player 9", 9, 8, 1, 0, 0, nullptr, nullptr, nullptr},
      {"button 12", 1, 12, 1, 0, 0, nullptr, nullptr, nullptr},
  };
  for (const Case &c : kCases) {
    Bound b(kFixture);
    launcher_binds_set_pad_button(b.m.get(), c.player, c.button, c.kind, c.index, c.direction);
    // The expected file is built by editing the fixture, so a lost or reordered line elsewhere
    // also fails the comparison.
    std::string want = kFixture;
    if (c.key) {
      // The numbers below are lengths: "# Controls = old\n" is 17 bytes and "Deadzone = 10\n" is
      // 14. Inserting right after Deadzone keeps the new key inside [GamepadMap], ahead of the
      // blank line.
      const std::string line = std::string(c.key) + " = " + c.value + "\n";
      // The commented-out "Controls" comes back to life; others go after Deadzone.
      if (std::string(c.key) == "Controls")
        want.replace(want.find("# Controls = old\n"), 17, line);
      else
        want.insert(want.find("Deadzone = 10\n") + 14, line);
      // The first line is 17 bytes with its CR and LF. Refused calls do not rewrite the file, so
      // there the CR has to survive.
      want.replace(0, 17, "; launcher test\n");  // the rewrite ends lines with LF
    }
    EXPECT_EQ(b.File(), want) << c.what;
    // Player 9 would index past the eight players' labels, so that row skips the check.
    if (c.label) {
      EXPECT_STREQ(b.m->pad_labels[c.player - 1][c.button], c.label) << c.what;
    }
    // What was written reads back the same.
    if (c.key) {
      // A second model has none of the first one's state, so its label can only come from the
      // file.
      auto again = NewModel();
      again->profile = &kSystemProfileSnes;
      launcher_binds_load(again.get(), b.config.c_str(), nullptr);
      EXPECT_STREQ(again->pad_labels[c.player - 1][c.button], c.label) << c.what;
    }
  }
}

TEST(LauncherBinds, MapReaderTable) {
  struct Case {
    const char *what;
    const char *file;
    // Labels of screen buttons Up, Down, A, Select.
    const char *up, *down, *a, *select;
  };
  // A piece that is present but empty unbinds its button, while a piece missing from the end keeps
  // the default: ",,," unbinds the four directions and leaves A and Select alone. Names match
  // without regard to case, unknown ones are shown as written, and a thirteenth piece is ignored.
  // In the last row A shows 7 and Select 5, their places in the list.
  const Case kCases[] = {
      {"one token", "[GamepadMap]\nControls = Start\n", "Start", "D-Pad Down", "B", "Back"},
      {"four empty pieces", "[GamepadMap]\nControls = ,,,\n", "(unbound)", "(unbound)", "B", "Back"},
      {"comment cuts the value", "[GamepadMap]\nControls = a, b # , c, d, e, f, X\n", "a", "b", "B", "Back"},
      {"blanks inside the brackets", "[ GamepadMap ]\nControls = Start\n", "D-Pad Up", "D-Pad Down", "B", "Back"},
      {"capitals", "[GAMEPADMAP]\ncontrols=rb, lB\n", "R1", "L1", "B", "Back"},
      // As the desktop host reads it: a header with text after it opens no
      // section; a comment after it is no text.
      {"text after the bracket", "[GamepadMap] x\nControls = Start\n", "D-Pad Up", "D-Pad Down", "B", "Back"},
      {"comment after the bracket", "[GamepadMap] # pads\nControls = Start\n", "Start", "D-Pad Down", "B", "Back"},
      {"first of two lines", "[GamepadMap]\nControls = L3\nControls = R3\n", "L3", "D-Pad Down", "B", "Back"},
      {"commented line", "[GamepadMap]\n# Controls = Start\n", "D-Pad Up", "D-Pad Down", "B", "Back"},
      {"other player's key", "[GamepadMap]\nControlsP2 = Start\n", "D-Pad Up", "D-Pad Down", "B", "Back"},
      {"thirteen pieces", "[GamepadMap]\nControls = 1,2,3,4,5,6,7,8,9,10,11,12,13\n", "1", "2", "7", "5"},
  };
  for (const Case &c : kCases) {
    Bound b(c.file);
    EXPECT_STREQ(b.m->pad_labels[0][0], c.up) << c.what;
    EXPECT_STREQ(b.m->pad_labels[0][1], c.down) << c.what;
    EXPECT_STREQ(b.m->pad_labels[0][4], c.a) << c.what;
    EXPECT_STREQ(b.m->pad_labels[0][11], c.select) << c.what;
  }
}

TEST(LauncherBinds, ResetWritesTheDefaultMap) {
  Bound b("[GamepadMap]\nControls = Start\n");
  launcher_binds_reset_player(b.m.get(), 1);
  // The reset writes the whole map out instead of removing the line, and replaces the value where
  // it stands.
  EXPECT_EQ(b.File(), std::string("[GamepadMap]\nControls = ") + kDefaultMap + "\n");
  EXPECT_STREQ(b.m->pad_labels[0][0], "D-Pad Up");
}

TEST(LauncherBinds, Hotkeys) {
  // Three spellings of unbound: none, (UNBOUND) in any case, and an empty value. Only a key that
  // is absent from the file falls back to its default.
  Bound b("[KeyMap]\nFullscreen = none\nReset = (UNBOUND)\nPause = Ctrl+P # comment\nTurbo =\n");
  EXPECT_STREQ(b.m->hotkey_labels[0], "(unbound)");
  EXPECT_STREQ(b.m->hotkey_labels[1], "(unbound)");
  EXPECT_STREQ(b.m->hotkey_labels[2], "Ctrl+P");
  EXPECT_STREQ(b.m->hotkey_labels[4], "(unbound)");
  EXPECT_STREQ(b.m->hotkey_labels[14], "F8") << "not in the file: the default";

  // The modifiers are SDL's bits. The label names Ctrl and Shift without their side.
  launcher_binds_set_hotkey(b.m.get(), 2, 'p', 0x0040 | 0x0001);  // left Ctrl, left Shift
  EXPECT_STREQ(b.m->hotkey_labels[2], "Ctrl+Shift+P");
  // Key 0 unbinds even when modifier bits, here both Alt keys, come with it.
  launcher_binds_set_hotkey(b.m.get(), 3, 0, 0x0300);
  EXPECT_STREQ(b.m->hotkey_labels[3], "(unbound)");
  // Pause loses its trailing comment because the whole value is replaced. PauseDimmed was not in
  // the file, so it is added at the end of the section, while the untouched lines keep their own
  // spelling of unbound.
  EXPECT_EQ(b.File(),
            "[KeyMap]\nFullscreen = none\nReset = (UNBOUND)\nPause = Ctrl+Shift+P\nTurbo =\nPauseDimmed = None\n");

  Bound fresh("[General]\nSkipLauncher = 0\n");
  // An empty string marks a hotkey without a default. It differs from "(unbound)", which is shown
  // when the file or the user has cleared one.
  const char *kDefaults[18] = {"Alt+Return", "Ctrl+R", "Shift+P", "P",  "Tab", "", "", "Keypad +", "Keypad -",
                               "F",          "R",      "",        "",   "",    "F8", "F7", "Ctrl+L", "F9"};
  for (int i = 0; i < 18; i++) EXPECT_STREQ(fresh.m->hotkey_labels[i], kDefaults[i]) << i;
}

TEST(LauncherBinds, KeyboardLabels) {
  Bound b("");
  launcher_binds_set_button(b.m.get(), 1, 4, 27);  // SDL scancode of X
  // Values above 512 stand for mouse buttons: 513 is 512 + 1, so Mouse1. Zero unbinds.
  launcher_binds_set_button(b.m.get(), 2, 0, 513);
  launcher_binds_set_button(b.m.get(), 2, 1, 0);
  // The buttons are numbered 0 to 11, so 12 is ignored and its label stays empty.
  launcher_binds_set_button(b.m.get(), 2, 12, 27);
  EXPECT_STREQ(b.m->key_labels[0][4], "X");
  EXPECT_STREQ(b.m->key_labels[1][0], "Mouse1");
  EXPECT_STREQ(b.m->key_labels[1][1], "(unbound)");
  EXPECT_STREQ(b.m->key_labels[1][12], "");
}

// Builds one row of the connected pad list. The row starts zeroed, and snprintf cuts an overlong
// text to the field and still terminates it.
LauncherGamepadInfo Pad(uint32_t id, const char *name, const char *guid) {
  LauncherGamepadInfo row{};
  row.instance_id = id;
  snprintf(row.name, sizeof(row.name), "%s", name);
  snprintf(row.guid, sizeof(row.guid), "%s", guid);
  return row;
}

TEST(LauncherBinds, PadsMatchPlayersAndBringTheirProfiles) {
  Bound b(
      "[GamepadMap]\nDeadzone = 10\n\n"
      "[Controller.0300def]\nControls = Start, Back\nName = Couch Pad\n");
  LauncherModel &m = *b.m;
  // Any value other than 10 will do, so that the change made by the profile can be seen.
  m.settings.player_deadzone[0] = 35;
  // The model counts players from 0 here, whereas the binds functions count from 1.
  launcher_model_set_source(&m, 0, 2, 0, nullptr, nullptr);     // a gamepad player without a GUID
  launcher_model_set_source(&m, 1, 2, 7, "Pad A", "0300abc");  // holds pad 7
  // Only one pad can go to player 1: the first has no GUID to match a profile by, and the second
  // is held by player 2.
  const LauncherGamepadInfo pads[] = {Pad(3, "No GUID", ""), Pad(7, "Pad A", "0300abc"),
                                      Pad(9, "Pad B", "0300def")};
  launcher_binds_hydrate_snes_pad_names(&m, pads, 3);
  EXPECT_STREQ(m.settings.player_pad_guid[0], "0300def");
  // The instance id is stored one higher than SDL's, so pad 9 becomes 10 and, further down, pad 12
  // becomes 13.
  EXPECT_EQ(m.settings.player_pad_instance1[0], 10);
  EXPECT_STREQ(m.player_pad_name[0], "Couch Pad");
  EXPECT_EQ(m.settings.player_deadzone[0], 10) << "a profile without Deadzone gives 10";
  EXPECT_STREQ(m.pad_labels[0][0], "Start");
  EXPECT_STREQ(m.pad_labels[0][1], "Back");
  // Player 2's pad has no profile section, so its device name stays.
  EXPECT_STREQ(m.player_pad_name[1], "Pad A");
  // The profile's map is also copied to player 1's Controls line in the file, not just to the
  // labels.
  EXPECT_NE(b.File().find("[GamepadMap]\nDeadzone = 10\nControls = Start, Back\n"), std::string::npos) << b.File();

  // A player whose pad went away takes a free one with the same GUID.
  const LauncherGamepadInfo moved[] = {Pad(12, "Pad A", "0300abc"), Pad(9, "Pad B", "0300def")};
  // Pad 7 is gone, so player 2 moves to pad 12 by GUID. Player 1 must keep pad 9, which is still
  // connected.
  launcher_binds_hydrate_snes_pad_names(&m, moved, 2);
  EXPECT_EQ(m.settings.player_pad_instance1[1], 13);
  EXPECT_EQ(m.settings.player_pad_instance1[0], 10);
}

TEST(LauncherBinds, PadProfileRenameAndDelete) {
  Bound b("[General]\nSkipLauncher = 0\n");
  LauncherModel &m = *b.m;
  launcher_model_set_source(&m, 2, 2, 4, "Pad", "0300abc");
  // Out of range on purpose: the profile below is expected to hold 100.
  m.settings.player_deadzone[2] = 120;
  EXPECT_EQ(launcher_binds_snes_profile_exists(&m, 3), 0);
  launcher_binds_save_snes_gamepad(&m, 3);
  // The rename comes after the save and sets NameCustom to 1, which marks the name as chosen by
  // the user.
  launcher_binds_rename_snes_gamepad(&m, 3, "Blue");
  EXPECT_EQ(launcher_binds_snes_profile_exists(&m, 3), 1);
  EXPECT_STREQ(m.player_pad_name[2], "Blue");
  EXPECT_EQ(b.File(), std::string("[General]\nSkipLauncher = 0\n\n[Controller.0300abc]\nControls = ") + kDefaultMap +
                          "\nDeadzone = 100\nName = Blue\nNameCustom = 1\n");
  launcher_binds_delete_snes_gamepad(&m, 3);
  // Deleting empties the values and keeps the section and its keys, so whether a profile exists
  // cannot be judged by its header alone.
  EXPECT_EQ(b.File(), "[General]\nSkipLauncher = 0\n\n[Controller.0300abc]\nControls = \nDeadzone = \nName = \n"
                      "NameCustom = 0\n");
  EXPECT_EQ(launcher_binds_snes_profile_exists(&m, 3), 0);
  // Without a GUID nothing is written.
  launcher_model_set_source(&m, 2, 1, 0, nullptr, nullptr);
  // Player 3 has no GUID now, so there is no section name to write under.
  const std::string before = b.File();
  launcher_binds_rename_snes_gamepad(&m, 3, "Red");
  EXPECT_EQ(b.File(), before);
}

TEST(LauncherBinds, ConfigThatIsNoSmallRegularFileReadsAsDefaults) {
  // Holds one hotkey and one pad token that differ from the defaults, so both readers show whether
  // the file was used.
  const std::string keymap = "[KeyMap]\nPause = X\n[GamepadMap]\nControls = Start\n";
  struct Case {
    const char *what;
    void (*make)(const std::string &path, const std::string &text);
    bool read;
  };
  const Case kCases[] = {
      {"regular file", [](const std::string &p, const std::string &t) { WriteFile(p, t); }, true},
      {"at the limit",
       [](const std::string &p, const std::string &t) {
         WriteFile(p, t);
         // truncate lengthens the file with zero bytes and keeps the text in front, so the size
         // reaches the limit exactly and the settings must still be read.
         ASSERT_EQ(truncate(p.c_str(), (off_t)kLauncherIniFileLimit), 0);
       },
       true},
      {"one byte over",
       [](const std::string &p, const std::string &t) {
         WriteFile(p, t);
         // One byte more, and the file is ignored as a whole: even the text at its start must not
         // be read.
         ASSERT_EQ(truncate(p.c_str(), (off_t)kLauncherIniFileLimit + 1), 0);
       },
       false},
      {"folder", [](const std::string &p, const std::string &) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, false},
      {"FIFO", [](const std::string &p, const std::string &) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, false},
  };
  for (const Case &c : kCases) {
    TempDir dir;
    c.make(dir / "config.ini", keymap);
    // Bound starts without a file of its own, so the labels hold defaults until the load below
    // brings in the prepared path.
    Bound b("", false);
    launcher_binds_load(b.m.get(), (dir / "config.ini").c_str(), nullptr);
    EXPECT_STREQ(b.m->hotkey_labels[2], c.read ? "X" : "Shift+P") << c.what;
    EXPECT_STREQ(b.m->pad_labels[0][0], c.read ? "Start" : "D-Pad Up") << c.what;
  }
}

}  // namespace
