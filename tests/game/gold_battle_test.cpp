// Extra battle arenas on the fixture cartridge: the install gate and what the
// patch writes and undoes, the hyper option's drop suppression and equipment
// hand-over run through planted code, and the "GLD1" block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/game_rtl.h"
#include "game/gold_battle_mod.h"
#include "mod_rig.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/interp_bridge.h"
#include "support/test_host.h"

namespace {

using modrig::ModRig;

constexpr char kGold[] = "tessaline.gold.battle";
constexpr uint32_t kDrops = 0x0200;  // work RAM the planted drop routine counts in
const uint32_t kEquipment[5] = {0x4EBD, 0x17CA, 0x15EA, 0x15D2, 0x4ED5};

std::vector<uint8_t> Hex(const std::string &text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 3) out.push_back((uint8_t)std::stoi(text.substr(i, 2), nullptr, 16));
  return out;
}

// The 256 bytes the mod places at C7:3000.
std::vector<uint8_t> Fragments() {
  const char *rows[16] = {
      "5D 5D 62 6D 58 86 00 49 02 45 18 5D 5D 62 6D 58 ", "86 08 49 02 45 20 5D 5D 62 6D 58 86 10 49 02 45 ",
      "28 45 26 FF 60 58 00 FF 60 08 01 FF 8E 80 06 01 ", "16 12 42 01 02 00 FF 60 58 00 FF 60 10 01 FF 8E ",
      "83 06 01 16 12 42 01 02 00 FF 60 58 00 FF 60 50 ", "01 FF 8E 83 06 01 16 12 42 01 02 00 FF FF FF FF ",
      nullptr,
      nullptr,
      "5D 5D 62 6D 58 86 00 49 02 45 18 5D 5D 62 6D 58 ", "86 08 49 02 45 0D 5D 5D 62 6D 58 86 10 49 02 45 ",
      "11 45 22 FF 60 58 00 FF 8E 81 06 01 16 12 42 01 ", "02 00 FF 60 58 00 FF 60 08 01 FF 8E 80 06 01 16 ",
      "12 42 01 02 00 FF 60 58 00 FF 60 10 01 FF 8E 83 ", "06 01 16 12 42 01 02 00 FF FF FF FF FF FF FF FF ",
      nullptr,
      nullptr,
  };
  std::vector<uint8_t> out;
  for (const char *row : rows) {
    std::vector<uint8_t> bytes = row ? Hex(row) : std::vector<uint8_t>(16, 0xFF);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
  return out;
}

std::string ImageHash() { return testhost::Sha256Hex(g_rom, 0x400000); }

std::vector<uint8_t> Jsl(uint32_t pc) { return {0x22, (uint8_t)pc, (uint8_t)(pc >> 8), (uint8_t)(pc >> 16)}; }

class GoldBattle : public ModRig {
 protected:
  // The game's bytes at the patch sites, and bank C4 code through every
  // hooked PC: C4:36E6 runs NOP NOP, then the drop call JSR $37CD (which
  // counts in kDrops), then RTL at C4:36EB; the other sites only RTL.
  void SetUp() override {
    cart.Put(0xC048C4, {0x0A});
    cart.Put(0xC69175, {0x5D, 0x5D, 0x62, 0x6D, 0x10, 0x8A});
    cart.Put(0xC692D8, {0x5D, 0x5D, 0x62, 0x6D, 0x18, 0x86});
    cart.Put(0xC436E6, {0xEA, 0xEA, 0x20, 0xCD, 0x37, 0x6B});
    cart.Put(0xC437CD, {0xAF, 0x00, 0x02, 0x7E, 0x1A, 0x8F, 0x00, 0x02, 0x7E, 0x60});
    for (uint32_t pc : {0xC42A3Cu, 0xC4365Au, 0xC43791u, 0xC42B37u}) cart.Put(pc, {0x6B});
    cart.Put(0xC438CD, {0x60});  // where a changed drop call goes
    // Each frame: the processed player (set by the test) passes the equipment
    // save, the defeat and the drop; then player $A1 passes the hand-over.
    std::vector<uint8_t> frame = {0xE2, 0x30};
    for (uint32_t pc : {0xC4365Au, 0xC43791u, 0xC436E6u}) {
      std::vector<uint8_t> call = Jsl(pc);
      frame.insert(frame.end(), call.begin(), call.end());
    }
    frame.insert(frame.end(), {0xAF, 0xA1, 0x00, 0x7E, 0x8F, 0x8D, 0x00, 0x7E});  // $8D = $A1
    std::vector<uint8_t> call = Jsl(0xC42B37);
    frame.insert(frame.end(), call.begin(), call.end());
    frame.push_back(0x6B);
    cart.Put(tqecart::kPlantFrame, frame);
  }
  // One match frame in which victim is defeated by winner.
  void Defeat(uint8_t victim, uint8_t winner, bool hyper) {
    Ram()[0x1031] = 120;
    Ram()[0x1D1A] = 1;
    Ram()[0x625D] = hyper ? 0x40 : 0x00;
    Ram()[0x008D] = victim;
    Ram()[0x00A1] = winner;
    harness::RunFrames(1);
  }
};

TEST_F(GoldBattle, InstallsOverTheGamesBytesOnlyAndIsUndone) {
  struct Case {
    const char *name;
    uint32_t address;
    uint8_t value;
  } cases[] = {
      {"arena count not 10", 0xC048C4, 0x0B},
      {"left step differs", 0xC6917A, 0x8B},
      {"right step differs", 0xC692D8, 0x5C},
      {"drop call differs", 0xC436EA, 0x38},
      {"free space taken", 0xC730FF, 0x00},
  };
  for (const Case &c : cases) {
    SetUp();
    const uint8_t good = cart.At(c.address);
    cart.Put(c.address, {c.value});
    Start({kGold});
    const std::string before = ImageHash();
    harness::RunFrames(2);
    EXPECT_EQ(ImageHash(), before) << c.name;
    EXPECT_FALSE(GoldBattleHyper()) << c.name;
    *SnesRomPtr(c.address) = good;
    harness::RunFrames(1);
    EXPECT_EQ(*SnesRomPtr(0xC048C4), 13) << c.name << ": installed on the next frame";
    cart = tqecart::TqeCart();
  }

  SetUp();
  Start({kGold});
  const std::vector<uint8_t> image(g_rom, g_rom + 0x400000);
  const std::string before = ImageHash();
  Ram()[0x6245] = 10;
  harness::RunFrames(1);
  EXPECT_EQ(Ram()[0x6245], 13);
  const uint8_t left[] = {0x24, 0x80, 0x30, 0xC7, 0x45, 0x35}, right[] = {0x24, 0x00, 0x30, 0xC7, 0x45, 0x60};
  EXPECT_EQ(g_rom[0x48C4], 13);
  EXPECT_TRUE(GameRomMatches(0xC69175, left, 6));
  EXPECT_TRUE(GameRomMatches(0xC692D8, right, 6));
  EXPECT_EQ(std::vector<uint8_t>(g_rom + 0x73000, g_rom + 0x73100), Fragments());
  for (uint32_t i = 0; i < image.size(); i++) {
    const bool site = i == 0x48C4 || (i >= 0x69175 && i < 0x6917B) || (i >= 0x692D8 && i < 0x692DE) ||
                      (i >= 0x73000 && i < 0x73100);
    if (!site) {
      ASSERT_EQ(g_rom[i], image[i]) << std::hex << i;
    }
  }
  // A reset puts every byte back and the limit to what it was.
  GameSessionReset();
  EXPECT_EQ(ImageHash(), before);
  EXPECT_EQ(Ram()[0x6245], 10);
  // Switched off, it stays off.
  ASSERT_EQ(Activate({}), "");
  harness::RunFrames(2);
  EXPECT_EQ(ImageHash(), before);
}

TEST_F(GoldBattle, HyperOffDropsItemsAndHandsNothingOver) {
  Start({kGold});
  harness::RunFrames(2);
  for (int k = 0; k < 5; k++) {
    Ram()[kEquipment[k] + 1] = (uint8_t)(0x10 + k);
    Ram()[kEquipment[k] + 0] = 0;
  }
  Ram()[kDrops] = 0;
  Defeat(1, 0, false);
  EXPECT_EQ(Ram()[kDrops], 1) << "the drop call ran";
  for (int k = 0; k < 5; k++) EXPECT_EQ(Ram()[kEquipment[k]], 0);
  EXPECT_FALSE(GoldBattleHyper());
}

TEST_F(GoldBattle, HyperKeepsTheDropAndGivesTheWinnerTheVictimsEquipment) {
  Start({kGold});
  harness::RunFrames(2);
  for (int k = 0; k < 5; k++) {
    Ram()[kEquipment[k] + 1] = (uint8_t)(0x10 + k);
    Ram()[kEquipment[k] + 3] = (uint8_t)(0x30 + k);
    Ram()[kEquipment[k] + 0] = 0;
  }
  Ram()[kDrops] = 0;
  Defeat(1, 0, true);
  EXPECT_TRUE(GoldBattleHyper());
  EXPECT_EQ(Ram()[kDrops], 0) << "no drop for a player defeated by another";
  const uint8_t call[] = {0x20, 0xCD, 0x37};
  EXPECT_TRUE(GameRomMatches(0xC436E8, call, 3)) << "the drop call is back after C4:36EB";
  for (int k = 0; k < 5; k++) EXPECT_EQ(Ram()[kEquipment[k]], 0x10 + k) << k;

  // The winner of two: the lower victim's equipment at one pass, the
  // other's at the next, which overwrites it.
  for (uint8_t victim : {3, 1}) {
    Ram()[0x008D] = victim;
    Ram()[0x00A1] = 2;
    g_interp_bridge_pc_hook(0xC4365A, 1, 1);
    g_interp_bridge_pc_hook(0xC43791, 1, 1);
  }
  Ram()[0x008D] = 2;
  g_interp_bridge_pc_hook(0xC42B37, 1, 1);
  for (int k = 0; k < 5; k++) EXPECT_EQ(Ram()[kEquipment[k] + 2], 0x10 + k) << k;
  g_interp_bridge_pc_hook(0xC42B37, 1, 1);
  for (int k = 0; k < 5; k++) EXPECT_EQ(Ram()[kEquipment[k] + 2], 0x30 + k) << k;

  // Being defeated by oneself hands nothing over and drops as the game does.
  Defeat(4, 4, true);
  EXPECT_EQ(Ram()[kDrops], 1);
}

TEST_F(GoldBattle, SnapshotInsideTheDropWindowRestoresTheNoOperationPatch) {
  // The start-up routine defeats player 1 by player 0 with hyper on and
  // stops in a WAI at C4:36E6 (no NMI is on yet), so every frame ends there.
  cart.Put(0xC436E6, {0xCB, 0xEA, 0x20, 0xCD, 0x37, 0x6B});
  std::vector<uint8_t> init = {0xE2, 0x30};
  for (auto [adr, v] : {std::pair<uint16_t, uint8_t>{0x1031, 120}, {0x1D1A, 1}, {0x625D, 0x40}, {0x008D, 1}, {0x00A1, 0}})
    init.insert(init.end(), {0xA9, v, 0x8F, (uint8_t)adr, (uint8_t)(adr >> 8), 0x7E});
  for (uint32_t pc : {0xC43791u, 0xC436E6u}) {
    std::vector<uint8_t> call = Jsl(pc);
    init.insert(init.end(), call.begin(), call.end());
  }
  init.push_back(0x6B);
  cart.Put(tqecart::kPlantInit, init);
  Start({kGold});
  harness::RunFrames(3);
  const uint8_t nop[] = {0xEA, 0xEA, 0xEA}, call[] = {0x20, 0xCD, 0x37};
  ASSERT_TRUE(GameRomMatches(0xC436E8, nop, 3));
  const std::vector<uint8_t> inside = modrig::Snapshot();
  ASSERT_FALSE(inside.empty());
  g_interp_bridge_pc_hook(0xC436EB, 1, 1);
  ASSERT_TRUE(GameRomMatches(0xC436E8, call, 3));
  const std::vector<uint8_t> outside = modrig::Snapshot();
  ASSERT_TRUE(modrig::Load(inside));
  EXPECT_TRUE(GameRomMatches(0xC436E8, nop, 3));
  ASSERT_TRUE(modrig::Load(outside));
  EXPECT_TRUE(GameRomMatches(0xC436E8, call, 3));
  ASSERT_TRUE(modrig::Load(inside));
  EXPECT_TRUE(GameRomMatches(0xC436E8, nop, 3));
}

TEST_F(GoldBattle, BlockOutOfRangeFailsTheWholeLoad) {
  Start({kGold});
  harness::RunFrames(2);
  Defeat(1, 0, true);
  Ram()[0x008D] = 1;
  g_interp_bridge_pc_hook(0xC43791, 1, 1);
  const std::vector<uint8_t> good = modrig::Snapshot();
  const size_t body = modrig::BlockAt(good, 4) + 4;
  ASSERT_EQ(std::string(good.begin() + body - 4, good.begin() + body), "GLD1");
  EXPECT_EQ(good[body + 1], 1) << "player 1 defeated by player 0";
  struct Case {
    const char *name;
    size_t at;
    uint8_t value;
    bool loads;
  } cases[] = {
      {"a victim of player 4", 1, 5, true},
      {"a victim number 6", 1, 6, false},
      {"defeated by themselves", 1, 2, false},
      {"drop flag 2", 30, 2, false},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> snap = good;
    snap[body + c.at] = c.value;
    Ram()[0x7000] = 0xA5;
    EXPECT_EQ(modrig::Load(snap), c.loads) << c.name;
    if (!c.loads) {
      EXPECT_EQ(Ram()[0x7000], 0xA5) << c.name << ": the machine is left as it was";
    }
  }
}

TEST_F(GoldBattle, ArenaIsAnsweredOnTheArenaSelectScreenOnly) {
  Start({kGold});
  harness::RunFrames(2);
  struct Case {
    uint8_t scene;
    uint32_t script;
    uint8_t want;
  } cases[] = {{4, 0xC6A1AC, 12}, {4, 0xC6A33C, 12}, {4, 0xC6A1AB, 0}, {4, 0xC6A33D, 0}, {5, 0xC6A200, 0}};
  for (const Case &c : cases) {
    Ram()[0x1031] = c.scene;
    Ram()[0x0C90] = (uint8_t)c.script;
    Ram()[0x0CB8] = (uint8_t)(c.script >> 8);
    Ram()[0x0CE0] = (uint8_t)(c.script >> 16);
    Ram()[0x625A] = 12;
    EXPECT_EQ(GoldBattleArena(), c.want) << std::hex << c.script;
  }
}

}  // namespace
