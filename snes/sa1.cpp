/*
 * Emulates the SA-1 coprocessor beside the S-CPU: its memory map, timer, DMA, character
 * conversion, arithmetic and bit reader. sa1_sync runs Step until the SA-1 clock reaches the
 * master clock; Step runs one opcode on the core, whose bus accesses come back through Sa1Read and
 * Sa1Write. The S-CPU enters through sa1_cpu_read and sa1_cpu_write, and both sides work on the
 * same register block, I-RAM and BW-RAM. Register writes start most work at once, and flags in the
 * register block carry interrupts between the processors. The S-CPU entry points do not run the
 * SA-1 themselves, so a caller that needs its current state has to call sa1_sync first.
 */
#include "snes/sa1.h"

#include <cstdlib>
#include <cstring>

#include "runtime/state_stream.h"
#include "snes/interp816.h"
#include "snes/snes.h"
#include "snes/snes_hooks.h"

// H is counted in master clocks and V in lines. kLinearH and kLinearV must stay powers of two,
// because sa1_saveload masks loaded counters with these values minus one.
enum : uint32_t {
  kHvLineClocks = 1364,  // H/V timer: H runs 0..1363, V 0..261
  kHvLines = 262,
  kLinearH = 2048,  // linear timer: H 0..2047, V modulo 512
  kLinearV = 512,
};
// A catch-up longer than this (only after a reset of the console or a
// snapshot taken at another time) moves the SA-1's clock instead of running
// it: the frame drivers sync the chip at least once a frame.
static const uint64_t kCatchUpLimit = 4ull * kSnesClocksPerFrame;

// ---------------------------------------------------------------------------
// Memories
// ---------------------------------------------------------------------------

static inline bool IsIramSa1Side(uint16_t adr) { return adr < 0x0800 || (adr >= 0x3000 && adr < 0x3800); }

// Index of a BW-RAM offset; false when there is no BW-RAM.
static inline bool BwramIndex(const Sa1 *sa1, uint32_t off, uint32_t *idx) {
  uint32_t size = sa1->bwram_size;
  // This has to come before the index is formed: a size of 0 would pass the power-of-two test
  // below and return the raw offset. Other sizes mirror, so offset 0x12345 in 0x10000 bytes gives
  // index 0x2345.
  if (!size || !sa1->bwram) return false;
  *idx = (size & (size - 1)) ? off % size : off & (size - 1);
  return true;
}

// Either side's enable bit opens the whole BW-RAM. With both clear, the first 256 << bwpa bytes of
// the 256 KB space are protected: bwpa 2 protects offsets 0 to 0x3ff, and from 10 upward nothing
// is writable. The test uses the offset before it is mirrored to the real size.
static inline bool BwramWritable(const Sa1 *sa1, uint32_t off) {
  const Sa1Regs &r = sa1->regs;
  return r.sbwe || r.cbwe || (off & 0x3ffff) >= (256u << r.bwpa);
}

static inline uint8_t BwramRead(Sa1 *sa1, uint32_t off) {
  uint32_t i;
  return BwramIndex(sa1, off, &i) ? sa1->bwram[i] : sa1->open_bus;
}

// A write that is protected, or has no BW-RAM behind it, is dropped silently.
static inline void BwramWrite(Sa1 *sa1, uint32_t off, uint8_t v) {
  uint32_t i;
  if (BwramWritable(sa1, off) && BwramIndex(sa1, off, &i)) sa1->bwram[i] = v;
}

// Memory controller: ROM index of a bank/address, false outside the ROM areas.
static inline bool RomIndex(const Sa1 *sa1, uint8_t bank, uint16_t adr, uint32_t *idx) {
  if (!sa1->rom || !sa1->rom_size) return false;
  const Sa1Regs &r = sa1->regs;
  uint32_t off;
  // Bit 6 clear means the banks that show ROM in 32 KB pieces in their upper half; the lower half
  // belongs to I-RAM, registers and the BW-RAM window.
  if (!(bank & 0x40)) {
    if (adr < 0x8000) return false;
    // Bank bit 7 becomes bit 1 of the region and bank bit 5 becomes bit 0: bank $A5 gives 2 | 1 =
    // 3.
    uint32_t region = (bank >> 6 & 2) | (bank >> 5 & 1);  // $00-$1F, $20-$3F, $80-$9F, $A0-$BF
    // The bank register counts here only when its bit 7 was set; otherwise the region shows its
    // fixed megabyte, 0 to 3.
    uint32_t mib = r.bank_lorom[region] ? r.bank[region] : region;
    // With megabyte 3, $A5:8000 becomes 0x300000 | 5 << 15 = 0x328000.
    off = mib << 20 | (uint32_t)(bank & 0x1f) << 15 | (adr & 0x7fff);
  } else if (bank >= 0xc0) {
    // Banks $C0-$FF use their bank register whatever its bit 7 says, 16 banks to a megabyte.
    // $D2:1234 with bank[1] = 1 gives 0x121234.
    off = (uint32_t)r.bank[(bank >> 4) & 3] << 20 | (uint32_t)(bank & 0x0f) << 16 | adr;
  } else {
    return false;
  }
  // Addresses beyond the image mirror into it, with a plain modulo when the size is not a power of
  // two.
  uint32_t size = sa1->rom_size;
  *idx = (size & (size - 1)) ? off % size : off & (size - 1);
  return true;
}

// Tells whether the S-CPU's last reported address lies in ROM. The SA-1 then pays one more cycle
// for its own ROM access.
static inline bool CpuBusInRom(uint32_t a) {
  uint8_t bank = (uint8_t)(a >> 16);
  return (!(bank & 0x40) && (a & 0xffff) >= 0x8000) || bank >= 0xc0;
}

// Bitmap view: pixel p of the 4bpp (BBF = 0) or 2bpp (BBF = 1) bitmap.
static uint8_t BitmapRead(Sa1 *sa1, uint32_t p) {
  // The lowest bits of a byte hold its first pixel. At 2bpp, pixel 5 is in byte 1, bits 2-3; at
  // 4bpp it is the high half of byte 2.
  bool two = sa1->regs.bbf;
  uint32_t i;
  if (!BwramIndex(sa1, two ? p >> 2 : p >> 1, &i)) return sa1->open_bus;
  return two ? (sa1->bwram[i] >> (2 * (p & 3))) & 3 : (sa1->bwram[i] >> (4 * (p & 1))) & 15;
}

static void BitmapWrite(Sa1 *sa1, uint32_t p, uint8_t v) {
  bool two = sa1->regs.bbf;
  uint32_t off = two ? p >> 2 : p >> 1, i;
  // Protection is checked on the byte offset, not on the pixel number, so the same bytes are
  // protected in both views.
  if (!BwramWritable(sa1, off) || !BwramIndex(sa1, off, &i)) return;
  uint32_t shift = two ? 2 * (p & 3) : 4 * (p & 1);
  uint8_t mask = (uint8_t)((two ? 3 : 15) << shift);
  // Read, modify, write: the neighbouring pixels in the byte keep their values, and bits of v
  // above the pixel's width are cut off by the mask.
  sa1->bwram[i] = (uint8_t)((sa1->bwram[i] & ~mask) | ((v << shift) & mask));
}

