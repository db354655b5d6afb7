// The Portuguese menus' per-frame cost on the fixture cartridge with our
// glyph tiles: one blue-font title cut from the image (the first call per
// character cleans the glyph; later ones copy it from the cache), and the
// observer's whole work for the title menu (line 1, then line 224).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "game/game_rtl.h"
#include "game/ptbr_mod.h"
#include "game/ptbr_text.h"
#include "runtime/common_cpu_infra.h"
#include "snes/ppu.h"
#include "support/tqe_cart.h"
#include "support/tqe_scenes.h"

namespace {

bool BootWithMenus() {
  static bool booted = [] {
    tqecart::TqeCart cart;
    tqescene::PutGlyphs(cart);
    const std::string dir = (std::filesystem::temp_directory_path() / "quillfen_ptbr_bench").string();
    std::filesystem::create_directories(dir);
    return tqecart::ActivatePlugins(dir, cart.Sha256(), {"tessaline.ptbr.menus"}).empty() && cart.Boot();
  }();
  return booted;
}

void BM_PtbrBlueTitle(benchmark::State &state) {
  if (!BootWithMenus()) {
    state.SkipWithError("no fixture cartridge");
    return;
  }
  static uint8_t image[kPtbrImageSize];
  PtbrTextRun run = {0, 0, 0, 20, 16, 0, 0, 4, 0, 2, 0, 0, 0, "ESCOLHA O PERSONAGEM"};
  const bool cold = state.range(0) != 0;
  uint8_t *const rom = g_rom;
  static uint8_t other;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      g_rom = &other;  // a new image: the cache starts empty
      render_text(image, PtbrTextRun{0, 0, 0, 1, 16, 0, 0, 4, 0, 2, 0, 0, 0, " "});
      g_rom = rom;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(render_text(image, run));
  }
  g_rom = rom;
}
BENCHMARK(BM_PtbrBlueTitle)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_PtbrTitleMenuFrame(benchmark::State &state) {
  if (!BootWithMenus() || !PtbrEnabled()) {
    state.SkipWithError("the menus are off");
    return;
  }
  Ppu *ppu = ppu_init();
  tqescene::TitleMenu(ppu);
  for (auto _ : state) {
    PtbrObserveLineChained(ppu, 1, nullptr, nullptr);
    PtbrObserveLineChained(ppu, 224, nullptr, nullptr);
  }
  state.counters["frames/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  ppu_free(ppu);
}
BENCHMARK(BM_PtbrTitleMenuFrame)->Unit(benchmark::kMicrosecond);

}  // namespace
