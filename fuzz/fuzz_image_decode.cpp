// Image files from outside (PNG, JPEG, TGA), as a shader preset's lookup
// texture or a launcher picture brings them. Input: a byte that picks the
// channels asked for (its value mod 5; 0 is the lookup textures' rule),
// then the file. A decoded image has both sides from 1 to the side limit, at
// most the pixel limit, no more pixels than its bytes can encode at the best
// ratio of any format (a 1-bit PNG squeezed by deflate: 8,256 a byte), the
// channels asked for (1, 3 or 4 for 0), and every byte readable.
#include <cstdint>

#include "fuzz/fuzz_common.h"
#include "host/image_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int channels = data[0] % 5;
  const uint8_t *file = data + 1;
  const size_t file_size = size - 1;
  ImageDecoded image = {};
  if (!image_decode_memory(file, file_size, "image", channels, &image)) {
    FUZZ_CHECK(!image.pixels && image.width == 0 && image.height == 0, "a refusal that kept %dx%d", image.width,
               image.height);
    return 0;
  }
  const uint64_t pixels = (uint64_t)image.width * (uint64_t)image.height;
  FUZZ_CHECK(image.width >= 1 && image.height >= 1 && image.width <= kImageDecodeMaxSide &&
                 image.height <= kImageDecodeMaxSide && pixels <= kImageDecodeMaxPixels,
             "%dx%d", image.width, image.height);
  FUZZ_CHECK(pixels <= (uint64_t)file_size * 8256, "%dx%d from %zu bytes", image.width, image.height, file_size);
  if (channels)
    FUZZ_CHECK(image.channels == channels, "%d channels for %d", image.channels, channels);
  else
    FUZZ_CHECK(image.channels == 1 || image.channels == 3 || image.channels == 4, "%d channels", image.channels);
  static volatile unsigned s_sum;
  for (uint64_t i = 0; i < pixels * (uint64_t)image.channels; i++) s_sum = s_sum + image.pixels[i];
  image_decode_free(image.pixels);
  return 0;
}
