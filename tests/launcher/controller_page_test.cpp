// The controller page in the launcher window under a real X server (each
// test runs again under xvfb-run), driven by the launcher script: captured
// keys reach keybinds.ini, the table's layout, Reset to Defaults, pad labels
// and pad captures with a virtual gamepad.
#include <SDL2/SDL.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "launcher_test_util.h"
#include "support/launcher_test_host.h"
#include "support/rebuilt_program.h"
#include "support/testdata.h"

namespace {

using launchertest::InChild;
using launchertest::ReadFile;
using launchertest::ScopedCwd;
using launchertest::ScopedEnv;
using launchertest::TempDir;
using launchertest::WriteFile;

// The value of key in section of an INI text ("" when missing).
std::string IniValue(const std::string &text, const std::string &section, const std::string &key) {
  const size_t at = text.find("[" + section + "]");
  if (at == std::string::npos) return "";
  const size_t end = text.find("\n[", at + 1);
  for (size_t line = text.find('\n', at) + 1; line < std::min(end, text.size()); line = text.find('\n', line) + 1) {
    const std::string l = text.substr(line, text.find('\n', line) - line);
    if (l.rfind(key, 0) == 0 && l.find('=') != std::string::npos) {
      std::string v = l.substr(l.find('=') + 1);
      v.erase(0, v.find_first_not_of(' '));
      return v;
    }
    if (text.find('\n', line) == std::string::npos) break;
  }
  return "";
}

// The bindings table's button names in reading order (row by row, left to
// right): each cell passes its name, then its binding's label.
std::vector<std::string> TableOrder() {
  std::vector<launcherhost::Label> labels = launcherhost::LastFrameLabels();
  auto at = std::find_if(labels.begin(), labels.end(),
                         [](const launcherhost::Label &l) { return l.text == "INPUT BINDINGS - PLAYER %d"; });
  std::vector<launcherhost::Label> cells;
  for (int i = 0; at != labels.end() && ++at != labels.end() && i < 24; i++)
    if (i % 2 == 0) cells.push_back(*at);
  std::sort(cells.begin(), cells.end(), [](const auto &a, const auto &b) { return a.y != b.y ? a.y < b.y : a.x < b.x; });
  std::vector<std::string> order;
  for (const auto &c : cells) order.push_back(c.text);
  return order;
}

TEST(ControllerPageWindow, KeyboardCapturesReachKeybindsIni) {
  REQUIRE_X_SERVER();
  TempDir dir;
  ScopedCwd cwd(dir.path());
  const std::string config = dir / "config.ini", shot = dir / "c.png";
  WriteFile(config, "[Controller]\nSourceP1 = 1\n");
  ScopedEnv script("ZEZ_SCRIPT", ("view:controller;wait:3;capbtn:0;key:q;wait:2;capbtn:1;key:escape;wait:2;"
                                  "capbtn:2;key:backspace;wait:3;shot:" + shot + ";quit")
                                     .c_str()),
      audio("SDL_AUDIODRIVER", "dummy");
  InChild([&] {
    launcherhost::StartLabelLog();
    launcherhost::TestHost host(config);
    EXPECT_EQ(host.Run(), 1);
    EXPECT_EQ(TableOrder(), (std::vector<std::string>{"Up", "A", "L", "Down", "B", "R", "Left", "X", "Start",
                                                      "Right", "Y", "Select"}));
  });
  const std::string keys = ReadFile(dir / "keybinds.ini");
  EXPECT_EQ(IniValue(keys, "player1", "up"), "Q") << keys;
  EXPECT_EQ(IniValue(keys, "player1", "down"), "Down") << "Escape changes nothing";
  EXPECT_EQ(IniValue(keys, "player1", "left"), "None") << "Backspace unbinds";
  EXPECT_TRUE(launchertest::Exists(shot));

  // Reset to Defaults: the seat's keys again, and the file rewritten.
  ScopedEnv again("ZEZ_SCRIPT", "view:controller;wait:30;quit");
  InChild([&] {
    launcherhost::StartLabelLog();
    // The page's regions fit their content from the second frame: a first,
    // harmless click lets the page settle.
    launcherhost::ClickWhenShown({"Deadzone", "Reset to Defaults"});
    launcherhost::TestHost host(config);
    EXPECT_EQ(host.Run(), 1);
    EXPECT_EQ(launcherhost::PendingClicks(), 0);
  });
  EXPECT_EQ(ReadFile(dir / "keybinds.ini"), ReadFile(testdata::FixturePath("keybinds/launcher_default.ini")));
}

// A virtual gamepad named name, attached before the launcher opens its
// window.
SDL_Joystick *PlugPad(const char *name) {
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

// The raw left-trigger value that the gamepad reads as value.
int TriggerRaw(SDL_Joystick *pad, int value) {
  SDL_GameController *gc = SDL_GameControllerFromInstanceID(SDL_JoystickInstanceID(pad));
  for (int raw = 2 * value - 32768 - 3; raw <= 2 * value - 32768 + 3; raw++) {
    SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, (Sint16)raw);
    SDL_JoystickUpdate();
    if (gc && SDL_GameControllerGetAxis(gc, SDL_CONTROLLER_AXIS_TRIGGERLEFT) == value) return raw;
  }
  return 0;
}

TEST(ControllerPageWindow, PadSeatCapturesItsOwnPadFromAMoveOf20000) {
  REQUIRE_X_SERVER();
  TempDir dir;
  ScopedCwd cwd(dir.path());
  const std::string config = dir / "config.ini";
  ScopedEnv script("ZEZ_SCRIPT", "view:controller;wait:3;capbtn:0;wait:40;quit"), audio("SDL_AUDIODRIVER", "dummy");
  InChild([&] {
    // The seat's pad is the second one SDL lists.
    SDL_Joystick *other = PlugPad("other pad"), *pad = PlugPad("virtual pad");
    ASSERT_TRUE(other && pad) << SDL_GetError();
    SDL_GameController *gcs[2] = {SDL_GameControllerOpen(0), SDL_GameControllerOpen(1)};
    ASSERT_TRUE(gcs[0] && gcs[1]) << SDL_GetError();
    char guid[40];
    SDL_JoystickGetGUIDString(SDL_JoystickGetGUID(pad), guid, sizeof(guid));
    WriteFile(config, std::string("[Controller]\nSourceP1 = 2\nGuidP1 = ") + guid + "\n");
    const int rest = TriggerRaw(pad, 0), below = TriggerRaw(pad, 19999), at = TriggerRaw(pad, 20000);
    ASSERT_TRUE(below && at) << "no raw value reads 19,999 and 20,000";
    SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, (Sint16)rest);
    SDL_JoystickSetVirtualAxis(other, SDL_CONTROLLER_AXIS_TRIGGERLEFT, (Sint16)rest);
    SDL_JoystickUpdate();

    bool waiting_seen = false, pad_labels = false;
    int started = -1;
    launcherhost::StartLabelLog();
    launcherhost::OnEachFrame([&](int frame) {
      if (launcherhost::HasLabel("D-Pad Down")) pad_labels = true;
      if (started < 0 && launcherhost::HasLabel("[ press a button... ]")) {
        waiting_seen = true;
        started = frame;
      }
      if (started < 0) return;
      // Another pad's button, then this pad's trigger at 19,999, then at 20,000.
      if (frame == started + 1) SDL_JoystickSetVirtualButton(other, SDL_CONTROLLER_BUTTON_B, 1);
      if (frame == started + 5) SDL_JoystickSetVirtualButton(other, SDL_CONTROLLER_BUTTON_B, 0);
      const struct {
        int after, raw;
      } kSteps[] = {{9, below}, {13, rest}, {17, at}, {21, rest}};
      for (const auto &s : kSteps)
        if (frame == started + s.after) SDL_JoystickSetVirtualAxis(pad, SDL_CONTROLLER_AXIS_TRIGGERLEFT, (Sint16)s.raw);
    });
    launcherhost::TestHost host(config);
    EXPECT_EQ(host.Run(), 1);
    launcherhost::OnEachFrame({});
    EXPECT_TRUE(pad_labels) << "the cells show the pad's labels";
    EXPECT_TRUE(waiting_seen) << "capbtn: starts a pad capture";
    EXPECT_FALSE(launcherhost::HasLabel("[ press a button... ]")) << "the capture ended";
  });
  const std::string controls = IniValue(ReadFile(config), "GamepadMap", "Controls");
  EXPECT_EQ(controls.substr(0, controls.find(',')), "L2") << ReadFile(config);
}

}  // namespace
