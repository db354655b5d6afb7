// The earlier game's image: finding and accepting the player's file (with the
// digest of our synthetic image injected as the expected one), and the
// decoders of frames, portraits, colours and the fire and effect tiles.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "game/vrn_rom.h"
#include "host/host_test_env.h"
#include "support/vrn_image.h"

namespace {

using hostenv::ScopedCwd;
using hostenv::ScopedEnv;
using hostenv::TempDir;

// Tests how the earlier game's image is found, checked and kept, and then how graphics and colours
// are decoded from it. The file tests write synthetic images into a temporary folder, make it the
// working directory or name a file in the environment, and watch the read counter to see when the
// disk is touched. The decoder tests plant known tiles and install the image directly, without a
// file. The loaded image, its path, the expected digest and the memory of a failed search are
// process-wide, so both fixtures forget the image before and after each test.
class VrnFiles : public testing::Test {
 protected:
  void SetUp() override {
    image_ = vrnimage::Image();
    VrnRomSetDigestForTests(vrnimage::Digest(image_).data());
    VrnRomForgetForTests();
  }
  void TearDown() override {
    // The image is forgotten and the built-in digest put back, so that later tests do not inherit
    // this one's state.
    VrnRomForgetForTests();
    VrnRomSetDigestForTests(nullptr);
  }
  // Creates the parent folders too, so a name such as "work/roms/found.sfc" also makes the "work"
  // folder that a test can then enter.
  std::string Write(const std::string &name, const std::vector<uint8_t> &bytes) {
    const std::string path = dir_ / name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_TRUE(vrnimage::WriteFile(path, bytes));
    return path;
  }
  std::vector<uint8_t> image_;
  TempDir dir_;
  // Keeps a path set in the developer's own environment from being found ahead of the test's
  // files.
  ScopedEnv env_{"TQE_VRN_ROM", nullptr};
};

// Accepted lengths are the bare image and the image plus 0x200. The refused inputs are one flipped
// bit at the right length, one byte too many, and a headered file short of one byte, which leaves
// a header of 0x1FF.
TEST_F(VrnFiles, AcceptsOnlyTheTwoSizesWithTheDigest) {
  std::vector<uint8_t> headered(0x200, 0xEE);
  headered.insert(headered.end(), image_.begin(), image_.end());
  std::vector<uint8_t> changed = image_;
  changed[0x123456] ^= 1;
  std::vector<uint8_t> longer = image_;
  longer.push_back(0);
  EXPECT_TRUE(VrnRomAccept(image_.data(), image_.size()));
  EXPECT_TRUE(VrnRomAccept(headered.data(), headered.size())) << "the header is not looked at";
  EXPECT_FALSE(VrnRomAccept(changed.data(), changed.size()));
  EXPECT_FALSE(VrnRomAccept(longer.data(), longer.size()));
  EXPECT_FALSE(VrnRomAccept(headered.data() + 1, headered.size() - 1));
  VrnRomSetDigestForTests(nullptr);
  EXPECT_FALSE(VrnRomAccept(image_.data(), image_.size())) << "the built-in digest is not our image's";
}

TEST_F(VrnFiles, HeaderedFileLoadsWithoutItsHeaderAndOnce) {
  std::vector<uint8_t> headered(0x200, 0xEE);
  headered.insert(headered.end(), image_.begin(), image_.end());
  const std::string path = Write("mordale.smc", headered);
  ASSERT_TRUE(VrnRomLoad(path.c_str()));
  ScopedCwd cwd(dir_.path());
  ASSERT_NE(VrnRom(), nullptr);
  EXPECT_EQ(memcmp(VrnRom(), image_.data(), image_.size()), 0) << "the image starts at file offset 0x200";
  EXPECT_EQ(std::filesystem::path(VrnRomPath()).filename(), "mordale.smc");
  // Success here means that an image is present, not that the given path was read, so callers
  // cannot use the result to check a path.
  EXPECT_TRUE(VrnRomLoad("/nonexistent")) << "an image is loaded already";
  const unsigned after = VrnRomReadsForTests();
  EXPECT_TRUE(VrnRomLoad(path.c_str()));
  EXPECT_EQ(VrnRomReadsForTests(), after) << "nothing is read again";
}

TEST_F(VrnFiles, WrongSizesAndEmptyPathsAreRefusedUnread) {
  std::vector<uint8_t> longer = image_;
  longer.push_back(0);
  const std::string path = Write("long.sfc", longer);
  // The counter is compared before and after, because a refusal alone would not show whether the
  // file had been read.
  const unsigned reads = VrnRomReadsForTests();
  EXPECT_FALSE(VrnRomLoad(path.c_str()));
  EXPECT_FALSE(VrnRomLoad(""));
  EXPECT_FALSE(VrnRomLoad(nullptr));
  EXPECT_EQ(VrnRomReadsForTests(), reads) << "a wrong size is refused before reading";
}

TEST_F(VrnFiles, SearchTriesOnlyTheFourSuffixes) {
  const struct {
    const char *name;
    bool tried;
  } kCases[] = {{"a.sfc", true}, {"a.SFC", true}, {"a.smc", true}, {"a.SMC", true},
                {"a.Sfc", false}, {"a.swc", false}, {"a.fig", false}, {"sfc", false}};
  for (const auto &c : kCases) {
    TempDir folder;
    ASSERT_TRUE(vrnimage::WriteFile(folder / c.name, image_));
    // Without this, the image found for the previous case, or its failed search, would answer for
    // this one. The fresh folder holds a single candidate for the same reason.
    VrnRomForgetForTests();
    ScopedCwd cwd(folder.path());
    EXPECT_EQ(VrnRom() != nullptr, c.tried) << c.name;
    if (c.tried && VrnRomPath()) {
      EXPECT_EQ(std::filesystem::path(VrnRomPath()).filename(), c.name);
    }
  }
}

TEST_F(VrnFiles, EnvironmentFileFirstAndTheSearchStillRuns) {
  std::vector<uint8_t> wrong = image_;
  wrong[0] ^= 0xFF;
  const std::string wrong_path = Write("elsewhere/wrong.sfc", wrong);
  const std::string right_path = Write("elsewhere/right.bin", image_);
  Write("work/roms/found.sfc", image_);
  ScopedCwd cwd(dir_ / "work");
  // An empty value and a file with the wrong digest both fall through to the search, which looks
  // in "roms" below the working directory. A good file named by the variable wins over it and
  // needs no known suffix, as "right.bin" shows.
  const struct {
    const char *env;
    std::string expected;
  } kCases[] = {
      {"", "roms/found.sfc"},
      {wrong_path.c_str(), "roms/found.sfc"},
      {right_path.c_str(), right_path},
  };
  for (const auto &c : kCases) {
    VrnRomForgetForTests();
    ScopedEnv env("TQE_VRN_ROM", c.env);
    ASSERT_NE(VrnRom(), nullptr) << c.env;
    EXPECT_TRUE(std::string(VrnRomPath()).ends_with(c.expected)) << c.env << ": " << VrnRomPath();
  }
}

TEST_F(VrnFiles, FailedSearchIsNotRepeatedUntilALoad) {
  ScopedCwd cwd(dir_.path());
  EXPECT_EQ(VrnRom(), nullptr);
  EXPECT_EQ(VrnRomPath(), nullptr);
  const std::string path = Write("late.sfc", image_);
  const unsigned reads = VrnRomReadsForTests();
  // The new file has a name and place the search would accept, so null shows that the failure was
  // remembered. An explicit load still goes to the disk and ends that state.
  EXPECT_EQ(VrnRom(), nullptr);
  EXPECT_EQ(VrnRomReadsForTests(), reads) << "the disk is not touched again";
  ASSERT_TRUE(VrnRomLoad(path.c_str()));
  EXPECT_NE(VrnRom(), nullptr);
  EXPECT_EQ(std::string(VrnRomPath()), path);
}

TEST_F(VrnFiles, FifoNamedLikeAnImageIsSkippedWithoutBlocking) {
  ASSERT_EQ(mkfifo((dir_ / "x.sfc").c_str(), 0600), 0);
  ScopedEnv env("TQE_VRN_ROM", (dir_ / "x.sfc").c_str());
  ScopedCwd cwd(dir_.path());
  // Opening a FIFO for reading normally waits for a writer, and none exists here. The alarm covers
  // all three routes to it: the variable, the search and the direct load.
  alarm(20);  // a blocking open ends the test program
  EXPECT_EQ(VrnRom(), nullptr);
  EXPECT_FALSE(VrnRomLoad((dir_ / "x.sfc").c_str()));
  alarm(0);
}

// ---- Decoders ----------------------------------------------------------------

// The colour index of pixel (x, y) of tile n in the pictures planted below.
uint8_t Pixel(int n, int x, int y) { return (uint8_t)((n * 5 + x * 3 + y + (x ^ y)) & 15); }

std::vector<uint8_t> TilePixels(int n) {
  std::vector<uint8_t> px(64);
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) px[y * 8 + x] = Pixel(n, x, y);
  return px;
}

