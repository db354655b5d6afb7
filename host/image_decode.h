// Image files from outside (PNG, JPEG and TGA: shader lookup textures, the
// launcher's pictures, the flag sheet) decoded with stb_image. Every load
// goes through here: before anything is decoded, the size the header claims
// is held against what the file's bytes can encode in its format and against
// a pixel budget, and the decoder may allocate no more than that size needs,
// so a few bytes cannot claim a picture that takes seconds and hundreds of
// megabytes to fill.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint64_t {
  kImageDecodeFileLimit = 32ull << 20,  // bytes of an image file
  kImageDecodeMaxPixels = 16ull << 20,  // pixels of one image
};
enum { kImageDecodeMaxSide = 8192 };

// A decoded image: rows top to bottom, 8 bits a channel.
struct ImageDecoded {
  uint8_t *pixels;  // freed with image_decode_free
  int width, height;
  int channels;  // bytes a pixel in pixels
};

// The image in bytes (name only names it in the reason). channels 1 to 4
// asks for that many bytes a pixel; 0 takes 4, 3 or 1 by the file's own
// count (grey with alpha as grey). 1 with out filled; 0 when the image
// cannot be read or is refused: more than kImageDecodeMaxPixels pixels or
// kImageDecodeMaxSide on a side, or more pixels than its bytes can encode.
// A refusal by the bounds prints one line with the reason on standard
// error; a file the decoder cannot read prints nothing (the caller says
// what it was for).
int image_decode_memory(const uint8_t *bytes, size_t size, const char *name, int channels, ImageDecoded *out);
// The same for the regular file at path (the non-blocking opener, at most
// kImageDecodeFileLimit bytes; a larger file is refused with the reason).
int image_decode_file(const char *path, int channels, ImageDecoded *out);
void image_decode_free(uint8_t *pixels);
