// Emulated frames per second of the coprocessor cartridges, interpreter
// only, through the headless harness: our SA-1 and SuperFX fixtures, and a
// GSU plot demo.
#include <benchmark/benchmark.h>

#include <string>

#include "support/harness.h"
#include "support/testdata.h"

static void RunFile(benchmark::State &state, const std::string &path) {
  if (!harness::BootFile(path)) {
    state.SkipWithError(("cannot boot " + path).c_str());
    return;
  }
  for (auto _ : state) harness::RunFrames(1);
  state.counters["frames/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}

// The S-CPU copies I-RAM and BW-RAM while the SA-1 multiplies in a loop.
static void BM_Sa1FixtureFrames(benchmark::State &state) { RunFile(state, testdata::TestRom("sa1")); }
BENCHMARK(BM_Sa1FixtureFrames)->Unit(benchmark::kMicrosecond)->Iterations(600);

// The GSU plots a 128x128 square per job, the CPU waits for its IRQ.
static void BM_SuperFxFixtureFrames(benchmark::State &state) { RunFile(state, testdata::TestRom("superfx")); }
BENCHMARK(BM_SuperFxFixtureFrames)->Unit(benchmark::kMicrosecond)->Iterations(600);

// A PeterLemon GSU PlotLine demo, when the test data has one.
static void BM_GsuPlotDemoFrames(benchmark::State &state) {
  for (const std::string &path : testdata::FilesEndingIn(testdata::Path("roms/peterlemon-gsu"), ".sfc")) {
    if (path.find("PlotLine") != std::string::npos) {
      RunFile(state, path);
      return;
    }
  }
  state.SkipWithError("no PlotLine demo in roms/peterlemon-gsu");
}
BENCHMARK(BM_GsuPlotDemoFrames)->Unit(benchmark::kMicrosecond)->Iterations(600);
