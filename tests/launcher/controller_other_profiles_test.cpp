// The controller page under the PSX and N64 profiles in the launcher window
// under a real X server (each test runs again under xvfb-run): the PSX
// keyboard tables, the N64 profile buttons with their saved banner, and the
// setup program, whose SNES profile opens none of the other consoles' files.
#include <SDL2/SDL.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "launcher/launcher_imgui.h"
#include "launcher_test_util.h"
#include "support/launcher_test_host.h"
#include "support/rebuilt_program.h"

namespace {

using launchertest::Exists;
using launchertest::InChild;
using launchertest::ReadFile;
using launchertest::ScopedCwd;
using launchertest::ScopedEnv;
using launchertest::TempDir;
using launchertest::WriteFile;

// The key tables' button names in reading order (row by row, left to
// right): after the heading and its note each cell passes its name, then its
// two keys' labels.
std::vector<std::string> KeyTableOrder() {
  // Works on a copy of the last frame's labels. The heading is searched for with its %d unfilled,
  // because the log keeps a formatted text's format string.
  std::vector<launcherhost::Label> labels = launcherhost::LastFrameLabels();
  auto at = std::find_if(labels.begin(), labels.end(),
                         [](const launcherhost::Label &l) { return l.text == "KEYBOARD BINDINGS - PLAYER %d"; });
  std::vector<launcherhost::Label> cells;
  if (at != labels.end()) at++;  // the note
  // The 72 labels are 24 cells of three, and every third one, from index 0, is a button name. The
  // iterator advances before each read, so the first read is the label after the note. Without the
  // heading nothing is read and the result is empty.
  for (int i = 0; at != labels.end() && ++at != labels.end() && i < 72; i++)
    if (i % 3 == 0) cells.push_back(*at);
  // The log follows drawing order, so the cells are sorted by y and then x. Cells of one row must
  // share exactly the same y.
  std::sort(cells.begin(), cells.end(), [](const auto &a, const auto &b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  std::vector<std::string> order;
  for (const auto &c : cells) order.push_back(c.text);
  return order;
}

TEST(ControllerOtherProfilesWindow, PsxKeyboardTablesInThreeColumns) {
  REQUIRE_X_SERVER();
  TempDir dir;
  ScopedCwd cwd(dir.path());
  const std::string config = dir / "config.ini", shot = dir / "psx.png";
  // The script and the audio driver are set before the launcher runs, because it reads them from
  // the environment.
  ScopedEnv script("ZEZ_SCRIPT", ("view:controller;wait:2;shot:" + shot + ";quit").c_str()),
      audio("SDL_AUDIODRIVER", "dummy");
  InChild([&] {
    // Logging has to start before Run, which draws the frames that the label checks look at.
    launcherhost::StartLabelLog();
    launcherhost::TestHost host(config);
    // The system name selects the profile the page is drawn with, so it is set before Run.
    host.descriptor.system_name = "PLAYSTATION";
    host.settings.player_source[0] = 1;
    EXPECT_EQ(host.Run(), 1);
    // The PSX page has its own keyboard heading, and the general bindings heading must not appear
    // beside it.
    EXPECT_TRUE(launcherhost::HasLabel("KEYBOARD BINDINGS - PLAYER %d"));
    EXPECT_FALSE(launcherhost::HasLabel("INPUT BINDINGS - PLAYER %d"));
    EXPECT_TRUE(launcherhost::HasLabel("Rename Gamepad"));
    EXPECT_TRUE(launcherhost::HasLabel("Delete Gamepad"));
    EXPECT_TRUE(launcherhost::HasLabel("Map All Bindings"));
    // Eight rows of three: the first is Up, Cross, L1 and the last L-Stick Right, R-Stick Right,
    // R3.
    EXPECT_EQ(KeyTableOrder(),
              (std::vector<std::string>{"Up",           "Cross",        "L1",    "Down",          "Circle",
                                        "L2",           "Left",         "Square", "R1",           "Right",
                                        "Triangle",     "R2",           "L-Stick Up", "R-Stick Up", "Start",
                                        "L-Stick Down", "R-Stick Down", "Select", "L-Stick Left", "R-Stick Left",
                                        "L3",           "L-Stick Right", "R-Stick Right", "R3"}));
    // Both keys of Up (Up and none) and the alternate's dash.
    EXPECT_TRUE(launcherhost::HasLabel("-"));
  });
  EXPECT_TRUE(Exists(shot));
  // The PSX key names reach keybinds.ini in the working folder. The match includes the padding
  // before the equals sign.
  EXPECT_NE(ReadFile(dir / "keybinds.ini").find("triangle  = A\n"), std::string::npos);
}

// A virtual gamepad named name, attached before the launcher opens its window.
SDL_Joystick *PlugPad(const char *name) {
  // Any failure gives null, and the callers then print SDL_GetError. The subsystem must be up
  // before a virtual device can be attached.
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return nullptr;
  SDL_VirtualJoystickDesc d = {};
  d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
  d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
  d.naxes = SDL_CONTROLLER_AXIS_MAX;
  d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
  d.name = name;
  const int index = SDL_JoystickAttachVirtualEx(&d);
  return index < 0 ? nullptr : SDL_JoystickOpen(index);
}

TEST(ControllerOtherProfilesWindow, N64SaveProfileShowsItsBannerForTwoAndAHalfSeconds) {
  REQUIRE_X_SERVER();
  TempDir dir;
  ScopedCwd cwd(dir.path());
  const std::string config = dir / "config.ini", shot = dir / "n64.png";
  ScopedEnv script("ZEZ_SCRIPT", ("view:controller;wait:40;shot:" + shot + ";quit").c_str()),
      audio("SDL_AUDIODRIVER", "dummy");
  InChild([&] {
    SDL_Joystick *pad = PlugPad("virtual pad");
    ASSERT_TRUE(pad) << SDL_GetError();
    char guid[40];
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(pad), guid, sizeof(guid));
    // A clock set by hand makes the banner's life depend on the values given here, not on how fast
    // frames are drawn.
    launcher_ui_clock_set(1000);
    int saved = -1;
    // Each flag starts at the value that fails its check, apart from before, so a callback that
    // never reaches its frame cannot pass.
    bool before = false, at_2_4 = false, at_2_6 = true;
    launcherhost::StartLabelLog();
    // The click on Deadzone comes first to let the page's layout settle, so the second one hits
    // its button.
    launcherhost::ClickWhenShown({"Deadzone", "Save Profile"});
    launcherhost::OnEachFrame([&](int frame) {
      const bool shown = launcherhost::HasLabel("Input Profile Saved!");
      if (saved < 0) {
        before = before || shown;
        // The save is dated from the frame in which the click queue is first seen empty. Until
        // then a banner on screen counts as shown too early.
        if (launcherhost::PendingClicks() == 0) saved = frame;
        return;
      }
      // The banner starts at 1000 and should last until 1002.5. The clock goes to 1002.4 at saved
      // + 3 and the label is read at saved + 6, then to 1002.6 at saved + 7 with a read at saved +
      // 10. The frames between let the page draw with the new time.
      if (frame == saved + 3) launcher_ui_clock_set(1002.4);
      if (frame == saved + 6) at_2_4 = shown;
      if (frame == saved + 7) launcher_ui_clock_set(1002.6);
      if (frame == saved + 10) at_2_6 = shown;
    });
    launcherhost::TestHost host(config);
    host.descriptor.system_name = "NINTENDO 64";  // config.ini rows are the SNES's: the seat is set here
    host.settings.player_source[0] = 2;
    // The seat finds its pad by GUID, so the virtual pad's own is copied in, cut to the field's
    // size.
    snprintf(host.settings.player_pad_guid[0], sizeof(host.settings.player_pad_guid[0]), "%s", guid);
    EXPECT_EQ(host.Run(), 1);
    // The callback holds references to this block's locals, so it is taken off before they go out
    // of scope.
    launcherhost::OnEachFrame({});
    launcher_ui_clock_set(-1);
    EXPECT_TRUE(launcherhost::HasLabel("Rename Gamepad"));
    EXPECT_TRUE(launcherhost::HasLabel("Delete Gamepad"));
    EXPECT_GE(saved, 0) << "Save Profile was clicked";
    EXPECT_FALSE(before);
    EXPECT_TRUE(at_2_4) << "shown 2.4 s after the save";
    EXPECT_FALSE(at_2_6) << "gone 2.6 s after the save";
    const std::string ini = ReadFile(dir / "input.ini");
    // The N64 profile is saved to input.ini in the working folder, under a section named after the
    // pad's GUID.
    EXPECT_NE(ini.find(std::string("[mapping.") + guid + "]\n"), std::string::npos) << ini;
  });
  EXPECT_TRUE(Exists(shot));
}

// A PSX gamepad capture begun while the seat's pad holds a button waits for
// its release: the status says so until the button is let go.
TEST(ControllerOtherProfilesWindow, PsxCaptureWaitsForAHeldButtonToBeReleased) {
  REQUIRE_X_SERVER();
  TempDir dir;
  ScopedCwd cwd(dir.path());
  const std::string config = dir / "config.ini";
  ScopedEnv script("ZEZ_SCRIPT", "view:controller;wait:60;quit"), audio("SDL_AUDIODRIVER", "dummy");
  InChild([&] {
    SDL_Joystick *pad = PlugPad("virtual pad");
    ASSERT_TRUE(pad) << SDL_GetError();
    char guid[40];
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(pad), guid, sizeof(guid));
    // Pressed before the launcher starts, so the button is already down when the cell's click
    // begins the capture.
    SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, 1);
    // Both texts are format strings, matched with their %s unfilled as the log keeps them.
    const char *kRelease = "Release Button (Esc cancels, Backspace unbinds)%s";
    const char *kMap = "Map an input to %s (Esc cancels, Backspace unbinds)%s";
    int clicked = -1;
    // Starts true so that the check on it fails if the callback never reads the label.
    bool waited = false, mapping_while_held = true, released = false;
    launcherhost::StartLabelLog();
    launcherhost::ClickWhenShown({"Deadzone", "a"});  // Cross's cell
    launcherhost::OnEachFrame([&](int frame) {
      if (clicked < 0) {
        if (launcherhost::PendingClicks() == 0) clicked = frame;
        return;
      }
      // Two frames after the click both labels are read first and the button is let go afterwards,
      // so the readings belong to the held state. The result of the release is read four frames
      // later.
      if (frame == clicked + 2) {
        waited = launcherhost::HasLabel(kRelease);
        mapping_while_held = launcherhost::HasLabel(kMap);
        SDL_JoystickSetVirtualButton(pad, SDL_CONTROLLER_BUTTON_A, 0);
      }
      if (frame == clicked + 6) released = launcherhost::HasLabel(kMap) && !launcherhost::HasLabel(kRelease);
    });
    launcherhost::TestHost host(config);
    host.descriptor.system_name = "PLAYSTATION";
    host.settings.player_source[0] = 2;
    snprintf(host.settings.player_pad_guid[0], sizeof(host.settings.player_pad_guid[0]), "%s", guid);
    EXPECT_EQ(host.Run(), 1);
    launcherhost::OnEachFrame({});
    EXPECT_GE(clicked, 0) << "the cell was clicked";
    EXPECT_TRUE(waited) << "the status asks for the release";
    EXPECT_FALSE(mapping_while_held);
    EXPECT_TRUE(released) << "after the release the capture asks for an input";
  });
}

