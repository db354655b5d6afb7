// The 65816 core's instruction bodies over a bus given as a type, shared by
// the callback core (interp816.cpp) and the interpreter bridge, whose bus
// calls inline. Bus provides, for the core record c:
//   static uint8_t Read(Interp816 *c, uint32_t addr);
//   static void Write(Interp816 *c, uint32_t addr, uint8_t value);
//   static bool ReadWord(Interp816 *c, uint32_t lo, uint32_t hi, uint16_t *value);
//   static bool WriteWord(Interp816 *c, uint32_t lo, uint32_t hi, uint16_t value, bool rmw);
// with the meaning of the callbacks in interp816.h. Internal to the core and
// the bridge; not a contract.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "snes/interp816.h"

// Runs the 65816 one step at a time against whatever bus type the owner plugs in. A step goes
// through RunOpcode, which settles stop, wait and interrupt requests, then execute, which fetches
// the opcode, loads its base cycle count and hands it to dispatch. There an addressing mode yields
// an address pair, a macro picks the 8 or 16-bit form from the width flags, and an operation
// updates the registers. The register block in the core record is the shared state, and tally
// finally books the cycles in counters common to all cores.
static_assert(offsetof(Interp816Regs, waiting) == offsetof(Interp816Regs, irq_requested) + 2 &&
                  offsetof(Interp816Regs, stopped) == offsetof(Interp816Regs, irq_requested) + 3,
              "the four step flags are adjacent");

// Neither stopped, waiting nor any request: the step fetches and executes
// the instruction at PB:PC.
inline bool interp816_step_plain(const Interp816Regs *r) {
  // Loads the four adjacent flag bytes (IRQ requested, NMI requested, waiting, stopped) as one
  // 32-bit word, so a single compare covers all of them. Byte order does not matter because the
  // test is against zero. memcpy avoids an aliased or misaligned read. A field inserted among the
  // four would break this, which the assertions on their offsets catch.
  uint32_t pending;
  memcpy(&pending, &r->irq_requested, sizeof(pending));
  return pending == 0;
}

// Process-wide counters of every core (interp816.cpp).
struct Interp816PageTally {
  uint64_t cycles, insns;
};
// Shared by every core in the process. Only executed instructions get here, through tally;
// interrupt entries and idle steps of a stopped or waiting core return from RunOpcode without
// being booked.
struct Interp816Tally {
  uint64_t insns;
  uint64_t cycles;
  Interp816PageTally page[65536];  // side by side: one line per instruction
};
extern Interp816Tally g_interp816_tally;
// Base cycles by opcode. execute copies the entry into the core's cycle count before dispatch, and
// the addressing modes and width macros add their extras on top, so an entry must not already
// contain those extras.
extern const uint8_t kInterp816Cycles[256];

// The bodies' small helpers inline into each instruction, so an inline bus
// is inline in every access.
#define INTERP816_INLINE inline __attribute__((always_inline))

// The rare paths of a step (interp816.cpp).
void interp816_report_brk(const Interp816Regs *r);
void interp816_sample_pc(const Interp816 *c);
bool interp816_timing_due(void);
void interp816_timing_add(uint8_t op, uint64_t ns);

// Operand access by the width flag (M for the accumulator, X for the index
// registers): 16-bit operands cost one cycle more, 16-bit RMW two.
#define READ_OP(fn, narrow_flag, ea_expr)         \
  do {                                            \
    Ea ea_ = (ea_expr);                           \
    if (narrow_flag) {                            \
      fn<false>(c, rd8(c, ea_.lo));               \
    } else {                                      \
      c->cycles++;                                \
      fn<true>(c, rd16(c, ea_.lo, ea_.hi));       \
    }                                             \
  } while (0)
#define READ_M(fn, ea_expr) READ_OP(fn, r.mf, ea_expr)
#define READ_X(fn, ea_expr) READ_OP(fn, r.xf, ea_expr)

// The width flag also decides the instruction's length: imm8 moves PC by one and imm16 by two. LDA
// #, for example, takes two bytes in all with M = 1 and three with M = 0.
#define IMM_OP(fn, narrow_flag)  \
  do {                           \
    if (narrow_flag) {           \
      fn<false>(c, imm8(c));     \
    } else {                     \
      c->cycles++;               \
      fn<true>(c, imm16(c));     \
    }                            \
  } while (0)

// The address expression is evaluated exactly once, because it fetches operand bytes and moves PC.
// Like the other operand macros it expects the locals c and r of dispatch. No flags change on a
// store.
#define STORE_OP(value, narrow_flag, ea_expr)                    \
  do {                                                           \
    Ea ea_ = (ea_expr);                                          \
    if (narrow_flag) {                                           \
      wr8(c, ea_.lo, (uint8_t)(value));                          \
    } else {                                                     \
      c->cycles++;                                               \
      wr16(c, ea_.lo, ea_.hi, (uint16_t)(value), false);         \
    }                                                            \
  } while (0)

// One address pair serves both the read and the write back, so the operand bytes are fetched once.
// The true passed to wr16 selects the high-byte-first order of read-modify-write instructions. The
// function sets the flags and returns the value to store.
#define RMW_OP(fn, ea_expr)                                                 \
  do {                                                                      \
    Ea ea_ = (ea_expr);                                                     \
    if (r.mf) {                                                             \
      wr8(c, ea_.lo, (uint8_t)fn<false>(c, rd8(c, ea_.lo)));                \
    } else {                                                                \
      c->cycles += 2;                                                       \
      uint32_t v_ = fn<true>(c, rd16(c, ea_.lo, ea_.hi));                   \
      wr16(c, ea_.lo, ea_.hi, (uint16_t)v_, true);                          \
    }                                                                       \
  } while (0)

// Accumulator form of the read-modify-write functions. With M = 1 only the low byte goes in and
// comes back, and set_a keeps the high byte: INC on A = $12FF gives $1200 with Z set.
#define ACC_OP(fn)                                 \
  do {                                             \
    if (r.mf) set_a<false>(r, fn<false>(c, r.a & 0xff)); \
    else set_a<true>(r, fn<true>(c, r.a));         \
  } while (0)

// The eight accumulator ALU instructions share one column layout.
#define ALU_COLUMN(base, fn)                                    \
  case base + 0x01: READ_M(fn, am_dpxi(c)); break;              \
  case base + 0x03: READ_M(fn, am_sr(c)); break;                \
  case base + 0x05: READ_M(fn, am_dp(c)); break;                \
  case base + 0x07: READ_M(fn, am_dpil(c)); break;              \
  case base + 0x09: IMM_OP(fn, r.mf); break;                    \
  case base + 0x0d: READ_M(fn, am_abs(c)); break;               \
  case base + 0x0f: READ_M(fn, am_long(c)); break;              \
  case base + 0x11: READ_M(fn, am_dpiy(c, true)); break;        \
  case base + 0x12: READ_M(fn, am_dpi(c)); break;               \
  case base + 0x13: READ_M(fn, am_sriy(c)); break;              \
  case base + 0x15: READ_M(fn, am_dp_idx(c, r.x)); break;       \
  case base + 0x17: READ_M(fn, am_dpily(c)); break;             \
  case base + 0x19: READ_M(fn, am_abs_idx(c, r.y, true)); break; \
  case base + 0x1d: READ_M(fn, am_abs_idx(c, r.x, true)); break; \
  case base + 0x1f: READ_M(fn, am_longx(c)); break;

