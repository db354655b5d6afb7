// Key bindings: the default keybinds.ini byte for byte, reading it back into
// pad bits for eight players, what the reader ignores, and the file's place.
#include "host/keybinds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "host_test_env.h"
#include "support/child.h"

namespace {

using hostenv::ReadFile;
using hostenv::ScopedAppImage;
using hostenv::ScopedCwd;
using hostenv::ScopedEnv;
using hostenv::TempDir;
using hostenv::WriteFile;

// The whole header is compared as one block, after a first start and again after a save, so a
// wording change in the program has to be made here as well. The reader must skip these lines when
// it loads the file back.
const char kHeader[] =
    "# SNES Controller Keybinds\n"
    "# Edit values to customize. Restart the game to apply.\n"
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
    "# Backspace, Escape, Backslash. Use \"None\" to leave a button unbound.\n"
    "#\n"
    "# Both players default to the same keys. Only a player whose Input\n"
    "# source is Keyboard reads them, so this is not a conflict unless you\n"
    "# put BOTH players on the keyboard -- rebind one if you do.\n"
    "\n";

// The lines stand in button index order, which the numeric calls below rely on: a is 0, b 1, x 2,
// y 3, l 4, r 5, start 6, select 7, up 8, down 9, left 10, right 11. Names are padded to seven
// columns, and the blank line at the end belongs to the section.
const char kDefaultSection[] =
    "a       = X\n"
    "b       = Z\n"
    "x       = S\n"
    "y       = A\n"
    "l       = C\n"
    "r       = V\n"
    "start   = Return\n"
    "select  = Right Shift\n"
    "up      = Up\n"
    "down    = Down\n"
    "left    = Left\n"
    "right   = Right\n"
    "\n";

// SDL scancodes used below.
enum { kA = 4, kC = 6, kQ = 20, kS = 22, kV = 25, kX = 27, kZ = 29, k1 = 30, kReturn = 40, kEsc = 41,
       kSpace = 44, kRight = 79, kLeft = 80, kDown = 81, kUp = 82, kKp1 = 89, kRShift = 229 };

// Gives each test its own folder and a program path in bin, from which the ini's place is derived.
// The program itself is not created, and neither is bin: tests that expect the defaults to be
// written make the folder first.
class Keybinds : public testing::Test {
 protected:
  TempDir dir;
  // Held for the whole test, because an AppImage path in the environment moves the ini beside that
  // file, as the last test shows.
  ScopedEnv no_appimage{"APPIMAGE", nullptr};
  std::string Program() { return dir / "bin/game"; }
  std::string Ini() { return dir / "bin/keybinds.ini"; }
  // Returns what the start printed on stdout, so a test can tell "Wrote" (no file was there) from
  // "Loaded". The bindings live in the process and not in the fixture, so a start has to replace
  // whatever an earlier one left.
  std::string Init() {
    testing::internal::CaptureStdout();
    keybinds_init(Program().c_str());
    return testing::internal::GetCapturedStdout();
  }
};

TEST_F(Keybinds, DefaultFileIsWrittenByteForByte) {
  std::filesystem::create_directories(dir / "bin");
  EXPECT_EQ(Init(), "[Keybinds] Wrote " + Ini() + "\n");
  EXPECT_EQ(ReadFile(Ini()),
            std::string(kHeader) + "[player1]\n" + kDefaultSection + "[player2]\n" + kDefaultSection);
  // The side file must be gone once the ini is in place.
  EXPECT_FALSE(hostenv::Exists(Ini() + ".tmp"));
  EXPECT_EQ(keybinds_get_button(1, 0), (uint32_t)kX);
  EXPECT_EQ(keybinds_get_button(2, 7), (uint32_t)kRShift);
  EXPECT_EQ(keybinds_get_button(3, 0), 0u) << "players 3 to 8 start unbound";

  // The file now exists, so the second start reads it and does not write it again.
  EXPECT_EQ(Init(), "[Keybinds] Loaded " + Ini() + "\n");
  // Unbinding first makes the reset visible; otherwise X would already be there and the check
  // below would pass even if the reset did nothing.
  keybinds_set_button(1, 0, 0);
  keybinds_reset_player(1);
  EXPECT_EQ(keybinds_get_button(1, 0), (uint32_t)kX);
}

TEST_F(Keybinds, ReadingMapsKeysToPadBitsForEightPlayers) {
  // The first "a = Q" stands before any section and so belongs to no player. The rest covers an
  // upper-case button name, a tab and spaces around both words, an empty value, "None" and a
  // lower-case alias.
  std::string ini = "a = Q\n[player1]\nSTART = Space\n a\t= Escape \nb=\nx = None\ny = esc\n";
  // Digit p is scancode k1 + p - 1, so player 2 gets 31 and player 8 gets 37.
  for (int p = 2; p <= 8; p++) ini += "[player" + std::to_string(p) + "]\na = " + std::to_string(p) + "\n";
  // A second [player8] section adds to the first one: the table still expects a on the 8 key.
  ini += "[player8]\nselect = Keypad 1\nright = Right\n";
  WriteFile(Ini(), ini);
  Init();

  // Player 1: a=Escape, b unbound, x unbound, y=Escape (alias), start=Space,
  // the rest default. Player p (2..8): a = digit key p.
  EXPECT_EQ(keybinds_get_button(1, 0), (uint32_t)kEsc);
  EXPECT_EQ(keybinds_get_button(1, 1), 0u);
  EXPECT_EQ(keybinds_get_button(1, 2), 0u);
  EXPECT_EQ(keybinds_get_button(1, 3), (uint32_t)kEsc);
  EXPECT_EQ(keybinds_get_button(1, 6), (uint32_t)kSpace);
  EXPECT_EQ(keybinds_get_button(1, 8), (uint32_t)kUp);

  // Both readers report the same twelve buttons in opposite bit order: bit n of runner is bit 11 -
  // n of reversed. Escape on player 1 holds a and y, so bits 8 and 1 become bits 3 and 10.
  const struct {
    int player;
    int key;
    uint16_t runner;
    uint16_t reversed;
  } kCases[] = {
      {1, kEsc, 1 << 8 | 1 << 1, 1 << 3 | 1 << 10},  // a and y
      {1, kSpace, 1 << 3, 1 << 8},                    // start
      {1, kUp, 1 << 4, 1 << 7},
      {1, kZ, 0, 0},                                  // b unbound now
      {2, k1 + 1, 1 << 8, 1 << 3},                    // '2'
      {2, kS, 1 << 9, 1 << 2},                        // x keeps its default
      {5, k1 + 4, 1 << 8, 1 << 3},
      {5, kS, 0, 0},                                  // players 3..8 have no defaults
      {8, k1 + 7, 1 << 8, 1 << 3},
      {8, kKp1, 1 << 2, 1 << 9},                      // select = "Keypad 1"
      {8, kRight, 1 << 7, 1 << 4},
      {9, kEsc, 1 << 8 | 1 << 1, 1 << 3 | 1 << 10},   // player 9 reads player 1
      {0, kSpace, 1 << 3, 1 << 8},
  };
  // With a single key down, the mask shows exactly which buttons that key is bound to, so a zero
  // row also proves that an old default is gone.
  for (const auto &c : kCases) {
    uint8_t state[512] = {0};
    state[c.key] = 1;
    EXPECT_EQ(keybinds_read_player_runner(state, c.player), c.runner) << "player " << c.player << " key " << c.key;
    EXPECT_EQ(keybinds_read_player(state, c.player), c.reversed) << "player " << c.player << " key " << c.key;
  }
  // A null keyboard state counts as nothing pressed.
  EXPECT_EQ(keybinds_read_player_runner(nullptr, 1), 0);

  uint8_t all[512];
  memset(all, 1, sizeof(all));
  // With all keys down each bound button reports, so the expected mask is the twelve bits less bit
  // 0 (b) and bit 9 (x), which is 0xdfe.
  EXPECT_EQ(keybinds_read_player_runner(all, 1), 0xfff & ~(1 << 0 | 1 << 9)) << "b and x unbound";
}

// Section names must match exactly, though button names may differ in case. The three misspelt or
// out-of-range sections all try to bind a to Q, so taking one of them for a real player would show
// up in that player's button 0.
TEST_F(Keybinds, UnknownSectionsAndKeysAreIgnoredNamedSectionsKept) {
  WriteFile(Ini(),
            "; comment\n# comment\n"
            "[Player1]\na = Q\n"
            "[player9]\na = Q\n"
            "[player3x]\na = Q\n"
            "[player1]\nl2 = Q\nno equals sign\nturbo = Q\nb = NoSuchKey\n"
            "[player5]\na = None\nb = None\n"
            "[player6]\n");
  Init();
  EXPECT_EQ(keybinds_get_button(1, 0), (uint32_t)kX) << "[Player1] is not a section this reader knows";
  EXPECT_EQ(keybinds_get_button(1, 1), 0u) << "an unknown key name unbinds";
  for (int p = 3; p <= 8; p++) EXPECT_EQ(keybinds_get_button(p, 0), 0u) << p;

  testing::internal::CaptureStdout();
  // Saving shows which sections the reader kept: players 1 and 2, and also 5 and 6, which the file
  // named although nothing is bound there.
  keybinds_save();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Keybinds] Wrote " + Ini() + "\n");
  std::string p1 = std::string(kDefaultSection);
  // The 11 is the length of "b       = Z": the name padded to seven, a space, and "= Z".
  p1.replace(p1.find("b       = Z"), 11, "b       = None");
  std::string none;
  for (int b = 0; b < 12; b++) {
    char line[32];
    snprintf(line, sizeof(line), "%-7s = None\n", keybinds_button_name(b));
    none += line;
  }
  none += "\n";
  EXPECT_EQ(ReadFile(Ini()), std::string(kHeader) + "[player1]\n" + p1 + "[player2]\n" + kDefaultSection +
                                 "[player5]\n" + none + "[player6]\n" + none)
      << "named players are written back even when unbound";
}

