// Desktop host: the window, the frame geometry handed to the picture unit,
// the pixel buffers, the presentation and profile state and the renderer
// list; owned by host/host_main_present.cpp. Main thread.
#pragma once

#include <SDL2/SDL_video.h>

#include <cstdint>

struct RecompFrameBlend;

enum {
  kMyPixelsWidth = 800,
  kMyPixelsHeight = 240,
  kFrameStageBytes = 983040,
  kFrozenFrameBytes = 983040,
  kStageCount = 9,
  kFrameTimingMax = 36000,
};

// Stage timer indices.
enum {
  kStageGuest = 0,
  kStageRaster = 1,
  kStageAcquire = 2,
  kStageCompose = 3,
  kStagePresent = 4,
  kStageTrace = 5,
  kStageHook = 6,
  kStageEvents = 7,
  kStageWait = 8,
};

struct HostStageTimer {
  double total;
  double longest;
  uint32_t count;
  uint32_t longest_frame;
};

struct HostFrameTiming {
  uint32_t frame;
  double present_seconds;
  double guest_periods;
  double stage[kStageCount];
};

enum { kRendererMax = 12, kRendererIdSize = 32 };

struct HostVideo {
  // Window
  SDL_Window *window;
  uint32_t win_flags = SDL_WINDOW_RESIZABLE;  // SDL window flags at creation
  uint8_t current_window_scale = 1;
  // Frame geometry and render flags
  int32_t snes_width = 256, snes_height = 224;
  uint8_t ws_active;
  int32_t ws_extra;
  int32_t ppu_render_flags;  // NewRenderer + 8 * NoSpriteLimits
  uint8_t new_ppu;
  int32_t last_drawable_width, last_drawable_height;
  // Pixel buffers
  uint32_t my_pixels[kMyPixelsWidth * kMyPixelsHeight];
  uint32_t frozen_frame[kFrozenFrameBytes / 4];
  int32_t frozen_w, frozen_h;
  // Presentation
  uint32_t present_frame;
  double present_alpha = 1.0;
  RecompFrameBlend *blend;  // the frame blender, or null
  uint32_t blend_frame;     // the present frame the blender last advanced on
  // Profile
  uint8_t profile;
  uint32_t profile_frame;
  HostStageTimer timings[kStageCount];
  HostFrameTiming *frame_timings;
  uint32_t frame_timing_count;
  // Renderer list
  int renderer_count;
  char renderer_id[kRendererMax][kRendererIdSize];
  char renderer_label[kRendererMax][kRendererIdSize];
  const char *renderer_label_ptr[kRendererMax];
};

extern HostVideo g_host_video;
extern const char *const kStageNames[kStageCount];

// MonotonicSeconds while profiling, else 0.
double ProfileStart(void);
// Adds the time since start to the stage's timer while profiling.
void ProfileEnd(int stage, double start);
