// Hotkey commands, gamepads from SDL's virtual joysticks fed through the
// host's device handler, seats, pad gestures and the window hit test.
#include <SDL2/SDL.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host_audio.h"
#include "host/host_descriptor.h"
#include "host/host_input.h"
#include "host/host_main_internal.h"
#include "host/host_startup.h"
#include "host/host_video.h"
#include "host/keybinds.h"
#include "host/qor_config.h"
#include "host_test_env.h"
#include "runtime/common_rtl.h"

namespace {

using hostenv::ScopedEnv;
using hostenv::TempDir;

// The host's input state, configuration and descriptor, put back afterwards.
class InputTest : public testing::Test {
 protected:
  // Saves the game pointer and configuration before anything is overwritten, because TearDown puts
  // back exactly these two. The order matters: the descriptor is filled in and installed before
  // the pad seats are set and the gamepad map is loaded.
  void SetUp() override {
    saved_game_ = g_host_startup.game;
    saved_config_ = g_config;
    desc_.display_name = "input test";
    desc_.pad_seats = 3;
    g_host_startup.game = &desc_;
    g_host_input = HostInput{};
    // Seats 1 to 3 accept gamepads and the other five don't, in step with the three seats of the
    // descriptor.
    for (int i = 0; i < 8; i++) g_config.enable_gamepad[i] = i < 3;
    g_config.gamepad_deadzone = 3277;
    // Source 1 is the keyboard, so seat 1 starts on it and every other seat starts at 0. Tests
    // that need another source write it themselves.
    for (int i = 0; i < 8; i++) g_config.input_source[i] = i == 0;
    ConfigSetPadSeats(3);
    Bind("");
  }
  // The game pointer has to be put back here, since it points into desc_, which is destroyed with
  // the fixture. The gamepad map is not covered by the saved pair, so an empty section is loaded
  // to drop a test's bindings. dir_ still exists at this point.
  void TearDown() override {
    g_host_input = HostInput{};
    g_config = saved_config_;
    g_host_startup.game = saved_game_;
    Bind("");
  }
  // The gamepad map from a [GamepadMap] section plus the default buttons.
  void Bind(const std::string &section) {
    // The file is rewritten whole, so a second Bind in one test replaces the first instead of
    // adding to it.
    hostenv::WriteFile(dir_ / "config.ini", "[GamepadMap]\n" + section);
    ConfigReloadGamepadMap((dir_ / "config.ini").c_str());
  }
  SnesDesktopDescriptor desc_ = {};
  TempDir dir_;

