// The audio unit keeps pace with the guest: every emulated frame makes the
// S-DSP's 534 samples, whether or not the ROM ever talks to the sound CPU.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/common_rtl.h"
#include "runtime/common_rtl_snapshot.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/snes.h"
#include "support/harness.h"
#include "support/testdata.h"

namespace {

// Samples the ring took over `frames` frames, drained after each frame so
// that a full ring never drops any.
uint64_t SamplesOver(int frames) {
  Dsp *dsp = g_snes->apu->dsp;
  uint64_t made = 0;
  for (int i = 0; i < frames; i++) {
    uint32_t before = dsp->ringWrite;
    harness::RunFrames(1);
    made += dsp->ringWrite - before;
    dsp_advance(dsp, dsp_available(dsp));
  }
  return made;
}

void ExpectFullFrames(const std::string &rom) {
  ASSERT_TRUE(harness::BootFile(rom));
  SamplesOver(10);  // start-up
  const int kFrames = 300;
  EXPECT_EQ(SamplesOver(kFrames), (uint64_t)kFrames * 534);
}

TEST(AudioPace, AJumpToSelfLoopWithoutNmiOrPortWritesMakesFullFrames) {
  REQUIRE_TESTDATA("roms/peterlemon-cpu/CPUADC.sfc");
  ExpectFullFrames(testdata::Path("roms/peterlemon-cpu/CPUADC.sfc"));
}

TEST(AudioPace, AnNmiLoopThatNeverWritesAPortMakesFullFrames) { ExpectFullFrames(testdata::TestRom("nmi_counter")); }

TEST(AudioPace, ARomThatPlaysAToneMakesFullFrames) { ExpectFullFrames(testdata::TestRom("tone")); }

// Port accesses between frames may run the unit a few cycles ahead of the
// guest clock, never behind it.
TEST(AudioPace, ARomThatTalksToTheSoundCpuEveryFrameKeepsPaceToo) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("busy")));
  SamplesOver(10);
  const int kFrames = 300;
  uint64_t made = SamplesOver(kFrames);
  EXPECT_GE(made, (uint64_t)kFrames * 534);
  EXPECT_LE(made, (uint64_t)kFrames * 534 * 1001 / 1000);
}

// Snapshot loads move the guest clock back or forward; the unit goes on
// making a frame's samples per frame from the loaded state.
TEST(AudioPace, SnapshotLoadsKeepThePace) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("nmi_counter")));
  SamplesOver(20);
  std::vector<uint8_t> plain(RtlSaveSnapshotToMemory(nullptr, 0));
  ASSERT_EQ(RtlSaveSnapshotToMemory(plain.data(), plain.size()), plain.size());
  std::vector<uint8_t> rollback(RtlRollbackSnapshotBound());
  rollback.resize(RtlRollbackSaveToMemory(rollback.data(), rollback.size()));
  ASSERT_FALSE(rollback.empty());
  uint64_t first = SamplesOver(50);
  EXPECT_EQ(first, 50u * 534);

  ASSERT_TRUE(RtlRollbackLoadFromMemory(rollback.data(), rollback.size()));
  EXPECT_EQ(SamplesOver(50), first) << "back to the saved frame";
  ASSERT_TRUE(RtlLoadSnapshotFromMemory(plain.data(), plain.size()));
  EXPECT_EQ(SamplesOver(50), 50u * 534) << "a plain image";

  RtlReset(1);
  SamplesOver(5);
  ASSERT_TRUE(RtlRollbackLoadFromMemory(rollback.data(), rollback.size()));
  EXPECT_EQ(SamplesOver(50), 50u * 534) << "forward from a fresh machine";
}

}  // namespace
