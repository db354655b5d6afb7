/* The 65816 register record that compiled code and the interpreter bridge run
 * on. C-compatible: generated game code includes it. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct CpuState {
  uint16_t A, X, Y, S, D;
  uint8_t DB, PB;
  /* Return frame the running compiled routine was entered with: 0 none (a
   * jump), 2 JSR, 3 JSL; 1 is a legacy boolean, a frame of unknown size. */
  uint8_t host_return_valid;
  uint8_t P; /* packed status, refreshed when an interrupt frame is pushed */
  /* The flags one per byte (0 or 1); compiled code uses these, not P. */
  uint8_t m, x, e, N, V, Z, C, I, decimal;
  uint8_t open_bus;
  uint8_t *ram; /* the 128 KiB work RAM */
  uint64_t cycles;       /* CPU cycles run by the interpreter bridge */
  uint64_t master_clock; /* 21,477,272 Hz clocks; the beam, coprocessors and audio follow it */
  uint64_t insn_start_clock; /* master clock at the start of the interpreted instruction */
} CpuState;

/* The register record of the running game. */
extern CpuState g_cpu;
/* The console's work RAM and the frame counter (also in common_rtl.h). */
extern uint8_t g_ram[0x20000];
extern uint32_t snes_frame_counter;

/* Power-on registers over the given work RAM: A = X = Y = D = 0, S = $01FF,
 * DB = PB = 0, P = $34, m = x = e = I = 1, other flags and the open bus 0,
 * no return frame, both cycle words 0. The master clock keeps its value. */
void cpu_state_init(CpuState *cpu, uint8_t *ram);

#ifdef __cplusplus
}
#endif
