// Coprocessor cartridges through the headless harness: our SA-1 and SuperFX
// fixtures (tests/roms/sa1.s, superfx.s), PeterLemon's GSU tests and demos
// with their screenshots (the drawing demos also through the rebuilt program),
// VitorVilela7's SA-1 speed test, and snapshots taken while a chip is in the
// middle of a job.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "game/game_rtl.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_snapshot.h"
#include "runtime/cpu_state.h"
#include "runtime/interp_bridge.h"
#include "runtime/state_stream.h"
#include "snes/cart.h"
#include "snes/sa1.h"
#include "snes/snes.h"
#include "snes/superfx.h"
#include "support/harness.h"
#include "support/rebuilt_program.h"
#include "support/testdata.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string Screen(uint16_t map_base) {
  std::string text;
  for (int r = 0; r < 32; r++) text += harness::VramText((uint16_t)(map_base + 32 * r), 32) + "\n";
  return text;
}

// Runs until the tilemap stops changing for `quiet` frames.
void RunUntilStable(uint16_t map_base, int quiet, int max_frames) {
  std::string last;
  int same = 0;
  for (int f = 0; f < max_frames && same < quiet; f += 10) {
    harness::RunFrames(10);
    std::string now = harness::VramText(map_base, 32 * 32);
    same = now == last ? same + 10 : 0;
    last = now;
  }
}

// Boots a ROM and returns what the loader printed.
std::string BootAndCapture(const std::string &path) {
  testing::internal::CaptureStdout();
  bool ok = harness::BootFile(path);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(ok) << path;
  return out;
}

// ---------------------------------------------------------------------------
// Loading

TEST(CoprocessorCartridges, LoadAsTheirBoardTypes) {
  struct Case {
    std::string path;
    const char *line;
    int type;
    uint32_t ram;
  };
  const Case kCases[] = {
      {testdata::TestRom("sa1"),
       "[snes_load] name=QUILLFEN SA-1 TEST    coproc=3 chips=4 maker=01 -> cartType=7\n", kCartSa1, 8192},
      {testdata::TestRom("superfx"),
       "[snes_load] name=QUILLFEN SUPERFX TEST coproc=1 chips=5 maker=01 -> cartType=3\n", kCartSuperFx, 65536},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(BootAndCapture(c.path), c.line);
    const Cart *cart = g_snes->cart;
    EXPECT_EQ(cart->type, c.type);
    EXPECT_EQ(cart->ramSize, c.ram);
    EXPECT_EQ(cart->sa1 != nullptr, c.type == kCartSa1);
    EXPECT_EQ(cart->superfx != nullptr, c.type == kCartSuperFx);
  }
}

TEST(CoprocessorCartridges, PeterLemonGsuRomsLoadWith64KibOfGsuRam) {
  REQUIRE_TESTDATA("roms/peterlemon-gsu");
  std::vector<std::string> roms = testdata::FilesEndingIn(testdata::Path("roms/peterlemon-gsu"), ".sfc");
  ASSERT_FALSE(roms.empty());
  for (const std::string &path : roms) {
    SCOPED_TRACE(path);
    EXPECT_NE(BootAndCapture(path).find("-> cartType=3\n"), std::string::npos);
    EXPECT_EQ(g_snes->cart->ramSize, 65536u);
    EXPECT_NE(g_snes->cart->superfx, nullptr);
  }
}

// ---------------------------------------------------------------------------
// SA-1 fixture: work RAM after the SA-1's sequence, computed from the chip's
// rules (the layout is in tests/roms/sa1.s).

// ROM tables of the fixture.
const uint8_t kDmaSource[16] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xf0, 0x0f};
const uint8_t kBrf[16] = {0, 1, 2, 3, 4, 5, 6, 7, 15, 14, 13, 12, 11, 10, 9, 8};
const uint8_t kVarData[6] = {0xa5, 0x3c, 0xf0, 0x81, 0x7e, 0x00};
const uint8_t kBitmap[32] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe, 0xff, 0x00, 0xff,
                             0x00, 0x21, 0x43, 0x65, 0x87, 0x0f, 0x0f, 0x0f, 0x0f, 0xf0, 0xf0,
                             0xf0, 0xf0, 0x5a, 0xa5, 0x5a, 0xa5, 0x12, 0x34, 0x56, 0x78};

