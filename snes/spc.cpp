/*
 * Interprets the sound CPU one instruction at a time: spc_runOpcode fetches the byte at pc,
 * charges its base cycles, carries it out in one switch and returns the cycles spent. The
 * addressing helpers consume operand bytes and yield addresses, Read and Write move the data, and
 * the arithmetic helpers update the flags. Flags live as separate 0-or-1 fields and are packed
 * into a status byte when pushed. A new core has to go through spc_reset or a state load before it
 * runs, because creation leaves pc at 0. Core state sits in the Spc record, while the trace ring
 * is shared by all cores.
 */
#include "snes/spc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/env_switch.h"
#include "runtime/state_stream.h"
#include "snes/apu.h"

// Row = high nibble of the opcode. EI and DI take 2 here, SLEEP and STOP 3.
const uint8_t kSpcCyclesPerOpcode[256] = {
    2, 8, 4, 5, 3, 4, 3, 6, 2, 6, 5, 4, 5, 4, 6, 8,   // 0x
    2, 8, 4, 5, 4, 5, 5, 6, 5, 5, 6, 5, 2, 2, 4, 6,   // 1x
    2, 8, 4, 5, 3, 4, 3, 6, 2, 6, 5, 4, 5, 4, 5, 4,   // 2x
    2, 8, 4, 5, 4, 5, 5, 6, 5, 5, 6, 5, 2, 2, 3, 8,   // 3x
    2, 8, 4, 5, 3, 4, 3, 6, 2, 6, 4, 4, 5, 4, 6, 6,   // 4x
    2, 8, 4, 5, 4, 5, 5, 6, 5, 5, 4, 5, 2, 2, 4, 3,   // 5x
    2, 8, 4, 5, 3, 4, 3, 6, 2, 6, 4, 4, 5, 4, 5, 5,   // 6x
    2, 8, 4, 5, 4, 5, 5, 6, 5, 5, 5, 5, 2, 2, 3, 6,   // 7x
    2, 8, 4, 5, 3, 4, 3, 6, 2, 6, 5, 4, 5, 2, 4, 5,   // 8x
    2, 8, 4, 5, 4, 5, 5, 6, 5, 5, 5, 5, 2, 2, 12, 5,  // 9x
    2, 8, 4, 5, 3, 4, 3, 6, 2, 6, 4, 4, 5, 2, 4, 4,   // Ax
    2, 8, 4, 5, 4, 5, 5, 6, 5, 5, 5, 5, 2, 2, 3, 4,   // Bx
    2, 8, 4, 5, 4, 5, 4, 7, 2, 5, 6, 4, 5, 2, 4, 9,   // Cx
    2, 8, 4, 5, 5, 6, 6, 7, 4, 5, 5, 5, 2, 2, 6, 3,   // Dx
    2, 8, 4, 5, 3, 4, 3, 6, 2, 4, 5, 3, 4, 3, 4, 3,   // Ex
    2, 8, 4, 5, 4, 5, 5, 6, 3, 4, 5, 4, 2, 2, 4, 3,   // Fx
};

// Instruction trace (QUILLFEN_SPC_TRACE), process-wide: the last 65,536
// instructions, printed when a core stops.
enum { kSpcTraceSize = 65536 };
static EnvSwitch s_trace{"QUILLFEN_SPC_TRACE"};
static uint16_t s_trace_pc[kSpcTraceSize];
static uint8_t s_trace_op[kSpcTraceSize];
// Next slot to write, in both arrays. It is wrapped with a mask, so kSpcTraceSize has to stay a
// power of two.
static uint32_t s_trace_head;
// Number of valid slots; it stops counting at kSpcTraceSize and returns to 0 after a dump.
static uint32_t s_trace_count;

// Returns null when the allocation fails. The zeroed record keeps a borrowed pointer to the audio
// unit, which has to outlive the core.
Spc *spc_init(Apu *apu) {
  Spc *spc = static_cast<Spc *>(calloc(1, sizeof(Spc)));
  if (spc) spc->apu = apu;
  return spc;
}

// Releases the record alone and leaves the audio unit untouched; null is accepted, as free accepts
// it.
void spc_free(Spc *spc) { free(spc); }

// ---------------------------------------------------------------------------
// Bus. Plain RAM is read in place; I/O ($F0-$FF) and the boot ROM area go
// through the unit.
// ---------------------------------------------------------------------------

static inline uint8_t Read(Spc *s, uint16_t adr) {
  Apu *apu = s->apu;
  // One unsigned compare covers the whole range: $F0-$FF become 0-15, while lower addresses wrap
  // to large values ($EF gives $FFFF) and fail the test.
  if ((uint16_t)(adr - 0xF0) < 0x10) return apu_cpuRead(apu, adr);
  // The boot ROM as apu_cpuRead maps it.
  if (adr >= 0xFFC0 && apu->iplVisible && !apu->flatBus) return kApuBootRom[adr - 0xFFC0];
  return apu->ram[adr];
}

