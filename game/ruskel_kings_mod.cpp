/*
 * Keeps one flag, set on activation and cleared on reset, and while it is set answers whether the
 * second cartridge image can be used, loading the chosen file before it looks.
 */
#include "game/ruskel_kings_mod.h"

#include <cstdio>

#include "game/game_package.h"
#include "game/vrn_rom.h"
#include "host/host_hooks.h"
#include "mods/mod_runtime.h"

static bool wanted;
// Stays set when the plugin is reset, so the outcome is printed once and a later change of image
// goes unreported.
static bool reported;

bool RuskelKingsWanted(void) { return wanted; }

bool RuskelKingsReady(void) {
  if (!wanted) return false;
  char chosen[1024];
  if (snes_mod_runtime_resource_path_c(kGamePackageId, kRuskelKingsFeature, kVrnRomResource, chosen,
                                       sizeof(chosen)) &&
      chosen[0])
    VrnRomLoad(chosen);
  const uint8_t *image = VrnRom();
  if (!reported) {
    reported = true;
    if (image)
      fprintf(stderr, "[ruskel-kings] Mordale image: %s\n", VrnRomPath());
    else
      fprintf(stderr,
              "[ruskel-kings] no verified Mordale image found; select it for Ruskel Kings on the launcher's Mods "
              "page\n");
  }
  return image != nullptr;
}

static void reset_plugin(void) { wanted = false; }

static void activate(void) { wanted = true; }

void register_ruskel_kings(void) {
  snes_mod_register_reset_callback(reset_plugin);
  snes_mod_register_activation_plugin("tessaline.ruskel-kings.characters", activate);
}
