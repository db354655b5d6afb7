// The change between two snapshot images, for histories kept in memory
// (rewind): an older image stored as the bytes where it differs from a newer
// one. Never written to a file or sent to a peer. Includes nothing of the
// project, so every layer may use it.
//
// Form: "SD" and 1, the older image's length, then runs to the end, each a
// count of bytes that stay as in the newer image (beyond its end: zero) and a
// count of bytes that follow; counts are LEB128 numbers.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the change that turns newer into older into out; its length, or 0
// when capacity is too small. A null out only measures: the length it needs.
size_t snapshot_delta_encode(const uint8_t *older, size_t older_len, const uint8_t *newer, size_t newer_len,
                             uint8_t *out, size_t capacity);

// The older image's length that a change names, or 0 for one that is not a
// change.
size_t snapshot_delta_older_len(const uint8_t *delta, size_t delta_len);

// Turns image (the newer image, newer_len bytes of a block of capacity
// bytes) into the older one; its length, or 0 when the change is malformed
// or the older image does not fit (the block's contents are then undefined).
size_t snapshot_delta_apply(uint8_t *image, size_t newer_len, size_t capacity, const uint8_t *delta,
                            size_t delta_len);