 private:
  const SnesDesktopDescriptor *saved_game_;
  Config saved_config_;
};

// ---- Commands

TEST_F(InputTest, VolumeStepsByFiveWithinZeroToAHundred) {
  // Each step is 5 and the result is clamped: 98 + 5 stops at 100, and 3 - 5 stops at 0 although
  // the volume is unsigned. The gain is the volume scaled to 128 and rounded to nearest: 55 gives
  // 70.4, so 70, and 45 gives 57.6, so 58.
  struct Case {
    uint32_t volume;
    int direction;
    uint32_t want;
    int32_t gain;
  } cases[] = {{98, 1, 100, 128}, {100, 1, 100, 128}, {3, -1, 0, 0}, {50, 1, 55, 70}, {50, -1, 45, 58}};
  // The mixer gain lives outside g_config, so the fixture doesn't restore it and the test does.
  int32_t saved_gain = g_host_audio.mixer_volume;
  for (const Case &c : cases) {
    g_config.volume = c.volume;
    // Cleared for every case, so the check below proves that this command set it. The step from
    // 100 to 100 has to set it as well.
    g_host_input.volume_changed = 0;
    HandleCommand(c.direction > 0 ? kCmdVolumeUp : kCmdVolumeDown, true);
    EXPECT_EQ(g_config.volume, c.want) << c.volume << " " << c.direction;
    EXPECT_EQ(g_host_audio.mixer_volume, c.gain) << c.volume << " " << c.direction;
    EXPECT_EQ(g_host_input.volume_changed, 1);
  }
  g_host_audio.mixer_volume = saved_gain;
}

TEST_F(InputTest, CommandsSetPadBitsAndTheLoopsRequests) {
  HostInput &in = g_host_input;
  // Commands count up from 1 for seat 1 and from 13 for seat 2, twelve per seat. Seat 2's bits are
  // seat 1's shifted left by 12: B is 0x001 and becomes 0x001000, and R is 0x800 and becomes
  // 0x800000.
  struct Case {
    const char *name;
    int command;
    uint32_t HostInput::*word;
    uint32_t want;
  } words[] = {
      {"seat 1 A", 7, &HostInput::input_state, 0x100},
      {"seat 1 Up", 1, &HostInput::input_state, 0x010},
      {"seat 2 B", 13 + 7, &HostInput::input_state, 0x001000},
      {"seat 2 R", 24, &HostInput::input_state, 0x800000},
  };
  for (const Case &c : words) {
    HandleCommand(c.command, true);
    EXPECT_EQ(in.*c.word, c.want) << c.name;
    HandleCommand(c.command, false);
    EXPECT_EQ(in.*c.word, 0u) << c.name << " released";
  }
  // Seats from 3 on keep their keys in seat_keymap, indexed by seat minus one, with the same
  // unshifted bits as seat 1. Twelve commands past seat 3's first is seat 4's first, and 3 more is
  // Right, 0x80.
  HandleCommand(kCmdSeat3First + 12 + 3, true);  // seat 4 Right
  EXPECT_EQ(in.seat_keymap[3], 0x80);
  HandleCommand(kCmdSeat3First + 12 + 3, false);
  EXPECT_EQ(in.seat_keymap[3], 0);

  HandleCommand(kCmdTurbo, true);
  EXPECT_EQ(in.turbo, 1) << "turbo while held";
  HandleCommand(kCmdTurbo, false);
  EXPECT_EQ(in.turbo, 0);
  HandleCommand(kCmdPause, false);
  EXPECT_EQ(in.paused, 0) << "hotkeys act on press";
  HandleCommand(kCmdPause, true);
  HandleCommand(kCmdPauseDimmed, true);
  HandleCommand(kCmdPauseDimmed, true);
  EXPECT_EQ(in.paused, 1);
  HandleCommand(kCmdSaveStateMenu, true);
  HandleCommand(kCmdRewind, true);
  // Each request flag is expected to be 1, so one sum checks both.
  EXPECT_EQ(in.savestate_menu_hotkey + in.rewind_hotkey, 2);
  HandleCommand(kCmdOpenLauncher, true);
  EXPECT_EQ(in.open_launcher_hotkey, 0) << "the descriptor does not allow the in-game launcher";
  // Takes effect at once because the host reads the descriptor through the pointer set in SetUp.
  desc_.in_game_launcher = 1;
  HandleCommand(kCmdOpenLauncher, true);
  EXPECT_EQ(in.open_launcher_hotkey, 1);

  // The renderer choice is bit 0 of these flags. The printed number is the bit after the flip, so
  // flags with bit 0 clear print 1, and the other bits must stay as they were. The flags are put
  // back by hand, since the fixture doesn't save them.
  int32_t flags = g_host_video.ppu_render_flags;
  testing::internal::CaptureStdout();
  HandleCommand(kCmdToggleRenderer, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "New renderer = " + std::to_string((flags & 1) ^ 1) + "\n");
  EXPECT_EQ(g_host_video.ppu_render_flags, flags ^ 1);
  g_host_video.ppu_render_flags = flags;
}

// ---- Devices

// SDL's joystick and gamepad subsystems with virtual gamepads: 6 axes and
// 15 buttons numbered as SDL's gamepad buttons.
class Devices : public InputTest {
 protected:
  // The base runs first so that the host state is already fresh when the first device event is
  // handled. If SDL fails to start, the assertion skips the test body, but TearDown still runs.
  void SetUp() override {
    InputTest::SetUp();
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
  }
  // The order matters. The removals are pumped while SDL is still running, so the host can close
  // its own gamepads; handles left in a slot are closed next; and the base comes last, because it
  // overwrites the slots and would lose those handles.
  void TearDown() override {
    for (SDL_Joystick *j : pads_) SDL_JoystickClose(j);
    // Counts down because detaching a device moves the later device indices, which would make an
    // upward loop skip some.
    for (int i = SDL_NumJoysticks() - 1; i >= 0; i--)
      if (SDL_JoystickIsVirtual(i)) SDL_JoystickDetachVirtual(i);
    Pump();
    for (HostGamepad &g : g_host_input.gamepad)
      if (g.gamepad) SDL_GameControllerClose(static_cast<SDL_GameController *>(g.gamepad));
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    InputTest::TearDown();
  }

