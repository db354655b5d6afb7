// State stream: memory, counting and file kinds; peek; sticky failure.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "runtime/common_rtl.h"
#include "runtime/state_stream.h"

namespace {

// Drives the rtl_sl_* helpers against streams that each test builds itself, then checks position,
// failure flag and bytes. The same helper calls serve both directions: the saving argument given
// at init decides whether a field is written from the variable or read into it. Fields lie back to
// back with no tags, so a round trip must load them in the order they were saved.
TEST(StateStream, MemoryCountingAndFailure) {
  uint8_t buf[100] = {};
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, buf, sizeof(buf), false);
  s.pos = 40;
  EXPECT_EQ(RtlStateBytesRemaining(&s), 60);
  uint8_t peek[4];
  // The offset counts from pos: 40 + 56 + 4 ends exactly at byte 100, so one offset further must
  // be refused.
  EXPECT_TRUE(s.peek(&s, 56, peek, 4));
  EXPECT_FALSE(s.peek(&s, 57, peek, 4)) << "peek past the end";
  uint8_t big[61];
  rtl_sl_bytes(&s, big, sizeof(big));
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(s.pos, 40u) << "a failed transfer moves nothing";
  // One byte would still fit at position 40, so only the failure flag can hold it back.
  rtl_sl_bytes(&s, big, 1);
  EXPECT_EQ(s.pos, 40u) << "failure is sticky";
  EXPECT_EQ(RtlStateBytesRemaining(&s), -1);

  RtlStateStream count;
  // Saving with no buffer only measures: 4 bytes for the u32 plus 100 reserved give pos 104.
  RtlStateStreamInitMemory(&count, nullptr, 0, true);
  EXPECT_EQ(count.peek, nullptr) << "saving streams offer no peek";
  uint32_t v = 7;
  rtl_sl_u32(&count, &v);
  rtl_sl_zero(&count, 100);
  EXPECT_EQ(count.pos, 104u);
  EXPECT_FALSE(count.failed);
  EXPECT_EQ(RtlStateBytesRemaining(&count), -1) << "saving stream";

  RtlStateStream load_nobuf;
  RtlStateStreamInitMemory(&load_nobuf, nullptr, 0, false);
  rtl_sl_u32(&load_nobuf, &v);
  EXPECT_TRUE(load_nobuf.failed);
  EXPECT_EQ(v, 7u);

  RtlStateStreamFail(nullptr);
  // Skipping init leaves the kind zero, which the fail call does not recognise.
  RtlStateStream other = {};
  RtlStateStreamFail(&other);
  EXPECT_FALSE(other.failed) << "unknown kinds are ignored";
  EXPECT_EQ(RtlStateBytesRemaining(&other), -1);
}