// Opcodes are the base plus a fixed offset per addressing mode, so base $40 gives $46, $4A, $4E,
// $56 and $5E for LSR. The indexed form passes false and so charges no page-crossing cycle here.
#define RMW_COLUMN(base, fn)                                   \
  case base + 0x06: RMW_OP(fn, am_dp(c)); break;               \
  case base + 0x0a: ACC_OP(fn); break;                         \
  case base + 0x0e: RMW_OP(fn, am_abs(c)); break;              \
  case base + 0x16: RMW_OP(fn, am_dp_idx(c, r.x)); break;      \
  case base + 0x1e: RMW_OP(fn, am_abs_idx(c, r.x, false)); break;

// Stateless: every member is static and works on the core record passed in, so each Bus type gets
// its own copy of the interpreter with its accesses inlined, while the record layout stays the
// same for all of them.
template <class Bus>
struct Interp816Exec {

  // Effective address of an operand: its low byte and its high byte (which
  // follows the addressing mode's own wrapping rule).
  struct Ea {
    // Callers must use hi as given and not compute lo + 1 themselves. A low byte at $00FFFF has
    // its high byte at $000000 in a stack-relative access but at $010000 in a data-bank access.
    uint32_t lo, hi;
  };

  static INTERP816_INLINE uint8_t rd8(Interp816 *c, uint32_t a) { return Bus::Read(c, a); }
  static INTERP816_INLINE void wr8(Interp816 *c, uint32_t a, uint8_t v) { Bus::Write(c, a, v); }

  // Offers the bus a word access first. If that is declined, v is ignored and two byte reads
  // follow, low address first; the separate statement for the low byte fixes that order, which
  // matters when a read has side effects.
  static INTERP816_INLINE uint16_t rd16(Interp816 *c, uint32_t lo, uint32_t hi) {
    uint16_t v;
    if (Bus::ReadWord(c, lo, hi, &v)) return v;
    uint8_t l = Bus::Read(c, lo);
    return (uint16_t)(l | Bus::Read(c, hi) << 8);
  }

  // Plain stores write the low byte first; read-modify-write the high byte first.
  static INTERP816_INLINE void wr16(Interp816 *c, uint32_t lo, uint32_t hi, uint16_t v, bool rmw) {
    if (Bus::WriteWord(c, lo, hi, v, rmw)) return;
    if (rmw) {
      Bus::Write(c, hi, (uint8_t)(v >> 8));
      Bus::Write(c, lo, (uint8_t)v);
    } else {
      Bus::Write(c, lo, (uint8_t)v);
      Bus::Write(c, hi, (uint8_t)(v >> 8));
    }
  }

  // Packs the flags into the processor status byte. It relies on each flag being exactly 0 or 1,
  // as a larger value would spill into the neighbouring bits. I, X and M set alone give $04 + $10
  // + $20 = $34.
  static INTERP816_INLINE uint8_t get_p(const Interp816Regs &r) {
    return (uint8_t)(r.c | r.z << 1 | r.i << 2 | r.d << 3 | r.xf << 4 | r.mf << 5 | r.v << 6 | r.n << 7);
  }

  // Emulation mode pins M = X = 1 and S to page 1; X = 1 clears the index high bytes.
  static void set_p(Interp816Regs &r, uint8_t p) {
    // Every write of the whole status byte passes through here so that the register invariants
    // hold afterwards. r.e is read, not set: a caller that changes the mode must store E first.
    // Index high bytes cleared under X = 1 are lost, and clearing X later does not bring them
    // back.
    r.c = p & 1;
    r.z = (p >> 1) & 1;
    r.i = (p >> 2) & 1;
    r.d = (p >> 3) & 1;
    r.xf = (p >> 4) & 1;
    r.mf = (p >> 5) & 1;
    r.v = (p >> 6) & 1;
    r.n = (p >> 7) & 1;
    if (r.e) {
      r.mf = r.xf = 1;
      r.sp = (uint16_t)(0x100 | (r.sp & 0xff));
    }
    if (r.xf) {
      r.x &= 0xff;
      r.y &= 0xff;
    }
  }

  // Operand fetch from PB:PC; PC wraps within the bank.
  static INTERP816_INLINE uint8_t imm8(Interp816 *c) {
    uint8_t v = rd8(c, (uint32_t)c->regs.pb << 16 | c->regs.pc);
    c->regs.pc++;
    return v;
  }

  // Both byte addresses are formed from a 16-bit PC, so an operand starting at $FFFF takes its
  // high byte from $0000 of the same bank rather than from the next bank.
  static INTERP816_INLINE uint16_t imm16(Interp816 *c) {
    uint32_t bank = (uint32_t)c->regs.pb << 16;
    uint16_t pc = c->regs.pc;
    uint16_t v = rd16(c, bank | pc, bank | (uint16_t)(pc + 1));
    c->regs.pc = (uint16_t)(pc + 2);
    return v;
  }

  // Reads the low word first and then the bank byte, in separate statements because each fetch
  // moves PC and the order must be fixed.
  static INTERP816_INLINE uint32_t imm24(Interp816 *c) {
    uint32_t lo = imm16(c);
    return lo | (uint32_t)imm8(c) << 16;
  }

  // Stack: bank 0; emulation mode keeps S in page 1.
  static INTERP816_INLINE void push8(Interp816 *c, uint8_t v) {
    Interp816Regs &r = c->regs;
    // Writes at S and then decrements, so S points to the next free byte. In emulation mode a push
    // at $0100 leaves S = $01FF, while native mode goes on to $00FF.
    wr8(c, r.sp, v);
    r.sp = r.e ? (uint16_t)(0x100 | ((r.sp - 1) & 0xff)) : (uint16_t)(r.sp - 1);
  }

  // Pushes the high byte first, which leaves the value little-endian in memory as pull16 expects.
  // Going through push8 applies the page 1 wrap to each byte and means stack pushes are byte
  // writes, not word writes.
  static INTERP816_INLINE void push16(Interp816 *c, uint16_t v) {
    push8(c, (uint8_t)(v >> 8));
    push8(c, (uint8_t)v);
  }

  static INTERP816_INLINE uint16_t next_sp(const Interp816Regs &r, uint16_t sp) {
    return r.e ? (uint16_t)(0x100 | ((sp + 1) & 0xff)) : (uint16_t)(sp + 1);
  }

  static INTERP816_INLINE uint8_t pull8(Interp816 *c) {
    Interp816Regs &r = c->regs;
    // S is advanced before the read, the mirror image of push8.
    r.sp = next_sp(r, r.sp);
    return rd8(c, r.sp);
  }

  static INTERP816_INLINE uint16_t pull16(Interp816 *c) {
    Interp816Regs &r = c->regs;
    // Each address is stepped by next_sp, so the word may be split: in emulation mode S = $01FE
    // gives the low byte at $01FF and the high byte at $0100. S ends on the high byte's address.
    uint16_t lo = next_sp(r, r.sp);
    uint16_t hi = next_sp(r, lo);
    r.sp = hi;
    return rd16(c, lo, hi);
  }

