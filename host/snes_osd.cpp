/*
 * Keeps a status line (frame rate and turbo), one timed message and a volume bar, and renders them
 * to ARGB pixels. Setters change the statics and mark the cached image stale; snes_osd_image and
 * snes_osd_volume_image drop what has expired and rebuild only when needed. Callers can ask
 * snes_osd_needs_present whether to draw, and report the result with snes_osd_present_done;
 * snes_osd_draw_sdl does that itself. All calls share these statics without a lock, and the
 * returned pixels point into them, so a later rebuild overwrites them.
 */
#include "host/snes_osd.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstring>

#include "host/snes_overlay_draw.h"
#include "host/text_wrap.h"

static constexpr int kFpsHistory = 64;

enum {
  kTextMax = 63,  // characters of the status line and the message
  kLinesMax = 6,  // the status line and the message's lines
  // Room for 64 characters of 16 pixels and 4 pixels of margin on each side; s_build_image keeps
  // within both maxima.
  kImageMaxW = 16 * 64 + 8,
  kImageMaxH = 18 * kLinesMax + 6,
  kVolumeW = 60,
  kVolumeH = 160,
  kMessageDefaultMs = 2000,
  kVolumeShowMs = 1500,
};

static uint32_t s_sdl_ticks(void) { return SDL_GetTicks(); }
static uint64_t s_sdl_counter(void) { return SDL_GetPerformanceCounter(); }
static uint64_t s_sdl_frequency(void) { return SDL_GetPerformanceFrequency(); }

static SnesOsdClock s_clock = {s_sdl_ticks, s_sdl_counter, s_sdl_frequency};

static bool s_fps_visible;
static float s_fps_history[kFpsHistory];
static int s_fps_pos;
static bool s_fps_filled;
// Sum of the history divided by its full 64 entries, even while some are still empty; snes_osd_fps
// corrects for that.
static float s_fps_average;
// 0 until a frame has been noted.
static uint64_t s_fps_last_tick;
static bool s_turbo;

static char s_status[kTextMax + 1];
static bool s_status_active;
static char s_message[kTextMax + 1];
static uint32_t s_message_expiry;
static bool s_message_active;
// Set when something shown has gone: one more present is needed to erase it.
static bool s_needs_clear;
static bool s_image_current;
static int s_width_limit;  // of the image; 0: none

// -1 until a volume is noted, so the first one always counts as a change and gets its image built.
static int s_volume_percent = -1;
static bool s_volume_changed;
static bool s_volume_active;
static uint32_t s_volume_expiry;

static uint32_t s_image[kImageMaxW * kImageMaxH];
static int s_image_w, s_image_h;
static uint32_t s_volume_image[kVolumeW * kVolumeH];

static SDL_Texture *s_texture;
static int s_texture_w, s_texture_h;
static SDL_Renderer *s_texture_renderer;

// Each missing function falls back to SDL's on its own; a null clock restores all three.
void snes_osd_set_clock(const SnesOsdClock *clock) {
  s_clock.ticks_ms = clock && clock->ticks_ms ? clock->ticks_ms : s_sdl_ticks;
  s_clock.counter = clock && clock->counter ? clock->counter : s_sdl_counter;
  s_clock.frequency = clock && clock->frequency ? clock->frequency : s_sdl_frequency;
}

// The signed difference survives the wrap of the 32-bit tick count: now 5 against deadline
// 0xfffffff0 gives 21, so it has passed. Deadlines have to lie less than 2^31 ms ahead.
static bool s_passed(uint32_t now, uint32_t deadline) { return (int32_t)(now - deadline) >= 0; }

