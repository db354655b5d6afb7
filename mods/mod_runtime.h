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

struct SnesRomRevision;

// Start-up and plan (desktop host, main thread).
// Keeps the pointer and count of the host's ROM catalogue (the host owns the rows).
void snes_mod_runtime_set_rom_catalog_c(const SnesRomRevision *rows, int32_t count);
// 1 when the runtime started on the package root, else 0 with the reason in the last error.
int snes_mod_runtime_initialize_c(const char *mods_root, const char *game_id, const char *rom_sha256);
// The last error text (the runtime's buffer, valid until the next call); never null.
const char *snes_mod_runtime_last_error_c(void);
// 1 when the selection was committed for the ROM (or the runtime is not running), else 0.
int snes_mod_runtime_commit_c(const char *rom_path);
// Runs the reset callbacks, then the activation of each selected plugin.
void snes_mod_runtime_activate_plugins_c(void);
// Netplay mod sets: the local text into out (length of the whole text
// returned); the host's text checked against, and adopted into, the selection.
int snes_mod_runtime_effective_set_c(char *out, int32_t size);
int snes_mod_runtime_check_set_c(const char *host_text, char *message, int32_t size);
int snes_mod_runtime_adopt_set_c(const char *host_text, char *message, int32_t size);