  // ---------------------------------------------------------------------------
  // Addressing modes. Each fetches its operand bytes, charges its cycle extras
  // and returns the data address.
  // ---------------------------------------------------------------------------

  // Direct page offset. In emulation mode with DL = 0 the classic modes wrap
  // within the page, as on the 6502.
  static INTERP816_INLINE uint32_t dpa(const Interp816Regs &r, uint32_t off) {
    // With E = 1 and D = $0200, offset $100 wraps back to $0200; in native mode it reaches $0300.
    // Callers pass unmasked sums such as o + 1 or o + X, and the wrapping is done here. The other
    // path wraps at 64K and so stays in bank 0.
    if (r.e && !(r.dp & 0xff)) return (r.dp & 0xff00) | (off & 0xff);
    return (r.dp + off) & 0xffff;
  }

  static INTERP816_INLINE uint8_t dp_operand(Interp816 *c) {
    uint8_t o = imm8(c);
    // A direct page that does not start on a page boundary costs one more cycle. Every mode taking
    // a direct page operand gets it through this helper, so the charge is made once per
    // instruction.
    if (c->regs.dp & 0xff) c->cycles++;
    return o;
  }

  static INTERP816_INLINE Ea am_dp(Interp816 *c) {
    uint32_t o = dp_operand(c);
    return {dpa(c->regs, o), dpa(c->regs, o + 1)};
  }

  static INTERP816_INLINE Ea am_dp_idx(Interp816 *c, uint16_t idx) {
    uint32_t o = dp_operand(c) + (uint32_t)idx;
    return {dpa(c->regs, o), dpa(c->regs, o + 1)};
  }

  // The high byte carries into the next bank: pointer $FFFF with DB = $7E gives $7EFFFF and
  // $7F0000. Only the full 24-bit address wraps.
  static INTERP816_INLINE Ea data_at(const Interp816Regs &r, uint16_t ptr) {
    uint32_t a = (uint32_t)r.db << 16 | ptr;
    return {a, (a + 1) & 0xffffff};
  }

  static INTERP816_INLINE Ea data_at24(uint32_t a) { return {a & 0xffffff, (a + 1) & 0xffffff}; }

  // Page-crossing extra of indexed reads (always with a 16-bit index).
  static INTERP816_INLINE void index_extra(Interp816 *c, uint32_t base, uint32_t ea) {
    // With an 8-bit index the cycle is charged only if adding the index changed the page: base
    // $7E10F0 plus $20 gives $7E1110, whose bits above the low byte differ. Stores pass read =
    // false and skip this.
    if (!c->regs.xf || ((base ^ ea) & 0xffff00)) c->cycles++;
  }

  // (dp)
  static INTERP816_INLINE Ea am_dpi(Interp816 *c) {
    uint32_t o = dp_operand(c);
    return data_at(c->regs, rd16(c, dpa(c->regs, o), dpa(c->regs, o + 1)));
  }

  // (dp,X). In emulation mode the pointer's high byte comes from the same page
  // as its low byte, also when DL != 0.
  static INTERP816_INLINE Ea am_dpxi(Interp816 *c) {
    Interp816Regs &r = c->regs;
    // dpa is applied to the indexed sum and the second pointer byte is then derived from the
    // result. In emulation mode a low byte at $01FF therefore pairs with $0100, in native mode
    // with $0200.
    uint32_t lo = dpa(r, dp_operand(c) + (uint32_t)r.x);
    uint32_t hi = r.e ? (lo & 0xff00) | ((lo + 1) & 0xff) : (lo + 1) & 0xffff;
    return data_at(r, rd16(c, lo, hi));
  }

  // (dp),Y
  static INTERP816_INLINE Ea am_dpiy(Interp816 *c, bool read) {
    Interp816Regs &r = c->regs;
    uint32_t o = dp_operand(c);
    // The data bank is joined to the pointer before Y is added, so the index can carry into the
    // next bank: DB = $7E, pointer $FFF0 and Y = $20 address $7F0010.
    uint32_t base = (uint32_t)r.db << 16 | rd16(c, dpa(r, o), dpa(r, o + 1));
    uint32_t a = (base + r.y) & 0xffffff;
    if (read) index_extra(c, base, a);
    return data_at24(a);
  }

  // [dp] pointer: a 65816 mode, never page-wrapped.
  static INTERP816_INLINE uint32_t long_ptr(Interp816 *c) {
    // Reads three pointer bytes from bank 0, wrapping at 64K. It bypasses dpa deliberately, since
    // the emulation-mode page wrap does not apply to this mode, but the operand still comes
    // through dp_operand for its extra cycle.
    uint32_t lo = (c->regs.dp + dp_operand(c)) & 0xffff;
    uint32_t p = rd16(c, lo, (lo + 1) & 0xffff);
    return p | (uint32_t)rd8(c, (lo + 2) & 0xffff) << 16;
  }

  static INTERP816_INLINE Ea am_dpil(Interp816 *c) { return data_at24(long_ptr(c)); }
  static INTERP816_INLINE Ea am_dpily(Interp816 *c) { return data_at24(long_ptr(c) + c->regs.y); }

  // d,S
  static INTERP816_INLINE Ea am_sr(Interp816 *c) {
    // The offset is unsigned and S points to the free byte below the last push, so an offset of 1
    // addresses the most recently pushed byte. Both bytes stay in bank 0, with no page 1 wrap even
    // in emulation mode.
    uint32_t lo = (c->regs.sp + imm8(c)) & 0xffff;
    return {lo, (lo + 1) & 0xffff};
  }

  // (d,S),Y
  static INTERP816_INLINE Ea am_sriy(Interp816 *c) {
    uint32_t lo = (c->regs.sp + imm8(c)) & 0xffff;
    // The pointer is read from the stack in bank 0; the data it points to lies in the data bank,
    // and adding Y may carry into the bank above.
    uint16_t p = rd16(c, lo, (lo + 1) & 0xffff);
    return data_at24(((uint32_t)c->regs.db << 16 | p) + c->regs.y);
  }

  static INTERP816_INLINE Ea am_abs(Interp816 *c) { return data_at(c->regs, imm16(c)); }

  static INTERP816_INLINE Ea am_abs_idx(Interp816 *c, uint16_t idx, bool read) {
    // Adding the index to the full 24-bit base lets the address run past the end of the data bank.
    // Direct page indexing differs here, as it stays in bank 0.
    uint32_t base = (uint32_t)c->regs.db << 16 | imm16(c);
    uint32_t a = (base + idx) & 0xffffff;
    if (read) index_extra(c, base, a);
    return data_at24(a);
  }

  static INTERP816_INLINE Ea am_long(Interp816 *c) { return data_at24(imm24(c)); }
  static INTERP816_INLINE Ea am_longx(Interp816 *c) { return data_at24(imm24(c) + c->regs.x); }

  // ---------------------------------------------------------------------------
  // Operations. W selects the 16-bit form.
  // ---------------------------------------------------------------------------

  template <bool W>
  static constexpr uint32_t kMask = W ? 0xffff : 0xff;
  // Bit number of the sign bit for the width. The carry out of a shift, the sign in set_nz and the
  // overflow of ADC and SBC are all taken from this bit; BIT takes V from the bit below it.
  template <bool W>
  static constexpr int kTop = W ? 15 : 7;