// ---------------------------------------------------------------------------
// Timer
// ---------------------------------------------------------------------------

static void TimerAdvance(Sa1 *sa1, uint64_t n) {
  // Moves the counters on by n master clocks and raises timer_flag if the compare point is passed
  // on the way. The flag is not lowered here; the SA-1 program does that through $220B.
  Sa1Regs &r = sa1->regs;
  uint32_t hlimit = r.tmc_linear ? kLinearH : kHvLineClocks;
  uint32_t vlimit = r.tmc_linear ? kLinearV : kHvLines;
  uint32_t h = sa1->timer_h, v = sa1->timer_v;
  // A counter of up to 2047 is valid in linear mode but too large for a 1364-clock line, so it is
  // folded into range before to_wrap is computed; hlimit - h would otherwise underflow.
  if (h >= hlimit || v >= vlimit) {  // after a change of mode or a load
    h %= hlimit;
    v %= vlimit;
  }
  // With neither compare enabled no flag can rise, so the new position is computed directly
  // instead of line by line.
  if (!r.tmc_h && !r.tmc_v) {
    if (n < hlimit - h) {
      sa1->timer_h = h + (uint32_t)n;
      sa1->timer_v = (uint16_t)v;
      return;
    }
    // From H 1300, 100 clocks make 1400: H becomes 36 and V moves on by one.
    uint64_t total = h + n;
    sa1->timer_h = (uint32_t)(total % hlimit);
    sa1->timer_v = (uint16_t)((v + total / hlimit) % vlimit);
    return;
  }
  // hcnt counts in units of four clocks, the same scale in which $2302 returns H.
  uint32_t point = (uint32_t)r.hcnt * 4;  // 0: at the H wrap
  bool v_ok;
  // Each pass handles one line at most, so that every line start and every H point in a long step
  // is compared with the right V.
  while (n) {
    uint32_t to_wrap = hlimit - h;
    v_ok = !r.tmc_v || v == r.vcnt;
    if (n < to_wrap) {
      // The range excludes the start and includes the end, so a point is reported once. With hcnt
      // 100 the point is 400: a step from 390 to 400 raises the flag, and the next step from 400
      // does not.
      if (r.tmc_h && point && h < point && point <= h + n && v_ok) r.timer_flag = 1;
      h += (uint32_t)n;
      break;
    }
    // The rest of this line is used up. A point at or beyond hlimit does not exist on the line and
    // must not match.
    if (r.tmc_h && point && h < point && point < hlimit && v_ok) r.timer_flag = 1;
    n -= to_wrap;
    h = 0;
    v = (v + 1) % vlimit;
    v_ok = !r.tmc_v || v == r.vcnt;
    // The start of a line is tested after V has moved. It is the match for an H point of 0, and
    // for V-only compare, which fires once at the start of line vcnt.
    if (r.tmc_h ? (point == 0 && v_ok) : v == r.vcnt) r.timer_flag = 1;
  }
  sa1->timer_h = h;
  sa1->timer_v = (uint16_t)v;
}

// ---------------------------------------------------------------------------
// DMA and character conversion
// ---------------------------------------------------------------------------

static void RunDma(Sa1 *sa1) {
  Sa1Regs &r = sa1->regs;
  // A count of 0 means 65536 bytes. The whole transfer runs inside the register write that starts
  // it.
  uint32_t n = r.dtc ? r.dtc : 65536;
  for (uint32_t k = 0; k < n; k++) {
    uint32_t src = r.sda, dst = r.dda, idx;
    uint8_t b;
    switch (r.dma_source) {
      case 0:
        b = RomIndex(sa1, (uint8_t)(src >> 16), (uint16_t)src, &idx) ? sa1->rom[idx] : sa1->open_bus;
        // The cost depends on the slower side: ROM to I-RAM takes 1 cycle a byte, ROM to BW-RAM 2.
        sa1->extra_cycles += r.dma_dest_bwram ? 2 : 1;
        break;
      case 1:
        b = BwramRead(sa1, src);
        sa1->extra_cycles += 2;
        break;
      case 2:
        b = sa1->iram[src & 0x7ff];
        sa1->extra_cycles += 2;
        break;
      default:
        b = sa1->open_bus;
        sa1->extra_cycles += 2;
        break;
    }
    // BW-RAM writes go through the protection check, while I-RAM addresses wrap at 2 KB.
    if (r.dma_dest_bwram) BwramWrite(sa1, dst, b);
    else sa1->iram[dst & 0x7ff] = b;
    // The addresses are advanced in the registers themselves, so after the transfer they point
    // past the last byte.
    r.sda = (src + 1) & 0xffffff;
    r.dda = (dst + 1) & 0xffffff;
  }
  // The count is left at 0, so a second transfer needs a new count or it moves 65536 bytes.
  r.dtc = 0;
  r.dma_flag = 1;
}

// Writes the bitplanes of one row of 8 pixels (px[0] leftmost) at base:
// planes 0 and 1 at +0 and +1, planes 2 and 3 at +16 and +17, and so on.
static void PutPlanes(Sa1 *sa1, const uint8_t px[8], uint32_t bpp, uint32_t base) {
  for (uint32_t p = 0; p < bpp; p++) {
    uint8_t bits = 0;
    // Each pixel gives one bit to each plane, the leftmost to bit 7. A pixel of value 5 sets its
    // bit in planes 0 and 2.
    for (int j = 0; j < 8; j++) bits |= (uint8_t)(((px[j] >> p) & 1) << (7 - j));
    sa1->iram[(base + (p & 1) + 16 * (p >> 1)) & 0x7ff] = bits;
  }
}

// Type 1: character i of the BW-RAM bitmap at SDA into I-RAM at DDA.
static void ConvertCharacter(Sa1 *sa1, uint32_t i) {
  const Sa1Regs &r = sa1->regs;
  uint32_t depth = r.cdma_depth, k = r.cdma_chars;
  // n is both the bytes in 8 pixels and the bits per pixel: 8, 4 or 2. stride is the length of one
  // bitmap line in bytes.
  uint32_t n = 8 >> depth, stride = n << k;
  // Whole rows of characters are skipped first, then characters within the row. At 4bpp with 4
  // characters per line, character 5 starts at SDA + 1 * 8 * 16 + 1 * 4 = SDA + 132.
  uint32_t base = r.sda + (i >> k) * 8 * stride + (i & ((1u << k) - 1)) * n;
  for (uint32_t y = 0; y < 8; y++) {
    uint8_t row[8], px[8];
    for (uint32_t b = 0; b < n; b++) row[b] = BwramRead(sa1, base + y * stride + b);
    for (int j = 0; j < 8; j++) {
      // Unpacks pixels in the order BitmapRead uses, lowest bits first.
      if (n == 8) px[j] = row[j];
      else if (n == 4) px[j] = (row[j >> 1] >> (4 * (j & 1))) & 15;
      else px[j] = (row[j >> 2] >> (2 * (j & 3))) & 3;
    }
    // The target does not depend on i: each character overwrites the previous one in the same
    // I-RAM buffer.
    PutPlanes(sa1, px, n, r.dda + 2 * y);
  }
}