uint8_t Plane(const uint8_t px[8], int n) {
  uint8_t b = 0;
  for (int j = 0; j < 8; j++) b |= (uint8_t)(((px[j] >> n) & 1) << (7 - j));
  return b;
}

Bytes Le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; i++) b.push_back((uint8_t)(v >> (8 * i)));
  return b;
}

struct Expect {
  uint32_t wram;
  Bytes bytes;
  const char *what;
};

std::vector<Expect> Sa1FixtureTable() {
  // Cumulative sum: MR + $7FFF x $7FFF until a carry out of bit 39.
  uint64_t mr = 0, steps = 0;
  const uint64_t product = 0x7fffull * 0x7fff;
  do {
    mr += product;
    steps++;
  } while (!(mr >> 40));
  mr &= 0xffffffffffull;
  // The port: 4 bits a step over the little-endian stream.
  uint64_t stream = 0;
  for (int i = 5; i >= 0; i--) stream = stream << 8 | kVarData[i];
  Bytes port;
  for (int k = 0; k < 4; k++) {
    port.push_back((uint8_t)(stream >> (4 * k)));
    port.push_back((uint8_t)(stream >> (4 * k + 8)));
  }
  // Type 2, 4bpp: line 0 at rows 0, line 1 at row 1 of one tile.
  Bytes tile2(32, 0);
  for (int line = 0; line < 2; line++)
    for (int n = 0; n < 4; n++) tile2[2 * line + (n & 1) + 16 * (n >> 1)] = Plane(kBrf + 8 * line, n);
  // Type 1, 4bpp, one character per line: rows of 4 bytes, low nibble first.
  Bytes tile1(32, 0);
  for (int y = 0; y < 8; y++) {
    uint8_t px[8];
    for (int j = 0; j < 8; j++) px[j] = (kBitmap[4 * y + j / 2] >> (4 * (j & 1))) & 15;
    for (int n = 0; n < 4; n++) tile1[2 * y + (n & 1) + 16 * (n >> 1)] = Plane(px, n);
  }
  return {
      {0x0000, {0x55}, "the S-CPU finished"},
      {0x0010, {1, 0}, "one S-CPU IRQ, through SIV and not the ROM vector"},
      {0x0400, tile1, "type-1 conversion read through BW-RAM"},
      {0x1000, {2, 1}, "SA-1 status and the S-CPU's acknowledge"},
      {0x1010, Le(0xfffff448, 4), "-3 x 1000"},
      {0x1014, Le(0x0001fffc, 5), "-7 / 2: remainder 1, quotient -4"},
      {0x1020, Le(steps, 2), "sum steps until OF"},
      {0x1022, Le(mr, 5), "the sum, 40 bits"},
      {0x1027, {0x80}, "OF"},
      {0x1030, port, "variable-length port reads"},
      {0x1040, {1}, "timer IRQs taken"},
      {0x1100, Bytes(kDmaSource, kDmaSource + 16), "ROM to I-RAM DMA"},
      {0x1200, tile2, "type-2 conversion through BRF"},
      {0x1300, tile1, "the type-1 buffer in I-RAM"},
  };
}

TEST(Sa1Fixture, RunsItsSequenceAndWorkRamMatchesTheChipRules) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("sa1")));
  int frames = harness::RunUntil([] { return harness::Wram()[0] == 0x55; }, 120);
  ASSERT_LT(frames, 120) << "the S-CPU never finished";
  harness::RunFrames(2);
  const uint8_t *w = harness::Wram();
  for (const Expect &e : Sa1FixtureTable()) {
    Bytes got(w + e.wram, w + e.wram + e.bytes.size());
    EXPECT_EQ(got, e.bytes) << e.what << " at $" << std::hex << e.wram;
  }
  Sa1 *sa1 = g_snes->cart->sa1;
  uint16_t counter = (uint16_t)(w[0x1060] | w[0x1061] << 8);
  EXPECT_GT(counter, 0) << "the SA-1 goes on working";
  EXPECT_EQ(sa1->regs.sa1_reset, 0);
  EXPECT_GT(sa1_instructions_executed(sa1), 1000u);
}

// ---------------------------------------------------------------------------
// SuperFX fixture: each job's sum of the first 256 frame-buffer words, from a
// plain model of the plotting: 4bpp characters of 32 bytes in columns of 16
// (128 rows), a transparent colour (low nibble 0) leaving the old pixel.

