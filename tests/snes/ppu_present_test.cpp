// Widescreen frame copy of the picture unit's output and its BMP dumps.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/env_switch.h"
#include "runtime/common_rtl.h"
#include "runtime/state_stream.h"
#include "runtime/widescreen.h"

namespace {

// Presents a tiny picture into a buffer with wider rows, then reads back the BMP files written
// along the way. The global snes_frame_counter decides which presents are dumped and under what
// number, so the test sets it by hand and restores it at the end. ReadFile returns an empty vector
// for a file that cannot be opened, which lets the test check for absent dumps too.
std::vector<uint8_t> ReadFile(const std::string &path) {
  std::vector<uint8_t> out;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

// The dump switches are read on the first call, so one test sets them and
// then runs every case in order.
TEST(PpuPresent, CopiesRowsAndDumpsFramesAsBmp) {
  char tmpl[] = "/tmp/ppu_present_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  setenv("QUILLFEN_FRAME_BMP_DIR", dir.c_str(), 1);
  unsetenv("QUILLFEN_FRAME_BMP");
  env_switch_reset();
  uint32_t saved_counter = snes_frame_counter;

  // A row takes 4 x 4 = 16 bytes, so each has an 8-byte gap that must keep its 0xee filler.
  const int w = 4, h = 3, pitch = 24;
  std::vector<uint32_t> src(w * h);
  for (int i = 0; i < w * h; i++) src[i] = 0x00102030u + i;
  std::vector<uint8_t> dst(pitch * h, 0xee);

  snes_frame_counter = 0;
  RtlWidescreenPresent(dst.data(), pitch, src.data(), w, h);
  for (int y = 0; y < h; y++) {
    EXPECT_EQ(memcmp(dst.data() + y * pitch, src.data() + y * w, w * 4), 0) << "row " << y;
    for (int i = w * 4; i < pitch; i++) EXPECT_EQ(dst[y * pitch + i], 0xee) << "gap byte of row " << y;
  }
  std::vector<uint8_t> before = dst;
  RtlWidescreenPresent(dst.data(), pitch, src.data(), w, 0);
  EXPECT_EQ(dst, before) << "height 0 copies nothing";

  // Numbers 60 and 120 are dumped here; frame 0 was written by the first present above.
  for (uint32_t f = 1; f <= 130; f++) {
    snes_frame_counter = f;
    RtlWidescreenPresent(dst.data(), pitch, src.data(), w, h);
  }
  const char *expected[] = {"frame_000000.bmp", "frame_000060.bmp", "frame_000120.bmp"};
  for (const char *name : expected) {
    std::vector<uint8_t> bmp = ReadFile(dir + "/" + name);
    // 54 header bytes plus 4 x 3 pixels of 4 bytes make 102.
    ASSERT_EQ(bmp.size(), 54u + w * h * 4) << name;
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    EXPECT_EQ(rtl_le32(bmp.data() + 2), 54u + w * h * 4);
    EXPECT_EQ(rtl_le32(bmp.data() + 10), 54u);
    EXPECT_EQ(rtl_le32(bmp.data() + 18), (uint32_t)w);
    EXPECT_EQ((int32_t)rtl_le32(bmp.data() + 22), -h) << "rows top-down";
    EXPECT_EQ(rtl_le16(bmp.data() + 28), 32);
    // With rows stored top-down, the first pixel after the header is the picture's top left.
    EXPECT_EQ(rtl_le32(bmp.data() + 54), src[0]);
    unlink((dir + "/" + name).c_str());
  }
  EXPECT_TRUE(ReadFile(dir + "/frame_000001.bmp").empty());
  // A present after skipped steps writes the picture under each skipped number.
  snes_frame_counter = 300;
  // The counter jumps from 130 to 300, passing 180 and 240.
  RtlWidescreenPresent(dst.data(), pitch, src.data(), w, h);
  for (const char *name : {"frame_000180.bmp", "frame_000240.bmp", "frame_000300.bmp"}) {
    EXPECT_FALSE(ReadFile(dir + "/" + name).empty()) << name;
    unlink((dir + "/" + name).c_str());
  }
  // rmdir removes only an empty folder, hence the unlink after each check.
  rmdir(dir.c_str());
  unsetenv("QUILLFEN_FRAME_BMP_DIR");
  env_switch_reset();
  snes_frame_counter = saved_counter;
}

}  // namespace
