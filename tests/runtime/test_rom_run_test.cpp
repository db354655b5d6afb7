// Our own test ROMs run headless on the interpreter through the harness.
#include <gtest/gtest.h>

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

}  // namespace