static void s_copy_text(char *dst, const char *src) {
  size_t n = strnlen(src, kTextMax);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// ---- Status line and frame rate

static void s_refresh_status(void) {
  char text[kTextMax + 1];
  int fps = (int)((double)snes_osd_fps() + 0.5);
  if (s_fps_visible && s_turbo)
    snprintf(text, sizeof(text), "%d FPS  TURBO", fps);
  else if (s_fps_visible)
    snprintf(text, sizeof(text), "%d FPS", fps);
  else
    snprintf(text, sizeof(text), "%s", s_turbo ? "TURBO" : "");
  // Runs for each measured frame while the rate is visible; an unchanged text keeps the image, so
  // it isn't rebuilt every time.
  if (strcmp(text, s_status) == 0) return;
  bool was_shown = s_status_active;
  s_copy_text(s_status, text);
  s_status_active = s_status[0] != 0;
  if (was_shown && !s_status_active) s_needs_clear = true;
  s_image_current = false;
}

static void s_fps_reset(void) {
  memset(s_fps_history, 0, sizeof(s_fps_history));
  s_fps_pos = 0;
  s_fps_filled = false;
  s_fps_average = 0;
  s_fps_last_tick = 0;
}

void snes_osd_set_fps_visible(int visible) {
  if ((visible != 0) == s_fps_visible) return;
  s_fps_visible = visible != 0;
  if (s_fps_visible) s_fps_reset();
  s_refresh_status();
}

void snes_osd_toggle_fps(void) { snes_osd_set_fps_visible(!s_fps_visible); }

int snes_osd_fps_visible(void) { return s_fps_visible; }

void snes_osd_note_frame(void) {
  uint64_t now = s_clock.counter();
  uint64_t frequency = s_clock.frequency();
  // The first frame only sets the tick. A counter that hasn't advanced is skipped too, as the gap
  // is a divisor.
  if (s_fps_last_tick && frequency && now > s_fps_last_tick) {
    float rate = (float)((double)frequency / (double)(now - s_fps_last_tick));
    // Swaps the oldest rate's share for the new one instead of summing all 64 again.
    s_fps_average += (rate - s_fps_history[s_fps_pos]) / kFpsHistory;
    s_fps_history[s_fps_pos] = rate;
    s_fps_pos = (s_fps_pos + 1) % kFpsHistory;
    if (s_fps_pos == 0) s_fps_filled = true;
    if (s_fps_visible) s_refresh_status();
  }
  s_fps_last_tick = now;
}

float snes_osd_fps(void) {
  if (s_fps_filled) return s_fps_average;
  // Ten frames at 60 leave an average of 600 / 64 = 9.375; times 64 / 10 it is 60 again.
  if (s_fps_pos > 0) return s_fps_average * kFpsHistory / s_fps_pos;
  return 0;
}

void snes_osd_set_turbo(int on) {
  if ((on != 0) == s_turbo) return;
  s_turbo = on != 0;
  s_refresh_status();
}

int snes_osd_turbo(void) { return s_turbo; }

// ---- Messages and the volume bar

void snes_osd_push(const char *text, int milliseconds) {
  if (!text || !text[0]) return;
  s_copy_text(s_message, text);
  // A time of 0 or less means the default; the sum may wrap, which s_passed allows for.
  s_message_expiry = s_clock.ticks_ms() + (uint32_t)(milliseconds > 0 ? milliseconds : kMessageDefaultMs);
  s_message_active = true;
  s_needs_clear = false;
  s_image_current = false;
}

void snes_osd_withdraw(const char *prefix) {
  // The prefix lets a caller take back its own message without removing a different one that
  // replaced it; an empty prefix matches any.
  if (!prefix || !s_message_active || strncmp(s_message, prefix, strlen(prefix)) != 0) return;
  s_message[0] = 0;
  s_message_active = false;
  s_needs_clear = true;
  s_image_current = false;
}

static void s_push_slot(const char *format, int slot) {
  char text[kTextMax + 1];
  // Slots count from 0 but are shown from 1: slot 0 reads "Slot 1".
  snprintf(text, sizeof(text), format, slot + 1);
  snes_osd_push(text, kMessageDefaultMs);
}

void snes_osd_push_slot_saved(int slot) { s_push_slot("Slot %d saved", slot); }
void snes_osd_push_slot_loaded(int slot) { s_push_slot("Slot %d loaded", slot); }
void snes_osd_push_slot_empty(int slot) { s_push_slot("Slot %d empty", slot); }

void snes_osd_note_volume(int percent) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  // Compared before the new value is stored. Repeating the same volume only extends the display
  // time.
  if (percent != s_volume_percent) s_volume_changed = true;
  s_volume_percent = percent;
  s_volume_active = true;
  s_volume_expiry = s_clock.ticks_ms() + kVolumeShowMs;
}