  // Attaches a virtual gamepad with a player index (-1: SDL's choice) and
  // hands its arrival to the host; the pad's index in pads_.
  int Plug(const char *name, int player_index = -1) {
    SDL_VirtualJoystickDesc d = {};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = 6;
    d.nbuttons = 15;
    d.name = name;
    // The result is a device index, which can change as devices come and go. The test therefore
    // keeps the opened handle and not this number.
    int index = SDL_JoystickAttachVirtualEx(&d);
    EXPECT_GE(index, 0) << SDL_GetError();
    SDL_Joystick *j = SDL_JoystickOpen(index);
    EXPECT_NE(j, nullptr) << SDL_GetError();
    // Must come before Pump: the arrival event is handled there, and the host picks the seat from
    // the player index at that moment. Player indices count from 0, so 2 asks for seat 3.
    if (player_index >= 0) SDL_JoystickSetPlayerIndex(j, player_index);
    pads_.push_back(j);
    Pump();
    return (int)pads_.size() - 1;
  }
  // Needs an open handle, so a test that closes its pad reads the id first.
  int32_t Id(int pad) const { return SDL_JoystickInstanceID(pads_[pad]); }
  void Button(int pad, int button, bool down) {
    // This only stores the new state. SDL turns it into events when it next updates its joysticks,
    // which the polling in Pump brings about, so the host has seen the change when this method
    // returns.
    SDL_JoystickSetVirtualButton(pads_[pad], button, down);
    Pump();
  }
  void Axis(int pad, int axis, int raw) {
    SDL_JoystickSetVirtualAxis(pads_[pad], axis, (Sint16)raw);
    Pump();
  }
  // Every pending event to the device handler; gamepad axis values are kept.
  void Pump() {
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      // The handler's result is checked for every event that passes: it must claim exactly the
      // kinds listed in Device and leave others, such as window events, to the caller.
      bool taken = HandleDeviceEvent(&e);
      EXPECT_EQ(taken, Device(e.type)) << "event 0x" << std::hex << e.type;
      if (e.type == SDL_CONTROLLERAXISMOTION) last_axis_ = e.caxis.value;
    }
  }
  // The kinds of event the device code takes.
  static bool Device(uint32_t type) {
    // SDL reports a gamepad both as a joystick and as a controller, so each kind of event is
    // listed in both forms.
    switch (type) {
      case SDL_CONTROLLERBUTTONDOWN: case SDL_CONTROLLERBUTTONUP: case SDL_JOYBUTTONDOWN: case SDL_JOYBUTTONUP:
      case SDL_CONTROLLERAXISMOTION: case SDL_JOYAXISMOTION: case SDL_CONTROLLERDEVICEADDED:
      case SDL_JOYDEVICEADDED: case SDL_CONTROLLERDEVICEREMOVED: case SDL_JOYDEVICEREMOVED: return true;
      default: return false;
    }
  }
  // Handles opened by Plug and closed in TearDown. A test that closes one itself must also remove
  // it from here, or it would be closed twice.
  std::vector<SDL_Joystick *> pads_;
  int last_axis_ = 0;
};

