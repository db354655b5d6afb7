// S-DD1: the decompressor against a compressor written from the same
// published description, for every bit-plane and context type; its tables
// against the published ones; bank mapping; the DMA and repeated-read paths;
// and the state block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/state_stream.h"
#include "snes/sdd1.h"
#include "support/sdd1_encoder.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both tables are checked entry by entry: 256 run counts, then 33 states with three values each.
// The message names the index, so a single wrong entry can be found at once.
TEST(Sdd1Decompressor, TablesMatchThePublishedValues) {
  for (int i = 0; i < 256; i++) EXPECT_EQ(kSdd1RunCount[i], sdd1_test::kPublishedRunCount[i]) << "run count " << i;
  for (int s = 0; s < 33; s++)
    for (int k = 0; k < 3; k++) EXPECT_EQ(kSdd1Evolution[s][k], sdd1_test::kPublishedEvolution[s][k]) << "state " << s;
}

// Each bit comes from its own draw and is set with a chance of sparsity in 16: 1 sets about one
// bit in sixteen, 8 about half, 15 nearly all. The fixed seed makes the data the same on every
// run, so a failure can be repeated.
Bytes Random(size_t n, uint32_t seed, int sparsity) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (uint8_t &v : b) {
    v = 0;
    for (int bit = 0; bit < 8; bit++)
      if ((int)(rng() % 16) < sparsity) v |= (uint8_t)(1 << bit);
  }
  return b;
}

// Runs seven kinds of data through all 16 pairs of bit-plane and context type. The mix of sparse,
// dense and constant data gives long and short runs, and 333 bytes ends the output on an odd
// count.
TEST(Sdd1Decompressor, RoundTripsEveryBitPlaneAndContextType) {
  struct Data {
    const char *name;
    Bytes bytes;
  };
  const Data kData[] = {
      {"tile pattern", sdd1_test::Pattern(5, 1024)},
      {"odd length", sdd1_test::Pattern(6, 333)},
      {"sparse bits", Random(700, 1, 1)},
      {"noise", Random(512, 2, 8)},
      {"dense bits", Random(300, 3, 15)},
      {"zeros", Bytes(256, 0)},
      {"ones", Bytes(130, 0xff)},
  };
  for (int planes = 0; planes < 4; planes++) {
    for (int context = 0; context < 4; context++) {
      for (const Data &d : kData) {
        SCOPED_TRACE(std::string(d.name) + ", bit planes " + std::to_string(planes) + ", context " +
                     std::to_string(context));
        const Bytes packed = sdd1_test::Encode(d.bytes, planes, context);
        // The top four bits of the first byte carry the mode. Bit planes 2 with context 1 gives 2
        // << 2 | 1 = 9.
        EXPECT_EQ(packed[0] >> 4, planes << 2 | context);
        // The 0xcc fill makes output bytes that were not written show up as a mismatch, above all
        // in the all-zero case.
        Bytes out(d.bytes.size(), 0xcc);
        sdd1_decompress(out.data(), packed.data(), packed.size(), (uint32_t)out.size());
        EXPECT_EQ(out, d.bytes);
      }
    }
  }
  // Regular data shrinks.
  EXPECT_LT(sdd1_test::Encode(Bytes(1024, 0), 0, 0).size(), 64u);
}

// Cuts the stream short and expects the same output as when the missing bytes are zeros. Asking
// for 4096 bytes from a stream that encodes 400 makes the decoder run past its input even when one
// byte is cut.
TEST(Sdd1Decompressor, InputIsReadAsZeroBeyondItsSize) {
  const Bytes packed = sdd1_test::Encode(Random(400, 4, 6), 2, 1);
  for (size_t cut : {(size_t)1, packed.size() / 2, packed.size() - 1}) {
    SCOPED_TRACE(cut);
    // Exactly `cut` bytes on the heap: a read past them is a fault here.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[cut]);
    memcpy(exact.get(), packed.data(), cut);
    Bytes padded(packed.begin(), packed.begin() + cut);
    // This copy holds the same first bytes, then real zeros to beyond the old end, so it is the
    // reference for the cut input.
    padded.resize(packed.size() + 16, 0);
    Bytes a(4096), b(4096);
    sdd1_decompress(a.data(), exact.get(), cut, 4096);
    sdd1_decompress(b.data(), padded.data(), padded.size(), 4096);
    EXPECT_EQ(a, b);
  }
  Bytes out(16, 0xcc);
  sdd1_decompress(out.data(), nullptr, 0, 16);
  EXPECT_EQ(out, Bytes(16, 0)) << "no input at all reads as zeros";
}