// Holds an image that the tests fill before installing it. No digest is set because installing
// bypasses the file checks; a decoder called before that must report failure or return colour 0.
class VrnDecoders : public testing::Test {
 protected:
  void SetUp() override {
    image_ = vrnimage::Image();
    VrnRomForgetForTests();
  }
  void TearDown() override { VrnRomForgetForTests(); }
  void Install() { VrnRomForTests(image_.data()); }
  // A 4 by 4 picture of tiles 0..15 (row k, column c is tile 4k + c) whose
  // tile row k starts at offset + k * stride.
  void Plant32(uint32_t offset, uint32_t stride) {
    // A tile takes 32 bytes, so the four tiles of a row are contiguous and the stride alone
    // decides where the next row begins.
    for (int k = 0; k < 4; k++)
      for (int c = 0; c < 4; c++) vrnimage::PutTile(image_, offset + k * stride + 32 * c, TilePixels(4 * k + c).data());
  }
  // Counts wrong pixels, so a bad decode gives one failure instead of up to 1024. Pixel (13, 10)
  // must come from tile 4 * 1 + 1 = 5, at (5, 2) within it.
  static void Expect32(const uint8_t *out, const char *what) {
    int wrong = 0;
    for (int y = 0; y < 32; y++)
      for (int x = 0; x < 32; x++)
        if (out[y * 32 + x] != Pixel(4 * (y / 8) + x / 8, x % 8, y % 8)) wrong++;
    EXPECT_EQ(wrong, 0) << what;
  }
  std::vector<uint8_t> image_;
};