TEST(ControllerOtherProfilesWindow, SetupProgramKeepsTheSnesKeybindsAndOpensNoOtherFile) {
  REQUIRE_X_SERVER();
  rebuilt::Program program(test_paths::kSetupProgram);
  program.StartInItsFolder();
  // Written before the run, since the program reads the seat's source from it at start.
  program.WriteConfig("[Controller]\nSourceP1 = 1\n");  // the seat on the keyboard: the key binds
  // The script starts a capture of input 0 and presses q, which must end up as up = Q in the file.
  const rebuilt::Result r =
      program.Run({"--launcher"}, {"ZEZ_SCRIPT=view:controller;capbtn:0;key:q;wait:2;quit", "SDL_AUDIODRIVER=dummy"});
  EXPECT_TRUE(r.exited && r.status == 0) << r.status << "\n" << r.err;
  const std::string keys = ReadFile(program.path("keybinds.ini"));
  // Searching backwards from position 0 can match at the very start alone, so this checks the
  // file's first line.
  EXPECT_EQ(keys.rfind("# Controller Keybinds\n", 0), 0u) << keys;
  EXPECT_NE(keys.find("[player1]\n"), std::string::npos);
  // The leading newline ties the match to a whole row named up, not to a longer name ending in it.
  EXPECT_NE(keys.find("\nup      = Q\n"), std::string::npos) << keys << r.err;
  // A triangle row would mean the PSX key table had been written.
  EXPECT_EQ(keys.find("triangle"), std::string::npos);
  for (const char *f : {"input.cfg", "runtime_prefs.ini", "settings.ini", "input.ini"})
    EXPECT_FALSE(Exists(program.path(f))) << f;
}

}  // namespace
