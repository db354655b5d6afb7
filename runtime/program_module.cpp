/*
 * Holds a fixed-size list of generated programs and remembers which one is active. Registration
 * keeps the caller's pointer, so a module must stay alive and unchanged afterwards; lookup scans
 * the list in registration order. Selecting a module passes its dispatch and guard tables on to
 * the CPU layer. Selection neither compares the ROM nor requires registration, so a caller that
 * needs either has to arrange it first.
 */
#include "runtime/program_module.h"

#include <cstdio>
#include <cstring>

#include "host/sha256.h"

static const SnesProgramModule *s_modules[kProgramModuleMax];
static uint32_t s_module_count;
static const SnesProgramModule *s_active;

int snes_program_module_register(const SnesProgramModule *module) {
  if (!module || !module->id || !*module->id) {
    fprintf(stderr, "[program-module] refusing a module with no id\n");
    return 0;
  }
  // Checked before capacity, so a repeated id is reported as a duplicate even when the registry is
  // full.
  if (snes_program_module_find(module->id)) {
    fprintf(stderr,
            "[program-module] duplicate module id '%s' -- two generated trees claim the same identity; the second "
            "is ignored\n",
            module->id);
    return 0;
  }
  if (s_module_count >= kProgramModuleMax) {
    fprintf(stderr, "[program-module] registry full (%u); module '%s' dropped\n", (unsigned)kProgramModuleMax,
            module->id);
    return 0;
  }
  s_modules[s_module_count++] = module;
  return 1;
}

const SnesProgramModule *snes_program_module_find(const char *id) {
  if (!id) return nullptr;
  for (uint32_t i = 0; i < s_module_count; i++)
    if (strcmp(s_modules[i]->id, id) == 0) return s_modules[i];
  return nullptr;
}

uint32_t snes_program_module_count(void) { return s_module_count; }

const SnesProgramModule *snes_program_module_at(uint32_t index) {
  return index < s_module_count ? s_modules[index] : nullptr;
}

int snes_program_module_rom_matches(const SnesProgramModule *module, const uint8_t *rom, size_t size) {
  if (!module || !rom || size == 0) return 0;
  // A size mismatch avoids the hash; a rom_size of 0 leaves the decision to the digest alone.
  if (module->rom_size && module->rom_size != size) return 0;
  uint8_t digest[32];
  sha256_compute(rom, size, digest);
  return memcmp(digest, module->rom_sha256, 32) == 0;
}

void snes_program_module_select(const SnesProgramModule *module) {
  s_active = module;
  if (module) cpu_select_program(module->dispatch, module->dispatch_count, module->guards, module->guard_count);
  else cpu_select_program(nullptr, 0, nullptr, 0);
}

const SnesProgramModule *snes_program_module_active(void) { return s_active; }
