// IPS and BPS patches: format choice, what each record and action does,
// every refusal with its status, and mutated patches under the sanitizers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/rom_patch.h"
#include "support/patch_builder.h"

namespace {

using namespace patch_builder;

// 16,777,216 bytes, the limit Apply uses unless a case gives its own. A two-byte IPS record at
// 0xFFFFFF ends at 16,777,217, one byte above it.
constexpr size_t k16MiB = 16u << 20;

// The values wrap at 256 (index 51 gives 0), but 5 is odd, so all 64 bytes differ and a copy taken
// from the wrong offset cannot match by chance.
Bytes Source() {
  Bytes s(64);
  for (size_t i = 0; i < s.size(); i++) s[i] = (uint8_t)(i * 5 + 1);
  return s;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes &p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// There is no bounds check: from + n must not exceed b.size(). An n of 0 gives an empty result.
Bytes Slice(const Bytes &b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }

// The image stays empty for every status but kRomPatchOk.
struct Applied {
  int status;
  Bytes image;
};

// Applies with the patch in a buffer of exactly its size (so that a read
// past it is caught by the sanitizers).
Applied Apply(const Bytes &source, const Bytes &patch, size_t limit = k16MiB) {
  // An empty patch still gets a one-byte buffer, and the memcpy is skipped for it because data()
  // of an empty vector may be null.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[patch.size() ? patch.size() : 1]);
  if (!patch.empty()) memcpy(exact.get(), patch.data(), patch.size());
  // Both out cells start with junk, so the checks in the failure branch pass only if the call
  // itself cleared them. The pointer value 1 is never dereferenced.
  uint8_t *out = reinterpret_cast<uint8_t *>(1);
  size_t out_size = 99;
  Applied a;
  a.status = snes_rom_patch_apply(source.data(), source.size(), exact.get(), patch.size(), limit, &out, &out_size);
  if (a.status == kRomPatchOk) {
    // On success the caller owns the buffer and releases it with free, so the bytes are copied out
    // first.
    a.image.assign(out, out + out_size);
    free(out);
  } else {
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(out_size, 0u);
  }
  return a;
}

// Header target size (with actions meant to fail when invalid is set).
BpsOptions Sized(int64_t target_size, bool invalid = false) {
  BpsOptions o;
  o.target_size = target_size;
  o.invalid_actions = invalid;
  return o;
}
BpsOptions WrongTargetCrc() {
  BpsOptions o;
  o.wrong_target_crc = true;
  return o;
}
BpsOptions WithMetadata(const std::string &text) {
  BpsOptions o;
  o.metadata = Text(text);
  return o;
}

// Works on its own copy, so the caller's patch stays valid for later cases; the XOR changes
// exactly one bit.
Bytes Flip(Bytes b, size_t at) {
  b[at] ^= 0x40;
  return b;
}

TEST(RomPatch, EachCaseGivesItsStatusAndImage) {
  const Bytes src = Source();
  // Same length as src with one bit changed, so the refusal with status 2 has to come from the
  // contents, not the size.
  Bytes other = src;
  other[0] ^= 1;
  // Builds 14 bytes: source 0 to 7, the two literal bytes, then source 20 to 23.
  const Bytes bps = Bps(src, {SourceRead(8), TargetRead(Text("hi")), SourceCopy(4, 20)});
  // The single one-byte action could never fill this target. Short output gives status 1, so the
  // expected 4 shows that the size is judged before the actions.
  const Bytes big_target = Bps(src, {SourceRead(1)}, Sized((int64_t)k16MiB + 1, true));
  const uint64_t k2p62 = 1ull << 62;

  // Rows are positional, so the field order matters, and a row that leaves out limit gets 16 MiB.
  // For the row at $454F46, those three offset bytes spell "EOF"; the record's size and data then
  // follow as more than the three bytes a truncation length may take.
  const struct Case {
    const char *what;
    Bytes source;
    Bytes patch;
    int status;
    Bytes image;  // when status is 0
    size_t limit = k16MiB;
  } kCases[] = {
      // IPS
      {"PATCH then EOF returns a copy", src, Ips({}), 0, src},
      {"records overwrite in place, data and run", src, Ips({{2, {9, 8}}, {10, {}, 3, 0x77}}), 0,
       Concat({Slice(src, 0, 2), {9, 8}, Slice(src, 4, 6), {0x77, 0x77, 0x77}, Slice(src, 13, 51)})},
      {"a record past the end extends with a zero gap", src, Ips({{70, {0xAA, 0xBB}}}), 0,
       Concat({src, Bytes(6, 0), {0xAA, 0xBB}})},
      {"a run past the end extends too", src, Ips({{64, {}, 2, 0x5A}}), 0, Concat({src, {0x5A, 0x5A}})},
      {"a truncation length shorter than the image cuts it", src, Ips({}, 10), 0, Slice(src, 0, 10)},
      {"a larger truncation length changes nothing", src, Ips({{64, {1}}}, 100), 0, Concat({src, {1}})},
      {"a run length of 0 is malformed", src, Ips({{0, {}, 0, 0x11}}), 1, {}},
      {"no EOF", src, Concat({Text("PATCH"), {0, 0, 1, 0, 1, 5}}), 1, {}},
      {"a record header cut short", src, Concat({Text("PATCH"), {0, 0, 1, 0}}), 1, {}},
      {"record data cut short", src, Concat({Text("PATCH"), {0, 0, 1, 0, 4, 1, 2}, Text("EOF")}), 1, {}},
      {"two bytes after EOF", src, Concat({Ips({}), {1, 2}}), 1, {}},
      {"a record at $454F46 reads as EOF", src, Ips({{0x454F46, {1}}}), 1, {}},
      {"a result above 16 MiB", src, Ips({{0xFFFFFF, {1, 2}}}), 4, {}},
      {"a limit below the source", src, Ips({}), 4, {}, 63},
      {"a limit of 0", src, Ips({}), 1, {}, 0},
      {"shorter than 8 bytes", src, Text("PATCHEO"), 1, {}},
      {"neither format", src, Text("PITCH...EOF"), 1, {}},
      // BPS
      {"BPS reads, copies and checks its CRCs", src, bps, 0,
       Concat({Slice(src, 0, 8), Text("hi"), Slice(src, 20, 4)})},
      {"a BPS patch with a flipped byte fails its patch CRC", src, Flip(bps, 9), 1, {}},
      {"a BPS patch applied to another source", other, bps, 2, {}},
      {"a target copy one byte back repeats the last byte", src,
       Bps(src, {TargetRead(Text("ab")), TargetCopy(5, 1)}), 0, Text("abbbbbb")},
      {"the target fails its own CRC", src, Bps(src, {SourceRead(4)}, WrongTargetCrc()), 3, {}},
      {"a target size above 16 MiB", src, big_target, 4, {}},
      {"output short of the target size", src, Bps(src, {SourceRead(4)}, Sized(5)), 1, {}},
      {"an action past the target size", src, Bps(src, {SourceRead(4)}, Sized(3)), 1, {}},
      {"a source read past the source", src,
       Bps(src, {SourceRead(65)}, Sized(65, true)), 1, {}},
      {"a source copy before the source", src,
       Bps(src, {SourceCopy(1, -1)}, Sized(1, true)), 1, {}},
      {"a target copy at the output position", src,
       Bps(src, {TargetRead(Text("ab")), TargetCopy(1, 2)}, Sized(3, true)),
       1, {}},
      {"metadata is skipped", src, Bps(src, {SourceRead(3)}, WithMetadata("<xml/>")), 0, Slice(src, 0, 3)},
      // Numbers near 2^63: no sum may wrap.
      {"an action length of 2^62", src,
       Bps(src, {SourceRead(k2p62)}, Sized(8, true)), 1, {}},
      {"a source copy delta of 2^62", src,
       Bps(src, {SourceCopy(1, (int64_t)k2p62)}, Sized(1, true)), 1, {}},
      {"a target copy delta of -2^62", src,
       Bps(src, {SourceRead(2), TargetCopy(1, -(int64_t)k2p62)}, Sized(3, true)),
       1, {}},
      {"a metadata length of 2^63", src, [] {
         // The three numbers are the source size, the target size and the metadata length. The
         // twelve zero bytes leave room for the three closing CRCs, and resealing makes the patch
         // CRC match, so the length itself has to be refused.
         Bytes b = Text("BPS1");
         BpsNumber(b, 64);
         BpsNumber(b, 1);
         BpsNumber(b, 1ull << 63);
         b.insert(b.end(), 12, 0);
         BpsReseal(b);
         return b;
       }(), 1, {}},
      {"a number of ten bytes", src, [] {
         // A BPS number ends at a byte with its top bit set. 0x01 leaves that bit clear, so ten of
         // them carry 70 bits without an end, more than 64 bits can hold.
         Bytes b = Concat({Text("BPS1"), Bytes(10, 0x01), Bytes(12, 0)});
         BpsReseal(b);
         return b;
       }(), 1, {}},
  };
  for (const Case &c : kCases) {
    Applied a = Apply(c.source, c.patch, c.limit);
    EXPECT_EQ(a.status, c.status) << c.what << ": " << snes_rom_patch_status_text(a.status);
    // Refused cases have no image to compare; Apply has already checked their out cells.
    if (c.status == 0) {
      EXPECT_EQ(a.image, c.image) << c.what;
    }
  }
}

TEST(RomPatch, DetectionAndStatusTexts) {
  // Kind 1 is IPS, 2 is BPS and 0 neither. The pairs sit on either side of the minimum lengths: 8
  // bytes for "PATCH" plus "EOF", 16 for "BPS1" plus three four-byte CRCs.
  const struct {
    Bytes patch;
    int kind;
  } kDetect[] = {
      {Text("PATCHEOF"), 1}, {Text("PATCHEO"), 0},       {Concat({Text("BPS1"), Bytes(12)}), 2},
      {Concat({Text("BPS1"), Bytes(11)}), 0}, {Text("UPS1xxxxxxxxxxxxxxxx"), 0},
  };
  for (const auto &d : kDetect)
    EXPECT_EQ(snes_rom_patch_detect(d.patch.data(), d.patch.size()), d.kind)
        << std::string(d.patch.begin(), d.patch.end());

  // Indexed by status, 0 to 5. The last entry is the fallback text, expected for 6 and for -1
  // alike.
  const char *const kTexts[] = {"ok",
                                "patch is not a valid IPS or BPS file",
                                "patch was made for a different source ROM",
                                "patched result failed its own checksum",
                                "patched result exceeds the size limit",
                                "out of memory",
                                "unknown patch error"};
  for (int s = 0; s <= 6; s++) EXPECT_STREQ(snes_rom_patch_status_text(s), kTexts[s]);
  EXPECT_STREQ(snes_rom_patch_status_text(-1), "unknown patch error");

  // Null pointers are refused with both out cells cleared.
  Bytes src = Source(), patch = Ips({});
  uint8_t *out = reinterpret_cast<uint8_t *>(1);
  size_t size = 5;
  EXPECT_EQ(snes_rom_patch_apply(nullptr, 1, patch.data(), patch.size(), k16MiB, &out, &size), 1);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(size, 0u);
  // A length of 8 meets the minimum patch size, so the null pointer is the only thing wrong with
  // this call.
  EXPECT_EQ(snes_rom_patch_apply(src.data(), src.size(), nullptr, 8, k16MiB, &out, &size), 1);
  EXPECT_EQ(snes_rom_patch_apply(src.data(), src.size(), patch.data(), patch.size(), k16MiB, nullptr, &size), 1);
  EXPECT_EQ(snes_rom_patch_apply(src.data(), src.size(), patch.data(), patch.size(), k16MiB, &out, nullptr), 1);
}

// Every byte of a valid patch flipped, and every truncation: a status from
// the table, never a read outside the patch or a leak (the sanitizer build
// runs this), and an image within the limit.
TEST(RomPatch, MutatedValidPatchesFailCleanly) {
  const Bytes src = Source();
  // The IPS patch grows the image to 501 bytes, then cuts it to 400. The BPS patch yields 8 + 5 +
  // 6 + 40 + 3 = 62 bytes; its 40-byte target copy starts at 3 with only 19 written, so it reads
  // its own output. The last source copy moves back 20 from 36, to offset 16.
  const Bytes patches[] = {
      Ips({{2, {9, 8, 7}}, {60, {}, 300, 0x77}, {500, {1}}}, 400),
      Bps(src, {SourceRead(8), TargetRead(Text("hello")), SourceCopy(6, 30), TargetCopy(40, 3), SourceCopy(3, -20)},
          WithMetadata("m")),
  };
  // Room for both valid results, yet low enough for damaged offsets to pass it: the first IPS
  // offset, 2, becomes 0x800002 when its top bit flips.
  const size_t limit = 4096;
  for (const Bytes &p : patches) {
    ASSERT_EQ(Apply(src, p, limit).status, 0);
    for (size_t at = 0; at < p.size(); at++) {
      // Lowest bit, top bit and all bits. In a BPS number the top bit marks the last byte, so
      // flipping it ends the number early or runs it into the next field.
      for (uint8_t mask : {0x01, 0x80, 0xff}) {
        Bytes m = p;
        m[at] ^= mask;
        if (m.size() > 12 && m[0] == 'B') BpsReseal(m);  // reach the actions past the patch CRC
        Applied a = Apply(src, m, limit);
        // Success is allowed too: IPS has no checksum, so a changed data byte still applies.
        ASSERT_TRUE(a.status >= 0 && a.status <= 5) << at;
        ASSERT_LE(a.image.size(), limit) << at;
      }
      // Keeps the first at bytes, from the empty patch up to one byte short. An IPS patch cut
      // right after EOF is still valid, just without its truncation, so only BPS cuts must give
      // status 1.
      Applied cut = Apply(src, Slice(p, 0, at), limit);
      ASSERT_TRUE(cut.status >= 0 && cut.status <= 5) << "cut at " << at;
      if (p[0] == 'B') {
        ASSERT_EQ(cut.status, 1) << "a cut BPS patch fails its CRC, cut at " << at;
      }
    }
  }
}

}  // namespace
