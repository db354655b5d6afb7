#include "launcher/memcard_format.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"

// The raw 128 KiB card: 16 blocks of 8 KiB. Block 0 is 64 frames of 128
// bytes: the "MC" header, 15 directory frames (one per data block), 20
// broken-sector entries, their replacement frames and a copy of the header
// as the write-test frame. Each defined frame ends in the XOR of its bytes.
enum {
  kCardSize = 131072,
  kBlockSize = 8192,
  kFrameSize = 128,
};

static void s_checksum(uint8_t *frame) {
  uint8_t x = 0;
  for (int i = 0; i < kFrameSize - 1; i++) x ^= frame[i];
  frame[kFrameSize - 1] = x;
}

int recompui_memcard_format_file(const char *path) {
  if (!path || !*path) return -1;
  uint8_t *card = (uint8_t *)malloc(kCardSize);
  if (!card) return -1;
  memset(card, 0, kBlockSize);
  memset(card + kBlockSize, 0xFF, kCardSize - kBlockSize);
  card[0] = 'M';
  card[1] = 'C';
  s_checksum(card);
  for (int f = 1; f <= 15; f++) {
    uint8_t *frame = card + f * kFrameSize;
    frame[0] = 0xA0;  // block free
    frame[8] = frame[9] = 0xFF;  // no next block
    s_checksum(frame);
  }
  for (int f = 16; f <= 35; f++) {
    uint8_t *frame = card + f * kFrameSize;
    memset(frame, 0xFF, 4);  // no broken sector
    frame[8] = frame[9] = 0xFF;
    s_checksum(frame);
  }
  memcpy(card + 63 * kFrameSize, card, kFrameSize);
  // Tear-free: a card the player already had at the path stays whole when
  // the write fails.
  const int ok = atomic_file_write(path, card, kCardSize, 0644);
  free(card);
  return ok ? 0 : -1;
}
