/*
 * Creates, resets and frees the 65816 register record, converts its separate flag bytes to and
 * from the packed P byte, and passes the record through the state stream.
 */
#include "snes/cpu.h"

#include <cstdlib>

#include "runtime/state_stream.h"


Cpu *cpu_init(void) { return static_cast<Cpu *>(calloc(1, sizeof(Cpu))); }

void cpu_free(Cpu *cpu) { free(cpu); }

void cpu_reset(Cpu *cpu) {
  cpu->a = cpu->x = cpu->y = 0;
  cpu->sp = 0x0100;
  cpu->pc = cpu->dp = 0;
  cpu->pb = cpu->db = 0;
  cpu->c = cpu->z = cpu->v = cpu->n = cpu->d = 0;
  cpu->i = cpu->xf = cpu->mf = cpu->e = 1;
  cpu->reserved = 0;
}

uint8_t cpu_getFlags(const Cpu *cpu) {
  return (uint8_t)(cpu->c | cpu->z << 1 | cpu->i << 2 | cpu->d << 3 | cpu->xf << 4 | cpu->mf << 5 |
                   cpu->v << 6 | cpu->n << 7);
}

void cpu_setFlags(Cpu *cpu, uint8_t p) {
  cpu->c = p & 1;
  cpu->z = (p >> 1) & 1;
  cpu->i = (p >> 2) & 1;
  cpu->d = (p >> 3) & 1;
  cpu->xf = (p >> 4) & 1;
  cpu->mf = (p >> 5) & 1;
  cpu->v = (p >> 6) & 1;
  cpu->n = (p >> 7) & 1;
  // Must come before the xf test: emulation mode sets xf here, and that in turn cuts X and Y to
  // eight bits.
  if (cpu->e) {
    cpu->mf = cpu->xf = 1;
    cpu->sp = (cpu->sp & 0xff) | 0x100;
  }
  if (cpu->xf) {
    cpu->x &= 0xff;
    cpu->y &= 0xff;
  }
}

void cpu_saveload(Cpu *cpu, RtlStateStream *s) {
  uint16_t *words[] = {&cpu->a, &cpu->x, &cpu->y, &cpu->sp, &cpu->pc, &cpu->dp};
  for (uint16_t *w : words) rtl_sl_u16(s, w);
  rtl_sl_u8(s, &cpu->pb);
  rtl_sl_u8(s, &cpu->db);
  // This is the stream's flag order, which differs from the bit order of P; changing it breaks
  // saved states.
  uint8_t *flags[] = {&cpu->c, &cpu->z, &cpu->v, &cpu->n, &cpu->i, &cpu->d, &cpu->xf, &cpu->mf, &cpu->e};
  for (uint8_t *f : flags) rtl_sl_flag(s, f);
  rtl_sl_zero(s, 1);
}
