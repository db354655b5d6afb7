// Emulated frames per second, interpreter only, through the headless harness.
#include <benchmark/benchmark.h>

#include "support/harness.h"
#include "support/testdata.h"

static void RunRom(benchmark::State &state, const char *rom) {
  if (!harness::BootFile(testdata::Path(rom))) {
    state.SkipWithError("test ROM missing (set TESTDATA_DIR)");
    return;
  }
  for (auto _ : state) harness::RunFrames(1);
  state.counters["frames/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

// 65816 instruction tests: a busy CPU with DMA to VRAM and the picture unit.
static void BM_GilyonCpuTestFrames(benchmark::State &state) {
  RunRom(state, "roms/gilyon-snes-tests/cputest-full.sfc");
}
BENCHMARK(BM_GilyonCpuTestFrames)->Unit(benchmark::kMicrosecond)->Iterations(1500);

// Our busy test ROM: the interpreter with the bridge's rings and the audio
// trace recording every step, edge and sample.
static void BM_BusyRomInterpFrames(benchmark::State &state) {
  if (!harness::BootFile(testdata::TestRom("busy"))) {
    state.SkipWithError("test ROM busy.sfc missing");
    return;
  }
  for (auto _ : state) harness::RunFrames(1);
  state.counters["frames/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BusyRomInterpFrames)->Unit(benchmark::kMicrosecond)->Iterations(3000);
