// The renderer list and choice, the picture rectangle both back ends use, and
// the SDL_Renderer back end: a streaming ARGB8888 texture copied into the
// letterboxed picture rectangle, with the chat overlays and the touch pad.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstring>

#include "host/host_descriptor.h"
#include "host/host_base.h"
#include "host/host_chat.h"
#include "host/host_clock.h"
#include "host/host_main_internal.h"
#include "host/host_report.h"
#include "host/host_startup.h"
#include "host/host_video.h"
#include "host/qor_config.h"
#include "host/touch_pad.h"

// Builds the renderer list, turns a chosen entry into configuration, works out where the picture
// sits in the output, and draws it through SDL_Renderer. RendererApply stores the choice in
// g_config, and RendererChoose turns that stored choice back into a list index. For a frame,
// BeginDraw places the picture and hands out locked texture memory; after the caller has written
// it, EndDraw unlocks, draws picture, overlays and touch pad, and presents. The two halves share
// the source and destination rectangles and the lock flag, so they must run in that order.
const RendererFuncs kSdlRendererFuncs = {SdlRenderer_Init,      SdlRenderer_Destroy, SdlRenderer_GetOutputSize,
                                         SdlRenderer_BeginDraw, SdlRenderer_EndDraw, SdlRenderer_Reconfigure};
// The writable table starts equal to the constant one, so calls through it reach the SDL back end
// unless another table is assigned.
RendererFuncs g_renderer_funcs = {SdlRenderer_Init,      SdlRenderer_Destroy, SdlRenderer_GetOutputSize,
                                  SdlRenderer_BeginDraw, SdlRenderer_EndDraw, SdlRenderer_Reconfigure};

static SDL_Renderer *g_renderer;
static SDL_Texture *g_texture;
// Size of the current frame texture; SdlRenderer_BeginDraw compares it with the requested frame to
// decide whether to recreate the texture.
static int s_texture_w, s_texture_h;
// Set only after a successful lock, so SdlRenderer_EndDraw does not unlock a texture whose lock
// failed.
static bool s_locked;
// Source area in frame pixels; the rectangle below it is the destination in output pixels.
static SDL_Rect g_sdl_renderer_rect;
static SDL_Rect g_sdl_present_rect;

enum { kOverlaySlots = 16 };
static SDL_Texture *g_chat_sdl_texture[kOverlaySlots];
static int g_chat_sdl_w[kOverlaySlots], g_chat_sdl_h[kOverlaySlots];
// The generation last uploaded for each slot; an unchanged quad is redrawn without a new upload.
static int32_t g_chat_sdl_generation[kOverlaySlots];

// ---- Renderer list and choice

static void s_add_renderer(const char *id, const char *label) {
  HostVideo *v = &g_host_video;
  if (v->renderer_count >= kRendererMax) return;
  // Keeps at most 31 characters. RendererApply cuts the stored name the same way, so the exact
  // comparison in RendererChoose still matches.
  snprintf(v->renderer_id[v->renderer_count], kRendererIdSize, "%.31s", id);
  snprintf(v->renderer_label[v->renderer_count], kRendererIdSize, "%.31s", label);
  v->renderer_count++;
}

void RendererEnumerate(void) {
  HostVideo *v = &g_host_video;
  // A filled list marks the work as done, so later calls return at once and indexes stay stable.
  if (v->renderer_count) return;
  static const char *const kLabels[][2] = {{"direct3d", "Direct3D 9"}, {"direct3d11", "Direct3D 11"},
                                           {"direct3d12", "Direct3D 12"}, {"vulkan", "Vulkan"},
                                           {"metal", "Metal"},            {"gpu", "SDL3_GPU"},
                                           {"software", "Software"}};
  // Auto has to be entry 0, because RendererApply and RendererChoose both fall back to index 0.
  s_add_renderer("auto", "Auto");
  s_add_renderer("opengl", "OpenGL");
  int drivers = SDL_GetNumRenderDrivers();
  for (int i = 0; i < drivers && v->renderer_count < kRendererMax; i++) {
    SDL_RendererInfo info;
    if (SDL_GetRenderDriverInfo(i, &info) != 0 || !info.name || !info.name[0]) continue;
    // SDL's own GL drivers are left out: the "opengl" entry added above stands for output method
    // 2, not for an SDL driver.
    if (!strcmp(info.name, "opengl") || !strcmp(info.name, "opengles2") || !strcmp(info.name, "opengles")) continue;
    // A driver without a row in kLabels is shown under its SDL name.
    const char *label = info.name;
    for (const auto &row : kLabels)
      if (!strcmp(info.name, row[0])) label = row[1];
    s_add_renderer(info.name, label);
  }
  for (int i = 0; i < v->renderer_count; i++) v->renderer_label_ptr[i] = v->renderer_label[i];
}

