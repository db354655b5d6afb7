// Frame presentation and capture: the frame geometry handed to the picture
// unit before every draw, the draw paths, one present through the active
// renderer (game present hook or widescreen copy, frozen copy, on-screen
// display, frame dumps, screenshot and present log), and the stage timers.
#include <SDL2/SDL.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/host_descriptor.h"
#include "host/crc32.h"
#include "host/env_switch.h"
#include "host/framedump.h"
#include "host/host_main.h"
#include "host/host_main_internal.h"
#include "host/host_report.h"
#include "host/host_startup.h"
#include "host/host_video.h"
#include "host/qor_config.h"
#include "host/snes_osd.h"
#include "host/snes_overlay_draw.h"
#include "host/snes_rewind.h"
#include "host/snes_savestate_menu.h"
#include "launcher/recomp_frame_blend.h"
#include "runtime/common_rtl.h"
#include "runtime/widescreen.h"
#include "snes/ppu.h"
#include "snes/ppu_widescreen.h"
#include "snes/snes.h"

// Turns emulated frames into pictures in the window. PreparePpuFrame picks the frame size and
// points the picture unit at my_pixels, CaptureSimulationFrame has the game draw there, and
// DrawPpuFrameWithPerf carries the result through the game's present hook or the widescreen copy
// to the renderer. On the way it may blend frames, keeps the frozen copy that overlays show, adds
// the on-screen display and feeds logs, dumps and screenshots. g_host_video is the shared state:
// PreparePpuFrame has to run before a draw or present, because the later steps take their width
// and height from it.
HostVideo g_host_video;
// Stands in for the renderer's buffer while frame blending is on, with rows packed at w * 4 bytes.
static uint32_t g_frame_stage[kFrameStageBytes / 4];
// Stage totals as of the last recorded present; the difference to the current totals is one row of
// the timing table.
static double g_frame_timing_previous[kStageCount];

// Indexed by stage number. HostWriteFrameTimings prints its millisecond columns in this same
// order, so a new or moved stage has to change both.
const char *const kStageNames[kStageCount] = {"guest",       "raster-capture", "surface-acquire",
                                              "compose",     "upload-present", "state-trace",
                                              "game-hook",   "event-pump",     "deadline-wait"};

static bool s_widescreen_frame(void) {
  const SnesDesktopDescriptor *g = g_host_startup.game;
  return g && g->widescreen_frame;
}

// ---- Profiling

double ProfileStart(void) { return g_host_video.profile ? MonotonicSeconds() : 0; }

// Takes the value ProfileStart returned. Profiling must not be switched on between the two calls:
// the start would be 0 and the sample the whole clock reading.
void ProfileEnd(int stage, double start) {
  if (!g_host_video.profile || stage < 0 || stage >= kStageCount) return;
  double sample = MonotonicSeconds() - start;
  HostStageTimer *t = &g_host_video.timings[stage];
  t->total += sample;
  // Strictly greater, so the earliest frame is kept when two tie for longest.
  if (sample > t->longest) {
    t->longest = sample;
    t->longest_frame = g_host_video.profile_frame;
  }
  t->count++;
}