TEST_F(VrnDecoders, FramesAndPortraitsEqualThePlantedTiles) {
  // Frames lie four to a row: frame 5 is column 1, 128 bytes along, and row 1, 2048 bytes down.
  // Taking 0xC00000 off the address gives the file offset 0x120880 planted next.
  ASSERT_EQ(VrnFramePc(0, 5), 0xD20000u + 128 + 2048);
  Plant32(0x120880, 512);
  Plant32(0x0DEE87, 0x184);  // character 1's portrait, rows 0x184 apart
  // The last tile row starts 3 * 512 bytes on and is 128 long, so this frame ends exactly at
  // 0x400000. One byte further must be refused, as must an address below 0xC00000.
  Plant32(0x3FF980, 512);
  uint8_t out[1024];
  EXPECT_FALSE(VrnFrame(0, 5, out)) << "no image";
  Install();
  ASSERT_TRUE(VrnFrame(0, 5, out));
  Expect32(out, "frame 5 of character 0");
  ASSERT_TRUE(VrnPortrait(1, out));
  Expect32(out, "portrait of character 1");
  ASSERT_TRUE(VrnFrameAt(0xFFF980, out)) << "the last frame that fits";
  Expect32(out, "frame at 0x3FF980");
  EXPECT_FALSE(VrnFrameAt(0xFFF981, out));
  EXPECT_FALSE(VrnFrameAt(0xBFFFFF, out));
  EXPECT_FALSE(VrnFrame(6, 0, out));
  EXPECT_FALSE(VrnFrame(0, 64, out));
  EXPECT_FALSE(VrnPortrait(6, out));
}

TEST_F(VrnDecoders, AddressesOfFramesPosesAndChampions) {
  // Frame 63 is column 3 of row 15, the last one of the last character. Indexes out of range give
  // address 0 in all three functions.
  EXPECT_EQ(VrnFramePc(5, 63), 0xCD1800u + 3 * 128 + 15 * 2048);
  EXPECT_EQ(VrnFramePc(6, 0), 0u);
  EXPECT_EQ(VrnExtraPosePc(4, 3, true), 0xC59AEDu + 0x2900 + 128);
  EXPECT_EQ(VrnExtraPosePc(0, 4, false), 0u);
  EXPECT_EQ(VrnChampionPc(2, 1), 0xDEB800u + 128);
  EXPECT_EQ(VrnChampionPc(2, 2), 0u);
}

TEST_F(VrnDecoders, ColoursDropTheTopBitAndRefuseBadIndexes) {
  // A palette is 16 colours of two bytes, low byte first, so colour 3 of palette 1 lies 32 + 6
  // bytes in. The bytes 0x21, 0x83 read as 0x8321 and become 0x0321 without the top bit.
  vrnimage::Put(image_, 0x00E000 + 1 * 32 + 3 * 2, {0xFF, 0xFF});
  vrnimage::Put(image_, 0x167B7C + 4 * 32 + 15 * 2, {0x34, 0x12});
  vrnimage::Put(image_, 0x17E11C + 15 * 2, {0x21, 0x83});
  EXPECT_EQ(VrnColor(0, 1, 3), 0) << "no image";
  Install();
  EXPECT_EQ(VrnColor(0, 1, 3), 0x7FFF);
  EXPECT_EQ(VrnPortraitColor(1, 4, 15), 0x1234);
  EXPECT_EQ(VrnFireColor(15), 0x0321);
  // A refused index returns 0, which is also a valid colour, so callers cannot tell the two apart.
  EXPECT_EQ(VrnColor(0, 5, 0), 0);
  EXPECT_EQ(VrnColor(0, 0, 16), 0);
  EXPECT_EQ(VrnPortraitColor(6, 0, 0), 0);
  EXPECT_EQ(VrnFireColor(16), 0);
}

