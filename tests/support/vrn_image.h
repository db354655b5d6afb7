// A synthetic image of the earlier game: 4 MiB of our own bytes, no data of
// that game. Tests plant planar tiles into it and inject its digest as the
// expected one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vrnimage {

// 4 MiB of pseudo-random bytes (the same every call).
std::vector<uint8_t> Image();
// The SHA-256 of the image's 4 MiB (after any 512-byte header).
std::vector<uint8_t> Digest(const std::vector<uint8_t> &file);
// A 4-bit planar 8 by 8 tile (32 bytes) from 64 colour indexes, row by row.
std::vector<uint8_t> PlanarTile(const uint8_t pixels[64]);
// Writes the tile of the 64 pixels at the image offset.
void PutTile(std::vector<uint8_t> &image, uint32_t offset, const uint8_t pixels[64]);
// Writes the bytes at the image offset.
void Put(std::vector<uint8_t> &image, uint32_t offset, const std::vector<uint8_t> &bytes);
// Writes bytes to a file; false on failure.
bool WriteFile(const std::string &path, const std::vector<uint8_t> &bytes);

}  // namespace vrnimage