static inline void Write(Spc *s, uint16_t adr, uint8_t val) {
  // There is no boot ROM test here: a store to $FFC0-$FFFF lands in the RAM beneath, even while
  // reads there return the ROM.
  if ((uint16_t)(adr - 0xF0) < 0x10) apu_cpuWrite(s->apu, adr, val);
  else s->apu->ram[adr] = val;
}

// Register stores read their destination first (so a store to $FD-$FF also
// clears that timer counter).
static inline void Store(Spc *s, uint16_t adr, uint8_t val) {
  Read(s, adr);
  Write(s, adr, val);
}

// Operand bytes take the same path as data, so code can run from the boot ROM. pc is 16 bits wide
// and wraps from $FFFF to $0000.
static inline uint8_t Fetch(Spc *s) { return Read(s, s->pc++); }

static inline uint16_t Fetch16(Spc *s) {
  // The low byte needs its own statement: with both fetches in one expression, C++ would not fix
  // which one ran first.
  uint8_t lo = Fetch(s);
  return (uint16_t)(lo | Fetch(s) << 8);
}

// The P flag selects page 0 or page 1: offset $20 means $0020 with P clear and $0120 with P set.
static inline uint16_t Dp(const Spc *s, uint8_t off) { return (uint16_t)(s->p << 8 | off); }

// 16-bit direct-page operands take their high byte from the next offset of the
// same page.
static inline uint16_t ReadDpWord(Spc *s, uint8_t off) {
  // With P clear and offset $FF, the low byte comes from $00FF and the high byte from $0000, not
  // $0100.
  uint8_t lo = Read(s, Dp(s, off));
  return (uint16_t)(lo | Read(s, Dp(s, (uint8_t)(off + 1))) << 8);
}

// The stack lives in page 1 and sp names the next free byte, so the store comes before the
// decrement. From sp = 0, as after a reset, the first push writes $0100 and leaves sp at $FF.
static inline void Push(Spc *s, uint8_t val) {
  Write(s, (uint16_t)(0x100 | s->sp), val);
  s->sp--;
}

// Mirrors Push: sp moves up first, onto the last byte stored.
static inline uint8_t Pull(Spc *s) {
  s->sp++;
  return Read(s, (uint16_t)(0x100 | s->sp));
}

static inline void SetNz(Spc *s, uint8_t val) {
  s->n = val >> 7;
  s->z = val == 0;
}

static inline void SetNz16(Spc *s, uint16_t val) {
  s->n = val >> 15;
  s->z = val == 0;
}

// Bit 0 is C and bit 7 is N; C, Z and N alone give $83. Each field must be exactly 0 or 1, since a
// larger value would spill into its neighbours' bits.
uint8_t spc_getPsw(const Spc *s) {
  return (uint8_t)(s->c | s->z << 1 | s->i << 2 | s->h << 3 | s->b << 4 | s->p << 5 | s->v << 6 |
                   s->n << 7);
}

// Masking each bit keeps the 0-or-1 rule that spc_getPsw and the carry arithmetic depend on.
void spc_setPsw(Spc *s, uint8_t psw) {
  s->c = psw & 1;
  s->z = (psw >> 1) & 1;
  s->i = (psw >> 2) & 1;
  s->h = (psw >> 3) & 1;
  s->b = (psw >> 4) & 1;
  s->p = (psw >> 5) & 1;
  s->v = (psw >> 6) & 1;
  s->n = psw >> 7;
}

// Clears registers, flags and the halt, but not RAM. The start address is whatever the unit
// answers at $FFFE/$FFFF at this moment, so its memory mapping has to be set up first.
void spc_reset(Spc *s) {
  s->a = s->x = s->y = s->sp = 0;
  s->c = s->z = s->v = s->n = s->i = s->h = s->p = s->b = 0;
  s->stopped = 0;
  s->cyclesUsed = 0;
  uint8_t lo = apu_cpuRead(s->apu, 0xFFFE);
  s->pc = (uint16_t)(lo | apu_cpuRead(s->apu, 0xFFFF) << 8);
}

// ---------------------------------------------------------------------------
// Addressing modes (each returns the operand address and fetches its bytes)
// ---------------------------------------------------------------------------

static inline uint16_t AdrDp(Spc *s) { return Dp(s, Fetch(s)); }
// The sum is cut to 8 bits so that indexing stays in the page: offset $F0 with X = $20 gives
// offset $10.
static inline uint16_t AdrDpX(Spc *s) { return Dp(s, (uint8_t)(Fetch(s) + s->x)); }
static inline uint16_t AdrDpY(Spc *s) { return Dp(s, (uint8_t)(Fetch(s) + s->y)); }
static inline uint16_t AdrAbs(Spc *s) { return Fetch16(s); }
// Absolute indexing carries into the high byte and wraps at 64 KiB, unlike the direct-page forms.
static inline uint16_t AdrAbsX(Spc *s) { return (uint16_t)(Fetch16(s) + s->x); }
static inline uint16_t AdrAbsY(Spc *s) { return (uint16_t)(Fetch16(s) + s->y); }
// X is added to the offset before the pointer is read, choosing which pointer to use; the Y form
// below adds its index to the pointer after reading it.
static inline uint16_t AdrIndX(Spc *s) { return ReadDpWord(s, (uint8_t)(Fetch(s) + s->x)); }
static inline uint16_t AdrIndY(Spc *s) { return (uint16_t)(ReadDpWord(s, Fetch(s)) + s->y); }
static inline uint16_t AdrX(const Spc *s) { return Dp(s, s->x); }
static inline uint16_t AdrY(const Spc *s) { return Dp(s, s->y); }

