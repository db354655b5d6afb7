/*
 * Builds a fixed test image in memory, writes bytes or encoded tiles into it, and takes its digest
 * or saves it. PutTile encodes through PlanarTile and stores through Put.
 */
#include "support/vrn_image.h"

#include <cstdio>

#include "host/sha256.h"

namespace vrnimage {

std::vector<uint8_t> Image() {
  std::vector<uint8_t> image(0x400000);
  uint32_t x = 0x9E3779B9u;
  // The xorshift state must start non-zero, or every byte would be 0.
  for (uint8_t &b : image) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = (uint8_t)x;
  }
  return image;
}

std::vector<uint8_t> Digest(const std::vector<uint8_t> &file) {
  std::vector<uint8_t> digest(32);
  // Only the last 4 MiB are hashed; a shorter file leaves 32 zero bytes.
  if (file.size() >= 0x400000) sha256_compute(file.data() + (file.size() - 0x400000), 0x400000, digest.data());
  return digest;
}

std::vector<uint8_t> PlanarTile(const uint8_t pixels[64]) {
  std::vector<uint8_t> tile(32, 0);
  for (int r = 0; r < 8; r++)
    for (int c = 0; c < 8; c++) {
      // Column 0 is the top bit: value 5 at row 1, column 2 sets 0x20 in bytes 2 and 18.
      const uint8_t v = pixels[r * 8 + c], bit = (uint8_t)(0x80 >> c);
      if (v & 1) tile[2 * r] |= bit;
      if (v & 2) tile[2 * r + 1] |= bit;
      if (v & 4) tile[16 + 2 * r] |= bit;
      if (v & 8) tile[17 + 2 * r] |= bit;
    }
  return tile;
}

void Put(std::vector<uint8_t> &image, uint32_t offset, const std::vector<uint8_t> &bytes) {
  // Bytes past the image's end are dropped.
  for (size_t i = 0; i < bytes.size() && offset + i < image.size(); i++) image[offset + i] = bytes[i];
}

void PutTile(std::vector<uint8_t> &image, uint32_t offset, const uint8_t pixels[64]) {
  Put(image, offset, PlanarTile(pixels));
}

bool WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return fclose(f) == 0 && ok;
}

}  // namespace vrnimage
