// OpenGL renderer: a 3.3 core context drawing the frame as a textured quad,
// with shader presets and screenshots.
#pragma once

#include "host/host_main_internal.h"

struct SnesHostRect;
struct HostChatQuad;

typedef void QuillfenViewportHook(int frame_w, int frame_h, int output_w, int output_h, SnesHostRect *picture);
typedef int QuillfenWindowOverlayHook(int output_w, int output_h, const SnesHostRect *picture, int frame_w,
                                      int frame_h, const HostChatQuad **quads);

extern const RendererFuncs kOpenGLRendererFuncs;

// Asks SDL for a 3.3 core context and copies kOpenGLRendererFuncs into funcs.
void OpenGLRenderer_Create(RendererFuncs *funcs);
void quillfen_opengl_set_viewport(QuillfenViewportHook *hook);
void quillfen_opengl_set_window_overlay(QuillfenWindowOverlayHook *hook);
// Swap interval 0, 1 or -1.
void quillfen_opengl_set_vsync(int interval);
// Asks for a screenshot at the next EndDraw.
void OpenGLRenderer_RequestScreenshot(void);

// Test seam: the call that sets the swap interval (null: SDL's); also
// forgets the interval the host gave.
void OpenGLRenderer_SetSwapIntervalFunc(int (*set_swap_interval)(int interval));