  // Bits above the operand width are ignored, so callers may pass unmasked results, such as a
  // negative difference from compare or an ADC sum with its carry still in place.
  template <bool W>
  static INTERP816_INLINE void set_nz(Interp816Regs &r, uint32_t v) {
    r.z = (v & kMask<W>) == 0;
    r.n = (v >> kTop<W>) & 1;
  }

  template <bool W>
  static INTERP816_INLINE uint32_t get_a(const Interp816Regs &r) {
    return r.a & kMask<W>;
  }

  // An 8-bit write must keep the high byte of A, which programs can reach with XBA or after
  // clearing M. This differs from X and Y, whose high bytes are zero while X = 1.
  template <bool W>
  static INTERP816_INLINE void set_a(Interp816Regs &r, uint32_t v) {
    if (W) r.a = (uint16_t)v;
    else r.a = (uint16_t)((r.a & 0xff00) | (v & 0xff));
  }

  template <bool W>
  static INTERP816_INLINE void op_lda(Interp816 *c, uint32_t m) {
    set_a<W>(c->regs, m);
    set_nz<W>(c->regs, m);
  }

  template <bool W>
  static INTERP816_INLINE void op_ora(Interp816 *c, uint32_t m) {
    uint32_t v = get_a<W>(c->regs) | m;
    set_a<W>(c->regs, v);
    set_nz<W>(c->regs, v);
  }

  template <bool W>
  static INTERP816_INLINE void op_and(Interp816 *c, uint32_t m) {
    uint32_t v = get_a<W>(c->regs) & m;
    set_a<W>(c->regs, v);
    set_nz<W>(c->regs, v);
  }

  template <bool W>
  static INTERP816_INLINE void op_eor(Interp816 *c, uint32_t m) {
    uint32_t v = get_a<W>(c->regs) ^ m;
    set_a<W>(c->regs, v);
    set_nz<W>(c->regs, v);
  }

  // Decimal mode adjusts digit by digit; V comes from the sum before the top
  // digit is adjusted.
  template <bool W>
  static void op_adc(Interp816 *c, uint32_t m) {
    // Decimal example, 8-bit, $58 + $46 with C = 1: the low digits give 15, adjusted to 21, so
    // digit 5 and a carry. The tens then make $A5, from which V is taken; that exceeds $9F, so
    // adding $60 gives $105. A becomes $05 and C = 1.
    Interp816Regs &r = c->regs;
    uint32_t a = get_a<W>(r);
    int32_t t;
    if (!r.d) {
      t = (int32_t)(a + m + r.c);
    } else {
      t = (int32_t)((a & 0xf) + (m & 0xf) + r.c);
      if (t > 0x9) t += 0x6;
      int32_t cy = t > 0xf;
      t = (int32_t)((a & 0xf0) + (m & 0xf0)) + (cy << 4) + (t & 0xf);
      // The 16-bit form repeats the adjust-and-carry step for the middle digits. The top digit is
      // left unadjusted here because V needs the raw sum; its correction comes after V.
      if (W) {
        if (t > 0x9f) t += 0x60;
        cy = t > 0xff;
        t = (int32_t)((a & 0xf00) + (m & 0xf00)) + (cy << 8) + (t & 0xff);
        if (t > 0x9ff) t += 0x600;
        cy = t > 0xfff;
        t = (int32_t)((a & 0xf000) + (m & 0xf000)) + (cy << 12) + (t & 0xfff);
      }
    }
    // Overflow means both operands have the same sign and the result has the other. For SBC the
    // same formula works because m arrives already complemented.
    r.v = ((~(a ^ m) & (a ^ (uint32_t)t)) >> kTop<W>) & 1;
    if (r.d && t > (W ? 0x9fff : 0x9f)) t += W ? 0x6000 : 0x60;
    // Must be tested on the unmasked sum, after the decimal correction, since that correction may
    // itself produce the carry. The old carry was consumed in the sum above.
    r.c = t > (int32_t)kMask<W>;
    set_a<W>(r, (uint32_t)t);
    set_nz<W>(r, (uint32_t)t);
  }

  template <bool W>
  static void op_sbc(Interp816 *c, uint32_t m) {
    Interp816Regs &r = c->regs;
    if (!r.d) {
      // Binary subtraction is addition of the complement, with C = 1 meaning no borrow: $05 - $03
      // with C = 1 is $05 + $FC + 1 = $102, leaving $02 and C = 1.
      op_adc<W>(c, ~m & kMask<W>);
      return;
    }
    uint32_t a = get_a<W>(r);
    uint32_t n = ~m & kMask<W>;
    // In decimal mode a digit sum without a carry out means a borrow, and 6 is taken off to turn
    // the hex digit into a decimal one. $12 - $05 with C = 1 adds $FA: the low digits give 2 + 10
    // + 1 = 13, corrected to 7 with no carry, and the tens give $107, so A = $07 and C = 1.
    int32_t t = (int32_t)((a & 0xf) + (n & 0xf) + r.c);
    if (t <= 0xf) t -= 0x6;
    int32_t cy = t > 0xf;
    t = (int32_t)((a & 0xf0) + (n & 0xf0)) + (cy << 4) + (t & 0xf);
    if (W) {
      if (t <= 0xff) t -= 0x60;
      cy = t > 0xff;
      t = (int32_t)((a & 0xf00) + (n & 0xf00)) + (cy << 8) + (t & 0xff);
      if (t <= 0xfff) t -= 0x600;
      cy = t > 0xfff;
      t = (int32_t)((a & 0xf000) + (n & 0xf000)) + (cy << 12) + (t & 0xfff);
    }
    r.v = ((~(a ^ n) & (a ^ (uint32_t)t)) >> kTop<W>) & 1;
    // The final borrow is corrected after V has been taken. $10 - $20 with C = 1 reaches $F0 here,
    // has no carry and becomes $90 with C = 0, the decimal result with a borrow.
    if (t <= (int32_t)kMask<W>) t -= W ? 0x6000 : 0x60;
    r.c = t > (int32_t)kMask<W>;
    set_a<W>(r, (uint32_t)t);
    set_nz<W>(r, (uint32_t)t);
  }

  template <bool W>
  static INTERP816_INLINE void compare(Interp816Regs &r, uint32_t reg, uint32_t m) {
    // Unsigned comparison, with C set when the register is greater or equal. Unlike SBC it ignores
    // the incoming carry and decimal mode and leaves V alone.
    r.c = reg >= m;
    set_nz<W>(r, reg - m);
  }

  template <bool W>
  static INTERP816_INLINE void op_cmp(Interp816 *c, uint32_t m) {
    compare<W>(c->regs, get_a<W>(c->regs), m);
  }
  template <bool W>
  static INTERP816_INLINE void op_cpx(Interp816 *c, uint32_t m) {
    // The whole register is used without a mask. That is right for the 8-bit form because X = 1
    // keeps the high byte zero; a stale high byte would make the carry wrong.
    compare<W>(c->regs, c->regs.x, m);
  }
  template <bool W>
  static INTERP816_INLINE void op_cpy(Interp816 *c, uint32_t m) {
    compare<W>(c->regs, c->regs.y, m);
  }