// S-CPU read of BW-RAM offset u while a type-1 conversion is armed.
static uint8_t ConvertedRead(Sa1 *sa1, uint32_t u) {
  const Sa1Regs &r = sa1->regs;
  // c is the size of one converted character: 64, 32 or 16 bytes.
  uint32_t size = sa1->bwram_size, c = 64u >> r.cdma_depth;
  if (!size || !sa1->bwram) return sa1->open_bus;
  u %= size;
  // The size is added before subtracting so the unsigned distance from SDA cannot go below zero;
  // an address before SDA wraps round the BW-RAM.
  uint32_t rel = (u + size - r.sda % size) % size;
  // Conversion happens on the first byte of a character, and the other bytes come from the buffer.
  // The S-CPU therefore has to read a character from its start; at 4bpp, a read at SDA + 160
  // converts character 5.
  if (rel % c == 0) ConvertCharacter(sa1, rel / c);
  return sa1->iram[(r.dda + u % c) & 0x7ff];
}

// Type 2: one line of 8 pixels from BRF into I-RAM.
static void ConvertLine(Sa1 *sa1) {
  const Sa1Regs &r = sa1->regs;
  uint32_t depth = r.cdma_depth, line = sa1->conv2_line;
  // Aligns the target down to the size of two characters: 128, 64 or 32 bytes.
  uint32_t base = r.dda & ~((1u << (7 - depth)) - 1);
  PutPlanes(sa1, r.brf + (line & 1 ? 8 : 0), 8 >> depth,
            base + (line & 8) * (1u << (3 - depth)) + (line & 7) * 2);
  sa1->conv2_line = (uint8_t)((line + 1) & 15);
}

// $2231-$2237, written by either side.
static void DmaRegWrite(Sa1 *sa1, uint16_t adr, uint8_t v) {
  Sa1Regs &r = sa1->regs;
  switch (adr) {
    case 0x2231: {
      uint8_t depth = v & 3, chars = (v >> 2) & 7;
      // Depth 3 is taken as 2bpp. ConvertCharacter relies on at least two bytes a row, since its
      // last branch reads row[0] and row[1].
      r.cdma_depth = depth == 3 ? 2 : depth;
      r.cdma_chars = chars > 5 ? 5 : chars;
      r.cdma_end = v >> 7;
      // Ending the conversion returns S-CPU reads of BW-RAM to the plain data.
      if (v & 0x80) sa1->conv1_active = 0;
      break;
    }
    case 0x2232: r.sda = (r.sda & 0xffff00) | v; break;
    case 0x2233: r.sda = (r.sda & 0xff00ff) | (uint32_t)v << 8; break;
    case 0x2234: r.sda = (r.sda & 0x00ffff) | (uint32_t)v << 16; break;
    case 0x2235: r.dda = (r.dda & 0xffff00) | v; break;
    case 0x2236:
      r.dda = (r.dda & 0xff00ff) | (uint32_t)v << 8;
      // The middle address byte is the trigger for I-RAM targets, whose 11-bit address is complete
      // by now. Mode, source and count must already be written.
      if (!r.dma_enable) break;
      if (r.dma_char) {
        if (r.dma_type1) {
          // Type 1 only gets armed here. The S-CPU is signalled at once, and ConvertedRead does
          // the work as the data is fetched.
          sa1->conv1_active = 1;
          r.s_dma_flag = 1;
        }
      } else if (!r.dma_dest_bwram) {
        RunDma(sa1);
      }
      break;
    case 0x2237:
      r.dda = (r.dda & 0x00ffff) | (uint32_t)v << 16;
      // A BW-RAM target needs all three address bytes, so its transfer waits for the last one.
      if (r.dma_enable && !r.dma_char && r.dma_dest_bwram) RunDma(sa1);
      break;
  }
}

// ---------------------------------------------------------------------------
// Arithmetic and the variable-length port
// ---------------------------------------------------------------------------

static void Arithmetic(Sa1 *sa1) {
  Sa1Regs &r = sa1->regs;
  int64_t a = (int16_t)r.ma;
  if (r.mcnt_sum) {
    // Cumulative mode: a signed 16 by 16 bit product is added to the running total, of which 40
    // bits are kept.
    int64_t sum = (int64_t)r.mr + a * (int16_t)r.mb;
    if ((uint64_t)sum >> 40) r.of = 1;
    r.mr = (uint64_t)sum & 0xffffffffffull;
    // ma stays in place after a sum or a product, so a series with the same factor needs just new
    // mb values. Division clears both.
    r.mb = 0;
  } else if (r.mcnt_div) {
    if (r.mb == 0) {
      r.mr = 0;
    } else {
      int64_t b = r.mb;
      // The dividend is signed and the divisor unsigned, and the remainder is made non-negative.
      // -7 / 2 gives remainder 1 and quotient -4, stored as 0x0001fffc: remainder in the upper
      // half, quotient in the lower.
      int64_t rem = ((a % b) + b) % b;
      int64_t q = (a - rem) / b;
      r.mr = (uint64_t)rem << 16 | ((uint64_t)q & 0xffff);
    }
    r.ma = r.mb = 0;
  } else {
    // The product is cut to 32 bits before widening, so the fifth result byte reads 0 even for
    // negative products: -1 * 1 gives 0x00ffffffff.
    r.mr = (uint32_t)(int32_t)(a * (int16_t)r.mb);
    r.mb = 0;
  }
}

// Byte of the variable-length data map.
static uint8_t VarByte(Sa1 *sa1, uint32_t a) {
  // Reads for the bit port bypass Sa1BusRead, so they add no cycles, leave open_bus alone and
  // cannot trigger register effects. The $6000 window is placed by bmaps here, not by bmap.
  uint8_t bank = (uint8_t)(a >> 16);
  uint16_t adr = (uint16_t)a;
  uint32_t idx;
  if (!(bank & 0x40)) {
    if (IsIramSa1Side(adr)) return sa1->iram[adr & 0x7ff];
    if (adr >= 0x6000 && adr < 0x8000) {
      return BwramIndex(sa1, (uint32_t)sa1->regs.bmaps << 13 | (adr & 0x1fff), &idx) ? sa1->bwram[idx] : 0xff;
    }
  } else if (bank <= 0x4f) {
    return BwramIndex(sa1, (uint32_t)(bank & 0x0f) << 16 | adr, &idx) ? sa1->bwram[idx] : 0xff;
  }
  return RomIndex(sa1, bank, adr, &idx) ? sa1->rom[idx] : 0xff;
}

static uint32_t VarWindow(Sa1 *sa1) {
  uint32_t a = sa1->regs.vda;
  // Three bytes are needed because a 16-bit value may start at bit 7 and reach bit 22. The
  // addresses wrap at 24 bits.
  uint32_t w = VarByte(sa1, a) | VarByte(sa1, (a + 1) & 0xffffff) << 8 | VarByte(sa1, (a + 2) & 0xffffff) << 16;
  return w >> sa1->regs.vbd_offset;
}

