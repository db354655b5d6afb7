// The launcher's image files from outside (PNG, JPEG or TGA, as a theme or a pack
// could bring them), decoded to RGBA:
//   - a decoded image has both sides above 0 and at most the pixel limit,
//     and every one of its bytes can be read;
//   - no image gives both sizes 0.
#include <cstdint>
#include <cstdio>

#include "fuzz/fuzz_common.h"
#include "host/image_decode.h"
#include "launcher/launcher_gl.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_launcher_image");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FUZZ_CHECK(fuzz::WriteFile("image", data, size), "cannot write the image");
  int w = -1, h = -1;
  uint8_t *pixels = launcher_image_load_rgba("image", &w, &h);
  if (!pixels) {
    FUZZ_CHECK(w == 0 && h == 0, "no image but %dx%d", w, h);
    return 0;
  }
  FUZZ_CHECK(w > 0 && h > 0 && (uint64_t)w * (uint64_t)h <= kImageDecodeMaxPixels, "size %dx%d", w, h);
  static volatile unsigned s_sum;
  for (size_t i = 0; i < (size_t)w * (size_t)h * 4; i++) s_sum = s_sum + pixels[i];
  launcher_image_free(pixels);
  return 0;
}