  template <bool W>
  static INTERP816_INLINE void op_bit(Interp816 *c, uint32_t m) {
    Interp816Regs &r = c->regs;
    // Z comes from the AND with A, whereas N and V are copied straight from the top two bits of
    // the operand, whatever A holds.
    r.z = (get_a<W>(r) & m) == 0;
    r.n = (m >> kTop<W>) & 1;
    r.v = (m >> (kTop<W> - 1)) & 1;
  }

  template <bool W>
  static INTERP816_INLINE void op_bit_imm(Interp816 *c, uint32_t m) {
    // The immediate form has no memory operand to report on, so N and V keep their values.
    c->regs.z = (get_a<W>(c->regs) & m) == 0;
  }

  template <bool W>
  static INTERP816_INLINE void op_ldx(Interp816 *c, uint32_t m) {
    // An 8-bit operand arrives zero-extended, so storing all 16 bits also keeps the high byte
    // clear as X = 1 requires.
    c->regs.x = (uint16_t)m;
    set_nz<W>(c->regs, m);
  }
  template <bool W>
  static INTERP816_INLINE void op_ldy(Interp816 *c, uint32_t m) {
    c->regs.y = (uint16_t)m;
    set_nz<W>(c->regs, m);
  }

  // Read-modify-write bodies: value in, value out.
  template <bool W>
  static INTERP816_INLINE uint32_t op_asl(Interp816 *c, uint32_t v) {
    // The carry is taken from the value before the shift; afterwards the mask has discarded that
    // bit.
    c->regs.c = (v >> kTop<W>) & 1;
    v = (v << 1) & kMask<W>;
    set_nz<W>(c->regs, v);
    return v;
  }
  template <bool W>
  static INTERP816_INLINE uint32_t op_lsr(Interp816 *c, uint32_t v) {
    c->regs.c = v & 1;
    v >>= 1;
    set_nz<W>(c->regs, v);
    return v;
  }
  template <bool W>
  static INTERP816_INLINE uint32_t op_rol(Interp816 *c, uint32_t v) {
    // The old carry must be saved before C is overwritten, since it enters at the bottom while the
    // top bit leaves into C. Eight-bit $80 with C = 0 becomes $00 with C = 1 and Z = 1.
    uint32_t in = c->regs.c;
    c->regs.c = (v >> kTop<W>) & 1;
    v = ((v << 1) | in) & kMask<W>;
    set_nz<W>(c->regs, v);
    return v;
  }
  template <bool W>
  static INTERP816_INLINE uint32_t op_ror(Interp816 *c, uint32_t v) {
    uint32_t in = c->regs.c;
    c->regs.c = v & 1;
    // The saved carry enters at the sign bit of the chosen width: 8-bit $01 with C = 1 becomes $80
    // and C stays 1.
    v = (v >> 1) | in << kTop<W>;
    set_nz<W>(c->regs, v);
    return v;
  }
  template <bool W>
  static INTERP816_INLINE uint32_t op_inc(Interp816 *c, uint32_t v) {
    // Wraps within the width, $FF to $00 in 8-bit form, and leaves C untouched, so it can be used
    // inside multi-byte additions.
    v = (v + 1) & kMask<W>;
    set_nz<W>(c->regs, v);
    return v;
  }
  template <bool W>
  static INTERP816_INLINE uint32_t op_dec(Interp816 *c, uint32_t v) {
    v = (v - 1) & kMask<W>;
    set_nz<W>(c->regs, v);
    return v;
  }
  template <bool W>
  static INTERP816_INLINE uint32_t op_tsb(Interp816 *c, uint32_t v) {
    uint32_t a = get_a<W>(c->regs);
    // Z reports whether A and the old memory value shared any bits, not whether the result is
    // zero. N and V are not changed.
    c->regs.z = (v & a) == 0;
    return v | a;
  }
  template <bool W>
  static INTERP816_INLINE uint32_t op_trb(Interp816 *c, uint32_t v) {
    uint32_t a = get_a<W>(c->regs);
    c->regs.z = (v & a) == 0;
    return v & ~a & kMask<W>;
  }

  static INTERP816_INLINE void branch(Interp816 *c, bool taken) {
    // The displacement is fetched even when the branch is not taken, as that moves PC past it. It
    // counts from the following instruction: a branch at $8000 with $FE goes back to $8000. PC
    // wraps within the bank.
    int8_t rel = (int8_t)imm8(c);
    if (taken) {
      c->regs.pc = (uint16_t)(c->regs.pc + rel);
      c->cycles++;
    }
  }

  // Interrupt-style entry shared by NMI/IRQ, BRK and COP (after the pushes).
  static void vector_to(Interp816 *c, uint32_t vec) {
    // Callers must have pushed PB, PC and the status byte already, because all of them are changed
    // here. Vectors lie in bank 0, and so does the handler, as PB becomes 0.
    Interp816Regs &r = c->regs;
    r.i = 1;
    r.d = 0;
    r.pb = 0;
    r.pc = rd16(c, vec, vec + 1);
  }

  // NMI and IRQ always push PB and take the native vectors.
  static void enter_interrupt(Interp816 *c, uint32_t vec) {
    Interp816Regs &r = c->regs;
    push8(c, r.pb);
    push16(c, r.pc);
    push8(c, get_p(r));
    // Set outright rather than added to, because no opcode was fetched and the cycle table was not
    // consulted. It matches the 8 that RunOpcode returns.
    c->cycles = 7 + 1;
    vector_to(c, vec);
  }

