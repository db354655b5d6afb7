/*
 * Keeps the lives stock at 9 or more in Normal-mode stages by topping it up before and after each
 * frame. Within the frame, a chained hook notes the stock at the two points where a life is about
 * to be taken and writes it back just past them. All of it stands aside during boss rush.
 */
#include "game/infinite_lives_mod.h"

#include "game/boss_rush_mod.h"
#include "game/game_rtl.h"
#include "mods/mod_runtime.h"
#include "runtime/cpu_state.h"

enum : uint32_t { kScene = 0x1031, kBattleFlags = 0x1D1A, kLives = 0x1D23 };
constexpr uint8_t kFullStock = 9;

static uint8_t enabled;
static GamePcHookLink link;
// held means something only while holding is 1, between a matching pair of program counters.
static uint8_t holding, held;

bool InfiniteLivesNormalStage(const uint8_t *wram) {
  uint8_t scene = wram[kScene];
  return (scene == 8 || (scene >= 13 && scene <= 115)) && !(wram[kBattleFlags] & 1);
}

static bool s_acting(void) { return enabled && !BossRushActive() && InfiniteLivesNormalStage(g_ram); }

static void s_top_up(void) {
  if (s_acting() && g_ram[kLives] < kFullStock) g_ram[kLives] = kFullStock;
}

// Between the PCs where the game takes a life, whatever left the stock is
// given back (never below a full stock).
static void lives_hook(uint32_t pc, uint32_t m, uint32_t x) {
  // Taken once, ahead of the earlier hook, so that the capture and the write-back use one answer
  // even if that hook changes the scene or the flags.
  const bool stage = s_acting();
  if (stage && (pc == 0xC53B1C || pc == 0xC50659)) {
    held = g_ram[kLives];
    holding = 1;
  }
  if (link.previous) link.previous(pc, m, x);
  // The pending capture ends here even outside a stage, where nothing is written. Coming after the
  // earlier hook makes this write the last word: a held 12 returns as 12, a held 3 as 9.
  if (holding && (pc == 0xC53B2D || pc == 0xC5065C)) {
    holding = 0;
    if (stage) g_ram[kLives] = held > kFullStock ? held : kFullStock;
  }
}

void InfiniteLivesBeforeFrame(void) {
  s_top_up();
  // Runs every frame, but chaining happens once; after a session reset, this is what brings the
  // hook back.
  if (enabled) GamePcHookChain(&link, lives_hook);
}

void InfiniteLivesAfterFrame(void) { s_top_up(); }

void InfiniteLivesReset(void) {
  GamePcHookUnchain(&link, lives_hook);
  // Without this, a stock noted before the reset could be written into the next session.
  holding = 0;
}

bool InfiniteLivesEnabled(void) { return enabled; }

static void reset_plugin(void) {
  InfiniteLivesReset();
  enabled = 0;
}

static void activate(void) { enabled = 1; }

void register_infinite_lives(void) {
  snes_mod_register_reset_callback(reset_plugin);
  snes_mod_register_activation_plugin("tessaline.normal.infinite-lives", activate);
}
