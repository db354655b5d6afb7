// Coprocessor cartridges on the headless harness: Overload's CX4 test, and
// our CX4, DSP-1 and S-DD1 ROMs with what each leaves in work RAM; and
// snapshots taken while a coprocessor is mid-command, loaded into a fresh
// machine.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "game/game_rtl.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_snapshot.h"
#include "runtime/state_stream.h"
#include "snes/cart.h"
#include "snes/cx4.h"
#include "snes/dsp1.h"
#include "snes/sdd1.h"
#include "snes/snes.h"
#include "support/harness.h"
#include "support/sdd1_encoder.h"
#include "support/testdata.h"
#include "support/work_folder.h"

namespace {

using Bytes = std::vector<uint8_t>;

uint16_t WramWord(uint32_t offset) { return (uint16_t)(g_ram[offset] | g_ram[offset + 1] << 8); }

// Runs until the byte at the work-RAM offset holds value; the frames it took,
// or -1.
int RunUntilByte(uint32_t offset, uint8_t value, int max_frames) {
  int frames = harness::RunUntil([&] { return g_ram[offset] == value; }, max_frames);
  return g_ram[offset] == value ? frames : -1;
}

Cart *TheCart() { return g_snes ? g_snes->cart : nullptr; }

// ---------------------------------------------------------------------------
// Overload's CX4 test: one row per memory range, "PASS" at column 27 of its
// row in the BG3 tilemap at word $4000 when the range behaves.
// ---------------------------------------------------------------------------

struct OverloadRow {
  int row;
  const char *label;
};
const OverloadRow kOverloadRows[] = {
    {5, "MEMORY TEST"},   {6, "$6000-$6BFF"}, {7, "$7000-$7BFF"}, {8, "$7F40-$7F4F"},
    {9, "$7F50-$7F5F"},   {10, "$7F60-$7F7F"}, {11, "$7F80-$7FFF"},
};

// Rows the CX4 model does not pass, with the rule behind each.
const std::map<std::string, const char *> kOverloadDepartures = {};

TEST(Cx4Rom, OverloadTestPassesEveryRowTheModelCovers) {
  REQUIRE_TESTDATA("roms/overload-cx4/cx4test.sfc");
  WorkFolder folder({"QUILLFEN_DSP1_ROM", "QUILLFEN_CX4_ROM"});
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(harness::BootFile(testdata::Path("roms/overload-cx4/cx4test.sfc")));
  ASSERT_TRUE(TheCart());
  EXPECT_EQ(TheCart()->type, kCartCx4);
  ASSERT_NE(TheCart()->cx4, nullptr);
  // The test clears memory first and shows its rows after some 35 frames.
  auto shown = [] {
    const std::string last = harness::VramText(0x4000 + 32 * 11, 32);
    return last.find("PASS") != std::string::npos || last.find("FAIL") != std::string::npos;
  };
  harness::RunUntil(shown, 120);
  std::string screen;
  for (int r = 0; r < 14; r++) screen += harness::VramText((uint16_t)(0x4000 + 32 * r), 32) + "\n";
  for (const OverloadRow &row : kOverloadRows) {
    const std::string text = harness::VramText((uint16_t)(0x4000 + 32 * row.row), 32);
    ASSERT_NE(text.find(row.label), std::string::npos) << "row " << row.row << "\n" << screen;
    const std::string mark = text.substr(27, 4);
    if (kOverloadDepartures.count(row.label))
      EXPECT_EQ(mark, "FAIL") << row.label << " passes now; drop it from the table ("
                              << kOverloadDepartures.at(row.label) << ")";
    else
      EXPECT_EQ(mark, "PASS") << row.label << "\n" << screen;
  }
}

// ---------------------------------------------------------------------------
// Our CX4 program (tests/roms/cx4_program.s): x * y as two 24-bit halves,
// data ROM[255] + $23 by a call, data ROM[257] >> 4.
// ---------------------------------------------------------------------------

TEST(Cx4Rom, ProgramResultsReachTheCpuThroughTheIrq) {
  WorkFolder folder({"QUILLFEN_DSP1_ROM", "QUILLFEN_CX4_ROM"});
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("cx4_program")));
  ASSERT_EQ(TheCart()->type, kCartCx4);
  ASSERT_GE(RunUntilByte(0x06, 1, 60), 0) << "stage " << (int)g_ram[2] << ", IRQs " << (int)g_ram[4];
  const uint8_t kResults[12] = {0x00, 0xb0, 0xcb, 0xed, 0xff, 0xff, 0xa3, 0x80, 0x00, 0x00, 0x00, 0x01};
  for (int i = 0; i < 12; i++) EXPECT_EQ(g_ram[0x100 + i], kResults[i]) << "result byte " << i;
  EXPECT_EQ(g_ram[4], 1) << "one IRQ";
  Cx4 *cx4 = TheCart()->cx4;
  EXPECT_TRUE(cx4->halt);
  EXPECT_FALSE(cx4_irq_pending(cx4)) << "the handler cleared the line";
  EXPECT_EQ(cx4_run_ring_count(cx4), 1u);
  EXPECT_EQ(cx4_rdrom_hits(cx4), 2u);
  uint32_t lowest = 0, highest = 0;
  cx4_rdrom_index_range(cx4, &lowest, &highest);
  EXPECT_EQ(lowest, 255u);
  EXPECT_EQ(highest, 257u);
  EXPECT_GT(cx4_instructions_executed(cx4), 600u) << "the delay loop ran";
}