  // Expects PC just past the opcode and the base cycles already in the core. Case order has no
  // meaning, but every opcode may appear only once across the macro columns and the single cases,
  // or the switch will not compile.
  static INTERP816_INLINE void dispatch(Interp816 *c, uint8_t op) {
    Interp816Regs &r = c->regs;
    switch (op) {
      ALU_COLUMN(0x00, op_ora)
      ALU_COLUMN(0x20, op_and)
      ALU_COLUMN(0x40, op_eor)
      ALU_COLUMN(0x60, op_adc)
      ALU_COLUMN(0xa0, op_lda)
      ALU_COLUMN(0xc0, op_cmp)
      ALU_COLUMN(0xe0, op_sbc)
      RMW_COLUMN(0x00, op_asl)
      RMW_COLUMN(0x20, op_rol)
      RMW_COLUMN(0x40, op_lsr)
      RMW_COLUMN(0x60, op_ror)

      // STA: the same column with stores.
      case 0x81: STORE_OP(r.a, r.mf, am_dpxi(c)); break;
      case 0x83: STORE_OP(r.a, r.mf, am_sr(c)); break;
      case 0x85: STORE_OP(r.a, r.mf, am_dp(c)); break;
      case 0x87: STORE_OP(r.a, r.mf, am_dpil(c)); break;
      case 0x8d: STORE_OP(r.a, r.mf, am_abs(c)); break;
      case 0x8f: STORE_OP(r.a, r.mf, am_long(c)); break;
      case 0x91: STORE_OP(r.a, r.mf, am_dpiy(c, false)); break;
      case 0x92: STORE_OP(r.a, r.mf, am_dpi(c)); break;
      case 0x93: STORE_OP(r.a, r.mf, am_sriy(c)); break;
      case 0x95: STORE_OP(r.a, r.mf, am_dp_idx(c, r.x)); break;
      case 0x97: STORE_OP(r.a, r.mf, am_dpily(c)); break;
      case 0x99: STORE_OP(r.a, r.mf, am_abs_idx(c, r.y, false)); break;
      case 0x9d: STORE_OP(r.a, r.mf, am_abs_idx(c, r.x, false)); break;
      case 0x9f: STORE_OP(r.a, r.mf, am_longx(c)); break;
      // The store of zero follows M like STA, so with M = 0 both bytes are cleared.
      case 0x64: STORE_OP(0, r.mf, am_dp(c)); break;
      case 0x74: STORE_OP(0, r.mf, am_dp_idx(c, r.x)); break;
      case 0x9c: STORE_OP(0, r.mf, am_abs(c)); break;
      case 0x9e: STORE_OP(0, r.mf, am_abs_idx(c, r.x, false)); break;
      case 0x84: STORE_OP(r.y, r.xf, am_dp(c)); break;
      case 0x94: STORE_OP(r.y, r.xf, am_dp_idx(c, r.x)); break;
      case 0x8c: STORE_OP(r.y, r.xf, am_abs(c)); break;
      case 0x86: STORE_OP(r.x, r.xf, am_dp(c)); break;
      case 0x96: STORE_OP(r.x, r.xf, am_dp_idx(c, r.y)); break;
      case 0x8e: STORE_OP(r.x, r.xf, am_abs(c)); break;

      // Index loads and compares.
      case 0xa0: IMM_OP(op_ldy, r.xf); break;
      case 0xa4: READ_X(op_ldy, am_dp(c)); break;
      case 0xb4: READ_X(op_ldy, am_dp_idx(c, r.x)); break;
      case 0xac: READ_X(op_ldy, am_abs(c)); break;
      case 0xbc: READ_X(op_ldy, am_abs_idx(c, r.x, true)); break;
      case 0xa2: IMM_OP(op_ldx, r.xf); break;
      case 0xa6: READ_X(op_ldx, am_dp(c)); break;
      case 0xb6: READ_X(op_ldx, am_dp_idx(c, r.y)); break;
      case 0xae: READ_X(op_ldx, am_abs(c)); break;
      case 0xbe: READ_X(op_ldx, am_abs_idx(c, r.y, true)); break;
      case 0xc0: IMM_OP(op_cpy, r.xf); break;
      case 0xc4: READ_X(op_cpy, am_dp(c)); break;
      case 0xcc: READ_X(op_cpy, am_abs(c)); break;
      case 0xe0: IMM_OP(op_cpx, r.xf); break;
      case 0xe4: READ_X(op_cpx, am_dp(c)); break;
      case 0xec: READ_X(op_cpx, am_abs(c)); break;

      // BIT, TSB, TRB.
      case 0x89: IMM_OP(op_bit_imm, r.mf); break;
      case 0x24: READ_M(op_bit, am_dp(c)); break;
      case 0x2c: READ_M(op_bit, am_abs(c)); break;
      case 0x34: READ_M(op_bit, am_dp_idx(c, r.x)); break;
      case 0x3c: READ_M(op_bit, am_abs_idx(c, r.x, true)); break;
      case 0x04: RMW_OP(op_tsb, am_dp(c)); break;
      case 0x0c: RMW_OP(op_tsb, am_abs(c)); break;
      case 0x14: RMW_OP(op_trb, am_dp(c)); break;
      case 0x1c: RMW_OP(op_trb, am_abs(c)); break;

      // INC / DEC.
      case 0x1a: ACC_OP(op_inc); break;
      case 0x3a: ACC_OP(op_dec); break;
      case 0xe6: RMW_OP(op_inc, am_dp(c)); break;
      case 0xee: RMW_OP(op_inc, am_abs(c)); break;
      case 0xf6: RMW_OP(op_inc, am_dp_idx(c, r.x)); break;
      case 0xfe: RMW_OP(op_inc, am_abs_idx(c, r.x, false)); break;
      case 0xc6: RMW_OP(op_dec, am_dp(c)); break;
      case 0xce: RMW_OP(op_dec, am_abs(c)); break;
      case 0xd6: RMW_OP(op_dec, am_dp_idx(c, r.x)); break;
      case 0xde: RMW_OP(op_dec, am_abs_idx(c, r.x, false)); break;
      case 0xe8:
      case 0xc8:
      case 0xca:
      case 0x88: {
        // INX, INY, DEX and DEY share this body: the opcode selects the register and the
        // direction. With X = 1, decrementing 0 gives $FFFF, which is cut to $FF so that the high
        // byte stays clear.
        uint16_t &reg = (op == 0xe8 || op == 0xca) ? r.x : r.y;
        uint16_t v = (uint16_t)(reg + ((op == 0xe8 || op == 0xc8) ? 1 : -1));
        if (r.xf) {
          reg = v & 0xff;
          set_nz<false>(r, v);
        } else {
          reg = v;
          set_nz<true>(r, v);
        }
        break;
      }

      // Transfers: the destination's width decides.
      case 0xaa:  // TAX
      case 0xa8: {  // TAY
        uint16_t &dst = op == 0xaa ? r.x : r.y;
        // With a 16-bit index all of A is copied even when M = 1, so the hidden high byte of A
        // ends up in the index register. With an 8-bit index only the low byte goes over.
        if (r.xf) {
          dst = r.a & 0xff;
          set_nz<false>(r, dst);
        } else {
          dst = r.a;
          set_nz<true>(r, dst);
        }
        break;
      }
      case 0x8a:  // TXA
      case 0x98: {  // TYA
        uint16_t src = op == 0x8a ? r.x : r.y;
        // With M = 1 the high byte of A survives. With M = 0 and X = 1 the source's high byte is
        // zero, so A gets a zero high byte.
        if (r.mf) {
          set_a<false>(r, src);
          set_nz<false>(r, src);
        } else {
          r.a = src;
          set_nz<true>(r, src);
        }
        break;
      }
      case 0x9b:  // TXY
      case 0xbb: {  // TYX
        uint16_t v = op == 0x9b ? r.x : r.y;
        (op == 0x9b ? r.y : r.x) = v;
        // No mask is needed on the copy, because both registers obey the same width flag.
        if (r.xf) set_nz<false>(r, v);
        else set_nz<true>(r, v);
        break;
      }
      case 0xba:  // TSX
        if (r.xf) {
          r.x = r.sp & 0xff;
          set_nz<false>(r, r.x);
        } else {
          r.x = r.sp;
          set_nz<true>(r, r.x);
        }
        break;
      // TCS and TXS copy all 16 bits, also in emulation mode.
      case 0x1b: r.sp = r.a; break;
      case 0x9a: r.sp = r.x; break;
      // These direct page and stack transfers move 16 bits and set N and Z from all 16, whatever M
      // says.
      case 0x3b: r.a = r.sp; set_nz<true>(r, r.a); break;  // TSC
      case 0x5b: r.dp = r.a; set_nz<true>(r, r.dp); break;  // TCD
      case 0x7b: r.a = r.dp; set_nz<true>(r, r.a); break;  // TDC
      case 0xeb:  // XBA
        r.a = (uint16_t)(r.a << 8 | r.a >> 8);
        // The flags describe the new low byte even with M = 0: A = $12FF becomes $FF12, giving N =
        // 0.
        set_nz<false>(r, r.a);
        break;

      // Flags.
      case 0x18: r.c = 0; break;
      case 0x38: r.c = 1; break;
      case 0x58: r.i = 0; break;
      case 0x78: r.i = 1; break;
      case 0xd8: r.d = 0; break;
      case 0xf8: r.d = 1; break;
      case 0xb8: r.v = 0; break;
      // Going through set_p means that clearing M or X in emulation mode has no effect, as both
      // are forced back to 1. Setting X with SEP clears the index high bytes at once.
      case 0xc2: set_p(r, (uint8_t)(get_p(r) & ~imm8(c))); break;  // REP
      case 0xe2: set_p(r, (uint8_t)(get_p(r) | imm8(c))); break;  // SEP
      case 0xfb: {  // XCE
        uint8_t t = r.c;
        r.c = r.e;
        r.e = t;
        // Looks like a no-op, but set_p applies the invariants for the new E. Entering emulation
        // mode turns S = $1FF0 into $01F0, forces M and X to 1 and clears the index high bytes.
        // Leaving it keeps M = X = 1 until a REP clears them.
        set_p(r, get_p(r));
        break;
      }

      // Stack.
      case 0x48:
        if (r.mf) push8(c, (uint8_t)r.a);
        else { c->cycles++; push16(c, r.a); }
        break;
      case 0xda:
      case 0x5a: {
        uint16_t v = op == 0xda ? r.x : r.y;
        if (r.xf) push8(c, (uint8_t)v);
        else { c->cycles++; push16(c, v); }
        break;
      }
      case 0x68:
        if (r.mf) {
          uint8_t v = pull8(c);
          // An 8-bit pull replaces the low byte only; the high byte of A is kept.
          set_a<false>(r, v);
          set_nz<false>(r, v);
        } else {
          c->cycles++;
          r.a = pull16(c);
          set_nz<true>(r, r.a);
        }
        break;
      case 0xfa:
      case 0x7a: {
        uint16_t &dst = op == 0xfa ? r.x : r.y;
        if (r.xf) {
          // The pulled byte is zero-extended into the register, which keeps the high byte clear
          // for X = 1.
          dst = pull8(c);
          set_nz<false>(r, dst);
        } else {
          c->cycles++;
          dst = pull16(c);
          set_nz<true>(r, dst);
        }
        break;
      }
      case 0x08: push8(c, get_p(r)); break;
      // Restoring the status byte can change the register widths, so it needs set_p and not a
      // plain copy of the flags.
      case 0x28: set_p(r, pull8(c)); break;
      case 0x8b: push8(c, r.db); break;
      case 0xab: r.db = pull8(c); set_nz<false>(r, r.db); break;
      case 0x4b: push8(c, r.pb); break;
      case 0x0b: push16(c, r.dp); break;
      case 0x2b: r.dp = pull16(c); set_nz<true>(r, r.dp); break;
      // The operand itself is pushed; no data memory is read. The 16-bit size does not depend on M
      // or X.
      case 0xf4: push16(c, imm16(c)); break;  // PEA
      case 0xd4: {                            // PEI
        // Computes the address itself instead of using dpa, so there is no page wrap in emulation
        // mode. The word found there is pushed as it is.
        uint32_t lo = (r.dp + dp_operand(c)) & 0xffff;
        push16(c, rd16(c, lo, (lo + 1) & 0xffff));
        break;
      }
      case 0x62: {  // PER
        uint16_t rel = imm16(c);
        // PC already points past the operand, so the displacement counts from the next
        // instruction: a PER at $8000 with $0010 pushes $8013.
        push16(c, (uint16_t)(r.pc + rel));
        break;
      }

      // Branches and jumps.
      case 0x10: branch(c, !r.n); break;
      case 0x30: branch(c, r.n); break;
      case 0x50: branch(c, !r.v); break;
      case 0x70: branch(c, r.v); break;
      case 0x90: branch(c, !r.c); break;
      case 0xb0: branch(c, r.c); break;
      case 0xd0: branch(c, !r.z); break;
      case 0xf0: branch(c, r.z); break;
      case 0x80: {  // BRA: the table already counts the taken branch
        int8_t rel = (int8_t)imm8(c);
        r.pc = (uint16_t)(r.pc + rel);
        break;
      }
      case 0x82: {  // BRL
        // An unsigned 16-bit displacement is enough, as the sum wraps modulo 64K: $FFFD added to
        // the PC after the three bytes returns to the BRL itself. The bank does not change.
        uint16_t rel = imm16(c);
        r.pc = (uint16_t)(r.pc + rel);
        break;
      }
      case 0x4c: r.pc = imm16(c); break;
      case 0x5c: {  // JML long
        uint32_t t = imm24(c);
        r.pc = (uint16_t)t;
        r.pb = (uint8_t)(t >> 16);
        break;
      }
      case 0x6c: {  // JMP (abs): pointer in bank 0
        uint16_t p = imm16(c);
        r.pc = rd16(c, p, (uint16_t)(p + 1));
        break;
      }
      case 0x7c: {  // JMP (abs,X): pointer in the program bank
        uint32_t bank = (uint32_t)r.pb << 16;
        // The indexed pointer address wraps within the program bank; it does not carry into the
        // next one.
        uint16_t p = (uint16_t)(imm16(c) + r.x);
        r.pc = rd16(c, bank | p, bank | (uint16_t)(p + 1));
        break;
      }
      case 0xdc: {  // JML [abs]
        uint16_t p = imm16(c);
        uint16_t lo = rd16(c, p, (uint16_t)(p + 1));
        r.pb = rd8(c, (uint16_t)(p + 2));
        r.pc = lo;
        break;
      }
      case 0x20: {  // JSR abs
        uint16_t t = imm16(c);
        // Pushes the address of the last byte of the instruction, not of the next one: a JSR at
        // $8000 pushes $8002, and RTS adds 1 to resume at $8003.
        push16(c, (uint16_t)(r.pc - 1));
        r.pc = t;
        break;
      }
      case 0xfc: {  // JSR (abs,X)
        uint16_t t = imm16(c);
        push16(c, (uint16_t)(r.pc - 1));
        uint32_t bank = (uint32_t)r.pb << 16;
        uint16_t p = (uint16_t)(t + r.x);
        // The target pointer is fetched from the program bank after the return address has been
        // pushed, so a pointer overlapping the stack area would be read with the pushed bytes in
        // place.
        r.pc = rd16(c, bank | p, bank | (uint16_t)(p + 1));
        break;
      }
      case 0x22: {  // JSL
        uint32_t t = imm24(c);
        // PB goes first and the return address on top of it, the order RTL undoes by pulling the
        // word and then the bank. PB must be pushed before the target bank replaces it.
        push8(c, r.pb);
        push16(c, (uint16_t)(r.pc - 1));
        r.pb = (uint8_t)(t >> 16);
        r.pc = (uint16_t)t;
        break;
      }
      case 0x60: r.pc = (uint16_t)(pull16(c) + 1); break;  // RTS
      case 0x6b:                                            // RTL
        r.pc = (uint16_t)(pull16(c) + 1);
        r.pb = pull8(c);
        break;
      case 0x40:  // RTI
        // The status byte is on top of the stack and comes off first. The pulled PC is used
        // unchanged, without the + 1 of RTS, because interrupt entries push the exact address at
        // which to resume.
        set_p(r, pull8(c));
        r.pc = pull16(c);
        if (!r.e) r.pb = pull8(c);
        break;

      // Software interrupts.
      case 0x00: {  // BRK
        if (r.brk_report) interp816_report_brk(&r);
        // The return address thus lies two bytes after the opcode: a BRK at $8000 returns to
        // $8002.
        r.pc++;  // signature byte
        if (!r.e) push8(c, r.pb);
        push16(c, r.pc);
        push8(c, (uint8_t)(get_p(r) | (r.e ? 0x10 : 0)));
        vector_to(c, r.e ? 0xfffe : 0xffe6);
        break;
      }
      case 0x02:  // COP: PB pushed and $FFE4 taken in both modes
        r.pc++;
        push8(c, r.pb);
        push16(c, r.pc);
        push8(c, get_p(r));
        c->cycles++;
        vector_to(c, 0xffe4);
        break;

      // Block moves: one byte per execution; the instruction repeats itself.
      case 0x54:
      // A holds the byte count minus one, as all 16 bits whatever M says: A = $0002 moves three
      // bytes and ends at $FFFF. Because PC is set back to the opcode until then, interrupts can
      // be taken between bytes, and every byte is fetched, timed and counted as an instruction of
      // its own.
      case 0x44: {
        // The destination bank comes first in the instruction stream. It also stays in DB after
        // the move.
        uint8_t dst = imm8(c);
        uint8_t src = imm8(c);
        r.db = dst;
        wr8(c, (uint32_t)dst << 16 | r.y, rd8(c, (uint32_t)src << 16 | r.x));
        // MVN steps upwards; for MVP adding $FFFF is the same as subtracting 1 modulo 64K.
        uint16_t step = op == 0x54 ? 1 : 0xffff;
        r.x = (uint16_t)(r.x + step);
        r.y = (uint16_t)(r.y + step);
        if (r.xf) {
          r.x &= 0xff;
          r.y &= 0xff;
        }
        // Tests the old count and then decrements, so the last byte is the one moved with A = 0.
        // The 3 is the length of the instruction, opcode plus two bank bytes.
        if (r.a-- != 0) r.pc = (uint16_t)(r.pc - 3);
        break;
      }

      // Only marks the state. The waiting itself happens on the following steps, where RunOpcode
      // returns 1 cycle until a request arrives.
      case 0xcb: r.waiting = 1; break;  // WAI
      case 0xdb: r.stopped = 1; break;  // STP
      case 0x42: r.pc++; break;         // WDM
      case 0xea: break;                 // NOP
      default: break;
    }
  }

