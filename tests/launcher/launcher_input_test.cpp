// Gamepad polling with SDL's virtual gamepads: eight listed and opened at
// most, the rest test on triggers, and the held-button mask.
#include <SDL2/SDL.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/launcher_input.h"
#include "support/child.h"

namespace {

// Virtual gamepads with SDL's six gamepad axes and 21 buttons.
class LauncherInput : public testing::Test {
 protected:
  // SDL's threads do not survive a fork: a test that forks starts SDL in
  // the child.
  void Start() {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    // Set after the assertion: if SDL does not start, Start returns early and TearDown has nothing
    // to undo.
    started_ = true;
  }
  // Does nothing in a process where Start did not run, such as the parent of the forking test.
  // Otherwise the launcher lets go of its gamepads first, then the test closes its own handles,
  // and the virtual devices and SDL go last.
  void TearDown() override {
    if (!started_) return;
    launcher_input_shutdown();
    for (SDL_Joystick *j : pads_) SDL_JoystickClose(j);
    // Counts down because detaching a device moves the indexes of those behind it.
    for (int i = SDL_NumJoysticks() - 1; i >= 0; i--)
      if (SDL_JoystickIsVirtual(i)) SDL_JoystickDetachVirtual(i);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }
  // Names start again at "pad 0" on each call, while pads_ keeps growing.
  void Plug(int count) {
    for (int n = 0; n < count; n++) {
      SDL_VirtualJoystickDesc d = {};
      d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
      d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
      d.naxes = SDL_CONTROLLER_AXIS_MAX;
      d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
      const std::string name = "pad " + std::to_string(n);
      d.name = name.c_str();
      const int index = SDL_JoystickAttachVirtualEx(&d);
      ASSERT_GE(index, 0) << SDL_GetError();
      // The test keeps its own handle, which the virtual axis and button setters need.
      SDL_Joystick *j = SDL_JoystickOpen(index);
      ASSERT_NE(j, nullptr) << SDL_GetError();
      pads_.push_back(j);
    }
    SDL_JoystickUpdate();
  }
  // Takes a position in pads_, not an SDL device index.
  uint32_t Id(int pad) const { return (uint32_t)SDL_JoystickInstanceID(pads_[pad]); }
  // Sets the raw axis so that the gamepad reads value; false when none does.
  bool SetGamepadAxis(int pad, SDL_GameControllerAxis axis, int value) {
    // SDL finds a gamepad by its instance id once it is open, so a launcher poll must have opened
    // it before this helper can succeed.
    SDL_GameController *gc = SDL_GameControllerFromInstanceID((SDL_JoystickID)Id(pad));
    // A trigger's raw range of -32768 to 32767 reads as 0 to 32767. A reading of 8000 therefore
    // needs about 2 * 8000 - 32768 = -16768.
    const int raw = axis >= SDL_CONTROLLER_AXIS_TRIGGERLEFT ? 2 * value - 32768 : value;
    // Scaling rounds, so the neighbours within three steps are tried until the reading matches.
    for (int r = raw - 3; r <= raw + 3; r++) {
      SDL_JoystickSetVirtualAxis(pads_[pad], axis, (Sint16)r);
      SDL_JoystickUpdate();
      if (gc && SDL_GameControllerGetAxis(gc, axis) == value) return true;
    }
    return false;
  }
  void Press(int pad, int button, bool down) {
    SDL_JoystickSetVirtualButton(pads_[pad], button, down);
    SDL_JoystickUpdate();
  }
  std::vector<SDL_Joystick *> pads_;
  bool started_ = false;
};

TEST_F(LauncherInput, ListsAndOpensEightPadsAtMost) {
  ChildResult r = RunInChild([&] {
    Start();
    Plug(9);
    // Room for more rows than pads, so the eight comes from the poll and not from the array.
    LauncherGamepadInfo rows[16];
    EXPECT_EQ(launcher_input_poll(rows, 16, 0), 8);
    for (int i = 0; i < 8; i++) {
      EXPECT_EQ(rows[i].instance_id, Id(i)) << i;
      EXPECT_EQ(std::string(rows[i].name), "pad " + std::to_string(i));
      EXPECT_EQ(strlen(rows[i].guid), 32u);
      EXPECT_EQ(rows[i].gyro_valid, 0);
    }
    // A smaller row count limits the result too, and no rows or a null array give 0.
    EXPECT_EQ(launcher_input_poll(rows, 3, 0), 3);
    EXPECT_EQ(launcher_input_poll(rows, 0, 0), 0);
    EXPECT_EQ(launcher_input_poll(nullptr, 8, 0), 0);
    // _exit does not flush stdio, so the output that the parent searches must be flushed first.
    // The exit status carries the child's failures to the parent.
    fflush(nullptr);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  });
  ASSERT_TRUE(r.exited && r.status == 0) << r.out;
  size_t opened = 0;
  // Steps past each match to find the next. Eight in total also shows that the repeated polls did
  // not open a pad again.
  for (size_t at = 0; (at = r.out.find("[launcher] gamepad opened: id=", at)) != std::string::npos; at++) opened++;
  EXPECT_EQ(opened, 8u) << r.out;
  EXPECT_NE(r.out.find("name=\"pad 7\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("name=\"pad 8\""), std::string::npos) << r.out;
}

TEST_F(LauncherInput, RestAndHeldButtons) {
  Start();
  Plug(2);
  LauncherGamepadInfo rows[8];
  // This poll opens the pads; the queries below go by instance id.
  ASSERT_EQ(launcher_input_poll(rows, 8, 0), 2);
  EXPECT_EQ(launcher_input_gamepad_at_rest(Id(0)), 1);
  EXPECT_EQ(launcher_input_gamepad_button_mask(Id(0)), 0u);

  // Pairs around the limit: a reading of 8000 in either direction is away from rest, and 7999
  // still counts as rest.
  struct Case {
    SDL_GameControllerAxis axis;
    int value, at_rest;
  } const kCases[] = {
      {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 8000, 0}, {SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 7999, 1},
      {SDL_CONTROLLER_AXIS_LEFTX, -8000, 0},       {SDL_CONTROLLER_AXIS_LEFTX, -7999, 1},
      {SDL_CONTROLLER_AXIS_RIGHTY, 8000, 0},       {SDL_CONTROLLER_AXIS_RIGHTY, 0, 1},
  };
  for (const Case &c : kCases) {
    ASSERT_TRUE(SetGamepadAxis(0, c.axis, c.value)) << "axis " << c.axis << " cannot read " << c.value;
    EXPECT_EQ(launcher_input_gamepad_at_rest(Id(0)), c.at_rest) << "axis " << c.axis << " at " << c.value;
    // Back to the centre, or this axis would keep the pad from rest in the next case.
    SetGamepadAxis(0, c.axis, 0);
  }

  Press(1, SDL_CONTROLLER_BUTTON_A, true);
  Press(1, SDL_CONTROLLER_BUTTON_PADDLE4, true);
  // One bit for each SDL button number: A is 0 and PADDLE4 is 19, so the mask is 1 + 524288.
  EXPECT_EQ(launcher_input_gamepad_button_mask(Id(1)), 1u | 1u << SDL_CONTROLLER_BUTTON_PADDLE4);
  EXPECT_EQ(launcher_input_gamepad_at_rest(Id(1)), 0);
  EXPECT_EQ(launcher_input_gamepad_at_rest(Id(0)), 1);

  // An id never polled.
  const uint32_t stranger = Id(1) + 100;
  EXPECT_EQ(launcher_input_gamepad_button_mask(stranger), 0u);
  EXPECT_EQ(launcher_input_gamepad_at_rest(stranger), 1);

  // A pad that went away is closed by the next poll, and its slot serves a
  // new pad.
  SDL_JoystickClose(pads_[1]);
  // Dropped from the list so that TearDown does not close it a second time.
  pads_.pop_back();
  SDL_JoystickDetachVirtual(1);
  SDL_JoystickUpdate();
  EXPECT_EQ(launcher_input_poll(rows, 8, 0), 1);
  // One remaining pad and seven new ones make eight, so the last can be served if the closed pad's
  // slot is free again.
  Plug(7);
  ASSERT_EQ(launcher_input_poll(rows, 8, 0), 8);
  Press(7, SDL_CONTROLLER_BUTTON_B, true);
  EXPECT_EQ(launcher_input_gamepad_button_mask(Id(7)), 1u << SDL_CONTROLLER_BUTTON_B);
}

}  // namespace
