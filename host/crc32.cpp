#include "host/crc32.h"

#include <array>
#include <cstdio>

// Built at compile time, so no thread ever sees a half-filled table. Table
// k advances a byte that lies k bytes before the end of an eight-byte block
// (slicing by eight: one block per step instead of one byte).
static constexpr std::array<std::array<uint32_t, 256>, 8> MakeCrcTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  for (int k = 1; k < 8; k++)
    for (uint32_t i = 0; i < 256; i++) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
  return t;
}

static constexpr std::array<std::array<uint32_t, 256>, 8> kCrcTables = MakeCrcTables();
static_assert(kCrcTables[0][1] == 0x77073096u, "standard reflected table");

uint32_t crc32_update(uint32_t crc, const void *data, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  const auto &t = kCrcTables;
  for (; len >= 8; p += 8, len -= 8) {
    const uint32_t a = crc ^ ((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
    crc = t[7][a & 0xff] ^ t[6][a >> 8 & 0xff] ^ t[5][a >> 16 & 0xff] ^ t[4][a >> 24] ^ t[3][p[4]] ^ t[2][p[5]] ^
          t[1][p[6]] ^ t[0][p[7]];
  }
  for (; len; p++, len--) crc = t[0][(crc ^ *p) & 0xff] ^ (crc >> 8);
  return crc;
}

uint32_t crc32_compute(const void *data, size_t len) {
  return ~crc32_update(0xffffffffu, data, len);
}

void crc32_hex(uint32_t crc, char out[9]) { snprintf(out, 9, "%08X", crc); }