// ---------------------------------------------------------------------------
// Our DSP-1 ROM (tests/roms/dsp1_commands.s) without firmware: the output
// words, worked out from the command definitions for the ROM's inputs.
// ---------------------------------------------------------------------------

const uint16_t kDsp1RomWords[] = {
    0x2000, 0x2001, 0x8000,                  // multiply, multiply | 1, $8000 * $8000
    0x7fff, 0x002f, 0x7fff, 0x0001,          // inverse of 0 and of $4000
    0xc000, 0x0002, 0x7082, 0x0000,          // inverse of $C000 and of $1234 (exponent 3)
    0x2d41, 0x2d41,                          // triangle
    0x0000, 0x001c,                          // radius
    0x01af, 0x0178,                          // rotate
    0x001a,                                  // range
    0x0000, 0x01bb, 0x08c4,                  // distance
    0x0000, 0x02ff, 0xff9d, 0x00ed,          // parameter
    0x0040, 0xffba, 0x009a,                  // project
    0x0174, 0xff25, 0x009a, 0x020e,          // raster, lines $FF90,
    0x0174, 0xff25, 0x009a, 0x020f,          //   $FF91
    0x0175, 0xff25, 0x009a, 0x0210,          //   and $FF92
    0x0c4c,                                  // the multiply split across frames
};

TEST(Dsp1Rom, EveryCommandThroughThePortsWithoutFirmware) {
  WorkFolder folder({"QUILLFEN_DSP1_ROM", "QUILLFEN_CX4_ROM"});
  ASSERT_TRUE(folder.ok());
  testing::internal::CaptureStderr();
  const bool booted = harness::BootFile(testdata::TestRom("dsp1_commands"));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(booted);
  EXPECT_NE(err.find("[dsp1] no firmware found; using firmware-free HLE. Unverified commands stop execution and "
                     "request firmware.\n"),
            std::string::npos)
      << err;
  ASSERT_EQ(TheCart()->type, kCartDsp1LoRom);
  Dsp1 *dsp1 = TheCart()->dsp1;
  ASSERT_TRUE(dsp1_hle_active(dsp1));
  ASSERT_GE(RunUntilByte(0x04, 1, 60), 0) << "stage " << (int)g_ram[2];
  EXPECT_FALSE(dsp1_hle_failed(dsp1));
  for (size_t i = 0; i < std::size(kDsp1RomWords); i++)
    EXPECT_EQ(WramWord(0x100 + 2 * (uint32_t)i), kDsp1RomWords[i]) << "output word " << i;
  EXPECT_EQ(dsp1_command_count(dsp1, 0x10), 4u);
  EXPECT_EQ(dsp1_command_count(dsp1, 0x0a), 1u) << "raster streams on one command";
}