// ---------------------------------------------------------------------------
// Arithmetic
// ---------------------------------------------------------------------------

enum { kOr, kAnd, kEor, kCmp, kAdc, kSbc };

static inline uint8_t Adc(Spc *s, uint8_t a, uint8_t b) {
  int r = a + b + s->c;
  // H is the carry out of bit 3 and needs the incoming carry, so it has to be worked out before C
  // is replaced.
  s->h = ((a & 15) + (b & 15) + s->c) > 15;
  // Overflow means both operands share a sign that the result lacks: $7F + $01 gives $80 with V =
  // 1, H = 1 and C = 0.
  s->v = ((~(a ^ b) & (a ^ r)) >> 7) & 1;
  s->c = r > 0xFF;
  SetNz(s, (uint8_t)r);
  return (uint8_t)r;
}

// C set means no borrow, that is a >= b unsigned. Incoming carry is ignored and H and V stay as
// they were. $10 against $20 gives C = 0 and N = 1.
static inline void Compare(Spc *s, uint8_t a, uint8_t b) {
  int r = a - b;
  s->c = r >= 0;
  SetNz(s, (uint8_t)r);
}

template <int kOp>
static inline uint8_t Alu(Spc *s, uint8_t a, uint8_t b) {
  uint8_t r;
  switch (kOp) {
    case kOr: r = a | b; break;
    case kAnd: r = a & b; break;
    case kEor: r = a ^ b; break;
    // Returning the left operand lets register forms assign the result to A unconditionally; forms
    // with a memory destination skip the write themselves.
    case kCmp: Compare(s, a, b); return a;
    case kAdc: return Adc(s, a, b);
    // Subtraction is addition of the complement, with C = 1 meaning no borrow: $50 - $20 with C
    // set is $50 + $DF + 1 = $130, so the result is $30 and C stays set.
    default: return Adc(s, a, (uint8_t)~b);
  }
  SetNz(s, r);
  return r;
}

static inline uint8_t Asl(Spc *s, uint8_t v) {
  s->c = v >> 7;
  v = (uint8_t)(v << 1);
  SetNz(s, v);
  return v;
}

static inline uint8_t Rol(Spc *s, uint8_t v) {
  // The old carry is saved first because the next line replaces it with the bit shifted out. $80
  // with C set becomes $01 with C still set.
  uint8_t carry = s->c;
  s->c = v >> 7;
  v = (uint8_t)(v << 1 | carry);
  SetNz(s, v);
  return v;
}

static inline uint8_t Lsr(Spc *s, uint8_t v) {
  s->c = v & 1;
  v >>= 1;
  SetNz(s, v);
  return v;
}

static inline uint8_t Ror(Spc *s, uint8_t v) {
  uint8_t carry = s->c;
  s->c = v & 1;
  v = (uint8_t)(v >> 1 | carry << 7);
  SetNz(s, v);
  return v;
}

// Inc and Dec change N and Z but leave C alone, so a loop counter can be stepped in the middle of
// a multi-byte addition.
static inline uint8_t Inc(Spc *s, uint8_t v) {
  v++;
  SetNz(s, v);
  return v;
}

static inline uint8_t Dec(Spc *s, uint8_t v) {
  v--;
  SetNz(s, v);
  return v;
}

static inline void Branch(Spc *s, bool taken) {
  // The offset is fetched even when the branch is not taken, otherwise pc would stop on the
  // operand. It counts from the following instruction: at $0200, offset $FE leads from $0202 back
  // to $0200.
  int8_t rel = (int8_t)Fetch(s);
  if (taken) {
    s->pc = (uint16_t)(s->pc + rel);
    s->cyclesUsed += 2;
  }
}

// Operand of the bit instructions: 13-bit address, 3-bit bit number.
static inline uint16_t AdrBit(Spc *s, uint8_t *bit) {
  // The word $A123 splits into bit 5 of address $0123; only $0000-$1FFF can be reached this way.
  uint16_t w = Fetch16(s);
  *bit = (uint8_t)(w >> 13);
  return w & 0x1FFF;
}

// pc must already be past the operand bytes, as it becomes the return address. The high byte goes
// first, so a return pulls the low byte first.
static inline void Call(Spc *s, uint16_t target) {
  Push(s, (uint8_t)(s->pc >> 8));
  Push(s, (uint8_t)s->pc);
  s->pc = target;
}

// The high byte comes from the next 16-bit address, with no page wrap, unlike ReadDpWord.
static inline uint16_t ReadVector(Spc *s, uint16_t adr) {
  uint8_t lo = Read(s, adr);
  return (uint16_t)(lo | Read(s, (uint16_t)(adr + 1)) << 8);
}