static void s_expire_message(uint32_t now) {
  if (!s_message_active || !s_passed(now, s_message_expiry)) return;
  s_message[0] = 0;
  s_message_active = false;
  s_needs_clear = true;
  s_image_current = false;
}

static void s_expire_volume(uint32_t now) {
  if (!s_volume_active || !s_passed(now, s_volume_expiry)) return;
  s_volume_active = false;
  s_needs_clear = true;
}

int snes_osd_needs_present(void) {
  uint32_t now = s_clock.ticks_ms();
  // Expiring first may set s_needs_clear, so the call that finds the last item gone still returns
  // 1, and later calls do too until a present is reported.
  s_expire_message(now);
  s_expire_volume(now);
  if (s_message_active || s_status_active || s_volume_active) return 1;
  return s_needs_clear;
}

void snes_osd_present_done(void) { s_needs_clear = false; }

// ---- Images

static void s_give(const uint32_t *image, int w, int h, const uint32_t **pixels, int *width, int *height) {
  if (pixels) *pixels = image;
  if (width) *width = w;
  if (height) *height = h;
}

void snes_osd_set_width(int pixels) {
  if (pixels < 0) pixels = 0;
  if (pixels == s_width_limit) return;
  s_width_limit = pixels;
  s_image_current = false;
}

// Glyphs at twice their size: character i at x = 16 i + x0, glyph row j at
// y = y0 + 2 j, in white; pixels outside the image are skipped.
static void s_draw_text2(uint32_t *image, int w, int h, const char *text, int max_chars, int x0, int y0) {
  for (int i = 0; text[i] && i < max_chars; i++) {
    uint8_t c = (uint8_t)text[i];
    // Characters outside 0x20 to 0x7e, including each byte of a multi-byte UTF-8 sequence, are
    // drawn as a question mark.
    const uint8_t *glyph = kFont8x8[(c >= 0x20 && c <= 0x7E ? c : '?') - 0x20];
    for (int j = 0; j < 8; j++)
      for (int k = 0; k < 8; k++)
        if (glyph[j] >> k & 1) snes_ovl_fill_rect(image, w, h, x0 + 16 * i + 2 * k, y0 + 2 * j, 2, 2, 0xFFFFFFFFu);
  }
}

static float s_glyphs_width(const char *begin, const char *end, void *) { return 16.0f * (float)(end - begin); }

// The status line, then the message on as many lines as the width limit
// asks (broken at spaces, text_wrap), 18 rows apart.
static void s_build_image(void) {
  struct Line {
    const char *text;
    int length;
  } lines[kLinesMax];
  int count = 0;
  if (s_status_active) lines[count++] = {s_status, (int)strlen(s_status)};
  if (s_message_active) {
    // 8 pixels are margin. A limit of 8 or less is treated as no limit.
    const float room = s_width_limit > 8 ? (float)(s_width_limit - 8) : 1e9f;
    for (const TextWrapLine &l : text_wrap(s_message, room, s_glyphs_width, nullptr)) {
      if (count == kLinesMax) break;
      lines[count++] = {s_message + l.begin, (int)(l.end - l.begin)};
    }
  }
  int length = 0;
  for (int i = 0; i < count; i++) length = lines[i].length > length ? lines[i].length : length;
  // The status line isn't wrapped, so the width is capped here as well: a limit of 200 allows 192
  // / 16 = 12 characters.
  if (s_width_limit > 8 && length > (s_width_limit - 8) / 16) length = (s_width_limit - 8) / 16;
  if (length > 64) length = 64;
  s_image_w = 16 * length + 8;
  s_image_h = count ? 18 * count + 6 : 0;
  // Rows are packed at the image's current width, not at kImageMaxW; snes_osd_draw_sdl relies on
  // this for its pitch of 4 * w.
  snes_ovl_fill_rect(s_image, s_image_w, s_image_h, 0, 0, s_image_w, s_image_h, 0xFF202020u);
  for (int i = 0; i < count; i++) s_draw_text2(s_image, s_image_w, s_image_h, lines[i].text, lines[i].length, 4, 4 + 18 * i);
  s_image_current = true;
}

