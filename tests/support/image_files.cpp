/*
 * Builds image files in memory as byte strings. Tga and Png write their headers from the caller's
 * values without checking them against the pixel data, while Jpeg uses the stb encoder. The other
 * functions take finished JPEG bytes and patch or insert header fields; the two that search for a
 * marker return an empty string when it is absent.
 */
#include "support/image_files.h"

#include <zlib.h>

#include <stb/stb_image_write.h>

namespace imagefiles {

namespace {

// Low byte first: 300 is written as 2C 01.
void s_le16(std::string *s, int v) {
  s->push_back((char)(v & 0xFF));
  s->push_back((char)(v >> 8 & 0xFF));
}

void s_be32(std::string *s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s->push_back((char)(v >> shift & 0xFF));
}

void s_chunk(std::string *png, const char *type, const std::string &data) {
  s_be32(png, (uint32_t)data.size());
  // The length above counts the data only, but the CRC covers the type and the data.
  const std::string body = std::string(type, 4) + data;
  png->append(body);
  s_be32(png, (uint32_t)crc32(0, reinterpret_cast<const Bytef *>(body.data()), (uInt)body.size()));
}

}  // namespace

// The header comes to 18 bytes. The body follows unchanged, so for an indexed picture it must
// begin with the palette.
std::string Tga(int image_type, int width, int height, int bits, const std::string &body, bool indexed,
                int palette_length, int palette_bits) {
  std::string t;
  t.push_back(0);  // no id
  t.push_back(indexed ? 1 : 0);
  t.push_back((char)image_type);
  s_le16(&t, 0);  // first palette entry
  s_le16(&t, palette_length);
  t.push_back((char)palette_bits);
  s_le16(&t, 0);  // origin
  s_le16(&t, 0);
  s_le16(&t, width);
  s_le16(&t, height);
  t.push_back((char)bits);
  t.push_back(0x20);  // rows from the top
  return t + body;
}

// The rows are compressed as given, so each must already start with its PNG filter byte.
std::string Png(int width, int height, int depth, int colour_type, const std::string &rows) {
  std::string png("\x89PNG\r\n\x1a\n", 8), ihdr;
  s_be32(&ihdr, (uint32_t)width);
  s_be32(&ihdr, (uint32_t)height);
  ihdr += {(char)depth, (char)colour_type, 0, 0, 0};
  s_chunk(&png, "IHDR", ihdr);
  // compressBound gives the worst case; compress2 then puts the real size here, and the resize
  // below trims the rest.
  uLongf size = compressBound((uLong)rows.size());
  std::string z(size, '\0');
  compress2(reinterpret_cast<Bytef *>(z.data()), &size, reinterpret_cast<const Bytef *>(rows.data()),
            (uLong)rows.size(), Z_BEST_COMPRESSION);
  z.resize(size);
  s_chunk(&png, "IDAT", z);
  s_chunk(&png, "IEND", "");
  return png;
}

std::string Jpeg(int width, int height, int channels, const std::vector<uint8_t> &pixels) {
  std::string out;
  stbi_write_jpg_to_func(
      [](void *context, void *data, int size) { static_cast<std::string *>(context)->append((char *)data, size); },
      &out, width, height, channels, pixels.data(), 90);
  return out;
}

std::string JpegClaiming(std::string jpeg, int width, int height) {
  for (size_t at = 2; at + 9 <= jpeg.size(); at++) {
    const uint8_t marker = (uint8_t)jpeg[at + 1];
    if ((uint8_t)jpeg[at] == 0xFF && (marker == 0xC0 || marker == 0xC2)) {
      // A frame header holds the marker, a 2-byte length and the precision, then the height before
      // the width, high bytes first.
      jpeg[at + 5] = (char)(height >> 8);
      jpeg[at + 6] = (char)height;
      jpeg[at + 7] = (char)(width >> 8);
      jpeg[at + 8] = (char)width;
      return jpeg;
    }
  }
  return "";
}

std::string JpegScanTables(std::string jpeg, int table) {
  for (size_t at = 2; at + 6 <= jpeg.size(); at++) {
    if ((uint8_t)jpeg[at] == 0xFF && (uint8_t)jpeg[at + 1] == 0xDA) {
      // The first scan component's table byte, DC in the high half and AC in the low half: table 1
      // gives 0x11. Other components keep theirs.
      jpeg[at + 6] = (char)(table << 4 | table);
      return jpeg;
    }
  }
  return "";
}

std::string JpegWithUnusedHuffmanTable(const std::string &jpeg, int codes) {
  // 0x13 stands for an AC table with id 3.
  std::string table(1, '\x13');
  for (int bits = 1; bits <= 16; bits++) {
    // A count is one byte, so 9-bit codes take up to 255 and the rest become 10-bit: 300 codes
    // split into 255 and 45.
    const int here = bits == 9 ? (codes < 255 ? codes : 255) : bits == 10 ? (codes > 255 ? codes - 255 : 0) : 0;
    table.push_back((char)here);
  }
  for (int i = 0; i < codes; i++) table.push_back((char)i);
  std::string segment("\xFF\xC4", 2);
  // The segment length includes its own two bytes: 300 codes give 17 + 300 + 2 = 319.
  segment.push_back((char)((table.size() + 2) >> 8));
  segment.push_back((char)(table.size() + 2));
  return jpeg.substr(0, 2) + segment + table + jpeg.substr(2);
}

}  // namespace imagefiles
