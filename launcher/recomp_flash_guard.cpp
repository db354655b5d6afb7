/*
 * Limits how far the mean colour may jump between frames by mixing a frame that moves too far with
 * the last output frame. Each apply call measures the input, compares it with the previous input
 * to spot reversals of brightness, then compares it with the last output to choose between easing
 * and passing. So prev_input drives the flash detection and reference the easing. Both are read
 * only once the frame store is primed.
 */
#include "launcher/recomp_flash_guard.h"

#include <cstdlib>
#include <cstring>

#include "launcher/recomp_frame_store.h"

enum { kDefaultLimit = 12, kFlashHoldFrames = 45, kEaseFrames = 2 };

struct RecompFlashGuard {
  RecompFrameStore previous;  // the last output frame
  int32_t limit;
  int32_t reference[3];   // mean blue, green, red of the last output frame
  int32_t prev_input[3];  // the same of the last input frame
  int32_t consecutive;
  // Sign of the last large change, 1 brighter or -1 darker, 0 before the first; small changes
  // leave it as it is.
  int32_t direction;
  int32_t hold;
  uint64_t frames_seen, frames_limited, flash_episodes;
  int32_t largest_change;
};

static int32_t s_abs(int32_t v) { return v < 0 ? -v : v; }

// Mean blue, green and red over every fourth column of every second row.
static void s_measure(uint32_t *pixels, int32_t width, int32_t height, uint64_t stride, int32_t out[3]) {
  uint32_t sum[3] = {0, 0, 0};
  for (int32_t y = 0; y < height; y += 2) {
    const uint32_t *row = recomp_frame_row(pixels, stride, y);
    for (int32_t x = 0; x < width; x += 4) {
      sum[0] += row[x] & 0xFF;
      sum[1] += row[x] >> 8 & 0xFF;
      sum[2] += row[x] >> 16 & 0xFF;
    }
  }
  uint32_t count = (uint32_t)((width + 3) / 4) * (uint32_t)((height + 1) / 2);
  if (count == 0) count = 1;
  for (int c = 0; c < 3; c++) out[c] = (int32_t)(sum[c] / count);
}

// The largest single channel decides, so a change in one colour counts in full: (0,0,0) against
// (30,0,0) gives 30, not the average 10.
static int32_t s_largest_difference(const int32_t a[3], const int32_t b[3]) {
  int32_t d = 0;
  for (int c = 0; c < 3; c++)
    if (s_abs(a[c] - b[c]) > d) d = s_abs(a[c] - b[c]);
  return d;
}

// Each colour channel moves from the stored frame toward the input by f/256;
// the result goes to both the frame and the store.
static void s_ease(RecompFrameStore *s, uint32_t *pixels, uint64_t stride, int32_t f) {
  for (uint32_t y = 0; y < s->height; y++) {
    uint32_t *row = recomp_frame_row(pixels, stride, (int32_t)y), *kept = s->pixels + (uint64_t)y * s->width;
    for (uint32_t x = 0; x < s->width; x++) {
      uint32_t in = row[x], old = kept[x], out = in & 0xFF000000u;
      for (int shift = 0; shift < 24; shift += 8) {
        int32_t a = (int32_t)(old >> shift & 0xFF), b = (int32_t)(in >> shift & 0xFF);
        // f stays below 256, so the result lies between old and input. The shift rounds down: from
        // 200 toward 100 with f 30, -3000 >> 8 is -12 and gives 188.
        out |= (uint32_t)(a + ((f * (b - a)) >> 8)) << shift;
      }
      row[x] = kept[x] = out;
    }
  }
}

RecompFlashGuard *recomp_flash_guard_create(void) {
  RecompFlashGuard *g = static_cast<RecompFlashGuard *>(calloc(1, sizeof(RecompFlashGuard)));
  if (g) g->limit = kDefaultLimit;
  return g;
}

