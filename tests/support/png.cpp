/*
 * Reads, writes and compares pictures for tests, with pixels packed into 32-bit words row by row.
 * The PNG readers return an empty vector on failure, which the comparisons turn into a message; an
 * empty string from a comparison means the pictures match. The stb bodies are compiled here, so
 * the two implementation macros must come before their includes and be defined in one source file
 * of a program.
 */
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "host/crc32.h"
#include "support/testdata.h"

namespace testdata {

// Asks stb for three channels whatever the file holds, so the top byte of each pixel is 0. On
// failure width and height keep their old values.
std::vector<uint32_t> ReadPng(const std::string &path, int *width, int *height) {
  int w = 0, h = 0, n = 0;
  unsigned char *data = stbi_load(path.c_str(), &w, &h, &n, 3);
  std::vector<uint32_t> pixels;
  if (!data) return pixels;
  pixels.resize((size_t)w * h);
  for (size_t i = 0; i < pixels.size(); i++)
    pixels[i] = (uint32_t)data[3 * i] << 16 | (uint32_t)data[3 * i + 1] << 8 | data[3 * i + 2];
  stbi_image_free(data);
  if (width) *width = w;
  if (height) *height = h;
  return pixels;
}

std::vector<uint32_t> ReadPngArgb(const std::string &path, int *width, int *height) {
  int w = 0, h = 0, n = 0;
  unsigned char *data = stbi_load(path.c_str(), &w, &h, &n, 4);
  std::vector<uint32_t> pixels;
  if (!data) return pixels;
  pixels.resize((size_t)w * h);
  for (size_t i = 0; i < pixels.size(); i++)
    pixels[i] = (uint32_t)data[4 * i + 3] << 24 | (uint32_t)data[4 * i] << 16 | (uint32_t)data[4 * i + 1] << 8 |
                data[4 * i + 2];
  stbi_image_free(data);
  if (width) *width = w;
  if (height) *height = h;
  return pixels;
}

// Exact comparison, alpha included. The image must hold width * height pixels, since only the
// dimensions can be checked through the pointer.
std::string PngDifference(const uint32_t *image, int width, int height, const std::string &path) {
  int w = 0, h = 0;
  std::vector<uint32_t> want = ReadPngArgb(path, &w, &h);
  if (want.empty()) return "cannot read " + path;
  char line[256];
  if (w != width || h != height) {
    snprintf(line, sizeof(line), "%s is %dx%d, the image %dx%d", path.c_str(), w, h, width, height);
    return line;
  }
  int differ = 0, first = -1;
  for (size_t i = 0; i < want.size(); i++)
    if (want[i] != image[i]) {
      if (first < 0) first = (int)i;
      differ++;
    }
  if (!differ) return "";
  // The index becomes a position by row length: with width 256, index 1000 is reported as (232,
  // 3).
  snprintf(line, sizeof(line), "%d pixels differ from %s, the first at (%d, %d): %08x instead of %08x", differ,
           path.c_str(), first % width, first / width, image[first], want[first]);
  return line;
}

std::string ScreenshotDifference(const std::vector<uint32_t> &frame, int width, int height, const std::string &path) {
  int w = 0, h = 0;
  std::vector<uint32_t> png = ReadPng(path, &w, &h);
  if (png.empty()) return "cannot read " + path;
  return ScreenshotDifference(frame, width, height, png, w, h, path);
}

std::string ScreenshotDifference(const std::vector<uint32_t> &frame, int width, int height,
                                 const std::vector<uint32_t> &png, int w, int h, const std::string &path) {
  char line[256];
  // The loop below indexes the frame by the PNG's pixel count, so a shorter frame must be turned
  // away here; surplus frame pixels are ignored.
  if (w != width || h != height || frame.size() < png.size() || png.size() < (size_t)w * h) {
    snprintf(line, sizeof(line), "%s is %dx%d, the frame %dx%d", path.c_str(), w, h, width, height);
    return line;
  }
  auto near = [](uint32_t a, uint32_t b) {
    for (int shift : {0, 8, 16})
      if (std::abs((int)((a >> shift) & 0xff) - (int)((b >> shift) & 0xff)) > 8) return false;
    return true;
  };
  // The first pixel of each frame colour fixes its PNG colour, which may be off by up to 8 per
  // channel; later pixels of that colour must match it exactly. If f8f8f8 first meets ffffff it
  // passes (7 apart), but a later f8f8f8 over fefefe counts as different. A first pair that is too
  // far apart is still kept, so its exact repeats add nothing to the count.
  std::map<uint32_t, uint32_t> to_png;
  int differ = 0, first = -1;
  for (size_t i = 0; i < png.size(); i++) {
    auto [it, fresh] = to_png.emplace(frame[i], png[i]);
    if (it->second != png[i] || (fresh && !near(frame[i], png[i]))) {
      if (first < 0) first = (int)i;
      differ++;
    }
  }
  if (!differ) return "";
  snprintf(line, sizeof(line), "%d pixels differ from %s, the first at x=%d y=%d: %06x for %06x", differ, path.c_str(),
           first % width, first / width, frame[first], png[first]);
  return line;
}

bool WritePng(const std::string &path, const std::vector<uint32_t> &pixels, int width, int height) {
  if (width < 1 || height < 1 || pixels.size() < (size_t)width * height) return false;
  std::vector<unsigned char> rgb(3 * (size_t)width * height);
  for (size_t i = 0; i < (size_t)width * height; i++) {
    rgb[3 * i] = (unsigned char)(pixels[i] >> 16);
    rgb[3 * i + 1] = (unsigned char)(pixels[i] >> 8);
    rgb[3 * i + 2] = (unsigned char)pixels[i];
  }
  return stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3) != 0;
}