// One ALU group: the 12 opcodes x4-x9 of an even row and the following odd row.
template <int kOp>
static inline void AluGroup(Spc *s, uint8_t op) {
  uint16_t adr;
  // The top three bits were already turned into kOp by the caller; the low five select the operand
  // form. $B5 gives $15, absolute plus X.
  switch (op & 0x1F) {
    case 0x04: s->a = Alu<kOp>(s, s->a, Read(s, AdrDp(s))); return;
    case 0x05: s->a = Alu<kOp>(s, s->a, Read(s, AdrAbs(s))); return;
    case 0x06: s->a = Alu<kOp>(s, s->a, Read(s, AdrX(s))); return;
    case 0x07: s->a = Alu<kOp>(s, s->a, Read(s, AdrIndX(s))); return;
    case 0x08: s->a = Alu<kOp>(s, s->a, Fetch(s)); return;
    case 0x09: {  // dd, ds: source offset first
      // The source is read before the destination offset is fetched, following the byte order in
      // the code: 09 10 20 ORs the byte at offset $10 into offset $20.
      uint8_t src = Read(s, AdrDp(s));
      adr = AdrDp(s);
      uint8_t r = Alu<kOp>(s, Read(s, adr), src);
      // A compare must not write back: in the I/O range even storing the same value would reach
      // the audio unit.
      if (kOp != kCmp) Write(s, adr, r);
      return;
    }
    case 0x14: s->a = Alu<kOp>(s, s->a, Read(s, AdrDpX(s))); return;
    case 0x15: s->a = Alu<kOp>(s, s->a, Read(s, AdrAbsX(s))); return;
    case 0x16: s->a = Alu<kOp>(s, s->a, Read(s, AdrAbsY(s))); return;
    case 0x17: s->a = Alu<kOp>(s, s->a, Read(s, AdrIndY(s))); return;
    case 0x18: {  // d, #imm: immediate first
      uint8_t imm = Fetch(s);
      adr = AdrDp(s);
      uint8_t r = Alu<kOp>(s, Read(s, adr), imm);
      if (kOp != kCmp) Write(s, adr, r);
      return;
    }
    default: {  // 0x19: (X), (Y)
      uint8_t src = Read(s, AdrY(s));
      adr = AdrX(s);
      uint8_t r = Alu<kOp>(s, Read(s, adr), src);
      if (kOp != kCmp) Write(s, adr, r);
      return;
    }
  }
}

// Prints the ring oldest first. The halting instruction comes last, because spc_runOpcode records
// each one before carrying it out.
static void TraceHalt(uint16_t pc, uint8_t op) {
  const char *name = op == 0xEF ? "SLEEP" : op == 0xFF ? "STOP" : "other";
  fprintf(stderr, "[spc] HALT at pc=%04x opcode=%02x (%s) after %u traced insns\n", pc, op, name,
          s_trace_count);
  uint32_t n = s_trace_count < (uint32_t)kSpcTraceSize ? s_trace_count : (uint32_t)kSpcTraceSize;
  // Unsigned wrap plus the mask finds the oldest entry: head 2 with 5 entries gives slot 65,533,
  // and a full ring starts at head itself.
  uint32_t first = (s_trace_head - n) & (kSpcTraceSize - 1);
  for (uint32_t k = 0; k < n; k++) {
    uint32_t slot = (first + k) & (kSpcTraceSize - 1);
    fprintf(stderr, "[spc] %04x: %02x\n", s_trace_pc[slot], s_trace_op[slot]);
  }
  s_trace_count = 0;
}

