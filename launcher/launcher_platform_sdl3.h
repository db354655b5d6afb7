// The launcher's own window: an SDL window with an OpenGL context (3.3 core,
// else 3.0), sized to fit the display, with the logical and pixel metrics
// the screens lay out in. Everything runs on the launcher's drawing thread.
#pragma once

struct SDL_Window;

// Filled by launcher_platform_open (cleared first); owned by the caller.
struct LauncherPlatform {
  SDL_Window *window;
  void *gl_context;              // SDL's GL context
  int width, height;             // logical size the screens lay out in
  int pixel_width, pixel_height; // drawable size in pixels
  float display_scale;           // the display's content scale, or the forced one
  float pixel_ratio;             // pixels per logical unit the launcher applies itself
  int gl_major, gl_minor;        // version of the context in use
};

// Initialises SDL (video, gamepads, sensors), opens the window with title
// (null: "Launcher") at the requested size fitted to the display's usable
// area, and makes its context current. 1 when ready; 0 after printing why
// (SDL is quit on a failure after initialisation unless told to stay).
int launcher_platform_open(LauncherPlatform *p, const char *title, int width, int height);
// Re-reads the sizes and scales (no window: nothing).
void launcher_platform_refresh_metrics(LauncherPlatform *p);
// Sets the window icon from an image file; silent on any failure.
void launcher_platform_set_icon(LauncherPlatform *p, const char *path);
// Swaps the window's buffers.
void launcher_platform_present(LauncherPlatform *p);
// Destroys context and window (fields nulled), then quits SDL unless
// launcher_platform_set_quit_sdl(0) was called.
void launcher_platform_close(LauncherPlatform *p);
// Whether closing the window (or failing to open it) quits SDL; initially 1.
void launcher_platform_set_quit_sdl(int quit);
// Always 0: the launcher has its OpenGL window only.
int launcher_platform_active_renderer(void);

// Key names for the binding screens.
// SDL's name of a scancode; "" when it has none.
const char *launcher_platform_scancode_name(int scancode);
// SDL's name of a keycode; "" when it has none.
const char *launcher_platform_key_name(int keycode);
// SDL's gamepad name of a button ("a", "dpup", ...) or of an axis ("leftx",
// ...); "" when it has none.
const char *launcher_platform_gamepad_button_name(int button);
const char *launcher_platform_gamepad_axis_name(int axis);
