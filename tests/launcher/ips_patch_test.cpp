// The launcher's patch tool over hand-written IPS, IPS32 and BPS patches.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/crc32.h"
#include "launcher/ips_patch.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Takes ints so that expressions such as 0x80 | target_size need no cast in the tables; the low 8
// bits of each are kept.
Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back((uint8_t)x);
  return b;
}
// A literal passed here ends at its first zero byte, so patch fields containing zeros have to go
// through B().
Bytes T(const std::string &s) { return Bytes(s.begin(), s.end()); }
// The left side is taken by value, so chains of + extend a copy and leave shared constants such as
// kAbcd unchanged.
Bytes operator+(Bytes a, const Bytes &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Low byte first: 0x04030201 is appended as 01 02 03 04.
void Le32(Bytes &b, uint32_t v) {
  for (int i = 0; i < 4; i++) b.push_back((uint8_t)(v >> (8 * i)));
}

// A hand-written BPS body ("BPS1" through the last action) with its footer:
// the CRC-32s of the source and of the target it is meant to make, then of
// the patch so far.
Bytes Seal(Bytes body, const Bytes &source, const Bytes &target) {
  // The order matters: the third checksum also covers the two just appended. Since source and
  // target are passed apart from the body, a case can seal a false target and still carry a valid
  // patch checksum, so that the refusal comes from the check it is meant for.
  Le32(body, crc32_compute(source.data(), source.size()));
  Le32(body, crc32_compute(target.data(), target.size()));
  Le32(body, crc32_compute(body.data(), body.size()));
  return body;
}

const Bytes kAbcd = T("ABCD");

// result is compared only when ok is true; refused cases leave it empty.
struct Case {
  const char *name;
  Bytes source;
  Bytes patch;
  bool ok;
  Bytes result;
};

// In the IPS rows the numbers are big-endian: a 3-byte offset, then a 2-byte size. 0 0 6, 0 2
// writes XY at offset 6, two bytes past the end of ABCD, which gives ABCD 00 00 XY. A size of 0
// marks a run, followed by a 2-byte count and the fill byte: offset 2, count 3, 'q' turns ABCD
// into ABqqq. IPS32 differs in its 4-byte offset and in its EEOF end mark.
std::vector<Case> Cases() {
  const Bytes empty;
  // BPS header for "ABCD": source size 4, then the target size and no metadata.
  auto bps = [](int target_size) { return T("BPS1") + B({0x84, 0x80 | target_size, 0x80}); };
  // In the BPS rows a set high bit ends a number, so 0x8C is 12. An action's low two bits choose
  // its kind and the rest is its length less one: 12 reads 4 source bytes, 0x85 takes 2 bytes from
  // the patch, 0x86 copies 2 from the source and 0x8B copies 3 from the output. A copy's offset
  // keeps its sign in the lowest bit and moves on from where the last such copy ended: 0x84 is +2
  // and copies CD, leaving the position at 4; 0x89 is -4, back to 0, and copies AB.
  return {
      // IPS
      {"ips record past the end zero-fills the gap", kAbcd, T("PATCH") + B({0, 0, 6, 0, 2}) + T("XYEOF"), true,
       T("ABCD") + B({0, 0}) + T("XY")},
      {"ips record inside the source", kAbcd, T("PATCH") + B({0, 0, 1, 0, 2}) + T("xyEOF"), true, T("AxyD")},
      {"ips run record", kAbcd, T("PATCH") + B({0, 0, 2, 0, 0, 0, 3, 'q'}) + T("EOF"), true, T("ABqqq")},
      {"ips PATCH EOF copies the source", kAbcd, T("PATCHEOF"), true, kAbcd},
      {"ips PATCH EOF over an empty source", empty, T("PATCHEOF"), true, empty},
      {"ips complete last record without EOF", kAbcd, T("PATCH") + B({0, 0, 1, 0, 1}) + T("Z"), true, T("AZCD")},
      {"ips bytes after EOF are ignored", kAbcd, T("PATCHEOF") + B({0, 0, 2}), true, kAbcd},
      {"ips data past the patch end", kAbcd, T("PATCH") + B({0, 0, 1, 0, 5}) + T("Z"), false, {}},
      {"ips run without its fill byte", kAbcd, T("PATCH") + B({0, 0, 1, 0, 0, 0, 3}), false, {}},
      {"ips record without its size", kAbcd, T("PATCH") + B({0, 0, 1, 0}), false, {}},
      {"ips too short", kAbcd, T("PATCHEO"), false, {}},
      {"unknown magic", kAbcd, T("PATCX") + T("EOF"), false, {}},
      // IPS32
      {"ips32 record past the end zero-fills the gap", kAbcd, T("IPS32") + B({0, 0, 0, 6, 0, 2}) + T("XYEEOF"), true,
       T("ABCD") + B({0, 0}) + T("XY")},
      {"ips32 IPS32 EEOF copies the source", kAbcd, T("IPS32EEOF"), true, kAbcd},
      {"ips32 IPS32 EEOF over an empty source", empty, T("IPS32EEOF"), true, empty},
      {"ips32 complete last record without EEOF", kAbcd, T("IPS32") + B({0, 0, 0, 1, 0, 1}) + T("Z"), true,
       T("AZCD")},
      {"ips32 run record", kAbcd, T("IPS32") + B({0, 0, 0, 2, 0, 0, 0, 3, 'q'}) + T("EEOF"), true, T("ABqqq")},
      {"ips32 too short", kAbcd, T("IPS32EEO"), false, {}},
      {"ips32 offset beyond the output cap", kAbcd, T("IPS32") + B({0x04, 0, 0, 0, 0, 1}) + T("ZEEOF"), false, {}},
      {"ips32 run beyond the output cap", kAbcd, T("IPS32") + B({0x03, 0xFF, 0xFF, 0xFF, 0, 0, 0, 2, 7}), false, {}},
      // BPS
      {"bps source read then target read", kAbcd, Seal(bps(6) + B({0x8C, 0x85}) + T("xy"), kAbcd, T("ABCDxy")), true,
       T("ABCDxy")},
      {"bps source copy forward and back", kAbcd,
       Seal(bps(4) + B({0x86, 0x84, 0x86, 0x89}), kAbcd, T("CDAB")), true, T("CDAB")},
      {"bps overlapping target copy", kAbcd, Seal(bps(4) + B({0x81}) + T("x") + B({0x8B, 0x80}), kAbcd, T("xxxx")),
       true, T("xxxx")},
      // Sealed for what reading unwritten (zeroed) bytes would make.
      {"bps target copy starting at the output position", kAbcd,
       Seal(bps(4) + B({0x81}) + T("x") + B({0x8B, 0x82}), kAbcd, T("x") + B({0, 0, 0})), false, {}},
      {"bps target copy before the start", kAbcd,
       Seal(bps(2) + B({0x81}) + T("x") + B({0x83, 0x83}), kAbcd, T("xx")), false, {}},
      {"bps source copy past the source", kAbcd, Seal(bps(2) + B({0x86, 0x86}), kAbcd, T("CD")), false, {}},
      {"bps source read past the source", kAbcd, Seal(bps(5) + B({0x90}), kAbcd, T("ABCD")), false, {}},
      {"bps action longer than the target", kAbcd, Seal(bps(2) + B({0x8C}), kAbcd, T("AB")), false, {}},
      {"bps target size 0 with no actions", kAbcd, Seal(bps(0), kAbcd, empty), true, empty},
      {"bps target size 0 with an action", kAbcd, Seal(bps(0) + B({0x80}), kAbcd, empty), false, {}},
      {"bps target size 0 with a wrong target crc", kAbcd, Seal(bps(0), kAbcd, T("x")), false, {}},
      {"bps unused bytes before the footer", kAbcd, Seal(bps(4) + B({0x8C, 0x80}), kAbcd, kAbcd), false, {}},
      {"bps wrong target crc", kAbcd, Seal(bps(4) + B({0x8C}), kAbcd, T("ABCE")), false, {}},
      {"bps header source size differs", kAbcd,
       Seal(T("BPS1") + B({0x83, 0x81, 0x80, 0x80}) + T("x"), kAbcd, T("x")), false, {}},
      {"bps metadata is skipped", kAbcd, Seal(T("BPS1") + B({0x84, 0x81, 0x83}) + T("m=1") + B({0x81}) + T("Q"), kAbcd, T("Q")),
       true, T("Q")},
      {"bps metadata past the footer", kAbcd, Seal(T("BPS1") + B({0x84, 0x81, 0xC0, 0x81}) + T("Q"), kAbcd, T("Q")), false, {}},
      // 0 0 0 0 0x81 is 538,984,576: above the cap, refused before allocation.
      {"bps target size above the cap", kAbcd,
       Seal(T("BPS1") + B({0x84, 0, 0, 0, 0, 0x81, 0x80, 0x80}), kAbcd, empty), false, {}},
      {"bps 11-byte number", kAbcd,
       Seal(T("BPS1") + B({0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0x80}), kAbcd, empty), false, {}},
      {"bps 10th byte other than 0x80", kAbcd,
       Seal(T("BPS1") + B({0x84, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0x80}), kAbcd, empty), false, {}},
  };
}

TEST(IpsPatch, AppliesHandWrittenPatches) {
  for (const Case &c : Cases()) {
    SCOPED_TRACE(c.name);
    // Values no call would return, so that a refusal has to write null and 0 itself rather than
    // leave the outputs as they were.
    uint8_t *out = reinterpret_cast<uint8_t *>(1);
    size_t out_size = 99;
    // An empty source is passed as null with size 0, which must be accepted; null with a size
    // above 0 is refused in a later test.
    const uint8_t *src = c.source.empty() ? nullptr : c.source.data();
    const int ok = rom_patch_apply(src, c.source.size(), c.patch.data(), c.patch.size(), &out, &out_size);
    // Has to be an ASSERT: after a wrong success or failure, out must not be read or freed below.
    ASSERT_EQ(ok, c.ok ? 1 : 0);
    if (!ok) {
      EXPECT_EQ(out, nullptr);
      EXPECT_EQ(out_size, 0u);
      continue;
    }
    // Also holds for an empty result: success with size 0 still returns a buffer.
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(Bytes(out, out + out_size), c.result);
    // The buffer belongs to the caller and is released with free().
    free(out);
  }
}

TEST(IpsPatch, BpsChecksTheSourceBeforeAnyAction) {
  // Only target reads: any 4-byte source would do, but the footer names ABCD.
  const Bytes patch = Seal(T("BPS1") + B({0x84, 0x82, 0x80, 0x85}) + T("xy"), kAbcd, T("xy"));
  uint8_t *out = nullptr;
  size_t out_size = 0;
  ASSERT_EQ(bps_apply(kAbcd.data(), 4, patch.data(), patch.size(), &out, &out_size), 1);
  free(out);
  // Same length as ABCD, and the patch's one action reads no source byte, so the output would come
  // out right. Only the source checksum in the footer can refuse it.
  const Bytes other = T("WXYZ");
  EXPECT_EQ(bps_apply(other.data(), 4, patch.data(), patch.size(), &out, &out_size), 0);
  // out still held the address freed above, so null here shows that the refusal cleared it.
  EXPECT_EQ(out, nullptr);
}

TEST(IpsPatch, ReadsBpsNumbers) {
  struct {
    // Each byte adds its low 7 bits at 128 times the weight of the byte before, and each byte that
    // does not end the number adds one more of the next weight. So 00 80 is 0 + 128 + 0 = 128, 7F
    // 80 is 127 + 128 + 0 = 255, and 00 81 is 0 + 128 + 128 = 256. No value has two spellings.
    Bytes bytes;
    int ok;
    uint64_t value;
    size_t length;
  } cases[] = {
      {B({0x80}), 1, 0, 1},
      {B({0xFF}), 1, 127, 1},
      {B({0x00, 0x80}), 1, 128, 2},
      {B({0x7F, 0x80}), 1, 255, 2},
      {B({0x00, 0x81}), 1, 256, 2},
      {B({0, 0, 0, 0, 0x81}), 1, 538984576, 5},
      // Ten bytes, the last 0x80: 128 + 128^2 + ... + 128^9.
      {B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}), 1, 0x8102040810204080ull, 10},
      {B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81}), 0, 0, 0},
      {B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}), 0, 0, 0},
      // Nine 0x7F bytes already pass 2^63 before the last weight: overflow.
      {B({0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x7F, 0x80}), 0, 0, 0},
      {B({0x00, 0x00}), 0, 0, 0},  // runs past the end
      {Bytes(), 0, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    size_t pos = 0;
    uint64_t value = 0;
    ASSERT_EQ(bps_read_number(c.bytes.data(), c.bytes.size(), &pos, &value), c.ok);
    // A refused number has length 0 in the table: the position must not move, even when bytes were
    // read before the failure.
    EXPECT_EQ(pos, c.length);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(IpsPatch, DetectsFormatsAndRefusesBadArguments) {
  EXPECT_EQ(ips_detect_format(nullptr, 8), 0);
  // BPS needs all 4 bytes of its magic and the two IPS forms need 5, so one byte less is reported
  // as 0, unknown.
  EXPECT_EQ(ips_detect_format(reinterpret_cast<const uint8_t *>("BPS"), 3), 0);
  EXPECT_EQ(ips_detect_format(reinterpret_cast<const uint8_t *>("BPS1"), 4), 3);
  EXPECT_EQ(ips_detect_format(reinterpret_cast<const uint8_t *>("PATC"), 4), 0);
  EXPECT_EQ(ips_detect_format(reinterpret_cast<const uint8_t *>("PATCH"), 5), 1);
  EXPECT_EQ(ips_detect_format(reinterpret_cast<const uint8_t *>("IPS32"), 5), 2);
  EXPECT_EQ(ips_detect_format(reinterpret_cast<const uint8_t *>("UPS1xx"), 6), 0);

  // A complete patch that would apply to ABCD, so each refusal in the next four calls comes from
  // its one null argument.
  const Bytes ips = T("PATCHEOF");
  uint8_t *out = nullptr;
  size_t size = 0;
  EXPECT_EQ(ips_apply(nullptr, 4, ips.data(), ips.size(), &out, &size), 0);
  EXPECT_EQ(ips_apply(kAbcd.data(), 4, nullptr, 8, &out, &size), 0);
  EXPECT_EQ(ips_apply(kAbcd.data(), 4, ips.data(), ips.size(), nullptr, &size), 0);
  EXPECT_EQ(ips_apply(kAbcd.data(), 4, ips.data(), ips.size(), &out, nullptr), 0);
  // The BPS applier does not read IPS, nor the IPS applier BPS.
  const Bytes bps = Seal(T("BPS1") + B({0x84, 0x80, 0x80}), kAbcd, Bytes());
  EXPECT_EQ(ips_apply(kAbcd.data(), 4, bps.data(), bps.size(), &out, &size), 0);
  EXPECT_EQ(bps_apply(kAbcd.data(), 4, ips.data(), ips.size(), &out, &size), 0);
  // Without its last byte the footer is read one byte too early, so the stored patch checksum no
  // longer fits.
  EXPECT_EQ(bps_apply(kAbcd.data(), 4, bps.data(), bps.size() - 1, &out, &size), 0);  // patch crc
  EXPECT_EQ(bps_apply(nullptr, 4, bps.data(), bps.size(), &out, &size), 0);
  // out began as null, and none of the refusals above may leave a buffer in it.
  EXPECT_EQ(out, nullptr);
}

TEST(IpsPatch, RefusesResultsOverTheCap) {
  uint8_t *out = nullptr;
  size_t size = 0;
  // An IPS32 run that ends exactly at the cap is accepted, one byte more is not.
  const Bytes at_cap = T("IPS32") + B({0x03, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1, 7}) + T("EEOF");
  // The offset 0x03FFFFFF plus a run of 1 ends at 0x04000000, which is 64 MiB, the cap itself.
  ASSERT_EQ(ips_apply(kAbcd.data(), 4, at_cap.data(), at_cap.size(), &out, &size), 1);
  EXPECT_EQ(size, kIpsPatchMaxOutput);
  EXPECT_EQ(out[size - 1], 7);
  // The source fills bytes 0 to 3 and the run only the last one; the first and last bytes of the
  // long gap between them must be zero.
  EXPECT_EQ(out[4], 0);
  EXPECT_EQ(out[size - 2], 0);
  free(out);
  // One byte at offset 0x04000000 would end at the cap plus 1.
  const Bytes over = T("IPS32") + B({0x04, 0x00, 0x00, 0x00, 0, 1}) + T("ZEEOF");
  EXPECT_EQ(ips_apply(kAbcd.data(), 4, over.data(), over.size(), &out, &size), 0);

  // BPS: one target byte 'x', then a target copy repeating it. Target sizes
  // 64 MiB (0 7F 7E 9E) and 64 MiB + 1 (01 7F 7E 9E); copy lengths
  // 64 MiB - 1 (7B 7E 7E FE) and 64 MiB (7F 7E 7E FE).
  struct {
    // Already encoded as BPS numbers. 00 7F 7E 9E adds up as 0 + 128 + 127 * 128 = 16,384, then +
    // 16,384 + 126 * 16,384 = 2,097,152, then + 2,097,152 + 30 * 2,097,152 = 67,108,864. The copy
    // number also holds the action: (length - 1) * 4 + 3.
    Bytes target_size, copy;
    size_t length;
    int ok;
  } cases[] = {
      {B({0x00, 0x7F, 0x7E, 0x9E}), B({0x7B, 0x7E, 0x7E, 0xFE}), kIpsPatchMaxOutput, 1},
      {B({0x01, 0x7F, 0x7E, 0x9E}), B({0x7F, 0x7E, 0x7E, 0xFE}), kIpsPatchMaxOutput + 1, 0},
  };
  for (const auto &c : cases) {
    // The real target is built even for the refused size, so that its checksums are right and only
    // the cap can be the reason.
    const Bytes target(c.length, 'x');
    // After the target size, 0x80 is the empty metadata and 0x81 the read of one byte, 'x'. The
    // final 0x80 is the copy's offset 0, so the copy starts at that 'x' and keeps reading bytes it
    // has just written. Read and copy together make 1 + (64 MiB - 1) bytes in the first case.
    const Bytes patch =
        Seal(T("BPS1") + B({0x84}) + c.target_size + B({0x80, 0x81}) + T("x") + c.copy + B({0x80}), kAbcd, target);
    ASSERT_EQ(bps_apply(kAbcd.data(), 4, patch.data(), patch.size(), &out, &size), c.ok);
    if (c.ok) {
      EXPECT_EQ(size, c.length);
      EXPECT_EQ(Bytes(out, out + size), target);
      free(out);
    }
  }
}

}  // namespace