static void VarAdvance(Sa1 *sa1) {
  Sa1Regs &r = sa1->regs;
  // Whole bytes move the address and the remainder stays as bit offset: offset 5 plus 6 bits is
  // 11, so one byte on and offset 3.
  uint32_t sum = r.vbd_offset + r.vbd_bits;
  r.vda = (r.vda + (sum >> 3)) & 0xffffff;
  r.vbd_offset = sum & 7;
}

// ---------------------------------------------------------------------------
// Interrupt lines
// ---------------------------------------------------------------------------

// The NMI from the S-CPU is taken once per rise of (CIE bit 4 and its flag):
// the flag stays set until CIC clears it, and a level would re-enter the
// handler before its first instruction.
static inline bool NmiLine(const Sa1 *sa1) { return sa1->regs.cie_nmi && sa1->regs.nmi_flag; }

// The caller must sample NmiLine before it changes the enable or the flag and pass that as was;
// sampled afterwards, no rise would be seen.
static inline void NmiEdge(Sa1 *sa1, bool was) {
  if (!was && NmiLine(sa1)) sa1->core->regs.nmi_requested = 1;
}

// Unlike the NMI this is a level, worked out again for each instruction, so the IRQ keeps being
// requested until the program clears the flag or its enable.
static inline bool IrqLine(const Sa1Regs &r) {
  return (r.cie_timer && r.timer_flag) || (r.cie_dma && r.dma_flag) || (r.cie_irq && r.sa1_irq_flag);
}

// ---------------------------------------------------------------------------
// SA-1 side
// ---------------------------------------------------------------------------

static uint8_t Sa1RegRead(Sa1 *sa1, uint16_t adr) {
  Sa1Regs &r = sa1->regs;
  switch (adr) {
    case 0x2301:
      return (uint8_t)(r.sa1_irq_flag << 7 | r.timer_flag << 6 | r.dma_flag << 5 | r.nmi_flag << 4 | r.smeg);
    case 0x2302:
      // Reading $2302 latches both counters, so the bytes then read at $2303-$2305 belong to the
      // same moment even though the timer runs on.
      r.hcr = (uint16_t)(sa1->timer_h >> 2);
      r.vcr = sa1->timer_v;
      return (uint8_t)r.hcr;
    case 0x2303: return (uint8_t)(r.hcr >> 8);
    case 0x2304: return (uint8_t)r.vcr;
    case 0x2305: return (uint8_t)(r.vcr >> 8);
    case 0x2306:
    case 0x2307:
    case 0x2308:
    case 0x2309:
    // Byte n of the result: $2308 shifts mr right by 16.
    case 0x230a: return (uint8_t)(r.mr >> (8 * (adr - 0x2306)));
    case 0x230b: return (uint8_t)(r.of << 7);
    case 0x230c: return (uint8_t)VarWindow(sa1);
    case 0x230d: {
      uint8_t v = (uint8_t)(VarWindow(sa1) >> 8);
      // In automatic mode the high byte moves the reader on, after its value is taken. The low
      // byte at $230C has to be read first, or it comes from the next item.
      if (r.vbd_auto) VarAdvance(sa1);
      return v;
    }
    default: return 0xff;
  }
}

static void Sa1RegWrite(Sa1 *sa1, uint16_t adr, uint8_t v) {
  Sa1Regs &r = sa1->regs;
  if (adr >= 0x2231 && adr <= 0x2237) {
    DmaRegWrite(sa1, adr, v);
    return;
  }
  if (adr >= 0x2240 && adr <= 0x224f) {
    r.brf[adr - 0x2240] = v;
    // The last byte of either 8-pixel half converts a line. ConvertLine picks the half by line
    // parity, so the halves must be filled in turn, starting with $2240-$2247.
    if ((adr == 0x2247 || adr == 0x224f) && r.dma_enable && r.dma_char && !r.dma_type1) ConvertLine(sa1);
    return;
  }
  switch (adr) {
    case 0x2209:
      r.scnt_irq = v >> 7;
      r.scnt_siv = v >> 6 & 1;
      r.scnt_snv = v >> 4 & 1;
      r.cmeg = v & 15;
      // Writing 1 raises the S-CPU's flag, while writing 0 does not lower it; the S-CPU
      // acknowledges through $2202.
      if (v & 0x80) r.s_irq_flag = 1;
      break;
    case 0x220a: {
      // Enabling the NMI while its flag is already set counts as a rise, so a request made earlier
      // is delivered now.
      bool was = NmiLine(sa1);
      r.cie_irq = v >> 7;
      r.cie_timer = v >> 6 & 1;
      r.cie_dma = v >> 5 & 1;
      r.cie_nmi = v >> 4 & 1;
      NmiEdge(sa1, was);
      break;
    }
    case 0x220b:
      // Each 1 bit acknowledges a flag and 0 bits leave theirs. Clearing nmi_flag also lets the
      // next request from the S-CPU count as a new rise.
      if (v & 0x10) r.nmi_flag = 0;
      if (v & 0x20) r.dma_flag = 0;
      if (v & 0x40) r.timer_flag = 0;
      if (v & 0x80) r.sa1_irq_flag = 0;
      break;
    case 0x220c: r.snv = (uint16_t)((r.snv & 0xff00) | v); break;
    case 0x220d: r.snv = (uint16_t)((r.snv & 0x00ff) | v << 8); break;
    case 0x220e: r.siv = (uint16_t)((r.siv & 0xff00) | v); break;
    case 0x220f: r.siv = (uint16_t)((r.siv & 0x00ff) | v << 8); break;
    case 0x2210:
      r.tmc_linear = v >> 7;
      r.tmc_v = v >> 1 & 1;
      r.tmc_h = v & 1;
      break;
    case 0x2211: sa1->timer_h = sa1->timer_v = 0; break;
    case 0x2212: r.hcnt = (uint16_t)((r.hcnt & 0xff00) | v); break;
    case 0x2213: r.hcnt = (uint16_t)((r.hcnt & 0x00ff) | v << 8); break;
    case 0x2214: r.vcnt = (uint16_t)((r.vcnt & 0xff00) | v); break;
    case 0x2215: r.vcnt = (uint16_t)((r.vcnt & 0x00ff) | v << 8); break;
    case 0x2225:
      r.bmap_bitmap = v >> 7;
      r.bmap = v & 0x7f;
      break;
    case 0x2227: r.cbwe = v >> 7; break;
    case 0x222a: r.ciwp = v; break;
    case 0x2230:
      r.dma_enable = v >> 7;
      r.dma_priority = v >> 6 & 1;
      r.dma_char = v >> 5 & 1;
      r.dma_type1 = v >> 4 & 1;
      r.dma_dest_bwram = v >> 2 & 1;
      r.dma_source = v & 3;
      if (!(v & 0x80)) sa1->conv2_line = 0;
      break;
    case 0x2238: r.dtc = (uint16_t)((r.dtc & 0xff00) | v); break;
    case 0x2239: r.dtc = (uint16_t)((r.dtc & 0x00ff) | v << 8); break;
    case 0x223f: r.bbf = v >> 7; break;
    case 0x2250:
      r.mcnt_sum = v >> 1 & 1;
      r.mcnt_div = v & 1;
      // Choosing cumulative mode starts a new total; mr is otherwise carried from one sum to the
      // next.
      if (v & 2) r.mr = 0;
      break;
    case 0x2251: r.ma = (uint16_t)((r.ma & 0xff00) | v); break;
    case 0x2252: r.ma = (uint16_t)((r.ma & 0x00ff) | v << 8); break;
    case 0x2253: r.mb = (uint16_t)((r.mb & 0xff00) | v); break;
    case 0x2254:
      r.mb = (uint16_t)((r.mb & 0x00ff) | v << 8);
      // The high byte of mb starts the calculation, so ma, the mode and the low byte must be
      // written before it.
      Arithmetic(sa1);
      break;
    case 0x2258:
      r.vbd_auto = v >> 7;
      // A width of 0 stands for 16 bits.
      r.vbd_bits = (v & 15) ? (v & 15) : 16;
      // In fixed mode this write is itself what moves the reader on, by the width just written.
      if (!r.vbd_auto) VarAdvance(sa1);
      break;
    case 0x2259: r.vda = (r.vda & 0xffff00) | v; break;
    case 0x225a: r.vda = (r.vda & 0xff00ff) | (uint32_t)v << 8; break;
    case 0x225b:
      r.vda = (r.vda & 0x00ffff) | (uint32_t)v << 16;
      // The last address byte restarts the reader at bit 0, so it should be written after the
      // other two.
      r.vbd_offset = 0;
      break;
    default: break;
  }
}

