// Emulated frames per second, interpreter only, through the headless harness.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include "host/env_switch.h"
#include "runtime/tier2_capture.h"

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

// The same with interpreter-coverage capture on: every step's cost sample,
// the call and jump sightings and the journal (in a folder of its own).
static void BM_BusyRomInterpFramesCoverage(benchmark::State &state) {
  char dir[] = "/tmp/quillfen-bench-coverage-XXXXXX";
  if (!mkdtemp(dir) || !harness::BootFile(testdata::TestRom("busy"))) {
    state.SkipWithError("no folder or test ROM busy.sfc missing");
    return;
  }
  setenv("QUILLFEN_COVERAGE_DIR", dir, 1);
  env_switch_reset();
  tier2_capture_configure(0, -1, 1);
  for (auto _ : state) harness::RunFrames(1);
  state.counters["frames/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  tier2_capture_configure(0, -1, -1);
  tier2_capture_close();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_BusyRomInterpFramesCoverage)->Unit(benchmark::kMicrosecond)->Iterations(3000);
