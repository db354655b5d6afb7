// The launcher's image loader on PNG files from outside.
#include <gtest/gtest.h>

#include <string>

#include "launcher/launcher_gl.h"
#include "launcher_test_util.h"
#include "support/testdata.h"

namespace {

using launchertest::TempDir;

// A PNG whose first data chunk is empty is refused before the decoder sees
// it (it would copy that chunk into a buffer not yet made).
TEST(LauncherImage, PngWithAnEmptyFirstDataChunkIsRefused) {
  TempDir dir;
  const std::string png = dir / "theme.png";
  ASSERT_TRUE(testdata::WritePng(png, {0x102030u, 0xFF0000u, 0x00FF00u}, 3, 1));
  for (bool empty_first : {false, true}) {
    if (empty_first) {
      ASSERT_TRUE(testdata::InsertEmptyPngData(png));
    }
    int w = -1, h = -1;
    uint8_t *pixels = launcher_image_load_rgba(png.c_str(), &w, &h);
    EXPECT_EQ(pixels != nullptr, !empty_first);
    EXPECT_EQ(w, empty_first ? 0 : 3);
    if (pixels) {
      EXPECT_EQ(pixels[4 * 1], 0xFF) << "the second pixel is red";
    }
    launcher_image_free(pixels);
  }
}

}  // namespace