void RendererApply(int index) {
  RendererEnumerate();
  // An index outside the list selects Auto instead of reading past the array.
  if (index < 0 || index >= g_host_video.renderer_count) index = 0;
  const char *id = g_host_video.renderer_id[index];
  snprintf(g_config.renderer, sizeof(g_config.renderer), "%.31s", id);
  if (!strcmp(id, "opengl")) {
    g_config.output_method = 2;
  } else if (!strcmp(id, "software")) {
    g_config.output_method = 1;
  } else {
    // Auto and every named SDL driver share method 0; only the hint below tells them apart.
    g_config.output_method = 0;
    if (strcmp(id, "auto") != 0) {
      // SDL reads this hint while creating a renderer, so an existing renderer keeps its driver
      // until it is created again.
      SDL_SetHint("SDL_RENDER_DRIVER", id);
      host_report_breadcrumb("renderer request: %s ([Graphics] Renderer)", id);
    }
  }
}

int RendererChoose(void) {
  RendererEnumerate();
  // A stored name wins over the numeric method. With no name, method 1 means "software", 2 means
  // "opengl" and other values mean "auto".
  const char *wanted = g_config.renderer[0]            ? g_config.renderer
                       : g_config.output_method == 1   ? "software"
                       : g_config.output_method == 2   ? "opengl"
                                                       : "auto";
  for (int i = 0; i < g_host_video.renderer_count; i++)
    if (!strcmp(g_host_video.renderer_id[i], wanted)) return i;
  if (strcmp(wanted, "auto") != 0)
    fprintf(stderr, "[video] Renderer '%s' is not available in this build; using Auto\n", wanted);
  return 0;
}

int VSyncInterval(void) {
  if (g_config.disable_frame_delay) return 0;
  const SnesDesktopDescriptor *g = g_host_startup.game;
  // A game that reports a positive display rate turns the vsync wait off, whatever the vsync
  // setting says.
  if (g && g->display_rate && g->display_rate(0) > 0) return 0;
  // Setting 2 becomes -1 (adaptive), 1 stays 1, and other values become 0.
  return g_config.vsync == 2 ? -1 : g_config.vsync == 1 ? 1 : 0;
}

void RendererLetterbox(int fw, int fh, int ow, int oh, SnesHostRect *rect) {
  rect->x = 0;
  rect->y = 0;
  // An output without a usable size still yields a 1x1 rectangle, never an empty or negative one.
  rect->w = ow < 2 ? 1 : ow;
  rect->h = oh < 2 ? 1 : oh;
  if (ow > 0 && oh > 0 && fw > 0 && fh > 0 && !g_config.ignore_aspect_ratio) {
    int num = 1, den = 1;
    SnesDisplayAspect_GetPixelAspect(g_config.display_aspect, &num, &den);
    // Frame width after pixel-aspect correction. With a 1:1 aspect, a 256x224 frame in 1920x1080
    // gives scales of 4.82 by height and 7.5 by width; the smaller wins, so the picture is
    // 1234x1080 at x = 343.
    double dw = (double)num * fw / den;
    double by_h = (double)oh / fh, by_w = ow / dw;
    double s = by_h < by_w ? by_h : by_w;
    int w = (int)(s * dw + 0.5), h = (int)(s * fh + 0.5);
    // A gap narrower than one scaled source pixel is filled, not left black.
    if (ow - w > 0 && ow - w <= (fw + ow - 1) / fw) w = ow;
    // The limit is output pixels per source pixel, rounded up: for 224 rows in 1080 it is 1303 /
    // 224 = 5, so a gap of up to 5 rows is closed.
    if (oh - h > 0 && oh - h <= (fh + oh - 1) / fh) h = oh;
    rect->w = w;
    rect->h = h;
    rect->x = (ow - w) / 2;
    rect->y = (oh - h) / 2;
  }
}