TEST_F(VrnDecoders, FireAndEffectBlocksComeFromTheTileStreams) {
  // Literal tiles whose first byte is neither marker.
  auto literal = [](int n) {
    std::vector<uint8_t> t = vrnimage::PlanarTile(TilePixels(n).data());
    t[0] = 0x5A;  // row 0 plane 0
    return t;
  };
  auto pixels_of = [&](int n) {
    std::vector<uint8_t> px = TilePixels(n);
    // Carries the forced byte over to the expected pixels: bit 7 - x of 0x5A becomes the lowest
    // bit of pixel x in row 0, which sets it for x = 1, 3, 4 and 6.
    for (int x = 0; x < 8; x++) px[x] = (uint8_t)((px[x] & ~1) | ((0x5A >> (7 - x)) & 1));
    return px;
  };
  const uint8_t Z = 0xAA, E = 0xBB;
  // Stream A: tile 0 literal, tile 1 zero, tile 2 literal. Stream B appends
  // 13 zero tiles (3..15), then tiles 16 and 17.
  std::vector<uint8_t> a = {Z, E};
  for (uint8_t b : literal(0)) a.push_back(b);
  a.push_back(Z);
  for (uint8_t b : literal(2)) a.push_back(b);
  a.push_back(E);
  std::vector<uint8_t> b = {Z, E};
  b.insert(b.end(), 13, Z);
  for (uint8_t x : literal(16)) b.push_back(x);
  for (uint8_t x : literal(17)) b.push_back(x);
  b.push_back(E);
  std::vector<uint8_t> fx = {Z, E};
  // Just the four tiles of the first effect block carry a picture. They use patterns 30 and up, so
  // they cannot be taken for the fire tiles of the same number.
  for (int n = 0; n < 18; n++) {
    if (n == 0 || n == 1 || n == 16 || n == 17)
      for (uint8_t x : literal(30 + n)) fx.push_back(x);
    else
      fx.push_back(Z);
  }
  fx.push_back(E);
  vrnimage::Put(image_, 0x11D019, a);
  vrnimage::Put(image_, 0x11E01C, b);
  vrnimage::Put(image_, 0x08FD36, fx);
  Install();

  // Checks a 16 by 16 block as four tiles in the order top left, top right, bottom left, bottom
  // right; -1 stands for an empty tile.
  auto expect_block = [&](const uint8_t *out, std::vector<int> tiles, const char *what) {
    int wrong = 0;
    for (int q = 0; q < 4; q++) {
      const std::vector<uint8_t> px = tiles[q] < 0 ? std::vector<uint8_t>(64, 0) : pixels_of(tiles[q]);
      for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++)
          if (out[(8 * (q / 2) + y) * 16 + 8 * (q % 2) + x] != px[y * 8 + x]) wrong++;
    }
    EXPECT_EQ(wrong, 0) << what;
  };
  uint8_t out[256];
  ASSERT_TRUE(VrnFireBlock(0, out));
  expect_block(out, {0, -1, 16, 17}, "fire block 0");
  ASSERT_TRUE(VrnFireBlock(1, out));
  // Block n is made of tiles n, n + 1, n + 16 and n + 17. Block 1 thus needs tile 18, which lies
  // past the end of the streams and must come out as zeros.
  expect_block(out, {-1, 2, 17, -1}, "fire block 1");
  ASSERT_TRUE(VrnFireBlock(238, out));
  // Block 238 reaches tile 255, the last one allowed, and 239 would need 256. The buffer still
  // holds block 1, so the zeros have to be written and not just left alone.
  expect_block(out, {-1, -1, -1, -1}, "fire block 238");
  EXPECT_FALSE(VrnFireBlock(239, out));
  ASSERT_TRUE(VrnEffectBlock(128, out));
  expect_block(out, {30, 31, 46, 47}, "effect block 128");
  ASSERT_TRUE(VrnEffectBlock(174, out));
  // Effect blocks count from 128, so block 174 starts at tile 46 and ends at tile 63. Block 175
  // would need tile 64 and is refused.
  expect_block(out, {-1, -1, -1, -1}, "effect block 174");
  EXPECT_FALSE(VrnEffectBlock(127, out));
  EXPECT_FALSE(VrnEffectBlock(175, out));
}

}  // namespace
