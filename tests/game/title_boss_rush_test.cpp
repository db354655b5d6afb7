// Boss rush: the title script patch, the run's start injected into the
// game's routines on the interpreter, its roster, the time text and the
// snapshot veto (the player's snapshots only).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "game/boss_rush_mod.h"
#include "game/game_rtl.h"
#include "game/normal_coop_mod.h"
#include "mod_rig.h"
#include "snes/ppu.h"

namespace {

using modrig::ModRig;

constexpr char kBossRush[] = "tessaline.boss.rush";
constexpr uint32_t kLog = 0x1E100;  // work-RAM offset of $7F:E100

class BossRush : public ModRig {
 protected:
  void Build(bool intact = true) {
    cart.Put(0xC719D3, {0x5D, 0x36, 0x10, 0x86, 0x00, 0x49, 0x05, 0x5B, intact ? (uint8_t)0x02 : (uint8_t)0x03, 0x5F,
                        0x37, 0x10});
    cart.Put(0xC718A8, {0x5D, 0x36, 0x10, 0x86, 0x00, 0x49, 0x26});
    cart.Put(0xC70B82, {0x5D, 0x1A, 0x63, 0x86});
    cart.Put(0xC71918, {0x0F, 0x03});
    cart.Put(0xC7193A, {0x0F, 0x03});
    tqecart::PlantBossRushRoutines(cart);
    // Registers set, then the script fetch.
    cart.Put(tqecart::kPlantFrame, {0xC2, 0x30, 0xA9, 0x34, 0x12, 0xA2, 0x0B, 0x00, 0xA0, 0x78, 0x56, 0x5C, 0x30,
                                    0x02, 0xC2});
  }
  void Script(uint32_t adr24) {
    Ram()[0x0A] = (uint8_t)adr24;
    Ram()[0x0B] = (uint8_t)(adr24 >> 8);
    Ram()[0x0C] = (uint8_t)(adr24 >> 16);
  }
  // The registers recorded at $C2:0234: A, X, Y, S and P.
  static std::vector<uint16_t> Registers() {
    std::vector<uint16_t> r;
    for (uint32_t i = 0; i < 4; i++) r.push_back(Ram16(kLog + 0x30 + 2 * i));
    r.push_back(Ram()[kLog + 0x38]);
    return r;
  }
  // The title menu on its main level with the cursor on the new entry.
  void ChooseEntry() {
    harness::RunFrames(1);  // the frame routine runs from the second frame on
    Ram()[0x1031] = 2;
    Ram()[0x1036] = 0;
    Ram()[0x1032] = 2;
    Script(0xC718A8);
    harness::RunFrames(1);
  }
};

TEST_F(BossRush, InjectionRunsOnTheInterpreter) {
  Build();
  Start({});
  Script(0xC71918);
  Ram()[0x1031] = 2;
  harness::RunFrames(2);
  const std::vector<uint16_t> plain = Registers();
  ASSERT_EQ(plain[0], 0x1234);

  ASSERT_EQ(Activate({kBossRush}), "");
  ChooseEntry();
  EXPECT_EQ(Ram()[0x1032], 0) << "the new entry goes on as the first";
  Ram()[0x1D25] = 0x03;
  Ram()[0x1D24] = 0x00;
  Ram()[0x6274] = 0x01;
  Ram()[0x1036] = 1;  // the player-count menu
  Ram()[0x1032] = 2;
  harness::RunFrames(1);
  EXPECT_EQ(BossRushPlayerMenuCategory(), 3);
  Script(0xC71918);
  harness::RunFrames(1);

  EXPECT_EQ(Ram()[kLog], 3) << "three calls";
  for (int k = 1; k <= 3; k++) {
    SCOPED_TRACE(k);
    EXPECT_EQ(Ram()[kLog + k], k) << "called in turn";
    EXPECT_EQ(Ram()[kLog + 0x20 + 4 * k], 0x2F);
    EXPECT_EQ(Ram()[kLog + 0x21 + 4 * k], 0x02);
    EXPECT_EQ(Ram()[kLog + 0x22 + 4 * k], 0xC2);
  }
  EXPECT_EQ(Ram()[kLog + 0x11], 0x00);
  EXPECT_EQ(Ram()[kLog + 0x12], 0x04);
  EXPECT_EQ(Ram()[kLog + 0x13], 0x00);
  EXPECT_EQ(Registers(), plain) << "A, X, Y, S and P as they were, on at $C2:0234";
  EXPECT_TRUE(BossRushActive());
  EXPECT_EQ(Ram()[0x1031], 0x67);
  EXPECT_EQ(Ram()[0x6274], 0x81);
  EXPECT_EQ(Ram()[0x1D25], 0x03);
  EXPECT_EQ(Ram()[0x0A] | Ram()[0x0B] << 8, 0x191A) << "the script goes on after the start command";

  // No snapshot of the player's in or out while the run lasts; the machine's
  // own (rollback, netplay state transfer) go on.
  EXPECT_TRUE(modrig::Snapshot().empty());
  EXPECT_EQ(RtlSnapshotsAllowed(), 0);
  std::vector<uint8_t> own(RtlRollbackSnapshotBound());
  const uint64_t own_size = RtlRollbackSaveToMemory(own.data(), own.size());
  ASSERT_GT(own_size, 0u);
  harness::RunFrames(1);
  EXPECT_EQ(RtlRollbackLoadFromMemory(own.data(), own_size), 1);
  EXPECT_TRUE(BossRushActive());
  Ram()[0x1031] = 2;  // back on the title: the run ends
  harness::RunFrames(1);
  EXPECT_FALSE(BossRushActive());
  EXPECT_EQ(Ram()[0x6274], 0x01) << "bit 7 put back";
  EXPECT_FALSE(modrig::Snapshot().empty());
}

// With the co-op player menu in use for three players, the run's roster is
// those three seats, so its results and its ranking count three players;
// without the menu the roster is the game's own player mask.
TEST_F(BossRush, ACoopRunOfThreePlayersIsAThreePlayerRun) {
  Build();
  // BG mode 1 with the BG3 map at $4000, as on the co-op player menu.
  cart.Put(tqecart::kPlantInit, {0xE2, 0x20, 0xA9, 0x01, 0x8D, 0x05, 0x21, 0xA9, 0x40, 0x8D, 0x09, 0x21, 0x6B});
  for (bool menu : {true, false}) {
    SCOPED_TRACE(menu ? "the co-op menu for three" : "no co-op menu");
    Start({kBossRush, "tessaline.normal.coop"});
    ChooseEntry();
    Ram()[0x1D25] = 0x03;
    Ram()[0x1D24] = 0x00;
    Ram()[0x1036] = 1;  // the player-count menu
    harness::RunFrames(1);
    if (menu) {
      const uint16_t words[4] = {0x424B, 0x424C, 0x428B, 0x428C}, tiles[4] = {0x12E, 0x105, 0x116, 0x105};
      for (int i = 0; i < 4; i++) g_ppu->vram[words[i]] = (uint16_t)(0x2000 | tiles[i]);
      for (int press = 0; press < 2; press++) {
        harness::RunFrames(1, 0x020);  // Down
        harness::RunFrames(1, 0);
      }
      ASSERT_TRUE(NormalCoopPlayerMenu());
      ASSERT_EQ(NormalCoopPlayerCount(), 3u);
    }
    Script(0xC71918);
    harness::RunFrames(1);
    ASSERT_TRUE(BossRushActive());
    EXPECT_EQ(BossRushRoster(), menu ? 0x07 : 0x03);
    Activate({});
  }
}

// With the character picker on, the start command first leads to the select
// screen from a title snapshot; the run starts once the choices are made.
TEST_F(BossRush, PickerBeforeTheRun) {
  Build();
  Start({kBossRush, "tessaline.normal.characters"});
  ChooseEntry();
  Ram()[0x1D25] = 0x01;
  Ram()[0x1036] = 1;
  Ram()[0x1032] = 0;
  harness::RunFrames(1);
  Script(0xC71918);
  harness::RunFrames(1);
  EXPECT_EQ(Ram()[0x0A] | Ram()[0x0B] << 8 | Ram()[0x0C] << 16, 0xC73108) << "to the picker's command";
  EXPECT_FALSE(BossRushActive());

  // The title's object runs the picker's command: the title snapshot.
  Ram()[0x0C90] = 0x0A;
  Ram()[0x0CB8] = 0x31;
  Ram()[0x0CE0] = 0xC7;
  Ram()[0x1F00] = 0x5A;
  harness::RunFrames(1);
  Ram()[0x1F00] = 0x77;
  // The file screen's object: the select screen opens.
  Ram()[0x1031] = 3;
  Ram()[0x0C92] = 0x04;
  Ram()[0x0CBA] = 0x31;
  Ram()[0x0CE2] = 0xC7;
  harness::RunFrames(1);
  ASSERT_EQ(Ram()[0x1031], 4);
  ASSERT_EQ(Ram()[0x0C90] | Ram()[0x0CB8] << 8 | Ram()[0x0CE0] << 16, 0xC689CF);
  EXPECT_FALSE(BossRushActive());

  Ram()[0x625F] = 6;
  Ram()[0x6264] = 1;
  Ram()[0x1038] = 1;
  Ram()[0x0C90] = 0x68;
  Ram()[0x0CB8] = 0x8E;
  Ram()[0x0CE0] = 0xC6;
  harness::RunFrames(1);
  EXPECT_EQ(Ram()[0x1F00], 0x5A) << "back on the title";
  EXPECT_EQ(Ram()[0x0300], 0x80);
  harness::RunFrames(1);
  EXPECT_TRUE(BossRushActive()) << "the run starts with the choices";
  EXPECT_EQ(Ram()[kLog], 3);
  EXPECT_EQ(Ram()[0x16C2], 5) << "the choice kept through the start";
}

TEST_F(BossRush, ChangedScriptGetsNoPatch) {
  struct Case {
    const char *name;
    bool intact;
    uint32_t at;  // a byte of the free area made used, or 0
  } cases[] = {{"limit byte", false, 0}, {"first free byte", true, 0xC73100}, {"last free byte", true, 0xC73117}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    tqecart::TqeCart fresh;
    cart = fresh;
    Build(c.intact);
    if (c.at) cart.Put(c.at, {0x00});
    Start({kBossRush});
    ChooseEntry();
    EXPECT_EQ(Ram()[0x1032], 2) << "the hook left the menu alone";
    EXPECT_TRUE(GameRomIsFree(0xC73101, 16));
    const uint8_t limit = c.intact ? 0x02 : 0x03;
    EXPECT_TRUE(GameRomMatches(0xC719DB, &limit, 1));
  }
}

// A run's block survives a snapshot taken on the title; out-of-range bytes
// refuse the load.
TEST_F(BossRush, BlockChecks) {
  Build();
  Start({kBossRush});
  ChooseEntry();
  std::vector<uint8_t> snap = modrig::Snapshot();
  ASSERT_FALSE(snap.empty());
  const size_t at = modrig::BlockAt(snap, 7);
  ASSERT_EQ(memcmp(snap.data() + at, "BRSH", 4), 0);
  EXPECT_EQ(snap[at + 4], 1) << "pending";
  EXPECT_TRUE(modrig::Load(snap));
  struct Case {
    const char *name;
    size_t offset;
    uint8_t value;
  } cases[] = {{"pending 3", 0, 3},   {"picker 5", 1, 5},   {"active 2", 2, 2},        {"saved bit $40", 3, 0x40},
               {"finished 2", 4, 2}, {"mask 32", 5, 32},   {"roster bit 2", 6, 0x04}};
  for (const Case &c : cases) {
    std::vector<uint8_t> bad = snap;
    bad[at + 4 + c.offset] = c.value;
    EXPECT_FALSE(modrig::Load(bad)) << c.name;
  }
}

// The run's time on the finished frame: right-aligned to x 253 at y 21, in
// the grey of the screen's brightness; not while halted or dark.
TEST_F(BossRush, TimerOnScreen) {
  Build();
  // The frame routine writes INIDISP from $7E:1F10.
  cart.Put(tqecart::kPlantFrame, {0xAD, 0x10, 0x1F, 0x8D, 0x00, 0x21, 0x6B});
  Start({kBossRush});
  harness::RunFrames(1);
  std::vector<uint8_t> snap = modrig::Snapshot();
  ASSERT_FALSE(snap.empty());
  const size_t body = modrig::BlockAt(snap, 7) + 4;
  snap[body + 2] = 1;  // active
  snap[body + 5] = 1;  // mask
  const uint32_t frames = 5400;
  for (int i = 0; i < 4; i++) snap[body + 8 + i] = (uint8_t)(frames >> (8 * i));
  ASSERT_TRUE(modrig::Load(snap));
  ASSERT_TRUE(BossRushActive());
  struct Case {
    const char *name;
    uint8_t inidisp, halted;
    uint32_t grey;  // 0: no text
  } cases[] = {{"full brightness", 0x0F, 0, 0xF8F8F8}, {"brightness 7", 0x07, 0, 0x737373},
               {"halted", 0x0F, 1, 0}, {"forced blank", 0x8F, 0, 0}};
  const int width = BossRushTextWidth("01:30.00");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Ram()[0x1F10] = c.inidisp;
    Ram()[0x1031] = 20;
    Ram()[0x1D1A] = c.halted;
    Ram()[0x0300] = 0x80;  // the game's dark copy: the timer stands still
    harness::RunFrames(2);
    const std::vector<uint32_t> &f = harness::Frame();
    const int w = harness::FrameWidth();
    int lit = 0, outside = 0, right = -1;
    for (int y = 0; y < 224; y++)
      for (int x = 0; x < w; x++) {
        const uint32_t p = f[(size_t)y * w + x] & 0xFFFFFF;
        if (c.grey && p == c.grey) {
          lit++;
          if (y < 21 || y > 27 || x < 253 - width || x > 253) outside++;
          right = std::max(right, x);
        } else if (p != 0) {
          outside++;
        }
      }
    EXPECT_EQ(outside, 0);
    if (c.grey) {
      EXPECT_GT(lit, 30);
      EXPECT_GE(right, 251) << "ends at x 253";
    }
  }
  char text[16];
  BossRushFormat(BossRushFrames(), text, sizeof(text));
  EXPECT_STREQ(text, "01:30.00");
}

TEST(BossRushTime, Format) {
  struct Case {
    uint32_t frames;
    const char *want;
  } cases[] = {{216000, "60:00.00"}, {90, "00:01.50"}, {400000, "99:06.66"}, {0, "00:00.00"}};
  for (const Case &c : cases) {
    char buf[16];
    BossRushFormat(c.frames, buf, sizeof(buf));
    EXPECT_STREQ(buf, c.want);
  }
}

}  // namespace
