// Rewind's memory and cost: the ring at its default depth (60) filled with
// one snapshot every 6 frames on the busy test ROM with the game's own extra
// state (the program's snapshot, padding included) and on gilyon's CPU test.
// Goal: 60 entries in at most 10 MB. Each iteration is the 6 frames and the
// snapshot rewind takes after them; the held bytes are read once the ring
// is full.
#include <benchmark/benchmark.h>

#include "game/game_rtl.h"
#include "host/snes_rewind.h"
#include "runtime/common_rtl.h"
#include "support/busy_game.h"
#include "support/harness.h"
#include "support/testdata.h"

namespace {

const RtlGameInfo kGame = harness::BusyGameWithExtra();

void SixtyEntries(benchmark::State &state, const std::string &rom, bool game_extra) {
  if (!harness::BootFile(rom)) {
    state.SkipWithError("test ROM missing (set TESTDATA_DIR for gilyon's)");
    return;
  }
  if (game_extra) RtlRegisterGame(&kGame);
  harness::RunFrames(60, 0x100);
  snes_rewind_shutdown();
  snes_rewind_set_defaults(1, 60, 6);
  snes_rewind_configure();
  int frame = 0;
  auto six_frames = [&] {
    for (int i = 0; i < 6; i++, frame++) {
      harness::RunFrames(1, frame / 30 % 2 ? 0x100 : 0x080);
      snes_rewind_note_framebuffer(harness::Frame().data(), harness::kWidth, harness::kHeight);
      snes_rewind_note_frame();
    }
  };
  for (int i = 0; i < 60; i++) six_frames();
  for (auto _ : state) six_frames();
  state.counters["held_MB"] = (double)snes_rewind_bytes_held() / 1048576.0;
  uint64_t newest = 0;
  snes_rewind_entry_image(0, &newest);
  state.counters["image_bytes"] = (double)newest;
  snes_rewind_shutdown();
}

void BM_RewindSixtyEntriesBusy(benchmark::State &state) { SixtyEntries(state, testdata::TestRom("busy"), true); }
BENCHMARK(BM_RewindSixtyEntriesBusy)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_RewindSixtyEntriesGilyon(benchmark::State &state) {
  SixtyEntries(state, testdata::Path("roms/gilyon-snes-tests/cputest-full.sfc"), false);
}
BENCHMARK(BM_RewindSixtyEntriesGilyon)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