TEST_F(Devices, AGamepadTakesTheFirstSeatAndGoesAwayWithItsHandle) {
  testing::internal::CaptureStdout();
  int pad = Plug("quillfen test pad");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Found controller 'quillfen test pad' assigning to player 1\n");
  // A reference, so the checks after the removal see the slot's current values.
  const HostGamepad &slot = g_host_input.gamepad[0];
  EXPECT_EQ(slot.instance_id, Id(pad));
  EXPECT_EQ(slot.raw, 0);
  ASSERT_NE(slot.gamepad, nullptr) << "the slot keeps the gamepad's handle";
  // Takes seat 1 off the keyboard, so the active bit can only come from the gamepad.
  g_config.input_source[0] = 0;
  EXPECT_EQ(GetActiveControllers(), 1u << 30) << "seat 1 has the pad, seat 2 nothing";

  int32_t id = Id(pad);
  SDL_JoystickClose(pads_[pad]);
  pads_.clear();
  // Index 0 relies on this pad being the only joystick present.
  SDL_JoystickDetachVirtual(0);
  Pump();
  EXPECT_EQ(slot.instance_id, -1);
  EXPECT_EQ(slot.gamepad, nullptr);
  // SDL finds a controller by instance id only while it is open, so null shows that no open handle
  // is left.
  EXPECT_EQ(SDL_GameControllerFromInstanceID(id), nullptr) << "the host closed its gamepad";
}

// Seat 1 set to a gamepad still plays from the keyboard while no gamepad is
// open on it; once one is, the gamepad alone drives the seat.
TEST_F(Devices, SeatOneOnAGamepadReadsTheKeyboardUntilAPadIsThere) {
  // Source 2 is the gamepad.
  g_config.input_source[0] = 2;
  // Players count from 1 here. The button numbers differ from the command order: Right is 11 here,
  // but 3 places after a seat's first command.
  keybinds_set_button(1, 11, SDL_SCANCODE_RIGHT);  // Right
  std::vector<uint8_t> keys(SDL_NUM_SCANCODES, 0);
  keys[SDL_SCANCODE_RIGHT] = 1;
  PollKeyboardControls(keys.data());
  EXPECT_EQ(g_host_input.input_state, 1u << 7) << "the keyboard's Right feeds seat 1";
  EXPECT_EQ(GetActiveControllers() & (1u << 30), 1u << 30);
  // The keyboard stands in only while polling; writing it back to the configuration would keep the
  // seat on the keyboard after a pad arrives.
  EXPECT_EQ(g_config.input_source[0], 2) << "the stored source stays";

  testing::internal::CaptureStdout();
  int pad = Plug("seat one pad");
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(g_host_input.gamepad[0].instance_id, Id(pad));
  // The same key is still down, so the word can only become 0 if each poll builds it again and
  // drops the keyboard.
  PollKeyboardControls(keys.data());
  EXPECT_EQ(g_host_input.input_state, 0u) << "the gamepad has the seat";
  Button(pad, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, true);
  EXPECT_NE(g_host_input.pad_buttons, 0u) << "the gamepad drives seat 1";
  Button(pad, SDL_CONTROLLER_BUTTON_DPAD_RIGHT, false);
  // Key bindings are not part of what the fixture restores.
  keybinds_reset_player(1);
}

// The overlay self-test's virtual pad takes seat 1; while it is attached, a
// gamepad plugged in later gets no seat.
TEST_F(Devices, WhileTheSelfTestPadIsAttachedAnotherGamepadGetsNoSeat) {
  ScopedEnv start("QUILLFEN_OVERLAY_SELFTEST_PAD", "0x10");
  testing::internal::CaptureStderr();
  OverlaySelftestPadAttach();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[overlay_selftest_pad] virtual gamepad attached\n");
  SDL_Joystick *selftest = static_cast<SDL_Joystick *>(g_host_input.selftest_pad);
  ASSERT_NE(selftest, nullptr);
  testing::internal::CaptureStdout();
  // The self-test pad did not come through Plug, so its arrival is still queued. Pumping after the
  // open hands that event over as well, and seat 1 must still hold the same pad.
  OpenAllGamepads();
  Pump();
  int other = Plug("late pad");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Found controller 'quillfen self-test pad' assigning to player 1\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("late pad' assigning"), std::string::npos) << out;
  EXPECT_EQ(g_host_input.gamepad[0].instance_id, SDL_JoystickInstanceID(selftest));
  // Two of the three enabled seats are free, so the late pad is not turned away for lack of room.
  for (const HostGamepad &g : g_host_input.gamepad) EXPECT_NE(g.instance_id, Id(other));
  // This handle is not in pads_, so the test closes it here. TearDown's loop still detaches the
  // device.
  SDL_JoystickClose(selftest);
  g_host_input.selftest_pad = nullptr;
}

