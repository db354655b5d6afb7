// Flash guard: a photosensitivity limiter working in place on presented
// frames of 32-bit ARGB words (rows stride bytes apart). It eases sudden large
// changes of the picture's mean colour over at most two frames, keeps easing
// while the changes alternate (a flash hold of 45 frames), and counts flash
// episodes. A null state is ignored; operations with a result then give 0.
#pragma once

#include <cstdint>

struct RecompFlashGuard;

// What get_stats reports; 32 bytes.
struct RecompFlashGuardStats {
  uint64_t frames_seen;
  uint64_t frames_limited;
  uint64_t flash_episodes;
  uint32_t largest_change;  // the largest input-to-input mean change measured
  uint32_t hold_active;     // 1 while the flash hold counts down
};
static_assert(sizeof(RecompFlashGuardStats) == 32);

// A new state with limit 12 (the caller owns it), or null when memory runs out.
RecompFlashGuard *recomp_flash_guard_create(void);
void recomp_flash_guard_destroy(RecompFlashGuard *guard);
// The largest allowed change of a mean colour channel per frame, clamped to
// 0..255; 0 switches the guard off.
void recomp_flash_guard_set_limit(RecompFlashGuard *guard, int32_t limit);
int32_t recomp_flash_guard_get_limit(const RecompFlashGuard *guard);
// Unprimes the state and ends easing and hold; the statistics stay.
void recomp_flash_guard_reset(RecompFlashGuard *guard);
// 1 when the frame was changed; 0 when it passed unchanged, was refused (null
// pixels, a size below 1, stride below 4 * width, limit 0) or the buffer
// could not grow.
int recomp_flash_guard_apply(RecompFlashGuard *guard, uint32_t *pixels, int32_t width, int32_t height,
                             uint64_t stride);
// Zeroes *out and fills it from the state when there is one; null out is ignored.
void recomp_flash_guard_get_stats(const RecompFlashGuard *guard, RecompFlashGuardStats *out);
