// Frame drivers: the beam driver's frames, interrupts and rollback extra;
// the generic driver's boot policy, game record and simplified HDMA.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "rt_fixture.h"
#include "runtime/beam_frame_driver.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/cpu_state.h"
#include "runtime/generic_frame_driver.h"
#include "runtime/interp_bridge.h"
#include "runtime/test_rom.h"
#include "snes/dma.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

// A LoROM image with hand-assembled code at bank-0 addresses.
struct Rom {
  std::vector<uint8_t> img = test_rom::LoRom();
  // The mask turns a bank-0 address into an image offset: $8000 becomes 0 and the vector at $FFEA
  // becomes $7FEA. Returning the object lets the calls be chained.
  Rom &Put(uint16_t adr, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) img[(adr++) & 0x7fff] = b;
    return *this;
  }
};

// Reset: native mode, NMI on, SED, then WAI forever with I set.
// NMI: INC $10; PHP; PLA; STA $12 (the flags it runs with); RTI.
Rom NmiCounter() {
  // WAI sits at $8009 and BRA at $800A, whose offset of -3 leads from $800C back to the WAI. The
  // native NMI vector at $FFEA is stored low byte first and points to $9000.
  return Rom()
      .Put(0x8000, {0x78, 0x18, 0xfb, 0xa9, 0x80, 0x8d, 0x00, 0x42, 0xf8, 0xcb, 0x80, 0xfd})
      .Put(0x9000, {0xe6, 0x10, 0x08, 0x68, 0x85, 0x12, 0x40})
      .Put(0xffea, {0x00, 0x90});
}

// Reset: V-IRQ at line 100, CLI, then WAI forever. IRQ: INC $11; LDA $4211; RTI.
Rom IrqCounter() {
  // The line number 100 is $64 in $4209, with $420A cleared for its high bit; $20 in $4200 then
  // turns on the vertical interrupt. The native IRQ vector at $FFEE points to $9100.
  return Rom()
      .Put(0x8000, {0x78, 0x18, 0xfb, 0xa9, 0x64, 0x8d, 0x09, 0x42, 0x9c, 0x0a, 0x42, 0xa9, 0x20, 0x8d, 0x00, 0x42,
                    0x58, 0xcb, 0x80, 0xfd})
      .Put(0x9100, {0xe6, 0x11, 0xad, 0x11, 0x42, 0x40})
      .Put(0xffee, {0x00, 0x91});
}

class FrameDriverTest : public RuntimeTest {
 protected:
  // The opcode hook and the boot policy outlive a single test, so both are removed here even when
  // a test stopped at a failed assertion.
  void TearDown() override {
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    snes_generic_frame_driver_set_boot_policy(nullptr);
    RuntimeTest::TearDown();
  }
  // Puts the beam driver's functions into s_info before Start, so the system comes up with this
  // driver for both initialising and running frames.
  void Boot(const Rom &rom) {
    s_info.run_one_frame = snes_beam_frame_driver_run_frame;
    s_info.draw_ppu_frame = snes_beam_frame_driver_draw_ppu_frame;
    s_info.initialize = snes_beam_frame_driver_reset;
    s_info.hardware_reset = snes_beam_frame_driver_reset;
    ASSERT_TRUE(Start(rom.img));
    interp_bridge_abandon_frame();
  }
};

// Filled by the hook with the beam line at which each IRQ handler begins, which is more exact than
// a count left in work RAM.
std::vector<int> s_irq_lines;
void NoteIrqLine(CpuState *, uint32_t) { s_irq_lines.push_back(g_snes->vpos); }

int s_lines_seen, s_last_line;
void CountLine(Ppu *, int line, void *) {
  s_lines_seen++;
  s_last_line = line;
}