static uint8_t Sa1BusRead(Sa1 *sa1, uint32_t a) {
  uint8_t bank = (uint8_t)(a >> 16);
  uint16_t adr = (uint16_t)a;
  uint32_t idx;
  // The mask ignores bits 0 and 2, so this matches $FFEA, $FFEB, $FFEE and $FFEF. While Step has
  // vector_mode set, the vector comes from the registers the S-CPU wrote instead of ROM.
  if (sa1->vector_mode && bank == 0 && (adr & 0xfffa) == 0xffea) {
    uint16_t vec = sa1->vector_mode == 1 ? sa1->regs.cnv : sa1->regs.civ;
    return (uint8_t)(adr & 1 ? vec >> 8 : vec);
  }
  if (!(bank & 0x40)) {
    if (IsIramSa1Side(adr)) return sa1->iram[adr & 0x7ff];
    if (adr >= 0x2200 && adr < 0x2400) return Sa1RegRead(sa1, adr);
    if (adr >= 0x6000 && adr < 0x8000) {
      sa1->extra_cycles++;
      // An 8 KB window at block bmap. In bitmap mode the same number is a pixel index instead of a
      // byte offset.
      uint32_t off = (uint32_t)sa1->regs.bmap << 13 | (adr & 0x1fff);
      return sa1->regs.bmap_bitmap ? BitmapRead(sa1, off) : BwramRead(sa1, off);
    }
    if (adr < 0x8000) return sa1->open_bus;
  } else if (bank < 0x60) {
    sa1->extra_cycles++;
    return BwramRead(sa1, a - 0x400000);
  } else if (bank < 0x70) {
    sa1->extra_cycles++;
    return BitmapRead(sa1, a - 0x600000);
  } else if (bank < 0xc0) {
    return sa1->open_bus;
  }
  // Just the ROM areas are left at this point, and sharing them with the S-CPU costs a cycle.
  if (CpuBusInRom(sa1->cpu_bus_address)) sa1->extra_cycles++;
  return RomIndex(sa1, bank, adr, &idx) ? sa1->rom[idx] : sa1->open_bus;
}

static uint8_t Sa1Read(void *user, uint32_t a) {
  Sa1 *sa1 = static_cast<Sa1 *>(user);
  uint8_t v = Sa1BusRead(sa1, a);
  // Updated after the read, so an unmapped address returns the byte that was on the bus before.
  sa1->open_bus = v;
  return v;
}

static void Sa1Write(void *user, uint32_t a, uint8_t v) {
  Sa1 *sa1 = static_cast<Sa1 *>(user);
  uint8_t bank = (uint8_t)(a >> 16);
  uint16_t adr = (uint16_t)a;
  sa1->open_bus = v;
  if (!(bank & 0x40)) {
    if (IsIramSa1Side(adr)) {
      // One enable bit per 256-byte page: $3280 is page 2 and needs bit 2 of ciwp.
      if (sa1->regs.ciwp >> ((adr >> 8) & 7) & 1) sa1->iram[adr & 0x7ff] = v;
    } else if (adr >= 0x2200 && adr < 0x2400) {
      Sa1RegWrite(sa1, adr, v);
    } else if (adr >= 0x6000 && adr < 0x8000) {
      sa1->extra_cycles++;
      uint32_t off = (uint32_t)sa1->regs.bmap << 13 | (adr & 0x1fff);
      if (sa1->regs.bmap_bitmap) BitmapWrite(sa1, off, v);
      else BwramWrite(sa1, off, v);
    } else if (adr >= 0x8000 && CpuBusInRom(sa1->cpu_bus_address)) {
      // A write to ROM stores nothing but still takes its bus time.
      sa1->extra_cycles++;
    }
  } else if (bank < 0x60) {
    sa1->extra_cycles++;
    BwramWrite(sa1, a - 0x400000, v);
  } else if (bank < 0x70) {
    sa1->extra_cycles++;
    BitmapWrite(sa1, a - 0x600000, v);
  } else if (bank >= 0xc0 && CpuBusInRom(sa1->cpu_bus_address)) {
    sa1->extra_cycles++;
  }
}

// ---------------------------------------------------------------------------
// S-CPU side
// ---------------------------------------------------------------------------

static void CpuRegWrite(Sa1 *sa1, uint16_t adr, uint8_t v) {
  Sa1Regs &r = sa1->regs;
  if (adr >= 0x2231 && adr <= 0x2237) {
    DmaRegWrite(sa1, adr, v);
    return;
  }
  switch (adr) {
    case 0x2200: {
      // The SA-1 starts when the reset bit goes from 1 to 0, so this must look at the old
      // sa1_reset before it is replaced below. crv has to be written by then.
      if (!(v & 0x20) && r.sa1_reset) {
        Interp816Regs &c = sa1->core->regs;
        interp816_reset(sa1->core);
        // Set after the core's own reset, so that execution begins at the S-CPU's vector in bank
        // 0.
        c.pc = r.crv;
        c.pb = c.db = 0;
        c.waiting = c.stopped = 0;
        // The SA-1 starts with its I-RAM writes blocked until it enables pages through $222A.
        r.ciwp = 0;
      }
      bool was = NmiLine(sa1);
      r.irq_to_sa1 = v >> 7;
      r.sa1_wait = v >> 6 & 1;
      r.sa1_reset = v >> 5 & 1;
      r.nmi_to_sa1 = v >> 4 & 1;
      r.smeg = v & 15;
      // Requests are only raised here; the SA-1 clears them through $220B.
      if (v & 0x80) r.sa1_irq_flag = 1;
      if (v & 0x10) r.nmi_flag = 1;
      NmiEdge(sa1, was);
      break;
    }
    case 0x2201:
      r.sie_irq = v >> 7;
      r.sie_dma = v >> 5 & 1;
      break;
    case 0x2202:
      if (v & 0x20) r.s_dma_flag = 0;
      if (v & 0x80) r.s_irq_flag = 0;
      break;
    case 0x2203: r.crv = (uint16_t)((r.crv & 0xff00) | v); break;
    case 0x2204: r.crv = (uint16_t)((r.crv & 0x00ff) | v << 8); break;
    case 0x2205: r.cnv = (uint16_t)((r.cnv & 0xff00) | v); break;
    case 0x2206: r.cnv = (uint16_t)((r.cnv & 0x00ff) | v << 8); break;
    case 0x2207: r.civ = (uint16_t)((r.civ & 0xff00) | v); break;
    case 0x2208: r.civ = (uint16_t)((r.civ & 0x00ff) | v << 8); break;
    case 0x2220:
    case 0x2221:
    case 0x2222:
    case 0x2223:
      // Bits 0-2 pick one of eight megabytes. Bit 7 decides whether the 32 KB banks follow the
      // register too.
      r.bank[adr - 0x2220] = v & 7;
      r.bank_lorom[adr - 0x2220] = v >> 7;
      break;
    case 0x2224: r.bmaps = v & 0x1f; break;
    case 0x2226: r.sbwe = v >> 7; break;
    case 0x2228: r.bwpa = v & 15; break;
    case 0x2229: r.siwp = v; break;
    default: break;
  }
}

