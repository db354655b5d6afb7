// Register routing, APU port timing, port observers and the sound-program upload.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "rt_fixture.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/cpu_state.h"
#include "runtime/recomp_hw.h"
#include "runtime/test_rom.h"
#include "snes/apu.h"
#include "snes/joypad.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "snes/snes_hooks.h"
#include "snes/spc.h"

namespace {

using RegisterTest = RuntimeTest;

// ---------------------------------------------------------------------------
// Port timing
// ---------------------------------------------------------------------------

uint64_t s_late_clocks, s_late_target;
// Results of WriteEarlyAndLate. It runs as the frame callback and takes no arguments, so the test
// sets s_late_clocks before RtlRunFrame and reads these afterwards.
uint32_t s_frame_at_write, s_queue_depth;
uint64_t s_stamp_gap;

// Writes port 0 at the frame's start and port 1 s_late_clocks later.
void WriteEarlyAndLate() {
  Apu *apu = g_snes->apu;
  s_frame_at_write = snes_frame_counter;
  // Taken as a baseline, so that entries already waiting in the queue do not count towards the two
  // writes made here.
  uint32_t depth0 = apu_portQueueDepth(apu);
  WriteReg(0x2140, 0x11);
  g_cpu.master_clock += s_late_clocks;
  s_late_target = rtl_apu_guest_target();
  WriteReg(0x2141, 0x22);
  s_queue_depth = apu_portQueueDepth(apu) - depth0;
  // queueWrite is the position after the newest entry, so stepping back 2 and 1 finds the early
  // and the late write; the modulo wraps the position into the ring.
  const ApuQueuedWrite &a = apu->portQueue[(apu->queueWrite - 2) % kApuPortQueueSize];
  const ApuQueuedWrite &b = apu->portQueue[(apu->queueWrite - 1) % kApuPortQueueSize];
  s_stamp_gap = b.stamp - a.stamp;
}

// A frame is 357368 master clocks and 17088 guest cycles, and a write's offset is scaled between
// them, rounding down. Half a frame, 178684 clocks, gives 8544; 357367 gives 17087. From 357368 on
// the result is held at 17087, the frame's last cycle, so a late write never gets a stamp
// belonging to the next frame.
TEST_F(RegisterTest, PortWritesAreStampedAtTheFramesGuestCycle) {
  s_info.run_one_frame = WriteEarlyAndLate;
  struct Case {
    uint64_t clocks;
    uint64_t into_frame;  // guest cycles after the frame's first
  };
  const Case cases[] = {
      {0, 0}, {178684, 8544}, {357367, 17087}, {357368, 17087}, {1000000, 17087},
  };
  for (int frame = 0; frame < 2; frame++) RtlRunFrame(0);
  for (const Case &c : cases) {
    s_late_clocks = c.clocks;
    RtlRunFrame(0);
    EXPECT_EQ(s_late_target, (uint64_t)s_frame_at_write * 17088 + c.into_frame) << c.clocks << " clocks late";
    EXPECT_EQ(s_queue_depth, 2u) << "a port write waits in the queue for its moment";
    EXPECT_EQ(s_stamp_gap, c.into_frame) << c.clocks << " clocks late";
  }
  // Without a frame timeline (right after a reset) a port write applies at once.
  RtlReset(1);
  WriteReg(0x2142, 0x33);
  EXPECT_EQ(g_snes->apu->portsIn[2], 0x33);
  EXPECT_EQ(apu_portQueueDepth(g_snes->apu), 0u);
}

// A unit that owes ten frames catches up a frame per sync and per frame
// boundary, never more.
TEST_F(RegisterTest, CatchUpRunsAtMostAFrameAtATime) {
  for (int frame = 0; frame < 12; frame++) RtlRunFrame(0);
  Apu *apu = g_snes->apu;
  apu_clearPortQueue(apu);
  WriteReg(0x2140, 0x11);  // anchors the port queue at the write
  ASSERT_EQ(apu->anchored, 1);
  // Moving the anchor back by ten frames of cycles makes the sound unit appear that far behind,
  // without running anything.
  apu->anchorGuest -= 10 * kApuCyclesPerFrame;
  uint64_t before = apu->apuCycles;
  // The sync call expects the APU lock to be held already, so the test takes it around the call.
  RtlApuLock();
  rtl_sync_apu_to_cpu_locked();
  RtlApuUnlock();
  EXPECT_EQ(apu->apuCycles - before, (uint64_t)kApuCyclesPerFrame) << "a port access";
  before = apu->apuCycles;
  RtlRunFrame(0);
  EXPECT_LE(apu->apuCycles - before, (uint64_t)kApuCyclesPerFrame + 1) << "a frame boundary";
}

// ---------------------------------------------------------------------------
// Observers
// ---------------------------------------------------------------------------

std::vector<std::pair<uint16_t, uint8_t>> s_writes;
bool SwallowA(uint16_t adr, uint8_t val) {
  s_writes.push_back({adr, val});
  return true;
}
// Logs the complement of the value, so the log shows which of the two observers made an entry:
// 0x0f is recorded as 0xf0.
bool SwallowB(uint16_t adr, uint8_t val) {
  s_writes.push_back({adr, (uint8_t)(val ^ 0xff)});
  return true;
}
// Records the write but returns false, which lets it go on to the port.
bool Watch(uint16_t adr, uint8_t val) {
  s_writes.push_back({adr, val});
  return false;
}
// Each N yields a separate function, and so a separate address. That is needed to fill the
// observer table, since adding an address twice keeps one entry.
template <int N>
bool Nth(uint16_t, uint8_t) {
  return false;
}

uint8_t s_seen_by_second;
bool ChangeTo42(uint16_t, uint8_t *val) {
  *val = 42;
  return false;
}
// Returning true ends the chain, so the value it saw is also the one the reader gets.
bool ClaimAndRecord(uint16_t, uint8_t *val) {
  s_seen_by_second = *val;
  return true;
}
bool NeverReached(uint16_t, uint8_t *val) {
  *val = 7;
  return false;
}

TEST_F(RegisterTest, WriteObserversAllRunAndAnyOfThemSwallows) {
  ASSERT_EQ(RtlAddApuPortObserver(SwallowA), 1);
  ASSERT_EQ(RtlAddApuPortObserver(SwallowB), 1);
  EXPECT_EQ(RtlAddApuPortObserver(SwallowA), 1) << "adding twice keeps one entry";
  s_writes.clear();
  // Cleared first, so that a 0 afterwards shows 0x0f did not arrive.
  g_snes->apu->portsIn[0] = 0;
  WriteReg(0x2140, 0x0f);
  EXPECT_EQ(s_writes, (std::vector<std::pair<uint16_t, uint8_t>>{{0x2140, 0x0f}, {0x2140, 0xf0}}));
  EXPECT_EQ(g_snes->apu->portsIn[0], 0) << "the write is swallowed";
  // Observers stay registered until removed. Leaving these two in would take two of the eight
  // places filled below and carry over into later tests.
  RtlRemoveApuPortObserver(SwallowA);
  RtlRemoveApuPortObserver(SwallowB);

  int added = 0;
  added += RtlAddApuPortObserver(Nth<0>) + RtlAddApuPortObserver(Nth<1>) + RtlAddApuPortObserver(Nth<2>);
  added += RtlAddApuPortObserver(Nth<3>) + RtlAddApuPortObserver(Nth<4>) + RtlAddApuPortObserver(Nth<5>);
  added += RtlAddApuPortObserver(Nth<6>) + RtlAddApuPortObserver(Nth<7>);
  EXPECT_EQ(added, 8);
  EXPECT_EQ(RtlAddApuPortObserver(Nth<8>), 0) << "a ninth observer is refused";
  EXPECT_EQ(RtlAddApuPortObserver(nullptr), 0);
  for (auto fn : {Nth<0>, Nth<1>, Nth<2>, Nth<3>, Nth<4>, Nth<5>, Nth<6>, Nth<7>}) RtlRemoveApuPortObserver(fn);
}

// Registration order is the chain's order. A read that starts with 1 becomes 42 in the first
// observer, is claimed by the second, and never reaches the third, which would have made it 7.
TEST_F(RegisterTest, ReadObserversChainUntilOneClaims) {
  ASSERT_EQ(RtlAddApuPortReadObserver(ChangeTo42), 1);
  ASSERT_EQ(RtlAddApuPortReadObserver(ClaimAndRecord), 1);
  ASSERT_EQ(RtlAddApuPortReadObserver(NeverReached), 1);
  s_seen_by_second = 0;
  EXPECT_EQ(rtl_apu_port_observers_read(0x2141, 1), 42);
  EXPECT_EQ(s_seen_by_second, 42) << "the changed value reaches the next observer";
  EXPECT_EQ(ReadReg(0x2143), 42) << "CPU reads of the ports pass through the observers";
  // Both bytes of the word go through the observers, so 42 appears in the low and the high half:
  // 0x2a2a.
  EXPECT_EQ(ReadRegWord(0x2140), 42 | 42 << 8);
  EXPECT_EQ(g_cpu.open_bus, 42);
  RtlRemoveApuPortReadObserver(ChangeTo42);
  RtlRemoveApuPortReadObserver(ClaimAndRecord);
  RtlRemoveApuPortReadObserver(NeverReached);
  EXPECT_EQ(rtl_apu_port_observers_read(0x2141, 1), 1);
}

// 0x1234 written to $2140 must show up as 0x12 at $2141 and then 0x34 at $2140. The same order is
// required of WriteRegWord and of a 16-bit CPU write through bank 0.
TEST_F(RegisterTest, WordWritesToTheApuPortsGoHighByteFirst) {
  ASSERT_EQ(RtlAddApuPortObserver(Watch), 1);
  s_writes.clear();
  WriteRegWord(0x2140, 0x1234);
  EXPECT_EQ(s_writes, (std::vector<std::pair<uint16_t, uint8_t>>{{0x2141, 0x12}, {0x2140, 0x34}}));
  s_writes.clear();
  cpu_write16(&g_cpu, 0x00, 0x2142, 0xabcd);
  EXPECT_EQ(s_writes, (std::vector<std::pair<uint16_t, uint8_t>>{{0x2143, 0xab}, {0x2142, 0xcd}}));
  RtlRemoveApuPortObserver(Watch);
}

// Does the same write once as a word and once as low byte then high byte, each on a newly started
// console, and compares the address and the words reached. With VMAIN 0x00 the address moves on
// after the low byte, so the two halves land in different words, $1000 and $1001.
TEST_F(RegisterTest, AVramWordWriteActsAsTwoByteWrites) {
  struct Case {
    const char *name;
    uint8_t vmain;
  };
  const Case cases[] = {
      {"increment after the high byte", 0x80}, {"increment after the low byte", 0x00},
      {"step 32 after the high byte", 0x81},   {"remap 8-bit rotation", 0x84},
      {"remap 10-bit rotation, low byte", 0x0c},
  };
  for (const Case &c : cases) {
    uint16_t words[2][4];
    uint16_t addr_after[2];
    for (int way = 0; way < 2; way++) {
      ASSERT_TRUE(Start(test_rom::LoRom()));
      WriteReg(0x2115, c.vmain);
      WriteRegWord(0x2116, 0x1000);
      if (way == 0) {
        WriteRegWord(0x2118, 0x1234);
      } else {
        WriteReg(0x2118, 0x34);
        WriteReg(0x2119, 0x12);
      }
      addr_after[way] = g_ppu->vram_addr;
      // The words either way could have landed in.
      const uint16_t where[4] = {0x1000, 0x1001, 0x1020, 0x1008};
      // $1001 and $1020 are one step on, by 1 and by 32. $1008 is where the 10-bit rotation puts
      // $1001, because the low address bits move up by three.
      for (int i = 0; i < 4; i++) words[way][i] = g_ppu->vram[where[i]];
      uint32_t nonzero = 0;
      for (uint32_t i = 0; i < 0x8000; i++) nonzero += g_ppu->vram[i] != 0;
      // Two bytes can touch at most two words, so a higher count means something was written
      // outside the four addresses compared.
      EXPECT_LE(nonzero, 2u) << c.name;
    }
    EXPECT_EQ(addr_after[0], addr_after[1]) << c.name;
    EXPECT_EQ(memcmp(words[0], words[1], sizeof(words[0])), 0) << c.name;
  }
  // The loop shows just that both ways agree; this fixes the actual result for one mode.
  ASSERT_TRUE(Start(test_rom::LoRom()));
  WriteReg(0x2115, 0x80);
  WriteRegWord(0x2116, 0x1000);
  WriteRegWord(0x2118, 0x1234);
  EXPECT_EQ(g_ppu->vram[0x1000], 0x1234);
  EXPECT_EQ(g_ppu->vram_addr, 0x1001);
}

// ---------------------------------------------------------------------------
// CPU-side registers
// ---------------------------------------------------------------------------

TEST_F(RegisterTest, CpuSideRegistersAndLatches) {
  WriteReg(0x420c, 0x81);
  EXPECT_EQ(g_quillfen_last_hdmaen, 0x81);
  WriteReg(0x420d, 0x01);
  EXPECT_EQ(g_memsel, 1);
  // Bit 0 alone sets the speed: 0xfe has every other bit set and still gives 0.
  WriteReg(0x420d, 0xfe);
  EXPECT_EQ(g_memsel, 0);
  WriteReg(0x4202, 12);
  // Writing $4203 starts the multiplication, so the first factor has to be in $4202 by then.
  WriteReg(0x4203, 11);
  EXPECT_EQ(ReadRegWord(0x4216), 132) << "the multiplier answers through the internal registers";

  // A latch written by game code reaches the joypads.
  RtlSetPadState(0, kPadB | kPadStart | kPadA);
  // The 1 then 0 latches the buttons, after which each read shifts out one of them. The first read
  // fills bit 0, matching the order of the kPad bits.
  WriteReg(0x4016, 1);
  WriteReg(0x4016, 0);
  uint16_t bits = 0;
  for (int i = 0; i < 16; i++) bits |= (uint16_t)((ReadReg(0x4016) & 1) << i);
  EXPECT_EQ(bits, kPadB | kPadStart | kPadA);

  EXPECT_EQ(ReadRegOpenBus(0x2000, 0x5d), 0x5d) << "MSU-1 off: open bus";
  EXPECT_EQ(ReadRegOpenBus(0x5000, 0x6e), 0x6e) << "unmapped: open bus";
}

// ---------------------------------------------------------------------------
// Sound-program upload
// ---------------------------------------------------------------------------

// A LoROM image with an upload stream at $00:8100 (file offset $100).
std::vector<uint8_t> WithStream(const std::vector<uint8_t> &stream) {
  std::vector<uint8_t> img = test_rom::LoRom();
  // The copy overwrites bytes in place and does not enlarge the image, so the stream has to fit
  // between offset $100 and its end.
  std::copy(stream.begin(), stream.end(), img.begin() + 0x100);
  return img;
}

// Stores a 24-bit address, low byte first, where the direct page starts; the upload reads its
// source pointer from there. $808100 becomes 00 81 80 at $40 to $42.
void PointDirectPageAt(uint32_t adr24) {
  g_cpu.D = 0x0040;
  g_ram[0x40] = (uint8_t)adr24;
  g_ram[0x41] = (uint8_t)(adr24 >> 8);
  g_ram[0x42] = (uint8_t)(adr24 >> 16);
}

TEST_F(RegisterTest, UploadInstallsTheProgramWhileTheBootRomIsVisible) {
  ASSERT_TRUE(Start(WithStream({3, 0, 0x00, 0x03, 0xe8, 0x55, 0xc4,  // 3 bytes to $0300
                                1, 0, 0xff, 0xff, 0x99,              // 1 byte to $FFFF
                                0, 0, 0x00, 0x03})));                // entry $0300
  Apu *apu = g_snes->apu;
  ASSERT_EQ(apu->iplVisible, 1);
  // The output port, A, X, Y and P start with values the upload must change, so the checks below
  // cannot pass on leftovers.
  apu->portsOut[0] = 0xaa;
  PointDirectPageAt(0x008100);
  g_cpu.A = 0x1234;
  g_cpu.X = g_cpu.Y = 7;
  g_cpu.P = 0xff;
  EXPECT_EQ(RtlHandleSpcUpload(&g_cpu), 1);
  EXPECT_EQ(apu->ram[0x300], 0xe8);
  EXPECT_EQ(apu->ram[0x302], 0xc4);
  EXPECT_EQ(apu->ram[0xffff], 0x99);
  EXPECT_EQ(apu->iplVisible, 0);
  EXPECT_EQ(apu->portsOut[0], 0);
  EXPECT_EQ(apu->spc->pc, 0x0300);
  EXPECT_EQ(apu->spc->sp, 0xef) << "a stack pointer of 0 becomes $EF";
  // The low byte of A is cleared and the high byte kept: $1234 becomes $1200. P goes from $FF to
  // $7F, losing just its top bit, the negative flag.
  EXPECT_EQ(g_cpu.A, 0x1200);
  EXPECT_EQ(g_cpu.X, 0);
  EXPECT_EQ(g_cpu.Z, 1);
  EXPECT_EQ(g_cpu.P, 0x7f);
}

TEST_F(RegisterTest, AnUploadWithEntryZeroLeavesTheSoundCpuAlone) {
  ASSERT_TRUE(Start(WithStream({0, 0, 0, 0})));
  Apu *apu = g_snes->apu;
  uint16_t pc = apu->spc->pc;
  apu->portsIn[3] = 9;
  // Bank $80 mirrors bank $00 in LoROM, so this pointer reaches the same stream at file offset
  // $100.
  PointDirectPageAt(0x808100);
  EXPECT_EQ(RtlUploadSpcImageFromDp(&g_cpu), 1);
  // Even with nothing to start, the boot ROM is switched off and the input ports are cleared; just
  // the program counter keeps its value.
  EXPECT_EQ(apu->iplVisible, 0);
  EXPECT_EQ(apu->portsIn[3], 0);
  EXPECT_EQ(apu->spc->pc, pc);
}

TEST_F(RegisterTest, ABadUploadStreamIsRefused) {
  std::vector<uint8_t> stream;
  // Makes 513 one-byte blocks with no end block. The address byte wraps, so blocks 0, 256 and 512
  // all target $0400, and each carries the value 1 there; the check on ram[0x400] therefore holds
  // however far the copying got.
  for (int i = 0; i < 513; i++) stream.insert(stream.end(), {1, 0, (uint8_t)i, 0x04, (uint8_t)(i + 1)});
  ASSERT_TRUE(Start(WithStream(stream)));
  PointDirectPageAt(0x008100);
  testing::internal::CaptureStderr();
  EXPECT_EQ(RtlUploadSpcImageFromDp(&g_cpu), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[apu] bad SPC upload stream at 00:8100\n");
  EXPECT_EQ(g_snes->apu->ram[0x400], 1) << "blocks copied before the refusal stay";
  EXPECT_EQ(g_snes->apu->iplVisible, 1);
}

}  // namespace