void recomp_flash_guard_destroy(RecompFlashGuard *guard) {
  if (!guard) return;
  recomp_frame_store_free(&guard->previous);
  free(guard);
}

void recomp_flash_guard_set_limit(RecompFlashGuard *guard, int32_t limit) {
  if (guard) guard->limit = limit < 0 ? 0 : limit > 255 ? 255 : limit;
}

int32_t recomp_flash_guard_get_limit(const RecompFlashGuard *guard) { return guard ? guard->limit : 0; }

void recomp_flash_guard_reset(RecompFlashGuard *guard) {
  if (!guard) return;
  guard->previous.primed = 0;
  guard->consecutive = guard->direction = guard->hold = 0;
}

int recomp_flash_guard_apply(RecompFlashGuard *guard, uint32_t *pixels, int32_t width, int32_t height,
                             uint64_t stride) {
  if (!guard || recomp_frame_refused(pixels, width, height, stride) || guard->limit <= 0) return 0;
  RecompFrameStore *s = &guard->previous;
  if (!recomp_frame_store_matches(s, width, height)) {
    if (!recomp_frame_store_resize(s, width, height)) return 0;
    guard->consecutive = guard->direction = guard->hold = 0;
  }
  guard->frames_seen++;
  int32_t in[3];
  s_measure(pixels, width, height, stride, in);

  if (s->primed) {
    int32_t d = s_largest_difference(in, guard->prev_input);
    if (d > guard->largest_change) guard->largest_change = d;
    int32_t sum = (in[0] - guard->prev_input[0]) + (in[1] - guard->prev_input[1]) + (in[2] - guard->prev_input[2]);
    // Channels that cancel out, such as blue up 20 and red down 20, have no direction and do not
    // count as a swing.
    if (d >= guard->limit && sum != 0) {
      int32_t sign = sum > 0 ? 1 : -1;
      if (guard->direction != 0 && sign != guard->direction) {
        // Black, white, black reverses on the third frame: that starts one episode, and further
        // reversals during the hold only rearm it.
        if (guard->hold == 0) guard->flash_episodes++;
        guard->hold = kFlashHoldFrames;
      }
      guard->direction = sign;
    }
  }
  // Runs on the arming frame as well, so 45 is already 44 when the easing test below reads it.
  if (guard->hold > 0) guard->hold--;
  memcpy(guard->prev_input, in, sizeof(in));

  if (!s->primed) {
    recomp_frame_store_copy_in(s, pixels, stride);
    memcpy(guard->reference, in, sizeof(in));
    s->primed = 1;
    guard->consecutive = 0;
    return 0;
  }
  // Measured against the last output, not the last input, so an eased frame still has the
  // remaining distance to cover. A uniform step from 0 to 100 at limit 12 shows 11, then 22, then
  // 100, as the third frame has used up kEaseFrames without a hold.
  int32_t delta = s_largest_difference(guard->reference, in);
  if (delta > guard->limit && (guard->consecutive < kEaseFrames || guard->hold > 0)) {
    int32_t f = guard->limit * 256 / delta;
    s_ease(s, pixels, stride, f < 1 ? 1 : f > 255 ? 255 : f);
    s_measure(pixels, width, height, stride, guard->reference);
    guard->consecutive++;
    guard->frames_limited++;
    return 1;
  }
  guard->consecutive = 0;
  recomp_frame_store_copy_in(s, pixels, stride);
  memcpy(guard->reference, in, sizeof(in));
  return 0;
}

void recomp_flash_guard_get_stats(const RecompFlashGuard *guard, RecompFlashGuardStats *out) {
  if (!out) return;
  memset(out, 0, sizeof(*out));
  if (!guard) return;
  out->frames_seen = guard->frames_seen;
  out->frames_limited = guard->frames_limited;
  out->flash_episodes = guard->flash_episodes;
  out->largest_change = (uint32_t)guard->largest_change;
  out->hold_active = guard->hold > 0;
}
