/* Program modules: generated programs (the main game and content variants)
 * with their routine tables and the identity of the ROM they were generated
 * from. C-compatible: generated code registers its module. */
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "runtime/common_cpu_infra.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct SnesProgramModule {
  const char *id; /* non-empty, unique among registered modules */
  const void *reserved;
  const DispatchEntry *dispatch;
  uint32_t dispatch_count;
  const RamRoutineGuard *guards;
  uint32_t guard_count;
  uint32_t rom_size;      /* 0: any size */
  uint8_t rom_sha256[32]; /* of the ROM the module was generated from */
} SnesProgramModule;

enum { kProgramModuleMax = 16 };

/* Registers a module (kept by pointer, the generated code's); 1, or 0 with a
 * message for a module without id, a duplicate id or a full registry. */
int snes_program_module_register(const SnesProgramModule *module);
/* The module with that id, or null. */
const SnesProgramModule *snes_program_module_find(const char *id);
uint32_t snes_program_module_count(void);
const SnesProgramModule *snes_program_module_at(uint32_t index);
/* True when the ROM has the module's size (if it names one) and digest. */
int snes_program_module_rom_matches(const SnesProgramModule *module, const uint8_t *rom, size_t size);
/* Makes the module active and installs its tables; null selects the built-in tables. */
void snes_program_module_select(const SnesProgramModule *module);
const SnesProgramModule *snes_program_module_active(void);

#ifdef __cplusplus
}
#endif
