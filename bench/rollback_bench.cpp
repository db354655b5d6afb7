// An 8-frame rollback through the snapshot ring, as rollback netplay repairs
// a misprediction: one load of the episode's first tick, then eight frames,
// each saved into the ring before it runs, through the rollback glue's own
// table (the saves write into the ring's blocks). Goal: at most a quarter
// of a frame (4 ms) on gilyon's CPU test. The Replay forms run the frames as
// the desktop host's replay does: none drawn but the last.
#include <benchmark/benchmark.h>

#include <string>

#include "netplay/rbe_snap_ring.h"
#include "netplay/snes_netplay_rb.h"
#include "netplay/snes_state_digest.h"
#include "snes/ppu.h"
#include "support/harness.h"
#include "support/testdata.h"

namespace {

// ring_depth 0: the ring's own default, holding only the episode's eight
// snapshots; otherwise a ring of that depth kept full, as a match's ring is
// (every save then replaces the oldest of depth entries).
void EightFrameRollback(benchmark::State &state, const std::string &rom, bool draw_last_only = false,
                        uint32_t ring_depth = 0) {
  if (!harness::BootFile(rom)) {
    state.SkipWithError("test ROM missing (set TESTDATA_DIR for gilyon's)");
    return;
  }
  harness::RunFrames(60);
  const RbeSnapVt &vt = *snes_netplay_rb_snap_table();
  RbeSnapRing *ring = rbe_snap_ring_create(ring_depth);
  // Older ticks fill the ring; the episode's are newer, so it keeps them.
  for (uint32_t tick = 0; tick < ring_depth; tick++) rbe_snap_ring_save(ring, tick, &vt);
  const uint32_t first = ring_depth;
  for (uint32_t tick = first; tick < first + 8; tick++) {
    rbe_snap_ring_save(ring, tick, &vt);
    harness::RunFrames(1, 0x100);
  }
  for (auto _ : state) {
    if (!rbe_snap_ring_load(ring, first, &vt)) {
      state.SkipWithError("rollback load refused");
      break;
    }
    for (uint32_t tick = first; tick < first + 8; tick++) {
      if (!rbe_snap_ring_save(ring, tick, &vt)) state.SkipWithError("rollback save failed");
      const bool undrawn = draw_last_only && tick < first + 7;
      if (undrawn) ppu_setSkipLineDraw(1);
      harness::RunFrames(1, 0x100);
      if (undrawn) ppu_setSkipLineDraw(0);
    }
  }
  rbe_snap_ring_destroy(ring);
}

void BM_EightFrameRollbackGilyon(benchmark::State &state) {
  EightFrameRollback(state, testdata::Path("roms/gilyon-snes-tests/cputest-full.sfc"));
}
BENCHMARK(BM_EightFrameRollbackGilyon)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_EightFrameRollbackBusy(benchmark::State &state) { EightFrameRollback(state, testdata::TestRom("busy")); }
BENCHMARK(BM_EightFrameRollbackBusy)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_EightFrameReplayGilyon(benchmark::State &state) {
  EightFrameRollback(state, testdata::Path("roms/gilyon-snes-tests/cputest-full.sfc"), true);
}
BENCHMARK(BM_EightFrameReplayGilyon)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_EightFrameReplayBusy(benchmark::State &state) { EightFrameRollback(state, testdata::TestRom("busy"), true); }
BENCHMARK(BM_EightFrameReplayBusy)->Unit(benchmark::kMillisecond)->Iterations(200);

// The same through a full ring of the match's default depth (96).
void BM_EightFrameReplayGilyonFullRing(benchmark::State &state) {
  EightFrameRollback(state, testdata::Path("roms/gilyon-snes-tests/cputest-full.sfc"), true, 96);
}
BENCHMARK(BM_EightFrameReplayGilyonFullRing)->Unit(benchmark::kMillisecond)->Iterations(200);

// The digest of the whole machine that a rollback match takes after every
// tick and sends its peers.
void BM_StateDigestAfterATick(benchmark::State &state) {
  if (!harness::BootFile(testdata::TestRom("busy"))) {
    state.SkipWithError("test ROM missing");
    return;
  }
  harness::RunFrames(60);
  for (auto _ : state) benchmark::DoNotOptimize(snes_state_digest(0));
}
BENCHMARK(BM_StateDigestAfterATick)->Unit(benchmark::kMicrosecond);

}  // namespace
