/*
 * Holds one switch: activation turns it on, a mod reset turns it off, and the co-op spawn search
 * asks for its value.
 */
#include "game/coop_corner_spawns_mod.h"

#include <cstdint>

#include "mods/mod_runtime.h"

static uint8_t enabled;

bool CoopCornerSpawnsEnabled(void) { return enabled; }

static void reset_plugin(void) { enabled = 0; }
static void activate(void) { enabled = 1; }

void register_coop_corner_spawns(void) {
  snes_mod_register_reset_callback(reset_plugin);
  snes_mod_register_activation_plugin("tessaline.normal.coop.corner-spawns", activate);
}
