// Hotkey commands, input devices and pad gestures.
#include <SDL2/SDL.h>

#include "host/host_descriptor.h"
#include "host/host_main.h"
#include "host/host_main_internal.h"

uint8_t g_paused, g_turbo;
uint8_t g_savestate_menu_hotkey, g_rewind_hotkey, g_open_launcher_hotkey;
uint8_t g_volume_changed, g_fullscreen_changed;
uint32_t g_input_state, g_pad_buttons;
uint16_t g_seat_keymap[8];
HostGamepad g_gamepad[8];
PadGesture g_rewind_gesture, g_launcher_gesture;

const uint8_t kBindingPadBit[12] = {4, 5, 6, 7, 2, 3, 8, 0, 9, 1, 10, 11};

void GameReset(void) {
  if (g_game && g_game->on_reset) g_game->on_reset();
  // FIXME: reset the frame blender here once it exists.
  g_blend_frame = 0;
  g_reset_clock = 1;
}

// FIXME: hotkeys, gamepads, keyboard pad bindings and pad gestures are not
// built yet: no device is opened and no input reaches the game.
bool HandleDeviceEvent(const SDL_Event *) { return false; }
void HandleCommand(int, bool) {}
void HandleVolumeAdjustment(int) {}
void PollKeyboardControls(const uint8_t *) {}
void PushExtraSeats(void) {}
uint32_t GetActiveControllers(void) { return 0; }
void OpenAllGamepads(void) {}
SDL_HitTestResult HitTestCallback(SDL_Window *, const SDL_Point *, void *) { return SDL_HITTEST_NORMAL; }
void PadGestureConfigure(PadGesture *, const char *, const char *, const char *, const char *) {}
int PadGesturePressed(PadGesture *) { return 0; }
