// The SA-1 on its own: a 32 KiB ROM of small 65816 programs, 8 KiB of
// BW-RAM, the S-CPU side driven through sa1_cpu_read/write and the SA-1's
// own bus through its core's callbacks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/state_stream.h"
#include "snes/interp816.h"
#include "snes/sa1.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Owns both memories and the chip under test. The chip works on raw pointers into rom and bwram,
// so neither vector may be reallocated while it lives. The destructor body runs before the members
// are destroyed, so the chip goes first and its buffers after it.
struct Rig {
  Bytes rom = Bytes(0x8000, 0xdb);  // STP everywhere
  Bytes bwram;
  Sa1 *sa1;
  // Absolute time in master clocks, since sa1_sync takes a point in time and not a duration.
  uint64_t clock = 0;

  // The BW-RAM buffer has at least one byte, so that a size of 0 can come
  // with a buffer too.
  explicit Rig(uint32_t bwram_size = 0x2000, bool with_buffer = true) : bwram(bwram_size + 1, 0) {
    sa1 = sa1_create(rom.data(), (uint32_t)rom.size(), with_buffer ? bwram.data() : nullptr, bwram_size);
  }
  ~Rig() { sa1_destroy(sa1); }
  // A copy would hold the same sa1 pointer and destroy it a second time.
  Rig(const Rig &) = delete;
  Rig &operator=(const Rig &) = delete;

  // Keeps the low 15 bits of the address as the ROM offset: $8000 goes to 0, $9000 to 0x1000. The
  // bytes must end within the 32 KiB, as nothing checks it here.
  void Code(uint16_t adr, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), rom.begin() + (adr & 0x7fff));
  }
  // S-CPU side.
  void Cpu(uint32_t a, uint8_t v) { sa1_cpu_write(sa1, (uint8_t)(a >> 16), (uint16_t)a, v); }
  // 0x5e goes in as the open-bus byte, so a read that reaches no memory gives it back.
  uint8_t CpuRead(uint32_t a) { return sa1_cpu_read(sa1, (uint8_t)(a >> 16), (uint16_t)a, 0x5e); }
  void Cpu16(uint16_t adr, uint16_t v) {
    Cpu(adr, (uint8_t)v);
    Cpu(adr + 1, (uint8_t)(v >> 8));
  }
  // The SA-1's own bus.
  void Write(uint32_t a, uint8_t v) { sa1->core->write(sa1->core->user, a, v); }
  uint8_t Read(uint32_t a) { return sa1->core->read(sa1->core->user, a); }
  // CRV has to be complete before the CCNT write, because that write releases the reset and the
  // core takes its PC from CRV at that moment.
  void Start(uint16_t crv) {
    Cpu16(0x2203, crv);
    Cpu(0x2200, 0x00);
  }
  void Run(uint64_t clocks) {
    clock += clocks;
    sa1_sync(sa1, clock);
  }
};

// 65816 bytes used below.
enum : uint8_t { kLdaImm = 0xa9, kStaAbs = 0x8d, kStaLong = 0x8f, kIncAbs = 0xee, kCli = 0x58, kRti = 0x40,
                 kBra = 0x80 };

// Sets CIWP (the stack lives in I-RAM page 1) and then the CIE bits, and loops.
void MainWithCie(Rig &r, uint8_t cie) {
  // LDA #$FF, STA $222A, LDA #cie, STA $220A, CLI, BRA to itself (0xfe is -2). CIWP comes first
  // because leaving reset clears it: an interrupt taken earlier would push its return address into
  // protected I-RAM and RTI would pull something else.
  r.Code(0x8000, {kLdaImm, 0xff, kStaAbs, 0x2a, 0x22, kLdaImm, cie, kStaAbs, 0x0a, 0x22, kCli, kBra, 0xfe});
}

// The bitplanes of one row of 8 pixels (px[0] leftmost): plane n byte holds
// bit n of pixel j in bit 7 - j.
uint8_t Plane(const uint8_t px[8], int n) {
  uint8_t b = 0;
  // For px = {1, 0, 0, 0, 0, 0, 0, 3}, plane 0 is 0x81 and plane 1 is 0x01.
  for (int j = 0; j < 8; j++) b |= (uint8_t)(((px[j] >> n) & 1) << (7 - j));
  return b;
}

