// Our own test ROMs run headless on the interpreter through the harness.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/generic_frame_driver.h"
#include "snes/snes.h"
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

// tests/roms/hdma_blank.s: HDMA on INIDISP blanks 47 lines, lights 128 and
// blanks the rest, while each NMI uploads about 20 lines' worth of DMA in
// forced blank. The first frame (HDMA switched on in mid-frame) is not
// checked.
TEST(OwnRoms, HdmaOnInidispLightsTheRowsItsTableSays) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("hdma_blank")));
  harness::RunFrames(1);
  for (int frame = 2; frame <= 5; frame++) {
    harness::RunFrames(1);
    EXPECT_EQ(harness::LitRows(harness::Frame(), harness::FrameWidth()), "47-174") << "frame " << frame;
  }
  EXPECT_EQ(harness::VramWord(0), 0x1878) << "the upload ran (SEI, CLC at $8000)";
}

// The picture of tests/roms/hdma_blank_upload.s on row r (scanline r + 1,
// BG line r + 1): black outside the lit rows 47-174; else the row's stripe,
// colour line & 3 of palette (line / 8) & 7, colour 0 being the backdrop.
uint32_t UploadPictureRow(int row) {
  if (row < 47 || row > 174) return 0;
  int line = row + 1, colour = line & 3, palette = colour ? (line >> 3) & 7 : 0;
  auto level = [](int c) { return (uint32_t)(c << 3 | c >> 2); };
  return level(4 * palette + colour) << 16 | level(31 - 4 * palette) << 8 | level(8 * colour);
}

// tests/roms/hdma_blank_upload.s: the blanking of hdma_blank.s on HDMA
// channel 1, while the main loop's upload after each NMI names channel 1
// in its MDMAEN write too and lasts past line 0. Each frame driver and
// renderer draws the picture on the lit rows, where the BG puts it, and
// black on the blanked ones; every frame ends where the next one starts.
TEST(OwnRoms, HdmaBlankingBesideALargeUploadShowsThePictureWhereItBelongs) {
  struct Case {
    const char *name;
    uint32_t render_flags;
    bool generic_driver;
  };
  const Case cases[] = {
      {"beam driver, fast renderer", 1, false},
      {"beam driver, per-pixel renderer", 0, false},
      {"generic driver, fast renderer", 1, true},
  };
  std::vector<uint8_t> rom = testdata::ReadFile(testdata::TestRom("hdma_blank_upload"));
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const RtlGameInfo *game = c.generic_driver ? snes_generic_frame_driver_game_info("upload") : nullptr;
    ASSERT_TRUE(harness::Boot(rom, c.render_flags, game));
    harness::RunFrames(1);
    for (int frame = 2; frame <= 6; frame++) {
      harness::RunFrames(1);
      if (!c.generic_driver) {
        EXPECT_EQ(g_snes->vpos * kSnesClocksPerLine + g_snes->hpos, 225 * kSnesClocksPerLine) << "frame " << frame;
      }
      const std::vector<uint32_t> &got = harness::Frame();
      int differing = 0, first = -1;
      for (int i = 0; i < harness::kWidth * harness::kHeight; i++)
        if ((got[i] & 0xffffff) != UploadPictureRow(i / harness::kWidth) && differing++ == 0) first = i;
      EXPECT_EQ(differing, 0) << "frame " << frame << ", lit rows " << harness::LitRows(got, harness::kWidth)
                              << ", first at row " << first / harness::kWidth << ": " << std::hex
                              << (first >= 0 ? got[first] : 0) << " for " << UploadPictureRow(first / harness::kWidth);
    }
  }
}

}  // namespace
