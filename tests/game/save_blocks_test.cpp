// The mods' blocks in every snapshot: round trip, older snapshots, and
// refused blocks that leave the machine and every mod as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/game_rtl.h"
#include "mod_rig.h"

namespace {

using modrig::ModRig;

// The mount mod on with stunned actors (a kind-0 attack under co-op), so its
// block carries more than zeros.
class SaveBlocks : public ModRig {
 protected:
  void SetUp() override {
    // The planted frame code tests $1F10 and, when it is not zero, calls the routine at $C4:6200,
    // which loads A with 0x44 and calls the stub at $C4:5560, three NOPs and an RTS. One byte of
    // work RAM therefore sets off the attack.
    cart.Put(0xC46200, {0xE2, 0x20, 0xA9, 0x44, 0x18, 0x20, 0x60, 0x55, 0x6B});
    cart.Put(0xC45560, {0xEA, 0xEA, 0xEA, 0x60});
    cart.Put(tqecart::kPlantFrame, {0xAD, 0x10, 0x1F, 0xF0, 0x04, 0x22, 0x00, 0x62, 0xC4, 0x6B});
  }
  void StartStunned() {
    Start({modrig::kJorrel});
    harness::RunFrames(1);
    uint8_t *ram = Ram();
    ram[0x0AEE] = 1;
    ram[0x1031] = 20;
    ram[0x1D25] = 1;
    ram[0x1CBF] = 5;
    ram[0x011E] = 0x13;
    ram[0x1782] = 0x80;
    for (int j = 0; j < 24; j++) {
      ram[0x17FA + j] = (uint8_t)(2 * j);
      ram[0x16AA + j] = 0x44;
    }
    ram[0x1F10] = 1;
    harness::RunFrames(1);
    // Up for one frame only: left at 1, the planted code would call the routine again in later
    // frames.
    ram[0x1F10] = 0;
  }
  static bool Stunned(const std::vector<uint8_t> &snap) {
    std::vector<uint8_t> body = modrig::JorrelBody(snap);
    return body[2 * 5] != 0;
  }
};

TEST_F(SaveBlocks, EveryBlockIsWrittenInItsOrderAndSizes) {
  Start({});
  harness::RunFrames(1);
  const std::vector<uint8_t> snap = modrig::Snapshot();
  ASSERT_FALSE(snap.empty());
  for (int i = 0; i < 9; i++)
    EXPECT_EQ(std::string(snap.begin() + modrig::BlockAt(snap, i), snap.begin() + modrig::BlockAt(snap, i) + 4),
              modrig::kTags[i])
        << "block " << i + 1;
  const size_t head = modrig::BlockAt(snap, 0);
  // Little-endian; the top byte becomes unsigned before the shift, since 0x80 or more shifted by
  // 24 does not fit an int.
  auto u32 = [&](size_t at) { return snap[at] | snap[at + 1] << 8 | snap[at + 2] << 16 | (uint32_t)snap[at + 3] << 24; };
  EXPECT_EQ(u32(head + 4), 0u) << "picker state";
  EXPECT_EQ(u32(head + 8), 1u) << "players";
  EXPECT_EQ(u32(head + 12), 0u) << "resume size";
  EXPECT_EQ(u32(head + 16), 0x60000u) << "block size";
}

TEST_F(SaveBlocks, AFreshMachineLoadsAndSavesTheSameBytes) {
  StartStunned();
  const std::vector<uint8_t> saved = modrig::Snapshot();
  ASSERT_TRUE(Stunned(saved));
  // A fresh console and fresh mods.
  ASSERT_EQ(Activate({modrig::kJorrel}), "");
  ASSERT_TRUE(cart.Boot());
  ASSERT_TRUE(modrig::Load(saved));
  EXPECT_TRUE(modrig::Snapshot() == saved);
}

TEST_F(SaveBlocks, ASnapshotCutAfterThePickerBlockLoadsWithStartingValues) {
  StartStunned();
  std::vector<uint8_t> saved = modrig::Snapshot();
  ASSERT_TRUE(Stunned(saved));
  // Keeps the first block whole and drops the mod's. The mod is still stunned when the load
  // begins, so the zeros expected below mean that a load resets a mod whose block is absent.
  saved.resize(modrig::BlockAt(saved, 1));
  ASSERT_TRUE(modrig::Load(saved));
  EXPECT_EQ(modrig::JorrelBody(modrig::Snapshot()), std::vector<uint8_t>(224, 0));
}

TEST_F(SaveBlocks, AResumeStateFromBeforeTheBlocksStillLoads) {
  StartStunned();
  std::vector<uint8_t> saved = modrig::Snapshot();
  // The execution record and the driver's block, nothing after them.
  saved.resize(modrig::BlockAt(saved, 0));
  // Copied before the three frames run, at the same moment as the snapshot, so the load has to
  // bring all 128 KB back.
  const std::vector<uint8_t> wram(Ram(), Ram() + 0x20000);
  harness::RunFrames(3);
  ASSERT_TRUE(modrig::Load(saved));
  EXPECT_TRUE(std::equal(wram.begin(), wram.end(), Ram()));
  EXPECT_EQ(modrig::JorrelBody(modrig::Snapshot()), std::vector<uint8_t>(224, 0));
  harness::RunFrames(2);  // the driver resumes where the state was taken
}

TEST_F(SaveBlocks, AChangedTagFailsTheLoadAndChangesNothing) {
  StartStunned();
  const std::vector<uint8_t> saved = modrig::Snapshot();
  harness::RunFrames(1);
  // Taken a frame after saved, so a refused load that applied part of the older snapshot would
  // show as a difference.
  const std::vector<uint8_t> now = modrig::Snapshot();
  ASSERT_NE(modrig::JorrelBody(now), modrig::JorrelBody(saved)) << "the stuns ran on";
  for (int i = 0; i < 9; i++) {
    std::vector<uint8_t> changed = saved;
    // The change moves through the four tag bytes: i = 5 flips a bit in the second one. At i = 8
    // the eight blocks before the bad tag are intact, yet nothing of them may be applied.
    changed[modrig::BlockAt(saved, i) + (size_t)(i % 4)] ^= 0x20;
    EXPECT_FALSE(modrig::Load(changed)) << modrig::kTags[i];
    EXPECT_TRUE(modrig::Snapshot() == now) << modrig::kTags[i] << ": work RAM and every mod as before";
  }
}

TEST_F(SaveBlocks, PickerHeaderRanges) {
  Start({});
  harness::RunFrames(1);
  const std::vector<uint8_t> saved = modrig::Snapshot();
  const size_t head = modrig::BlockAt(saved, 0);
  struct Case {
    const char *name;
    size_t field;  // byte offset in the header
    uint32_t value;
    bool loads;
  } cases[] = {
      {"state 2", 4, 2, true},         {"state 6", 4, 6, true},         {"state 4", 4, 4, false},
      {"state 5", 4, 5, false},        {"state 8", 4, 8, false},        {"picking without a resume", 4, 1, false},
      {"5 players", 8, 5, true},       {"0 players", 8, 0, false},      {"6 players", 8, 6, false},
      {"block size 1", 16, 1, false},  {"a resume without picking", 12, 16, false},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> changed = saved;
    // Low byte first: 16 becomes 10 00 00 00. Each case changes a new copy of saved, so just this
    // field differs from a good header.
    for (int b = 0; b < 4; b++) changed[head + c.field + b] = (uint8_t)(c.value >> (8 * b));
    EXPECT_EQ(modrig::Load(changed) != 0, c.loads) << c.name;
  }
}

}  // namespace
