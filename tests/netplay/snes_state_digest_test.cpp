// Machine-state digests on the headless harness: the audio output ring is
// left out and nothing else is, the first differing part is named, and a
// netplay snapshot loaded into a fresh machine digests the same.
#include <gtest/gtest.h>

#include <vector>

#include "netplay/snes_state_digest.h"
#include "runtime/common_rtl_snapshot.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/snes.h"
#include "support/harness.h"
#include "support/testdata.h"

namespace {

SnesStateDigestParts Parts() {
  SnesStateDigestParts p;
  snes_state_digest_parts(&p);
  return p;
}

bool BootBusy() { return harness::BootFile(testdata::TestRom("busy")); }

// No frame runs after the first digest is taken. The test edits the emulator's memory in place, so
// a changed digest comes from the edit just made. Parts go by number: 0 is the master, 1 to 6 are
// the single parts, and 7 from the comparison means that none of the six differs.
TEST(SnesStateDigest, TheAudioOutputRingIsLeftOutAndTheRestCounts) {
  ASSERT_TRUE(BootBusy());
  harness::RunFrames(30, 0x0080);
  const SnesStateDigestParts before = Parts();
  EXPECT_NE(before.apu, 0u);
  EXPECT_EQ(snes_state_digest(0), before.master);
  EXPECT_EQ(snes_state_digest(3), before.apu);

  Dsp *dsp = g_snes->apu->dsp;
  dsp->ring[17][0] ^= 0x1234;
  dsp->ring[4000][1] ^= 0x0101;
  dsp->ringWrite += 3;
  dsp->ringRead += 1;
  const SnesStateDigestParts ring_only = Parts();
  EXPECT_EQ(ring_only.apu, before.apu);
  EXPECT_EQ(ring_only.master, before.master);
  EXPECT_EQ(snes_state_digest_first_diff(&before, &ring_only), 7);

  g_snes->apu->ram[0x1234] ^= 0xFF;  // sound RAM is machine state
  const SnesStateDigestParts ram = Parts();
  EXPECT_NE(ram.apu, before.apu);
  EXPECT_NE(ram.master, before.master);
  EXPECT_EQ(snes_state_digest_first_diff(&before, &ram), 3);
  // The same XOR puts the byte back, so the work RAM edit below is the one change that counts
  // against `before`.
  g_snes->apu->ram[0x1234] ^= 0xFF;

  g_snes->wram[0x1FF0] ^= 0x01;
  // The cast binds the returned temporary to a const reference so that its address can be taken;
  // it lives until the whole call has returned.
  EXPECT_EQ(snes_state_digest_first_diff(&before, &(const SnesStateDigestParts &)Parts()), 2);
  g_snes->wram[0x1FF0] ^= 0x01;
}

TEST(SnesStateDigest, FirstDiffAndNames) {
  // The braces fill the fields in declaration order, with master last, while the part names below
  // put master at 0.
  const SnesStateDigestParts a = {1, 2, 3, 4, 5, 6, 7};
  struct {
    const char *what;
    SnesStateDigestParts b;
    int expect;
  } const cases[] = {
      {"identical", a, 7},
      {"the master word alone", {1, 2, 3, 4, 5, 6, 99}, 7},
      {"only the cart word", {1, 2, 3, 4, 5, 60, 7}, 6},
      {"cpu and cart", {10, 2, 3, 4, 5, 60, 7}, 1},
      {"dma", {1, 2, 3, 4, 50, 6, 7}, 5},
  };
  // The lowest differing part wins: with cpu 10 and cart 60 both changed the answer is 1, not 6. A
  // change to the master word alone still gives 7.
  for (const auto &c : cases) EXPECT_EQ(snes_state_digest_first_diff(&a, &c.b), c.expect) << c.what;
  EXPECT_EQ(snes_state_digest_first_diff(&a, nullptr), 7);
  const char *names[] = {"master", "cpu", "wram", "apu", "ppu", "dma", "cart", "?"};
  for (int i = 0; i < 8; i++) EXPECT_STREQ(snes_state_digest_part_name(i), names[i]);
  EXPECT_STREQ(snes_state_digest_part_name(-1), "?");
  EXPECT_EQ(snes_digest_dsp_ring_bytes(), 32780u);
  EXPECT_EQ(snes_state_digest_apu_of(nullptr), 0u);
}

TEST(SnesStateDigest, ASnapshotLoadedIntoAFreshMachineDigestsTheSame) {
  ASSERT_TRUE(BootBusy());
  harness::RunFrames(45, 0x0100);
  std::vector<uint8_t> image(RtlRollbackSnapshotBound());
  const uint64_t size = RtlNetplaySnapshotToMemory(image.data(), image.size());
  ASSERT_GT(size, 0u);
  const SnesStateDigestParts saved = Parts();

  // The second boot runs another number of frames with other input, so its digest differs before
  // the load; without that, the match afterwards would prove nothing.
  ASSERT_TRUE(BootBusy());
  harness::RunFrames(7, 0x0800);
  const SnesStateDigestParts other = Parts();
  EXPECT_NE(other.master, saved.master);
  ASSERT_EQ(RtlRollbackLoadFromMemory(image.data(), size), 1);
  const SnesStateDigestParts loaded = Parts();
  EXPECT_EQ(snes_state_digest_first_diff(&saved, &loaded), 7);
  EXPECT_EQ(loaded.master, saved.master);
}

}  // namespace