// ---------------------------------------------------------------------------

TEST(Sa1, EdgeCases) {
  struct Case {
    const char *name;
    std::function<void(Rig &)> run;
  };
  const Case kCases[] = {
      {"CRV $8000, CCNT $00: starts at $00:8000 with PB = DB = 0 and CIWP = 0",
       [](Rig &r) {
         EXPECT_EQ(r.sa1->regs.sa1_reset, 1) << "held in reset after power-on";
         // Values other than 0 are planted first, so that the zeros checked below must come from
         // the start itself and not from power-on.
         r.sa1->regs.ciwp = 0xff;
         r.sa1->core->regs.pb = 0x12;
         r.sa1->core->regs.db = 0x34;
         r.Cpu16(0x2203, 0x8000);
         r.Cpu(0x2200, 0x00);
         const Interp816Regs &c = r.sa1->core->regs;
         EXPECT_EQ(c.pc, 0x8000);
         EXPECT_EQ(c.pb, 0);
         EXPECT_EQ(c.db, 0);
         EXPECT_EQ(r.sa1->regs.ciwp, 0);
         EXPECT_EQ(r.sa1->regs.sa1_reset, 0);
       }},
      {"IRQ from the S-CPU repeats after RTI while the handler leaves the flag",
       [](Rig &r) {
         MainWithCie(r, 0x80);
         // INC $6000, RTI. $6000 is seen as bwram[0], which makes that byte the count of handler
         // entries.
         r.Code(0x9000, {kIncAbs, 0x00, 0x60, kRti});
         // Without this write enable the start of BW-RAM is protected and the handler's INC would
         // leave no trace.
         r.Cpu(0x2226, 0x80);
         r.Cpu16(0x2207, 0x9000);
         r.Start(0x8000);
         // Time for the main program to set CIWP and CIE and reach its loop before the interrupt
         // is raised; the count must still be 0 then.
         r.Run(400);
         EXPECT_EQ(r.bwram[0], 0);
         r.Cpu(0x2200, 0x80);
         r.Run(4000);
         // INC and RTI alone take 12 cycles of 2 master clocks each, so 4000 clocks hold fewer
         // than 167 passes and the 8-bit counter cannot wrap back to a small value.
         EXPECT_GT(r.bwram[0], 10);
       }},
      {"IRQ from the S-CPU is taken once when the handler clears CIC bit 7",
       [](Rig &r) {
         MainWithCie(r, 0x80);
         r.Code(0x9000, {kLdaImm, 0x80, kStaAbs, 0x0b, 0x22, kIncAbs, 0x00, 0x60, kRti});
         r.Cpu(0x2226, 0x80);
         r.Cpu16(0x2207, 0x9000);
         r.Start(0x8000);
         r.Run(400);
         r.Cpu(0x2200, 0x80);
         r.Run(4000);
         EXPECT_EQ(r.bwram[0], 1);
       }},
      {"BWPA 1 without write enables: $0100 is protected, $0200 written",
       [](Rig &r) {
         // The protected area is 256 << BWPA bytes from the start: for 1 that is $0000-$01FF,
         // which makes $0200 the first writable byte.
         r.Cpu(0x2228, 0x01);
         r.Cpu(0x400100, 0xaa);
         r.Cpu(0x400200, 0xbb);
         EXPECT_EQ(r.bwram[0x100], 0);
         EXPECT_EQ(r.bwram[0x200], 0xbb);
         r.Write(0x400100, 0xcc);  // the SA-1 side obeys the same rule
         EXPECT_EQ(r.bwram[0x100], 0);
       }},
      {"4bpp bitmap view: pixel 1 changes only the high nibble of byte 0",
       [](Rig &r) {
         r.Cpu(0x2226, 0x80);
         r.bwram[0] = 0x12;
         // Address $600000 + n is pixel n and lies in byte n / 2, an odd n in the high nibble. A
         // read gives the pixel alone in the low four bits.
         r.Write(0x600001, 0x0f);
         EXPECT_EQ(r.bwram[0], 0xf2);
         EXPECT_EQ(r.Read(0x600000), 0x02);
         EXPECT_EQ(r.Read(0x600001), 0x0f);
       }},
      {"an observer list of five PCs is refused, a null callback clears it",
       [](Rig &r) {
         int calls = 0;
         Sa1PcEvent seen = {};
         // The lambda captures nothing, so that it converts to a plain function pointer; its state
         // comes in through user. The event is copied because the checks run after the callback
         // has returned.
         auto observe = [](void *user, const Sa1PcEvent *e, uint32_t) {
           auto *p = static_cast<std::pair<int *, Sa1PcEvent *> *>(user);
           ++*p->first;
           *p->second = *e;
         };
         std::pair<int *, Sa1PcEvent *> user{&calls, &seen};
         // The branch offset 0xfc is -4, counted from $8004. The observed $8001 is the second NOP,
         // so it is reached once per round.
         r.Code(0x8000, {0xea, 0xea, kBra, 0xfc});  // NOP NOP BRA to $8000
         const uint32_t one[] = {0x008001};
         ASSERT_TRUE(sa1_set_observer(r.sa1, one, 1, observe, &user));
         const uint32_t five[] = {1, 2, 3, 4, 5};
         EXPECT_FALSE(sa1_set_observer(r.sa1, five, 5, observe, &user));
         // One more than the highest 24-bit PC.
         const uint32_t too_high[] = {0x1000000};
         EXPECT_FALSE(sa1_set_observer(r.sa1, too_high, 1, observe, &user));
         r.Start(0x8000);
         r.Run(60);
         EXPECT_GT(calls, 0) << "the refused lists left the first one in place";
         EXPECT_EQ(seen.pc, 0x008001u);
         EXPECT_EQ(seen.iram, r.sa1->iram);
         EXPECT_EQ(seen.iram_size, 2048u);
         EXPECT_EQ(seen.bwram_size, 0x2000u);
         // The callback's user data lives on this stack frame, so the observer must be gone before
         // the case returns.
         EXPECT_TRUE(sa1_set_observer(r.sa1, nullptr, 0, nullptr, nullptr));
         int before = calls;
         r.Run(60);
         EXPECT_EQ(calls, before);
       }},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    c.run(r);
  }
}

