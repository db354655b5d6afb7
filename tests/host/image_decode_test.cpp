// Image files from outside through the one decoder that every image load
// uses: files that hold their pictures are decoded; headers that claim more
// pixels than the file's bytes can encode, or than the budget allows, are
// refused before the decoder runs, with the reason on one line.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "host/image_decode.h"
#include "support/image_files.h"
#include "support/testdata.h"

namespace {

using imagefiles::Jpeg;
using imagefiles::Png;
using imagefiles::Tga;

// Decodes the file at path, with standard error captured into *err.
int Decode(const std::string &path, int channels, ImageDecoded *image, std::string *err) {
  testing::internal::CaptureStderr();
  const int ok = image_decode_file(path.c_str(), channels, image);
  *err = testing::internal::GetCapturedStderr();
  return ok;
}

// Rows of a 1-bit grey picture, all zero: what deflate squeezes best.
std::string ZeroRows(int width, int height) { return std::string((size_t)height * (1 + (width + 7) / 8), '\0'); }

TEST(ImageDecode, SmallFilesThatClaimLargePicturesAreRefusedWithTheReason) {
  hostenv::TempDir dir;
  const std::string rgb_pixel("\x10\x20\x30", 3);
  struct Case {
    const char *name;
    std::string file;
    const char *reason;
  } cases[] = {
      {"the 67-byte TGA of 6168 x 6168", Tga(2, 6168, 6168, 24, std::string(49, '\x7F')),
       "6168 x 6168 pixels is more than 16777216 pixels or 8192 on a side"},
      {"an uncompressed TGA of 4000 x 4000", Tga(2, 4000, 4000, 24, std::string(100, '\x7F')),
       "4000 x 4000 pixels of TGA need at least 48000018 bytes, the file has 118"},
      {"a run-length TGA of 4000 x 4000 in one packet", Tga(10, 4000, 4000, 24, "\xFF" + rgb_pixel),
       "4000 x 4000 pixels of TGA need at least 500018 bytes"},
      {"an indexed run-length TGA of 4000 x 4000", Tga(9, 4000, 4000, 8, rgb_pixel + rgb_pixel + "\xFF\x01", true, 2, 24),
       "4000 x 4000 pixels of TGA need at least 250024 bytes"},
      {"a 16-bit grey TGA of 3000 x 3000", Tga(3, 3000, 3000, 16, std::string(64, '\x7F')),
       "3000 x 3000 pixels of TGA need at least 18000018 bytes"},
      {"an RGBA PNG of 4000 x 4000 from a few rows", Png(4000, 4000, 8, 6, std::string(41, '\0')),
       "4000 x 4000 pixels of PNG need at least 62049 bytes"},
      {"a 1-bit PNG of 4000 x 4000 from a hundred zero rows", Png(4000, 4000, 1, 0, ZeroRows(4000, 100)),
       "4000 x 4000 pixels of PNG need at least 1971 bytes"},
      {"a JPEG of 16 x 16 claiming 4000 x 4000",
       imagefiles::JpegClaiming(Jpeg(16, 16, 1, std::vector<uint8_t>(256, 0x80)), 4000, 4000),
       "4000 x 4000 pixels of JPEG need at least 31252 bytes"},
      {"a PNG wider than 8192", Png(8193, 1, 1, 0, ZeroRows(8193, 1)),
       "8193 x 1 pixels is more than 16777216 pixels or 8192 on a side"},
      {"a 1-bit PNG of 4097 x 4096, one row over the budget, from enough bytes", Png(4097, 4096, 1, 0, ZeroRows(4097, 4096)),
       "4097 x 4096 pixels is more than 16777216 pixels"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.file.empty());
    const std::string path = dir / "image";
    hostenv::WriteFile(path, c.file);
    ImageDecoded image = {};
    std::string err;
    EXPECT_EQ(Decode(path, 0, &image, &err), 0);
    EXPECT_EQ(image.pixels, nullptr);
    EXPECT_EQ(err.find("[image] '" + path + "' refused: " + c.reason), 0u) << err;
    EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    image_decode_free(image.pixels);
  }
}

TEST(ImageDecode, FilesThatHoldTheirPicturesAreDecoded) {
  hostenv::TempDir dir;
  std::string rle_row;
  for (int packet = 0; packet < 2; packet++) rle_row += std::string("\xFF\x30\x20\x10", 4);  // 2 x 128 pixels
  std::string rle;
  for (int y = 0; y < 256; y++) rle += rle_row;
  std::string grey_alpha_rows;
  for (int y = 0; y < 2; y++) grey_alpha_rows += std::string("\0\x40\xFF\x80\x00", 5);
  struct Case {
    const char *name;
    std::string file;
    int channels;  // asked for
    int width, height, got_channels;
    size_t at;  // a byte of the pixels and its value
    int value;
  } cases[] = {
      {"an RGB PNG", "", 0, 2, 2, 3, 3 * 1 + 1, 0xFF},
      {"a JPEG with an unused Huffman table of 256 codes",
       imagefiles::JpegWithUnusedHuffmanTable(Jpeg(16, 16, 1, std::vector<uint8_t>(256, 0x80)), 256), 1, 16, 16, 1,
       100, 0x80},
      {"an RGB PNG as RGBA", "", 4, 2, 2, 4, 4 * 1 + 3, 0xFF},
      {"a 1-bit PNG of 1024 x 1024 squeezed by zlib at its best", Png(1024, 1024, 1, 0, ZeroRows(1024, 1024)), 1,
       1024, 1024, 1, 1024 * 1024 - 1, 0},
      {"a 1-bit PNG at the budget and the side limit", Png(8192, 2048, 1, 0, ZeroRows(8192, 2048)), 1, 8192, 2048,
       1, 0, 0},
      {"a grey PNG with alpha, as grey", Png(2, 2, 8, 4, grey_alpha_rows), 0, 2, 2, 1, 1, 0x80},
      {"an uncompressed TGA", Tga(2, 2, 1, 32, std::string("\x10\x20\x30\xFF\x40\x50\x60\x80", 8)), 0, 2, 1, 4, 4,
       0x60},
      {"a run-length TGA of 256 x 256", Tga(10, 256, 256, 24, rle), 0, 256, 256, 3, 3 * 65535 + 2, 0x30},
      {"a JPEG (stb_image_write makes three components) as grey", Jpeg(16, 16, 1, std::vector<uint8_t>(256, 0x80)), 1,
       16, 16, 1, 100, 0x80},
  };
  const std::string png = dir / "rgb.png";
  ASSERT_TRUE(testdata::WritePng(png, {0xFF0000u, 0x00FF00u, 0x0000FFu, 0xFFFFFFu}, 2, 2));
  cases[0].file = cases[2].file = hostenv::ReadFile(png);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "image";
    hostenv::WriteFile(path, c.file);
    ImageDecoded image = {};
    std::string err;
    ASSERT_EQ(Decode(path, c.channels, &image, &err), 1) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(image.width, c.width);
    EXPECT_EQ(image.height, c.height);
    EXPECT_EQ(image.channels, c.got_channels);
    EXPECT_NEAR(image.pixels[c.at], c.value, 2);
    image_decode_free(image.pixels);
  }
}

