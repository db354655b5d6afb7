// Pacing: 1,200 paced frames through the host's pacing clock and deadline
// wait, the way the main loop runs them (wait for the deadline, run the
// frame, advance the clock on its schedule, drop the picture while the next
// frame is already due), with the interpreter running the busy test ROM and
// no window. Reports the long-run rate against the console's 60.0988 frames
// per second, the pictures dropped to catch up and the stalls after which the
// schedule started again. The argument is the CPU milliseconds a present
// costs (a copy of the picture, then work until the thread's CPU clock has
// moved that far), standing in for a renderer's upload and draw. Under load
// a second thread spins on the same core, both pinned to it.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

#include "host/host_clock.h"
#include "runtime/common_rtl.h"
#include "support/harness.h"
#include "support/testdata.h"

namespace {

const double kRate = 60.098811862;
const int kFrames = 1200;

bool PinToCpu(pthread_t thread, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(thread, sizeof(set), &set) == 0;
}

// A thread that spins on one core until stopped.
struct SpinLoad {
  std::atomic<bool> stop{false};
  std::atomic<bool> pinned{false};
  std::thread thread;
  explicit SpinLoad(int cpu) {
    thread = std::thread([this, cpu] {
      pinned = PinToCpu(pthread_self(), cpu);
      volatile uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) n = n + 1;
    });
    while (!pinned) std::this_thread::yield();
  }
  ~SpinLoad() {
    stop = true;
    thread.join();
  }
};

double ThreadCpuSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

void Present(std::vector<uint32_t> *shown, double cpu_ms) {
  double until = ThreadCpuSeconds() + cpu_ms / 1000.0;
  memcpy(shown->data(), harness::Frame().data(), shown->size() * sizeof(uint32_t));
  while (ThreadCpuSeconds() < until) {
  }
}

void RunPaced(benchmark::State &state, bool load) {
  double present_ms = (double)state.range(0);
  if (!harness::BootFile(testdata::TestRom("busy"))) {
    state.SkipWithError("test ROM busy.sfc missing");
    return;
  }
  cpu_set_t saved;
  pthread_getaffinity_np(pthread_self(), sizeof(saved), &saved);
  int cpu = sched_getcpu();
  if (cpu < 0 || !PinToCpu(pthread_self(), cpu)) {
    state.SkipWithError("cannot pin the thread to a core");
    return;
  }
  std::vector<uint32_t> shown(harness::kWidth * harness::kHeight);
  for (auto _ : state) {
    SpinLoad *spin = load ? new SpinLoad(cpu) : nullptr;
    SnesHostClock clock;
    snes_host_clock_reset(&clock, MonotonicSeconds(), kRate, kRate);
    double first_start = 0, rate = 0;
    uint64_t dropped = 0, late = 0, waited = 0;
    uint32_t in_a_row = 0;
    for (int frame = 0;; frame++) {
      double now = MonotonicSeconds();
      bool on_time = !snes_host_clock_simulation_due(&clock, now);
      if (on_time) {
        WaitUntil(clock.simulation_deadline);
        waited++;
        now = MonotonicSeconds();
      }
      if (frame == 0) first_start = now;
      // The long-run rate, at the first frame from kFrames on that the loop
      // waited for, so that it is not measured in the middle of a catch-up.
      if (frame >= kFrames && on_time) {
        rate = frame / (now - first_start);
        break;
      }
      harness::RunFrames(1);
      now = MonotonicSeconds();
      late += now >= clock.simulation_deadline + RtlLastFramePeriods() / kRate;
      snes_host_clock_simulation_done(&clock, now, RtlLastFramePeriods(), 0);
      if (snes_host_clock_drop_picture(&clock, now, in_a_row)) {
        dropped++;
        in_a_row++;
      } else {
        in_a_row = 0;
        Present(&shown, present_ms);
      }
    }
    delete spin;
    state.counters["fps"] = rate;
    state.counters["error_%"] = (rate / kRate - 1.0) * 100.0;
    state.counters["dropped_presents"] = (double)dropped;
    state.counters["stalls"] = (double)clock.stalls;
    state.counters["late_frames"] = (double)late;
    state.counters["waits"] = (double)waited;
  }
  pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
}

void BM_PacedFrames(benchmark::State &state) { RunPaced(state, false); }
void BM_PacedFramesUnderLoad(benchmark::State &state) { RunPaced(state, true); }

}  // namespace

BENCHMARK(BM_PacedFrames)->Arg(0)->Arg(6)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PacedFramesUnderLoad)->Arg(0)->Arg(6)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