// The NMI from the S-CPU enters the handler once per raise: its flag stays
// set until CIC clears it, and a level would re-enter before the handler's
// first instruction.
TEST(Sa1, NmiFromTheCpuIsTakenOncePerRaise) {
  Rig r;
  MainWithCie(r, 0x10);
  r.Code(0x9200, {kIncAbs, 0x00, 0x60, kRti});
  r.Cpu(0x2226, 0x80);
  r.Cpu16(0x2205, 0x9200);
  r.Start(0x8000);
  r.Run(400);
  r.Cpu(0x2200, 0x10);
  r.Run(4000);
  EXPECT_EQ(r.bwram[0], 1);
  r.Cpu(0x2200, 0x10);  // the flag is still set: no new raise
  r.Run(4000);
  EXPECT_EQ(r.bwram[0], 1);
}

TEST(Sa1, ArithmeticUnit) {
  struct Case {
    const char *name;
    uint8_t mcnt;
    uint16_t ma, mb;
    uint64_t mr_before;
    uint64_t mr;
    // A multiply or a sum keeps MA and clears MB; a divide clears both.
    uint16_t ma_after, mb_after;
    uint8_t of;
  };
  // A quotient sits in MR bits 0-15 and the remainder in bits 16-31. The remainder is not
  // negative: -7 / 2 gives -4 (0xfffc) and 1, and -7 / 65535 gives -1 and 65528. A product fills
  // 32 bits without sign extension into bits 32-39. In the last case 0xffffff0000 + 0x3fff0001
  // passes 2^40, so MR keeps the low 40 bits and OF is set.
  const Case kCases[] = {
      {"multiply -3 x 1000", 0x00, 0xfffd, 1000, 0, 0xfffff448, 0xfffd, 0, 0},
      {"multiply -2 x -2", 0x00, 0xfffe, 0xfffe, 0, 4, 0xfffe, 0, 0},
      {"divide -7 by 2", 0x01, 0xfff9, 2, 0, 0x0001fffc, 0, 0, 0},
      {"divide 100 by 7", 0x01, 100, 7, 0, 0x0002000e, 0, 0, 0},
      {"divide by an unsigned MB", 0x01, 0xfff9, 0xffff, 0, (uint64_t)65528 << 16 | 0xffff, 0, 0, 0},
      {"divide by 0", 0x01, 1234, 0, 0x55, 0, 0, 0, 0},
      {"sum below 2^40", 0x02, 0x7fff, 0x7fff, 0xff00000000, 0xff3fff0001, 0x7fff, 0, 0},
      {"sum past 2^40", 0x02, 0x7fff, 0x7fff, 0xffffff0000, 0x003ffe0001, 0x7fff, 0, 1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.Write(0x2250, c.mcnt & 1);  // the sum mode would clear MR: set it first
    r.sa1->regs.mcnt_sum = (c.mcnt >> 1) & 1;
    r.sa1->regs.mr = c.mr_before;
    // The high byte of MB has to be last, as its write starts the operation with whatever MA
    // holds.
    r.Write(0x2251, (uint8_t)c.ma);
    r.Write(0x2252, (uint8_t)(c.ma >> 8));
    r.Write(0x2253, (uint8_t)c.mb);
    r.Write(0x2254, (uint8_t)(c.mb >> 8));
    uint64_t mr = 0;
    for (int i = 0; i < 5; i++) mr |= (uint64_t)r.Read(0x2306 + i) << (8 * i);
    EXPECT_EQ(mr, c.mr);
    EXPECT_EQ(r.sa1->regs.ma, c.ma_after);
    EXPECT_EQ(r.sa1->regs.mb, c.mb_after);
    EXPECT_EQ(r.Read(0x230b), c.of ? 0x80 : 0x00);
  }
  Rig r;
  r.sa1->regs.mr = 0x1234;
  r.Write(0x2250, 0x02);
  EXPECT_EQ(r.sa1->regs.mr, 0u) << "MCNT bit 1 clears MR";
}

TEST(Sa1, NormalDma) {
  struct Case {
    const char *name;
    uint8_t dcnt;
    uint32_t sda, dda;
    uint16_t dtc;
    bool protect;  // BW-RAM writes disabled
    // Cycles charged to the SA-1: 1 per byte from ROM to I-RAM, 2 per byte once BW-RAM is on
    // either side. Blocked writes cost the same.
    uint32_t extra_cycles;
  };
  // DCNT bits 0-1 choose the source (0 ROM, 1 BW-RAM, 2 I-RAM) and bit 2 a BW-RAM destination.
  // From $07F8, 8 bytes reach the end of I-RAM and the other 8 land at $0000.
  const Case kCases[] = {
      {"ROM to I-RAM", 0x80, 0x00c000, 0x000100, 16, false, 16},
      {"ROM to BW-RAM", 0x84, 0x00c000, 0x000300, 16, false, 32},
      {"BW-RAM to I-RAM", 0x81, 0x000040, 0x0007f8, 16, false, 32},  // destination wraps in I-RAM
      {"I-RAM to BW-RAM", 0x86, 0x000010, 0x000500, 8, false, 16},
      {"into protected BW-RAM", 0x84, 0x00c000, 0x000010, 16, true, 32},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // At equal offsets the three memories hold different values, so a copy from the wrong one
    // shows.
    for (int i = 0; i < 0x100; i++) {
      r.rom[0x4000 + i] = (uint8_t)(0x80 + i);
      r.bwram[i] = (uint8_t)(0x40 + i);
      r.sa1->iram[i] = (uint8_t)(0x20 + i);
    }
    if (!c.protect) r.Cpu(0x2226, 0x80);
    Bytes bw_before = r.bwram;
    // Control, count and source must be in place before the destination: for I-RAM the $2236 write
    // already starts the whole transfer.
    r.Write(0x2230, c.dcnt);
    r.Write(0x2238, (uint8_t)c.dtc);
    r.Write(0x2239, (uint8_t)(c.dtc >> 8));
    for (int i = 0; i < 3; i++) r.Write(0x2232 + i, (uint8_t)(c.sda >> (8 * i)));
    r.Write(0x2235, (uint8_t)c.dda);
    r.Write(0x2236, (uint8_t)(c.dda >> 8));
    if (c.dcnt & 4) {
      EXPECT_EQ(r.sa1->regs.dma_flag, 0) << "a BW-RAM destination starts on the $2237 write";
      r.Write(0x2237, (uint8_t)(c.dda >> 16));
    }
    // The length comes from the table, since the DTC register has counted down to 0 by now.
    for (uint32_t i = 0; i < c.dtc; i++) {
      uint8_t want;
      switch (c.dcnt & 3) {
        case 0: want = r.rom[0x4000 + (c.sda & 0xff) + i]; break;
        case 1: want = bw_before[c.sda + i]; break;
        default: want = (uint8_t)(0x20 + c.sda + i); break;
      }
      uint8_t got = (c.dcnt & 4) ? r.bwram[c.dda + i] : r.sa1->iram[(c.dda + i) & 0x7ff];
      // With writes disabled the old contents must remain, yet the transfer still runs to its end:
      // the checks below on DTC, SDA, the flag and the cycles hold for this case too.
      if (c.protect) want = bw_before[c.dda + i];
      EXPECT_EQ(got, want) << "byte " << i;
    }
    EXPECT_EQ(r.sa1->regs.dtc, 0);
    EXPECT_EQ(r.sa1->regs.dma_flag, 1);
    EXPECT_EQ(r.sa1->regs.sda, c.sda + c.dtc);
    EXPECT_EQ(r.sa1->extra_cycles, c.extra_cycles);
  }
}

// Type 1: a 4bpp bitmap of two characters per line in BW-RAM, read by the
// S-CPU as tiles; type 2: BRF lines into I-RAM. I-RAM addresses wrap at $7FF.
TEST(Sa1, CharacterConversion) {
  for (uint32_t dda : {0x0300u, 0x07f0u}) {
    SCOPED_TRACE(dda);
    Rig r;
    const uint32_t sda = 0x0400, stride = 8;  // 2 characters x 4 bytes
    // 37 is odd, so the 128 bytes all differ and a byte fetched from the wrong place cannot match
    // by chance.
    for (int i = 0; i < 128; i++) r.bwram[sda + i] = (uint8_t)(i * 37 + 11);
    // Bit 4 tells the two conversions apart: 0xb0 here is type 1, 0xa0 further down is type 2.
    r.Write(0x2230, 0xb0);
    r.Write(0x2231, 0x05);  // 4bpp, 2^1 characters per line
    for (int i = 0; i < 3; i++) r.Write(0x2232 + i, (uint8_t)(sda >> (8 * i)));
    r.Write(0x2235, (uint8_t)dda);
    r.Write(0x2236, (uint8_t)(dda >> 8));
    EXPECT_EQ(r.sa1->regs.s_dma_flag, 1);
    // A direct pointer would let the S-CPU read the raw bitmap and skip the conversion.
    EXPECT_EQ(sa1_cpu_memory_ptr(r.sa1, 0x40, 0x0400), nullptr) << "no pointer past the conversion";
    for (int ch = 0; ch < 2; ch++) {
      Bytes tile(32);
      // The S-CPU sees whole tiles one after another, the second at sda + 32, although its pixels
      // begin at sda + 4 in the bitmap.
      for (int k = 0; k < 32; k++) tile[k] = r.CpuRead(0x400000 + sda + 32 * ch + k);
      for (int y = 0; y < 8; y++) {
        uint8_t px[8];
        // Two pixels share a byte, the left one in the low nibble.
        for (int j = 0; j < 8; j++) px[j] = (r.bwram[sda + y * stride + 4 * ch + j / 2] >> (4 * (j & 1))) & 15;
        for (int n = 0; n < 4; n++) {
          // Planes 0 and 1 alternate in the first 16 bytes and planes 2 and 3 in the next 16: row
          // 3, plane 2 is byte 6 + 16 = 22.
          EXPECT_EQ(tile[2 * y + (n & 1) + 16 * (n >> 1)], Plane(px, n)) << "character " << ch << " row " << y;
        }
      }
    }
    r.Write(0x2231, 0x81);
    EXPECT_EQ(r.CpuRead(0x400400), r.bwram[0x400]) << "CDMA bit 7 ends the conversion";
  }

  for (uint32_t dda : {0x0200u, 0x07c0u}) {
    SCOPED_TRACE(dda);
    Rig r;
    r.Write(0x2230, 0x00);
    r.Write(0x2230, 0xa0);
    r.Write(0x2231, 0x00);  // 8bpp
    r.Write(0x2235, (uint8_t)dda);
    r.Write(0x2236, (uint8_t)(dda >> 8));
    // For type 2 the destination write transfers nothing; the lines written to $2240-$224F drive
    // the conversion.
    EXPECT_EQ(r.sa1->regs.dma_flag, 0);
    uint8_t lines[16][8];
    for (int line = 0; line < 16; line++) {
      for (int j = 0; j < 8; j++) {
        lines[line][j] = (uint8_t)(line * 16 + j * 29 + 3);
        // The register file holds two lines: even ones go to $2240-$2247, odd ones to $2248-$224F.
        // A line is converted once its eighth byte is in.
        r.Write(0x2240 + (line & 1) * 8 + j, lines[line][j]);
      }
    }
    EXPECT_EQ(r.sa1->conv2_line, 0) << "16 lines";
    // Two 8bpp characters take 128 bytes, and the destination is rounded down to that size: $07C0
    // becomes $0780.
    uint32_t base = dda & ~0x7fu;
    for (int line = 0; line < 16; line++)
      for (int n = 0; n < 8; n++)
        EXPECT_EQ(r.sa1->iram[(base + (line & 8) * 8 + (line & 7) * 2 + (n & 1) + 16 * (n >> 1)) & 0x7ff],
                  Plane(lines[line], n))
            << "line " << line << " plane " << n;
  }
}

TEST(Sa1, TimerIrqPoints) {
  struct Case {
    const char *name;
    uint8_t tmc;
    uint16_t hcnt, vcnt;
    uint64_t run;
    int irqs;  // counted by clearing the flag after every 2 master clocks
  };
  // A line has 1364 master clocks and HCNT counts in fours: 100 matches at clock 400, while 400
  // would need clock 1600 and is never reached. Linear mode replaces the line by a period of 2048
  // clocks.
  const Case kCases[] = {
      {"H at HCNT x 4, every line", 0x01, 100, 0, 1364 * 3, 3},
      {"H with V: only on line VCNT", 0x03, 100, 2, 1364 * 5, 1},
      {"V only: at the wrap into line VCNT", 0x02, 0, 3, 1364 * 5, 1},
      {"H beyond the line: never", 0x01, 400, 0, 1364 * 5, 0},
      {"linear: H wraps at 2048", 0x81, 0, 0, 2048 * 3, 3},
      {"neither enable: none", 0x00, 10, 0, 1364 * 5, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.Write(0x2212, (uint8_t)c.hcnt);
    r.Write(0x2213, (uint8_t)(c.hcnt >> 8));
    r.Write(0x2214, (uint8_t)c.vcnt);
    r.Write(0x2215, (uint8_t)(c.vcnt >> 8));
    r.Write(0x2210, c.tmc);
    r.Write(0x2211, 0);
    int irqs = 0;
    // The flag stays set until it is cleared, so one long run would merge several matches into
    // one. Steps of 2 clocks let each be counted.
    for (uint64_t t = 0; t < c.run; t += 2) {
      r.Run(2);  // held in reset: the timer still runs
      if (r.sa1->regs.timer_flag) {
        irqs++;
        r.Write(0x220b, 0x40);
      }
    }
    EXPECT_EQ(irqs, c.irqs);
  }
  Rig r;
  r.Run(1364 * 2 + 400);
  // A statement of its own, because C++ does not fix the order in which the two operands of | are
  // evaluated and the low byte is to be read first.
  uint8_t lo = r.Read(0x2302);
  EXPECT_EQ(lo | r.Read(0x2303) << 8, 100) << "HCR = H / 4";
  EXPECT_EQ(r.Read(0x2304), 2) << "VCR";
}

TEST(Sa1, VariableLengthPort) {
  Rig r;
  const uint8_t data[] = {0xa5, 0x3c, 0xf0, 0x81, 0x7e};
  std::copy(std::begin(data), std::end(data), r.rom.begin() + 0x1000);
  uint32_t stream = 0;
  // The port delivers the lowest bits first, so the bytes are joined with data[0] at the bottom.
  // Five bytes go through 32 bits and data[4] is shifted out, leaving 0x81f03ca5.
  for (int i = 4; i >= 0; i--) stream = stream << 8 | data[i];
  // Auto-increment, 4 bits: every $230D read moves on.
  r.Write(0x2258, 0x84);
  r.Write(0x2259, 0x00);
  r.Write(0x225a, 0x90);
  r.Write(0x225b, 0x00);
  for (int k = 0; k < 4; k++) {
    // The window moves by 4 bits per round: first 0xa5 and 0x3c, then 0xca and 0x03.
    uint32_t w = stream >> (4 * k);
    EXPECT_EQ(r.Read(0x230c), (uint8_t)w) << k;
    EXPECT_EQ(r.Read(0x230d), (uint8_t)(w >> 8)) << k;
  }
  // Fixed mode: each VBD write moves on by its bits.
  r.Write(0x2259, 0x00);
  r.Write(0x225a, 0x90);
  r.Write(0x225b, 0x00);
  r.Write(0x2258, 0x0c);  // 12 bits
  // 12 bits are one whole byte and 4 bits, hence VDA $9001 with offset 4.
  EXPECT_EQ(r.sa1->regs.vbd_offset, 4);
  EXPECT_EQ(r.sa1->regs.vda, 0x009001u);
  EXPECT_EQ(r.Read(0x230c), (uint8_t)(stream >> 12));
  EXPECT_EQ(r.Read(0x230d), (uint8_t)(stream >> 20));
  EXPECT_EQ(r.sa1->regs.vda, 0x009001u) << "no move on a read in fixed mode";
}

// A BW-RAM size of 0 (an SA-1 header of 1 KiB or less) means no BW-RAM,
// with or without a buffer.
TEST(Sa1, WithoutBwram) {
  for (bool with_buffer : {false, true}) {
    SCOPED_TRACE(with_buffer);
    // The chip is told a size of 0 even when it gets a buffer. The one spare byte, bwram[0], shows
    // at the end whether a write got through.
    Rig r(0, with_buffer);
    r.Cpu(0x2226, 0x80);
    r.Cpu(0x400010, 0x11);
    r.Cpu(0x006010, 0x22);
    EXPECT_EQ(r.CpuRead(0x400010), 0x5e) << "open bus";
    EXPECT_EQ(r.CpuRead(0x006010), 0x5e);
    EXPECT_EQ(sa1_cpu_memory_ptr(r.sa1, 0x40, 0x0010), nullptr);
    r.Write(0x600003, 0x0f);
    r.Write(0x400000, 0x33);
    r.Write(0x2230, 0x84);  // ROM to BW-RAM
    r.Write(0x2238, 4);
    r.Write(0x2237, 0);
    // A transfer into absent BW-RAM still completes and raises its flag, so a program waiting for
    // it does not hang.
    EXPECT_EQ(r.sa1->regs.dma_flag, 1);
    r.Write(0x2230, 0xb0);  // type-1 conversion: reads give the open-bus byte
    r.Write(0x2236, 0x03);
    EXPECT_EQ(r.CpuRead(0x400000), 0x5e);
    r.Write(0x2230, 0x81);  // BW-RAM to I-RAM
    r.Write(0x2238, 4);
    r.Write(0x2235, 0x00);
    // This value is both the high byte of the destination $0100 and the write that starts the
    // transfer, so it is what the SA-1's bus last carried.
    r.Write(0x2236, 0x01);
    EXPECT_EQ(r.sa1->iram[0x100], 0x01) << "the open-bus byte: the last one written";
    EXPECT_EQ(r.bwram[0], 0);
  }
}

// A gap larger than the catch-up limit is skipped and not executed: the clock jumps to the new
// time, the instruction count stands still, and later short runs execute as usual.
TEST(Sa1, CatchUpAfterAJumpOfTheConsoleClockMovesTheClock) {
  Rig r;
  r.Code(0x8000, {kBra, 0xfe});
  r.Start(0x8000);
  r.Run(1000);
  uint64_t insns = sa1_instructions_executed(r.sa1);
  EXPECT_GT(insns, 0u);
  r.Run(10 * 357368);  // ten frames: more than the chip is ever behind
  EXPECT_EQ(sa1_master_clock(r.sa1), r.clock);
  EXPECT_EQ(sa1_instructions_executed(r.sa1), insns);
  r.Run(1000);
  EXPECT_GT(sa1_instructions_executed(r.sa1), insns);
}

// ---------------------------------------------------------------------------
// Stream block

Bytes Save(Sa1 *sa1) {
  // Two passes over the same code: the first has no buffer and only advances pos to measure the
  // size, the second writes into a buffer of exactly that size.
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, nullptr, 0, true);
  sa1_saveload(sa1, &s);
  Bytes b(s.pos);
  RtlStateStreamInitMemory(&s, b.data(), b.size(), true);
  sa1_saveload(sa1, &s);
  return b;
}

bool Load(Sa1 *sa1, const Bytes &b) {
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, const_cast<uint8_t *>(b.data()), b.size(), false);
  sa1_saveload(sa1, &s);
  // All bytes must be consumed, so a block that is too long counts as a failure as well.
  return !s.failed && s.pos == b.size();
}

