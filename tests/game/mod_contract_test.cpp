// The mod contract on the fixture cartridge: registration order, the ROM
// query, the pc-hook chain across resets, and the small mods on planted code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/com_level4_mod.h"
#include "game/coop_corner_spawns_mod.h"
#include "game/game_rtl.h"
#include "game/infinite_lives_mod.h"
#include "mod_rig.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/interp_bridge.h"
#include "support/testdata.h"

namespace {

using modrig::ModRig;

TEST(ModContract, ModsRegisterInTheOrderOfTheResetList) {
  int count = 0;
  const char *const *names = GameModRegistrationOrder(&count);
  // The whole list is compared, so a registration that is added, dropped or moved fails here. The
  // order matters beyond this test: the plugin resets run in it, and the hook-chain test at the
  // end relies on that.
  const std::vector<std::string> want = {
      "register_ptbr",           "register_normal_characters", "register_portal_labels",
      "register_normal_hud",     "register_jorrels",           "register_gold_battle",
      "register_pause_menu",     "register_infinite_lives",    "register_infinite_time",
      "register_com_level4",     "register_battle_variants",   "register_battle_rules",
      "register_boss_rush",      "register_normal_coop",       "register_coop_corner_spawns",
      "register_selection_colors", "register_subordinate",     "register_extra_characters",
      "register_ruskel_kings"};
  EXPECT_EQ(std::vector<std::string>(names, names + count), want);
}

class RomQuery : public ModRig {};

TEST_F(RomQuery, AnswersNullWhereNoRomMaps) {
  Start({});
  ASSERT_NE(g_rom, nullptr);
  EXPECT_EQ(SnesRomPtr(0x7E0000), nullptr) << "work RAM";
  EXPECT_EQ(SnesRomPtr(0x7F1234), nullptr) << "work RAM";
  EXPECT_EQ(SnesRomPtr(0x002100), nullptr) << "picture registers";
  EXPECT_EQ(SnesRomPtr(0x306000), nullptr) << "the SRAM window";
  EXPECT_EQ(SnesRomPtr(0xC0FFC0), g_rom + 0xFFC0);
  EXPECT_EQ(SnesRomPtr(0x00FFC0), g_rom + 0xFFC0) << "bank $00's upper half mirrors $C0";
  // The two queries count differently. SnesRomPtr takes a CPU address, so FF:FFFF lands on image
  // offset $3FFFFF, the last byte of the 4 MiB image. SnesRomImageByte takes the offset itself:
  // $52293 is C5:2293, and $400000 is the first offset past the end.
  EXPECT_EQ(SnesRomPtr(0xFFFFFF), g_rom + 0x3FFFFF);
  EXPECT_EQ(SnesRomImageByte(0x52293), 0x08) << "the stub's PHP";
  EXPECT_EQ(SnesRomImageByte(0x400000), 0) << "beyond the image";
}

TEST(RomQueryImage, ReadsZeroBeyondASmallerImage) {
  // 48 KiB, mapped as 64 KiB with its last 16 KiB repeated.
  std::vector<uint8_t> rom = testdata::ReadFile(testdata::TestRom("nmi_counter"));
  ASSERT_EQ(rom.size(), 0x8000u);
  // The file's 32 KiB grow by 16 KiB of $5A, so $BFFF is the last byte of the image and $C000 the
  // first beyond it. The filler is nonzero so that a read from the mirror can't pass for the zero
  // expected there.
  rom.resize(0xC000, 0x5A);
  ASSERT_TRUE(harness::Boot(rom));
  EXPECT_EQ(SnesRomImageByte(0x7FFF), rom[0x7FFF]);
  EXPECT_EQ(SnesRomImageByte(0xBFFF), 0x5A);
  EXPECT_EQ(SnesRomImageByte(0xC000), 0) << "the mapped mirror is not the image";
  EXPECT_EQ(SnesRomImageByte(0x3FFFFF), 0);
}

// Takes a life at C5:3B1C (DEC $1D23), NOPs, returns at C5:3B2D; the timer
// sites C5:0400, C5:0460 and C5:0BEF only return. Each frame calls all four.
class SmallMods : public ModRig {
 protected:
  void SetUp() override {
    std::vector<uint8_t> lives = {0xCE, 0x23, 0x1D};
    // Pads the three bytes of DEC to $11, which puts the RTL at $3B1C + $11 = $3B2D.
    lives.resize(0x11, 0xEA);
    lives.push_back(0x6B);
    cart.Put(0xC53B1C, lives);
    for (uint32_t pc : {0xC50400u, 0xC50460u, 0xC50BEFu}) cart.Put(pc, {0x6B});
    std::vector<uint8_t> frame;
    // One JSL per site, address low byte first: C5:3B1C becomes 22 1C 3B C5.
    for (uint32_t pc : {0xC53B1Cu, 0xC50400u, 0xC50460u, 0xC50BEFu})
      frame.insert(frame.end(), {0x22, (uint8_t)pc, (uint8_t)(pc >> 8), (uint8_t)(pc >> 16)});
    frame.push_back(0x6B);
    cart.Put(tqecart::kPlantFrame, frame);
  }
  // Runs one frame with the stock, the timer and the computer level set.
  void Frame(uint8_t scene, bool battle, uint8_t lives, uint8_t level = 0) {
    // Everything is written again before each frame, so no case inherits the stock or timer the
    // last one left. The timer starts at $0010, which differs from the refilled $0963, so a refill
    // shows.
    Ram()[0x1031] = scene;
    Ram()[0x1D1A] = battle ? 1 : 0;
    Ram()[0x1D23] = lives;
    SetRam16(0x0E1D, 0x0010);
    Ram()[0x6247] = level;
    harness::RunFrames(1);
  }
};

TEST_F(SmallMods, OffTheGameTakesItsLivesAndTime) {
  Start({});
  harness::RunFrames(2);
  // The baseline for the tests below: the planted DEC alone takes 5 to 4, and nothing planted
  // touches the timer.
  Frame(8, false, 5);
  EXPECT_EQ(Ram()[0x1D23], 4);
  EXPECT_EQ(Ram16(0x0E1D), 0x0010);
}

TEST_F(SmallMods, LivesNeverEndBelowNine) {
  Start({modrig::kLives});
  harness::RunFrames(2);
  EXPECT_TRUE(InfiniteLivesEnabled());
  struct Case {
    uint8_t stock, want;
  } cases[] = {{0, 9}, {5, 9}, {8, 9}, {9, 9}, {10, 10}, {200, 200}};
  for (const Case &c : cases) {
    Frame(8, false, c.stock);
    EXPECT_EQ(Ram()[0x1D23], c.want) << "stock " << (int)c.stock;
  }
}

TEST_F(SmallMods, TimerIsRefilledAtEachTimerSite) {
  Start({modrig::kTime});
  harness::RunFrames(2);
  Frame(13, false, 5);
  EXPECT_EQ(Ram16(0x0E1D), 0x0963);
  EXPECT_EQ(Ram()[0x1D23], 4) << "lives are another mod's";
  // Each site alone.
  for (uint32_t pc : {0xC50400u, 0xC50460u, 0xC50BEFu}) {
    std::vector<uint8_t> only = {0x22, (uint8_t)pc, (uint8_t)(pc >> 8), (uint8_t)(pc >> 16), 0x6B};
    // Written into the mapped ROM because the cartridge has already started. The five bytes, one
    // JSL and an RTL, cover the start of the old frame routine, so its remaining calls are not
    // reached.
    std::copy(only.begin(), only.end(), SnesRomPtr(tqecart::kPlantFrame));
    Frame(115, false, 5);
    EXPECT_EQ(Ram16(0x0E1D), 0x0963) << std::hex << pc;
  }
}

TEST_F(SmallMods, OutsideANormalStageNothingChanges) {
  Start({modrig::kLives, modrig::kTime});
  harness::RunFrames(2);
  struct Case {
    const char *name;
    uint8_t scene;
    bool battle;
  } cases[] = {{"battle game", 20, true},   {"scene 7", 7, false},   {"scene 9", 9, false},
               {"scene 12", 12, false},     {"scene 116", 116, false}, {"battle at scene 8", 8, true}};
  for (const Case &c : cases) {
    Frame(c.scene, c.battle, 5);
    EXPECT_EQ(Ram()[0x1D23], 4) << c.name;
    EXPECT_EQ(Ram16(0x0E1D), 0x0010) << c.name;
  }
}

TEST_F(SmallMods, ComputerLevelIsRaisedToFour) {
  Start({modrig::kComLevel});
  EXPECT_TRUE(ComLevel4Enabled());
  struct Case {
    uint8_t level, want;
  } cases[] = {{0, 4}, {3, 4}, {4, 4}, {5, 5}, {9, 9}};
  for (const Case &c : cases) {
    Frame(4, true, 5, c.level);
    EXPECT_EQ(Ram()[0x6247], c.want) << "level " << (int)c.level;
  }
}

TEST_F(SmallMods, CornerSpawnsIsASwitch) {
  Start({modrig::kCorners});
  EXPECT_TRUE(CoopCornerSpawnsEnabled());
  ASSERT_EQ(Activate({}), "");
  EXPECT_FALSE(CoopCornerSpawnsEnabled());
}

// A hook of the test's own at the bottom of the chain.
int s_test_hook_calls;
void TestHook(uint32_t, uint32_t, uint32_t) { s_test_hook_calls++; }

TEST_F(SmallMods, ChainedHooksComeOffInMirrorOrder) {
  InterpPcHook *before = g_interp_bridge_pc_hook;
  // Placed before Start so that the mods find it beneath them when they chain on a frame.
  g_interp_bridge_pc_hook = TestHook;
  Start({modrig::kLives, modrig::kTime});
  harness::RunFrames(2);
  // Cleared after the warm-up frames, so the count covers only the next frame.
  s_test_hook_calls = 0;
  Frame(8, false, 10);
  EXPECT_NE(g_interp_bridge_pc_hook, TestHook) << "both mods chained on top";
  EXPECT_GT(s_test_hook_calls, 0) << "the chain calls the hook below";
  EXPECT_EQ(Ram()[0x1D23], 10);
  // The game's resets take them off from the top...
  GameHardwareReset();
  // The head is TestHook again only if both mods have come off; one left chained would still be on
  // top.
  EXPECT_EQ(g_interp_bridge_pc_hook, TestHook);
  // ...they chain again on the next frame, and the plugin resets (the
  // registration order) take them off as well.
  Frame(8, false, 10);
  EXPECT_NE(g_interp_bridge_pc_hook, TestHook);
  ASSERT_EQ(Activate({}), "");
  EXPECT_EQ(g_interp_bridge_pc_hook, TestHook);
  // The hook pointer is global and outlives the test, so the earlier value goes back.
  g_interp_bridge_pc_hook = before;
}

}  // namespace
