// A sound device that consumes slower than its rate: the rebuilt program
// runs the tone ROM paced for 1,202 frames (20 s) without a window, its sound
// going to SDL's disk driver, which takes a 512-frame block and then sleeps
// 16 ms, so it consumes 32,000 frames a second (a little less, as its sleeps
// wake late). The argument is how many percent slow that is: the device is
// opened at 32,000 Hz x 100 / (100 - argument). Reports what the run cost:
// pictures dropped, pacing stalls, silent stretches in the written sound
// after it started, sound dropped beyond the high-water mark, and the
// device's rate as the program measured it and as the file shows it. The
// program inherits the benchmark's CPU affinity (start it under taskset to
// choose the core).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/rebuilt_program.h"
#include "support/testdata.h"

namespace {

// The numbers of the report line that starts with `key`; false when missing.
template <typename... T>
bool ReadLine(const std::string &err, const char *key, const char *format, T *...out) {
  size_t at = err.find(key);
  return at != std::string::npos && sscanf(err.c_str() + at, format, out...) == (int)sizeof...(T);
}

// Silent stretches of at least 32 frames after the first sound, in 16-bit
// stereo frames.
int SilentStretches(const std::string &raw) {
  size_t frames = raw.size() / 4;
  const int16_t *s = reinterpret_cast<const int16_t *>(raw.data());
  size_t i = 0;
  while (i < frames && s[2 * i] == 0 && s[2 * i + 1] == 0) i++;
  int stretches = 0;
  for (size_t run = 0; i < frames; i++) {
    bool silent = s[2 * i] == 0 && s[2 * i + 1] == 0;
    run = silent ? run + 1 : 0;
    stretches += run == 32;
  }
  return stretches;
}

void BM_SlowDiskAudioDevice(benchmark::State &state) {
  int percent_slow = (int)state.range(0);
  int device_hz = (int)(32000.0 * 100.0 / (100.0 - percent_slow) + 0.5);
  for (auto _ : state) {
    rebuilt::Program program;
    program.WriteConfig("[Sound]\nAudioFreq = " + std::to_string(device_hz) + "\nAudioSamples = 512\n");
    rebuilt::Result r = program.Run({"--no-launcher", testdata::TestRom("tone")},
                                    {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=disk",
                                     "SDL_DISKAUDIOFILE=" + program.path("audio.raw"), "SDL_DISKAUDIODELAY=16",
                                     "QUILLFEN_RUN_FRAMES=1202"},
                                    120);
    unsigned frames = 0, skipped = 0, underflows = 0, dropped = 0;
    unsigned long long presents = 0, stalls = 0;
    double seconds = 0, made_hz = 0, played_hz = 0;
    if (!r.exited || r.status != 0 ||
        !ReadLine(r.err, "video totals:", "video totals: simulations=%u presentations=%llu seconds=%lf skipped=%u",
                  &frames, &presents, &seconds, &skipped) ||
        !ReadLine(r.err, "pacing totals:", "pacing totals: stalls=%llu", &stalls) ||
        !ReadLine(r.err, "audio totals:",
                  "audio totals: underflow blocks=%u sound dropped=%u made %lf Hz played %lf Hz", &underflows,
                  &dropped, &made_hz, &played_hz)) {
      state.SkipWithError(("the run did not report its totals: " + r.err.substr(0, 2000)).c_str());
      break;
    }
    std::string raw = hostenv::ReadFile(program.path("audio.raw"));
    state.counters["frames"] = frames;
    state.counters["dropped_presents"] = skipped;
    state.counters["stalls"] = (double)stalls;
    state.counters["underflow_blocks"] = underflows;
    state.counters["silent_stretches"] = SilentStretches(raw);
    state.counters["sound_dropped"] = dropped;
    state.counters["device_hz"] = device_hz;
    state.counters["played_hz"] = played_hz;
    state.counters["file_hz"] = seconds > 0 ? (double)(raw.size() / 4) / seconds : 0;
  }
}

}  // namespace

BENCHMARK(BM_SlowDiskAudioDevice)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
