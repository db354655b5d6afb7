// The snapshot ring over real rollback images of the busy test ROM on the
// headless harness: capacity, replacement, eviction of the smallest tick,
// drops, loading an image back, and ownership of every blob (checked for
// leaks under AddressSanitizer). Also the rollback clock's test seam.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "netplay/rbe_mono_ms.h"
#include "netplay/rbe_snap_ring.h"
#include "netplay/snes_netplay_rb.h"
#include "runtime/common_rtl_snapshot.h"
#include "runtime/cpu_state.h"
#include "support/harness.h"
#include "support/testdata.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Saves rollback images of the running machine and notes its work RAM at
// each saved tick.
struct Machine {
  std::map<uint32_t, Bytes> wram;
  int loads = 0;

  static int Save(void *user, uint32_t tick, void **blob, size_t *size) {
    if (!harness::SaveRollbackBlob(blob, size)) return 0;
    static_cast<Machine *>(user)->wram[tick].assign(g_ram, g_ram + sizeof(g_ram));
    return 1;
  }
  static int Load(void *user, uint32_t, const void *blob, size_t size) {
    static_cast<Machine *>(user)->loads++;
    return RtlRollbackLoadFromMemory(static_cast<const uint8_t *>(blob), size);
  }
  RbeSnapVt Table() { return {this, Save, Load, nullptr}; }
};

void *Blob(uint8_t fill, size_t size = 16) {
  void *b = malloc(size);
  memset(b, fill, size);
  return b;
}

TEST(RbeSnapRing, Depth) {
  struct {
    uint32_t asked, depth;
  } const cases[] = {{0, 40}, {1, 1}, {240, 240}, {512, 512}, {1000, 512}};
  for (const auto &c : cases) {
    RbeSnapRing *ring = rbe_snap_ring_create(c.asked);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(rbe_snap_ring_depth(ring), c.depth) << c.asked;
    EXPECT_EQ(rbe_snap_ring_count(ring), 0u);
    EXPECT_EQ(rbe_snap_ring_oldest_tick(ring), 0u);
    EXPECT_EQ(rbe_snap_ring_newest_tick(ring), 0u);
    rbe_snap_ring_destroy(ring);
  }
  EXPECT_EQ(rbe_snap_ring_depth(nullptr), 0u);
  EXPECT_EQ(rbe_snap_ring_store(nullptr, 1, nullptr, 4), 0);
  EXPECT_EQ(rbe_snap_ring_peek(nullptr, 1, nullptr), nullptr);
}

TEST(RbeSnapRing, HarnessImages) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("busy")));
  harness::RunFrames(30, 0x100);
  Machine m;
  const RbeSnapVt vt = m.Table();
  RbeSnapRing *ring = rbe_snap_ring_create(4);
  ASSERT_NE(ring, nullptr);

  // Ticks 10..15, each saved before its frame runs: the ring keeps 12..15.
  for (uint32_t tick = 10; tick <= 15; tick++) {
    ASSERT_EQ(rbe_snap_ring_save(ring, tick, &vt), 1) << tick;
    harness::RunFrames(1, tick % 2 ? 0x100 : 0x080);
  }
  EXPECT_EQ(rbe_snap_ring_count(ring), 4u);
  EXPECT_EQ(rbe_snap_ring_oldest_tick(ring), 12u);
  EXPECT_EQ(rbe_snap_ring_newest_tick(ring), 15u);
  EXPECT_FALSE(rbe_snap_ring_has(ring, 11));
  size_t size = 0;
  ASSERT_NE(rbe_snap_ring_peek(ring, 13, &size), nullptr);
  EXPECT_GT(size, 0u);
  EXPECT_LE(size, RtlRollbackSnapshotBound());

  // Loading tick 13 back gives the work RAM of tick 13.
  ASSERT_NE(m.wram[13], m.wram[15]) << "the frames between must change work RAM for this test to mean anything";
  ASSERT_EQ(rbe_snap_ring_load(ring, 13, &vt), 1);
  EXPECT_EQ(Bytes(g_ram, g_ram + sizeof(g_ram)), m.wram[13]);
  EXPECT_EQ(rbe_snap_ring_load(ring, 11, &vt), 0) << "evicted";
  EXPECT_EQ(m.loads, 1);

  // Saving a tick already held replaces its blob; the count stays.
  const Bytes first13 = m.wram[13];
  harness::RunFrames(2, 0x001);
  ASSERT_EQ(rbe_snap_ring_save(ring, 13, &vt), 1);
  ASSERT_NE(m.wram[13], first13);
  EXPECT_EQ(rbe_snap_ring_count(ring), 4u);
  ASSERT_EQ(rbe_snap_ring_load(ring, 13, &vt), 1);
  EXPECT_EQ(Bytes(g_ram, g_ram + sizeof(g_ram)), m.wram[13]) << "the new image";

  // A full ring evicts its smallest tick, even for a tick smaller than all.
  ASSERT_EQ(rbe_snap_ring_save(ring, 3, &vt), 1);
  EXPECT_EQ(rbe_snap_ring_count(ring), 4u);
  EXPECT_TRUE(rbe_snap_ring_has(ring, 3));
  EXPECT_FALSE(rbe_snap_ring_has(ring, 12));
  EXPECT_EQ(rbe_snap_ring_oldest_tick(ring), 3u);

  // Dropping after 13 keeps 13.
  EXPECT_EQ(rbe_snap_ring_drop_after(ring, 13), 2u);
  EXPECT_TRUE(rbe_snap_ring_has(ring, 13));
  EXPECT_EQ(rbe_snap_ring_newest_tick(ring), 13u);
  EXPECT_EQ(rbe_snap_ring_drop_tick(ring, 3), 1);
  EXPECT_EQ(rbe_snap_ring_drop_tick(ring, 3), 0);
  EXPECT_EQ(rbe_snap_ring_count(ring), 1u);

  // Freed entries are reused.
  for (uint32_t tick = 20; tick < 23; tick++) ASSERT_EQ(rbe_snap_ring_save(ring, tick, &vt), 1);
  EXPECT_EQ(rbe_snap_ring_count(ring), 4u);
  rbe_snap_ring_clear(ring);
  EXPECT_EQ(rbe_snap_ring_count(ring), 0u);
  EXPECT_EQ(rbe_snap_ring_oldest_tick(ring), 0u);
  EXPECT_EQ(rbe_snap_ring_load(ring, 13, &vt), 0);
  for (uint32_t tick = 30; tick < 33; tick++) ASSERT_EQ(rbe_snap_ring_save(ring, tick, &vt), 1);
  rbe_snap_ring_destroy(ring);  // frees the three blobs
}

