/*
 * Refills the Normal-mode stage timer from a chained program-counter hook each time the game
 * reaches one of three addresses. It shares its stage test with infinite lives and likewise pauses
 * during boss rush. The hook is chained before a frame once the mod is enabled and unchained on
 * reset.
 */
#include "game/infinite_time_mod.h"

#include "game/boss_rush_mod.h"
#include "game/game_rtl.h"
#include "game/infinite_lives_mod.h"
#include "mods/mod_runtime.h"
#include "runtime/cpu_state.h"

enum : uint32_t { kTimer = 0x0E1D, kFullTimer = 0x0963 };

static uint8_t enabled;
static GamePcHookLink link;

static void timer_hook(uint32_t pc, uint32_t m, uint32_t x) {
  // Called ahead of the checks so the rest of the chain runs even when this mod has nothing to do.
  if (link.previous) link.previous(pc, m, x);
  if (!enabled || BossRushActive() || !InfiniteLivesNormalStage(g_ram)) return;
  if (pc == 0xC50400 || pc == 0xC50460 || pc == 0xC50BEF) {
    // The timer is two bytes, low first: 0x0963 puts 0x63 at 0x0E1D and 0x09 at 0x0E1E.
    g_ram[kTimer] = (uint8_t)kFullTimer;
    g_ram[kTimer + 1] = (uint8_t)(kFullTimer >> 8);
  }
}

void InfiniteTimeBeforeFrame(void) {
  if (enabled) GamePcHookChain(&link, timer_hook);
}

// Leaves enabled alone, so the next frame chains the hook again; the mod runtime's reset callback
// is what switches the mod off.
void InfiniteTimeReset(void) { GamePcHookUnchain(&link, timer_hook); }

static void reset_plugin(void) {
  InfiniteTimeReset();
  enabled = 0;
}

static void activate(void) { enabled = 1; }

void register_infinite_time(void) {
  snes_mod_register_reset_callback(reset_plugin);
  snes_mod_register_activation_plugin("tessaline.normal.infinite-time", activate);
}