// CPU time summed over the threads of the process, not wall time, so it can advance faster than
// the clock. Returns -1 when the clock cannot be read.
double ProcessCpuSeconds(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return -1;
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// A number other than 0: late frames are always drawn.
static EnvSwitch s_no_frame_skip{"QUILLFEN_NO_FRAME_SKIP"};

bool FrameSkipAllowed(void) { return env_switch_int(&s_no_frame_skip, 0, INT64_MIN, INT64_MAX) == 0; }

// profile_start has to come from MonotonicSeconds, like the present times it is subtracted from.
// Stage times are kept in seconds and written in milliseconds: 0.0042 becomes 4.200000. Returns 0
// when the file cannot be opened.
int HostWriteFrameTimings(const char *path, double profile_start) {
  FILE *f = fopen(path, "w");
  if (!f) return 0;
  fputs("frame,present_seconds,guest_periods,guest_ms,raster_ms,acquire_ms,compose_ms,present_ms,trace_ms,hook_ms,"
        "events_ms,wait_ms\n",
        f);
  for (uint32_t i = 0; i < g_host_video.frame_timing_count; i++) {
    const HostFrameTiming *r = &g_host_video.frame_timings[i];
    fprintf(f, "%u,%.9f,%.6f", r->frame, r->present_seconds - profile_start, r->guest_periods);
    for (double stage : r->stage) fprintf(f, ",%.6f", stage * 1000.0);
    fputc('\n', f);
  }
  fclose(f);
  return 1;
}

// ---- Frame geometry and draw paths

void PreparePpuFrame(void) {
  HostVideo *v = &g_host_video;
  const SnesDesktopDescriptor *g = g_host_startup.game;
  int dw = 0, dh = 0;
  g_renderer_funcs.GetOutputSize(&dw, &dh);
  if ((dw < 1 || dh < 1) && v->window) SDL_GetWindowSize(v->window, &dw, &dh);
  // When neither the renderer nor the window gives a usable size, the last good one is used, so
  // the game's frame_size hook does not see a passing zero.
  if (dw < 1 || dh < 1) {
    dw = v->last_drawable_width;
    dh = v->last_drawable_height;
  } else {
    v->last_drawable_width = dw;
    v->last_drawable_height = dh;
  }

  bool wide = s_widescreen_frame();
  int width = g && g->frame_width > 0 ? g->frame_width : 256;
  int height = g && g->frame_height > 0 ? g->frame_height : 224;
  if (g && g->frame_size) g->frame_size(dw, dh, &width, &height);
  // A size out of range is replaced by the default, not clamped: a widescreen width of 900 becomes
  // 256, not 800. This also catches whatever the frame_size hook returned.
  if (width < 1 || width > (wide ? 800 : 1024)) width = 256;
  if (height < 1 || height > 240) height = 224;
  // Every draw and present reads width x height packed pixels out of
  // my_pixels: a frame that does not fit it falls back to the width 256.
  if (width * height > kMyPixelsWidth * kMyPixelsHeight) width = 256;
  v->snes_width = width;
  v->snes_height = height;

  // Pixels added on either side of the 256-pixel picture: width 398 gives 71. A narrower frame
  // gives a negative margin, 240 giving -8, which also counts as ws_active.
  int16_t margin = wide ? (int16_t)((int16_t)(width - 256) / 2) : 0;
  v->ws_active = margin != 0;
  v->ws_extra = margin;

  // Only the fast bit survives from the old flags. The sprite limit bit is rebuilt from the
  // configuration, so a changed setting takes effect at the next frame.
  v->new_ppu = v->ppu_render_flags & kPpuRenderFast;
  v->ppu_render_flags =
      (v->ppu_render_flags & kPpuRenderFast) | (g_config.no_sprite_limits ? kPpuRenderNoSpriteLimits : 0);
  // A margin forces the fast renderer through this local copy; the stored flags keep the chosen
  // renderer for when the margin is gone.
  uint32_t flags = (uint32_t)v->ppu_render_flags | (margin ? kPpuRenderFast : 0);
  // Widescreen rows are packed at the chosen width; otherwise a row is 256 pixels of 4 bytes, 1024
  // in all.
  uint32_t pitch = wide ? (uint32_t)width * 4 : 1024;
  // The geometry above is stored even without a picture unit, so a present still has a size to
  // work with.
  if (!g_ppu) return;
  PpuBeginDrawing(g_ppu, v->my_pixels, pitch, flags);
  PpuSetExtraSpace(g_ppu, margin);
}

// The order matters: the geometry is set before the game's before_draw hook runs, and after_draw
// gets the finished pixels and can change them before a present. Nothing reaches the window here.
void CaptureSimulationFrame(uint32_t frame) {
  const SnesDesktopDescriptor *g = g_host_startup.game;
  PreparePpuFrame();
  if (g && g->before_draw) g->before_draw(frame);
  if (g_rtl_game_info && g_rtl_game_info->draw_ppu_frame) g_rtl_game_info->draw_ppu_frame();
  if (g && g->after_draw) g->after_draw(g_host_video.my_pixels, frame);
}

// Phase 0 draws with the geometry already in place and runs no hooks, and context is not read.
// Other phases do a full capture, where context points to a frame number: 99 is captured as frame
// 100.
void RunaheadCapture(void *context, int phase) {
  if (phase == 0) {
    if (g_rtl_game_info && g_rtl_game_info->draw_ppu_frame) g_rtl_game_info->draw_ppu_frame();
    return;
  }
  CaptureSimulationFrame(*static_cast<uint32_t *>(context) + 1);
}

void NoteStateFrame(void) {
  if (g_ppu && g_ppu->pixels) {
    // Without widescreen the width is fixed at 256, which goes with the 1024-byte rows
    // PreparePpuFrame sets.
    int width = s_widescreen_frame() ? g_host_video.snes_width : 256;
    snes_savestate_menu_note_frame(g_ppu->pixels, width, g_host_video.snes_height);
    snes_rewind_note_framebuffer(g_ppu->pixels, width, g_host_video.snes_height);
  }
  // Runs even when there is no picture to hand over.
  snes_rewind_note_frame();
}

// capacity counts pixels, not bytes: a 256x224 picture needs 57344. Only the game's present hook
// can fill the thumbnail; without one, or when it declines, the result is 0 and width and height
// are left untouched.
int ComposeStateThumbnail(uint32_t *dst, uint32_t capacity, int *width, int *height) {
  const SnesDesktopDescriptor *g = g_host_startup.game;
  int w = g_host_video.snes_width, h = g_host_video.snes_height;
  if (!g || !g->present || !dst || w <= 0 || h <= 0 || capacity < (uint32_t)(w * h)) return 0;
  if (!g->present(dst, w * 4, g_host_video.my_pixels, w, h, 1.0)) return 0;
  *width = w;
  *height = h;
  return 1;
}

void RtlDrawPpuFrame(uint32_t *dst, int dst_pitch) {
  if (!dst) return;
  const HostVideo *v = &g_host_video;
  const SnesDesktopDescriptor *g = g_host_startup.game;
  int w = v->snes_width, h = v->snes_height;
  // A hook that returns false has declined the frame, and the widescreen copy draws it instead.
  if (g && g->present && g->present(dst, dst_pitch, v->my_pixels, w, h, v->present_alpha)) return;
  RtlWidescreenPresent(dst, dst_pitch, v->my_pixels, w, h);
}

// ---- Presentation

void ComposeOsd(uint32_t *pixels, int pitch, int width, int height, int divisor) {
  const uint32_t *image = nullptr;
  int w = 0, h = 0;
  // Drawn at 1 / divisor with the same margin on either side.
  snes_osd_set_width((width - 2 * (4 / divisor)) * divisor);
  // With width 256 and divisor 2 the notice is laid out for (256 - 4) * 2 = 504 pixels, then drawn
  // 252 wide from x 2, which leaves 2 pixels on the right.
  if (snes_osd_image(&image, &w, &h) && image && w > 0 && h > 0)
    snes_ovl_blit_panel_rect(pixels, pitch, width, height, image, w, h, 4 / divisor, 4 / divisor, w / divisor,
                             h / divisor);
  // Cleared so that the notice's image cannot be taken for the volume panel's.
  image = nullptr;
  w = h = 0;
  // Placed at the right edge and centred vertically. In a 256x224 picture with divisor 2, a 20x100
  // image is drawn 10x50 at x 244, y 87.
  if (snes_osd_volume_image(&image, &w, &h) && image && w > 0 && h > 0)
    snes_ovl_blit_panel_rect(pixels, pitch, width, height, image, w, h, width - (4 / divisor + w / divisor),
                             (height - h / divisor) / 2, w / divisor, h / divisor);
  snes_osd_present_done();
}

bool WritePpmFile(const char *path, const uint32_t *pixels, int pitch, int width, int height) {
  FILE *f = fopen(path, "wb");
  if (!f) return false;
  fprintf(f, "P6\n%d %d\n255\n", width, height);
  uint8_t *row = static_cast<uint8_t *>(malloc((size_t)(width > 0 ? width : 1) * 3));
  for (int y = 0; row && y < height; y++) {
    const uint32_t *src = reinterpret_cast<const uint32_t *>(reinterpret_cast<const uint8_t *>(pixels) +
                                                             (size_t)y * (size_t)pitch);
    for (int x = 0; x < width; x++) {
      // PPM wants red, green, blue bytes, while a pixel holds them from bit 16 down; the top byte
      // is dropped. 0x00112233 is written as 11 22 33.
      row[3 * x] = (uint8_t)(src[x] >> 16);
      row[3 * x + 1] = (uint8_t)(src[x] >> 8);
      row[3 * x + 2] = (uint8_t)src[x];
    }
    fwrite(row, 3, (size_t)width, f);
  }
  free(row);
  fclose(f);
  return true;
}

// announce silences only the success message; a file that cannot be opened is reported either way.
void WritePpm(const char *path, const uint32_t *pixels, int pitch, int width, int height, uint32_t frame,
              int announce) {
  if (!WritePpmFile(path, pixels, pitch, width, height)) {
    host_report_breadcrumb("screenshot: cannot open %s", path);
    return;
  }
  if (announce) host_report_breadcrumb("screenshot: wrote %s (%dx%d) at frame %u", path, width, height, frame);
}

void FrameBlendConfigure(void) {
  HostVideo *v = &g_host_video;
  // The blender is created on first use and kept when blending is turned off, so turning it on
  // again reuses it.
  if (g_config.frame_blend && !v->blend) v->blend = recomp_frame_blend_create();
  if (g_config.frame_blend && !v->blend) {
    fprintf(stderr, "[video] frame blending unavailable (out of memory)\n");
    // Switched off in the configuration too, so the draw path does not stage its frames for a
    // blender that does not exist.
    g_config.frame_blend = 0;
  }
  recomp_frame_blend_reset(v->blend);
  // With 0 here, the next present of a nonzero frame counts as new and is blended in, not held.
  v->blend_frame = 0;
  if (g_config.frame_blend) host_report_breadcrumb("frame blending on ([Graphics] FrameBlend)");
}

static long long s_env_ll(const char *name, long long fallback) {
  const char *v = HostGetenv(name);
  // Base 0 accepts hexadecimal and octal as well: 0x10 is 16 and 010 is 8.
  return v ? strtoll(v, nullptr, 0) : fallback;
}

// The single screenshot (SCREENSHOT, at SCREENSHOT_FRAME): taken at the
// first present from that frame on.
static long long s_screenshot_frame = -2;
static bool s_screenshot_done;

static long long s_shot_frame(void) {
  // -2 marks the switch as not yet read, so the environment is normally consulted once.
  if (s_screenshot_frame == -2) s_screenshot_frame = s_env_ll("SCREENSHOT_FRAME", 1);
  return s_screenshot_frame;
}

static void s_screenshot(const uint32_t *pixels, int pitch, int width, int height) {
  if (s_screenshot_done) return;
  const char *path = HostGetenv("SCREENSHOT");
  // Compares with "less than" because the exact frame may never be presented; the first later one
  // then serves.
  if (!path || (long long)g_host_video.present_frame < s_shot_frame()) return;
  WritePpm(path, pixels, pitch, width, height, g_host_video.present_frame, 1);
  s_screenshot_done = true;
}

bool HostScreenshotFrame(uint32_t frame) {
  // Matches the exact frame only, unlike s_screenshot, which also accepts a later one.
  return !s_screenshot_done && HostGetenv("SCREENSHOT") && (long long)frame == s_shot_frame();
}

// The present log (PRESENT_LOG and/or SCREENSHOT_DIR, frames FROM..TO).
static void s_present_log(const uint32_t *pixels, int pitch, int width, int height) {
  static bool s_read;
  static const char *s_dir, *s_log_path;
  static long long s_from, s_to;
  static FILE *s_log;
  static uint32_t s_logged;
  if (!s_read) {
    s_read = true;
    s_dir = HostGetenv("SCREENSHOT_DIR");
    s_log_path = HostGetenv("PRESENT_LOG");
    s_from = s_env_ll("SCREENSHOT_FROM", 0);
    s_to = s_env_ll("SCREENSHOT_TO", 0x7fffffffffffffffLL);
  }
  uint32_t frame = g_host_video.present_frame;
  if ((!s_dir && !s_log_path) || (long long)frame < s_from || (long long)frame > s_to) return;
  // Opened at the first present inside the range. After a failed open the next present tries
  // again, and no picture is written until the log is open.
  if (!s_log) {
    char path[1024];
    if (s_log_path)
      snprintf(path, sizeof(path), "%s", s_log_path);
    else
      snprintf(path, sizeof(path), "%s/presents.csv", s_dir);
    s_log = fopen(path, "w");
    if (!s_log) return;
    fputs("present,frame,alpha,crc32,luma\n", s_log);
  }
  uint32_t crc = 0;
  double luma = 0;
  for (int y = 0; y < height; y++) {
    const uint32_t *row = reinterpret_cast<const uint32_t *>(reinterpret_cast<const uint8_t *>(pixels) +
                                                             (size_t)y * (size_t)pitch);
    // Chained from row to row over the visible width * 4 bytes, so padding in the pitch cannot
    // change the checksum.
    crc = crc32_update(crc, row, (size_t)width * 4);
    for (int x = 0; x < width; x++) luma += ((row[x] >> 16) & 0xff) + ((row[x] >> 8) & 0xff) + (row[x] & 0xff);
  }
  // The plain mean of the three colour channels, from 0 for black to 255 for white, without
  // weighting.
  luma = height > 0 ? luma / (height * width * 3.0) : 0;
  fprintf(s_log, "%u,%u,%.4f,%08x,%.3f\n", s_logged, frame, g_host_video.present_alpha, crc, luma);
  // Flushed line by line, so the log is complete up to the last present even if the process is
  // killed.
  fflush(s_log);
  if (s_dir) {
    char path[1024];
    snprintf(path, sizeof(path), "%s/present_%06u.ppm", s_dir, s_logged);
    WritePpm(path, pixels, pitch, width, height, frame, 0);
  }
  // Counts logged presents, not emulated frames: a frame shown twice gets two rows and two
  // numbered pictures.
  s_logged++;
}

// The two pitches may differ, so just the visible bytes of each row are copied. The buffers must
// not overlap.
static void s_copy_rows(uint32_t *dst, int dst_pitch, const uint32_t *src, int src_pitch, int width, int height) {
  for (int y = 0; y < height; y++)
    memcpy(reinterpret_cast<uint8_t *>(dst) + (size_t)y * (size_t)dst_pitch,
           reinterpret_cast<const uint8_t *>(src) + (size_t)y * (size_t)src_pitch, (size_t)width * 4);
}

// One complete present of what the last capture left in my_pixels; no new game picture is drawn.
// PreparePpuFrame runs again first, so the size asked of the renderer follows the current output.
void DrawPpuFrameWithPerf(void) {
  HostVideo *v = &g_host_video;
  const SnesDesktopDescriptor *g = g_host_startup.game;
  double t = ProfileStart();
  PreparePpuFrame();
  int w = v->snes_width, h = v->snes_height;
  uint32_t *dst = nullptr;
  int dst_pitch = 0;
  g_renderer_funcs.BeginDraw(w, h, &dst, &dst_pitch);
  ProfileEnd(kStageAcquire, t);
  if (!dst) {
    g_renderer_funcs.EndDraw();
    return;
  }

  bool staged = g_config.frame_blend && v->blend && (size_t)w * (size_t)h * 4 <= sizeof(v->my_pixels);
  uint32_t *target = staged ? g_frame_stage : dst;
  int pitch = staged ? w * 4 : dst_pitch;

  t = ProfileStart();
  if (!g || !g->present || !g->present(target, pitch, v->my_pixels, w, h, v->present_alpha))
    RtlWidescreenPresent(target, pitch, v->my_pixels, w, h);
  if (staged) {
    // A re-present of the same emulated frame must not advance the blender.
    if (v->present_frame == v->blend_frame) {
      recomp_frame_blend_apply_holding(v->blend, target, w, h, (uint64_t)pitch);
    } else {
      recomp_frame_blend_apply(v->blend, target, w, h, (uint64_t)pitch);
      v->blend_frame = v->present_frame;
    }
  }
  // Copied after blending but before the on-screen display, because PresentFrozenWithOverlay adds
  // its own and the notices would show twice. A frame too large for the buffer leaves the previous
  // copy in place.
  if (w > 0 && h > 0 && (size_t)w * 4 * (size_t)h <= sizeof(v->frozen_frame)) {
    s_copy_rows(v->frozen_frame, w * 4, target, pitch, w, h);
    v->frozen_w = w;
    v->frozen_h = h;
  }
  // The present log holds the game's picture: the host's own notices (a
  // peer's silence, a slow PC) differ between the programs of a match.
  s_present_log(target, pitch, w, h);
  // Half size, because this picture is not enlarged; the frozen view is doubled and normally uses
  // divisor 1.
  ComposeOsd(target, pitch, w, h, 2);
  // Dumps are numbered one below the counter: 100 gives 99. At 0 it stays 0, where the unsigned
  // subtraction would wrap.
  uint32_t dump_frame = snes_frame_counter ? snes_frame_counter - 1 : 0;
  FrameDump_Present(dump_frame, target, pitch, w, h);
  FrameDump_Ppu(dump_frame, g_ppu);
  s_screenshot(target, pitch, w, h);
  // Has to follow the display, dumps and screenshot: what is drawn into the stage after this copy
  // does not reach the window.
  if (staged) s_copy_rows(dst, dst_pitch, target, pitch, w, h);
  ProfileEnd(kStageCompose, t);

  t = ProfileStart();
  g_renderer_funcs.EndDraw();
  ProfileEnd(kStagePresent, t);

  // Recording stops without notice once the table is full. The compose and present stages were
  // ended above, so this frame's row includes them.
  if (v->profile && v->frame_timings && v->frame_timing_count < kFrameTimingMax) {
    HostFrameTiming *r = &v->frame_timings[v->frame_timing_count++];
    r->frame = v->present_frame;
    r->present_seconds = MonotonicSeconds();
    r->guest_periods = RtlLastFramePeriods();
    for (int i = 0; i < kStageCount; i++) {
      // Covers the time since the last recorded present, including stages timed elsewhere: a total
      // going from 2.500 to 2.516 gives 0.016 s. The first row holds everything accumulated until
      // then.
      r->stage[i] = v->timings[i].total - g_frame_timing_previous[i];
      g_frame_timing_previous[i] = v->timings[i].total;
    }
  }
}
