// The launcher's gamepads: one row per connected pad.
#pragma once

#include <cstdint>

struct LauncherGamepadInfo {
  uint32_t instance_id;  // SDL joystick instance id
  char name[64];         // SDL's name for the pad, "Gamepad" when it has none
  char guid[40];         // SDL's GUID as text
  int32_t gyro_valid;    // a gyro sample was read this poll
  float gyro_z;          // radians per second about the Z axis
};
