// The controller configuration page (view 2) and the home page's controller,
// save and Transfer Pak cards; the labels of gamepad binding codes, which the
// page, the frame and the launcher loop show, and which optional regions the
// page has for a seat. The drawing runs on the launcher's drawing thread.
#pragma once

#include <cstddef>

struct LauncherModel;
struct LauncherTheme;

// The controller configuration page of the model's controller player: its
// source, pad profile and deadzone, the optional regions and the bindings
// table with Auto Map. Captures it starts are ended by the launcher loop.
void draw_controller_config_view(LauncherModel *m, const LauncherTheme *th);

// A gamepad button (SDL numbering) as the screens name it: SDL's name, with
// "back" shown as "select", "leftstick" "l3", "rightstick" "r3",
// "leftshoulder" "l1" and "rightshoulder" "r1"; "button" when SDL has none.
// Static text.
const char *settings_pad_button_label(int button);
// The label of a gamepad binding code into out (cut to size - 1): 0 or below
// "(unbound)"; 1..99 button code - 1; 100..999 axis (code - 100) / 2 with
// '+' for odd codes and '-' for even ones ("axis" when SDL has no name); 1000
// and above a chord, the buttons of the bits of code - 1000 from the lowest,
// joined by " + " ("(unbound)" without bits).
void settings_pad_label(int code, char *out, size_t size);

// The page's optional regions.
enum {
  kControllerRegionPak = 1 << 0,       // the seat has a pak port
  kControllerRegionMouse = 1 << 1,     // the host offers the mouse, the seat is on the keyboard
  kControllerRegionMotion = 1 << 2,    // seat 1, the host offers motion
  kControllerRegionBindings = 1 << 3,  // the host does not hide the bindings
  kControllerRegionLightGun = 1 << 4,  // with the bindings, the host offers the light gun
  kControllerRegionAssist = 1 << 5,    // with the bindings, the host lists assist actions
  kControllerRegionCamera = 1 << 6,    // seat 1, an enabled mod feature has camera controls
};
// The optional regions the page draws for seat p (0-based); 0 without a model.
unsigned launcher_controller_regions(const LauncherModel *m, int p);