TEST_F(FrameDriverTest, NmiCountsFramesAfterTheFirstAndFramesLastOneFieldEach) {
  Boot(NmiCounter());
  for (uint32_t f = 1; f <= 6; f++) {
    uint64_t before = g_snes->master_clock;
    RtlRunFrame(0);
    EXPECT_EQ(g_ram[0x10], f - 1) << "frame " << f << ": the first frame starts at the reset vector";
    EXPECT_EQ(g_snes->vpos, kSnesFirstVblankLine) << "frame " << f;
    EXPECT_EQ(g_snes->hpos, 0) << "frame " << f;
    // WAI with I set idles exactly to the deadline: no overshoot, no refresh charged.
    EXPECT_EQ(g_cpu.master_clock, g_snes->master_clock) << "frame " << f;
    // The first frame is left out because it begins at reset and not at the start of vertical
    // blank, so it is not one full field long.
    if (f > 1) {
      EXPECT_EQ(g_snes->master_clock - before, (uint64_t)kSnesClocksPerFrame) << "frame " << f;
    }
    EXPECT_TRUE(snes_beam_frame_driver_wai_halted()) << "frame " << f;
  }
  // The address after the WAI at $8009, which is where the main code goes on once an interrupt has
  // ended the wait.
  EXPECT_EQ(snes_beam_frame_driver_resume_pc(), 0x800au);
  // The mask $0C keeps I ($04) and D ($08) of the flags the handler stored at $12. The main code
  // had set D with SED, so its absence shows that taking the interrupt cleared it.
  EXPECT_EQ(g_ram[0x12] & 0x0c, 0x04) << "the handler runs with I set and D clear";
  EXPECT_EQ(g_cpu.decimal, 1) << "RTI gave the main code its D back";

  std::vector<uint32_t> pixels(256 * 224);
  PpuBeginDrawing(g_ppu, pixels.data(), 256 * 4, 0);
  s_lines_seen = s_last_line = 0;
  snes_beam_frame_driver_draw_ppu_frame_observed(CountLine, nullptr);
  EXPECT_EQ(s_lines_seen, 224);
  // The observer gets line numbers that end at 224, not 223.
  EXPECT_EQ(s_last_line, 224);
}

// The V-IRQ of IrqCounter with a main loop that neither waits nor touches
// memory (INX; BRA): only the beam can tell the loop that the line came.
Rom IrqOverRegisterLoop() {
  // The branch at $8012 leads to $8014 - 3 = $8011, back onto INX. The loop makes no bus access
  // other than fetching its own code.
  return Rom()
      .Put(0x8000, {0x78, 0x18, 0xfb, 0xa9, 0x64, 0x8d, 0x09, 0x42, 0x9c, 0x0a, 0x42, 0xa9, 0x20, 0x8d, 0x00, 0x42,
                    0x58, 0xe8, 0x80, 0xfd})
      .Put(0x9100, {0xad, 0x11, 0x42, 0xe6, 0x11, 0x40})
      .Put(0xffee, {0x00, 0x91});
}

TEST_F(FrameDriverTest, IrqRunsWhenTheLineIsRaisedAndIClear) {
  struct Case {
    const char *name;
    Rom (*rom)();
  } const cases[] = {{"main code waiting with WAI", IrqCounter},
                     {"main code that neither waits nor touches memory", IrqOverRegisterLoop}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Boot(c.rom());
    s_irq_lines.clear();
    // The hook fires before the first instruction of the handler, so it notes the line before the
    // handler has used any time.
    ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x9100, NoteIrqLine));
    for (int f = 0; f < 4; f++) RtlRunFrame(0);
    interp_bridge_set_pre_opcode_hook(0x9100, nullptr);
    EXPECT_EQ(g_ram[0x11], 4);
    ASSERT_EQ(s_irq_lines.size(), 4u);
    for (int line : s_irq_lines) EXPECT_EQ(line, 100);
    EXPECT_EQ(g_snes->irq_line, 0) << "the handler acknowledged through $4211";
  }
}

// Handlers that never return, as a ROM that measures between interrupts
// has: each entry counts at $10, puts S back at $00FF and spins on INC $11.
// NMI on, the main code spins with BRA.
Rom NmiSpinner() {
  // The branch at $9007 leads back to INC $11 at $9005, so $10 counts entries and $11 counts turns
  // of the loop. Resetting S on each entry keeps the frames of handlers that never return from
  // piling up on the stack.
  return Rom()
      .Put(0x8000, {0x78, 0x18, 0xfb, 0xa9, 0x80, 0x8d, 0x00, 0x42, 0x80, 0xfe})
      .Put(0x9000, {0xe6, 0x10, 0xa2, 0xff, 0x9a, 0xe6, 0x11, 0x80, 0xfc})
      .Put(0xffea, {0x00, 0x90});
}

