#include "host/crc32.h"

#include <array>
#include <cstdio>

// Built at compile time, so no thread ever sees a half-filled table.
static constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
    t[i] = c;
  }
  return t;
}

static constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();
static_assert(kCrcTable[1] == 0x77073096u, "standard reflected table");

uint32_t crc32_update(uint32_t crc, const void *data, size_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  for (size_t i = 0; i < len; i++) crc = kCrcTable[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

uint32_t crc32_compute(const void *data, size_t len) {
  return ~crc32_update(0xffffffffu, data, len);
}

void crc32_hex(uint32_t crc, char out[9]) { snprintf(out, 9, "%08X", crc); }