TEST(Sa1, StateBlock) {
  Rig a;
  MainWithCie(a, 0x40);
  a.Code(0x9000, {kLdaImm, 0x40, kStaAbs, 0x0b, 0x22, kRti});
  a.Cpu16(0x2207, 0x9000);
  a.Cpu(0x2226, 0x80);
  a.Start(0x8000);
  // The timer, the conversion setting and a register file byte get values other than their
  // defaults, so that a field lost on the way would change the comparisons below.
  a.Write(0x2210, 0x01);
  a.Write(0x2212, 50);
  a.Write(0x2231, 0x0d);
  a.Write(0x2240, 0x77);
  a.Run(5000);
  Bytes block = Save(a.sa1);
  ASSERT_EQ(block.size(), (size_t)kSa1StateSize);

  Rig b;
  b.rom = a.rom;  // same size: the SA-1 keeps its pointer
  // Also the same size, so the vector reuses its storage and the chip's pointer stays valid.
  b.bwram = a.bwram;
  ASSERT_TRUE(Load(b.sa1, block));
  EXPECT_EQ(Save(b.sa1), block);
  a.Run(5000);
  // The block brings the chip's clock but not the Rig's. With b.clock left at 0, Run would sync to
  // 5000, where the loaded chip already is; set to 5000, it runs on to 10000 like a.
  b.clock = a.clock - 5000;
  b.Run(5000);
  EXPECT_EQ(Save(b.sa1), Save(a.sa1)) << "the loaded SA-1 runs on as the original";

  // Fields out of their ranges are brought into them.
  Bytes odd = block;
  // These offsets are fixed places in the block, so a change of its layout has to be followed
  // here.
  odd[28 + 57] = 7;             // CDMA characters per line: at most 5
  odd[28 + 58] = 3;             // CDMA depth 3 is stored as 2
  odd[28 + 106] = 0;            // VBD bits: 1-16
  odd[28 + 107] = 0xff;         // VBD offset: 0-7
  odd[28 + 108 + 3] = 0xff;     // VDA: 24 bits
  odd[2226] = 0x9c;             // conversion-2 line: 0-15
  odd[2229] = 7;                // vector mode: 0-2
  odd[2234 + 3] = 0xff;         // S-CPU bus address: 24 bits
  ASSERT_TRUE(Load(b.sa1, odd));
  EXPECT_EQ(b.sa1->regs.cdma_chars, 5);
  EXPECT_EQ(b.sa1->regs.cdma_depth, 2);
  EXPECT_EQ(b.sa1->regs.vbd_bits, 16);
  EXPECT_EQ(b.sa1->regs.vbd_offset, 7);
  EXPECT_EQ(b.sa1->regs.vda >> 24, 0u);
  EXPECT_EQ(b.sa1->conv2_line, 0x0c);
  EXPECT_EQ(b.sa1->vector_mode, 0);
  EXPECT_EQ(b.sa1->cpu_bus_address >> 24, 0u);

  // A short block changes nothing.
  Bytes before = Save(b.sa1);
  Bytes shortened(block.begin(), block.end() - 1);
  EXPECT_FALSE(Load(b.sa1, shortened));
  EXPECT_EQ(Save(b.sa1), before);
}

}  // namespace
