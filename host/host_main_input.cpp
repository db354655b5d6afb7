// Hotkey commands, input devices and pad gestures.
#include <SDL2/SDL.h>

#include "host/host_descriptor.h"
#include "host/host_input.h"
#include "host/host_main_internal.h"
#include "host/host_startup.h"
#include "host/host_video.h"

HostInput g_host_input;

const uint8_t kBindingPadBit[12] = {4, 5, 6, 7, 2, 3, 8, 0, 9, 1, 10, 11};

void GameReset(void) {
  const SnesDesktopDescriptor *g = g_host_startup.game;
  if (g && g->on_reset) g->on_reset();
  // FIXME: reset the frame blender here once it exists.
  g_host_video.blend_frame = 0;
  g_host_loop_shared.reset_clock = 1;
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