TEST(SuperFxFixture, JobsPlotAndSumAsTheRulesSay) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("superfx")));
  harness::RunFrames(40);
  const uint8_t *w = harness::Wram();
  int jobs = w[0] | w[1] << 8;
  ASSERT_GE(jobs, 10) << "the CPU takes the GSU's IRQ after every job";
  ASSERT_LE(jobs, 64);
  std::vector<uint8_t> pixel(128 * 128, 0);  // [x * 128 + y]
  for (int k = 0; k < jobs; k++) {
    for (int x = 0; x < 128; x++)
      for (int y = 0; y < 128; y++)
        if ((x + y + k) & 15) pixel[x * 128 + y] = (uint8_t)((x + y + k) & 15);
    // Words 0-255: characters 0-15, the column x 0-7.
    uint8_t bytes[512] = {};
    for (int x = 0; x < 8; x++)
      for (int y = 0; y < 128; y++) {
        int base = ((x >> 3) * 16 + (y >> 3)) * 32 + (y & 7) * 2;
        for (int n = 0; n < 4; n++)
          bytes[base + (n & 1) + 16 * (n >> 1)] |= (uint8_t)(((pixel[x * 128 + y] >> n) & 1) << (7 - (x & 7)));
      }
    uint16_t sum = 0;
    for (int i = 0; i < 256; i++) sum = (uint16_t)(sum + (bytes[2 * i] | bytes[2 * i + 1] << 8));
    EXPECT_EQ(w[0x200 + 2 * k] | w[0x201 + 2 * k] << 8, sum) << "job " << k;
  }
}

// The speed test has no verdict: it draws a table of measured speeds into a
// bitmap (not a tilemap), and prints "FAILED" in a row through the routine
// at $00:879C (LDA #$8801, the text's address) when a measurement fails.
int s_failed_rows;
void CountFailedRow(CpuState *, uint32_t) { s_failed_rows++; }

TEST(Sa1Fixture, VitorVilelaSpeedTestFillsItsTable) {
  REQUIRE_TESTDATA("roms/vitorvilela-sa1/speed_test_v51.sfc");
  ASSERT_TRUE(harness::BootFile(testdata::Path("roms/vitorvilela-sa1/speed_test_v51.sfc")));
  s_failed_rows = 0;
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x00879c, CountFailedRow));
  harness::RunFrames(50);
  interp_bridge_set_pre_opcode_hook(0x00879c, nullptr);
  EXPECT_EQ(s_failed_rows, 0);
  // The 12 rows of the first page: white digits in the speed column.
  const std::vector<uint32_t> &frame = harness::Frame();
  for (int row = 0; row < 12; row++) {
    int white = 0;
    for (int y = 37 + 8 * row; y < 44 + 8 * row; y++)
      for (int x = 176; x < 250; x++) white += (frame[y * harness::kWidth + x] & 0xc0c0c0) == 0xc0c0c0;
    EXPECT_GT(white, 60) << "row " << row << " has no speed";
  }
  EXPECT_GT(sa1_instructions_executed(g_snes->cart->sa1), 1000000u);
}

// ---------------------------------------------------------------------------
// PeterLemon GSU tests and demos: no FAIL row, and the frame matches the
// screenshot under the one-step colour mapping of the CPU tests.

struct GsuCase {
  std::string rom;
};
void PrintTo(const GsuCase &c, std::ostream *os) { *os << c.rom; }

std::vector<GsuCase> GsuRoms() {
  std::vector<GsuCase> cases;
  for (const std::string &path : testdata::FilesEndingIn(testdata::Path("roms/peterlemon-gsu"), ".sfc"))
    cases.push_back({path.substr(path.rfind('/') + 1)});
  return cases;
}

class PeterLemonGsu : public testing::TestWithParam<GsuCase> {};

TEST_P(PeterLemonGsu, MatchesItsScreenshot) {
  const std::string &rom = GetParam().rom;
  std::string path = testdata::Path("roms/peterlemon-gsu/" + rom);
  ASSERT_TRUE(harness::BootFile(path));
  RunUntilStable(0x7c00, 120, 3000);
  std::string screen = Screen(0x7c00);
  if (rom.starts_with("GSU")) {
    EXPECT_EQ(screen.find("FAIL"), std::string::npos) << screen;
    EXPECT_NE(screen.find("PASS"), std::string::npos) << screen;
  }
  std::string png = path.substr(0, path.size() - 4) + ".png";
  EXPECT_EQ(testdata::ScreenshotDifference(harness::Frame(), harness::kWidth, harness::kHeight, png), "") << screen;
}

