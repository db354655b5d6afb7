// DMA unit: general DMA through MDMAEN, HDMA tables line by line, and the
// masking of a loaded block.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/common_rtl.h"
#include "runtime/state_stream.h"
#include "snes/apu.h"
#include "snes/dma.h"
#include "snes/joypad.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "support/machine.h"

namespace {

struct Machine : test_machine::Machine {
  Machine() { g_apu_frame_time_valid = 0; }  // APU port writes land at once
  // Channel n: $43n0 control, $43n1 B-bus address, A-bus source, size.
  void Channel(int n, uint8_t control, uint8_t b_adr, uint32_t src, uint16_t size) {
    uint16_t base = (uint16_t)(0x4300 | n << 4);
    snes_write(snes, base + 0, control);
    snes_write(snes, base + 1, b_adr);
    snes_write(snes, base + 2, (uint8_t)src);
    snes_write(snes, base + 3, (uint8_t)(src >> 8));
    snes_write(snes, base + 4, (uint8_t)(src >> 16));
    snes_write(snes, base + 5, (uint8_t)size);
    snes_write(snes, base + 6, (uint8_t)(size >> 8));
  }
  void WramPort(uint32_t adr) {
    snes_write(snes, 0x2181, (uint8_t)adr);
    snes_write(snes, 0x2182, (uint8_t)(adr >> 8));
    snes_write(snes, 0x2183, (uint8_t)(adr >> 16));
  }
};

TEST(DmaGeneral, SizeZeroMovesSixtyFourKilobytes) {
  Machine m;
  for (uint32_t i = 0; i < 0x10000; i++) m.wram[i] = (uint8_t)(i * 3 + (i >> 8));
  m.WramPort(0x10000);
  m.Channel(0, 0x00, 0x80, 0x7e0000, 0);
  snes_write(m.snes, 0x420b, 0x01);
  EXPECT_EQ(m.snes->wram_port_adr, 0u) << "the port wrapped after exactly 65,536 bytes";
  for (uint32_t i : {0u, 1u, 0x1234u, 0xfffeu, 0xffffu}) EXPECT_EQ(m.wram[0x10000 + i], m.wram[i]) << i;
  EXPECT_EQ(m.snes->dma->channel[0].size, 0);
  EXPECT_EQ(m.snes->dma->channel[0].dmaPending, 0);
}

TEST(DmaGeneral, TransferModesSpreadUnitsOverTheirRegisters) {
  struct Case {
    const char *name;
    uint8_t mode, b_adr;
  };
  const Case cases[] = {{"mode 1 to $2118 alternates $18/$19", 1, 0x18}, {"mode 4 to $2140 walks $40-$43", 4, 0x40}};
  for (const Case &c : cases) {
    Machine m;
    const uint8_t src[4] = {0x11, 0x22, 0x33, 0x44};
    memcpy(&m.wram[0x1000], src, 4);
    snes_write(m.snes, 0x2115, 0x80);  // VRAM address steps after $2119
    snes_write(m.snes, 0x2116, 0);
    snes_write(m.snes, 0x2117, 0);
    m.Channel(0, c.mode, c.b_adr, 0x7e1000, 4);
    snes_write(m.snes, 0x420b, 0x01);
    if (c.mode == 1) {
      EXPECT_EQ(m.snes->ppu->vram[0], 0x2211) << c.name;
      EXPECT_EQ(m.snes->ppu->vram[1], 0x4433) << c.name;
      EXPECT_EQ(m.snes->ppu->vram_addr, 2) << c.name;
    } else {
      for (int p = 0; p < 4; p++) EXPECT_EQ(m.snes->apu->portsIn[p], src[p]) << c.name << " port " << p;
    }
  }
}

// Bytes each HDMA line sends to WMDATA ($2180), which lands them in work RAM
// at the port address.
std::vector<int> HdmaLines(Machine &m, int lines, int enable_at_line = -1) {
  std::vector<int> counts;
  m.WramPort(0x18000);
  if (enable_at_line < 0) {
    dma_startDma(m.snes->dma, 0x01, true);
    dma_initHdma(m.snes->dma);
  }
  for (int line = 0; line < lines; line++) {
    if (line == enable_at_line) dma_startDma(m.snes->dma, 0x01, true);
    uint32_t before = m.snes->wram_port_adr;
    dma_doHdma(m.snes->dma);
    counts.push_back((int)(m.snes->wram_port_adr - before));
  }
  return counts;
}

TEST(DmaHdma, TablesRunLineByLine) {
  struct Case {
    const char *name;
    std::vector<uint8_t> table;
    bool indirect;
    std::vector<int> per_line;
    std::vector<uint8_t> sent;
  };
  std::vector<uint8_t> repeat66 = {0xc2};
  for (int i = 0; i < 66; i++) repeat66.push_back((uint8_t)(i + 1));
  repeat66.push_back(0);
  std::vector<int> repeat66_lines(66, 1);
  repeat66_lines.push_back(0);
  repeat66_lines.push_back(0);
  std::vector<uint8_t> repeat66_sent(repeat66.begin() + 1, repeat66.end() - 1);
  const Case cases[] = {
      {"$02 holds a line, $81 sends once, $00 ends", {0x02, 0xaa, 0x81, 0xbb, 0x00}, false, {1, 0, 1, 0, 0}, {0xaa, 0xbb}},
      {"$C2 repeats on 66 lines", repeat66, false, repeat66_lines, repeat66_sent},
      {"indirect $83 reads its data block", {0x83, 0x00, 0x20, 0x00}, true, {1, 1, 1, 0}, {0x01, 0x02, 0x03}},
  };
  for (const Case &c : cases) {
    Machine m;
    memcpy(&m.wram[0x1000], c.table.data(), c.table.size());
    m.wram[0x2000] = 1;
    m.wram[0x2001] = 2;
    m.wram[0x2002] = 3;
    m.Channel(0, c.indirect ? 0x40 : 0x00, 0x80, 0x7e1000, 0);
    snes_write(m.snes, 0x4307, 0x7e);  // indirect bank
    EXPECT_EQ(HdmaLines(m, (int)c.per_line.size()), c.per_line) << c.name;
    std::vector<uint8_t> sent(m.wram.begin() + 0x18000, m.wram.begin() + 0x18000 + (long)c.sent.size());
    EXPECT_EQ(sent, c.sent) << c.name;
  }
}

TEST(DmaHdma, ChannelEnabledMidFrameStartsOnTheNextLine) {
  Machine m;
  const uint8_t table[] = {0x83, 0x01, 0x02, 0x03, 0x00};
  memcpy(&m.wram[0x1000], table, sizeof(table));
  m.Channel(0, 0x00, 0x80, 0x7e1000, 0);
  dma_initHdma(m.snes->dma);  // frame start with HDMA off
  EXPECT_EQ(HdmaLines(m, 6, 2), (std::vector<int>{0, 0, 0, 1, 1, 1}));
}

TEST(DmaState, LoadedModeAndUnitIndexAreMasked) {
  Machine m;
  uint8_t block[222];
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, block, sizeof(block), true);
  dma_saveload(m.snes->dma, &s);
  ASSERT_FALSE(s.failed);
  ASSERT_EQ(s.pos, sizeof(block));
  for (int n = 0; n < 8; n++) {
    block[n * 26 + 16] = 0xff;  // mode
    block[n * 26 + 24] = 0xfe;  // unit index
  }
  RtlStateStreamInitMemory(&s, block, sizeof(block), false);
  dma_saveload(m.snes->dma, &s);
  ASSERT_FALSE(s.failed);
  for (int n = 0; n < 8; n++) {
    EXPECT_EQ(m.snes->dma->channel[n].mode, 7) << "channel " << n;
    EXPECT_EQ(m.snes->dma->channel[n].unitIndex, 2) << "channel " << n;
  }
  // The masked channel still transfers through its offset table: mode 7 at
  // unit 2 sends to B + 1, then wraps to unit 0.
  m.wram[0x1000] = 0x5a;
  m.wram[0x1001] = 0xa5;
  m.WramPort(0x18000);
  m.Channel(0, 0x07, 0x7f, 0x7e1000, 2);
  snes_write(m.snes, 0x420b, 0x01);
  EXPECT_EQ(m.wram[0x18000], 0x5a) << "$217F + 1 = WMDATA";
  EXPECT_EQ(m.snes->dma->channel[0].unitIndex, 0);
}