// Reserved zeros in a memory stream: written over whatever the buffer held,
// skipped on load without touching anything, refused past the end.
TEST(StateStream, ReservedZerosOfAMemoryStream) {
  struct Case {
    const char *name;
    bool saving, compact;
    size_t before, zeros;  // bytes at the start, then the reserved run
    bool fails;
    size_t moved;  // bytes the run takes in the stream
  } const cases[] = {
      {"saving writes zeros", true, false, 3, 40, false, 40},
      {"saving the whole rest", true, false, 0, 64, false, 64},
      {"saving past the end", true, false, 30, 35, true, 0},
      {"loading skips", false, false, 3, 40, false, 40},
      {"loading past the end", false, false, 30, 35, true, 0},
      {"a compact image leaves them out", true, true, 30, 35, false, 0},
      {"and reads none back", false, true, 3, 40, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t buf[64];
    // A nonzero filler tells untouched bytes from written zeros.
    memset(buf, 0xAA, sizeof(buf));
    RtlStateStream s;
    RtlStateStreamInitMemory(&s, buf, sizeof(buf), c.saving);
    s.compact = c.compact;
    s.pos = c.before;
    rtl_sl_zero(&s, c.zeros);
    EXPECT_EQ(s.failed != 0, c.fails);
    EXPECT_EQ(s.pos, c.before + c.moved);
    for (size_t i = 0; i < sizeof(buf); i++) {
      // For before 3 and moved 40, bytes 3 to 42 are zero; moved 0 makes the range empty.
      const bool zeroed = c.saving && i >= c.before && i < c.before + c.moved;
      ASSERT_EQ(buf[i], zeroed ? 0 : 0xAA) << "byte " << i;
    }
    if (!c.fails && !c.saving) {
      uint8_t next = 0;
      rtl_sl_u8(&s, &next);
      EXPECT_EQ(next, 0xAA) << "the field after the run";
    }
  }
}

TEST(StateStream, FieldsAreLittleEndianAndFlagsNormalised) {
  uint8_t buf[32] = {};
  RtlStateStream out;
  RtlStateStreamInitMemory(&out, buf, sizeof(buf), true);
  uint16_t a = 0x1234;
  uint32_t b = 0xdeadbeef;
  uint64_t c = 0x0102030405060708ull;
  double d = 2.5;
  uint8_t flag = 7;
  rtl_sl_u16(&out, &a);
  rtl_sl_u32(&out, &b);
  rtl_sl_u64(&out, &c);
  rtl_sl_f64(&out, &d);
  rtl_sl_flag(&out, &flag);
  // Covers the integers only (2 + 4 + 8 = 14 bytes); the double fills 14 to 21, which puts the
  // flag at 22.
  const uint8_t expect[] = {0x34, 0x12, 0xef, 0xbe, 0xad, 0xde, 8, 7, 6, 5, 4, 3, 2, 1};
  EXPECT_EQ(memcmp(buf, expect, sizeof(expect)), 0);
  EXPECT_EQ(buf[22], 1) << "flags are written as 0 or 1";

  // A nonzero value other than 1 shows that loading normalises flags too.
  buf[22] = 0x80;
  RtlStateStream in;
  RtlStateStreamInitMemory(&in, buf, 23, false);
  uint16_t a2 = 0;
  uint32_t b2 = 0;
  uint64_t c2 = 0;
  double d2 = 0;
  uint8_t f2 = 0;
  rtl_sl_u16(&in, &a2);
  rtl_sl_u32(&in, &b2);
  rtl_sl_u64(&in, &c2);
  rtl_sl_f64(&in, &d2);
  rtl_sl_flag(&in, &f2);
  EXPECT_FALSE(in.failed);
  EXPECT_EQ(a2, a);
  EXPECT_EQ(b2, b);
  EXPECT_EQ(c2, c);
  EXPECT_EQ(d2, d);
  EXPECT_EQ(f2, 1);
}

TEST(StateStream, FileKindWithPeekAndShortRead) {
  FILE *f = tmpfile();
  ASSERT_NE(f, nullptr);
  RtlStateStream out;
  RtlStateStreamInitFile(&out, f, true);
  uint32_t v = 0x11223344;
  rtl_sl_u32(&out, &v);
  rtl_sl_zero(&out, 6);
  EXPECT_FALSE(out.failed);
  // Both streams share one FILE and its position, so loading must start from the beginning again.
  rewind(f);
  RtlStateStream in;
  RtlStateStreamInitFile(&in, f, false);
  EXPECT_EQ(RtlStateBytesRemaining(&in), 10);
  uint8_t peek[2];
  // The value is stored as 44 33 22 11, so offset 2 holds 0x22.
  EXPECT_TRUE(in.peek(&in, 2, peek, 2));
  EXPECT_EQ(peek[0], 0x22);
  uint32_t r = 0;
  rtl_sl_u32(&in, &r);
  EXPECT_EQ(r, v) << "peek does not consume";
  // Six of the ten bytes are left after the u32, one fewer than requested.
  uint8_t rest[7];
  rtl_sl_bytes(&in, rest, sizeof(rest));
  EXPECT_TRUE(in.failed) << "short read fails the stream";
  fclose(f);
}

}  // namespace