// Left stick (x, y) to pad bits; 3,277 is the dead zone.
TEST_F(Devices, TheLeftStickPressesTheDirectionOfItsSegment) {
  // Negative y is up, and the bits are Up 0x10, Down 0x20, Left 0x40 and Right 0x80. The circle
  // has eight segments of 45 degrees, with borders 22.5 degrees either side of an axis: (30000,
  // -12000) lies at 21.8 degrees and is Right alone, (30000, -13000) at 23.4 and is Up with Right.
  // (2000, 2000) is about 2,828 long and falls in the dead zone, while exactly 3,277 counts.
  struct Case {
    int x, y;
    uint8_t bits;
  } cases[] = {
      {0, -32768, 0x10},     {20000, 20000, 0xA0}, {1000, -1000, 0},    {32767, 0, 0x80},   {0, 32767, 0x20},
      {-32768, 0, 0x40},     {-20000, -20000, 0x50}, {20000, -20000, 0x90}, {-20000, 20000, 0x60},
      {2000, 2000, 0},       {3277, 0, 0x80},       {30000, -12000, 0x80}, {30000, -13000, 0x90},
  };
  int pad = Plug("stick pad");
  // Each axis is its own event, so the host briefly sees the new x with the old y. Only the state
  // after both is checked.
  for (const Case &c : cases) {
    Axis(pad, 0, c.x);
    Axis(pad, 1, c.y);
    EXPECT_EQ(g_host_input.gamepad[0].stick_dir, c.bits) << "(" << c.x << ", " << c.y << ")";
  }
}

// The raw axis value SDL maps to a trigger value v (its map: raw -32768..32767 to 0..32767).
int TriggerRaw(int v) { return (int)(((int64_t)v * 65535 + 32766) / 32767) - 32768; }

TEST_F(Devices, TriggersPressAt16000AndReleaseBelow12000) {
  // The list follows the order of a seat's commands, Up first and R last, so L2 in eleventh place
  // is L, 0x400.
  Bind("Controls = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, L2, R1\n");
  int pad = Plug("trigger pad");
  // The cases depend on their order: 14000 counts as held after the press at 16000, but not after
  // the release at 11999. The gap between the limits keeps a trigger resting near one of them from
  // flickering.
  struct Case {
    int value;
    bool held;
  } cases[] = {{15999, false}, {16000, true}, {14000, true}, {12000, true}, {11999, false}, {14000, false}};
  for (const Case &c : cases) {
    // Axis 4 is the left trigger. For 16000 the raw value is -767: SDL scales 32001 of 65535 steps
    // to 16000.26 and cuts it to 16000. TriggerRaw rounds up so that this cut lands on the wanted
    // value.
    Axis(pad, 4, TriggerRaw(c.value));
    // The limits are one apart in the table, so a mapping that is off by one would make the next
    // checks meaningless.
    ASSERT_EQ(last_axis_, c.value) << "SDL's trigger mapping";
    EXPECT_EQ((g_host_input.gamepad[0].held >> kPadButtonLeftTrigger) & 1, c.held) << c.value;
    EXPECT_EQ(g_host_input.pad_buttons, c.held ? 0x400u : 0u) << c.value << ": L bound to the trigger";
  }
}

