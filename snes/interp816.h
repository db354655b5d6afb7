// 65816 interpreter core: executes one instruction (or interrupt entry) at a
// time against a bus the owner supplies as callbacks. Used by the SA-1 and by
// the interpreter bridge, which builds an Interp816 around its own state.
#pragma once

#include <cstddef>
#include <cstdint>

struct RtlStateStream;

// Bus callbacks. Addresses are 24-bit. The word forms get the addresses of
// the low and the high byte separately (they need not be adjacent) and return
// false to decline, in which case the core falls back to byte accesses.
typedef uint8_t (*Interp816ReadFunc)(void *user, uint32_t addr);
typedef void (*Interp816WriteFunc)(void *user, uint32_t addr, uint8_t value);
typedef bool (*Interp816ReadWordFunc)(void *user, uint32_t addr_lo, uint32_t addr_hi, uint16_t *value);
// rmw is true for TSB, TRB, ASL, LSR, ROL, ROR, INC, DEC (whose byte fallback
// writes the high byte first) and false for STA, STX, STY, STZ.
typedef bool (*Interp816WriteWordFunc)(void *user, uint32_t addr_lo, uint32_t addr_hi, uint16_t value,
                                       bool rmw);

// Register block, 28 bytes; also the snapshot block (16-bit values travel
// little-endian):
//   0 A   2 X   4 Y   6 S   8 PC  10 D   12 PB  13 DB
//   14 C  15 Z  16 V  17 N  18 I  19 D flag  20 X flag  21 M flag  22 E
//   23 IRQ requested  24 NMI requested  25 waiting (WAI)  26 stopped (STP)
//   27 BRK report switch
// Every flag byte holds 0 or 1.
struct Interp816Regs {
  uint16_t a, x, y, sp, pc, dp;
  uint8_t pb, db;
  uint8_t c, z, v, n, i, d, xf, mf, e;
  uint8_t irq_requested, nmi_requested, waiting, stopped;
  uint8_t brk_report;
};
static_assert(sizeof(Interp816Regs) == 28, "Interp816 register block is 28 bytes");
static_assert(offsetof(Interp816Regs, pb) == 12 && offsetof(Interp816Regs, c) == 14 &&
                  offsetof(Interp816Regs, e) == 22 && offsetof(Interp816Regs, brk_report) == 27,
              "Interp816 register block layout");

// The core record. An owner may build one itself (zero-filled, callbacks and
// registers set) and drive it with interp816_runOpcode.
struct Interp816 {
  void *user;  // passed first to every callback
  Interp816ReadFunc read;
  Interp816WriteFunc write;
  Interp816ReadWordFunc read_word;    // optional
  Interp816WriteWordFunc write_word;  // optional
  Interp816Regs regs;
  uint8_t cycles;  // CPU cycles of the instruction or interrupt entry in progress
  uint8_t op;      // opcode byte of the last instruction fetched
  // Diagnostics switched on by interp816_latch_switches (kInterp816Sample*);
  // 0 in a zero-filled record.
  uint8_t sample;
};

enum : uint8_t {
  kInterp816SamplePc = 1,     // QUILLFEN_PHASE_MS: PC sampling
  kInterp816SampleTiming = 2, // QUILLFEN_INTERP_OPCODE_HIST: opcode timing
};

// A new zero-filled core with the BRK report on and no word callbacks (null on
// allocation failure). Not reset: the caller calls interp816_reset.
Interp816 *interp816_init(void *user, Interp816ReadFunc read, Interp816WriteFunc write);
void interp816_free(Interp816 *core);
// Power-on registers (E = I = M = X = 1, S = $0100, all else 0, requests,
// waiting and stopped cleared), PC from $00FFFC/$00FFFD through the byte read
// callback. The BRK report switch keeps its value. Returns PC.
uint16_t interp816_reset(Interp816 *core);
// Reads the diagnostic switches into core->sample; interp816_init does it,
// and an owner that builds its own record calls it before a run of
// instructions (the switches are never asked per instruction).
void interp816_latch_switches(Interp816 *core);
// Switches the BRK report line on or off (null core ignored).
void interp816_set_brk_hook_enabled(Interp816 *core, bool enabled);

// Executes one instruction, or enters a pending NMI/IRQ (8 cycles). Returns
// the CPU cycles used; 1 while stopped or waiting.
int interp816_runOpcode(Interp816 *core);

// Moves the 28-byte register block through the stream. A load that fails
// leaves the core unchanged; loaded flags are forced to 0/1 and the register
// invariants (E forces M = X = 1, X = 1 clears the high bytes of X and Y)
// re-applied.
void interp816_saveload(Interp816 *core, RtlStateStream *stream);

// Books one instruction executed outside a core (the bridge's wait fast path).
void interp816_account_external(uint32_t pc24, uint32_t cycles);

// Process-wide counters over every core and interp816_account_external.
uint64_t interp816_insns_total(void);
uint64_t interp816_cycles_total(void);
// Per 256-byte code page ((24-bit PC >> 8), 0..interp816_page_count()-1);
// 0 for a page out of range.
uint64_t interp816_page_cycles(uint32_t page);
uint64_t interp816_page_insns(uint32_t page);
uint32_t interp816_page_count(void);

// 24-bit address of the opcode being executed.
extern uint32_t g_interp816_cur_pc;

// PC-sampling report (QUILLFEN_PHASE_MS) on stderr; clears the samples.
void interp816_perf_dump(void);
// Opcode timing histogram (QUILLFEN_INTERP_OPCODE_HIST) on stderr; clears it.
void interp816_opcode_hist_dump(void);

// Monotonic clock in nanoseconds.
uint64_t quillfen_host_now_ns(void);
