/*
 * Manages a reusable pixel buffer that callers match, resize, fill and then mark as primed
 * themselves.
 */
#include "launcher/recomp_frame_store.h"

#include <cstdlib>
#include <cstring>

int recomp_frame_refused(const uint32_t *pixels, int32_t width, int32_t height, uint64_t stride) {
  return !pixels || width <= 0 || height <= 0 || stride < 4 * (uint64_t)width;
}

int recomp_frame_store_matches(const RecompFrameStore *s, int32_t width, int32_t height) {
  return s->pixels && s->width == (uint32_t)width && s->height == (uint32_t)height;
}

int recomp_frame_store_resize(RecompFrameStore *s, int32_t width, int32_t height) {
  uint64_t need = (uint64_t)width * (uint64_t)height;
  if (!s->pixels || s->capacity < need) {
    // Allocated before the old buffer is freed, so a failure leaves the store usable; the old
    // pixels are not copied, since the resize unprimes them anyway.
    uint32_t *grown = static_cast<uint32_t *>(malloc(need * 4));
    if (!grown) return 0;
    free(s->pixels);
    s->pixels = grown;
    s->capacity = need;
  }
  s->width = (uint32_t)width;
  s->height = (uint32_t)height;
  s->primed = 0;
  return 1;
}

// Only width * 4 bytes of each row are copied, dropping any padding: width 320 with stride 1536
// takes 1280.
void recomp_frame_store_copy_in(RecompFrameStore *s, uint32_t *pixels, uint64_t stride) {
  for (uint32_t y = 0; y < s->height; y++)
    memcpy(s->pixels + (uint64_t)y * s->width, recomp_frame_row(pixels, stride, (int32_t)y), (size_t)s->width * 4);
}

void recomp_frame_store_free(RecompFrameStore *s) {
  free(s->pixels);
  *s = {};
}