INSTANTIATE_TEST_SUITE_P(Roms, PeterLemonGsu, testing::ValuesIn(GsuRoms()),
                         [](const testing::TestParamInfo<GsuCase> &info) {
                           std::string n = info.param.rom.substr(0, info.param.rom.size() - 4);
                           n.erase(std::remove_if(n.begin(), n.end(), [](char ch) { return !isalnum(ch); }), n.end());
                           return n;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PeterLemonGsu);

// SuperFX drawing demos (roms/peterlemon-gsu-demo): an HDMA table on INIDISP
// (channel 1, one byte a line, written only where an entry starts) frames the
// canvas, while the CPU uploads the canvas by general DMA, naming channel 1
// in the same MDMAEN write. The 128-line demo uploads 8 KiB after vertical
// blank begins; its table blanks 32 + 15 lines, lights 128 and blanks the
// rest. The 192-line demo waits for line 205 (its table ended at line 204)
// and uploads 12 KiB into the next frame; its table (13 80 1D 0F 20 0F ...)
// blanks 19 lines, lights 185 and blanks the rest. In both the HDMA start of
// the frame ends the DMA still waiting on channel 1, which moves nothing.
struct DemoCase {
  const char *rom;  // below roms/peterlemon-gsu-demo, without .sfc
  const char *lit_rows;
};
void PrintTo(const DemoCase &c, std::ostream *os) { *os << c.rom; }

const DemoCase kDemos[] = {
    {"GSU2BPP256x128PlotPixel", "47-174"},
    {"GSU2BPP256x192PlotPixel", "19-203"},
};

// Rows of a screenshot that this ROM's own table does not give: they are
// compared as forced blank (black). The 192-line screenshot lights rows 17
// and 18, as a table of 17 blank and then 31 lit lines would (every other
// row agrees, the last lit one included); this ROM's first entry keeps
// INIDISP at $80 until its second entry writes $0F at line 19, and nothing
// else writes INIDISP: channel 1's DMA moves no byte (a byte moved would
// also move the channel's table start for the next frame).
struct ShotDeparture {
  const char *rom;
  int first_row, last_row;
};
const ShotDeparture kShotDepartures[] = {
    {"GSU2BPP256x192PlotPixel", 17, 18},
};

std::string DemoPath(const DemoCase &c) { return std::string("roms/peterlemon-gsu-demo/") + c.rom; }

class PeterLemonGsuDemo : public testing::TestWithParam<DemoCase> {};

// Through the program a player runs: its screenshot at frame 599 is the
// demo's PNG, with the rows of kShotDepartures taken as forced blank.
TEST_P(PeterLemonGsuDemo, RebuiltProgramMatchesTheScreenshot) {
  const DemoCase &c = GetParam();
  const std::string rom = DemoPath(c) + ".sfc";
  REQUIRE_TESTDATA(rom);
  rebuilt::Program program;
  program.WriteConfig("[General]\nDisableFrameDelay = 1\n");
  const std::string shot = program.path("shot.ppm");
  rebuilt::Result r = program.Run(
      {"--no-launcher", testdata::Path(rom)},
      {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "QUILLFEN_NO_FRAME_SKIP=1", "QUILLFEN_RUN_FRAMES=600",
       "QUILLFEN_SCREENSHOT=" + shot, "QUILLFEN_SCREENSHOT_FRAME=599"},
      300);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.err.find("screenshot: wrote " + shot + " (256x224) at frame 599\n"), std::string::npos) << r.err;
  int width = 0, height = 0;
  std::vector<uint32_t> frame = rebuilt::ReadPpm(shot, &width, &height);
  ASSERT_EQ(width, harness::kWidth);
  ASSERT_EQ(height, harness::kHeight);
  EXPECT_EQ(harness::LitRows(frame, width), c.lit_rows);
  const std::string png = testdata::Path(DemoPath(c) + ".png");
  int w = 0, h = 0;
  std::vector<uint32_t> want = testdata::ReadPng(png, &w, &h);
  ASSERT_EQ(w, harness::kWidth) << png;
  ASSERT_EQ(h, harness::kHeight) << png;
  for (const ShotDeparture &d : kShotDepartures)
    if (std::string(d.rom) == c.rom)
      for (int row = d.first_row; row <= d.last_row; row++)
        std::fill_n(want.begin() + (ptrdiff_t)row * w, w, 0u);
  EXPECT_EQ(testdata::ScreenshotDifference(frame, width, height, want, w, h, png), "");
}

