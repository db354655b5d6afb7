// The launcher's image loader on image files from outside.
#include <gtest/gtest.h>

#include <string>

#include "launcher/launcher_gl.h"
#include "launcher_test_util.h"
#include "support/image_files.h"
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

// The launcher's pictures go through the decoder's bounds: a 67-byte TGA
// that claims 6168 x 6168 pixels is refused before it is decoded, with the
// reason.
TEST(LauncherImage, ASmallFileClaimingALargePictureIsRefusedWithTheReason) {
  TempDir dir;
  const std::string tga = dir / "boxart.tga";
  launchertest::WriteFile(tga, imagefiles::Tga(2, 6168, 6168, 24, std::string(49, '\x7F')));
  int w = -1, h = -1;
  testing::internal::CaptureStderr();
  uint8_t *pixels = launcher_image_load_rgba(tga.c_str(), &w, &h);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(pixels, nullptr);
  EXPECT_EQ(w, 0);
  EXPECT_EQ(err, "[image] '" + tga + "' refused: 6168 x 6168 pixels is more than 16777216 pixels or 8192 on a side\n");
  launcher_image_free(pixels);
}

}  // namespace
