// Mod runtime: package catalogue, selection and the hooks the runtime calls.
// Every entry point catches its own exceptions.
#pragma once

#include <cstddef>
#include <cstdint>

// Runs every registered per-frame mod callback.
void snes_mod_runtime_frame_tick_c(void);
// 1 when a port filter swallows the CPU write to an APU port.
int snes_mod_runtime_filter_apu_write_c(uint16_t adr, uint8_t val);
// SRAM size a mod asked the cartridge to have, or 0.
uint32_t snes_mod_runtime_synthetic_sram_size_c(void);
// 1 when the feature is switched on in the live selection.
int snes_mod_runtime_feature_enabled_c(const char *package_id, const char *feature_id);
// Copies the resolved resource path into out; 0 with out empty when none.
int snes_mod_runtime_resource_path_c(const char *package_id, const char *feature_id, const char *resource_id,
                                     char *out, size_t out_size);
