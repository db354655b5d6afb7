#include "host/crc32.h"

#include <array>
#include <cstdio>

// Built at compile time, so no thread ever sees a half-filled table. Row 0
// is the standard reflected table; row k advances a byte k positions
// further, so eight bytes fold in with eight lookups and no carried chain.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

static constexpr CrcTables MakeCrcTables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (size_t k = 1; k < 8; k++)
    for (uint32_t i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  return t;
}

static constexpr CrcTables kCrc = MakeCrcTables();
static_assert(kCrc[0][1] == 0x77073096u, "standard reflected table");

static inline uint32_t Le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint32_t crc32_update(uint32_t crc, const void *data, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  for (; len >= 8; p += 8, len -= 8) {
    const uint32_t lo = crc ^ Le32(p), hi = Le32(p + 4);
    crc = kCrc[7][lo & 0xff] ^ kCrc[6][(lo >> 8) & 0xff] ^ kCrc[5][(lo >> 16) & 0xff] ^ kCrc[4][lo >> 24] ^
          kCrc[3][hi & 0xff] ^ kCrc[2][(hi >> 8) & 0xff] ^ kCrc[1][(hi >> 16) & 0xff] ^ kCrc[0][hi >> 24];
  }
  for (; len; p++, len--) crc = kCrc[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
  return crc;
}

uint32_t crc32_compute(const void *data, size_t len) {
  return ~crc32_update(0xffffffffu, data, len);
}

void crc32_hex(uint32_t crc, char out[9]) { snprintf(out, 9, "%08X", crc); }