void RendererPictureRect(int fw, int fh, int ow, int oh, SnesHostRect *rect) {
  RendererLetterbox(fw, fh, ow, oh, rect);
  const SnesDesktopDescriptor *g = g_host_startup.game;
  // The game's hook runs last and receives the finished letterbox, so it can adjust or replace it.
  if (g && g->viewport) g->viewport(fw, fh, ow, oh, rect);
}

// ---- SDL back end

static bool s_software(void) { return g_config.output_method == 1; }

static void s_set_vsync(void) {
  int interval = VSyncInterval();
  // SDL2 knows on and off only: adaptive asks for on.
  SDL_RenderSetVSync(g_renderer, interval != 0);
}

static SDL_Texture *s_create_frame_texture(int w, int h) {
  SDL_Texture *texture = SDL_CreateTexture(g_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
  if (!texture) return nullptr;
  // The frame replaces what lies beneath it; its alpha bytes have no effect on the result.
  SDL_SetTextureBlendMode(texture, SDL_BLENDMODE_NONE);
  SDL_SetTextureScaleMode(texture, g_config.linear_filtering ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
  s_texture_w = w;
  s_texture_h = h;
  return texture;
}

bool SdlRenderer_Init(SDL_Window *window) {
  if (g_config.shader && g_config.shader[0])
    fprintf(stderr, "Warning: Shaders are supported only with the OpenGL backend\n");
  // Software draws into the window's own framebuffer (shared memory on X11);
  // without the hint SDL would present that framebuffer through GL.
  if (s_software()) SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
  g_renderer = SDL_CreateRenderer(window, -1, s_software() ? SDL_RENDERER_SOFTWARE : 0);
  if (!g_renderer) {
    printf("Failed to create renderer: %s\n", SDL_GetError());
    return false;
  }
  if (!s_software()) s_set_vsync();
  SDL_RendererInfo info;
  bool have_info = SDL_GetRendererInfo(g_renderer, &info) == 0;
  const char *name = have_info && info.name ? info.name : "(unknown)";
  // -2 marks a failed query in the report, apart from a real 0 or 1.
  int vsync = have_info ? (info.flags & SDL_RENDERER_PRESENTVSYNC ? 1 : 0) : -2;
  host_report_breadcrumb("sdl renderer: %s (vsync=%d display_hz=%.3f simulation_hz=%.6f)", name, vsync,
                         DisplayRefresh(), g_host_startup.simulation_hz);
  g_texture = s_create_frame_texture(g_host_video.snes_width, g_host_video.snes_height);
  if (!g_texture) {
    printf("Failed to create texture: %s\n", SDL_GetError());
    return false;
  }
  return true;
}

void SdlRenderer_Destroy(void) {
  // The texture goes first, because destroying an SDL renderer also frees its textures and would
  // leave this pointer stale.
  if (g_texture) SDL_DestroyTexture(g_texture);
  g_texture = nullptr;
  s_locked = false;
  if (g_renderer) SDL_DestroyRenderer(g_renderer);
  g_renderer = nullptr;
}

void SdlRenderer_GetOutputSize(int *width, int *height) {
  // A failed query reports 0x0, which RendererLetterbox turns into its 1x1 rectangle.
  if (!g_renderer || SDL_GetRendererOutputSize(g_renderer, width, height) != 0) *width = *height = 0;
}

// Callers must check *pixels: it stays null, with pitch 0, when there is no renderer or the lock
// fails.
void SdlRenderer_BeginDraw(int width, int height, uint32_t **pixels, int *pitch) {
  *pixels = nullptr;
  *pitch = 0;
  if (!g_renderer) return;
  if (!g_texture || s_texture_w != width || s_texture_h != height) {
    if (g_texture) SDL_DestroyTexture(g_texture);
    g_texture = s_create_frame_texture(width, height);
    if (!g_texture) Die("SDL texture allocation failed");
  }
  SDL_SetTextureBlendMode(g_texture, SDL_BLENDMODE_NONE);
  int ow = 0, oh = 0;
  SdlRenderer_GetOutputSize(&ow, &oh);
  SnesHostRect rect;
  RendererPictureRect(width, height, ow, oh, &rect);
  // On a portrait output with the touch pad on, a picture with a gap above it moves near the top:
  // at a height of 2400 it starts at row 96.
  if (touch_pad_enabled() && oh > ow && rect.y > 0) rect.y = (int)(oh * 0.04);
  g_sdl_present_rect = SDL_Rect{rect.x, rect.y, rect.w, rect.h};
  g_sdl_renderer_rect = SDL_Rect{0, 0, width, height};
  void *locked = nullptr;
  // SDL fills pitch with the bytes per row, which may exceed width * 4, so rows must be stepped by
  // pitch.
  if (SDL_LockTexture(g_texture, &g_sdl_renderer_rect, &locked, pitch) != 0) {
    printf("Failed to lock texture: %s\n", SDL_GetError());
    *pitch = 0;
    return;
  }
  s_locked = true;
  *pixels = static_cast<uint32_t *>(locked);
}

static void s_draw_overlays(int ow, int oh) {
  SnesHostRect picture = {g_sdl_present_rect.x, g_sdl_present_rect.y, g_sdl_present_rect.w, g_sdl_present_rect.h};
  const HostChatQuad *quads = nullptr;
  int count = HostChatOverlay(ow, oh, &picture, g_sdl_renderer_rect.w, g_sdl_renderer_rect.h, &quads);
  for (int i = 0; quads && i < count && i < kOverlaySlots; i++) {
    const HostChatQuad *q = &quads[i];
    if (!q->pixels || q->w <= 0 || q->h <= 0 || q->slot < 0 || q->slot >= kOverlaySlots) continue;
    int slot = q->slot;
    if (!g_chat_sdl_texture[slot] || g_chat_sdl_w[slot] != q->w || g_chat_sdl_h[slot] != q->h) {
      if (g_chat_sdl_texture[slot]) SDL_DestroyTexture(g_chat_sdl_texture[slot]);
      g_chat_sdl_texture[slot] =
          SDL_CreateTexture(g_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, q->w, q->h);
      // The slot stays null after a failure, so creation is tried again on the next draw.
      if (!g_chat_sdl_texture[slot]) continue;
      SDL_SetTextureBlendMode(g_chat_sdl_texture[slot], SDL_BLENDMODE_BLEND);
      g_chat_sdl_w[slot] = q->w;
      g_chat_sdl_h[slot] = q->h;
      // A new texture has no content yet; a generation that differs from the quad's forces the
      // upload below.
      g_chat_sdl_generation[slot] = q->generation - 1;
    }
    if (g_chat_sdl_generation[slot] != q->generation) {
      SDL_UpdateTexture(g_chat_sdl_texture[slot], nullptr, q->pixels, q->w * 4);
      g_chat_sdl_generation[slot] = q->generation;
    }
    SDL_Rect dst = {q->x, q->y, q->w, q->h};
    SDL_RenderCopy(g_renderer, g_chat_sdl_texture[slot], nullptr, &dst);
  }
}

void SdlRenderer_EndDraw(void) {
  if (!g_renderer) return;
  // Unlocking hands the written pixels to SDL, so it must come before the copy.
  if (g_texture && s_locked) SDL_UnlockTexture(g_texture);
  s_locked = false;
  SDL_SetRenderDrawColor(g_renderer, 0, 0, 0, 255);
  // Clearing the whole output paints the bars around the picture black.
  SDL_RenderClear(g_renderer);
  if (g_texture) SDL_RenderCopy(g_renderer, g_texture, &g_sdl_renderer_rect, &g_sdl_present_rect);
  int ow = 0, oh = 0;
  SdlRenderer_GetOutputSize(&ow, &oh);
  // Drawing order is stacking order: overlays cover the picture, and the touch pad covers both.
  s_draw_overlays(ow, oh);
  if (touch_pad_enabled()) touch_pad_draw(g_renderer, ow, oh);
  SDL_RenderPresent(g_renderer);
}

// Applies changed vsync and filter settings to the live renderer and texture, without recreating
// either.
void SdlRenderer_Reconfigure(void) {
  if (!g_renderer) return;
  if (!s_software()) s_set_vsync();
  if (g_texture)
    SDL_SetTextureScaleMode(g_texture, g_config.linear_filtering ? SDL_ScaleModeLinear : SDL_ScaleModeNearest);
}