// ---------------------------------------------------------------------------
// The chip over a ROM
// ---------------------------------------------------------------------------

struct Sdd1Deleter {
  // Lets unique_ptr release the chip through its own destroy function, also when an ASSERT leaves
  // the test early.
  void operator()(Sdd1 *s) const { sdd1_destroy(s); }
};
using Sdd1Ptr = std::unique_ptr<Sdd1, Sdd1Deleter>;

// A chip over a 4 MiB ROM with one packed stream in it. The member order matters: the chip is
// created from the ROM's buffer, so rom must be built before it and is destroyed after it.
class Sdd1Chip : public testing::Test {
 protected:
  Bytes rom = Bytes(4u << 20, 0);
  Sdd1Ptr chip{sdd1_create(rom.data(), (uint32_t)rom.size())};
  Bytes packed = sdd1_test::Encode(sdd1_test::Pattern(1, 2048), 1, 2);

  void SetUp() override {
    sdd1_reset(chip.get());
    // Marks the first byte of each 4 KiB page with the low byte of the page number, so offset
    // 0x101000 holds 0x01. The stream must be copied in afterwards, because the loop would
    // overwrite its first byte at 0x10000.
    for (size_t i = 0; i < rom.size(); i += 4096) rom[i] = (uint8_t)(i >> 12);
    memcpy(rom.data() + 0x10000, packed.data(), packed.size());  // at $C1:0000
  }
  // What the stream at ROM $10000 decompresses to, n bytes.
  Bytes Expected(uint32_t n) {
    Bytes b(n);
    sdd1_decompress(b.data(), rom.data() + 0x10000, rom.size() - 0x10000, n);
    return b;
  }
  // Takes a bit mask, so 0x04 is channel 2. A transfer needs the bit in both registers.
  void Enable(uint8_t channels) {
    sdd1_write(chip.get(), 0x4800, channels);
    sdd1_write(chip.get(), 0x4801, channels);
  }
  // Shadows the channel's DMA source and count registers.
  void Shadow(int ch, uint32_t src, uint16_t count) {
    // Channel 3 gives base 0x4330: the source goes to 0x4332 to 0x4334, low byte first, and the
    // count to 0x4335 and 0x4336.
    const uint32_t base = 0x4300 | (uint32_t)ch << 4;
    for (int i = 0; i < 3; i++) sdd1_dma_channel_write(chip.get(), base + 2 + i, (uint8_t)(src >> (8 * i)));
    sdd1_dma_channel_write(chip.get(), base + 5, (uint8_t)count);
    sdd1_dma_channel_write(chip.get(), base + 6, (uint8_t)(count >> 8));
  }
};

TEST_F(Sdd1Chip, BankMappingAndTheLoRomFold) {
  EXPECT_EQ(sdd1_mmc_offset(chip.get(), 0xd00000), 0x100000) << "reset: $D0 is the second 1 MiB";
  // The low bits pick the 1 MiB block and bit 7 turns on the fold. With 0x81, $D1:2345 is block 1
  // plus 0x12345, which gives 0x112345.
  sdd1_write(chip.get(), 0x4805, 0x81);
  EXPECT_EQ(sdd1_read(chip.get(), 0x4805), 0x81);
  EXPECT_EQ(sdd1_mmc_offset(chip.get(), 0xd00000), 0x100000);
  EXPECT_EQ(sdd1_mmc_offset(chip.get(), 0xd12345), 0x112345);
  EXPECT_EQ(sdd1_mmc_read(chip.get(), 0xd01000), rom[0x101000]);
  EXPECT_EQ(sdd1_lorom_window_offset(chip.get(), 0x20, 0x8000), 0x000000) << "banks $20-$3F fold onto $00-$1F";
  // Bank $3F folds to $1F, and 0x1f * 0x8000 + 0x7fff = 0x0fffff.
  EXPECT_EQ(sdd1_lorom_window_offset(chip.get(), 0x3f, 0xffff), 0x0fffff);
  EXPECT_EQ(sdd1_lorom_window_offset(chip.get(), 0xa0, 0x8000), 0x100000) << "$4807 folds the banks above $80";
  // With bit 7 clear the bank is not folded: 0x20 * 0x8000 = 0x100000. Addresses below $8000 and
  // bank $40 lie outside the window and give -1.
  sdd1_write(chip.get(), 0x4805, 0x01);
  EXPECT_EQ(sdd1_lorom_window_offset(chip.get(), 0x20, 0x8000), 0x100000);
  EXPECT_EQ(sdd1_lorom_window_offset(chip.get(), 0x20, 0x7fff), -1);
  EXPECT_EQ(sdd1_lorom_window_offset(chip.get(), 0x40, 0x8000), -1);
  // Block 15 would start at 0xf00000, past the ROM's end at 0x400000. The offset is then -1 and a
  // read gives 0.
  sdd1_write(chip.get(), 0x4807, 0x8f);
  EXPECT_EQ(sdd1_read(chip.get(), 0x4807), 0x8f);
  EXPECT_EQ(sdd1_mmc_offset(chip.get(), 0xf00000), -1) << "beyond the 4 MiB ROM";
  EXPECT_EQ(sdd1_mmc_read(chip.get(), 0xf00000), 0);
  EXPECT_EQ(sdd1_read(chip.get(), 0x4802), 0);
  EXPECT_EQ(sdd1_read(chip.get(), 0x480c), 0);
}

