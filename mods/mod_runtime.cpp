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

// FIXME: the mod runtime is not built yet: it never starts, so the host runs
// without mods.
void snes_mod_runtime_set_rom_catalog_c(const SnesRomRevision *, int32_t) {}

int snes_mod_runtime_initialize_c(const char *, const char *, const char *) { return 0; }

const char *snes_mod_runtime_last_error_c(void) { return "the mod runtime is not built yet"; }

int snes_mod_runtime_commit_c(const char *) { return 1; }

void snes_mod_runtime_activate_plugins_c(void) {}

int snes_mod_runtime_effective_set_c(char *out, int32_t size) {
  if (out && size > 0) out[0] = 0;
  return 0;
}

int snes_mod_runtime_check_set_c(const char *, char *message, int32_t size) {
  if (message && size > 0) message[0] = 0;
  return 0;
}

int snes_mod_runtime_adopt_set_c(const char *, char *message, int32_t size) {
  if (message && size > 0) message[0] = 0;
  return 0;
}