TEST_F(Keybinds, BoundPlayersAreSavedAndOutOfRangeValuesAreHarmless) {
  std::filesystem::create_directories(dir / "bin");
  Init();
  keybinds_set_button(7, 4, kC);
  // Index 12 is one past right, the last button, so the call must change nothing.
  keybinds_set_button(7, 12, kA);  // ignored
  keybinds_set_button(4, 5, 100000);  // beyond any keyboard state
  uint8_t state[512];
  memset(state, 1, sizeof(state));
  // The array has 512 entries, all set. Using 100000 as an index would read far outside it, so r
  // must count as not pressed.
  EXPECT_EQ(keybinds_read_player_runner(state, 4), 0) << "never read past the keyboard state";
  EXPECT_EQ(keybinds_get_button(7, 12), 0u);
  EXPECT_EQ(keybinds_get_button(7, -1), 0u);
  EXPECT_STREQ(keybinds_button_name(11), "right");
  EXPECT_STREQ(keybinds_button_name(12), "?");
  EXPECT_EQ(keybinds_button_count(), 12);

  testing::internal::CaptureStdout();
  keybinds_save();
  testing::internal::GetCapturedStdout();
  std::string text = ReadFile(Ini());
  // Player 4 still gets a section, but the value 100000 has no key name, so r is written as None.
  EXPECT_NE(text.find("[player4]\na       = None\nb       = None\nx       = None\ny       = None\n"
                      "l       = None\nr       = None\n"),
            std::string::npos);
  EXPECT_NE(text.find("[player7]\na       = None\nb       = None\nx       = None\ny       = None\n"
                      "l       = C\n"),
            std::string::npos);
  // Player 3 was neither bound nor named in a file, so the save leaves the section out.
  EXPECT_EQ(text.find("[player3]"), std::string::npos);
  Init();
  EXPECT_EQ(keybinds_get_button(7, 4), (uint32_t)kC) << "read back";
}