// The bound of 70000 ends the loop if the channel fails to stop, so the size check reports it
// instead of a hang.
TEST_F(Sdd1Chip, ADmaOfCountZeroMoves65536Bytes) {
  Enable(0x04);
  sdd1_dma_init(chip.get(), 2, 0xc10000, 0);
  EXPECT_EQ(sdd1_dma_src_addr(chip.get(), 2), 0xc10000u);
  Bytes got;
  while (sdd1_dma_active(chip.get(), 2) && got.size() < 70000) got.push_back(sdd1_dma_get_byte(chip.get(), 2));
  EXPECT_EQ(got.size(), 65536u);
  EXPECT_EQ(got, Expected(65536));
  EXPECT_EQ(sdd1_read(chip.get(), 0x4801), 0x00) << "the channel's bit clears at the end";
  EXPECT_EQ(sdd1_dma_get_byte(chip.get(), 2), 0);
}

// Channel 0 has its bit in $4800 alone and channel 1 in $4801 alone, so neither starts. Channel 8
// tests a number above the valid 0 to 7.
TEST_F(Sdd1Chip, DmaOnlyOnEnabledChannels) {
  sdd1_write(chip.get(), 0x4800, 0x01);
  sdd1_write(chip.get(), 0x4801, 0x02);
  sdd1_dma_init(chip.get(), 0, 0xc10000, 16);
  sdd1_dma_init(chip.get(), 1, 0xc10000, 16);
  EXPECT_FALSE(sdd1_dma_active(chip.get(), 0));
  EXPECT_FALSE(sdd1_dma_active(chip.get(), 1));
  EXPECT_FALSE(sdd1_dma_active(chip.get(), 8));
}

// No sdd1_dma_init here: the source and count come from the shadowed registers, and repeated reads
// of one fixed address return successive bytes. Stopping after 20 of 64 leaves a half-read buffer
// for the next step.
TEST_F(Sdd1Chip, RepeatedReadsAnswerOnlyAtTheShadowedAddress) {
  Shadow(3, 0xc10000, 64);
  Enable(0x08);
  uint8_t v = 0;
  EXPECT_FALSE(sdd1_cpu_read(chip.get(), 0xc10001, &v)) << "another address";
  Bytes got;
  for (int i = 0; i < 20; i++) {
    ASSERT_TRUE(sdd1_cpu_read(chip.get(), 0xc10000, &v));
    got.push_back(v);
  }
  const Bytes want = Expected(64);
  EXPECT_EQ(got, Bytes(want.begin(), want.begin() + 20));
  // A $4801 write with the bit clear drops the half-read buffer; set again,
  // the reads start from the beginning.
  sdd1_write(chip.get(), 0x4801, 0x00);
  EXPECT_FALSE(sdd1_cpu_read(chip.get(), 0xc10000, &v));
  sdd1_write(chip.get(), 0x4801, 0x08);
  got.clear();
  for (int i = 0; i < 64; i++) {
    ASSERT_TRUE(sdd1_cpu_read(chip.get(), 0xc10000, &v));
    got.push_back(v);
  }
  EXPECT_EQ(got, want);
  EXPECT_FALSE(sdd1_cpu_read(chip.get(), 0xc10000, &v)) << "the whole count was read";
  EXPECT_EQ(sdd1_read(chip.get(), 0x4801), 0x00);
}