// Puts a zero-length IDAT chunk before the first one and rewrites the file in place; false when no
// IDAT is found or writing fails.
bool InsertEmptyPngData(const std::string &path) {
  std::vector<uint8_t> png = ReadFile(path);
  for (size_t at = 8; at + 8 <= png.size();) {
    const uint32_t length = (uint32_t)png[at] << 24 | (uint32_t)png[at + 1] << 16 | (uint32_t)png[at + 2] << 8 | png[at + 3];
    if (memcmp(&png[at + 4], "IDAT", 4) == 0) {
      // A chunk's CRC covers its type and data, so with no data the four type bytes are all of it.
      const uint32_t crc = crc32_compute("IDAT", 4);
      const uint8_t chunk[12] = {0, 0, 0, 0, 'I', 'D', 'A', 'T', (uint8_t)(crc >> 24), (uint8_t)(crc >> 16),
                                 (uint8_t)(crc >> 8), (uint8_t)crc};
      png.insert(png.begin() + at, chunk, chunk + 12);
      FILE *f = fopen(path.c_str(), "wb");
      const bool ok = f && fwrite(png.data(), 1, png.size(), f) == png.size();
      return (f && fclose(f) == 0) && ok;
    }
    // Length, type and CRC take 12 bytes around the data: a 13-byte IHDR at 8 leads to the next
    // chunk at 33.
    at += 12 + (size_t)length;
  }
  return false;
}

std::vector<uint32_t> BmpPixels(const std::vector<uint8_t> &bmp, int *width, int *height) {
  if (bmp.size() < 54) return {};
  auto le = [&](size_t at) {
    return (int32_t)(bmp[at] | bmp[at + 1] << 8 | bmp[at + 2] << 16 | (uint32_t)bmp[at + 3] << 24);
  };
  *width = le(18);
  *height = -le(22);
  // The height is stored negative for top-down rows, so bottom-up files are refused. A 2x2 picture
  // must be exactly 54 + 16 = 70 bytes.
  if (*width <= 0 || *height <= 0 || bmp.size() != 54 + (size_t)*width * *height * 4) return {};
  std::vector<uint32_t> out((size_t)*width * *height);
  for (size_t i = 0; i < out.size(); i++) out[i] = 0xFF000000u | (uint32_t)le(54 + 4 * i);
  return out;
}

}  // namespace testdata