// ---------------------------------------------------------------------------
// Our S-DD1 ROM (tests/roms/sdd1_dma.s): four streams, one per bit-plane
// type, decompressed by DMA into work RAM one frame apart, then a DMA of
// count 0 into bank $7F.
// ---------------------------------------------------------------------------

struct Sdd1Stream {
  int which, bitplanes, context;
  uint32_t length, wram;
};
const Sdd1Stream kSdd1Streams[] = {
    {0, 0, 0, 256, 0x2000}, {1, 1, 1, 512, 0x2400}, {2, 2, 2, 384, 0x2800}, {3, 3, 3, 255, 0x2c00}};

// ROM offset of stream n: the ROM keeps a table of their $C0 addresses at
// its start ($8000).
uint32_t StreamOffset(const Bytes &rom, int n) {
  return (uint32_t)(rom[3 * n] | rom[3 * n + 1] << 8 | rom[3 * n + 2] << 16) & 0xffff;
}

TEST(Sdd1Rom, DecompressingDmasFillWorkRam) {
  const Bytes rom = testdata::ReadFile(testdata::TestRom("sdd1_dma"));
  ASSERT_EQ(rom.size(), 0x8000u);
  ASSERT_TRUE(harness::Boot(rom));
  ASSERT_EQ(TheCart()->type, kCartSdd1);
  ASSERT_GE(RunUntilByte(0x04, 1, 60), 0) << "stage " << (int)g_ram[2];
  for (const Sdd1Stream &s : kSdd1Streams) {
    SCOPED_TRACE("stream " + std::to_string(s.which));
    const Bytes plain = sdd1_test::Pattern(s.which, s.length);
    EXPECT_EQ(Bytes(g_ram + s.wram, g_ram + s.wram + s.length), plain);
    EXPECT_EQ(rom[StreamOffset(rom, s.which)] >> 4, s.bitplanes << 2 | s.context) << "header nibble";
  }
  // 65,536 bytes of stream 0 into bank $7F, the input read as 0 past the ROM.
  const uint32_t off = StreamOffset(rom, 0);
  Bytes want(65536);
  sdd1_decompress(want.data(), rom.data() + off, rom.size() - off, 0);
  EXPECT_TRUE(memcmp(g_ram + 0x10000, want.data(), want.size()) == 0);
  EXPECT_EQ(sdd1_read(TheCart()->sdd1, 0x4801), 0) << "each transfer cleared its channel's bit";
}

// ---------------------------------------------------------------------------
// Snapshots in the middle of a coprocessor command.
// ---------------------------------------------------------------------------

RtlGameInfo MakeGame() {
  RtlGameInfo g = harness::GameRecord();
  g.save_extra = kGameInfo.save_extra;
  g.load_extra = kGameInfo.load_extra;
  g.after_load = kGameInfo.after_load;
  return g;
}
RtlGameInfo s_game = MakeGame();

Bytes SavePlain() {
  Bytes b(RtlSaveSnapshotToMemory(nullptr, 0));
  if (b.empty() || RtlSaveSnapshotToMemory(b.data(), b.size()) != b.size()) return {};
  return b;
}

uint64_t BlockSize(const std::function<void(RtlStateStream *)> &fn) {
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, nullptr, 0, true);
  fn(&s);
  return s.pos;
}

struct SnapshotCase {
  const char *rom;
  uint32_t stage;     // work-RAM byte that marks the middle
  uint8_t middle;     // its value there
  uint32_t done;      // work-RAM byte set at the end
  std::function<bool()> mid_command;
};

void PrintTo(const SnapshotCase &c, std::ostream *os) { *os << c.rom; }

