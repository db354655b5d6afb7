// Native file pickers against fake zenity and kdialog programs on PATH,
// which log their command lines and environment and answer from files.
#include <sys/stat.h>

#include <SDL2/SDL.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "launcher/launcher_files.h"
#include "launcher_test_util.h"
#include "support/child.h"

namespace {

using launchertest::Exists;
using launchertest::ReadFile;
using launchertest::ScopedEnv;
using launchertest::TempDir;
using launchertest::WriteFile;

using launchertest::FakeDialogs;
using launchertest::kAbsent;
using launchertest::kAnswers;
using launchertest::kBroken;
using launchertest::Tool;

// result is the picker's own answer: 1 for a chosen path, 0 for nothing chosen, -1 when no dialog
// could give an answer. path is what the buffer held afterwards and out is what the child printed.
struct Picked {
  int result;
  std::string path, out;
};

// Runs the picker in a child (it prints on standard error).
Picked Pick(const std::function<int(char *, size_t)> &picker) {
  TempDir dir;
  ChildResult r = RunInChild([&] {
    char out[512];
    // The old text shows whether a picker empties the buffer when nothing is chosen; a row that
    // expects an empty path fails if it is left alone.
    strcpy(out, "stale");
    const int result = picker(out, sizeof(out));
    // A child process cannot hand variables back, so the number goes on the first line of a file
    // and the buffer after it, where the parent splits them at the first newline.
    WriteFile(dir / "result", std::to_string(result) + "\n" + out);
  });
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and this
  // function returns one.
  EXPECT_TRUE(r.exited && r.status == 0) << r.out;
  const std::string text = ReadFile(dir / "result");
  return {atoi(text.c_str()), text.substr(text.find('\n') + 1), r.out};
}

int OpenAny(char *out, size_t size) { return launcher_try_pick_file("Pick", nullptr, 0, nullptr, out, size); }

// KDE tries kdialog first, GNOME zenity. A tool that cannot start or exits with an error passes
// the turn to the other, but exit status 1 is a cancel and ends the search with 0, or the user
// would get a second dialog after closing the first. Only the first line of the answer counts,
// without its carriage return.
TEST(LauncherFiles, ToolOrderAndVerdicts) {
  struct Case {
    const char *name, *desktop;
    Tool kdialog, zenity;
    const char *zenity_answer;
    int zenity_status;
    int result;
    const char *path, *calls, *message;
  } const kCases[] = {
      {"KDE prefers kdialog", "KDE", kAnswers, kAnswers, "/z.sfc\n", 0, 1, "/k.sfc", "kdialog", nullptr},
      {"kdialog cannot start", "KDE", kBroken, kAnswers, "/z.sfc\n", 0, 1, "/z.sfc", "zenity",
       "[launcher] file picker: kdialog could not be started"},
      {"neither can run", "KDE", kBroken, kAbsent, "", 0, -1, "", "",
       "[launcher] file picker: kdialog could not be started"},
      {"zenity first elsewhere", "GNOME", kAnswers, kAnswers, "/z.sfc\r\nmore", 0, 1, "/z.sfc", "zenity", nullptr},
      {"cancel is final", "GNOME", kAnswers, kAnswers, "", 1, 0, "", "zenity", nullptr},
      {"empty answer", "GNOME", kAbsent, kAnswers, "", 0, -1, "", "zenity",
       "[launcher] file picker: zenity exited 0 without printing a path; falling back to the built-in browser — oops"},
      {"failing zenity, then kdialog", "GNOME", kAnswers, kAnswers, "", 5, 1, "/k.sfc", "zenity kdialog",
       "[launcher] file picker: zenity exited 5;"},
      {"no dialog", "GNOME", kAbsent, kAbsent, "", 0, -1, "", "", nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    FakeDialogs fake;
    // XDG_SESSION_DESKTOP also steers the choice, so it is removed; otherwise the desktop running
    // the tests could override the row's value.
    ScopedEnv session("XDG_SESSION_DESKTOP", nullptr), desktop("XDG_CURRENT_DESKTOP", c.desktop);
    if (c.kdialog != kAbsent) fake.Add("kdialog", c.kdialog, "/k.sfc\n");
    if (c.zenity != kAbsent) fake.Add("zenity", c.zenity, c.zenity_answer, c.zenity_status);
    Picked p = Pick(OpenAny);
    EXPECT_EQ(p.result, c.result) << p.out;
    EXPECT_EQ(p.path, c.path);
    std::string tools;
    for (size_t at = 0; at < fake.Calls().size();) {
      const std::string calls = fake.Calls();
      size_t end = calls.find('\n', at);
      if (calls[at] != ' ') tools += (tools.empty() ? "" : " ") + calls.substr(at, end - at);
      at = end + 1;
    }
    EXPECT_EQ(tools, c.calls);
    if (c.message) {
      EXPECT_NE(p.out.find(c.message), std::string::npos) << p.out;
      // Reported once, with no second attempt.
      EXPECT_EQ(p.out.find("[launcher] file picker:"), p.out.rfind("[launcher] file picker:")) << p.out;
    } else {
      EXPECT_EQ(p.out.find("[launcher] file picker:"), std::string::npos) << p.out;
    }
  }
}

TEST(LauncherFiles, CommandLines) {
  FakeDialogs fake;
  ScopedEnv session("XDG_SESSION_DESKTOP", "plasma");
  // Status 1 counts as a cancel, so a pick calls one tool and the log holds one command line for
  // each of the four picks.
  fake.Add("kdialog", kAnswers, "", 1);
  fake.Add("zenity", kAnswers, "", 1);
  // The empty pattern is dropped from the filter, which becomes *.sfc *.smc. The array is static
  // so that the lambda can use it without a capture.
  static const char *const kPatterns[] = {"*.sfc", "", "*.smc"};
  Pick([](char *out, size_t size) { return launcher_try_pick_file("Pick", kPatterns, 3, "Games", out, size); });
  Pick([](char *out, size_t size) { return launcher_try_pick_folder(nullptr, out, size); });
  ScopedEnv other("XDG_SESSION_DESKTOP", "GNOME");
  Pick([](char *out, size_t size) { return launcher_try_pick_save_file("", nullptr, 0, "", out, size); });
  Pick(OpenAny);
  EXPECT_EQ(fake.Calls(),
            "kdialog\n  --getopenfilename\n  .\n  *.sfc *.smc | Games\n  --title\n  Pick\n"
            "kdialog\n  --getexistingdirectory\n  .\n  --title\n  Select folder\n"
            "zenity\n  --file-selection\n  --save\n  --confirm-overwrite\n  --title=Save file\n"
            "  --file-filter=*\n  --file-filter=All files | *\n"
            "zenity\n  --file-selection\n  --title=Pick\n  --file-filter=*\n  --file-filter=All files | *\n");
}

TEST(LauncherFiles, ChosenFileMustMatchThePatterns) {
  struct Case {
    const char *chosen;
    bool star;
    int result;
  } const kCases[] = {
      {"/roms/GAME.SMC", false, 1}, {"/roms/game.sfc", false, 1}, {"/roms/game.zip", false, 0},
      {"/roms.sfc/README", false, 0}, {"/roms.sfc/README", true, 1}, {"/roms/game.zip", true, 1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.chosen) + (c.star ? " with *" : ""));
    FakeDialogs fake;
    fake.Add("zenity", kAnswers, std::string(c.chosen) + "\n");
    Picked p = Pick([&](char *out, size_t size) {
      static const char *const kRom[] = {"*.sfc", "*.smc"};
      static const char *const kStar[] = {"*.sfc", "*.*"};
      return launcher_try_pick_file("Pick", c.star ? kStar : kRom, 2, "ROMs", out, size);
    });
    EXPECT_EQ(p.result, c.result);
    EXPECT_EQ(p.path, c.result == 1 ? c.chosen : "");
  }
}

// A path that does not fit the caller's buffer would be cut into another
// file's name: it is refused, for every kind of picker.
TEST(LauncherFiles, PathLongerThanTheBufferIsRefused) {
  const std::string fits = "/" + std::string(510, 'a');  // 511 bytes and the NUL
  // One byte more makes 512 and leaves no room for the NUL in the 512-byte buffer of Pick.
  const std::string longer = fits + "b";
  const std::function<int(char *, size_t)> kPickers[] = {
      OpenAny, [](char *out, size_t size) { return launcher_try_pick_folder("Pick", out, size); },
      [](char *out, size_t size) { return launcher_try_pick_save_file("Pick", nullptr, 0, "", out, size); }};
  for (const auto &picker : kPickers) {
    for (const std::string &chosen : {fits, longer}) {
      SCOPED_TRACE(chosen.size());
      FakeDialogs fake;
      fake.Add("zenity", kAnswers, chosen + "\n");
      Picked p = Pick(picker);
      const bool fit = chosen == fits;
      EXPECT_EQ(p.result, fit ? 1 : 0);
      EXPECT_EQ(p.path, fit ? chosen : "");
      EXPECT_EQ(p.out.find("[launcher] file picker: the chosen path is too long (512 bytes, at most 511); nothing "
                           "chosen") != std::string::npos,
                !fit)
          << p.out;
    }
  }
}

TEST(LauncherFiles, DialogGetsACleanedEnvironment) {
  FakeDialogs fake;
  fake.Add("zenity", kAnswers, "/a.sfc\n");
  // The dialog is a program of the host system, so the library path meant for the host,
  // /opt/hostlib, must replace the bundled one, and the variables that point into the bundle must
  // not reach it.
  ScopedEnv host("RECOMP_HOST_LD_LIBRARY_PATH", "/opt/hostlib"), bundled("LD_LIBRARY_PATH", "/bundle/lib"),
      appdir("APPDIR", "/bundle"), appimage("APPIMAGE", "/x.AppImage"), gtk("GTK_PATH", "/bundle/gtk"),
      kept("QUILLFEN_KEPT", "yes");
  ASSERT_EQ(Pick(OpenAny).result, 1);
  // The leading newline lets a search for a newline and a name match the first variable too. The
  // newline in the search keeps LD_LIBRARY_PATH from matching inside the longer RECOMP_HOST_ name.
  const std::string env = "\n" + fake.Env("zenity");
  EXPECT_NE(env.find("\nLD_LIBRARY_PATH=/opt/hostlib\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("\nLD_LIBRARY_PATH="), env.rfind("\nLD_LIBRARY_PATH=")) << env;
  for (const char *gone : {"\nAPPDIR=", "\nAPPIMAGE=", "\nGTK_PATH=", "\nRECOMP_HOST_LD_LIBRARY_PATH="})
    EXPECT_EQ(env.find(gone), std::string::npos) << gone;
  EXPECT_NE(env.find("\nQUILLFEN_KEPT=yes\n"), std::string::npos);
}

TEST(LauncherFiles, SelfTest) {
  FakeDialogs fake;
  fake.Add("zenity", kAnswers, "/games/a.sfc\n");
  for (const char *off : {"", "0", "false"}) {
    ScopedEnv mode("RECOMP_UI_PICKER_SELFTEST", off);
    EXPECT_EQ(launcher_file_picker_selftest(), 0) << off;
  }
  ScopedEnv mode("RECOMP_UI_PICKER_SELFTEST", "1");
  ChildResult r = RunInChild([] {
    const int ran = launcher_file_picker_selftest();
    // SDL_WasInit(0) returns a mask of the running subsystems, so sdl=0 shows that the self-test
    // ran its dialog without leaving SDL started.
    printf("ran=%d sdl=%u\n", ran, SDL_WasInit(0));
  });
  EXPECT_EQ(r.out,
            "[picker-selftest] native_available=1\n"
            "[picker-selftest] result=1 path=[/games/a.sfc]\n"
            "[picker-selftest] builtin_fallback=no\n"
            "ran=1 sdl=0\n");
  EXPECT_NE(fake.Calls().find("  --title=Select game file\n"), std::string::npos);
}

TEST(LauncherFiles, NoBufferIsNoDialog) {
  FakeDialogs fake;
  fake.Add("zenity", kAnswers, "/a.sfc\n");
  char out[4];
  // A null buffer or a size of 0 leaves nowhere to put a path, so the picker answers -1 before
  // opening a dialog. The empty log proves it, and the last line rules out a missing tool as the
  // cause.
  EXPECT_EQ(launcher_try_pick_file("Pick", nullptr, 0, nullptr, nullptr, 64), -1);
  EXPECT_EQ(launcher_try_pick_folder("Pick", out, 0), -1);
  EXPECT_EQ(fake.Calls(), "");
  EXPECT_EQ(launcher_native_file_picker_available(), 1);
}

}  // namespace