// Carries out one instruction and returns its cycles. A halted core fetches nothing and returns 1,
// so a caller counting cycles still moves forward.
int spc_runOpcode(Spc *s) {
  s->cyclesUsed = 0;
  if (s->stopped) return 1;
  bool trace = env_switch_set(&s_trace);
  uint16_t op_pc = s->pc;
  uint8_t op = Fetch(s);
  if (trace) {
    s_trace_pc[s_trace_head] = op_pc;
    s_trace_op[s_trace_head] = op;
    s_trace_head = (s_trace_head + 1) & (kSpcTraceSize - 1);
    if (s_trace_count < kSpcTraceSize) s_trace_count++;
  }
  // The base cost has to be in place before the switch, since Branch adds 2 to it when taken.
  s->cyclesUsed = kSpcCyclesPerOpcode[op];
  uint16_t adr;
  uint8_t val, bit;

  switch (op) {
    // ALU groups
    case 0x04: case 0x05: case 0x06: case 0x07: case 0x08: case 0x09:
    case 0x14: case 0x15: case 0x16: case 0x17: case 0x18: case 0x19:
      AluGroup<kOr>(s, op); break;
    case 0x24: case 0x25: case 0x26: case 0x27: case 0x28: case 0x29:
    case 0x34: case 0x35: case 0x36: case 0x37: case 0x38: case 0x39:
      AluGroup<kAnd>(s, op); break;
    case 0x44: case 0x45: case 0x46: case 0x47: case 0x48: case 0x49:
    case 0x54: case 0x55: case 0x56: case 0x57: case 0x58: case 0x59:
      AluGroup<kEor>(s, op); break;
    case 0x64: case 0x65: case 0x66: case 0x67: case 0x68: case 0x69:
    case 0x74: case 0x75: case 0x76: case 0x77: case 0x78: case 0x79:
      AluGroup<kCmp>(s, op); break;
    case 0x84: case 0x85: case 0x86: case 0x87: case 0x88: case 0x89:
    case 0x94: case 0x95: case 0x96: case 0x97: case 0x98: case 0x99:
      AluGroup<kAdc>(s, op); break;
    case 0xA4: case 0xA5: case 0xA6: case 0xA7: case 0xA8: case 0xA9:
    case 0xB4: case 0xB5: case 0xB6: case 0xB7: case 0xB8: case 0xB9:
      AluGroup<kSbc>(s, op); break;

    // TCALL n
    case 0x01: case 0x11: case 0x21: case 0x31: case 0x41: case 0x51: case 0x61: case 0x71:
    case 0x81: case 0x91: case 0xA1: case 0xB1: case 0xC1: case 0xD1: case 0xE1: case 0xF1:
      // Vectors run downward from $FFDE, two bytes each: $01 uses $FFDE and $F1 uses $FFC0. They
      // lie in the boot ROM area, so ReadVector sees the ROM while it is mapped.
      Call(s, ReadVector(s, (uint16_t)(0xFFDE - 2 * (op >> 4))));
      break;

    // SET1 / CLR1 d.b
    case 0x02: case 0x22: case 0x42: case 0x62: case 0x82: case 0xA2: case 0xC2: case 0xE2:
      adr = AdrDp(s);
      // The top three opcode bits are the bit number: $62 gives 3, mask $08. Flags are left alone.
      Write(s, adr, (uint8_t)(Read(s, adr) | 1 << (op >> 5)));
      break;
    case 0x12: case 0x32: case 0x52: case 0x72: case 0x92: case 0xB2: case 0xD2: case 0xF2:
      adr = AdrDp(s);
      Write(s, adr, (uint8_t)(Read(s, adr) & ~(1 << (op >> 5))));
      break;

    // BBS / BBC d.b, rel
    case 0x03: case 0x23: case 0x43: case 0x63: case 0x83: case 0xA3: case 0xC3: case 0xE3:
      // The tested byte's offset comes first in the code and the branch offset second, so this
      // read has to precede Branch.
      val = Read(s, AdrDp(s));
      Branch(s, (val >> (op >> 5)) & 1);
      break;
    case 0x13: case 0x33: case 0x53: case 0x73: case 0x93: case 0xB3: case 0xD3: case 0xF3:
      val = Read(s, AdrDp(s));
      Branch(s, !((val >> (op >> 5)) & 1));
      break;

    // Conditional branches and BRA
    case 0x10: Branch(s, !s->n); break;
    case 0x30: Branch(s, s->n); break;
    case 0x50: Branch(s, !s->v); break;
    case 0x70: Branch(s, s->v); break;
    case 0x90: Branch(s, !s->c); break;
    case 0xB0: Branch(s, s->c); break;
    case 0xD0: Branch(s, !s->z); break;
    case 0xF0: Branch(s, s->z); break;
    // Bypasses Branch because the table's 4 cycles already include the jump; going through it
    // would charge 2 more.
    case 0x2F: val = Fetch(s); s->pc = (uint16_t)(s->pc + (int8_t)val); break;

    // Carry-bit operations on m.b
    case 0x0A: adr = AdrBit(s, &bit); s->c |= (Read(s, adr) >> bit) & 1; break;
    case 0x2A: adr = AdrBit(s, &bit); s->c |= !((Read(s, adr) >> bit) & 1); break;
    case 0x4A: adr = AdrBit(s, &bit); s->c &= (Read(s, adr) >> bit) & 1; break;
    case 0x6A: adr = AdrBit(s, &bit); s->c &= !((Read(s, adr) >> bit) & 1); break;
    case 0x8A: adr = AdrBit(s, &bit); s->c ^= (Read(s, adr) >> bit) & 1; break;
    case 0xAA: adr = AdrBit(s, &bit); s->c = (Read(s, adr) >> bit) & 1; break;
    case 0xCA:
      adr = AdrBit(s, &bit);
      val = Read(s, adr);
      // Clears the target bit, then puts the carry in its place; this relies on C being 0 or 1.
      Write(s, adr, (uint8_t)((val & ~(1 << bit)) | s->c << bit));
      break;
    case 0xEA:
      adr = AdrBit(s, &bit);
      Write(s, adr, (uint8_t)(Read(s, adr) ^ 1 << bit));
      break;

    // Shifts, rotates, increments on memory and registers
#define SPC_RMW(base, fn)                                                  \
  case base: adr = AdrDp(s); Write(s, adr, fn(s, Read(s, adr))); break;     \
  case base + 1: adr = AdrAbs(s); Write(s, adr, fn(s, Read(s, adr))); break; \
  case base + 0x10: adr = AdrDpX(s); Write(s, adr, fn(s, Read(s, adr))); break; \
  case base + 0x11: s->a = fn(s, s->a); break;
    // Each line expands to four cases: base for direct page, base + 1 for absolute, base + $10 for
    // direct page plus X and base + $11 for A. The address is kept in adr so that operand bytes
    // are fetched once for both the read and the write.
    SPC_RMW(0x0B, Asl)
    SPC_RMW(0x2B, Rol)
    SPC_RMW(0x4B, Lsr)
    SPC_RMW(0x6B, Ror)
    SPC_RMW(0x8B, Dec)
    SPC_RMW(0xAB, Inc)
#undef SPC_RMW
    case 0x1D: s->x = Dec(s, s->x); break;
    case 0x3D: s->x = Inc(s, s->x); break;
    case 0xDC: s->y = Dec(s, s->y); break;
    case 0xFC: s->y = Inc(s, s->y); break;

    // Stack
    case 0x0D: Push(s, spc_getPsw(s)); break;
    case 0x2D: Push(s, s->a); break;
    case 0x4D: Push(s, s->x); break;
    case 0x6D: Push(s, s->y); break;
    // Replaces every flag, P included, so later direct-page operands may move to the other page.
    // The register pulls below set no flags.
    case 0x8E: spc_setPsw(s, Pull(s)); break;
    case 0xAE: s->a = Pull(s); break;
    case 0xCE: s->x = Pull(s); break;
    case 0xEE: s->y = Pull(s); break;

    // Test-and-set / test-and-clear
    case 0x0E:
    case 0x4E:
      adr = AdrAbs(s);
      val = Read(s, adr);
      // N and Z come from A minus the old memory value, before it is changed, so Z means the two
      // were equal. SetNz is used instead of Compare because C must survive.
      SetNz(s, (uint8_t)(s->a - val));
      Write(s, adr, op == 0x0E ? (uint8_t)(val | s->a) : (uint8_t)(val & ~s->a));
      break;

    // Calls, jumps, returns
    case 0x0F:
      Push(s, (uint8_t)(s->pc >> 8));
      Push(s, (uint8_t)s->pc);
      Push(s, spc_getPsw(s));
      s->i = 0;
      s->b = 1;
      s->pc = ReadVector(s, 0xFFDE);
      break;
    case 0x1F: s->pc = ReadVector(s, AdrAbsX(s)); break;
    case 0x3F: adr = AdrAbs(s); Call(s, adr); break;
    case 0x4F: adr = (uint16_t)(0xFF00 | Fetch(s)); Call(s, adr); break;
    case 0x5F: s->pc = AdrAbs(s); break;
    case 0x6F: val = Pull(s); s->pc = (uint16_t)(val | Pull(s) << 8); break;
    case 0x7F:
      // Undoes the pushes of $0F in reverse order: status first, then the low and high bytes of
      // pc.
      spc_setPsw(s, Pull(s));
      val = Pull(s);
      s->pc = (uint16_t)(val | Pull(s) << 8);
      break;

    // Flags
    case 0x20: s->p = 0; break;
    case 0x40: s->p = 1; break;
    case 0x60: s->c = 0; break;
    case 0x80: s->c = 1; break;
    case 0xA0: s->i = 1; break;
    case 0xC0: s->i = 0; break;
    // Clearing V also clears the half carry.
    case 0xE0: s->v = 0; s->h = 0; break;
    case 0xED: s->c ^= 1; break;

    // 16-bit direct-page operations
    case 0x1A:
    case 0x3A: {
      uint8_t off = Fetch(s);
      // Both bytes are read before either is written, so the carry between them is right: $00FF +
      // 1 stores $00, then $01. N and Z describe the full word, and C is untouched.
      uint16_t w = (uint16_t)(ReadDpWord(s, off) + (op == 0x3A ? 1 : -1));
      Write(s, Dp(s, off), (uint8_t)w);
      Write(s, Dp(s, (uint8_t)(off + 1)), (uint8_t)(w >> 8));
      SetNz16(s, w);
      break;
    }
    case 0x5A: {
      uint16_t w = ReadDpWord(s, Fetch(s));
      int ya = s->y << 8 | s->a;
      int r = ya - w;
      s->c = r >= 0;
      SetNz16(s, (uint16_t)r);
      break;
    }
    case 0x7A: {
      uint16_t w = ReadDpWord(s, Fetch(s));
      int ya = s->y << 8 | s->a;
      int r = ya + w;
      // H is the carry out of bit 11: $0FFF + 1 sets it. The incoming C takes no part in this
      // addition.
      s->h = ((ya & 0xFFF) + (w & 0xFFF)) >= 0x1000;
      s->v = ((~(ya ^ w) & (ya ^ r)) >> 15) & 1;
      s->c = r > 0xFFFF;
      s->a = (uint8_t)r;
      s->y = (uint8_t)(r >> 8);
      SetNz16(s, (uint16_t)r);
      break;
    }
    case 0x9A: {
      uint16_t w = ReadDpWord(s, Fetch(s));
      int ya = s->y << 8 | s->a;
      int r = ya - w;
      // H set means no borrow out of bit 11, written as adding the complement plus one: $1000 -
      // $0001 sums to $FFF, so H is 0 while C is 1.
      s->h = ((ya & 0xFFF) + (~w & 0xFFF) + 1) >= 0x1000;
      s->v = (((ya ^ w) & (ya ^ r)) >> 15) & 1;
      s->c = r >= 0;
      s->a = (uint8_t)r;
      s->y = (uint8_t)(r >> 8);
      SetNz16(s, (uint16_t)r);
      break;
    }
    case 0xBA: {
      uint16_t w = ReadDpWord(s, Fetch(s));
      s->a = (uint8_t)w;
      s->y = (uint8_t)(w >> 8);
      SetNz16(s, w);
      break;
    }
    case 0xDA: {
      uint8_t off = Fetch(s);
      // The low destination byte is read and dropped, as in Store, so an access to a timer counter
      // also clears it. The high byte gets no such read.
      Read(s, Dp(s, off));
      Write(s, Dp(s, off), s->a);
      Write(s, Dp(s, (uint8_t)(off + 1)), s->y);
      break;
    }

    // Compare and branch, decrement and branch
    case 0x2E: val = Read(s, AdrDp(s)); Branch(s, s->a != val); break;
    // A plain inequality is used instead of Compare, so these branches leave the flags unchanged.
    case 0xDE: val = Read(s, AdrDpX(s)); Branch(s, s->a != val); break;
    case 0x6E:
      adr = AdrDp(s);
      val = (uint8_t)(Read(s, adr) - 1);
      Write(s, adr, val);
      Branch(s, val != 0);
      break;
    // The decrement comes before the test, so starting from Y = 0 wraps to $FF and branches,
    // giving 256 passes.
    case 0xFE: s->y--; Branch(s, s->y != 0); break;

    // Index register compares
    case 0x1E: Compare(s, s->x, Read(s, AdrAbs(s))); break;
    case 0x3E: Compare(s, s->x, Read(s, AdrDp(s))); break;
    case 0xC8: Compare(s, s->x, Fetch(s)); break;
    case 0x5E: Compare(s, s->y, Read(s, AdrAbs(s))); break;
    case 0x7E: Compare(s, s->y, Read(s, AdrDp(s))); break;
    case 0xAD: Compare(s, s->y, Fetch(s)); break;

    // Register transfers and immediates
    case 0x5D: s->x = s->a; SetNz(s, s->x); break;
    case 0x7D: s->a = s->x; SetNz(s, s->a); break;
    case 0x9D: s->x = s->sp; SetNz(s, s->x); break;
    // Loading the stack pointer sets no flags, unlike the transfer the other way.
    case 0xBD: s->sp = s->x; break;
    case 0xDD: s->a = s->y; SetNz(s, s->a); break;
    case 0xFD: s->y = s->a; SetNz(s, s->y); break;
    case 0x8D: s->y = Fetch(s); SetNz(s, s->y); break;
    case 0xCD: s->x = Fetch(s); SetNz(s, s->x); break;
    case 0xE8: s->a = Fetch(s); SetNz(s, s->a); break;

    // Memory to memory
    case 0x8F: val = Fetch(s); Store(s, AdrDp(s), val); break;
    // The source offset comes first, and the destination is written without the preliminary read
    // that Store makes.
    case 0xFA: val = Read(s, AdrDp(s)); Write(s, AdrDp(s), val); break;

    // Multiply, divide, decimal adjust, nibble swap
    case 0xCF: {
      uint16_t r = (uint16_t)(s->y * s->a);
      s->a = (uint8_t)r;
      s->y = (uint8_t)(r >> 8);
      // N and Z look at the high byte alone: $10 times $0F is $00F0, which sets Z although the
      // product is not zero.
      SetNz(s, s->y);
      break;
    }
    case 0x9E: {
      uint16_t ya = (uint16_t)(s->y << 8 | s->a);
      uint16_t q, r;
      if (s->x) {
        q = (uint16_t)(ya / s->x);
        r = (uint16_t)(ya % s->x);
      } else {
        q = 0xFFFF;
        r = s->a;
      }
      s->v = q >= 256;
      // Compares the low nibbles of divisor and high dividend byte, so it has to run before Y
      // receives the remainder.
      s->h = (s->x & 15) <= (s->y & 15);
      s->a = (uint8_t)q;
      s->y = (uint8_t)r;
      SetNz(s, s->a);
      break;
    }
    case 0xDF:
      // Corrects a binary sum of decimal digits. $45 + $38 leaves $7D, and adding 6 makes it $83.
      // $9A goes through both steps to $00 with C set, meaning 100.
      if (s->a > 0x99 || s->c) {
        s->a += 0x60;
        s->c = 1;
      }
      if ((s->a & 15) > 9 || s->h) s->a += 6;
      SetNz(s, s->a);
      break;
    case 0xBE:
      // The counterpart after a subtraction, where a clear C or H marks a borrow: $42 - $15 leaves
      // $2D with H clear, and taking off 6 gives $27.
      if (s->a > 0x99 || !s->c) {
        s->a -= 0x60;
        s->c = 0;
      }
      if ((s->a & 15) > 9 || !s->h) s->a -= 6;
      SetNz(s, s->a);
      break;
    case 0x9F: s->a = (uint8_t)(s->a >> 4 | s->a << 4); SetNz(s, s->a); break;

    // Auto-increment through X
    case 0xAF: Write(s, AdrX(s), s->a); s->x++; break;
    // X steps after the access and wraps at 8 bits, so a run of these stays within the direct
    // page.
    case 0xBF: s->a = Read(s, AdrX(s)); s->x++; SetNz(s, s->a); break;

    // Register stores
    case 0xC4: Store(s, AdrDp(s), s->a); break;
    // Operand bytes and any pointer are read before Store touches the destination, and stores
    // change no flags.
    case 0xC5: Store(s, AdrAbs(s), s->a); break;
    case 0xC6: Store(s, AdrX(s), s->a); break;
    case 0xC7: Store(s, AdrIndX(s), s->a); break;
    case 0xC9: Store(s, AdrAbs(s), s->x); break;
    case 0xCB: Store(s, AdrDp(s), s->y); break;
    case 0xCC: Store(s, AdrAbs(s), s->y); break;
    case 0xD4: Store(s, AdrDpX(s), s->a); break;
    case 0xD5: Store(s, AdrAbsX(s), s->a); break;
    case 0xD6: Store(s, AdrAbsY(s), s->a); break;
    case 0xD7: Store(s, AdrIndY(s), s->a); break;
    case 0xD8: Store(s, AdrDp(s), s->x); break;
    case 0xD9: Store(s, AdrDpY(s), s->x); break;
    case 0xDB: Store(s, AdrDpX(s), s->y); break;

    // Register loads
    case 0xE4: s->a = Read(s, AdrDp(s)); SetNz(s, s->a); break;
    case 0xE5: s->a = Read(s, AdrAbs(s)); SetNz(s, s->a); break;
    case 0xE6: s->a = Read(s, AdrX(s)); SetNz(s, s->a); break;
    case 0xE7: s->a = Read(s, AdrIndX(s)); SetNz(s, s->a); break;
    case 0xF4: s->a = Read(s, AdrDpX(s)); SetNz(s, s->a); break;
    case 0xF5: s->a = Read(s, AdrAbsX(s)); SetNz(s, s->a); break;
    case 0xF6: s->a = Read(s, AdrAbsY(s)); SetNz(s, s->a); break;
    case 0xF7: s->a = Read(s, AdrIndY(s)); SetNz(s, s->a); break;
    case 0xE9: s->x = Read(s, AdrAbs(s)); SetNz(s, s->x); break;
    case 0xF8: s->x = Read(s, AdrDp(s)); SetNz(s, s->x); break;
    case 0xF9: s->x = Read(s, AdrDpY(s)); SetNz(s, s->x); break;
    case 0xEB: s->y = Read(s, AdrDp(s)); SetNz(s, s->y); break;
    case 0xEC: s->y = Read(s, AdrAbs(s)); SetNz(s, s->y); break;
    case 0xFB: s->y = Read(s, AdrDpX(s)); SetNz(s, s->y); break;

    // Halt: the core has no interrupts, so only a reset or a loaded state wakes it.
    case 0xEF:
    case 0xFF:
      // pc already points past the halt opcode. This call still returns the table's cost; the
      // 1-cycle answer starts with the next call.
      s->stopped = 1;
      if (trace) TraceHalt(op_pc, op);
      break;

    default: break;  // 0x00 NOP
  }
  return s->cyclesUsed;
}

