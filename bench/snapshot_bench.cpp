// Snapshot save, load and rollback round trips on the busy test ROM (the
// game's extra state: execution record and frame-driver block), and the
// busy ROM's frame rate for reference.
#include <benchmark/benchmark.h>

#include <vector>

#include "game/game_rtl.h"
#include "runtime/beam_frame_driver.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_snapshot.h"
#include "support/busy_game.h"
#include "support/harness.h"
#include "support/testdata.h"

static const RtlGameInfo kBenchGame = harness::BusyGameWithExtra();

static bool BootBusy(benchmark::State &state) {
  if (!harness::BootFile(testdata::TestRom("busy"))) {
    state.SkipWithError("busy.sfc missing");
    return false;
  }
  RtlRegisterGame(&kBenchGame);
  harness::RunFrames(60, 0x100);
  return true;
}

static void BM_BusyRomFrames(benchmark::State &state) {
  if (!BootBusy(state)) return;
  for (auto _ : state) harness::RunFrames(1, 0x100);
  state.counters["frames/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BusyRomFrames)->Unit(benchmark::kMicrosecond)->Iterations(600);

static void BM_PlainSave(benchmark::State &state) {
  if (!BootBusy(state)) return;
  std::vector<uint8_t> buf(RtlSaveSnapshotToMemory(nullptr, 0));
  for (auto _ : state) benchmark::DoNotOptimize(RtlSaveSnapshotToMemory(buf.data(), buf.size()));
  state.counters["bytes"] = (double)buf.size();
}
BENCHMARK(BM_PlainSave)->Unit(benchmark::kMicrosecond);

// Includes the backup of the running machine that makes a failed load harmless.
static void BM_PlainLoad(benchmark::State &state) {
  if (!BootBusy(state)) return;
  std::vector<uint8_t> buf(RtlSaveSnapshotToMemory(nullptr, 0));
  RtlSaveSnapshotToMemory(buf.data(), buf.size());
  for (auto _ : state)
    if (!RtlLoadSnapshotFromMemory(buf.data(), buf.size())) state.SkipWithError("load refused");
}
BENCHMARK(BM_PlainLoad)->Unit(benchmark::kMicrosecond);

// What run-ahead does each frame: save, run a frame, roll back.
static void BM_RollbackRoundTrip(benchmark::State &state) {
  if (!BootBusy(state)) return;
  std::vector<uint8_t> buf(RtlRollbackSnapshotBound());
  for (auto _ : state) {
    uint64_t n = RtlRollbackSaveToMemory(buf.data(), buf.size());
    harness::RunFrames(1, 0x100);
    if (!n || !RtlRollbackLoadFromMemory(buf.data(), n)) state.SkipWithError("rollback failed");
  }
}
BENCHMARK(BM_RollbackRoundTrip)->Unit(benchmark::kMicrosecond);

static void BM_RollbackSaveLoad(benchmark::State &state) {
  if (!BootBusy(state)) return;
  std::vector<uint8_t> buf(RtlRollbackSnapshotBound());
  for (auto _ : state) {
    uint64_t n = RtlRollbackSaveToMemory(buf.data(), buf.size());
    if (!n || !RtlRollbackLoadFromMemory(buf.data(), n)) state.SkipWithError("rollback failed");
  }
}
BENCHMARK(BM_RollbackSaveLoad)->Unit(benchmark::kMicrosecond);
