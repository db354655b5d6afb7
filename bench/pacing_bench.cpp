// Pacing: 600 paced frames through the host's pacing clock and deadline wait,
// the way the main loop runs them (frame, clock advance without keeping a
// late schedule, wait for the next deadline), with the interpreter running a
// test ROM and no window. Reports the measured rate against the console's
// 60.0988 frames per second.
#include <benchmark/benchmark.h>

#include "host/host_clock.h"
#include "runtime/common_rtl.h"
#include "support/harness.h"
#include "support/testdata.h"

static void BM_PacedFrames(benchmark::State &state) {
  if (!harness::BootFile(testdata::TestRom("tone"))) {
    state.SkipWithError("test ROM tone.sfc missing");
    return;
  }
  const double kRate = 60.098811862;
  const int kFrames = 600;
  for (auto _ : state) {
    SnesHostClock clock;
    snes_host_clock_reset(&clock, MonotonicSeconds(), kRate, kRate);
    double first_start = 0, last_start = 0;
    int late = 0;
    // Frame kFrames + 1 only marks where the 600th period ends.
    for (int frame = 0; frame <= kFrames;) {
      double now = MonotonicSeconds();
      if (!snes_host_clock_simulation_due(&clock, now)) {
        WaitUntil(clock.simulation_deadline);
        continue;
      }
      if (frame == 0) first_start = now;
      last_start = now;
      if (frame++ == kFrames) break;
      harness::RunFrames(1);
      now = MonotonicSeconds();
      late += now > clock.simulation_deadline + RtlLastFramePeriods() / kRate;
      snes_host_clock_simulation_done(&clock, now, RtlLastFramePeriods(), 0);
    }
    double fps = kFrames / (last_start - first_start);
    state.counters["fps"] = fps;
    state.counters["error_%"] = (fps / kRate - 1.0) * 100.0;
    state.counters["late_frames"] = late;
  }
}
BENCHMARK(BM_PacedFrames)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