// V-IRQ at line 100 with I clear; the handler acknowledges and spins with I set.
Rom IrqSpinner() {
  return Rom()
      .Put(0x8000, {0x78, 0x18, 0xfb, 0xa9, 0x64, 0x8d, 0x09, 0x42, 0x9c, 0x0a, 0x42, 0xa9, 0x20, 0x8d, 0x00, 0x42,
                    0x58, 0x80, 0xfe})
      .Put(0x9100, {0xad, 0x11, 0x42, 0xe6, 0x10, 0xa2, 0xff, 0x9a, 0xe6, 0x11, 0x80, 0xfc})
      .Put(0xffee, {0x00, 0x91});
}

TEST_F(FrameDriverTest, AHandlerThatNeverReturnsStillEndsEveryFrameOnTime) {
  struct Case {
    const char *name;
    Rom (*rom)();
    // The NMI cannot be masked and comes at the start of each frame after the first, giving 5. The
    // IRQ is taken once and then held off by I, giving 1.
    uint8_t entries_after_six;  // $10 after six frames
  } const cases[] = {
      {"NMI handler, entered again at every frame start", NmiSpinner, 5},
      {"IRQ handler spinning with I set", IrqSpinner, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Boot(c.rom());
    uint8_t spins = 0;
    for (uint32_t f = 1; f <= 6; f++) {
      uint64_t before = g_snes->master_clock;
      RtlRunFrame(0);
      EXPECT_EQ(g_snes->vpos, kSnesFirstVblankLine) << "frame " << f;
      if (f > 1) {
        // One field, give or take the instruction that crossed the deadline.
        EXPECT_NEAR((double)(g_snes->master_clock - before), (double)kSnesClocksPerFrame, 128) << "frame " << f;
        // A changed $11 shows that the spinning handler was resumed in this frame and not merely
        // left suspended.
        EXPECT_NE(g_ram[0x11], spins) << "frame " << f << ": the handler went on where it stopped";
      }
      spins = g_ram[0x11];
    }
    EXPECT_EQ(g_ram[0x10], c.entries_after_six);
    EXPECT_EQ(g_cpu.S, 0x00ff) << "the handler keeps its stack";
  }
}

TEST_F(FrameDriverTest, RollbackExtraRoundTripsAndRefusesMalformedBlocks) {
  Boot(NmiCounter());
  for (int f = 0; f < 3; f++) RtlRunFrame(0);
  uint64_t bound = snes_beam_frame_driver_exec_state_bound();
  // The block starts with a head of 9 bytes: four of magic, four of resume PC and one WAI flag.
  // The raster recording follows it.
  EXPECT_EQ(bound, ppu_raster_state_bound() + 9);
  std::vector<uint8_t> a(bound), b(bound);
  uint64_t n = snes_beam_frame_driver_exec_state_save(a.data(), bound);
  ASSERT_GT(n, 9u);
  EXPECT_EQ(memcmp(a.data(), "BFD2", 4), 0);
  // A buffer too small for the head yields 0. The good block in it must stay intact, since it is
  // loaded further down.
  EXPECT_EQ(snes_beam_frame_driver_exec_state_save(a.data(), 8), 0u);
  EXPECT_EQ(snes_beam_frame_driver_exec_state_save(nullptr, bound), 0u);

  // The driver is reset first, so the state found after the load can have come only from the
  // block.
  snes_beam_frame_driver_reset();
  ASSERT_TRUE(snes_beam_frame_driver_exec_state_load(a.data(), n));
  EXPECT_EQ(snes_beam_frame_driver_exec_state_save(b.data(), bound), n);
  EXPECT_EQ(memcmp(a.data(), b.data(), n), 0);
  EXPECT_EQ(snes_beam_frame_driver_resume_pc(), 0x800au);

  struct Bad {
    const char *name;
    size_t offset;  // byte to change (ignored when 0xff)
    uint8_t value;
    uint64_t length;
  };
  // Byte 7 is the top byte of the resume PC, so a 1 there makes an address above $FFFFFF. Byte 8
  // is the WAI flag, where 2 is refused.
  const Bad bad[] = {
      {"head only", 0xff, 0, 9},
      {"wrong magic", 0, 'X', n},
      {"WAI flag 2", 8, 2, n},
      {"resume PC above 24 bits", 7, 1, n},
      {"recording cut short", 0xff, 0, n - 1},
  };
  for (const Bad &c : bad) {
    std::vector<uint8_t> m = a;
    if (c.offset != 0xff) m[c.offset] = c.value;
    // Starting from a reset driver makes a partial load visible: the resume PC would no longer be
    // 0.
    snes_beam_frame_driver_reset();
    EXPECT_FALSE(snes_beam_frame_driver_exec_state_load(m.data(), c.length)) << c.name;
    EXPECT_EQ(snes_beam_frame_driver_resume_pc(), 0u) << c.name << ": nothing taken";
    EXPECT_FALSE(snes_beam_frame_driver_wai_halted()) << c.name;
  }
  EXPECT_FALSE(snes_beam_frame_driver_exec_state_load(nullptr, n));
}

TEST_F(FrameDriverTest, GenericDriverBootsWithAtMostEightPokes) {
  FrameDriverBootPolicy policy{};
  FrameDriverBootPoke pokes[12];
  for (uint32_t i = 0; i < 12; i++) pokes[i] = {0x7e0200 + i, (uint8_t)(i + 1)};
  // The policy has room for 8 pokes, so only the first 8 are copied. The count of 12 is then set
  // on purpose, to see it limited to 8 when the policy is taken over.
  memcpy(policy.pokes, pokes, sizeof(policy.pokes));
  policy.poke_count = 12;
  policy.entry_pc = 0xff008000;  // masked to 24 bits
  snes_generic_frame_driver_set_boot_policy(&policy);
  EXPECT_EQ(snes_generic_frame_driver_boot_policy()->poke_count, 8u);

  const RtlGameInfo *info = snes_generic_frame_driver_game_info(nullptr);
  s_info = *info;
  ASSERT_TRUE(Start(Rom().Put(0x8000, {0x78, 0x18, 0xfb, 0xcb, 0x80, 0xfd}).img));
  snes_generic_frame_driver_reset();
  testing::internal::CaptureStderr();
  RtlRunFrame(0);
  std::string err = testing::internal::GetCapturedStderr();
  for (uint32_t i = 0; i < 12; i++) EXPECT_EQ(g_ram[0x200 + i], i < 8 ? i + 1 : 0) << "poke " << i;
  EXPECT_NE(err.find("[frame-driver] boot policy: 8 poke(s), entry $008000"), std::string::npos) << err;
  // The program has WAI at $8003, so the driver resumes at $8004.
  EXPECT_EQ(interp_bridge_lle_resume_pc(), 0x8004u) << "stopped at the WAI";
}

TEST_F(FrameDriverTest, GenericGameRecordKeepsItsTitleUntilReplaced) {
  struct Case {
    const char *given, *title;
  };
  // The order matters, because the record keeps its state between calls: the null row expects the
  // title set by the row before it.
  const Case cases[] = {{"", "variant"}, {"Second Quest", "Second Quest"}, {nullptr, "Second Quest"}};
  const RtlGameInfo *first = nullptr;
  for (const Case &c : cases) {
    const RtlGameInfo *info = snes_generic_frame_driver_game_info(c.given);
    if (!first) first = info;
    EXPECT_EQ(info, first) << "one static record";
    EXPECT_STREQ(info->title, c.title);
    EXPECT_STREQ(info->save_prefix, "save");
    EXPECT_EQ(info->run_one_frame, snes_generic_frame_driver_run_frame);
    EXPECT_EQ(info->session_reset, snes_generic_frame_driver_reset);
  }
}

TEST_F(FrameDriverTest, SimplifiedHdmaRepeatsOrHoldsAndStopsAtTheEndOfMemory) {
  // Direct table to TM: $83 1 2 3 (three lines), $03 9 (one transfer, two
  // held lines), $01 7, end. Indirect table to TS: $82 -> $7E:0400 (5, 6), end.
  const uint8_t direct[] = {0x83, 1, 2, 3, 0x03, 9, 0x01, 7, 0};
  memcpy(&g_ram[0x300], direct, sizeof(direct));
  const uint8_t indirect[] = {0x82, 0x00, 0x04, 0};
  memcpy(&g_ram[0x310], indirect, sizeof(indirect));
  g_ram[0x400] = 5;
  g_ram[0x401] = 6;
  DmaChannel ch0{}, ch1{};
  ch0.hdmaActive = ch1.hdmaActive = 1;
  ch0.aBank = ch1.aBank = 0x7e;
  ch0.aAdr = 0x0300;
  // B-bus address $2C is register $212C (TM), and $2D below is $212D (TS).
  ch0.bAdr = 0x2c;
  ch1.aAdr = 0x0310;
  ch1.bAdr = 0x2d;
  ch1.indirect = 1;
  ch1.indBank = 0x7e;
  SimpleHdma c0, c1;
  SimpleHdma_Init(&c0, &ch0);
  SimpleHdma_Init(&c1, &ch1);
  // The tables end before the eight lines do, and a finished channel writes nothing more. TM
  // therefore keeps its last 7 and TS its 6.
  const uint8_t want_tm[] = {1, 2, 3, 9, 9, 9, 7, 7};
  const uint8_t want_ts[] = {5, 6, 6, 6, 6, 6, 6, 6};
  g_ppu->regs.tm = g_ppu->regs.ts = 0;
  for (int line = 0; line < 8; line++) {
    SimpleHdma_DoLine(&c0);
    SimpleHdma_DoLine(&c1);
    EXPECT_EQ(g_ppu->regs.tm, want_tm[line]) << "line " << line;
    EXPECT_EQ(g_ppu->regs.ts, want_ts[line]) << "line " << line;
  }
  // A null table pointer is the mark of a finished channel.
  EXPECT_EQ(c0.table, nullptr);
  EXPECT_EQ(c1.table, nullptr);

  // A repeat entry in the last byte of work RAM has no data byte to send.
  g_ram[0x1ffff] = 0x81;
  DmaChannel edge{};
  edge.hdmaActive = 1;
  edge.aBank = 0x7f;
  // $7F:FFFF is offset $1FFFF, so the entry's data byte would lie at $20000, outside g_ram. The
  // channel ends instead of sending.
  edge.aAdr = 0xffff;
  edge.bAdr = 0x2c;
  SimpleHdma c2;
  SimpleHdma_Init(&c2, &edge);
  SimpleHdma_DoLine(&c2);
  EXPECT_EQ(c2.table, nullptr);
  EXPECT_EQ(g_ppu->regs.tm, 7) << "nothing read past work RAM";

  DmaChannel off{};
  SimpleHdma c3;
  SimpleHdma_Init(&c3, &off);
  EXPECT_EQ(c3.table, nullptr) << "an inactive channel starts finished";
}

TEST_F(FrameDriverTest, InterruptFrameCarriesBankOnlyInNativeMode) {
  struct Case {
    const char *name;
    uint8_t e;
    uint16_t s_after;
  };
  // Native mode pushes bank, PC high, PC low and P, four bytes: $01FF - 4 = $01FB. Emulation mode
  // leaves out the bank and ends at $01FC.
  const Case cases[] = {{"native", 0, 0x01fb}, {"emulation", 1, 0x01fc}};
  for (const Case &c : cases) {
    g_cpu.S = 0x01ff;
    g_cpu.e = c.e;
    g_cpu.N = 1;
    g_cpu.C = 1;
    g_cpu.m = 1;
    g_cpu.x = 0;
    g_cpu.I = 0;
    g_cpu.decimal = 0;
    g_cpu.V = g_cpu.Z = 0;
    cpu_push_interrupt_frame_at(0x12abcd);
    EXPECT_EQ(g_cpu.S, c.s_after) << c.name;
    // P is put together from the separate flag fields: N $80, m $20 and C $01 make $A1.
    EXPECT_EQ(g_cpu.P, 0xa1) << c.name;
    EXPECT_EQ(g_ram[(uint16_t)(c.s_after + 1)], 0xa1) << c.name << ": P on top";
    EXPECT_EQ(g_ram[(uint16_t)(c.s_after + 2)], 0xcd) << c.name;
    EXPECT_EQ(g_ram[(uint16_t)(c.s_after + 3)], 0xab) << c.name;
    if (!c.e) {
      EXPECT_EQ(g_ram[0x01ff], 0x12) << c.name;
    }
  }
}

}  // namespace
