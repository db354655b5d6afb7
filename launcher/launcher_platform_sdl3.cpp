#include "launcher/launcher_platform_sdl3.h"

#include <SDL2/SDL_keyboard.h>

const char *launcher_platform_scancode_name(int scancode) {
  if (scancode <= 0 || scancode >= SDL_NUM_SCANCODES) return "";
  const char *name = SDL_GetScancodeName((SDL_Scancode)scancode);
  return name ? name : "";
}

const char *launcher_platform_key_name(int keycode) {
  if (keycode == 0) return "";
  const char *name = SDL_GetKeyName((SDL_Keycode)keycode);
  return name ? name : "";
}
