// The change between two snapshot images: what it takes back, what it
// costs, and the malformed changes it refuses.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/snapshot_delta.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A linear congruential generator modulo 2^32. Bits 16 to 23 are used because the low bits of such
// a generator repeat after short periods. The same length and seed give the same bytes, so cases
// can be repeated.
Bytes Image(size_t n, uint32_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) {
    seed = seed * 1103515245u + 12345u;
    b[i] = (uint8_t)(seed >> 16);
  }
  return b;
}

// The first call has no buffer and returns the size needed; the second writes into exactly that
// much room and must report the same number.
Bytes Encode(const Bytes &older, const Bytes &newer) {
  size_t n = snapshot_delta_encode(older.data(), older.size(), newer.data(), newer.size(), nullptr, 0);
  Bytes out(n);
  EXPECT_EQ(snapshot_delta_encode(older.data(), older.size(), newer.data(), newer.size(), out.data(), out.size()), n);
  return out;
}

// The newer image turned back into the older one through the change.
Bytes Apply(const Bytes &newer, const Bytes &change, size_t capacity) {
  // Bytes past the newer image start as 0xEE and not zero, so an older image that is longer by
  // zeros comes out right only if the apply step writes them. The capacity must be at least
  // newer.size(), or the copy below would overrun.
  Bytes block(capacity, 0xEE);
  memcpy(block.data(), newer.data(), newer.size());
  size_t n = snapshot_delta_apply(block.data(), newer.size(), capacity, change.data(), change.size());
  // A refused change returns 0 and so gives an empty vector.
  block.resize(n);
  return block;
}

TEST(SnapshotDelta, TakesTheNewerImageBackToTheOlder) {
  const Bytes base = Image(5000, 1);
  struct Case {
    const char *name;
    std::function<void(Bytes &older, Bytes &newer)> make;
    size_t at_most;  // bytes of change at most
  } cases[] = {
      {"the same image", [](Bytes &, Bytes &) {}, 8},
      {"one byte at the start", [](Bytes &o, Bytes &) { o[0] ^= 1; }, 10},
      {"one byte at the end", [](Bytes &o, Bytes &) { o.back() ^= 0x80; }, 12},
      {"bytes of one word apart", [](Bytes &o, Bytes &) { o[1001] ^= 1, o[1006] ^= 2; }, 20},
      {"two stretches far apart", [](Bytes &o, Bytes &) { o[100] ^= 1, o[4000] ^= 1; }, 20},
      {"all different", [](Bytes &o, Bytes &) { o = Image(5000, 2); }, 5020},
      {"the older image longer", [](Bytes &o, Bytes &) { o.insert(o.end(), {0, 0, 7, 0, 0, 0, 0, 0, 0, 9}); }, 24},
      {"the older image longer by zeros", [](Bytes &o, Bytes &) { o.resize(o.size() + 300); }, 10},
      {"the older image shorter", [](Bytes &o, Bytes &) { o.resize(4093); }, 10},
      {"the newer image empty", [](Bytes &, Bytes &n) { n.clear(); }, 5020},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes older = base, newer = base;
    c.make(older, newer);
    const Bytes change = Encode(older, newer);
    EXPECT_LE(change.size(), c.at_most);
    EXPECT_EQ(snapshot_delta_older_len(change.data(), change.size()), older.size());
    // A capacity of 6,000 covers the longest older image here, 5,300 bytes.
    EXPECT_EQ(Apply(newer, change, 6000), older);
    EXPECT_EQ(snapshot_delta_encode(older.data(), older.size(), newer.data(), newer.size(), Bytes(1).data(), 1), 0u)
        << "no room";
  }
}

TEST(SnapshotDelta, RefusesWhatIsNotAChangeOrDoesNotFit) {
  const Bytes newer = Image(256, 3);
  Bytes older = newer;
  older[10] ^= 1;
  older[200] ^= 1;
  // Two single changed bytes give the change two separate runs. The edits below address encoded
  // bytes by position, so a new layout of the change would make them hit other fields.
  const Bytes good = Encode(older, newer);
  ASSERT_EQ(Apply(newer, good, 256), older);
  struct Case {
    const char *name;
    std::function<void(Bytes &)> spoil;
    size_t capacity;
  } cases[] = {
      {"wrong magic", [](Bytes &d) { d[0] ^= 0xff; }, 256},
      {"wrong form number", [](Bytes &d) { d[2] = 2; }, 256},
      {"cut inside a run", [](Bytes &d) { d.pop_back(); }, 256},
      {"cut after a count", [](Bytes &d) { d.resize(d.size() - 2); }, 256},
      {"a run past the image", [](Bytes &d) { d[5] = 0x7f; }, 256},
      {"a number that never ends", [](Bytes &d) { d.insert(d.end(), 11, 0xff); }, 256},
      {"an empty run", [](Bytes &d) { d.insert(d.end(), {0, 0}); }, 256},
      {"no room for the older image", [](Bytes &) {}, 255},
      {"a length of zero", [](Bytes &d) { d[3] = 0; }, 256},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Bytes d = good;
    c.spoil(d);
    // In the case with capacity 255 the buffer still has 256 bytes, so the copy below fits. The
    // call is then told a newer length of 255, which leaves the 256-byte older image as what does
    // not fit.
    Bytes block(c.capacity < 256 ? 256 : c.capacity);
    memcpy(block.data(), newer.data(), newer.size());
    EXPECT_EQ(snapshot_delta_apply(block.data(), c.capacity < 256 ? 255 : 256, c.capacity, d.data(), d.size()), 0u);
  }
  EXPECT_EQ(snapshot_delta_older_len(nullptr, 0), 0u);
}

}  // namespace