  // Starts a step: its cycle count, and the PC sample.
  static INTERP816_INLINE void BeginStep(Interp816 *c) {
    c->cycles = 0;
    // Taken before the fetch, while PB:PC still names the instruction about to run. RunOpcode
    // comes through here even when the step then turns out to be idle or an interrupt entry.
    if (c->sample & kInterp816SamplePc) interp816_sample_pc(c);
  }

  // Fetches the opcode byte at PB:PC (its bus cycle included), executes the
  // instruction and books it in the process-wide counters; its cycles.
  static __attribute__((noinline)) int execute(Interp816 *c) {
    Interp816Regs &r = c->regs;
    const uint32_t addr = (uint32_t)r.pb << 16 | r.pc;
    // Published before the opcode is fetched, so bus callbacks that run during the fetch or the
    // instruction see the address of the current opcode.
    g_interp816_cur_pc = addr;
    const uint8_t op = rd8(c, addr);
    c->op = op;
    r.pc++;
    // Replaces the previous count instead of adding to it, so execute does not depend on BeginStep
    // having cleared it. It has to precede dispatch, whose extras are added to this value.
    c->cycles = kInterp816Cycles[op];
    dispatch(c, op);
    // The start address is passed along because PB and PC may point elsewhere by now, after a jump
    // for example.
    return tally(c, addr);
  }

