// Building every arena preview once (13 arenas by 5 choices) on the fixture
// cartridge, which has no arena data: every layout lookup runs and fails.
#include <benchmark/benchmark.h>

#include "game/battle_variants_mod.h"
#include "support/tqe_cart.h"

namespace {

void BM_VariantsPrepareAll(benchmark::State &state) {
  static const bool booted = tqecart::TqeCart().Boot();
  if (!booted) {
    state.SkipWithError("no fixture cartridge");
    return;
  }
  for (auto _ : state) {
    BattleVariantsForgetPreviews();
    BattleVariantsPrepareAll();
    benchmark::DoNotOptimize(BattleVariantsPreview(1, 0));
  }
}
BENCHMARK(BM_VariantsPrepareAll)->Unit(benchmark::kMicrosecond);

}  // namespace