// Something other than a file at the name is named on stderr, neither
// waited on nor replaced, and the defaults stand for the run.
TEST_F(Keybinds, WhatIsNotAFileIsNamedAndLeftAsItWas) {
  // Each case makes one kind of thing at the ini's name; type is what lstat must still find there
  // after the start.
  struct Case {
    const char *name;
    void (*make)(const std::string &path);
    mode_t type;
    const char *reason;
  } cases[] = {
      {"a FIFO", [](const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, S_IFIFO,
       "it is not a regular file."},
      {"a folder", [](const std::string &path) { ASSERT_EQ(mkdir(path.c_str(), 0700), 0); }, S_IFDIR,
       "it is not a regular file."},
      {"a link to nothing", [](const std::string &path) { ASSERT_EQ(symlink("gone.ini", path.c_str()), 0); },
       S_IFLNK, "it is a link that points nowhere."},
  };
  std::filesystem::create_directories(dir / "bin");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The make calls fail when the name is taken, so the previous case's item goes first. For a
    // link this removes the link itself.
    std::filesystem::remove_all(Ini());
    c.make(Ini());
    ChildResult r = RunInChild([&] {
      alarm(10);  // a read that waits on the FIFO ends here
      keybinds_init(Program().c_str());
      // Status 3 tells missing defaults apart from a child that the alarm killed, which does not
      // count as exited.
      if (keybinds_get_button(1, 0) != (uint32_t)kX) _exit(3);
    });
    EXPECT_TRUE(r.exited) << "the read did not finish";
    EXPECT_EQ(r.status, 0) << "not the defaults\n" << r.out;
    EXPECT_EQ(r.out, "[Keybinds] '" + Ini() + "' was not read: " + c.reason + "\n");
    struct stat st;
    // lstat looks at the link itself; stat would follow it to the missing target and fail.
    EXPECT_TRUE(lstat(Ini().c_str(), &st) == 0 && (st.st_mode & S_IFMT) == c.type)
        << "the defaults are not written over it";
    EXPECT_FALSE(hostenv::Exists(dir / "bin/gone.ini")) << "nor where a link points";
  }
}

TEST_F(Keybinds, FileLivesBesideTheProgramOrTheAppImage) {
  std::filesystem::create_directories(dir / "bin");
  std::filesystem::create_directories(dir / "app");
  std::filesystem::create_directories(dir / "work");
  ScopedCwd cwd(dir / "work");
  {
    // Init still passes bin/game, so a file in app proves that the AppImage's folder wins over the
    // program's. The block ends the override before the next starts.
    ScopedAppImage appimage(dir / "app/Game.AppImage");
    EXPECT_EQ(Init(), "[Keybinds] Wrote " + (dir / "app/keybinds.ini") + "\n");
  }
  testing::internal::CaptureStdout();
  keybinds_init("game");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Keybinds] Wrote keybinds.ini\n") << "no folder in the path";
  // A folder this long is not used and the bare name in the working folder takes its place.
  // "Loaded" follows because the start just above wrote that file.
  std::string deep = "/" + std::string(498, 'd') + "/game";  // folder of 500 characters
  testing::internal::CaptureStdout();
  keybinds_init(deep.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[Keybinds] Loaded keybinds.ini\n");
  EXPECT_TRUE(hostenv::Exists(dir / "work/keybinds.ini"));
}

}  // namespace
