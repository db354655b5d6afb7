// The launcher's sixteen-button keybinds.ini: the default file byte for
// byte, key names and aliases, sections it skips or keeps, and agreement
// with the game's own twelve-button reader of the same file.
#include "launcher/keybinds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "host/atomic_file.h"
#include "host/keybinds.h"
#include "launcher_test_util.h"
#include "support/testdata.h"

namespace {

using launchertest::ReadFile;
using launchertest::ScopedCwd;
using launchertest::ScopedEnv;
using launchertest::TempDir;
using launchertest::WriteFile;

// These are SDL scancodes, which number physical keys and double as indices into the keyboard
// state array. They are not character codes: A is 4, not 65.
enum { kA = 4, kE = 8, kQ = 20, kX = 27, kEsc = 41, kSpace = 44, kUp = 82, kLShift = 225, kRShift = 229 };

// Each test runs inside its own temporary folder, so a bare "keybinds.ini" lands there. dir is
// declared before cwd because cwd's initializer needs its path, and because members are destroyed
// in reverse the folder outlives cwd.
class LauncherKeybinds : public testing::Test {
 protected:
  TempDir dir;
  ScopedCwd cwd{dir.path()};
  void SetUp() override {
    for (int p = 1; p <= 8; p++) recompui_keybinds_reset_player(p);  // the table lives for the process
  }
  // Runs the loader and returns what it printed. The text is the only sign of which way it went:
  // "Wrote" for a new file, "Loaded" for an existing one, nothing when it left the file alone. A
  // null path means the current folder.
  std::string Init(const char *path = nullptr) {
    testing::internal::CaptureStdout();
    recompui_keybinds_init(path);
    return testing::internal::GetCapturedStdout();
  }
  std::string Save() {
    testing::internal::CaptureStdout();
    recompui_keybinds_save();
    return testing::internal::GetCapturedStdout();
  }
};

// Kept at namespace scope so that the hook's lambda can reach it without a capture.
std::vector<int> s_steps;

TEST_F(LauncherKeybinds, EmptyFolderGetsTheDefaultFileThroughATearFreeWrite) {
  atomic_file_set_step_hook([](int step) { s_steps.push_back(step); });
  s_steps.clear();
  EXPECT_EQ(Init(), "[Keybinds] Wrote keybinds.ini\n");
  // The hook goes before the second Init below, so s_steps holds the steps of the first write
  // only.
  atomic_file_set_step_hook(nullptr);
  EXPECT_EQ(s_steps, (std::vector<int>{1, 2, 3, 4})) << "written beside, synced, renamed, folder synced";
  const std::string golden = ReadFile(testdata::FixturePath("keybinds/launcher_default.ini"));
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(ReadFile("keybinds.ini"), golden);
  EXPECT_EQ(golden.find("[player1]"), 638u) << "the header is 638 bytes";
  EXPECT_EQ(Init(), "[Keybinds] Loaded keybinds.ini\n");

  EXPECT_EQ(recompui_keybinds_button_count(), 16);
  EXPECT_STREQ(recompui_keybinds_button_name(15), "r3");
  EXPECT_STREQ(recompui_keybinds_button_name(16), "?");
  EXPECT_EQ(recompui_keybinds_get_button(0, 0), recompui_keybinds_get_button(1, 0)) << "player 0 reads row 1";
  // A player number past 8 still gets a bound key, here Q for button 12, while a button number
  // past 15 gives 0, the value of an unbound button.
  EXPECT_EQ(recompui_keybinds_get_button(9, 12), kQ);
  EXPECT_EQ(recompui_keybinds_get_button(1, 16), 0);
}

TEST_F(LauncherKeybinds, PathFolderAndWhatAnInitLeavesAlone) {
  std::filesystem::create_directories(dir / "cfg");
  // The argument is the path of config.ini, and keybinds.ini is placed beside it.
  EXPECT_EQ(Init((dir / "cfg/config.ini").c_str()), "[Keybinds] Wrote " + (dir / "cfg/keybinds.ini") + "\n");
  // "/" and 497 letters make 498 characters. For a folder this long the loader is expected to fall
  // back to keybinds.ini in the current folder, as the bare name in its message shows.
  const std::string deep = "/" + std::string(497, 'd') + "/config.ini";  // folder of 498 characters
  EXPECT_EQ(Init(deep.c_str()), "[Keybinds] Wrote keybinds.ini\n");

  // Loading does not reset: buttons the file leaves out keep their keys.
  recompui_keybinds_set_button(2, 0, kEsc);
  WriteFile(dir / "keybinds.ini", "[player2]\nb = Space\n");
  Init();
  EXPECT_EQ(recompui_keybinds_get_button(2, 0), kEsc);
  EXPECT_EQ(recompui_keybinds_get_button(2, 1), kSpace);

  // Something that is not a regular file is neither waited on nor replaced.
  std::remove("keybinds.ini");
  // Opening a FIFO for reading normally blocks until a writer appears, so a loader that opened it
  // the plain way would hang this test. The empty output below shows that it neither loaded nor
  // wrote.
  ASSERT_EQ(mkfifo("keybinds.ini", 0600), 0);
  EXPECT_EQ(Init(), "");
  struct stat st;
  ASSERT_EQ(stat("keybinds.ini", &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(LauncherKeybinds, KeyNamesAliasesAndSections) {
  // The file mixes lines that count with lines that must be skipped: turbo is no button, [Player1]
  // has the wrong case and player 9 does not exist. Button names do ignore case, since "A" binds
  // a.
  WriteFile(dir / "keybinds.ini",
            "[player1]\nA = lshift\nB = Left Shift\nx=\nl2 = Space\nr3 = esc\nturbo = Q\n"
            "[Player1]\ny = Q\n"
            "[player5]\na = None\nb = None\n"
            "[player9]\na = Q\n");
  Init();
  EXPECT_EQ(recompui_keybinds_get_button(1, 0), kLShift) << "alias";
  EXPECT_EQ(recompui_keybinds_get_button(1, 1), kLShift) << "SDL's own name";
  EXPECT_EQ(recompui_keybinds_get_button(1, 2), 0) << "empty value";
  // Button 3 is y. Had [Player1] been accepted it would hold Q, which is 20, but it keeps its
  // default A, which is 4.
  EXPECT_EQ(recompui_keybinds_get_button(1, 3), kA) << "[Player1] is not a player section";
  EXPECT_EQ(recompui_keybinds_get_button(1, 12), kSpace);
  EXPECT_EQ(recompui_keybinds_get_button(1, 15), kEsc);
  for (int p = 3; p <= 8; p++) EXPECT_EQ(recompui_keybinds_get_button(p, 0), 0) << p;

  EXPECT_EQ(Save(), "[Keybinds] Wrote keybinds.ini\n");
  const std::string text = ReadFile("keybinds.ini");
  // Builds the section expected for player 5. Names are padded to seven columns, so a becomes "a",
  // six spaces and then " = None".
  std::string none = "[player5]\n";
  for (int b = 0; b < 16; b++) {
    char line[32];
    snprintf(line, sizeof(line), "%-7s = None\n", recompui_keybinds_button_name(b));
    none += line;
  }
  EXPECT_NE(text.find(none + "\n"), std::string::npos) << "a named player is written back unbound\n" << text;
  // Player 3 is as unbound as player 5, but the file did not name it, so it gets no section.
  EXPECT_EQ(text.find("[player3]"), std::string::npos);
  EXPECT_EQ(text.find("[player9]"), std::string::npos);
  // Aliases are not kept: lshift was read, and SDL's own name Left Shift is written.
  EXPECT_NE(text.find("[player1]\na       = Left Shift\nb       = Left Shift\nx       = None\n"), std::string::npos);

  // A bound player 7 gets its section; a reset drops it again.
  recompui_keybinds_set_button(7, 4, kQ);
  recompui_keybinds_set_button(7, 16, kQ);  // ignored
  Save();
  EXPECT_NE(ReadFile("keybinds.ini").find("[player7]"), std::string::npos);
  recompui_keybinds_reset_player(7);
  Save();
  EXPECT_EQ(ReadFile("keybinds.ini").find("[player7]"), std::string::npos);
}

TEST_F(LauncherKeybinds, AgreesWithTheGamesReaderOfTheSameFile) {
  // l2 is button 12, beyond the game's twelve, so the game's reader has to pass over that line
  // without upsetting the others.
  WriteFile(dir / "keybinds.ini", "[player1]\nselect = Tab\nl = None\nl2 = Keypad 5\n[player2]\na = Q\nup = W\n");
  Init();
  {
    // Unset so that a value from the surrounding environment has no part in how keybinds_init
    // finds the file.
    ScopedEnv no_appimage("APPIMAGE", nullptr);
    testing::internal::CaptureStdout();
    keybinds_init((dir / "program").c_str());
    testing::internal::GetCapturedStdout();
  }
  for (int player = 1; player <= 8; player++)
    for (int b = 0; b < 12; b++)
      EXPECT_EQ((uint32_t)recompui_keybinds_get_button(player, b), keybinds_get_button(player, b))
          << "player " << player << " " << recompui_keybinds_button_name(b);

  std::vector<uint8_t> state(512, 0);
  state[kX] = 1;
  // The pad bits do not follow the button numbers: a is button 0 but sets bit 3.
  EXPECT_EQ(recompui_keybinds_read_player(state.data(), 1), 0x08) << "X plays a";
  // The four players cover a partly rebound row, a second row from the file, an unbound row and a
  // number out of range. Keys start at 1 because 0 means unbound. ASSERT stops at the first
  // mismatch instead of reporting hundreds.
  for (int player : {1, 2, 3, 9})
    for (int key = 1; key < 512; key++) {
      std::fill(state.begin(), state.end(), 0);
      state[key] = 1;
      ASSERT_EQ(recompui_keybinds_read_player(state.data(), player), keybinds_read_player(state.data(), player))
          << "player " << player << " key " << key;
    }
  EXPECT_EQ(recompui_keybinds_read_player(nullptr, 1), 0);
}

TEST_F(LauncherKeybinds, KeysOutsideTheKeyboardStateAreNeverRead) {
  // One past the last index, a negative one and one far beyond: each must count as not pressed.
  recompui_keybinds_set_button(1, 0, 512);
  recompui_keybinds_set_button(1, 1, -3);
  recompui_keybinds_set_button(1, 2, 1 << 20);
  std::vector<uint8_t> state(512, 1);  // exactly SDL's scancode count: a read past it is caught under ASan
  // All keys are down, so the in-range buttons report pressed. Only a (0x08), b (0x800) and x
  // (0x04) drop out, which leaves 0x7f3.
  EXPECT_EQ(recompui_keybinds_read_player(state.data(), 1), 0xfff & ~(0x08 | 0x800 | 0x04));
}

}  // namespace
