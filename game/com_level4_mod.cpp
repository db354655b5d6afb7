/*
 * Raises the computer level byte to 4 before each frame while the mod is on, leaving higher levels
 * alone and standing aside during a boss rush.
 */
#include "game/com_level4_mod.h"

#include "game/boss_rush_mod.h"
#include "mods/mod_runtime.h"
#include "runtime/cpu_state.h"

enum : uint32_t { kComLevel = 0x6247 };

static uint8_t enabled;

void ComLevel4BeforeFrame(void) {
  if (enabled && !BossRushActive() && g_ram[kComLevel] < 4) g_ram[kComLevel] = 4;
}

bool ComLevel4Enabled(void) { return enabled; }

static void reset_plugin(void) { enabled = 0; }
static void activate(void) { enabled = 1; }

void register_com_level4(void) {
  snes_mod_register_reset_callback(reset_plugin);
  snes_mod_register_activation_plugin("tessaline.battle.com-level-4", activate);
}