  // The same with the opcode histogram on: every 64th instruction timed.
  static __attribute__((noinline, cold)) int execute_timed(Interp816 *c) {
    if (!interp816_timing_due()) return execute(c);
    const uint64_t t0 = quillfen_host_now_ns();
    const int cycles = execute(c);
    // The opcode can be read here because execute has stored it in the record; it was not yet
    // known when the timer started. The time covers the fetch and the bookkeeping as well as the
    // instruction body.
    interp816_timing_add(c->op, quillfen_host_now_ns() - t0);
    return cycles;
  }

  static INTERP816_INLINE int step(Interp816 *c) {
    if (__builtin_expect(c->sample & kInterp816SampleTiming, 0)) return execute_timed(c);
    return execute(c);
  }

  // Counts the instruction at addr with the cycles it took.
  static INTERP816_INLINE int tally(const Interp816 *c, uint32_t addr) {
    const uint8_t cyc = c->cycles;
    Interp816Tally &t = g_interp816_tally;
    t.insns++;
    t.cycles += cyc;
    // A 24-bit address shifted by 8 is at most $FFFF, so it fits the 65536 entries: $C08123 is
    // booked on page $C081. An instruction that crosses a page counts for the page of its opcode.
    const uint32_t page = addr >> 8;
    t.page[page].cycles += cyc;
    t.page[page].insns++;
    return cyc;
  }

  // interp816_runOpcode over this bus.
  static INTERP816_INLINE int RunOpcode(Interp816 *c) {
    Interp816Regs &r = c->regs;
    BeginStep(c);
    if (__builtin_expect(interp816_step_plain(&r), 1)) return step(c);
    if (r.stopped) return 1;
    if (r.nmi_requested) {
      r.waiting = 0;
      // Cleared on entry, so one request causes one interrupt.
      r.nmi_requested = 0;
      enter_interrupt(c, 0xffea);
      return 8;
    }
    if (r.waiting) {
      // Nothing to wake for: the idle step costs 1 cycle and leaves PC where it is, just past the
      // WAI.
      if (!r.irq_requested) return 1;
      r.waiting = 0;
    }
    // With I = 1 a pending IRQ only ends WAI; the request stays.
    if (!r.i && r.irq_requested) {
      r.irq_requested = 0;
      enter_interrupt(c, 0xffee);
      return 8;
    }
    return step(c);
  }

  // RunOpcode for an owner that knows the core is neither stopped nor
  // waiting nor about to enter an interrupt (interp816_step_plain).
  static INTERP816_INLINE int RunPlain(Interp816 *c) {
    // Skips all request checks, so a request raised by the previous instruction goes unnoticed
    // unless the owner tests interp816_step_plain again before each call.
    BeginStep(c);
    return step(c);
  }

  // RunPlain for an owner whose core latched no diagnostics (sample 0).
  static INTERP816_INLINE int RunPlainUnsampled(Interp816 *c) { return execute(c); }
};

#undef INTERP816_INLINE
#undef READ_OP
#undef READ_M
#undef READ_X
#undef IMM_OP
#undef STORE_OP
#undef RMW_OP
#undef ACC_OP
#undef ALU_COLUMN
#undef RMW_COLUMN