TEST_F(Devices, UnpluggingReleasesWhatThePadHeld) {
  Bind("Turbo = Guide\n");
  int pad = Plug("turbo pad");
  Button(pad, SDL_CONTROLLER_BUTTON_GUIDE, true);
  // The two buttons leave different kinds of state behind, a command's flag and a pad bit, and the
  // removal has to clear both.
  Button(pad, SDL_CONTROLLER_BUTTON_B, true);  // A of seat 1
  ASSERT_EQ(g_host_input.turbo, 1);
  ASSERT_EQ(g_host_input.pad_buttons, 0x100u);
  // SDL2 sends the releases itself when a device goes; only the removal is
  // handed over, as it arrives for a device that left with buttons down.
  SDL_JoystickClose(pads_[pad]);
  pads_.clear();
  SDL_JoystickDetachVirtual(0);
  SDL_Event e;
  while (SDL_PollEvent(&e))
    if (e.type == SDL_CONTROLLERDEVICEREMOVED || e.type == SDL_JOYDEVICEREMOVED) HandleDeviceEvent(&e);
  EXPECT_EQ(g_host_input.turbo, 0);
  EXPECT_EQ(g_host_input.pad_buttons, 0u);
  EXPECT_EQ(g_host_input.gamepad[0].instance_id, -1);
}

TEST_F(Devices, AReleaseUndoesItsPressAfterTheModifierWasLetGo) {
  Bind("Turbo = Back+L1\n");
  int pad = Plug("chord pad");
  Button(pad, SDL_CONTROLLER_BUTTON_BACK, true);
  EXPECT_EQ(g_host_input.pad_buttons, 0x004u) << "Back alone is Select";
  Button(pad, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, true);
  EXPECT_EQ(g_host_input.turbo, 1) << "L1 with Back held is Turbo";
  EXPECT_EQ(g_host_input.pad_buttons, 0x004u) << "and not L";
  // The modifier goes first on purpose. If L1's release were looked up by what is held now, it
  // would release L and leave turbo on.
  Button(pad, SDL_CONTROLLER_BUTTON_BACK, false);
  Button(pad, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, false);
  EXPECT_EQ(g_host_input.turbo, 0);
  EXPECT_EQ(g_host_input.pad_buttons, 0u);
  Button(pad, SDL_CONTROLLER_BUTTON_LEFTSHOULDER, true);
  EXPECT_EQ(g_host_input.pad_buttons, 0x400u) << "L1 alone is L";
}

TEST_F(Devices, AThirdPadTakesTheLowestFreeSeatAndSeatsPastTwoReachTheRuntime) {
  // With every seat enabled, only the limit of three set in the fixture keeps pads out of the
  // later seats.
  for (uint8_t &enabled : g_config.enable_gamepad) enabled = 1;  // seat 6 too, but it is past the three
  testing::internal::CaptureStdout();
  Plug("first pad");
  int second = Plug("second pad", 2);
  // Index 5 asks for seat 6, past the limit, so the pad falls back to seat 2, the lowest one free
  // between the first two pads. The fourth finds all three taken and is reported as player 0.
  int third = Plug("third pad", 5);
  int fourth = Plug("fourth pad");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Found controller 'first pad' assigning to player 1\n"
            "Found controller 'second pad' assigning to player 3\n"
            "Found controller 'third pad' assigning to player 2\n"
            "Found controller 'fourth pad' assigning to player 0\n");
  EXPECT_EQ(g_host_input.gamepad[1].instance_id, Id(third));
  ASSERT_EQ(g_host_input.gamepad[2].instance_id, Id(second));
  EXPECT_EQ(SDL_GameControllerFromInstanceID(Id(fourth)), nullptr) << "a pad without a seat is not kept open";

  // Seat 3: B of its pad (A), its stick (Right), its keyboard binding (X)
  // and a key command (Y).
  Button(second, SDL_CONTROLLER_BUTTON_B, true);
  Axis(second, 0, 32767);
  g_config.input_source[2] = 1;
  keybinds_set_button(3, 2, SDL_SCANCODE_Q);
  std::vector<uint8_t> keys(SDL_NUM_SCANCODES, 0);
  keys[SDL_SCANCODE_Q] = 1;
  PollKeyboardControls(keys.data());
  HandleCommand(kCmdSeat3First + 9, true);
  // Filled in so that a push past the third seat would show up in the runtime.
  g_host_input.seat_keymap[3] = 0x0FF;  // seat 4 is past the descriptor's three

  int multitap = RtlGetMultitap(1);
  RtlSetMultitap(1, 1);
  // Both pads start at 0, so what is read back below was written by PushExtraSeats.
  RtlSetPadState(2, 0);
  RtlSetPadState(3, 0);
  PushExtraSeats();
  // All four sources are combined with OR, which gives 0x382.
  EXPECT_EQ(RtlGetPadState(2), 0x100 | 0x080 | 0x200 | 0x002);
  EXPECT_EQ(RtlGetPadState(3), 0);
  RtlSetMultitap(1, 0);
  RtlSetPadState(2, 0);
  PushExtraSeats();
  EXPECT_EQ(RtlGetPadState(2), 0) << "two seats without the multitap";
  // The runtime's multitap setting is outside the fixture, so the earlier value goes back by hand.
  RtlSetMultitap(1, multitap);
  keybinds_reset_player(3);
}