// BW-RAM offset of an S-CPU address, false outside its two windows.
static inline bool CpuBwramOffset(const Sa1 *sa1, uint8_t bank, uint16_t adr, uint32_t *off) {
  if (!(bank & 0x40) && adr >= 0x6000 && adr < 0x8000) {
    *off = (uint32_t)sa1->regs.bmaps << 13 | (adr & 0x1fff);
    return true;
  }
  if (bank >= 0x40 && bank <= 0x4f) {
    *off = (uint32_t)(bank & 0x0f) << 16 | adr;
    return true;
  }
  return false;
}

// Whether an S-CPU read of bank 0/$80 at adr sees SNV or SIV.
static inline int OverriddenVector(const Sa1 *sa1, uint8_t bank, uint16_t adr) {
  // Bit 7 is ignored because bank $80 mirrors bank 0. The result is 1 for the NMI vector and 2 for
  // the IRQ vector, and 0 leaves the ROM contents visible.
  if ((bank & 0x7f) != 0) return 0;
  if ((adr == 0xffea || adr == 0xffeb) && sa1->regs.scnt_snv) return 1;
  if ((adr == 0xffee || adr == 0xffef) && sa1->regs.scnt_siv) return 2;
  return 0;
}

uint8_t sa1_cpu_read(Sa1 *sa1, uint8_t bank, uint16_t adr, uint8_t open_bus) {
  if (!sa1) return open_bus;
  // Stored first, because the BW-RAM helpers return this byte when there is no BW-RAM.
  sa1->open_bus = open_bus;
  const Sa1Regs &r = sa1->regs;
  uint32_t off, idx;
  if (!(bank & 0x40)) {
    if (adr >= 0x2200 && adr < 0x2400) {
      // $2300 is the one register the S-CPU can read here; the others in the range return open
      // bus.
      if (adr != 0x2300) return open_bus;
      return (uint8_t)(r.s_irq_flag << 7 | r.scnt_siv << 6 | r.s_dma_flag << 5 | r.scnt_snv << 4 | r.cmeg);
    }
    if (adr >= 0x3000 && adr < 0x3800) return sa1->iram[adr & 0x7ff];
  }
  if (CpuBwramOffset(sa1, bank, adr, &off)) {
    // While a conversion is armed, a read can rewrite the I-RAM buffer, so reads from here are not
    // free of side effects.
    if (sa1->conv1_active) return ConvertedRead(sa1, off);
    return BwramRead(sa1, off);
  }
  // Must come before the ROM lookup, which would otherwise find the cartridge's own vector at this
  // address.
  if (int which = OverriddenVector(sa1, bank, adr)) {
    uint16_t vec = which == 1 ? r.snv : r.siv;
    return (uint8_t)(adr & 1 ? vec >> 8 : vec);
  }
  return RomIndex(sa1, bank, adr, &idx) ? sa1->rom[idx] : open_bus;
}

void sa1_cpu_write(Sa1 *sa1, uint8_t bank, uint16_t adr, uint8_t val) {
  if (!sa1) return;
  sa1->open_bus = val;
  uint32_t off;
  if (!(bank & 0x40)) {
    if (adr >= 0x2200 && adr < 0x2400) {
      CpuRegWrite(sa1, adr, val);
      return;
    }
    if (adr >= 0x3000 && adr < 0x3800) {
      // siwp guards the pages for the S-CPU, independently of the SA-1's ciwp.
      if (sa1->regs.siwp >> ((adr >> 8) & 7) & 1) sa1->iram[adr & 0x7ff] = val;
      return;
    }
  }
  if (CpuBwramOffset(sa1, bank, adr, &off)) BwramWrite(sa1, off, val);
}

// The pointer reflects the mapping at the time of the call: it goes stale when a bank register
// changes, a vector override is switched on or a conversion is armed. Writing through it would
// skip the protection that sa1_cpu_write applies.
uint8_t *sa1_cpu_memory_ptr(Sa1 *sa1, uint8_t bank, uint16_t adr) {
  if (!sa1) return nullptr;
  uint32_t off, idx;
  if (!(bank & 0x40) && adr >= 0x3000 && adr < 0x3800) return sa1->iram + (adr & 0x7ff);
  if (CpuBwramOffset(sa1, bank, adr, &off)) {
    if (sa1->conv1_active || !BwramIndex(sa1, off, &idx)) return nullptr;
    return sa1->bwram + idx;
  }
  if (OverriddenVector(sa1, bank, adr)) return nullptr;
  return RomIndex(sa1, bank, adr, &idx) ? sa1->rom + idx : nullptr;
}

int sa1_cpu_irq_pending(Sa1 *sa1) {
  if (!sa1) return 0;
  const Sa1Regs &r = sa1->regs;
  // A level: it stays 1 until the S-CPU clears the flag through $2202 or switches the enable off.
  if (r.sie_irq && r.s_irq_flag) return 1;
  return r.sie_dma && r.s_dma_flag ? 1 : 0;
}

void sa1_set_cpu_bus_address(Sa1 *sa1, uint32_t adr) {
  if (sa1) sa1->cpu_bus_address = adr & 0xffffff;
}

// ---------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------

Sa1 *sa1_create(uint8_t *rom, uint32_t rom_size, uint8_t *bwram, uint32_t bwram_size) {
  // Zeroed memory matters for the observer fields, which sa1_reset leaves as they are.
  Sa1 *sa1 = static_cast<Sa1 *>(calloc(1, sizeof(Sa1)));
  if (!sa1) return nullptr;
  sa1->rom = rom;
  // A missing image gets size 0, so the index helpers report it as absent.
  sa1->rom_size = rom ? rom_size : 0;
  sa1->bwram = bwram;
  sa1->bwram_size = bwram ? bwram_size : 0;
  // The core hands this pointer back to Sa1Read and Sa1Write, so the record must stay at its
  // address for the core's lifetime.
  sa1->core = interp816_init(sa1, Sa1Read, Sa1Write);
  if (!sa1->core) {
    free(sa1);
    return nullptr;
  }
  sa1_reset(sa1);
  return sa1;
}

