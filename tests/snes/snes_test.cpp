// System record: beam timing, CPU-side registers, buses and the state stream.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/common_rtl.h"
#include "runtime/state_stream.h"
#include "snes/cpu.h"
#include "snes/dma.h"
#include "snes/joypad.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "support/machine.h"

namespace {

// Adds direct placement of the beam to the shared test machine. At sets the fields without running
// events, so it raises no NMI or IRQ, and it keeps in_vblank in step with the line by hand.
struct Machine : test_machine::Machine {
  void At(uint16_t vpos, uint16_t hpos) {
    snes->vpos = vpos;
    snes->hpos = hpos;
    snes->in_vblank = vpos >= 225;
  }
};

TEST(SnesBeam, EntersVblankWithNmiFlag) {
  Machine m;
  m.At(224, 1363);
  EXPECT_EQ(snes_advance_master_cycles(m.snes, 1), 1u);
  EXPECT_EQ(m.snes->vpos, 225);
  EXPECT_EQ(m.snes->hpos, 0);
  EXPECT_EQ(m.snes->nmi_flag, 1);
  EXPECT_EQ(m.snes->in_vblank, 1);
  EXPECT_EQ(m.snes->master_clock, 1u);
}

TEST(SnesBeam, AutoJoypadReadOncePerFrameAtLine225) {
  Machine m;
  snes_writeReg(m.snes, 0x4200, 0x01);
  m.snes->port_pad[0] = kPadA;
  m.At(224, 1363);
  snes_advance_master_cycles(m.snes, 1);
  // The read happens at the start of the next step, not on arrival.
  EXPECT_EQ(g_jp.auto_valid, 0);
  EXPECT_EQ(m.snes->auto_joy_busy, 0);
  snes_advance_master_cycles(m.snes, 10);
  // The read sets the busy time to 4224 clocks, and the same step of 10 already counts down from
  // it.
  EXPECT_EQ(m.snes->auto_joy_busy, 4224 - 10);
  EXPECT_EQ(g_jp.auto_valid, 1);
  EXPECT_EQ(m.snes->latched_pad[0], kPadA);
  // The rest of the frame does not read again.
  m.snes->port_pad[0] = kPadB;
  snes_advance_master_cycles(m.snes, 36 * 1364);
  EXPECT_EQ(m.snes->latched_pad[0], kPadA);
  EXPECT_EQ(m.snes->auto_joy_busy, 0);
}

// HTIME counts in units of four clocks: 0x20 is clock 128, and the IRQ is raised one clock later.
// The advance stops there and returns 129 instead of 1364, so a caller must be ready for a short
// step.
TEST(SnesBeam, HTimerFiresOncePerLine) {
  Machine m;
  m.snes->htime = 0x20;
  snes_writeReg(m.snes, 0x4200, 0x10);
  m.At(10, 0);
  EXPECT_EQ(snes_advance_master_cycles(m.snes, 1364), 129u);
  EXPECT_EQ(m.snes->hpos, 129);
  EXPECT_EQ(m.snes->irq_line, 1);
  EXPECT_EQ(m.snes->irq_raised, 1u);
  // The rest of the line raises nothing more.
  EXPECT_EQ(snes_readReg(m.snes, 0x4211), 0x80);
  EXPECT_EQ(snes_advance_master_cycles(m.snes, 1364 - 129), 1364u - 129);
  EXPECT_EQ(m.snes->irq_line, 0);
  EXPECT_EQ(m.snes->vpos, 11);
  // The next line fires again.
  EXPECT_EQ(snes_advance_master_cycles(m.snes, 1364), 129u);
  EXPECT_EQ(m.snes->irq_raised, 2u);
}

// Checks three views of the same timer against each other: the clocks left, the absolute time of
// the next IRQ, and the beam itself. Having passed the point by one clock costs a full period:
// 1363 more clocks for an H timer, and 262 * 1364 - 1 for a V timer.
TEST(SnesBeam, IrqQueriesAgreeWithTheBeam) {
  struct Case {
    const char *name;
    uint8_t nmitimen;
    uint16_t htime, vtime, vpos, hpos;
    uint32_t until;  // snes_master_clocks_until_irq
    bool has_next;
  } cases[] = {
      {"H only, before point", 0x10, 0x20, 0x1ff, 5, 100, 28, true},
      {"H only, on point", 0x10, 0x20, 0x1ff, 5, 128, 0, true},
      {"H only, past point", 0x10, 0x20, 0x1ff, 5, 129, 1363, true},
      {"HTIME 341 never", 0x10, 341, 0x1ff, 5, 0, 0, false},
      {"V only, earlier line", 0x20, 0, 100, 98, 4, 2 * 1364 - 4, true},
      {"V only, on its line start", 0x20, 0, 100, 100, 0, 0, true},
      {"V only, past its point", 0x20, 0, 100, 100, 1, 262 * 1364 - 1, true},
      {"V only, wraps the frame", 0x20, 0, 10, 250, 0, 22 * 1364, true},
      {"VTIME 262 never", 0x20, 0, 262, 5, 0, 0, false},
      {"H and V", 0x30, 0x10, 50, 49, 0, 1364 + 64, true},
      {"none enabled", 0x00, 0x10, 50, 49, 0, 0, false},
  };
  for (const Case &c : cases) {
    Machine m;
    snes_writeReg(m.snes, 0x4200, c.nmitimen);
    m.snes->htime = c.htime;
    m.snes->vtime = c.vtime;
    m.At(c.vpos, c.hpos);
    // The result 0 means both "on the point now" and "no IRQ will come". The return value of
    // snes_next_irq_master tells the two apart.
    EXPECT_EQ(snes_master_clocks_until_irq(m.snes), c.until) << c.name;
    uint64_t next = 0;
    EXPECT_EQ(snes_next_irq_master(m.snes, 1000, &next), c.has_next) << c.name;
    if (!c.has_next) {
      // 357368 is 262 lines of 1364 clocks, one whole frame, so a timer that could fire would have
      // done so.
      snes_advance_master_cycles(m.snes, 357368);
      EXPECT_EQ(m.snes->irq_raised, 0u) << c.name;
      continue;
    }
    EXPECT_EQ(next, 1000 + (uint64_t)c.until) << c.name;
    // The beam raises the IRQ exactly one clock past the predicted point.
    uint32_t adv = snes_advance_master_cycles(m.snes, 2 * 357368);
    EXPECT_EQ(m.snes->irq_line, 1) << c.name;
    EXPECT_EQ(adv, c.until + 1) << c.name;
  }
}

TEST(SnesBeam, ClocksUntilLine) {
  struct Case {
    uint16_t vpos, hpos, line;
    uint32_t clocks;
  } cases[] = {
      {225, 0, 225, 0},     {225, 1, 225, 357367}, {0, 0, 225, 225 * 1364},
      {224, 1363, 225, 1},  {10, 5, 262, 0},       {261, 1000, 0, 364},
  };
  for (const auto &c : cases) {
    Machine m;
    m.At(c.vpos, c.hpos);
    EXPECT_EQ(snes_master_clocks_until_line(m.snes, c.line), c.clocks)
        << "(" << c.vpos << "," << c.hpos << ") to line " << c.line;
  }
}

TEST(SnesBeam, SyncStopsAtIrqAndBackwardsOnlyMovesTheClock) {
  Machine m;
  // Starting from zero, 5000 clocks are 3 lines of 1364 and 908 clocks.
  snes_sync_master_clock(m.snes, 5000);
  EXPECT_EQ(m.snes->master_clock, 5000u);
  EXPECT_EQ(m.snes->vpos, 5000 / 1364);
  EXPECT_EQ(m.snes->hpos, 5000 % 1364);
  snes_sync_master_clock(m.snes, 100);
  EXPECT_EQ(m.snes->master_clock, 100u);
  EXPECT_EQ(m.snes->hpos, 5000 % 1364);  // the beam does not move back
  m.snes->htime = 300;
  snes_writeReg(m.snes, 0x4200, 0x10);
  // HTIME 300 is clock 1200, so from 908 the beam runs 293 clocks to 1201 and stops. The clock
  // then stands at 393, short of the requested 1464; the caller has to sync again after handling
  // the IRQ.
  snes_sync_master_clock(m.snes, 100 + 1364);
  EXPECT_EQ(m.snes->irq_line, 1);
  EXPECT_EQ(m.snes->hpos, 1201);
  EXPECT_LT(m.snes->master_clock, 100u + 1364);
}

// A gap of many frames must give the same beam position as walking it, but without the walk, which
// for 2^62 clocks would not end in useful time.
TEST(SnesBeam, SyncOverManyFramesWalksOnlyTheLast) {
  struct Case {
    const char *name;
    uint64_t gap;
  };
  const Case kCases[] = {
      {"one frame", 357368},
      {"five frames and 700 clocks", 5 * 357368ull + 700},
      {"1e13 clocks", 10000000000000ull},
      {"2^62 clocks", 1ull << 62},
  };
  for (const Case &c : kCases) {
    Machine m;
    m.At(100, 300);
    m.snes->master_clock = 1000;
    // A V timer past the last line never fires: every frame end walked with
    // events counts as a missed frame.
    m.snes->v_irq_enabled = 1;
    m.snes->vtime = 0x1ff;
    snes_sync_master_clock(m.snes, 1000 + c.gap);
    uint64_t at = (100 * 1364 + 300 + c.gap) % 357368;
    EXPECT_EQ(m.snes->master_clock, 1000 + c.gap) << c.name;
    EXPECT_EQ(m.snes->vpos, at / 1364) << c.name;
    EXPECT_EQ(m.snes->hpos, at % 1364) << c.name;
    EXPECT_LE(m.snes->irq_missed_frames, 1u) << c.name << ": frames walked";
  }
}

TEST(SnesRegisters, ReadsAndWrites) {
  Machine m;
  Snes *s = m.snes;
  m.At(230, 10);
  s->nmi_flag = 1;
  // Bit 7 is the NMI flag and the low bits are a fixed 2. The read clears the flag, so the second
  // read gives 0x02.
  EXPECT_EQ(snes_readReg(s, 0x4210), 0x82) << "RDNMI in vblank";
  EXPECT_EQ(snes_readReg(s, 0x4210), 0x02) << "RDNMI read again";

  snes_writeReg(s, 0x4204, 0x34);
  snes_writeReg(s, 0x4205, 0x12);
  // Writing the divisor to $4206 starts the division, so the dividend must be written first. It is
  // kept for the next division: 0x1234 / 0x10 gives 0x0123, remainder 4.
  snes_writeReg(s, 0x4206, 0);
  EXPECT_EQ(snes_readReg(s, 0x4214) | snes_readReg(s, 0x4215) << 8, 0xffff) << "quotient of x/0";
  EXPECT_EQ(snes_readReg(s, 0x4216) | snes_readReg(s, 0x4217) << 8, 0x1234) << "remainder of x/0";
  snes_writeReg(s, 0x4206, 0x10);
  EXPECT_EQ(snes_readReg(s, 0x4214) | snes_readReg(s, 0x4215) << 8, 0x0123);
  EXPECT_EQ(snes_readReg(s, 0x4216), 0x04);
  snes_writeReg(s, 0x4202, 0xff);
  // The write to $4203 starts the multiplication. The product replaces the remainder in $4216 and
  // $4217: 255 * 255 = 0xfe01.
  snes_writeReg(s, 0x4203, 0xff);
  EXPECT_EQ(snes_readReg(s, 0x4216) | snes_readReg(s, 0x4217) << 8, 0xfe01);

  // $4212 steps the beam without events and without touching the clock.
  m.At(100, 1000);
  uint64_t clock = s->master_clock;
  EXPECT_EQ(snes_readReg(s, 0x4212), 0x40);
  EXPECT_EQ(s->hpos, 1064);
  EXPECT_EQ(s->master_clock, clock);

  // Clearing both timer enables drops a pending IRQ.
  s->irq_line = 1;
  // 0x80 enables NMI and leaves both timer bits, 0x30, clear.
  snes_writeReg(s, 0x4200, 0x80);
  EXPECT_EQ(s->irq_line, 0);
  EXPECT_EQ(s->nmi_enabled, 1);
}

TEST(SnesBus, WramWindowsAndPort) {
  Machine m;
  Snes *s = m.snes;
  snes_write(s, 0x7f0000, 0xaa);
  EXPECT_EQ(m.wram[0x10000], 0xaa);
  snes_write(s, 0x801234, 0x55);  // low mirror of bank $80
  EXPECT_EQ(snes_read(s, 0x7e1234), 0x55);
  EXPECT_EQ(snes_read(s, 0x401234), 0) << "banks with bit 6 set have no WRAM mirror";

  m.wram[0x1ffff] = 0x77;
  m.wram[0] = 0x66;
  // The three bytes form the port address 0x1ffff, low byte first. Each access through $2180 moves
  // it on by one, so the second read comes from offset 0 and the write lands at 1.
  snes_writeBBus(s, 0x81, 0xff);
  snes_writeBBus(s, 0x82, 0xff);
  snes_writeBBus(s, 0x83, 0x01);
  EXPECT_EQ(snes_readBBus(s, 0x80), 0x77) << "last WRAM byte";
  EXPECT_EQ(s->wram_port_adr, 0u) << "port address wraps";
  EXPECT_EQ(snes_readBBus(s, 0x80), 0x66);
  snes_writeBBus(s, 0x80, 0x12);
  EXPECT_EQ(m.wram[1], 0x12);
  EXPECT_EQ(snes_readBBus(s, 0x81), 0) << "unmapped B-bus reads 0";
}

// Records the cost the general DMA charges, and whether any byte moved yet.
static uint32_t s_charged;
static bool s_moved_before_charge;
// Stores the last charge instead of adding up, so the totals the tests expect hold only if the
// whole DMA is charged in a single call. Offset 0x2000 is where channel 1 writes its first byte.
static void RecordCharge(Snes *snes, uint32_t clocks) {
  s_charged = clocks;
  s_moved_before_charge = snes->wram[0x2000] != 0;
}

TEST(SnesDma, GeneralDmaIsChargedBeforeBytesMove) {
  Machine m;
  Snes *s = m.snes;
  // The source values start at 1, not 0, because the hook takes a non-zero byte at $2000 as the
  // sign that data has moved.
  for (int i = 0; i < 16; i++) m.wram[0x1000 + i] = (uint8_t)(i + 1);
  // Channel 0: size 0 (65,536 bytes) to an unmapped B-bus address.
  snes_write(s, 0x4300, 0x00);
  snes_write(s, 0x4301, 0xff);
  snes_write(s, 0x4305, 0x00);
  snes_write(s, 0x4306, 0x00);
  // Channel 1: 16 bytes from $7E:1000 to the WRAM port, landing at $2000.
  snes_write(s, 0x4310, 0x00);
  snes_write(s, 0x4311, 0x80);
  snes_write(s, 0x4312, 0x00);
  snes_write(s, 0x4313, 0x10);
  snes_write(s, 0x4314, 0x7e);
  snes_write(s, 0x4315, 16);
  snes_write(s, 0x4316, 0);
  snes_writeBBus(s, 0x81, 0x00);
  snes_writeBBus(s, 0x82, 0x20);
  snes_writeBBus(s, 0x83, 0x00);
  snes_set_master_clock_charge_hook(RecordCharge);
  s_charged = 0;
  snes_write(s, 0x420b, 0x03);
  // 12 clocks for the DMA, then 8 per channel and 8 per byte: 12 + 524296 + 136 = 524444.
  EXPECT_EQ(s_charged, 12u + (8 + 8 * 65536) + (8 + 8 * 16));
  EXPECT_FALSE(s_moved_before_charge);
  for (int i = 0; i < 16; i++) EXPECT_EQ(m.wram[0x2000 + i], i + 1) << "byte " << i;
  EXPECT_EQ(snes_read(s, 0x4315), 0);
}

// HDMA owns its channel: the start of HDMA at line 0, and each line's HDMA
// while the channel's table runs, end a general DMA on that channel, also
// one still waiting behind an earlier channel. Channel 1 moves from
// $7E:1000 to the WRAM port, so the port shows the bytes it moved; channel 0
// sends to an unmapped B-bus address.
TEST(SnesDma, HdmaOnTheSameChannelEndsAGeneralDma) {
  struct Case {
    const char *name;
    uint16_t vpos, hpos;
    uint8_t hdmaen;
    bool table_ended;
    uint16_t size0, size1;  // 0: channel not selected / 65,536 bytes for channel 1
    uint32_t moved;         // bytes channel 1 moved
  };
  // The limits count the bytes begun before HDMA takes over. From clock 0 of a line, HDMA comes at
  // 1024 and the first byte moves after 12 + 8 clocks; (1024 - 20 + 7) / 8 rounds up to 126. In
  // the case behind an upload in vertical blank, 0x2000 bytes take 65536 clocks, more than the 37
  // * 1364 = 50468 left in the frame.
  const Case cases[] = {
      {"no HDMA on the channel: the whole transfer", 100, 0, 0x00, false, 0, 1000, 1000},
      {"visible line, table running: this line's HDMA", 100, 0, 0x02, false, 0, 1000, (1024 - 20 + 7) / 8},
      {"past this line's HDMA: the next line's", 100, 1100, 0x02, false, 0, 1000, (1364 - 1100 + 1024 - 20 + 7) / 8},
      {"table ended: until the next frame's start", 100, 0, 0x02, true, 0, 0, (162 * 1364 - 20 + 7) / 8},
      {"vertical blank: the next frame's start", 250, 0, 0x02, true, 0, 0, (12 * 1364 - 20 + 7) / 8},
      {"behind an upload that outlasts vertical blank: nothing", 225, 0, 0x02, true, 0x2000, 0xffff, 0},
      {"table ended, behind an upload from line 205 into the next frame: nothing", 205, 0, 0x02, true, 0x3000, 0xffff,
       0},
      {"another channel's HDMA does not stop it", 250, 0, 0x01, false, 0, 1000, 1000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Machine m;
    Snes *s = m.snes;
    // The first byte of an HDMA table is a line count: 0x7f keeps the table running, and 0x00 ends
    // it at once.
    m.wram[0x3000] = c.table_ended ? 0x00 : 0x7f;  // the HDMA table of channel 1 (and of channel 0)
    for (uint16_t adr : {0x4302, 0x4312}) {
      snes_write(s, adr, 0x00);
      snes_write(s, adr + 1, 0x30);
      snes_write(s, adr + 2, 0x7e);
    }
    snes_set_hdma_beam_enabled(s, 0);
    snes_write(s, 0x420c, c.hdmaen);
    // Starts the HDMA tables by hand. This must come before $4313 is rewritten below, because the
    // same registers hold the table address $7E:3000 now and the general DMA's source $7E:1000
    // later.
    dma_initHdma(s->dma);
    snes_write(s, 0x4300, 0x00);
    snes_write(s, 0x4301, 0xff);
    snes_write(s, 0x4305, (uint8_t)c.size0);
    snes_write(s, 0x4306, (uint8_t)(c.size0 >> 8));
    snes_write(s, 0x4310, 0x00);
    snes_write(s, 0x4311, 0x80);
    snes_write(s, 0x4313, 0x10);
    snes_write(s, 0x4315, (uint8_t)c.size1);
    snes_write(s, 0x4316, (uint8_t)(c.size1 >> 8));
    snes_writeBBus(s, 0x81, 0x00);
    snes_writeBBus(s, 0x82, 0x00);
    // The port starts at 0x10000, so its distance from there after the DMA is the number of bytes
    // channel 1 moved.
    snes_writeBBus(s, 0x83, 0x01);
    m.At(c.vpos, c.hpos);
    snes_set_master_clock_charge_hook(RecordCharge);
    s_charged = 0;
    snes_write(s, 0x420b, c.size0 ? 0x03 : 0x02);
    snes_set_master_clock_charge_hook(nullptr);
    // A size register of 0 stands for 65,536 bytes. What is left is compared in 16 bits, so an
    // untouched full transfer reads back as 0.
    uint32_t size1 = c.size1 ? c.size1 : 0x10000;
    EXPECT_EQ(s->wram_port_adr - 0x10000, c.moved);
    EXPECT_EQ(snes_read(s, 0x4315) | snes_read(s, 0x4316) << 8, (size1 - c.moved) & 0xffff) << "left to move";
    EXPECT_EQ(snes_read(s, 0x4312) | snes_read(s, 0x4313) << 8, 0x1000 + c.moved) << "source address";
    // A channel that moves nothing is not charged its 8 clocks of start cost either.
    uint32_t first = c.size0 ? 8 + 8 * c.size0 : 0;
    EXPECT_EQ(s_charged, 12 + first + (c.moved ? 8 + 8 * c.moved : 0)) << "the DMA ends with its last byte";
  }
}

// The timer point, clock 400 of the line, falls inside the 2068 clocks of the DMA. An advance
// stops at an IRQ, so the charge has to carry on after it; otherwise the clock and the beam would
// lose the rest of the transfer.
TEST(SnesDma, TimerIrqInsideDmaStillChargesWholeCost) {
  Machine m;
  Snes *s = m.snes;
  snes_write(s, 0x4301, 0xff);
  snes_write(s, 0x4305, 0x00);
  snes_write(s, 0x4306, 0x01);  // 256 bytes: 12 + 8 + 2048 clocks
  s->htime = 100;
  snes_writeReg(s, 0x4200, 0x10);
  m.At(10, 0);
  snes_write(s, 0x420b, 0x01);
  EXPECT_EQ(s->master_clock, 12u + 8 + 8 * 256);
  EXPECT_EQ(s->irq_line, 1);
  EXPECT_EQ(s->vpos * 1364 + s->hpos, 10 * 1364 + 12 + 8 + 8 * 256);
}

// Saves the whole hardware state of a machine into a new buffer.
static std::vector<uint8_t> Save(Snes *snes) {
  RtlStateStream count;
  RtlStateStreamInitMemory(&count, nullptr, 0, true);
  snes_saveload(snes, &count);
  EXPECT_FALSE(count.failed);
  std::vector<uint8_t> buf(count.pos);
  RtlStateStream out;
  RtlStateStreamInitMemory(&out, buf.data(), buf.size(), true);
  snes_saveload(snes, &out);
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(out.pos, buf.size()) << "counting and real save differ in size";
  return buf;
}

// A load succeeds only if the stream did not fail and was read to its last byte, so an image with
// bytes left over counts as an error too.
static bool Load(Snes *snes, std::vector<uint8_t> &buf) {
  RtlStateStream in;
  RtlStateStreamInitMemory(&in, buf.data(), buf.size(), false);
  snes_saveload(snes, &in);
  return !in.failed && in.pos == buf.size();
}

// Puts the machine into a state where every saved block differs from reset.
static void Scribble(Machine &m) {
  Snes *s = m.snes;
  for (size_t i = 0; i < m.wram.size(); i++) m.wram[i] = (uint8_t)(i * 7 + 3);
  snes_writeReg(s, 0x4200, 0x31);
  snes_writeReg(s, 0x4207, 0x44);
  snes_writeReg(s, 0x4209, 0x22);
  snes_write(s, 0x4323, 0x9a);
  // Channel 2 gets recognisable values here that the version 7 test looks for later.
  snes_write(s, 0x4320, 0x5b);
  snes_writeBBus(s, 0x81, 0x34);
  s->cpu->a = 0x1234;
  s->cpu->pb = 0x80;
  s->port_pad[0] = kPadStart;
  snes_write(s, 0x4016, 1);
  // Ends the strobe, and the read that follows takes one bit, so the joypad is saved in the middle
  // of being read out.
  snes_write(s, 0x4016, 0);
  snes_read(s, 0x4016);
  // The multitap setting belongs to no machine, so it outlives this one. The tests that call
  // Scribble put it back to 0 at their end.
  joypad_set_multitap(1, 1);
  snes_advance_master_cycles(s, 200000);
  // Set after the advance, which could otherwise change these values before they are saved.
  s->apu_catchup = 12.5;
  s->nmi_flag = 1;
}

TEST(SnesState, RoundTripIsByteIdentical) {
  std::vector<uint8_t> first;
  {
    Machine a;
    Scribble(a);
    first = Save(a.snes);
    EXPECT_EQ(a.snes->cpu->e, 0) << "E is cleared after every saveload";
  }
  // Clears the shared joypad state, so that the values found after loading must come from the
  // image and not be left over from the first machine.
  joypad_set_multitap(1, 0);
  joypad_reset_state();
  Machine b;
  ASSERT_TRUE(Load(b.snes, first));
  EXPECT_EQ(b.snes->cpu->e, 0);
  EXPECT_EQ(b.snes->cpu->a, 0x1234);
  EXPECT_EQ(joypad_get_multitap(1), 1);
  EXPECT_EQ(b.snes->nmi_flag, 1);
  std::vector<uint8_t> second = Save(b.snes);
  EXPECT_EQ(first, second);
  joypad_set_multitap(1, 0);
}

TEST(SnesState, TruncatedStreamFailsAndLeavesRangesSane) {
  Machine a;
  Scribble(a);
  std::vector<uint8_t> img = Save(a.snes);
  // One missing byte at the very end is enough for the load to fail.
  img.resize(img.size() - 1);
  Machine b;
  EXPECT_FALSE(Load(b.snes, img));
  joypad_set_multitap(1, 0);
}

TEST(SnesState, RestoredBeamAndPortValuesAreMasked) {
  Machine a;
  std::vector<uint8_t> img = Save(a.snes);
  // Corrupt hpos/vpos in the timing block and the WRAM port address.
  Machine b;
  // Counts back from the end of the image: 1, 58 and 7 bytes, the 4-byte port address, 128 KiB of
  // WRAM, then the 96-byte timing block, which begins with hpos and vpos. A change to the size of
  // one of these blocks must be followed here.
  size_t timing = img.size() - 1 - 58 - 7 - 4 - 0x20000 - 96;
  img[timing + 0] = 0xff;
  img[timing + 1] = 0xff;
  img[timing + 2] = 0xff;
  img[timing + 3] = 0xff;
  size_t port = img.size() - 1 - 58 - 7 - 4;
  img[port + 2] = 0xff;
  img[port + 3] = 0xff;
  // Out-of-range values do not make the load fail; they are brought into range. The port address
  // must fit in 17 bits.
  ASSERT_TRUE(Load(b.snes, img));
  EXPECT_LT(b.snes->hpos, 1364);
  EXPECT_LT(b.snes->vpos, 262);
  EXPECT_LE(b.snes->wram_port_adr, 0x1ffffu);
}

// A version-7 image: 216-byte DMA block followed by "PPU0", 40-byte timing.
TEST(SnesState, Version7WithOlderDmaAndTimingForms) {
  Machine a;
  Scribble(a);
  a.snes->hdma_beam_off = 1;
  a.snes->multiplicand = 0x42;
  // The version is a global setting for later saves and loads. It is set back to 10 after the old
  // image is loaded, so that other tests are not affected.
  snes_saveload_set_version(10);
  std::vector<uint8_t> cur = Save(a.snes);

  // Rebuild the image in the older layout from the current one.
  const size_t cpu = 24;
  size_t dma_at = 0;
  // Finds the DMA block by the "PPU0" tag behind it: the block is 222 bytes long in the current
  // form, so it begins 222 bytes before the tag.
  for (size_t i = cpu; i + 8 < cur.size(); i++) {
    if (memcmp(&cur[i], "PPU0", 4) == 0) {
      dma_at = i - 222;
      break;
    }
  }
  ASSERT_GT(dma_at, cpu);
  std::vector<uint8_t> old(cur.begin(), cur.begin() + dma_at);
  old.insert(old.end(), cur.begin() + dma_at, cur.begin() + dma_at + 208);  // channels
  const uint8_t *tail = &cur[dma_at + 208];
  // Of the 14 bytes after the channels, the older form keeps the wait count and the busy byte.
  // With three bytes of padding that makes 208 + 4 + 1 + 3 = 216.
  old.insert(old.end(), tail + 2, tail + 6);  // wait count
  old.push_back(tail[6]);                     // busy
  old.insert(old.end(), 3, 0);
  size_t ppu_at = dma_at + 222;
  size_t timing_at = ppu_at + 8 + 66656;  // no SRAM on this cartridge
  old.insert(old.end(), cur.begin() + ppu_at, cur.begin() + timing_at);
  const uint8_t *t = &cur[timing_at];
  // Picks the older fields out of the 96-byte block: 26 + 1 + 1 + 2 + 2 + 8 = 40 bytes.
  old.insert(old.end(), t, t + 26);
  old.push_back(t[80]);                     // in_vblank
  old.push_back(t[82]);                     // auto_joy_enabled
  old.insert(old.end(), t + 84, t + 86);    // auto_joy_busy
  old.insert(old.end(), 2, 0);
  old.insert(old.end(), t + 88, t + 96);    // mul/div and 2 zero bytes
  size_t wram_at = timing_at + 96;
  old.insert(old.end(), cur.begin() + wram_at, cur.begin() + wram_at + 0x20000 + 4 + 7);
  // The differences are 222 - 216 for DMA, 96 - 40 for timing, and the last two blocks of 58 and 1
  // bytes, which the old image leaves out.
  ASSERT_EQ(old.size(), cur.size() - 6 - 56 - 58 - 1);

  Machine b;
  // Non-zero values are put in place before loading, so the zeros expected below prove that the
  // load clears these fields and does not just leave them alone.
  b.snes->multiplicand = 0x99;
  dma_hdma_pending_init_set(b.snes->dma, 0xff);
  snes_saveload_set_version(7);
  EXPECT_TRUE(Load(b.snes, old));
  snes_saveload_set_version(10);
  EXPECT_EQ(b.snes->cpu->a, 0x1234);
  // Scribble wrote just the high byte, 0x9a; the low byte still has its starting value of 0xff.
  EXPECT_EQ(b.snes->dma->channel[2].aAdr, 0x9aff);
  EXPECT_EQ(b.snes->dma->channel[2].mode, 0x5b & 7);
  EXPECT_EQ(dma_hdma_pending_init_get(b.snes->dma), 0);
  EXPECT_EQ(b.snes->hdma_beam_off, 0) << "not carried by the older form";
  EXPECT_EQ(b.snes->multiplicand, 0);
  // $4207 sets the low eight bits to 0x44, and the ninth bit is still set from the start.
  EXPECT_EQ(b.snes->htime, 0x144);
  EXPECT_EQ(b.snes->nmi_flag, 0) << "nmi_flag exists from version 10";
  EXPECT_EQ(memcmp(b.wram.data(), a.wram.data(), 0x20000), 0);
  joypad_set_multitap(1, 0);
}

}  // namespace