TEST_F(Sdd1Chip, TestDecompressPadsItsCopy) {
  Bytes out(512);
  EXPECT_EQ(sdd1_test_decompress(chip.get(), 0xc10000, 300, out.data(), (uint32_t)out.size()), 300u);
  const Bytes want = Expected(300);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), out.begin()));
  // The request of 100000 bytes is limited to the 512 that fit in the output.
  EXPECT_EQ(sdd1_decompress_to_buf(chip.get(), 0xc10000, 100000, out.data(), 512), 512u);
  EXPECT_EQ(out, Expected(512));
  // At the very end of the ROM the copy reads zeros past it.
  EXPECT_EQ(sdd1_test_decompress(chip.get(), 0xfffffe, 64, out.data(), 64), 64u);
  // Block 4 begins exactly at the end of the 4 MiB ROM, so $F0 has no data behind it and the
  // result is 0 bytes.
  sdd1_write(chip.get(), 0x4807, 0x04);
  EXPECT_EQ(sdd1_test_decompress(chip.get(), 0xf00000, 64, out.data(), 64), 0u) << "unmapped";
}

// ---------------------------------------------------------------------------
// State block
// ---------------------------------------------------------------------------

Bytes SaveBlock(Sdd1 *s) {
  Bytes b(kSdd1BlockSize);
  RtlStateStream st;
  RtlStateStreamInitMemory(&st, b.data(), b.size(), true);
  sdd1_saveload(s, &st);
  EXPECT_EQ(st.pos, (uint64_t)kSdd1BlockSize);
  return b;
}

bool LoadBlock(Sdd1 *s, const Bytes &b) {
  RtlStateStream st;
  RtlStateStreamInitMemory(&st, const_cast<uint8_t *>(b.data()), b.size(), false);
  sdd1_saveload(s, &st);
  return !st.failed;
}

// Saves with 300 of 1000 bytes taken. A new chip must save the same block again after loading it,
// and the old chip must continue at byte 300.
TEST_F(Sdd1Chip, StateBlockInTheMiddleOfATransfer) {
  sdd1_write(chip.get(), 0x4806, 0x05);
  Enable(0x81);
  sdd1_dma_init(chip.get(), 7, 0xc10000, 1000);
  const Bytes want = Expected(1000);
  for (int i = 0; i < 300; i++) ASSERT_EQ(sdd1_dma_get_byte(chip.get(), 7), want[i]);
  const Bytes block = SaveBlock(chip.get());
  Sdd1Ptr fresh{sdd1_create(rom.data(), (uint32_t)rom.size())};
  ASSERT_TRUE(LoadBlock(fresh.get(), block));
  EXPECT_EQ(SaveBlock(fresh.get()), block);
  EXPECT_TRUE(sdd1_dma_active(fresh.get(), 7));
  // The running chip goes on from its buffer after loading its own block.
  ASSERT_TRUE(LoadBlock(chip.get(), block));
  for (int i = 300; i < 1000; i++) ASSERT_EQ(sdd1_dma_get_byte(chip.get(), 7), want[i]) << i;
  EXPECT_FALSE(sdd1_dma_active(chip.get(), 7));
}

TEST_F(Sdd1Chip, StateBlockFromOutsideIsMaskedOrRefused) {
  Bytes block = SaveBlock(chip.get());
  // Offsets 2, 6, 7 and 15 are fixed places in the block. Loading keeps bit 7 and the low four
  // bits of $4804, so 0xff becomes 0x8f, and cuts the source to 24 bits.
  block[2] = 0xff;                                        // $4804
  block[6] = 1;                                           // channel 0 armed
  rtl_put_le32(block.data() + 7, 0xffc00000);             // source
  rtl_put_le32(block.data() + 15, 4);                     // four bytes to go
  ASSERT_TRUE(LoadBlock(chip.get(), block));
  EXPECT_EQ(sdd1_read(chip.get(), 0x4804), 0x8f);
  EXPECT_EQ(sdd1_dma_src_addr(chip.get(), 0), 0xc00000u);
  for (int i = 0; i < 4; i++) sdd1_dma_get_byte(chip.get(), 0);
  EXPECT_FALSE(sdd1_dma_active(chip.get(), 0));

  const Bytes good = SaveBlock(chip.get());
  Bytes bad = good;
  // Channel records are 14 bytes long and start at offset 6, with the remaining count 9 bytes in.
  // 65537 is one more than the largest transfer, so the whole load fails, and like the 50-byte
  // block below it must leave the chip unchanged.
  rtl_put_le32(bad.data() + 6 + 14 * 3 + 9, 65537);  // channel 3: more than a DMA can move
  EXPECT_FALSE(LoadBlock(chip.get(), bad));
  EXPECT_EQ(SaveBlock(chip.get()), good);
  EXPECT_FALSE(LoadBlock(chip.get(), Bytes(good.begin(), good.begin() + 50)));
  EXPECT_EQ(SaveBlock(chip.get()), good);
}

}  // namespace
