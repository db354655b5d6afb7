// The system's 65816 register record (what the hardware state stream carries).
#pragma once

#include <cstdint>

struct RtlStateStream;

// 24-byte block: 16-bit A, X, Y, SP, PC, DP; PB, DB; flag bytes C, Z, V, N,
// I, D, X, M, E (0 or 1); one reserved byte, always zero.
struct Cpu {
  uint16_t a, x, y, sp, pc, dp;
  uint8_t pb, db;
  uint8_t c, z, v, n, i, d, xf, mf, e;
  uint8_t reserved;
};
static_assert(sizeof(Cpu) == 24, "Cpu block is 24 bytes");

// Zero-filled record; the caller frees it with cpu_free.
Cpu *cpu_init(void);
void cpu_free(Cpu *cpu);
// A = X = Y = 0, SP = $0100, PC = DP = PB = DB = 0, C Z V N D = 0, I X M E = 1.
void cpu_reset(Cpu *cpu);
// Packs the flags into P: C bit 0, Z 1, I 2, D 3, X 4, M 5, V 6, N 7.
uint8_t cpu_getFlags(const Cpu *cpu);
// Unpacks P; emulation mode forces M = X = 1 and SP high byte 1; X = 1 clears
// the high bytes of X and Y.
void cpu_setFlags(Cpu *cpu, uint8_t p);
// Moves the 24-byte block through the stream.
void cpu_saveload(Cpu *cpu, RtlStateStream *s);