void sa1_reset(Sa1 *sa1) {
  if (!sa1) return;
  sa1->regs = Sa1Regs{};
  memset(sa1->iram, 0, sizeof(sa1->iram));
  sa1->vector_mode = 0;
  interp816_reset(sa1->core);
  interp816_set_brk_hook_enabled(sa1->core, false);
  Sa1Regs &r = sa1->regs;
  // Until the S-CPU clears this bit through $2200, sa1_sync moves just the clock and the timer.
  r.sa1_reset = 1;
  for (uint8_t i = 0; i < 4; i++) r.bank[i] = i;
  r.bwpa = 15;
  r.vbd_bits = 16;
  sa1->clock = sa1->instructions = 0;
  sa1->timer_h = 0;
  sa1->timer_v = 0;
  sa1->conv2_line = sa1->conv1_active = 0;
  sa1->open_bus = 0xff;
  sa1->extra_cycles = 0;
  sa1->cpu_bus_address = 0;
}

void sa1_destroy(Sa1 *sa1) {
  if (!sa1) return;
  interp816_free(sa1->core);
  free(sa1);
}

// ---------------------------------------------------------------------------
// Running
// ---------------------------------------------------------------------------

static void Step(Sa1 *sa1) {
  Sa1Regs &r = sa1->regs;
  Interp816Regs &c = sa1->core->regs;
  bool irq = IrqLine(r);
  c.irq_requested = irq;
  // Set before the opcode runs, since the core fetches the vector through Sa1BusRead during that
  // call. A pending NMI goes ahead of an IRQ.
  sa1->vector_mode = c.nmi_requested ? 1 : irq ? 2 : 0;
  // Cleared first, so that wait cycles added by bus accesses and DMA count for this instruction
  // alone.
  sa1->extra_cycles = 0;
  // The observer is told only when the instruction at pc will really run: not when the core is
  // stopped, about to enter an interrupt, or waiting with nothing to wake it.
  if (sa1->observer && !c.stopped && !c.nmi_requested && !(irq && !c.i) && !(c.waiting && !irq)) {
    uint32_t pc = (uint32_t)c.pb << 16 | c.pc;
    for (uint32_t k = 0; k < sa1->watched_count; k++) {
      if (sa1->watched[k] != pc) continue;
      Sa1PcEvent e = {};
      e.pc = pc;
      e.clock = sa1->clock;
      e.iram = sa1->iram;
      e.bwram = sa1->bwram;
      e.iram_size = kSa1IramSize;
      e.bwram_size = sa1->bwram_size;
      e.x = c.x;
      sa1->observer(sa1->observer_user, &e, sa1->watched_count);
      // An address listed twice is reported once.
      break;
    }
  }
  // Taken before the opcode changes them. mx holds the index width flag in bit 0 and the memory
  // width flag in bit 1.
  const uint32_t pc = (uint32_t)c.pb << 16 | c.pc;
  const int mx = c.xf | c.mf << 1, e = c.e;
  int cycles = interp816_runOpcode(sa1->core);
  // Guarantees progress: with 0 cycles the clock would stand still and the loop in sa1_sync would
  // not end.
  if (cycles < 1) cycles = 1;
  tier2_capture_cpu_instruction(1, pc, mx, e, cycles);
  // One SA-1 cycle is two master clocks: 3 cycles plus 1 extra make 8.
  uint64_t clocks = ((uint64_t)cycles + sa1->extra_cycles) * 2;
  sa1->clock += clocks;
  TimerAdvance(sa1, clocks);
  sa1->instructions++;
  sa1->vector_mode = 0;
}

void sa1_sync(Sa1 *sa1, uint64_t master_clock) {
  if (!sa1) return;
  // The limit is added on either side instead of subtracting the clocks, which are unsigned and
  // would wrap. A jump leaves the timer and the instruction count untouched.
  if (master_clock > sa1->clock + kCatchUpLimit || sa1->clock > master_clock + kCatchUpLimit) {
    sa1->clock = master_clock;
    return;
  }
  // The last instruction may run past the target; the excess stays in the clock and shortens the
  // next call.
  while (sa1->clock < master_clock) {
    if (sa1->regs.sa1_reset || sa1->regs.sa1_wait) {
      // Held or waiting: the clock and the timer move in steps of 2.
      uint64_t n = (master_clock - sa1->clock + 1) & ~1ull;
      // The gap is rounded up to an even number, so 5 becomes 6 and the clock ends at most one
      // past the target.
      TimerAdvance(sa1, n);
      sa1->clock += n;
      break;
    }
    Step(sa1);
  }
}

uint64_t sa1_instructions_executed(const Sa1 *sa1) { return sa1 ? sa1->instructions : 0; }
uint64_t sa1_master_clock(const Sa1 *sa1) { return sa1 ? sa1->clock : 0; }

bool sa1_set_observer(Sa1 *sa1, const uint32_t *pcs, uint32_t count, Sa1PcObserver callback, void *user) {
  if (!sa1) return false;
  // Tested before the list, so clearing works whatever pcs and count hold.
  if (!callback) {
    sa1->observer = nullptr;
    sa1->observer_user = nullptr;
    sa1->watched_count = 0;
    return true;
  }
  // The whole list is checked before anything is stored; the count limit also keeps the copy
  // within watched.
  if (!pcs || count < 1 || count > kSa1MaxWatchedPcs) return false;
  for (uint32_t i = 0; i < count; i++)
    if (pcs[i] > 0xffffff) return false;
  memcpy(sa1->watched, pcs, count * sizeof(uint32_t));
  sa1->watched_count = count;
  sa1->observer = callback;
  sa1->observer_user = user;
  return true;
}

// ---------------------------------------------------------------------------
// Stream block (2,238 bytes):
//      0   28  core registers
//     28  128  register block (layout in the header)
//    156 2048  I-RAM
//   2204    8  SA-1 clock          2212  8  instructions executed
//   2220    4  timer H             2224  2  timer V
//   2226    1  conversion-2 line   2227  1  conversion 1 active
//   2228    1  open-bus byte       2229  1  vector mode
//   2230    4  extra cycles        2234  4  S-CPU bus address
// ---------------------------------------------------------------------------