// The wait count of a loaded block: up to what one general DMA can charge
// (a whole 65,536-byte channel) it loads; above, the stream fails and the
// unit stays as it was, as it does when the block is cut short.
TEST(DmaState, WaitCountsAboveOneTransferAreRefused) {
  struct Case {
    const char *name;
    uint32_t wait;
    bool loads;
    size_t size;
  };
  const Case kCases[] = {
      {"none", 0, true, 222},
      {"a whole channel", kDmaWaitCountMax, true, 222},
      {"one clock more", kDmaWaitCountMax + 1, false, 222},
      {"0xF0000000", 0xF0000000u, false, 222},
      {"cut short after the wait count", 0xF0000000u, false, 215},
      {"cut short after a valid wait count", 100, false, 215},
  };
  Machine m;
  Dma *dma = m.snes->dma;
  uint8_t block[222];
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, block, sizeof(block), true);
  dma_saveload(dma, &s);
  ASSERT_FALSE(s.failed);
  for (const Case &c : kCases) {
    m.Channel(3, 0x01, 0x18, 0x7e2000, 0x40);
    dma->waitCount = 6;
    Dma before = *dma;
    rtl_put_le32(block + 210, c.wait);
    block[214] = 1;  // busy
    RtlStateStreamInitMemory(&s, block, c.size, false);
    dma_saveload(dma, &s);
    EXPECT_EQ(!s.failed, c.loads) << c.name;
    if (c.loads) {
      EXPECT_EQ(dma->waitCount, c.wait) << c.name;
    } else {
      EXPECT_EQ(memcmp(dma->channel, before.channel, sizeof(before.channel)), 0) << c.name;
      EXPECT_EQ(dma->waitCount, 6u) << c.name;
      EXPECT_EQ(dma->busy, before.busy) << c.name;
    }
  }
}

// Whatever count the unit holds, a wait ends within a frame's master clocks
// (two a step).
TEST(DmaGeneral, AWaitNeverOutlastsAFrame) {
  Machine m;
  Dma *dma = m.snes->dma;
  dma->waitCount = 0xF0000000u;
  dma->busy = 1;
  int steps = 0;
  while (dma_cycle(dma) && steps <= 1000000) steps++;
  EXPECT_LE(steps, kSnesClocksPerFrame / 2 + 1);
  EXPECT_EQ(dma->busy, 0);
}

}  // namespace
