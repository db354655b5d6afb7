#include "mods/mod_runtime.h"

// No packages are known until the catalogue is built.
void snes_mod_runtime_frame_tick_c(void) {}

int snes_mod_runtime_filter_apu_write_c(uint16_t, uint8_t) { return 0; }

uint32_t snes_mod_runtime_synthetic_sram_size_c(void) { return 0; }

int snes_mod_runtime_feature_enabled_c(const char *, const char *) { return 0; }

int snes_mod_runtime_resource_path_c(const char *, const char *, const char *, char *out, size_t out_size) {
  if (out && out_size) out[0] = 0;
  return 0;
}
