/*
 * Averages each frame with a stored copy of an earlier one. The apply call blends and then
 * replaces the stored copy, while apply_holding only reads it; both first refuse bad arguments and
 * fit the store to the frame size. The store's primed flag decides whether there is anything to
 * blend with.
 */
#include "launcher/recomp_frame_blend.h"

#include <cstdlib>

#include "launcher/recomp_frame_store.h"

struct RecompFrameBlend {
  RecompFrameStore previous;
};

// The floor of the mean of each of the four bytes, alpha included.
static inline uint32_t s_avg(uint32_t a, uint32_t b) { return (a & b) + (((a ^ b) >> 1) & 0x7F7F7F7Fu); }

RecompFrameBlend *recomp_frame_blend_create(void) {
  return static_cast<RecompFrameBlend *>(calloc(1, sizeof(RecompFrameBlend)));
}

void recomp_frame_blend_destroy(RecompFrameBlend *blend) {
  if (!blend) return;
  recomp_frame_store_free(&blend->previous);
  free(blend);
}

void recomp_frame_blend_reset(RecompFrameBlend *blend) {
  if (blend) blend->previous.primed = 0;
}

int recomp_frame_blend_apply(RecompFrameBlend *blend, uint32_t *pixels, int32_t width, int32_t height,
                             uint64_t stride) {
  if (!blend || recomp_frame_refused(pixels, width, height, stride)) return 0;
  RecompFrameStore *s = &blend->previous;
  if (!recomp_frame_store_matches(s, width, height) && !recomp_frame_store_resize(s, width, height)) return 0;
  // Read after the resize, which clears the flag: a new size therefore takes the store-only path.
  int was_primed = s->primed;
  if (!was_primed) {
    recomp_frame_store_copy_in(s, pixels, stride);
  } else {
    for (int32_t y = 0; y < height; y++) {
      uint32_t *row = recomp_frame_row(pixels, stride, y), *kept = s->pixels + (uint64_t)y * s->width;
      for (int32_t x = 0; x < width; x++) {
        // The unblended input is kept, so no frame lingers beyond the next one. A byte alternating
        // between 0xFF and 0 comes out as 0x7F every time.
        uint32_t in = row[x];
        row[x] = s_avg(in, kept[x]);
        kept[x] = in;
      }
    }
  }
  s->primed = 1;
  return was_primed;
}

int recomp_frame_blend_apply_holding(RecompFrameBlend *blend, uint32_t *pixels, int32_t width, int32_t height,
                                     uint64_t stride) {
  if (!blend || recomp_frame_refused(pixels, width, height, stride)) return 0;
  RecompFrameStore *s = &blend->previous;
  if (!recomp_frame_store_matches(s, width, height)) {
    // The result does not matter: with or without a new buffer there is nothing of this size to
    // blend, so the frame passes unchanged.
    recomp_frame_store_resize(s, width, height);
    return 0;
  }
  if (!s->primed) return 0;
  for (int32_t y = 0; y < height; y++) {
    uint32_t *row = recomp_frame_row(pixels, stride, y);
    const uint32_t *kept = s->pixels + (uint64_t)y * s->width;
    for (int32_t x = 0; x < width; x++) row[x] = s_avg(row[x], kept[x]);
  }
  return 1;
}