class CoprocessorSnapshot : public testing::TestWithParam<SnapshotCase> {};

TEST_P(CoprocessorSnapshot, MidCommandRoundTripIntoAFreshMachine) {
  const SnapshotCase &c = GetParam();
  WorkFolder folder({"QUILLFEN_DSP1_ROM", "QUILLFEN_CX4_ROM"});
  ASSERT_TRUE(folder.ok());
  const std::string path = testdata::TestRom(c.rom);
  ASSERT_TRUE(harness::BootFile(path));
  RtlRegisterGame(&s_game);
  ASSERT_GE(RunUntilByte(c.stage, c.middle, 60), 0);
  ASSERT_TRUE(c.mid_command()) << "not in the middle of a command";
  const Bytes image = SavePlain();
  ASSERT_FALSE(image.empty());
  harness::RunFrames(8);
  ASSERT_EQ(g_ram[c.done], 1) << "the ROM finishes";
  const Bytes expected(g_ram, g_ram + 0x20000);

  ASSERT_TRUE(harness::BootFile(path));
  RtlRegisterGame(&s_game);
  ASSERT_EQ(RtlLoadSnapshotFromMemory(image.data(), image.size()), 1);
  EXPECT_TRUE(c.mid_command());
  EXPECT_EQ(SavePlain(), image) << "save, load into a fresh machine, save again";
  harness::RunFrames(8);
  EXPECT_TRUE(Bytes(g_ram, g_ram + 0x20000) == expected) << "work RAM after the same frames";
}

INSTANTIATE_TEST_SUITE_P(
    Roms, CoprocessorSnapshot,
    testing::Values(
        SnapshotCase{"cx4_program", 0x02, 1, 0x06,
                     [] {
                       Cx4 *cx4 = TheCart()->cx4;
                       return cx4 && !cx4->halt && cx4->suspendOn;
                     }},
        SnapshotCase{"dsp1_commands", 0x02, 1, 0x04,
                     [] {
                       Dsp1 *d = TheCart()->dsp1;
                       return d && d->hle.phase == kDsp1PhaseInput && d->hle.inputByte == 2;
                     }},
        SnapshotCase{"sdd1_dma", 0x02, 2, 0x04,
                     [] {
                       Sdd1 *s = TheCart()->sdd1;
                       return s && sdd1_read(s, 0x4800) == 1 && sdd1_read(s, 0x4805) == 1;
                     }}),
    [](const testing::TestParamInfo<SnapshotCase> &info) { return std::string(info.param.rom); });

TEST(CoprocessorSnapshot, BlockSizes) {
  WorkFolder folder({"QUILLFEN_DSP1_ROM", "QUILLFEN_CX4_ROM"});
  struct Case {
    const char *rom;
    std::function<uint64_t()> size;
    uint64_t want;
  };
  const Case kCases[] = {
      {"cx4_program", [] { return BlockSize([](RtlStateStream *s) { cx4_saveload(TheCart()->cx4, s); }); },
       kCx4BlockSize},
      {"cx4_program", [] { return BlockSize([](RtlStateStream *s) { cx4_saveload_clock(TheCart()->cx4, s); }); }, 8},
      {"dsp1_commands", [] { return BlockSize([](RtlStateStream *s) { dsp1_saveload(TheCart()->dsp1, s); }); },
       kDsp1BlockSize},
      {"sdd1_dma", [] { return BlockSize([](RtlStateStream *s) { sdd1_saveload(TheCart()->sdd1, s); }); },
       kSdd1BlockSize},
  };
  EXPECT_EQ(kCx4BlockSize, 4337);
  EXPECT_EQ(kDsp1BlockSize, 716);
  EXPECT_EQ(kSdd1BlockSize, 118);
  for (const Case &k : kCases) {
    ASSERT_TRUE(harness::BootFile(testdata::TestRom(k.rom))) << k.rom;
    EXPECT_EQ(k.size(), k.want) << k.rom;
  }
}

}  // namespace
