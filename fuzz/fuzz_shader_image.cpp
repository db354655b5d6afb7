// A shader preset's lookup image from outside: the input is the file. The
// loader refuses what stb_image cannot read and anything over 8192 pixels on
// a side; what it takes has 1, 3 or 4 bytes a pixel, all readable.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.h"
#include "host/glsl_shader_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::string dir = fuzz::EnterTempDir("shader_image");
  std::string path = dir + "/lut.png";
  if (!fuzz::WriteFile(path, data, size)) fuzz::Fail("cannot write %s", path.c_str());
  int w = 0, h = 0, channels = 0;
  uint8_t *pixels = GlslShader_LoadImage(path.c_str(), &w, &h, &channels);
  if (!pixels) return 0;
  FUZZ_CHECK(w > 0 && h > 0 && w <= 8192 && h <= 8192, "%dx%d", w, h);
  FUZZ_CHECK(channels == 1 || channels == 3 || channels == 4, "%d channels", channels);
  unsigned sum = 0;
  for (size_t i = 0; i < (size_t)w * h * channels; i++) sum += pixels[i];
  (void)sum;
  GlslShader_FreeImage(pixels);
  return 0;
}
