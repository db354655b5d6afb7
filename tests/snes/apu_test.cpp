// Audio unit: sound-CPU bus, timers, the timed port-write queue, the boot
// ROM's upload handshake and the state blocks.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "runtime/common_rtl.h"
#include "runtime/state_stream.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/spc.h"

namespace {

struct Unit {
  Apu *apu = apu_init();
  explicit Unit(bool halt_cpu = false) {
    apu_reset(apu);
    if (halt_cpu) apu->spc->stopped = 1;  // keeps the boot ROM off the bus
  }
  ~Unit() { apu_free(apu); }
  void Run(int cycles) {
    for (int i = 0; i < cycles; i++) apu_cycle(apu);
  }
  // Runs until cond holds; false after the budget.
  template <typename F>
  bool RunUntil(F cond, int budget = 200000) {
    for (int i = 0; i < budget; i++) {
      if (cond()) return true;
      apu_cycle(apu);
    }
    return cond();
  }
};

// ---------------------------------------------------------------------------
// Port-write queue
// ---------------------------------------------------------------------------

TEST(ApuPortQueue, PastDueWriteLandsOnTheNextCycle) {
  Unit u(true);
  ASSERT_TRUE(apu_schedulePortWrite(u.apu, 0, 0x11, 1000));  // anchors guest 1000 at cycle 0
  u.Run(50);
  EXPECT_EQ(u.apu->portsIn[0], 0x11);
  ASSERT_TRUE(apu_schedulePortWrite(u.apu, 1, 0x22, 1010));  // guest 1010 = cycle 10, long past
  EXPECT_EQ(u.apu->portQueue[1].stamp, 50u);
  EXPECT_EQ(u.apu->portsIn[1], 0);
  apu_cycle(u.apu);
  EXPECT_EQ(u.apu->portsIn[1], 0x22);
  EXPECT_EQ(apu_portQueueDepth(u.apu), 0u);
}

TEST(ApuPortQueue, StampsFollowTheGuestClockAndNeverGoBack) {
  Unit u(true);
  ASSERT_TRUE(apu_schedulePortWrite(u.apu, 0, 1, 100));
  ASSERT_TRUE(apu_schedulePortWrite(u.apu, 0, 2, 600));
  ASSERT_TRUE(apu_schedulePortWrite(u.apu, 0, 3, 300));  // guest clock went back: re-anchor
  EXPECT_EQ(u.apu->portQueue[0].stamp, 0u);
  EXPECT_EQ(u.apu->portQueue[1].stamp, 500u);
  EXPECT_EQ(u.apu->portQueue[2].stamp, 500u);
  EXPECT_EQ(u.apu->anchorGuest, 300u);
  EXPECT_EQ(u.apu->anchorApu, 0u);

  // Entries apply in order once the unit reaches their stamps.
  u.Run(1);
  EXPECT_EQ(u.apu->portsIn[0], 1);
  u.Run(499);
  EXPECT_EQ(u.apu->portsIn[0], 1);
  u.Run(1);
  EXPECT_EQ(u.apu->portsIn[0], 3);
}

TEST(ApuPortQueue, RunToGuestCycleCatchesUpAndIgnoresCyclesBelowTheAnchor) {
  Unit u(true);
  EXPECT_TRUE(apu_runToGuestCycle(u.apu, 5000, 10));  // no anchor yet: nothing runs
  EXPECT_EQ(u.apu->apuCycles, 0u);
  ASSERT_TRUE(apu_schedulePortWrite(u.apu, 2, 0x5A, 2000));
  ASSERT_TRUE(apu_schedulePortWrite(u.apu, 2, 0x5B, 2300));
  EXPECT_TRUE(apu_runToGuestCycle(u.apu, 1999, 10));
  EXPECT_EQ(u.apu->apuCycles, 0u);
  EXPECT_FALSE(apu_runToGuestCycle(u.apu, 2100, 40));  // budget too small
  EXPECT_EQ(u.apu->apuCycles, 40u);
  // A target below the last stamp is raised to it, so every queued write lands.
  EXPECT_TRUE(apu_runToGuestCycle(u.apu, 2100, 1000));
  EXPECT_EQ(u.apu->apuCycles, 301u);
  EXPECT_EQ(u.apu->portsIn[2], 0x5B);
}

// A frame of 1,000 guest cycles from guest 5,000; the unit stands at cycle 200.
TEST(ApuPortQueue, AFrameAnchorsTheGuestClockOnlyWhenNoAnchorHoldsIt) {
  struct Case {
    const char *name;
    std::function<void(Apu *)> setup;
    bool anchors;
    uint64_t want_guest, want_apu;
  };
  const Case cases[] = {
      {"unanchored", [](Apu *) {}, true, 5000, 200},
      {"held: the frame's end is due within the frame", [](Apu *a) { apu_schedulePortWrite(a, 0, 1, 5100); }, false,
       5100, 200},
      {"held: the unit is ahead",
       [](Apu *a) {
         apu_schedulePortWrite(a, 0, 1, 5100);
         for (int i = 0; i < 2000; i++) apu_cycle(a);
       },
       false, 5100, 200},
      {"the guest clock went back below the anchor",
       [](Apu *a) { apu_schedulePortWrite(a, 0, 1, 9000); }, true, 5000, 200},
      {"the unit would owe more than the frame",
       [](Apu *a) {
         apu_schedulePortWrite(a, 0, 1, 5100);
         a->anchorGuest -= 3000;
       },
       true, 5000, 200},
  };
  for (const Case &c : cases) {
    Unit u(true);
    u.Run(200);
    c.setup(u.apu);
    EXPECT_EQ(apu_anchorGuestClock(u.apu, 5000, 6000), c.anchors) << c.name;
    EXPECT_EQ(u.apu->anchored, 1) << c.name;
    EXPECT_EQ(u.apu->anchorGuest, c.want_guest) << c.name;
    EXPECT_EQ(u.apu->anchorApu, c.want_apu) << c.name;
  }
  // Anchored at the frame's start, the unit runs the frame's length.
  Unit u(true);
  apu_anchorGuestClock(u.apu, 5000, 6000);
  EXPECT_TRUE(apu_runToGuestCycle(u.apu, 6000, 1001));
  EXPECT_EQ(u.apu->apuCycles, 1000u);
}

TEST(ApuPortQueue, FullQueueRefusesUntilACycleAppliesAnEntry) {
  Unit u(true);
  for (int i = 0; i < kApuPortQueueSize; i++)
    ASSERT_TRUE(apu_schedulePortWrite(u.apu, (uint8_t)i, (uint8_t)i, 0)) << "write " << i;
  EXPECT_FALSE(apu_schedulePortWrite(u.apu, 0, 0xEE, 0));
  EXPECT_EQ(apu_portQueueDepth(u.apu), 1024u);
  apu_cycle(u.apu);
  EXPECT_TRUE(apu_schedulePortWrite(u.apu, 0, 0xEE, 0));
}

TEST(ApuPortQueue, RunUntilEmptyAndClear) {
  Unit u(true);
  EXPECT_TRUE(apu_runUntilPortQueueEmpty(u.apu, 0));  // empty: true at once
  ASSERT_TRUE(apu_schedulePortWrite(u.apu, 3, 9, 10));
  ASSERT_TRUE(apu_schedulePortWrite(u.apu, 3, 8, 40));
  EXPECT_FALSE(apu_runUntilPortQueueEmpty(u.apu, 0));
  EXPECT_FALSE(apu_runUntilPortQueueEmpty(u.apu, 20));
  EXPECT_TRUE(apu_runUntilPortQueueEmpty(u.apu, 100));
  EXPECT_EQ(u.apu->portsIn[3], 8);
  ASSERT_TRUE(apu_schedulePortWrite(u.apu, 3, 7, 100));
  uint64_t cycles = u.apu->apuCycles;
  apu_clearPortQueue(u.apu);
  EXPECT_EQ(apu_portQueueDepth(u.apu), 0u);
  EXPECT_EQ(u.apu->anchored, 0);
  EXPECT_EQ(u.apu->apuCycles, cycles);
}

TEST(ApuPortQueue, RollbackBlockRoundTripsAndRefusesOverfullIndices) {
  Unit u(true);
  ASSERT_TRUE(apu_schedulePortWrite(u.apu, 1, 0x33, 700));
  ASSERT_TRUE(apu_schedulePortWrite(u.apu, 2, 0x44, 900));
  u.Run(3);
  std::vector<uint8_t> block(kApuPortSchedBlockSize, 0xCD);
  apu_port_sched_save(u.apu, block.data());
  for (int i = kApuPortSchedBlockUsed; i < kApuPortSchedBlockSize; i++) EXPECT_EQ(block[i], 0) << i;

  Unit v(true);
  ASSERT_TRUE(apu_port_sched_restore(v.apu, block.data()));
  EXPECT_EQ(apu_portQueueDepth(v.apu), 1u);
  EXPECT_EQ(v.apu->apuCycles, 3u);
  EXPECT_EQ(v.apu->lastStamp, 200u);
  EXPECT_TRUE(apu_runUntilPortQueueEmpty(v.apu, 1000));
  EXPECT_EQ(v.apu->portsIn[2], 0x44);

  // A peer's block claiming 1,025 waiting writes is refused as a whole.
  rtl_put_le32(block.data() + 16384, 10);
  rtl_put_le32(block.data() + 16388, 10 + 1025);
  Unit w(true);
  EXPECT_FALSE(apu_port_sched_restore(w.apu, block.data()));
  EXPECT_EQ(apu_portQueueDepth(w.apu), 0u);
  EXPECT_EQ(w.apu->apuCycles, 0u);
}

// A block from a unit at cycle 3 with a write of stamp 200 waiting, with one
// field changed; a refused block leaves the unit as it was.
TEST(ApuPortQueue, RollbackBlockWithStampsOrAnchorOutOfStepIsRefused) {
  Unit u(true);
  ASSERT_TRUE(apu_schedulePortWrite(u.apu, 1, 0x33, 700));
  ASSERT_TRUE(apu_schedulePortWrite(u.apu, 2, 0x44, 900));
  u.Run(3);
  std::vector<uint8_t> good(kApuPortSchedBlockSize);
  apu_port_sched_save(u.apu, good.data());
  const uint32_t waiting = rtl_le32(good.data() + 16384) % kApuPortQueueSize;
  struct Case {
    const char *name;
    uint64_t at, value;  // a 64-bit field of the block
    bool loads;
  };
  const Case kCases[] = {
      {"as saved", 16424, 200, true},
      {"last stamp a frame ahead", 16424, 3 + 17088, true},
      {"last stamp a frame and a cycle ahead", 16424, 3 + 17089, false},
      {"last stamp 2^62", 16424, 1ull << 62, false},
      {"anchor a cycle ahead of the unit", 16408, 4, false},
      {"a waiting write stamped past the last stamp", 16ull * waiting, 201, false},
  };
  for (const Case &c : kCases) {
    std::vector<uint8_t> block = good;
    rtl_put_le64(block.data() + c.at, c.value);
    Unit v(true);
    v.Run(5);
    std::vector<uint8_t> before(kApuPortSchedBlockSize), after(kApuPortSchedBlockSize);
    apu_port_sched_save(v.apu, before.data());
    EXPECT_EQ(apu_port_sched_restore(v.apu, block.data()), c.loads) << c.name;
    apu_port_sched_save(v.apu, after.data());
    EXPECT_TRUE(after == (c.loads ? block : before)) << c.name;
  }
}

// What a unit holding the block runs to reach a guest cycle, against what
// apu_runToGuestCycle runs.
TEST(ApuPortQueue, CyclesToAGuestCycleFollowTheAnchorAndTheLastStamp) {
  Unit u(true);
  ASSERT_TRUE(apu_schedulePortWrite(u.apu, 0, 1, 1000));  // guest 1000 at cycle 0
  u.Run(100);
  std::vector<uint8_t> good(kApuPortSchedBlockSize);
  apu_port_sched_save(u.apu, good.data());
  struct Case {
    const char *name;
    uint64_t guest;
    std::function<void(uint8_t *)> edit;
    uint64_t cycles;
  };
  const Case kCases[] = {
      {"below the anchor", 500, nullptr, 0},
      {"a guest cycle the unit passed", 1050, nullptr, 0},
      {"300 past the anchor", 1300, nullptr, 200},
      {"a later last stamp", 1300, [](uint8_t *b) { rtl_put_le64(b + 16424, 5000); }, 4900},
      {"no anchor", 1300, [](uint8_t *b) { b[16432] = 0; }, 0},
      {"past every cycle", UINT64_MAX, [](uint8_t *b) { rtl_put_le64(b + 16408, 1ull << 63); }, UINT64_MAX - 100},
  };
  for (const Case &c : kCases) {
    std::vector<uint8_t> block = good;
    if (c.edit) c.edit(block.data());
    EXPECT_EQ(apu_port_sched_cycles_to(block.data(), c.guest), c.cycles) << c.name;
    if (c.cycles > 100000) continue;
    Unit v(true);
    ASSERT_TRUE(apu_port_sched_restore(v.apu, block.data())) << c.name;
    ASSERT_TRUE(apu_runToGuestCycle(v.apu, c.guest, 100000)) << c.name;
    EXPECT_EQ(v.apu->apuCycles - 100, c.cycles) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Timers
// ---------------------------------------------------------------------------

TEST(ApuTimers, CountersTickAtTheirRatesAndTargets) {
  struct Case {
    const char *what;
    int timer;
    uint8_t target;
    int cycles;
    uint8_t counter;
  };
  // Prescalers start at 0, so the first divider step falls on the first cycle.
  const Case cases[] = {
      {"timer 0, target 2: one tick after 1 + 128 cycles", 0, 2, 1 + 128, 1},
      {"timer 0, target 2: not yet after 128 cycles", 0, 2, 128, 0},
      {"timer 1, target 1: a tick per 128 cycles", 1, 1, 1 + 128 * 4, 5},
      {"timer 2, target 4: a tick per 64 cycles", 2, 4, 1 + 16 * 11, 3},
      {"timer 2, target 0 is 256 steps: not yet", 2, 0, 16 * 255, 0},
      {"timer 2, target 0 is 256 steps", 2, 0, 1 + 16 * 255, 1},
      {"counter wraps at 16", 2, 1, 1 + 16 * 16, 1},
  };
  for (const Case &c : cases) {
    Unit u(true);
    apu_cpuWrite(u.apu, (uint16_t)(0xFA + c.timer), c.target);
    apu_cpuWrite(u.apu, 0xF1, (uint8_t)(1 << c.timer));
    u.Run(c.cycles);
    EXPECT_EQ(u.apu->timers[c.timer].counter, c.counter) << c.what;
  }
}

TEST(ApuTimers, CounterReadClearsAndReenablingARunningTimerKeepsIt) {
  Unit u(true);
  apu_cpuWrite(u.apu, 0xFA, 1);
  apu_cpuWrite(u.apu, 0xF1, 0x01);
  u.Run(1 + 128 * 2);
  EXPECT_EQ(apu_cpuRead(u.apu, 0xFD), 3);
  EXPECT_EQ(apu_cpuRead(u.apu, 0xFD), 0);

  apu_cpuWrite(u.apu, 0xFA, 2);
  u.Run(128);  // divider 1 of 2
  apu_cpuWrite(u.apu, 0xF1, 0x01);  // already enabled: no reset
  u.Run(128);
  EXPECT_EQ(apu_cpuRead(u.apu, 0xFD), 1);

  apu_cpuWrite(u.apu, 0xF1, 0x00);
  u.Run(128);
  apu_cpuWrite(u.apu, 0xF1, 0x01);  // off -> on clears divider and counter
  EXPECT_EQ(u.apu->timers[0].divider, 0);
  u.Run(128);
  EXPECT_EQ(apu_cpuRead(u.apu, 0xFD), 0);
}

// ---------------------------------------------------------------------------
// Sound-CPU bus
// ---------------------------------------------------------------------------

TEST(ApuBus, IoRegistersAndBootRomOverlay) {
  Unit u(true);
  u.apu->portsIn[2] = 0x77;
  apu_cpuWrite(u.apu, 0xF6, 0x12);  // to the CPU, not back to the sound CPU
  EXPECT_EQ(u.apu->portsOut[2], 0x12);
  EXPECT_EQ(apu_cpuRead(u.apu, 0xF6), 0x77);
  EXPECT_EQ(u.apu->ram[0xF6], 0x12);

  apu_cpuWrite(u.apu, 0xF8, 0xA1);
  EXPECT_EQ(apu_cpuRead(u.apu, 0xF8), 0xA1);
  for (uint16_t reg : {0xF0, 0xF1, 0xFA, 0xFB, 0xFC}) {
    apu_cpuWrite(u.apu, reg, reg == 0xF1 ? 0x80 : 0x55);
    EXPECT_EQ(apu_cpuRead(u.apu, reg), 0) << std::hex << reg;
  }

  // S-DSP through $F2/$F3; bit 7 of the address makes $F3 writes RAM-only.
  apu_cpuWrite(u.apu, 0xF2, 0x0C);
  apu_cpuWrite(u.apu, 0xF3, 0x40);
  EXPECT_EQ(dsp_read(u.apu->dsp, 0x0C), 0x40);
  apu_cpuWrite(u.apu, 0xF2, 0x8C);
  apu_cpuWrite(u.apu, 0xF3, 0x11);
  EXPECT_EQ(dsp_read(u.apu->dsp, 0x0C), 0x40);
  EXPECT_EQ(apu_cpuRead(u.apu, 0xF3), 0x40);  // reads use address & $7F
  EXPECT_EQ(apu_cpuRead(u.apu, 0xF2), 0x8C);

  // $F1 bits 4 and 5 clear the input port pairs.
  for (int p = 0; p < 4; p++) u.apu->portsIn[p] = (uint8_t)(p + 1);
  apu_cpuWrite(u.apu, 0xF1, 0xB0);
  EXPECT_EQ(u.apu->portsIn[0] | u.apu->portsIn[1] | u.apu->portsIn[2] | u.apu->portsIn[3], 0);

  // Boot ROM: visible (bit 7 set above) reads the ROM while writes land in RAM.
  apu_cpuWrite(u.apu, 0xFFC0, 0x99);
  EXPECT_EQ(apu_cpuRead(u.apu, 0xFFC0), 0xCD);
  apu_cpuWrite(u.apu, 0xF1, 0x00);
  EXPECT_EQ(u.apu->iplVisible, 0);
  EXPECT_EQ(apu_cpuRead(u.apu, 0xFFC0), 0x99);
}

// ---------------------------------------------------------------------------
// Boot ROM upload handshake
// ---------------------------------------------------------------------------

// Sends bytes to dest through the boot ROM's port protocol, then starts entry.
void IplUpload(Unit &u, uint16_t dest, const std::vector<uint8_t> &data, uint16_t entry) {
  Apu *a = u.apu;
  ASSERT_TRUE(apu_waitForTransferReady(a, 1, 0, 100000));
  apu_writePortNow(a, 1, 1);
  apu_writePortNow(a, 2, (uint8_t)dest);
  apu_writePortNow(a, 3, (uint8_t)(dest >> 8));
  apu_writePortNow(a, 0, 0xCC);
  ASSERT_TRUE(u.RunUntil([&] { return a->portsOut[0] == 0xCC; }));
  for (size_t i = 0; i < data.size(); i++) {
    apu_writePortNow(a, 1, data[i]);
    apu_writePortNow(a, 0, (uint8_t)i);
    ASSERT_TRUE(u.RunUntil([&] { return a->portsOut[0] == (uint8_t)i; })) << "byte " << i;
  }
  uint8_t kick = (uint8_t)(data.size() + 1);
  apu_writePortNow(a, 2, (uint8_t)entry);
  apu_writePortNow(a, 3, (uint8_t)(entry >> 8));
  apu_writePortNow(a, 1, 0);
  apu_writePortNow(a, 0, kick);
  ASSERT_TRUE(u.RunUntil([&] { return a->portsOut[0] == kick; }));
}

TEST(ApuBootRom, StandardHandshakeUploadsAndStartsAProgram) {
  Unit u;
  EXPECT_FALSE(apu_waitForTransferReady(u.apu, 1, 0, 100));  // still clearing the zero page
  const std::vector<uint8_t> program = {
      0x8F, 0x5A, 0xF4,  // MOV $F4,#$5A
      0x8F, 0xA5, 0xF7,  // MOV $F7,#$A5
      0x2F, 0xFE,        // BRA *
  };
  IplUpload(u, 0x0300, program, 0x0300);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_TRUE(u.RunUntil([&] { return u.apu->portsOut[0] == 0x5A && u.apu->portsOut[3] == 0xA5; }, 100));
  for (size_t i = 0; i < program.size(); i++) EXPECT_EQ(u.apu->ram[0x300 + i], program[i]) << i;
  EXPECT_EQ(u.apu->ram[0x00], 0x00);  // upload pointer kept by the ROM at $00/$01
  EXPECT_EQ(u.apu->ram[0x01], 0x03);
}

TEST(ApuBootRom, FinishTransferJumpsToTheEntryAndClearsThePorts) {
  Unit u;
  ASSERT_TRUE(apu_waitForTransferReady(u.apu, 1, 0, 100000));
  const uint8_t program[] = {0x8F, 0x3C, 0xF5, 0x2F, 0xFE};  // MOV $F5,#$3C; BRA *
  memcpy(u.apu->ram + 0x0400, program, sizeof(program));
  EXPECT_FALSE(apu_finishHleTransfer(u.apu, 0x0400, 0));  // port 0 does not read $CC yet
  EXPECT_EQ(u.apu->portsIn[0], 0xCC);
  EXPECT_TRUE(apu_finishHleTransfer(u.apu, 0x0400, 1000));
  for (int p = 0; p < 4; p++) EXPECT_EQ(u.apu->portsIn[p], 0) << p;
  EXPECT_TRUE(u.RunUntil([&] { return u.apu->portsOut[1] == 0x3C; }, 200));
  EXPECT_TRUE(apu_finishHleTransfer(u.apu, 0x0400, 0));  // $CC already echoed
}

// ---------------------------------------------------------------------------
// Cycle schedule and state blocks
// ---------------------------------------------------------------------------

TEST(ApuRun, SdspStepsEveryThirtySecondCycleFromTheFirst) {
  Unit u(true);
  u.Run(1);
  EXPECT_EQ(dsp_available(u.apu->dsp), 1u);
  u.Run(31);
  EXPECT_EQ(dsp_available(u.apu->dsp), 1u);
  u.Run(1);
  EXPECT_EQ(dsp_available(u.apu->dsp), 2u);
  EXPECT_EQ(u.apu->cycleCount, 33u);
}

std::vector<uint8_t> SaveUnit(Apu *apu);

// A sound program that keeps every part of the unit busy and sums what it
// reads each pass, so a value seen a cycle early or late shows: timers on,
// their counters read, port 0 echoed to port 1, an S-DSP register written.
void LoadBusyProgram(Apu *apu) {
  static const uint8_t kProgram[] = {
      0x8F, 0x07, 0xF1,  // MOV $F1,#$07
      0x8F, 0x03, 0xFA,  // MOV $FA,#$03
      0x8F, 0x02, 0xFC,  // MOV $FC,#$02
      0xE4, 0xFD,        // loop: MOV A,$FD
      0xC4, 0x10,        // MOV $10,A
      0xE4, 0xF4,        // MOV A,$F4
      0xC4, 0xF5,        // MOV $F5,A
      0x60,              // CLRC
      0x84, 0x11,        // ADC A,$11
      0xC4, 0x11,        // MOV $11,A
      0xE4, 0xFF,        // MOV A,$FF
      0x84, 0x12,        // ADC A,$12
      0xC4, 0x12,        // MOV $12,A
      0x8F, 0x0C, 0xF2,  // MOV $F2,#$0C
      0xC4, 0xF3,        // MOV $F3,A
      0x2F, 0xE6,        // BRA loop
  };
  memcpy(apu->ram + 0x0200, kProgram, sizeof(kProgram));
  apu->iplVisible = 0;
  apu->spc->pc = 0x0200;
  apu->spc->sp = 0xEF;
  // Prescalers out of step, so that each timer's own expiry counts.
  apu->timers[0].prescaler = 50;
  apu->timers[1].prescaler = 90;
  apu->timers[2].prescaler = 3;
  for (uint64_t guest = 0; guest < 19000; guest += 113)
    ASSERT_TRUE(apu_schedulePortWrite(apu, 0, (uint8_t)(guest * 7 + 1), guest));
}

TEST(ApuRun, StridesMatchCycleByCycle) {
  Unit stepped, strided;
  LoadBusyProgram(stepped.apu);
  LoadBusyProgram(strided.apu);
  stepped.Run(20000);
  const uint64_t kChunks[] = {1, 7, 33, 100, 999, 31, 4096};
  uint64_t ran = 0;
  for (int i = 0; ran < 20000; i++) {
    uint64_t n = kChunks[i % 7] < 20000 - ran ? kChunks[i % 7] : 20000 - ran;
    apu_run(strided.apu, n);
    ran += n;
  }
  EXPECT_EQ(strided.apu->apuCycles, stepped.apu->apuCycles);
  EXPECT_EQ(strided.apu->queueRead, stepped.apu->queueRead);
  EXPECT_EQ(SaveUnit(strided.apu), SaveUnit(stepped.apu));
  ASSERT_EQ(dsp_available(strided.apu->dsp), dsp_available(stepped.apu->dsp));
  std::vector<int16_t> a(2 * 1024), b(2 * 1024);
  EXPECT_EQ(dsp_getSamples(strided.apu->dsp, a.data(), 1024), dsp_getSamples(stepped.apu->dsp, b.data(), 1024));
  EXPECT_EQ(a, b);
}

std::vector<uint8_t> SaveUnit(Apu *apu) {
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, nullptr, 0, true);
  apu_saveload(apu, &s);
  std::vector<uint8_t> buf(s.pos);
  RtlStateStreamInitMemory(&s, buf.data(), buf.size(), true);
  apu_saveload(apu, &s);
  EXPECT_FALSE(s.failed);
  return buf;
}

bool LoadUnit(Apu *apu, std::vector<uint8_t> &buf) {
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, buf.data(), buf.size(), false);
  apu_saveload(apu, &s);
  return !s.failed && s.pos == buf.size();
}

TEST(ApuState, BlocksRoundTripWithTheirSizes) {
  Unit u;
  u.Run(20000);  // boot ROM running, timers and S-DSP stepping
  std::vector<uint8_t> image = SaveUnit(u.apu);
  ASSERT_EQ(image.size(), (size_t)kApuBlockSize + kDspBlockSize + kSpcBlockSize);
  EXPECT_EQ(image[65536], 1);  // iplVisible

  Unit v;
  ASSERT_TRUE(LoadUnit(v.apu, image));
  EXPECT_EQ(SaveUnit(v.apu), image);
  u.Run(5000);
  v.Run(5000);
  EXPECT_EQ(SaveUnit(v.apu), SaveUnit(u.apu)) << "restored unit runs on identically";
}

TEST(ApuState, OutOfRangeFieldsAreRefusedAndLeaveTheUnitAsItWas) {
  constexpr size_t kDsp = kApuBlockSize;  // S-DSP block offset in the image
  struct Case {
    const char *what;
    void (*corrupt)(uint8_t *image);
  };
  const Case cases[] = {
      {"cyclesLeft above the longest instruction", [](uint8_t *p) { p[65569] = 14; }},
      {"timer 2 prescaler above its reload", [](uint8_t *p) { p[65564] = 16; }},
      {"S-DSP echo length not a multiple of 512", [](uint8_t *p) { rtl_put_le16(p + kDsp + 836, 3); }},
      {"S-DSP echo frames left 0", [](uint8_t *p) { rtl_put_le16(p + kDsp + 838, 0); }},
      {"S-DSP echo position past the longest buffer",
       [](uint8_t *p) { rtl_put_le16(p + kDsp + 840, kDspMaxEchoFrames); }},
      {"S-DSP envelope stage 5", [](uint8_t *p) { p[kDsp + 128 + 66] = 5; }},
      {"S-DSP envelope level above 2047", [](uint8_t *p) { rtl_put_le16(p + kDsp + 128 + 86 + 76, 2048); }},
      {"S-DSP ring indices 8,193 apart",
       [](uint8_t *p) { rtl_put_le32(p + kDsp + 33652, rtl_le32(p + kDsp + 33656) + 8193); }},
  };
  Unit src;
  src.Run(3000);
  std::vector<uint8_t> good = SaveUnit(src.apu);
  for (const Case &c : cases) {
    std::vector<uint8_t> bad = good;
    c.corrupt(bad.data());
    Unit dst;
    dst.Run(100);
    std::vector<uint8_t> before = SaveUnit(dst.apu);
    EXPECT_FALSE(LoadUnit(dst.apu, bad)) << c.what;
    EXPECT_EQ(SaveUnit(dst.apu), before) << c.what << ": unit changed";
  }

  // Values with a natural range are masked instead.
  std::vector<uint8_t> masked = good;
  masked[kDsp + 842] = 0xFD;  // firPos
  masked[65554 + 3] = 0x35;   // timer 0 counter
  Unit dst;
  ASSERT_TRUE(LoadUnit(dst.apu, masked));
  EXPECT_EQ(dst.apu->dsp->firPos, 5);
  EXPECT_EQ(dst.apu->timers[0].counter, 5);
}

}  // namespace
