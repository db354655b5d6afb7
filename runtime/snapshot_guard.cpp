/*
 * Wraps a snapshot image in place and unwraps it again. snes_snapshot_guard_finish runs once the
 * image stands at its offset in the buffer. snes_snapshot_guard_open tests magic, length, identity
 * and CRC in that order and hands out a pointer into the caller's data, not a copy, so that data
 * must outlive the image.
 */
#include "runtime/snapshot_guard.h"

#include <cstring>

#include "host/crc32.h"
#include "runtime/common_rtl.h"
#include "runtime/state_stream.h"

static const uint8_t kGuardMagic[8] = {'R', 'S', 'G', 'U', 'A', 'R', 'D', 0x01};

bool snes_snapshot_guard_identity_valid(const char *identity) {
  if (!identity || !identity[0]) return false;
  // Looks at 32 characters at most, so an overlong text is not read to its end.
  return strnlen(identity, kSnapshotGuardIdentityMax + 1) <= kSnapshotGuardIdentityMax;
}

uint64_t snes_snapshot_guard_finish(uint8_t *buf, uint64_t capacity, uint64_t image_len, const char *identity) {
  if (!snes_snapshot_guard_identity_valid(identity)) return 0;
  if (image_len > UINT64_MAX - kSnapshotGuardOverhead) return 0;
  uint64_t total = image_len + kSnapshotGuardOverhead;
  if (!buf) return total;
  if (capacity < total || total > SIZE_MAX) return 0;
  memcpy(buf, kGuardMagic, 8);
  rtl_put_le64(buf + 8, image_len);
  memset(buf + 16, 0, 32);
  memcpy(buf + 16, identity, strlen(identity));
  uint32_t crc = crc32_compute(buf, (size_t)(image_len + kSnapshotGuardHeaderSize));
  for (int i = 0; i < 4; i++) buf[total - 4 + i] = (uint8_t)(crc >> (8 * i));
  return total;
}

bool snes_snapshot_guard_open(const uint8_t *data, uint64_t size, const char *identity, const uint8_t **image,
                              uint64_t *image_len) {
  if (!data || !image || !image_len) return false;
  bool guarded = size >= 8 && memcmp(data, kGuardMagic, 8) == 0;
  if (!identity) {
    if (guarded) return false;
    *image = data;
    *image_len = size;
    return true;
  }
  if (!snes_snapshot_guard_identity_valid(identity) || !guarded) return false;
  if (size < kSnapshotGuardOverhead || size > SIZE_MAX) return false;
  uint64_t len = rtl_le64(data + 8);
  // An exact match: a 100-byte image passes only with a size of 152, so cut or extended data stops
  // here.
  if (len != size - kSnapshotGuardOverhead) return false;
  uint8_t want[32] = {};
  memcpy(want, identity, strlen(identity));
  // The padding is compared too, so "AB" does not match a stored "ABC".
  if (memcmp(data + 16, want, 32) != 0) return false;
  const uint8_t *c = data + size - 4;
  uint32_t crc = (uint32_t)c[0] | (uint32_t)c[1] << 8 | (uint32_t)c[2] << 16 | (uint32_t)c[3] << 24;
  if (crc32_compute(data, (size_t)(size - 4)) != crc) return false;
  *image = data + kSnapshotGuardHeaderSize;
  *image_len = len;
  return true;
}
