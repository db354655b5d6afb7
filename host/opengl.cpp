#include "host/opengl.h"

// FIXME: the OpenGL renderer is not built yet: its Init fails, so a
// configuration that asks for it stops at start-up.
static bool s_init(SDL_Window *) { return false; }
static void s_destroy(void) {}
static void s_get_output_size(int *width, int *height) { *width = *height = 0; }
static void s_begin_draw(int, int, uint32_t **pixels, int *pitch) {
  *pixels = nullptr;
  *pitch = 0;
}
static void s_end_draw(void) {}
static void s_reconfigure(void) {}

const RendererFuncs kOpenGLRendererFuncs = {s_init, s_destroy, s_get_output_size, s_begin_draw, s_end_draw,
                                            s_reconfigure};

void OpenGLRenderer_Create(RendererFuncs *funcs) { *funcs = kOpenGLRendererFuncs; }
void quillfen_opengl_set_viewport(QuillfenViewportHook *) {}
void quillfen_opengl_set_window_overlay(QuillfenWindowOverlayHook *) {}
void quillfen_opengl_set_vsync(int) {}
void OpenGLRenderer_RequestScreenshot(void) {}
