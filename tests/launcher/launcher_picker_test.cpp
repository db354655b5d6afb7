// Asking for files: the desktop picker through fake zenity and kdialog
// programs, the fall-back to the built-in browser and the game card's note,
// and the built-in browser itself drawn without a window.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <imgui.h>

#include <string>

#include "host/env_switch.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_picker.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_screens.h"
#include "launcher_test_util.h"
#include "support/launcher_test_host.h"
#include "support/testdata.h"

namespace {

using launcherhost::FindLabel;
using launcherhost::HasLabel;
using launchertest::FakeDialogs;
using launchertest::kAnswers;
using launchertest::ScopedCwd;
using launchertest::ScopedEnv;
using launchertest::TempDir;
using launchertest::WriteFile;

// Holds a model over the fake host, and resets the picker's global state before and after a test.
// That state outlives any one test, so a browser left open or a failure noted by one would
// otherwise show in the next. Environment switches have to be set before this object is made,
// because the constructor resets the switches as its last step.
struct Picks {
  launcherhost::TestHost host;
  std::unique_ptr<LauncherModel> m = launchertest::NewModel();
  Picks() {
    launcher_model_init(m.get(), &host.settings, &host.descriptor, nullptr);
    g_picker = BuiltinPickerState();
    g_native_picker_failed = false;
    env_switch_reset();
  }
  ~Picks() {
    // The request that Browser::Open hands over has a callback pointing at the test object.
    // Clearing the picker keeps such a request from outliving it.
    g_picker = BuiltinPickerState();
    g_native_picker_failed = false;
    env_switch_reset();
  }
};

TEST(LauncherPicker, TheSwitchChoosesTheDesktopPickerOrTheBuiltInBrowser) {
  // Unset, empty, "0" and "false" in either case leave the desktop picker on, while "1" and "yes"
  // turn the built-in browser on.
  struct Case {
    const char *value;  // null: unset
    bool desktop;
  } const kCases[] = {{nullptr, true}, {"", true}, {"0", true}, {"false", true}, {"FALSE", true},
                      {"1", false},    {"yes", false}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    FakeDialogs dialogs;
    // This zenity prints nothing and exits with 1, which is how a cancelled dialog looks.
    dialogs.Add("zenity", kAnswers, "", 1);
    ScopedEnv sw("RECOMP_UI_BUILTIN_FILE_PICKER", c.value);
    Picks p;
    int answers = 0;
    // The desktop picker has answered by the time this returns, with null for the cancel. The
    // built-in browser has only been opened by then, so its callback has not run.
    ui_pick_folder(p.m.get(), "Music folder", [&](const char *path) {
      answers++;
      EXPECT_EQ(path, nullptr);
    });
    EXPECT_EQ(dialogs.Calls().find("zenity") != std::string::npos, c.desktop) << dialogs.Calls();
    EXPECT_EQ(answers, c.desktop ? 1 : 0);
    EXPECT_EQ(g_picker.open, !c.desktop);
    // A cancel is not a failure, so it must not set the flag that makes the card report a broken
    // picker.
    EXPECT_FALSE(g_native_picker_failed);
  }
}

TEST(LauncherPicker, APrintedPathSetsTheRomAndACancelChangesNothing) {
  const std::string rom = testdata::TestRom("busy");
  FakeDialogs dialogs;
  // The tool ends its line with a newline, which has to be stripped for the path to match below.
  dialogs.Add("zenity", kAnswers, rom + "\n", 0);
  Picks p;
  static const char *const kPatterns[] = {"*.sfc", "*.smc"};
  request_rom_picker(p.m.get(), "Select ROM", kPatterns, 2, "SNES ROM", false);
  EXPECT_STREQ(p.m->rom_path, rom.c_str());
  // The log holds one argument to a line. Both patterns go into a single filter, after its name
  // and a bar.
  EXPECT_NE(dialogs.Calls().find("  --title=Select ROM\n  --file-filter=SNES ROM | *.sfc *.smc\n"),
            std::string::npos)
      << dialogs.Calls();
  FakeDialogs cancelling;
  cancelling.Add("zenity", kAnswers, "", 1);
  request_rom_picker(p.m.get(), "Select ROM", kPatterns, 2, "SNES ROM", false);
  EXPECT_STREQ(p.m->rom_path, rom.c_str());
  // A cancel must not bring up the built-in browser either, since the player has already answered.
  EXPECT_FALSE(g_picker.open);
}

// The game card after a pick with the tools given.
std::vector<std::string> CardAfterPick(const std::function<void(FakeDialogs &)> &tools, bool *builtin_open,
                                       bool *failed) {
  FakeDialogs dialogs;
  tools(dialogs);
  // Picks clears the globals when it goes out of scope, so both flags and the label texts are
  // copied out before the function returns.
  Picks p;
  request_rom_picker(p.m.get(), "Select ROM", nullptr, 0, nullptr, false);
  *builtin_open = g_picker.open;
  *failed = g_native_picker_failed;
  launcherhost::HeadlessFrame frame(800, 900, launcher_theme_by_name(nullptr));
  g_game_visible_h = 800;
  frame.DrawWindow([&] { panel_game_draw(p.m.get(), &frame.theme); });
  std::vector<std::string> texts;
  for (const launcherhost::Label &l : launcherhost::LastFrameLabels()) texts.push_back(l.text);
  return texts;
}

bool Has(const std::vector<std::string> &texts, const std::string &text) {
  // Whole labels are compared. "Browse For ROM" is the beginning of the built-in button's label,
  // so a search for part of the text would mix the two up.
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

TEST(LauncherPicker, APickerThatCannotRunFallsBackAndTheCardSaysSo) {
  bool open = false, failed = false;
  // Success without a printed path counts as a picker that could not run, while the same silence
  // with exit status 1 is a cancel.
  std::vector<std::string> card = CardAfterPick([](FakeDialogs &d) { d.Add("zenity", kAnswers, "", 0); }, &open, &failed);
  EXPECT_TRUE(open && failed);
  EXPECT_TRUE(Has(card, "The desktop file picker could not run."));
  EXPECT_TRUE(Has(card, "Browse For ROM (built-in)"));
  // The ordinary button stays beside the built-in one, so the desktop picker can be tried again.
  EXPECT_TRUE(Has(card, "Browse For ROM"));

  card = CardAfterPick([](FakeDialogs &) {}, &open, &failed);
  EXPECT_TRUE(open);
  // Having no tool at all is not a failed run. The browser opens just the same, but the card shows
  // a different note.
  EXPECT_FALSE(failed);
  EXPECT_TRUE(Has(card, "No desktop file picker (zenity/kdialog) found."));
  EXPECT_TRUE(Has(card, "Browse For ROM (built-in)"));

  // Forced built-in browser: no note, no second button.
  ScopedEnv sw("RECOMP_UI_BUILTIN_FILE_PICKER", "1");
  card = CardAfterPick([](FakeDialogs &) {}, &open, &failed);
  EXPECT_FALSE(Has(card, "No desktop file picker (zenity/kdialog) found."));
  EXPECT_FALSE(Has(card, "Browse For ROM (built-in)"));
}

// A text file picked on the game card is refused there with its reason; the
// ROM chosen before stays.
TEST(LauncherPicker, AFileWithoutACartridgeHeaderIsRefusedOnTheCard) {
  TempDir dir;
  const std::string good = testdata::TestRom("busy"), text_file = dir / "t.sfc";
  std::string text;
  while (text.size() < 65536) text += "text\n";
  // Lines of five bytes overshoot to 65540, so the text is cut to 65536. The size is then a round
  // 64 KiB, and the refusal rests on the content.
  WriteFile(text_file, text.substr(0, 65536));
  FakeDialogs dialogs;
  dialogs.Add("zenity", kAnswers, text_file + "\n", 0);
  Picks p;
  launcher_model_set_rom(p.m.get(), good.c_str());
  request_rom_picker(p.m.get(), "Select ROM", nullptr, 0, nullptr, false);
  EXPECT_STREQ(p.m->rom_path, good.c_str());
  launcherhost::HeadlessFrame frame(800, 900, launcher_theme_by_name(nullptr));
  g_game_visible_h = 800;
  frame.DrawWindow([&] { panel_game_draw(p.m.get(), &frame.theme); });
  EXPECT_TRUE(HasLabel("t.sfc was not used: it holds no SNES cartridge header (map mode, checksum, reset vector), "
                       "so it is not a ROM image."));
}

TEST(LauncherPicker, PatternsMatchInEitherCaseAndOnlyAtTheEnd) {
  // The cases show that a pattern is compared as an ending and not as a full wildcard. "*.*"
  // accepts a name without a dot, "README" matches at the end of a path, "?" does not stand for a
  // character, and an empty list accepts everything.
  struct Case {
    std::vector<std::string> patterns;
    const char *path;
    bool match;
  } const kCases[] = {
      {{"*.SFC"}, "/g/game.sfc", true},       {{"*.sfc"}, "/g/GAME.SFC", true},
      {{"*.sfc"}, "/g/game.sfc.bak", false},  {{"*.sfc"}, "/g/gamesfc", false},
      {{"*.sfc", "*.smc"}, "/g/a.smc", true}, {{"README"}, "/g/readme", true},
      {{"*"}, "/g/anything", true},           {{"*.*"}, "/g/x", true},
      {{}, "/g/any", true},                   {{"?.sfc"}, "/g/a.sfc", false},
  };
  Picks p;
  for (const Case &c : kCases) {
    // The patterns are put straight into the global state, so the match can be tested without
    // opening the browser.
    g_picker.patterns = c.patterns;
    EXPECT_EQ(builtin_picker_matches(c.path), c.match) << c.path;
  }
}

// The built-in browser in a window of its own, clicked by position.
struct Browser : Picks {
  launcherhost::HeadlessFrame frame{900, 700, launcher_theme_by_name(nullptr)};
  // "(none)" means that the callback never ran, and "(null)" that it ran without a path.
  std::string answer = "(none)";
  int answers = 0;
  // The cases below use kind 0 to open a file, 1 to save one and 2 to choose a folder.
  void Open(int kind, const std::string &start, std::vector<std::string> patterns = {}) {
    PickRequest req;
    req.kind = kind;
    req.start_path = start;
    req.patterns = std::move(patterns);
    req.callback = [this](const char *path) {
      answers++;
      answer = path ? path : "(null)";
    };
    open_builtin_picker(m.get(), std::move(req));
  }
  void Draw() {
    frame.DrawWindow([&] {
      // A confirmed pick closes the browser, so later frames of the same click have nothing left
      // to draw.
      if (g_picker.open) draw_builtin_rom_picker_contents(m.get(), &frame.theme, false);
    });
  }
  // Clicks the confirm button (left of Cancel), after a frame in which the
  // file field may take the focus.
  void Confirm() {
    Draw();
    Draw();
    float x = 0, y = 0;
    ASSERT_TRUE(FindLabel("Cancel", &x, &y));
    ImGuiIO &io = ImGui::GetIO();
    // The button is reached by its place and not by its label, since a save over an existing file
    // asks for Overwrite instead.
    io.MousePos = ImVec2(x - 90, y + 10);
    io.MouseDown[0] = true;
    Draw();
    io.MouseDown[0] = false;
    Draw();
  }
};

TEST(LauncherPicker, BuiltInBrowserConfirmations) {
  TempDir dir;
  WriteFile(dir / "save.srm", "s");
  WriteFile(dir / "game.sfc", "g");
  WriteFile(dir / "sub/x", "");
  // The FIFO's name matches *.sfc, so only the check for a regular file can refuse it. Opening one
  // to read would block until a writer came.
  ASSERT_EQ(mkfifo((dir / "fifo.sfc").c_str(), 0600), 0);
  // The working folder is a different one, so a bare name such as game.sfc is found only if it is
  // looked up in the folder being listed.
  TempDir elsewhere;
  ScopedCwd cwd(elsewhere.path());

  // Saving over a file takes a second click; typing in between resets it.
  {
    Browser b;
    b.Open(1, dir.path());
    snprintf(g_picker.file, sizeof(g_picker.file), "%s", "save.srm");
    b.Confirm();
    EXPECT_TRUE(g_picker.overwrite_confirmed);
    EXPECT_STREQ(g_picker.message, "That file already exists. Press Overwrite to replace it.");
    // Typing (over the focused field's selected text) resets the warning.
    g_picker.focus_file_field = true;
    b.Draw();
    b.Draw();
    // The name is typed in two parts and ends up as it was before, which shows that the edit
    // itself resets the warning, not a different final name.
    ImGui::GetIO().AddInputCharactersUTF8("save.sr");
    b.Draw();
    EXPECT_FALSE(g_picker.overwrite_confirmed);
    ImGui::GetIO().AddInputCharacter('m');
    b.Draw();
    EXPECT_STREQ(g_picker.file, "save.srm");
    b.Confirm();
    // After the reset this click only brings the warning back. It takes the next one to save.
    EXPECT_EQ(b.answers, 0);
    b.Confirm();
    EXPECT_EQ(b.answers, 1);
    EXPECT_EQ(b.answer, dir / "save.srm");
    EXPECT_FALSE(g_picker.open);
  }
  struct Case {
    const char *name;
    int kind;
    std::string folder, file;
    std::vector<std::string> patterns;
    std::string answer, message;  // answer "(none)": still open with message
  } const kCases[] = {
      {"save in a missing sub-folder", 1, dir.path(), "nope/y.srm", {}, "(none)", "That folder does not exist."},
      {"save in a sub-folder", 1, dir.path(), "sub/y.srm", {}, dir / "sub/y.srm", ""},
      {"save without a name", 1, dir.path(), "sub/", {}, "(none)", "Type a file name to save as."},
      {"open a name of the listed folder", 0, dir.path(), "game.sfc", {"*.sfc"}, dir / "game.sfc", ""},
      {"open a file of another type", 0, dir.path(), "save.srm", {"*.sfc"}, "(none)",
       "Select an existing file of the right type."},
      {"open a missing file", 0, dir.path(), "gone.sfc", {"*.sfc"}, "(none)",
       "Select an existing file of the right type."},
      {"open without a name", 0, dir.path(), "", {"*.sfc"}, "(none)", "Select an existing file of the right type."},
      {"open a FIFO", 0, dir.path(), "fifo.sfc", {"*.sfc"}, "(none)",
       "fifo.sfc was not used: it is not a regular file."},
      {"open a folder", 0, dir.path(), "sub", {}, "(none)", "sub was not used: it is not a regular file."},
      {"folder", 2, dir / "sub", "", {}, dir / "sub", ""},
      {"missing folder", 2, dir / "gone", "", {}, "(none)", "Open an existing folder first."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Browser b;
    b.Open(c.kind, dir.path(), c.patterns);
    // Folder and file are set after opening, so a case can confirm a folder that does not exist
    // without depending on how the browser treats a bad start path.
    snprintf(g_picker.folder, sizeof(g_picker.folder), "%s", c.folder.c_str());
    snprintf(g_picker.file, sizeof(g_picker.file), "%s", c.file.c_str());
    b.Confirm();
    EXPECT_EQ(b.answer, c.answer);
    if (c.answer == "(none)") {
      EXPECT_STREQ(g_picker.message, c.message.c_str());
    }
  }
}

TEST(LauncherPicker, BuiltInBrowserStartsInTheWorkingFolderWithoutHome) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  // No desktop tool is present, so the request falls through to the built-in browser.
  FakeDialogs no_tools;
  ScopedEnv home("HOME", nullptr), appimage("RECOMP_APPIMAGE_PATH", nullptr);
  Picks p;
  launcher_model_set_rom(p.m.get(), nullptr);
  // Everything is left null, title and callback included. The title then falls back to "Select
  // file".
  ui_pick_file(p.m.get(), nullptr, nullptr, 0, nullptr, nullptr);
  ASSERT_TRUE(g_picker.open);
  // The expected value is asked from the system instead of taken from dir, because the temporary
  // path may lead through a symbolic link.
  EXPECT_EQ(std::string(g_picker.folder), std::filesystem::current_path().string());
  EXPECT_STREQ(g_picker.title, "Select file");
}

}  // namespace
