// Our own test ROMs run headless on the interpreter through the harness.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness.h"
#include "support/testdata.h"

namespace {

TEST(OwnRoms, NmiCounterCountsFramesAfterTheFirst) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("nmi_counter")));
  for (int n : {1, 2, 10, 60}) {
    harness::Boot(testdata::ReadFile(testdata::TestRom("nmi_counter")));
    harness::RunFrames(n);
    uint16_t count = harness::Wram()[0] | harness::Wram()[1] << 8;
    EXPECT_EQ(count, n - 1) << "after " << n << " frames";
  }
}

// Runs of lit picture rows ("first-last"), a row counting as lit when any
// pixel of it is not black.
std::string LitRows(const std::vector<uint32_t> &frame, int width) {
  std::string runs;
  int start = -1;
  for (int row = 0; row <= harness::kHeight; row++) {
    bool lit = false;
    for (int x = 0; row < harness::kHeight && x < width && !lit; x++) lit = frame[(size_t)row * width + x] != 0;
    if (lit && start < 0) start = row;
    if (!lit && start >= 0) {
      runs += (runs.empty() ? "" : ",") + std::to_string(start) + "-" + std::to_string(row - 1);
      start = -1;
    }
  }
  return runs;
}

// tests/roms/hdma_blank.s: HDMA on INIDISP blanks 47 lines, lights 128 and
// blanks the rest, while each NMI uploads about 20 lines' worth of DMA in
// forced blank. The first frame (HDMA switched on in mid-frame) is not
// checked.
TEST(OwnRoms, HdmaOnInidispLightsTheRowsItsTableSays) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("hdma_blank")));
  harness::RunFrames(1);
  for (int frame = 2; frame <= 5; frame++) {
    harness::RunFrames(1);
    EXPECT_EQ(LitRows(harness::Frame(), harness::FrameWidth()), "47-174") << "frame " << frame;
  }
  EXPECT_EQ(harness::VramWord(0), 0x1878) << "the upload ran (SEI, CLC at $8000)";
}

}  // namespace
