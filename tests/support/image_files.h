// Image files made in a test, down to their headers, so that a header can
// claim what its bytes do not hold.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace imagefiles {

// A TGA: the 18-byte header (image type, with 8 added for run-length data;
// a colour map of palette_length entries of palette_bits when indexed), then
// body as it is.
std::string Tga(int image_type, int width, int height, int bits, const std::string &body, bool indexed = false,
                int palette_length = 0, int palette_bits = 0);
// A PNG with one data chunk: rows (each row its filter byte, then its
// pixels; any length) deflated by zlib at its best, under a header that
// claims width x height of depth and colour_type.
std::string Png(int width, int height, int depth, int colour_type, const std::string &rows);
// A baseline JPEG of the pixels (channels 1 or 3), through stb_image_write.
std::string Jpeg(int width, int height, int channels, const std::vector<uint8_t> &pixels);
// The JPEG with its frame header claiming width x height; empty when it has
// no frame header.
std::string JpegClaiming(std::string jpeg, int width, int height);
// The JPEG with its first scan's first component taking the Huffman tables
// table (0 to 3, DC and AC); empty when it has no scan header.
std::string JpegScanTables(std::string jpeg, int table);
// The JPEG with one more Huffman table (AC table 3, which its scans do not
// use) of codes codes, 9 and 10 bits long, right after its start marker.
std::string JpegWithUnusedHuffmanTable(const std::string &jpeg, int codes);

}  // namespace imagefiles
