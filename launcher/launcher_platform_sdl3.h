// The launcher's platform services over SDL.
#pragma once

// SDL's name of a scancode; "" when it has none.
const char *launcher_platform_scancode_name(int scancode);
// SDL's name of a keycode; "" when it has none.
const char *launcher_platform_key_name(int keycode);