TEST(RbeSnapRing, OwnershipOfBlobs) {
  RbeSnapRing *ring = rbe_snap_ring_create(2);
  ASSERT_EQ(rbe_snap_ring_store(ring, 7, Blob(1), 16), 1);
  ASSERT_EQ(rbe_snap_ring_store(ring, 7, Blob(2, 8), 8), 1) << "replaced; the old blob is freed";
  size_t size = 0;
  const uint8_t *b = static_cast<const uint8_t *>(rbe_snap_ring_peek(ring, 7, &size));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(size, 8u);
  EXPECT_EQ(b[0], 2);
  rbe_snap_ring_peek(ring, 8, &size);
  EXPECT_EQ(size, 0u);

  void *empty = Blob(3);
  EXPECT_EQ(rbe_snap_ring_store(ring, 9, empty, 0), 0) << "no size: the blob stays the caller's";
  free(empty);
  EXPECT_EQ(rbe_snap_ring_store(ring, 9, nullptr, 4), 0);

  // The table's blob belongs to the ring even when a save reports no size.
  struct Saves {
    static int Fail(void *, uint32_t, void **, size_t *) { return 0; }
    static int Empty(void *, uint32_t, void **blob, size_t *size) {
      *blob = Blob(4);
      *size = 0;
      return 1;
    }
  };
  RbeSnapVt fail = {nullptr, Saves::Fail, nullptr, nullptr}, empty_save = {nullptr, Saves::Empty, nullptr, nullptr};
  EXPECT_EQ(rbe_snap_ring_save(ring, 10, &fail), 0);
  EXPECT_EQ(rbe_snap_ring_save(ring, 10, &empty_save), 0);
  EXPECT_EQ(rbe_snap_ring_load(ring, 7, &fail), 0) << "no load function";
  EXPECT_EQ(rbe_snap_ring_count(ring), 1u);
  rbe_snap_ring_destroy(ring);
}

// A table that writes each snapshot into the ring's block: 16 + tick bytes
// of the tick's value, failing for ticks in `refuse`; it counts the blocks
// it had to make or grow.
struct IntoBlocks {
  int grown = 0;
  std::vector<uint32_t> refuse;
  static size_t SaveInto(void *user, uint32_t tick, void **blob, size_t *capacity) {
    IntoBlocks *self = static_cast<IntoBlocks *>(user);
    for (uint32_t t : self->refuse)
      if (t == tick) return 0;
    const size_t n = 16 + tick;
    if (!*blob || *capacity < n) {
      void *grown = realloc(*blob, 64);
      if (!grown) return 0;
      *blob = grown;
      *capacity = 64;
      self->grown++;
    }
    memset(*blob, (int)tick, n);
    return n;
  }
  RbeSnapVt Table() { return {this, nullptr, nullptr, SaveInto}; }
};

