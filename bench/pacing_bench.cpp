// Pacing: 1,200 paced frames through the host's pacing clock and deadline
// wait, the way the main loop runs them (wait for the deadline, run the
// frame, advance the clock on its schedule, drop the picture while the next
// frame is already due), with the interpreter running the busy test ROM and
// no window. Reports the long-run rate against the console's 60.0988 frames
// per second, the pictures dropped to catch up and the stalls after which the
// schedule started again, and for the first second of the run its stalls and
// longest gap between two frames. The first argument is the CPU milliseconds
// a present costs (a copy of the picture, then work until the thread's CPU
// clock has moved that far), standing in for a renderer's upload and draw;
// the second is what the first present costs on top, standing in for the
// renderer's set-up on its first picture (OpenGL: 150-330 ms). The run is
// pinned to the core it starts on (start the benchmark under taskset to
// choose it); under load a second process spins on that core, started with
// taskset.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "host/host_clock.h"
#include "runtime/common_rtl.h"
#include "support/harness.h"
#include "support/testdata.h"

extern char **environ;

namespace {

const double kRate = 60.098811862;
const int kFrames = 1200;
// Frames the run may go on past kFrames waiting for one that starts on time.
const int kSettleFrames = 120;

bool PinToCpu(pthread_t thread, int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(thread, sizeof(set), &set) == 0;
}

// A shell loop spinning on one core (taskset -c cpu), ended with its scope.
struct SpinLoad {
  pid_t pid = -1;
  explicit SpinLoad(int cpu) {
    std::vector<std::string> args = {"taskset", "-c", std::to_string(cpu), "/bin/sh", "-c", "while :; do :; done"};
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid, "taskset", nullptr, nullptr, argv.data(), environ) != 0) pid = -1;
    // Until taskset has pinned the shell and it spins.
    if (pid > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~SpinLoad() {
    if (pid <= 0) return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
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
  double present_ms = (double)state.range(0), first_present_ms = (double)state.range(1);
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
    if (spin && spin->pid <= 0) {
      delete spin;
      state.SkipWithError("cannot start the spinning process (taskset)");
      break;
    }
    SnesHostClock clock;
    snes_host_clock_reset(&clock, MonotonicSeconds(), kRate, kRate);
    double first_start = 0, rate = 0, lag = 0, last_start = 0, first_second_gap = 0;
    uint64_t dropped = 0, late = 0, waited = 0, first_second_stalls = 0;
    uint32_t in_a_row = 0;
    for (int frame = 0;; frame++) {
      double now = MonotonicSeconds();
      bool on_time = !snes_host_clock_simulation_due(&clock, now);
      if (on_time) {
        WaitUntil(clock.simulation_deadline);
        waited++;
        now = MonotonicSeconds();
      }
      if (frame == 0) first_start = last_start = now;
      if (now - first_start < 1.0) {
        if (now - last_start > first_second_gap) first_second_gap = now - last_start;
        first_second_stalls = clock.stalls;
      }
      last_start = now;
      // The long-run rate, at the first frame from kFrames on that the loop
      // waited for, so that it is not measured in the middle of a catch-up;
      // a loop that never waits is measured kSettleFrames later.
      if (frame >= kFrames && (on_time || frame == kFrames + kSettleFrames)) {
        rate = frame / (now - first_start);
        lag = now - clock.simulation_deadline;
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
        Present(&shown, present_ms + (clock.presentations == 0 ? first_present_ms : 0));
        // As the main loop does: the clock learns when the picture was shown.
        snes_host_clock_presentation_done(&clock, MonotonicSeconds());
      }
    }
    delete spin;
    state.counters["fps"] = rate;
    state.counters["error_%"] = (rate / kRate - 1.0) * 100.0;
    state.counters["dropped_presents"] = (double)dropped;
    state.counters["stalls"] = (double)clock.stalls;
    state.counters["late_frames"] = (double)late;
    state.counters["waits"] = (double)waited;
    state.counters["end_lag_ms"] = lag * 1000.0;
    state.counters["first_second_stalls"] = (double)first_second_stalls;
    state.counters["first_second_longest_gap_ms"] = first_second_gap * 1000.0;
  }
  pthread_setaffinity_np(pthread_self(), sizeof(saved), &saved);
}

void BM_PacedFrames(benchmark::State &state) { RunPaced(state, false); }
void BM_PacedFramesUnderLoad(benchmark::State &state) { RunPaced(state, true); }

// Present costs of 0, 6 and 10 ms, and 6 ms after a first present of 250 ms.
void PacedArgs(benchmark::internal::Benchmark *b) {
  b->Args({0, 0})->Args({6, 0})->Args({10, 0})->Args({6, 250});
  b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_PacedFrames)->Apply(PacedArgs);
BENCHMARK(BM_PacedFramesUnderLoad)->Apply(PacedArgs);