int snes_osd_image(const uint32_t **pixels, int *width, int *height) {
  s_expire_message(s_clock.ticks_ms());
  if (!s_status_active && !s_message_active) {
    s_give(nullptr, 0, 0, pixels, width, height);
    return 0;
  }
  if (!s_image_current) s_build_image();
  s_give(s_image, s_image_w, s_image_h, pixels, width, height);
  return 1;
}

static void s_build_volume_image(void) {
  uint32_t *img = s_volume_image;
  int p = s_volume_percent < 0 ? 0 : s_volume_percent;
  snes_ovl_fill_rect(img, kVolumeW, kVolumeH, 0, 0, kVolumeW, kVolumeH, 0xC0202020u);
  snes_ovl_fill_rect(img, kVolumeW, kVolumeH, 22, 4, 16, 128, 0xFF505050u);
  // The fill grows in two-pixel steps, rounded: 75 % gives c = 48, so it starts at row 132 - 96 =
  // 36, level with the top tick.
  int c = (64 * p + 50) / 100;
  snes_ovl_fill_rect(img, kVolumeW, kVolumeH, 22, 132 - 2 * c, 16, 2 * c, 0xFFFFFFFFu);
  // Ticks at the 75, 50 and 25 % levels.
  for (int row = 36; row <= 100; row += 32) {
    snes_ovl_fill_rect(img, kVolumeW, kVolumeH, 20, row, 2, 2, 0xFFC0C0C0u);
    snes_ovl_fill_rect(img, kVolumeW, kVolumeH, 38, row, 2, 2, 0xFFC0C0C0u);
  }
  char label[8];
  int n = snprintf(label, sizeof(label), "%d%%", p);
  // Centred on x = 30: "100%" is 64 pixels wide and starts at -2, where the pixels outside are
  // skipped.
  s_draw_text2(img, kVolumeW, kVolumeH, label, n, 30 - 8 * n, 138);
  s_volume_changed = false;
}

int snes_osd_volume_image(const uint32_t **pixels, int *width, int *height) {
  s_expire_volume(s_clock.ticks_ms());
  if (!s_volume_active) {
    s_give(nullptr, 0, 0, pixels, width, height);
    return 0;
  }
  if (s_volume_changed) s_build_volume_image();
  s_give(s_volume_image, kVolumeW, kVolumeH, pixels, width, height);
  return 1;
}

// ---- Renderer path

void snes_osd_draw_sdl(SDL_Renderer *renderer) {
  if (!renderer) return;
  const uint32_t *pixels = nullptr;
  int w = 0, h = 0;
  if (snes_osd_image(&pixels, &w, &h) && pixels && w > 0 && h > 0) {
    if (s_texture && s_texture_renderer != renderer) {
      // A texture belongs to its renderer, which frees it with itself; the
      // old renderer may be gone already, so the texture is only forgotten.
      s_texture = nullptr;
    }
    if (s_texture && (s_texture_w != w || s_texture_h != h)) {
      SDL_DestroyTexture(s_texture);
      s_texture = nullptr;
    }
    if (!s_texture) {
      s_texture = SDL_CreateTexture(renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w, h);
      if (s_texture) SDL_SetTextureBlendMode(s_texture, SDL_BLENDMODE_BLEND);
      s_texture_w = w;
      s_texture_h = h;
      s_texture_renderer = renderer;
    }
    if (s_texture) {
      SDL_UpdateTexture(s_texture, nullptr, pixels, 4 * w);
      SDL_Rect dst = {8, 8, w, h};
      SDL_RenderCopy(renderer, s_texture, nullptr, &dst);
    }
  }
  // Counts as a present even when nothing was drawn, since a frame without the image is what
  // erases an expired message.
  s_needs_clear = false;
}
