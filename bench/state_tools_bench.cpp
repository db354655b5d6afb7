// Presented frames per second on the busy test ROM through the state tools,
// as the desktop host steps: run-ahead at depth 0, 1 and 4, and depth 0 with
// the rewind ring taking its snapshots and thumbnails.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "game/game_rtl.h"
#include "host/snes_rewind.h"
#include "host/snes_runahead.h"
#include "runtime/common_rtl.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "support/busy_game.h"
#include "support/harness.h"
#include "support/testdata.h"

namespace {

const RtlGameInfo kBenchGame = harness::BusyGameWithExtra();
std::vector<uint32_t> s_picture(256 * 224);

void Draw() {
  PpuBeginDrawing(g_ppu, s_picture.data(), 256 * 4, 1);
  kBenchGame.draw_ppu_frame();
}

// The host's capture: both phases draw; phase 1 is the presented picture.
void Capture(void *, int) { Draw(); }

// One host step: run-ahead, or the plain frame and its draw; then rewind.
void Step(bool rewind) {
  if (!snes_runahead_run_frame(0x100)) {
    RtlRunFrame(0x100);
    Draw();
  }
  if (rewind) {
    snes_rewind_note_framebuffer(s_picture.data(), 256, 224);
    snes_rewind_note_frame();
  }
}

void PresentedFrames(benchmark::State &state, int depth, bool rewind) {
  if (!harness::BootFile(testdata::TestRom("busy"))) {
    state.SkipWithError("busy.sfc missing");
    return;
  }
  RtlRegisterGame(&kBenchGame);
  snes_runahead_set_capture(Capture, nullptr);
  snes_runahead_set_frames(depth);
  snes_rewind_shutdown();
  if (rewind) snes_rewind_configure();
  for (int i = 0; i < 60; i++) Step(rewind);
  for (auto _ : state) Step(rewind);
  state.counters["frames/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  snes_runahead_set_frames(0);
  snes_runahead_shutdown();
  snes_rewind_shutdown();
}

void BM_PresentedFramesRunahead0(benchmark::State &state) { PresentedFrames(state, 0, false); }
void BM_PresentedFramesRunahead1(benchmark::State &state) { PresentedFrames(state, 1, false); }
void BM_PresentedFramesRunahead4(benchmark::State &state) { PresentedFrames(state, 4, false); }
void BM_PresentedFramesRewind(benchmark::State &state) { PresentedFrames(state, 0, true); }

}  // namespace

BENCHMARK(BM_PresentedFramesRunahead0)->Unit(benchmark::kMicrosecond)->Iterations(600);
BENCHMARK(BM_PresentedFramesRunahead1)->Unit(benchmark::kMicrosecond)->Iterations(600);
BENCHMARK(BM_PresentedFramesRunahead4)->Unit(benchmark::kMicrosecond)->Iterations(600);
BENCHMARK(BM_PresentedFramesRewind)->Unit(benchmark::kMicrosecond)->Iterations(600);