// ---- Pad gestures

TEST_F(InputTest, GestureTextsAndTheirChords) {
  // L3 and R3 have no pad bit, so they go into a mask of their own, numbered like the held gamepad
  // buttons. Null and empty text take the default silently. A text that can't be used is reported
  // in lower case and replaced whole: "Select+Zz" does not keep its Select. Only "none" switches
  // the gesture off.
  struct Case {
    const char *text;
    uint32_t mask, stick;
    bool enabled;
    const char *message;
  } cases[] = {
      {"SELECT+R3", 0x004, 1u << 8, true, ""},
      {nullptr, 0x004, 1u << 8, true, ""},
      {"", 0x004, 1u << 8, true, ""},
      {"select r3+start", 0x00C, 0, true, ""},
      {"Back+L3", 0x004, 1u << 7, true, ""},
      {"a+a", 0x100, 0, true, ""},
      {"select", 0x004, 1u << 8, true, "[rewind] \"select\" is not a usable gesture; using Select+R3\n"},
      {"NONE", 0, 0, false, "[rewind] pad gesture disabled ([Controller] RewindGesture = none)\n"},
      {"none", 0, 0, false, "[rewind] pad gesture disabled ([Controller] RewindGesture = none)\n"},
      {"Select+Zz", 0x004, 1u << 8, true,
       "[rewind] unknown button \"zz\" in [Controller] RewindGesture\n"
       "[rewind] \"select+zz\" is not a usable gesture; using Select+R3\n"},
  };
  for (const Case &c : cases) {
    PadGesture g;
    // Filled with ones so that a field the configuration forgets to write shows up, above all
    // latched.
    memset(&g, 0xff, sizeof(g));
    testing::internal::CaptureStderr();
    PadGestureConfigure(&g, c.text, "Select+R3", "rewind", "RewindGesture");
    std::string err = testing::internal::GetCapturedStderr();
    const char *name = c.text ? c.text : "(null)";
    EXPECT_EQ(g.mask, c.mask) << name;
    EXPECT_EQ(g.stick_mask, c.stick) << name;
    EXPECT_EQ(g.enabled, c.enabled) << name;
    EXPECT_EQ(g.latched, 0) << name;
    EXPECT_EQ(err, c.message) << name;
  }
}

TEST_F(InputTest, AHeldChordFiresOnceUntilPartOfItIsLetGo) {
  PadGesture g;
  PadGestureConfigure(&g, "Select+R3", "Select+R3", "rewind", "RewindGesture");
  HostInput &in = g_host_input;
  // Select counts from the shared words, but R3 only from the first seat's pad, so this pair is
  // not a chord.
  in.gamepad[1].held = 1u << kPadButtonRightStick;
  in.pad_buttons = 0x004;
  EXPECT_EQ(PadGesturePressed(&g), 0) << "R3 on the second player's pad";
  in.gamepad[0].held = 1u << kPadButtonRightStick;
  int fired = 0;
  // The chord stays down for all 100 polls; the latch lets the first one through and holds back
  // the other 99.
  for (int frame = 0; frame < 100; frame++) fired += PadGesturePressed(&g);
  EXPECT_EQ(fired, 1);
  in.pad_buttons = 0;
  // This poll is needed: the latch is kept in the gesture, so it can only clear when a poll sees
  // the chord incomplete.
  EXPECT_EQ(PadGesturePressed(&g), 0);
  in.input_state = 0x004;  // Select from the keyboard this time
  EXPECT_EQ(PadGesturePressed(&g), 1);
  EXPECT_EQ(PadGesturePressed(&g), 0);
  PadGesture off;
  testing::internal::CaptureStderr();
  PadGestureConfigure(&off, "none", "Select+R3", "rewind", "RewindGesture");
  testing::internal::GetCapturedStderr();
  // Select and R3 are still down here, and the disabled gesture's empty masks would match any
  // state, so the enabled flag has to be tested first.
  EXPECT_EQ(PadGesturePressed(&off), 0);
}