// What the ring holds of a tick: its blob's size and first byte, or 0s.
std::pair<size_t, int> Held(const RbeSnapRing *ring, uint32_t tick) {
  size_t size = 0;
  const uint8_t *b = static_cast<const uint8_t *>(rbe_snap_ring_peek(ring, tick, &size));
  return {size, b ? b[0] : 0};
}

TEST(RbeSnapRing, SavesGoIntoTheRingsOwnBlocks) {
  IntoBlocks into;
  const RbeSnapVt vt = into.Table();
  RbeSnapRing *ring = rbe_snap_ring_create(3);
  ASSERT_NE(ring, nullptr);
  struct Step {
    const char *what;
    std::function<int()> act;
    int result;
    int grown;  // blocks made so far
  } const steps[] = {
      {"three entries", [&] { return rbe_snap_ring_save(ring, 1, &vt) + rbe_snap_ring_save(ring, 2, &vt) +
                                     rbe_snap_ring_save(ring, 3, &vt); }, 3, 3},
      {"the first eviction makes the spare block", [&] { return rbe_snap_ring_save(ring, 4, &vt); }, 1, 4},
      {"a tick saved again", [&] { return rbe_snap_ring_save(ring, 4, &vt); }, 1, 4},
      {"dropped entries keep their blocks", [&] { return (int)rbe_snap_ring_drop_after(ring, 2); }, 2, 4},
      {"saves after the drop", [&] { return rbe_snap_ring_save(ring, 5, &vt) + rbe_snap_ring_save(ring, 6, &vt); }, 2,
       4},
  };
  for (const Step &st : steps) {
    EXPECT_EQ(st.act(), st.result) << st.what;
    EXPECT_EQ(into.grown, st.grown) << st.what;
  }
  EXPECT_EQ(rbe_snap_ring_count(ring), 3u);
  EXPECT_FALSE(rbe_snap_ring_has(ring, 3));
  for (uint32_t tick : {2u, 5u, 6u}) EXPECT_EQ(Held(ring, tick), std::make_pair(size_t{16 + tick}, (int)tick)) << tick;

  // A failed save changes no entry: not the tick it would replace, not the
  // one it would evict.
  into.refuse = {5, 7};
  EXPECT_EQ(rbe_snap_ring_save(ring, 5, &vt), 0);
  EXPECT_EQ(rbe_snap_ring_save(ring, 7, &vt), 0);
  EXPECT_EQ(rbe_snap_ring_count(ring), 3u);
  for (uint32_t tick : {2u, 5u, 6u}) EXPECT_EQ(Held(ring, tick), std::make_pair(size_t{16 + tick}, (int)tick)) << tick;
  rbe_snap_ring_clear(ring);
  EXPECT_EQ(rbe_snap_ring_save(ring, 8, &vt), 1);
  EXPECT_EQ(into.grown, 5) << "clear frees the blocks";
  rbe_snap_ring_destroy(ring);
}

// The rollback glue's table: machine images written into the ring's blocks
// load back.
TEST(RbeSnapRing, TheGluesTableRoundTripsMachineImages) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("busy")));
  harness::RunFrames(30, 0x100);
  const RbeSnapVt *vt = snes_netplay_rb_snap_table();
  RbeSnapRing *ring = rbe_snap_ring_create(2);
  std::map<uint32_t, Bytes> wram;
  for (uint32_t tick = 1; tick <= 4; tick++) {
    ASSERT_EQ(rbe_snap_ring_save(ring, tick, vt), 1) << tick;
    wram[tick].assign(g_ram, g_ram + sizeof(g_ram));
    harness::RunFrames(2, tick % 2 ? 0x100 : 0x080);
  }
  ASSERT_NE(wram[3], wram[4]);
  for (uint32_t tick : {3u, 4u, 3u}) {
    ASSERT_EQ(rbe_snap_ring_load(ring, tick, vt), 1) << tick;
    EXPECT_EQ(Bytes(g_ram, g_ram + sizeof(g_ram)), wram[tick]) << tick;
  }
  EXPECT_EQ(rbe_snap_ring_load(ring, 2, vt), 0) << "evicted";
  rbe_snap_ring_destroy(ring);
}

uint32_t s_fake_ms;
uint32_t FakeMs() { return s_fake_ms; }

TEST(RbeMonoMs, TestClockReplacesTheMonotonicClock) {
  const uint32_t before = rbe_mono_ms();
  s_fake_ms = 0xFFFFFFF0u;
  rbe_mono_ms_test_set_clock(FakeMs);
  EXPECT_EQ(rbe_mono_ms(), 0xFFFFFFF0u);
  s_fake_ms += 0x20;  // wraps; differences stay right
  EXPECT_EQ((int32_t)(rbe_mono_ms() - 0xFFFFFFF0u), 0x20);
  rbe_mono_ms_test_set_clock(nullptr);
  EXPECT_GE((int32_t)(rbe_mono_ms() - before), 0);
}

}  // namespace
