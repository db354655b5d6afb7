// The rebuilt program as a player runs it, in a window (run the benchmark
// under xvfb-run; without a display the figures are skipped), paced:
// - the SA-1 speed test of the shared test data, whose NMI handler measures
//   for many frames: pictures presented per second over 60 s (the program's
//   present log), the frames among them, the longest run of presents that
//   showed no new frame, sound underflows per second, and the CPU time a
//   frame costs the program (what decides the rest on a loaded machine). Goals: at least 50
//   presents a second, fewer than one underflow a second.
// - the game's fixture cartridge for 5 minutes with the default renderer and
//   rewind on: the program's peak resident memory. Goal: at most 130 MB.
#include <sys/resource.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/present_log.h"
#include "support/rebuilt_program.h"
#include "support/testdata.h"
#include "support/tqe_cart.h"

namespace {

// The numbers of the report line that starts with `key`; false when missing.
template <typename... T>
bool ReadLine(const std::string &err, const char *key, const char *format, T *...out) {
  size_t at = err.find(key);
  return at != std::string::npos && sscanf(err.c_str() + at, format, out...) == (int)sizeof...(T);
}

// Waits for the program as Program::Wait does, keeping its resource use.
struct Ended {
  rebuilt::Result result;
  long peak_kb = 0;
  double cpu_seconds = 0;
};

Ended WaitWithUsage(const rebuilt::Program &program, pid_t pid, double seconds) {
  Ended e;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  int status = 0;
  struct rusage usage = {};
  while (pid > 0) {
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) {
      e.result.exited = WIFEXITED(status);
      e.result.status = e.result.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
      e.peak_kb = usage.ru_maxrss;
      e.cpu_seconds = (double)usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + (double)usage.ru_stime.tv_sec +
                      usage.ru_stime.tv_usec / 1e6;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      e.result.err = "(killed after the time limit)\n";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  e.result.err += hostenv::ReadFile(program.path("stderr.txt"));
  return e;
}

bool HaveDisplay(benchmark::State &state) {
  if (getenv("DISPLAY")) return true;
  state.SkipWithError("no display: run the benchmark under xvfb-run -a");
  return false;
}

void BM_Sa1SpeedTestPresents(benchmark::State &state) {
  const std::string rom = testdata::Path("roms/vitorvilela-sa1/speed_test_v51.sfc");
  if (!HaveDisplay(state)) return;
  for (auto _ : state) {
    rebuilt::Program program;
    pid_t pid = program.Start({"--no-launcher", rom},
                              {"SDL_AUDIODRIVER=dummy", "QUILLFEN_RUN_FRAMES=3600",
                               "QUILLFEN_PRESENT_LOG=" + program.path("presents.csv")});
    Ended e = WaitWithUsage(program, pid, 300);
    unsigned frames = 0, skipped = 0, underflows = 0, dropped = 0;
    unsigned long long presents = 0;
    double seconds = 0, made_hz = 0, played_hz = 0;
    if (!e.result.exited || e.result.status != 0 ||
        !ReadLine(e.result.err, "video totals:", "video totals: simulations=%u presentations=%llu seconds=%lf skipped=%u",
                  &frames, &presents, &seconds, &skipped) ||
        !ReadLine(e.result.err, "audio totals:",
                  "audio totals: underflow blocks=%u sound dropped=%u made %lf Hz played %lf Hz", &underflows,
                  &dropped, &made_hz, &played_hz) ||
        seconds <= 0) {
      state.SkipWithError(("the run did not report its totals: " + e.result.err.substr(0, 2000)).c_str());
      break;
    }
    // The present log: one row per picture shown, with the frame it showed.
    const std::string log = hostenv::ReadFile(program.path("presents.csv"));
    std::vector<unsigned> shown;
    size_t at = log.find('\n');
    while (at != std::string::npos && at + 1 < log.size()) {
      unsigned present = 0, frame = 0;
      if (sscanf(log.c_str() + at + 1, "%u,%u,", &present, &frame) == 2) shown.push_back(frame);
      at = log.find('\n', at + 1);
    }
    unsigned longest_same = 0, same = 0;
    for (size_t i = 1; i < shown.size(); i++) {
      same = shown[i] == shown[i - 1] ? same + 1 : 0;
      if (same > longest_same) longest_same = same;
    }
    state.counters["seconds"] = seconds;
    state.counters["logged_presents_per_s"] = (double)shown.size() / seconds;
    state.counters["frames_per_s"] = frames / seconds;
    state.counters["longest_repeat_presents"] = longest_same;
    state.counters["underflows_per_s"] = underflows / seconds;
    state.counters["presents_per_s"] = (double)presents / seconds;
    state.counters["skipped"] = skipped;
    // What a frame costs the program in CPU time, whatever the machine's load.
    state.counters["cpu_ms_per_frame"] = frames ? e.cpu_seconds * 1000.0 / frames : 0;
  }
}
BENCHMARK(BM_Sa1SpeedTestPresents)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ProgramPeakMemoryWithRewind(benchmark::State &state) {
  if (!HaveDisplay(state)) return;
  const int frames = (int)state.range(0);
  for (auto _ : state) {
    rebuilt::Program program;
    tqecart::TqeCart cart;
    if (!cart.WriteTo(program.path("tqe_cart.sfc"))) {
      state.SkipWithError("the fixture cartridge is missing");
      break;
    }
    pid_t pid = program.Start({"--no-launcher", program.path("tqe_cart.sfc")},
                              {"SDL_AUDIODRIVER=dummy", "QUILLFEN_RUN_FRAMES=" + std::to_string(frames),
                               "QUILLFEN_TESTHOST_ROM=" + program.path("tqe_cart.sfc")});
    Ended e = WaitWithUsage(program, pid, frames / 60.0 * 3 + 120);
    if (!e.result.exited || e.result.status != 0 || e.result.err.find("[snes_rewind] snapshot is") == std::string::npos) {
      state.SkipWithError(("the run failed or kept no rewind: " + e.result.err.substr(0, 2000)).c_str());
      break;
    }
    state.counters["peak_MB"] = (double)e.peak_kb / 1024.0;
  }
}
BENCHMARK(BM_ProgramPeakMemoryWithRewind)->Arg(18000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
