// Public self-checking test ROMs run headless on the interpreter; each one
// reports its result on screen (tilemap text in VRAM), and the PeterLemon
// ones also come with a screenshot of the finished screen.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/harness.h"
#include "support/testdata.h"

namespace {

enum : uint32_t { kButtonA = 1u << 8 };

// ROM images of a test-data folder, sorted.
std::vector<std::string> RomsIn(const std::string &folder) {
  std::vector<std::string> names;
  if (DIR *dir = opendir(testdata::Path(folder).c_str())) {
    while (dirent *e = readdir(dir)) {
      std::string n = e->d_name;
      if (n.size() > 4 && (n.ends_with(".sfc") || n.ends_with(".smc"))) names.push_back(n);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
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

std::string Screen(uint16_t map_base) {
  std::string text;
  for (int r = 0; r < 32; r++) text += harness::VramText((uint16_t)(map_base + 32 * r), 32) + "\n";
  return text;
}

// ---------------------------------------------------------------------------
// gilyon cputest: 65816 instructions in every mode. Status word at $0032,
// test number at $006E; a failure waits for A before the next test.
// ---------------------------------------------------------------------------

// Tests that fail by design: the interpreter core keeps emulation-mode
// stack accesses of the 65816-only instructions in page 1 and runs COP
// through the native vector with a PB push.
const std::map<std::string, const char *> kGilyonDepartures = {
    {"0103", "COP in emulation mode pushes PB and takes $FFE4"},
    {"0274", "JSL in emulation mode keeps its pushes in page 1"},
    {"0277", "JSR (a,X) in emulation mode keeps its pushes in page 1"},
    {"03C2", "PEA in emulation mode keeps its pushes in page 1"},
    {"03C4", "PEI in emulation mode keeps its pushes in page 1"},
    {"03C7", "PER in emulation mode keeps its pushes in page 1"},
    {"03D9", "PLB in emulation mode with S=$1FF reads $100, not $200"},
    {"03DC", "PLD in emulation mode keeps its pulls in page 1"},
    {"03ED", "PHD in emulation mode keeps its pushes in page 1"},
    {"0446", "RTL in emulation mode keeps its pulls in page 1"},
};
// The full set cannot run past this test: TXS in emulation mode copies all
// 16 bits into S, so the ROM's own stack ends up in page 0 and it derails.
const char *kGilyonLastReachable = "059C";

struct GilyonRun {
  bool success = false;
  std::set<std::string> failed;
  std::string stuck_at;
};

GilyonRun RunGilyon(const std::string &rom) {
  GilyonRun run;
  EXPECT_TRUE(harness::BootFile(testdata::Path(rom)));
  std::string last_number;
  int unchanged = 0;
  for (int frames = 0; frames < 20000; frames++) {
    std::string status = harness::VramText(0x32, 7), number = harness::VramText(0x6e, 4);
    if (status == "Success") {
      run.success = true;
      break;
    }
    if (status == "Failed ") {
      run.failed.insert(number);
      harness::RunFrames(2, kButtonA);
      harness::RunFrames(2, 0);
      continue;
    }
    unchanged = number == last_number ? unchanged + 1 : 0;
    last_number = number;
    if (unchanged > 600) {
      run.stuck_at = number;
      break;
    }
    harness::RunFrames(1);
  }
  return run;
}

TEST(GilyonCpuTest, BasicSetSucceeds) {
  REQUIRE_TESTDATA("roms/gilyon-snes-tests/cputest-basic.sfc");
  GilyonRun run = RunGilyon("roms/gilyon-snes-tests/cputest-basic.sfc");
  EXPECT_TRUE(run.success) << Screen(0);
  EXPECT_TRUE(run.failed.empty()) << "first failure: " << *run.failed.begin();
}

TEST(GilyonCpuTest, FullSetFailsOnlyWhereTheCoreDepartsFromTheHardware) {
  REQUIRE_TESTDATA("roms/gilyon-snes-tests/cputest-full.sfc");
  GilyonRun run = RunGilyon("roms/gilyon-snes-tests/cputest-full.sfc");
  for (const std::string &t : run.failed)
    EXPECT_TRUE(kGilyonDepartures.count(t)) << "test " << t << " failed";
  for (const auto &[t, why] : kGilyonDepartures)
    if (!run.failed.count(t)) ADD_FAILURE() << "test " << t << " passes now; drop it from the table (" << why << ")";
  EXPECT_EQ(run.stuck_at, kGilyonLastReachable) << Screen(0);
}

// ---------------------------------------------------------------------------
// PeterLemon CPU and bank tests: "PASS"/"FAIL" (or "PASSED") rows in the
// tilemap at $7C00, and a screenshot of the last page.
// ---------------------------------------------------------------------------

const std::map<std::string, const char *> kLemonDepartures = {
    {"CPUPHL.sfc", "RDNMI reads its unused bits 4-6 as 0, not open bus: BIT $4210 leaves V clear "
                   "where the console leaves it set, and the PLP row compares the pushed flags"},
};

struct LemonCase {
  std::string folder, rom;
};
void PrintTo(const LemonCase &c, std::ostream *os) { *os << c.folder << "/" << c.rom; }

std::vector<LemonCase> LemonRoms() {
  std::vector<LemonCase> cases;
  for (const char *folder : {"roms/peterlemon-cpu", "roms/peterlemon-bank"})
    for (const std::string &rom : RomsIn(folder)) cases.push_back({folder, rom});
  return cases;
}

class PeterLemonRom : public testing::TestWithParam<LemonCase> {};

TEST_P(PeterLemonRom, PassesAndMatchesItsScreenshot) {
  const LemonCase &c = GetParam();
  ASSERT_TRUE(harness::BootFile(testdata::Path(c.folder + "/" + c.rom)));
  RunUntilStable(0x7c00, 120, 3000);
  std::string screen = Screen(0x7c00);
  auto departure = kLemonDepartures.find(c.rom);
  if (departure != kLemonDepartures.end()) {
    EXPECT_NE(screen.find("FAIL"), std::string::npos) << c.rom << " passes now; drop it from the table";
    return;
  }
  EXPECT_EQ(screen.find("FAIL"), std::string::npos) << screen;
  EXPECT_NE(screen.find("PASS"), std::string::npos) << screen;

  std::string png_path = testdata::Path(c.folder + "/" + c.rom.substr(0, c.rom.size() - 4) + ".png");
  EXPECT_EQ(testdata::ScreenshotDifference(harness::Frame(), harness::kWidth, harness::kHeight, png_path), "")
      << screen;
}

INSTANTIATE_TEST_SUITE_P(Roms, PeterLemonRom, testing::ValuesIn(LemonRoms()),
                         [](const testing::TestParamInfo<LemonCase> &info) {
                           std::string n = info.param.rom.substr(0, info.param.rom.size() - 4);
                           n.erase(std::remove_if(n.begin(), n.end(), [](char ch) { return !isalnum(ch); }), n.end());
                           return n;
                         });
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(PeterLemonRom);

TEST(PeterLemonRom, FoldersArePresent) {
  REQUIRE_TESTDATA("roms/peterlemon-cpu");
  REQUIRE_TESTDATA("roms/peterlemon-bank");
  EXPECT_FALSE(LemonRoms().empty());
}

// ---------------------------------------------------------------------------
// blargg's multiply/divide behaviour tests (blargg's test shell prints
// "Passed" or "Failed #n" with the rule that failed).
// ---------------------------------------------------------------------------

// The multiplier and divider finish within the write that starts them, so
// the rules about writes while an operation is in flight cannot hold.
const struct {
  const char *rom;
  const char *expected;
  const char *why;
} kMulDiv[] = {
    {"mul_behavior.smc", "Failed #7", "a WRMPYB write during a multiply finds it finished"},
    {"div_behavior.smc", "Failed #6", "a WRDIVB write during a divide finds it finished"},
};

// The text of the whole tilemap memory.
bool AnyMapContains(const std::string &text) { return harness::VramContains(0, 0x8000, text); }

TEST(BlarggMulDiv, BehaviourRulesHoldUpToTheInFlightCases) {
  REQUIRE_TESTDATA("roms/blargg-muldiv");
  for (const auto &c : kMulDiv) {
    ASSERT_TRUE(harness::BootFile(testdata::Path(std::string("roms/blargg-muldiv/") + c.rom))) << c.rom;
    harness::RunUntil([] { return AnyMapContains("Passed") || AnyMapContains("Failed"); }, 1200);
    EXPECT_TRUE(AnyMapContains(c.expected)) << c.rom << " (" << c.why << ")\n" << Screen(0x800);
  }
}

}  // namespace