// Both renderers draw the same frame, lit where the table says.
TEST_P(PeterLemonGsuDemo, BothRenderersLightTheTableRows) {
  const DemoCase &c = GetParam();
  const std::string rom = DemoPath(c) + ".sfc";
  REQUIRE_TESTDATA(rom);
  std::vector<uint32_t> fast;
  for (uint32_t flags : {1u, 0u}) {
    SCOPED_TRACE(flags ? "fast renderer" : "per-pixel renderer");
    ASSERT_TRUE(harness::BootFile(testdata::Path(rom), flags));
    harness::RunFrames(20);
    EXPECT_EQ(harness::LitRows(harness::Frame(), harness::FrameWidth()), c.lit_rows);
    if (flags) fast = harness::Frame();
    else EXPECT_EQ(harness::FrameDifferences(fast), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Demos, PeterLemonGsuDemo, testing::ValuesIn(kDemos),
                         [](const testing::TestParamInfo<DemoCase> &info) { return std::string(info.param.rom); });

// ---------------------------------------------------------------------------
// Snapshots with each chip in the middle of a job.

// The harness game with this game's extra state, which carries the clocks
// and the CPU (the execution record).
RtlGameInfo MakeSnapshotGame() {
  RtlGameInfo g = harness::GameRecord();
  g.save_extra = kGameInfo.save_extra;
  g.load_extra = kGameInfo.load_extra;
  g.after_load = kGameInfo.after_load;
  return g;
}
const RtlGameInfo kSnapshotGame = MakeSnapshotGame();

void BootForSnapshots(const char *name) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom(name)));
  RtlRegisterGame(&kSnapshotGame);
}

Bytes SavePlain() {
  Bytes b(RtlSaveSnapshotToMemory(nullptr, 0));
  if (b.empty() || RtlSaveSnapshotToMemory(b.data(), b.size()) != b.size()) return {};
  return b;
}

Bytes CartBlock() {
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, nullptr, 0, true);
  cart_saveload(g_snes->cart, &s);
  Bytes b(s.pos);
  RtlStateStreamInitMemory(&s, b.data(), b.size(), true);
  cart_saveload(g_snes->cart, &s);
  return b;
}

bool InTheMiddleOfAJob() {
  const Cart *cart = g_snes->cart;
  if (cart->superfx) return superfx_is_running(cart->superfx);
  return cart->sa1 && !cart->sa1->regs.sa1_reset && !cart->sa1->regs.sa1_wait && harness::Wram()[0] == 0x55;
}

TEST(CoprocessorSnapshots, RoundTripInTheMiddleOfAJob) {
  for (const char *name : {"sa1", "superfx"}) {
    SCOPED_TRACE(name);
    BootForSnapshots(name);
    harness::RunFrames(30);
    ASSERT_LT(harness::RunUntil(InTheMiddleOfAJob, 20), 20);
    Bytes image = SavePlain();
    ASSERT_FALSE(image.empty());
    harness::RunFrames(60);
    Bytes want(harness::Wram(), harness::Wram() + 0x20000);

    BootForSnapshots(name);
    ASSERT_EQ(RtlLoadSnapshotFromMemory(image.data(), image.size()), 1);
    EXPECT_TRUE(InTheMiddleOfAJob());
    EXPECT_TRUE(SavePlain() == image) << "save, load into a fresh machine, save again";
    harness::RunFrames(60);
    Bytes got(harness::Wram(), harness::Wram() + 0x20000);
    EXPECT_TRUE(got == want) << "work RAM 60 frames on";
  }
}

// The cartridge block: the SRAM, then the chip. The SuperFX block moves only
// from stream version 9.
TEST(CoprocessorSnapshots, CartridgeBlocks) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("sa1")));
  EXPECT_EQ(CartBlock().size(), 8192u + 4 + kSa1StateSize);
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("superfx")));
  uint32_t version = snes_saveload_get_version();
  EXPECT_EQ(CartBlock().size(), 65536u + kSfxStateSize);
  snes_saveload_set_version(8);
  EXPECT_EQ(CartBlock().size(), 65536u);
  snes_saveload_set_version(version);
}

}  // namespace