static void MoveRegs(RtlStateStream *s, Sa1Regs *r) {
  // Saving and loading share this one sequence, so its order and widths are the format. It follows
  // the layout of Sa1Regs, with zero bytes for each pad field, and must change together with it.
  uint8_t *flags1[] = {&r->irq_to_sa1, &r->sa1_wait, &r->sa1_reset, &r->nmi_to_sa1};
  for (uint8_t *f : flags1) rtl_sl_flag(s, f);
  rtl_sl_u8(s, &r->smeg);
  rtl_sl_flag(s, &r->sie_irq);
  rtl_sl_flag(s, &r->sie_dma);
  rtl_sl_zero(s, 1);
  rtl_sl_u16(s, &r->crv);
  rtl_sl_u16(s, &r->cnv);
  rtl_sl_u16(s, &r->civ);
  uint8_t *flags2[] = {&r->scnt_irq, &r->scnt_siv, &r->scnt_snv};
  for (uint8_t *f : flags2) rtl_sl_flag(s, f);
  rtl_sl_u8(s, &r->cmeg);
  uint8_t *flags3[] = {&r->cie_irq, &r->cie_timer, &r->cie_dma, &r->cie_nmi};
  for (uint8_t *f : flags3) rtl_sl_flag(s, f);
  rtl_sl_u16(s, &r->snv);
  rtl_sl_u16(s, &r->siv);
  uint8_t *flags4[] = {&r->tmc_linear, &r->tmc_v, &r->tmc_h};
  for (uint8_t *f : flags4) rtl_sl_flag(s, f);
  rtl_sl_zero(s, 1);
  rtl_sl_u16(s, &r->hcnt);
  rtl_sl_u16(s, &r->vcnt);
  for (uint8_t &f : r->bank_lorom) rtl_sl_flag(s, &f);
  for (uint8_t &b : r->bank) rtl_sl_u8(s, &b);
  rtl_sl_u8(s, &r->bmaps);
  rtl_sl_flag(s, &r->bmap_bitmap);
  rtl_sl_u8(s, &r->bmap);
  rtl_sl_flag(s, &r->sbwe);
  rtl_sl_flag(s, &r->cbwe);
  rtl_sl_u8(s, &r->bwpa);
  rtl_sl_u8(s, &r->siwp);
  rtl_sl_u8(s, &r->ciwp);
  uint8_t *flags5[] = {&r->dma_enable, &r->dma_priority, &r->dma_char, &r->dma_type1, &r->dma_dest_bwram};
  for (uint8_t *f : flags5) rtl_sl_flag(s, f);
  rtl_sl_u8(s, &r->dma_source);
  rtl_sl_flag(s, &r->cdma_end);
  rtl_sl_u8(s, &r->cdma_chars);
  rtl_sl_u8(s, &r->cdma_depth);
  rtl_sl_zero(s, 1);
  rtl_sl_u32(s, &r->sda);
  rtl_sl_u32(s, &r->dda);
  rtl_sl_u16(s, &r->dtc);
  rtl_sl_flag(s, &r->bbf);
  rtl_sl_bytes(s, r->brf, sizeof(r->brf));
  rtl_sl_flag(s, &r->mcnt_sum);
  rtl_sl_flag(s, &r->mcnt_div);
  rtl_sl_zero(s, 1);
  rtl_sl_u16(s, &r->ma);
  rtl_sl_u16(s, &r->mb);
  rtl_sl_zero(s, 2);
  rtl_sl_u64(s, &r->mr);
  rtl_sl_flag(s, &r->of);
  rtl_sl_flag(s, &r->vbd_auto);
  rtl_sl_u8(s, &r->vbd_bits);
  rtl_sl_u8(s, &r->vbd_offset);
  rtl_sl_u32(s, &r->vda);
  uint8_t *flags6[] = {&r->s_irq_flag, &r->s_dma_flag, &r->sa1_irq_flag, &r->timer_flag, &r->dma_flag, &r->nmi_flag};
  for (uint8_t *f : flags6) rtl_sl_flag(s, f);
  rtl_sl_u16(s, &r->hcr);
  rtl_sl_u16(s, &r->vcr);
  // Fills bytes 122-127 and completes the 128-byte block.
  rtl_sl_zero(s, 6);
}

// Brings loaded register values into the ranges the chip keeps.
static void MaskRegs(Sa1Regs *r) {
  r->smeg &= 15;
  r->cmeg &= 15;
  for (uint8_t &b : r->bank) b &= 7;
  r->bmaps &= 0x1f;
  r->bmap &= 0x7f;
  r->bwpa &= 15;
  r->dma_source &= 3;
  // The same limits as a write to $2231 applies, which the shifts and row buffers of the
  // conversion code depend on.
  if (r->cdma_chars > 5) r->cdma_chars = 5;
  r->cdma_depth &= 3;
  if (r->cdma_depth == 3) r->cdma_depth = 2;
  r->sda &= 0xffffff;
  r->dda &= 0xffffff;
  r->vda &= 0xffffff;
  r->mr &= 0xffffffffffull;
  // A width of 0 would leave the bit reader standing still.
  if (r->vbd_bits < 1 || r->vbd_bits > 16) r->vbd_bits = 16;
  r->vbd_offset &= 7;
}

void sa1_saveload(Sa1 *sa1, RtlStateStream *s) {
  if (!sa1 || !s) return;
  // Everything moves through copies, so that a load that fails changes nothing.
  Interp816 core = *sa1->core;
  Sa1Regs regs = sa1->regs;
  uint8_t iram[kSa1IramSize];
  memcpy(iram, sa1->iram, sizeof(iram));
  uint64_t clock = sa1->clock, insns = sa1->instructions;
  uint32_t timer_h = sa1->timer_h, extra = sa1->extra_cycles, bus = sa1->cpu_bus_address;
  uint16_t timer_v = sa1->timer_v;
  uint8_t line = sa1->conv2_line, conv1 = sa1->conv1_active, open_bus = sa1->open_bus, vmode = sa1->vector_mode;

  // The calls from here on must keep the order of the table above. ROM, BW-RAM contents and the
  // observer are not part of the block.
  interp816_saveload(&core, s);
  MoveRegs(s, &regs);
  rtl_sl_bytes(s, iram, sizeof(iram));
  rtl_sl_u64(s, &clock);
  rtl_sl_u64(s, &insns);
  rtl_sl_u32(s, &timer_h);
  rtl_sl_u16(s, &timer_v);
  rtl_sl_u8(s, &line);
  rtl_sl_flag(s, &conv1);
  rtl_sl_u8(s, &open_bus);
  rtl_sl_u8(s, &vmode);
  rtl_sl_u32(s, &extra);
  rtl_sl_u32(s, &bus);
  // When saving, the copies hold nothing new; after a failed load they are thrown away, and the
  // live state stays whole.
  if (rtl_sl_saving(s) || rtl_sl_failed(s)) return;

  MaskRegs(&regs);
  // Only the registers are copied back, so the core's other fields keep their live values.
  sa1->core->regs = core.regs;
  sa1->regs = regs;
  memcpy(sa1->iram, iram, sizeof(iram));
  sa1->clock = clock;
  sa1->instructions = insns;
  // Masked to the linear ranges, the larger of the two modes; TimerAdvance folds the counters
  // further if the H/V mode is active.
  sa1->timer_h = timer_h & (kLinearH - 1);
  sa1->timer_v = (uint16_t)(timer_v & (kLinearV - 1));
  sa1->conv2_line = line & 15;
  sa1->conv1_active = conv1;
  sa1->open_bus = open_bus;
  // Values above 2 have no meaning and would act as an IRQ entry in Sa1BusRead, so they become 0.
  sa1->vector_mode = vmode > 2 ? 0 : vmode;
  sa1->extra_cycles = extra;
  sa1->cpu_bus_address = bus & 0xffffff;
}