// ---- Window hit test

TEST_F(InputTest, HitTestResizesFromA20PixelBorder) {
  // Must be set before video starts. The dummy driver lets the test run without a display.
  ScopedEnv driver("SDL_VIDEODRIVER", "dummy");
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_Window *window = SDL_CreateWindow("hit test", 0, 0, 640, 480, SDL_WINDOW_RESIZABLE);
  ASSERT_NE(window, nullptr) << SDL_GetError();
  // In a 640 by 480 window the border is x below 20 or from 620, and y below 20 or from 460. The
  // cases sit on both sides of each limit: 19 is border and 20 is not, 619 is not and 620 is.
  // Where two edges meet, the corner wins.
  struct Case {
    int x, y;
    SDL_HitTestResult want;
  } cases[] = {
      {0, 0, SDL_HITTEST_RESIZE_TOPLEFT},        {19, 19, SDL_HITTEST_RESIZE_TOPLEFT},
      {20, 19, SDL_HITTEST_RESIZE_TOP},          {619, 0, SDL_HITTEST_RESIZE_TOP},
      {620, 0, SDL_HITTEST_RESIZE_TOPRIGHT},     {639, 19, SDL_HITTEST_RESIZE_TOPRIGHT},
      {0, 20, SDL_HITTEST_RESIZE_LEFT},          {19, 459, SDL_HITTEST_RESIZE_LEFT},
      {20, 20, SDL_HITTEST_NORMAL},              {619, 459, SDL_HITTEST_NORMAL},
      {620, 240, SDL_HITTEST_RESIZE_RIGHT},      {0, 460, SDL_HITTEST_RESIZE_BOTTOMLEFT},
      {20, 460, SDL_HITTEST_RESIZE_BOTTOM},      {619, 479, SDL_HITTEST_RESIZE_BOTTOM},
      {620, 460, SDL_HITTEST_RESIZE_BOTTOMRIGHT}, {639, 479, SDL_HITTEST_RESIZE_BOTTOMRIGHT},
  };
  uint32_t flags = g_host_video.win_flags;
  g_host_video.win_flags = SDL_WINDOW_RESIZABLE;
  for (const Case &c : cases) {
    SDL_Point p = {c.x, c.y};
    EXPECT_EQ(HitTestCallback(window, &p, nullptr), c.want) << c.x << ", " << c.y;
    // Ctrl turns every point into a drag handle, border and corners included.
    SDL_SetModState(KMOD_RCTRL);
    EXPECT_EQ(HitTestCallback(window, &p, nullptr), SDL_HITTEST_DRAGGABLE) << c.x << ", " << c.y << " with Ctrl";
    // Ctrl is still held here, so this also shows that fullscreen comes before dragging.
    g_host_video.win_flags |= SDL_WINDOW_FULLSCREEN;
    EXPECT_EQ(HitTestCallback(window, &p, nullptr), SDL_HITTEST_NORMAL) << c.x << ", " << c.y << " in fullscreen";
    // Flag and modifier are both undone, since the next case starts with a plain resizable window.
    g_host_video.win_flags &= ~SDL_WINDOW_FULLSCREEN;
    SDL_SetModState(KMOD_NONE);
  }
  g_host_video.win_flags = flags;
  SDL_DestroyWindow(window);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

}  // namespace
