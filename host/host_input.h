// Desktop host: hotkey requests, pad and keyboard input, seats, gamepads, pad
// gestures, the input script and the overlays' input guard; the input record
// is owned by host/host_main_input.cpp, the script record by
// host/host_main_script.cpp. Main thread.
#pragma once

#include <cstdint>

// Device virtual buttons: SDL's gamepad buttons 0-14, then the two triggers.
enum {
  kPadButtonLeftStick = 7,
  kPadButtonRightStick = 8,
  kPadButtonLeftTrigger = 15,
  kPadButtonRightTrigger = 16,
  kPadVirtualButtons = 17,
};

// One device slot; slot i serves seat i + 1.
struct HostGamepad {
  uint32_t held;            // bit b while virtual button b is held
  int32_t instance_id = -1;  // SDL joystick instance id, -1 while empty
  void *joystick;           // SDL_Joystick of a raw joystick, else null
  void *gamepad;            // SDL_GameController of a gamepad, else null
  uint8_t raw;
  uint8_t seat;
  uint8_t stick_dir;                  // pad bits the left stick presses now
  uint16_t bound[kPadVirtualButtons];  // command bound when the button went down
  int16_t stick_x, stick_y;
};

struct PadGesture {
  uint32_t mask;        // pad bits that must be held (low 16 bits)
  uint32_t stick_mask;  // seat 1's device virtual buttons that must be held
  uint8_t enabled;
  uint8_t latched;      // the chord fired and is still held
};

struct HostInput {
  // Flags commands set for the main loop, which clears the requests.
  uint8_t paused, turbo;
  uint8_t savestate_menu_hotkey, rewind_hotkey, open_launcher_hotkey;
  uint8_t volume_changed, fullscreen_changed;
  uint8_t cursor = 1;  // the mouse cursor is shown
  // Pad words: seats 1 and 2 from the keyboard and from device buttons.
  uint32_t input_state, pad_buttons;
  // Seats 3 to 8 (entries 2-7): key commands, keyboard bindings, device buttons.
  uint16_t seat_keymap[8];
  uint16_t seat_keys[8];
  uint16_t seat_pad[8];
  // Per seat, the instance id + 1 of the device the launcher bound to it (0 none).
  int32_t seat_instance[8];
  HostGamepad gamepad[8];
  void *selftest_pad;  // SDL_Joystick of the overlay pad test, or null
  PadGesture rewind_gesture, launcher_gesture;
  uint8_t script_quit, script_failed;
  uint32_t overlay_release_mask;
  uint8_t overlay_modal;
};

extern HostInput g_host_input;

// ---- Input script

enum ScriptKind : uint8_t {
  kScriptPress,
  kScriptLoadState,
  kScriptReset,
  kScriptForceWrite,
  kScriptWrite,
  kScriptUntil,
  kScriptDump,
  kScriptQuit,
  kScriptTurbo,
};

struct ScriptEntry {
  uint8_t kind;      // ScriptKind
  uint32_t payload;  // button mask, state slot, or 1 for turbo on
  int32_t frames;    // frames the entry lasts (frame kinds)
  int32_t wait;      // idle frames before it
  uint32_t address;  // work-RAM offset of writes and until
  uint8_t *bytes;    // owned
  int32_t byte_count;
  uint8_t width;   // until: 1 byte or a 2-byte word
  uint8_t negate;  // until: "!="
  uint16_t value;
  int32_t timeout;
  int32_t waited;
  char *name;  // dump: owned
};

struct ScriptForcePoke {
  uint32_t address;
  uint8_t *bytes;  // owned
  int32_t count;
};

struct HostScript {
  ScriptEntry *entries;
  int32_t count, capacity;
  int32_t index;    // current entry
  uint8_t phase;    // 1 while the current entry's wait counts down
  int32_t counter;  // frames left of the wait or of the entry
  uint8_t controllers;  // bit 0: a press uses pad 1, bit 1: pad 2
  ScriptForcePoke *force_pokes;
  int32_t force_count, force_capacity;
};

extern HostScript g_host_script;
