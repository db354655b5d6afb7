/*
 * Rebuilds a register record at its power-on values while the master clock runs on.
 */
#include "runtime/cpu_state.h"

CpuState g_cpu;

void cpu_state_init(CpuState *cpu, uint8_t *ram) {
  uint64_t master = cpu->master_clock;
  *cpu = CpuState{};
  cpu->S = 0x01ff;
  cpu->P = 0x34;
  cpu->m = cpu->x = cpu->e = cpu->I = 1;
  cpu->ram = ram;
  cpu->master_clock = master;
}
