// Desktop host: hotkey requests, pad and keyboard input, seats, gamepads, pad
// gestures, the input script's outcome and the overlays' input guard; owned by
// host/host_main_input.cpp. Main thread.
#pragma once

#include <cstdint>

struct HostGamepad {
  uint32_t held;
  int32_t instance_id;
  void *joystick;
  uint8_t raw;
  uint8_t seat;
  uint8_t stick_dir;
  uint16_t bound[17];
  int16_t stick_x, stick_y;
};

struct PadGesture {
  uint32_t mask;
  uint32_t alt_mask;
  uint8_t latched;
};

struct HostInput {
  uint8_t paused, turbo;
  uint8_t savestate_menu_hotkey, rewind_hotkey, open_launcher_hotkey;
  uint8_t volume_changed, fullscreen_changed;
  uint32_t input_state, pad_buttons;
  uint16_t seat_keymap[8];
  HostGamepad gamepad[8];
  PadGesture rewind_gesture, launcher_gesture;
  uint8_t script_quit, script_failed;
  uint32_t overlay_release_mask;
  uint8_t overlay_modal;
};

extern HostInput g_host_input;