// Refused without a reason of their own: the decoder could not read them
// (the caller names what the file was for).
TEST(ImageDecode, FilesTheDecoderMustNotSeeOrCannotFinishAreRefused) {
  hostenv::TempDir dir;
  const std::string png = dir / "image";
  ASSERT_TRUE(testdata::WritePng(png, {0xFF0000u, 0x00FF00u}, 2, 1));
  ASSERT_TRUE(testdata::InsertEmptyPngData(png));
  const std::string empty_first_data = hostenv::ReadFile(png);
  struct Case {
    const char *name;
    std::string file;
  } cases[] = {
      // stb_image would copy it into a buffer it has not made yet.
      {"a PNG whose first data chunk is empty", empty_first_data},
      // Its header asks for little; the decoder may allocate no more than
      // its picture needs, so it stops long before the end.
      {"a deflate stream that inflates to 16 MiB for 1 x 1 pixels", Png(1, 1, 8, 0, std::string(16 << 20, '\0'))},
      // stb_image 2.27 writes such a table past its room, and reads tables
      // never defined from its uninitialised record.
      {"a JPEG with a Huffman table of 257 codes",
       imagefiles::JpegWithUnusedHuffmanTable(Jpeg(16, 16, 1, std::vector<uint8_t>(256, 0x80)), 257)},
      {"a JPEG whose scan takes Huffman tables it never defines",
       imagefiles::JpegScanTables(Jpeg(16, 16, 1, std::vector<uint8_t>(256, 0x80)), 3)},
      {"a TGA cut inside its header", Tga(2, 2, 2, 24, "").substr(0, 15)},
      {"no image at all", "not an image"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    hostenv::WriteFile(png, c.file);
    ImageDecoded image = {};
    std::string err;
    EXPECT_EQ(Decode(png, 0, &image, &err), 0);
    EXPECT_EQ(image.pixels, nullptr);
    EXPECT_EQ(err, "");
  }

  // A file larger than an image may be is not read.
  const std::string large = dir / "large.png";
  const int fd = open(large.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, (off_t)kImageDecodeFileLimit + 1), 0);
  close(fd);
  ImageDecoded image = {};
  std::string err;
  EXPECT_EQ(Decode(large, 0, &image, &err), 0);
  EXPECT_EQ(err, "[image] '" + large + "' refused: 33554433 bytes is larger than the 33554432 an image may have\n");
}

}  // namespace
