// SPC700: the sound CPU of the audio unit. Executes one whole instruction per
// call and reports the audio cycles it takes; memory and I/O only through the
// unit's bus (apu_cpuRead / apu_cpuWrite), which also maps the boot ROM.
#pragma once

#include <cstdint>

struct Apu;
struct RtlStateStream;

enum { kSpcBlockSize = 15 };

struct Spc {
  Apu *apu;  // owner, not owned
  uint8_t a, x, y, sp;  // stack page $01
  uint16_t pc;
  uint8_t c, z, v, n, i, h, p, b;  // one byte per flag (0 or 1)
  uint8_t stopped;     // SLEEP or STOP ran
  uint8_t cyclesUsed;  // cycles of the instruction just executed
};

// Cycles per opcode (taken branches add 2).
extern const uint8_t kSpcCyclesPerOpcode[256];

// New zero-filled core bound to apu (not owned); null when out of memory.
Spc *spc_init(Apu *apu);
void spc_free(Spc *spc);
// Registers and flags 0, pc = the word at $FFFE read through the bus.
void spc_reset(Spc *spc);
// Runs one instruction; its cycle count, or 1 while stopped.
int spc_runOpcode(Spc *spc);

// Status byte: c bit 0, z 1, i 2, h 3, b 4, p 5, v 6, n 7.
uint8_t spc_getPsw(const Spc *spc);
void spc_setPsw(Spc *spc, uint8_t psw);

// The 15-byte block: a, x, y, sp, pc, c, z, v, n, i, h, p, b, stopped
// (flags read back as 0 or 1). cyclesUsed is not saved.
void spc_saveload(Spc *spc, RtlStateStream *s);
