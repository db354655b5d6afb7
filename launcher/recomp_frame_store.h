// The packed copy of one earlier frame that the frame blend and the flash
// guard keep: 32-bit pixels, width * height, rows without gaps. The buffer
// only ever grows.
#pragma once

#include <cstdint>

struct RecompFrameStore {
  uint32_t *pixels;
  uint64_t capacity;  // in pixels
  uint32_t width, height;
  int32_t primed;  // 1 when the buffer holds a frame of the stored size
};

// 1 when a frame filter refuses these arguments: null pixels, a size below 1
// or a stride below 4 * width bytes.
int recomp_frame_refused(const uint32_t *pixels, int32_t width, int32_t height, uint64_t stride);
// Row y of a frame whose rows are stride bytes apart.
inline uint32_t *recomp_frame_row(uint32_t *pixels, uint64_t stride, int32_t y) {
  return reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(pixels) + stride * (uint64_t)y);
}
// 1 when the store has a buffer and the frame's size.
int recomp_frame_store_matches(const RecompFrameStore *s, int32_t width, int32_t height);
// Makes the store hold width x height: grows the buffer when it is smaller,
// stores the size and unprimes. 0, with the store unchanged, when the buffer
// cannot grow.
int recomp_frame_store_resize(RecompFrameStore *s, int32_t width, int32_t height);
// Copies the frame into the buffer (the store has its size).
void recomp_frame_store_copy_in(RecompFrameStore *s, uint32_t *pixels, uint64_t stride);
void recomp_frame_store_free(RecompFrameStore *s);
