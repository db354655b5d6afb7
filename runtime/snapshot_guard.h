// The guard envelope "RSGUARD" around a plain snapshot image: the image's
// length, the game's identity and a CRC-32 over everything before it.
//
//   offset  size  content
//   0       8     "RSGUARD" and the byte 0x01
//   8       8     L, length of the wrapped image
//   16      32    identity text, zero padded (1-31 characters)
//   48      L     the plain image
//   48 + L  4     CRC-32 of the L + 48 bytes before it
#pragma once

#include <cstdint>

enum {
  kSnapshotGuardHeaderSize = 48,
  kSnapshotGuardOverhead = 52,  // header and CRC
  kSnapshotGuardIdentityMax = 31,
};

// True for a present, non-empty identity of at most 31 characters.
bool snes_snapshot_guard_identity_valid(const char *identity);

// The plain image of L bytes already sits at buf + 48: writes the header and
// the CRC around it. Without a buffer only the total is given. L + 52, or 0
// for an invalid identity or a capacity below the total.
uint64_t snes_snapshot_guard_finish(uint8_t *buf, uint64_t capacity, uint64_t image_len, const char *identity);

// With an identity, data must be a guarded image of exactly that identity,
// L + 52 bytes long, whose CRC matches; the wrapped image is handed out.
// Without one (null), a guarded image is refused and anything else is handed
// out unchanged. False on refusal, with the outputs untouched.
bool snes_snapshot_guard_open(const uint8_t *data, uint64_t size, const char *identity, const uint8_t **image,
                              uint64_t *image_len);