// ---------------------------------------------------------------------------
// State block (15 bytes)
//
//  offset  size  field
//       0     1  a
//       1     1  x
//       2     1  y
//       3     1  sp
//       4     2  pc
//       6     8  c, z, v, n, i, h, p, b (0 or 1 each)
//      14     1  stopped
// ---------------------------------------------------------------------------
void spc_saveload(Spc *spc, RtlStateStream *s) {
  // One list of fields serves both saving and loading, so its order and widths are the format, and
  // changing them breaks existing states. cyclesUsed is left out because each instruction sets it
  // anew, and the audio unit pointer stays as spc_init set it.
  rtl_sl_u8(s, &spc->a);
  rtl_sl_u8(s, &spc->x);
  rtl_sl_u8(s, &spc->y);
  rtl_sl_u8(s, &spc->sp);
  rtl_sl_u16(s, &spc->pc);
  rtl_sl_flag(s, &spc->c);
  rtl_sl_flag(s, &spc->z);
  rtl_sl_flag(s, &spc->v);
  rtl_sl_flag(s, &spc->n);
  rtl_sl_flag(s, &spc->i);
  rtl_sl_flag(s, &spc->h);
  rtl_sl_flag(s, &spc->p);
  rtl_sl_flag(s, &spc->b);
  // Kept so that a core halted when the state was saved is still halted after loading.
  rtl_sl_flag(s, &spc->stopped);
}
