// Gamepads while the launcher window is open: up to eight listed and kept
// open through SDL's gamepad interface, their gyro sampled on request, and
// the rest and held-button queries of the binding screens. Drawing thread
// only.
#pragma once

#include <cstdint>

// One row per connected pad.
struct LauncherGamepadInfo {
  uint32_t instance_id;  // SDL joystick instance id
  char name[64];         // "Gamepad" when SDL has none
  char guid[40];
  int32_t gyro_valid;    // a gyro sample was read this poll
  float gyro_z;          // its Z axis, radians per second
};

// Lists the connected pads into rows (at most 8 and at most capacity), opens
// newly listed ones, samples (or stops) their gyro, and closes the pads no
// longer listed. The number of rows filled; 0 for no rows or capacity <= 0.
int launcher_input_poll(LauncherGamepadInfo *rows, int capacity, int gyro_wanted);
// 1 when the pad is not open here or no button is held and every stick and
// trigger lies within -7999..7999.
int launcher_input_gamepad_at_rest(uint32_t instance_id);
// Bit n set while SDL gamepad button n is held (SDL2 has 21); 0 for a pad
// that is not open here.
uint32_t launcher_input_gamepad_button_mask(uint32_t instance_id);
// Disables every enabled gyro and closes every open pad.
void launcher_input_shutdown(void);
