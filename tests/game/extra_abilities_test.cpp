// Special abilities on the interpreter: the fixture's frame routine calls
// the pad routine at C0:0AF7 (PHY PHX, then the hooked PLX PLY RTL at
// C0:0AF9) and then the game's speed, bomb-range and death sites, each
// planted to store what it computed; stubs at the four routines the
// abilities call log their registers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "game/extra_characters_mod.h"
#include "game/extra_abilities.h"
#include "game/vrn_rom.h"
#include "mod_rig.h"
#include "host/host_test_env.h"
#include "snes/ppu.h"
#include "support/extra_cart.h"
#include "support/fresh_process.h"
#include "support/tqe_scenes.h"
#include "support/tqe_cart.h"
#include "support/vrn_image.h"

namespace {

using modrig::ModRig;

constexpr char kExtras[] = "tessaline.extra-characters.characters";
constexpr uint32_t kArea = 0x1F840;

// A logging stub: stores A, X, direct-page $AE and $8D, $7E:1CC7 and the four
// stack bytes above its return address at base..base+13, counts its calls at
// base+14, and returns with RTL (or RTS).
std::vector<uint8_t> Stub(uint16_t base, bool near_return) {
  auto store = [&](std::vector<uint8_t> &v, uint16_t at) {
    v.insert(v.end(), {0x8F, (uint8_t)at, (uint8_t)(at >> 8), 0x7E});
  };
  std::vector<uint8_t> v = {0x08, 0xC2, 0x30};
  store(v, base);
  v.push_back(0x8A);
  store(v, base + 2);
  v.insert(v.end(), {0xA5, 0xAE});
  store(v, base + 4);
  v.insert(v.end(), {0xA5, 0x8D});
  store(v, base + 6);
  v.insert(v.end(), {0xAF, 0xC7, 0x1C, 0x7E});
  store(v, base + 8);
  v.insert(v.end(), {0xA3, 0x02});
  store(v, base + 10);
  v.insert(v.end(), {0xA3, 0x04});
  store(v, base + 12);
  v.insert(v.end(), {0xAF, (uint8_t)(base + 14), (uint8_t)((base + 14) >> 8), 0x7E, 0x1A});
  store(v, base + 14);
  v.insert(v.end(), {0x28, (uint8_t)(near_return ? 0x60 : 0x6B)});
  return v;
}

class Abilities : public ModRig {
 protected:
  void SetUp() override {
    extracart::Plant(cart);
    cart.Put(0xC00AF7, {0x5A, 0xDA, 0xFA, 0x7A, 0x6B});
    cart.Put(tqecart::kPlantFrame,
             {0xC2, 0x30, 0xA9, 0x34, 0x12, 0xA2, 0x21, 0x00, 0xA0, 0x78, 0x56, 0x22, 0xF7, 0x0A, 0xC0,  // call the pad site
              0x8F, 0x10, 0x05, 0x7E, 0x8A, 0x8F, 0x12, 0x05, 0x7E, 0x98, 0x8F, 0x14, 0x05, 0x7E,  // A, X, Y
              0x3B, 0x8F, 0x16, 0x05, 0x7E, 0x7B, 0x8F, 0x18, 0x05, 0x7E,  // S, D
              0xE2, 0x20, 0x8B, 0x68, 0x8F, 0x1A, 0x05, 0x7E,  // DB
              0xA2, 0x00, 0x00, 0xA9, 0x03, 0x22, 0x80, 0x31, 0xC4,  // speed 3 for seat 0
              0xA9, 0x85, 0x22, 0x40, 0x30, 0xC4, 0xA9, 0x85, 0x22, 0x87, 0x27, 0xC4,  // bomb ranges
              0xAE, 0x07, 0x04, 0xAF, 0x06, 0x04, 0x7E, 0x22, 0xFE, 0x2C, 0xC4,  // death test of seat $0407
              0xE2, 0x30, 0x6B});
    cart.Put(0xC43180, {0x8F, 0x00, 0x04, 0x7E, 0x6B});
    cart.Put(0xC43040, {0x22, 0x68, 0x1A, 0xC5, 0x8F, 0x02, 0x04, 0x7E, 0x6B});
    cart.Put(0xC42787, {0x22, 0x6D, 0x1A, 0xC5, 0x8F, 0x03, 0x04, 0x7E, 0x6B});
    cart.Put(0xC51A68, {0x6B}).Put(0xC51A6D, {0x6B});
    cart.Put(0xC42CFE, {0x29, 0x04, 0x8F, 0x04, 0x04, 0x7E, 0x6B});
    cart.Put(0xC44503, Stub(0x0600, false));
    cart.Put(0xC437CD, Stub(0x0620, true));
    cart.Put(0xC5441D, Stub(0x0640, false));
    cart.Put(0xC4398C, Stub(0x0660, true));
    cart.Put(0xC436D1, {0x6B});
    cart.Put(0xC536D1, {0x6B});
    Start({kExtras});
    harness::RunFrames(1);
    ASSERT_TRUE(ExtraCharactersInstalled());
    Ram()[0x1031] = 20;  // a Normal-mode stage: kind A
    Ram()[0x0AEE] = 1;
    Ram()[0x1D25] = 0;
  }
  static uint8_t *Rec(unsigned s) { return Ram() + kArea + 32 * s; }
  // One frame with seat 0's pad bytes: held, pressed, directions, new directions.
  static void Pad(uint8_t held, uint8_t pressed, uint8_t dirs = 0, uint8_t fresh = 0) {
    Ram()[0x2C] = held;
    Ram()[0x36] = pressed;
    Ram()[0x31] = dirs;
    Ram()[0x3B] = fresh;
    harness::RunFrames(1);
  }
};

TEST_F(Abilities, ATapWithoutDirectionIsWithheldThenGivenBack) {
  ExtraSetSeatChoice(0, 11);
  struct Case {
    const char *name;
    std::vector<uint8_t> held;  // after the press, one frame each
    int given_back_at;  // frame index where bit 3 of $0036 comes back, or -1
    bool starts;
  };
  const Case cases[] = {
      {"released", {0}, 0, false},
      {"held 8 frames", {8, 8, 8, 8, 8, 8, 8, 8}, 7, false},
      {"a direction", {8, 8}, -1, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    memset(Ram() + kArea, 0, 0xB2);
    Pad(8, 8);
    EXPECT_EQ(Ram()[0x36] & 8, 0) << "withheld";
    EXPECT_EQ(Rec(0)[4], 0);
    for (size_t i = 0; i < c.held.size(); i++) {
      Pad(c.held[i], 0, 0, c.starts && i == 1 ? 0x01 : 0);
      EXPECT_EQ((Ram()[0x36] & 8) != 0, (int)i == c.given_back_at) << i;
    }
    EXPECT_EQ(Rec(0)[4], c.starts ? 1 : 0);
    EXPECT_EQ(SpecialAbilityDebuffed(0), c.starts);
  }
}

TEST_F(Abilities, RosterIdsThatNeverStart) {
  for (uint8_t id : {13, 19}) {
    SCOPED_TRACE(id);
    memset(Ram() + kArea, 0, 0xB2);
    ExtraSetSeatChoice(0, id);
    Pad(8, 8, 0, 0x04);
    EXPECT_EQ(Rec(0)[4], id == 19 ? 8 : 0) << "19 starts while the extras feature is on";
  }
}

TEST_F(Abilities, AnExhaustedSeatWalksAtHalfSpeedAndBombsReachOne) {
  ExtraSetSeatChoice(0, 11);
  Rec(0)[0] = 100;  // exhaustion timer
  std::vector<int> speeds;
  for (int i = 0; i < 4; i++) {
    harness::RunFrames(1);
    speeds.push_back(Ram()[0x400]);
  }
  EXPECT_EQ(speeds, (std::vector<int>{1, 2, 1, 2})) << "speed 3 halved, rounding alternating";
  EXPECT_EQ(Ram()[0x402], 1);
  EXPECT_EQ(Ram()[0x403], 0x81) << "bit 7 stays at the second site";
  Rec(0)[0] = Rec(0)[1] = 0;
  harness::RunFrames(1);
  EXPECT_EQ(Ram()[0x400], 3);
  EXPECT_EQ(Ram()[0x402], 0x85);
}

TEST_F(Abilities, ABeamStopsBeforeABombAndLightsItsFuse) {
  ExtraSetSeatChoice(0, 17);
  // Seat 0 at cell (2, 2) facing right; a bomb on (5, 2), listed in slot 0.
  Ram()[0x182A] = 32;
  Ram()[0x1872] = 32;
  memset(Ram() + 0x1052, 0, 16 * 13);
  Ram()[0x1052 + 16 * 2 + 5] = 0x40;
  Ram()[0x0E2A] = 0;
  Ram()[0x0E40] = 90;  // fuse
  Ram()[0x0E40 + 0x3C] = 16 * 2 + 5;
  Ram()[0x0E40 + 0x50] = 0;
  Ram()[0x0E40 + 0x64] = 0xFF;
  Rec(0)[4] = 6;
  Rec(0)[5] = 68;
  Rec(0)[7] = 0;
  harness::RunFrames(1);
  EXPECT_EQ(Rec(0)[0x1B], 2) << "cells 3 and 4 are passed";
  EXPECT_EQ(Ram()[0x0E40], 1);
  EXPECT_EQ(Ram()[0x0640 + 14], 0) << "no block call";
}

TEST_F(Abilities, AFriendlyWallSparesAPlayerAnEnemyWallDoesNot) {
  // Seat 2 raised its walls around cell (5, 5); seat 1 stands on (4, 5).
  ExtraSetSeatChoice(2, 19);
  Rec(2)[4] = 8;
  Rec(2)[5] = 100;
  Rec(2)[0x12] = 16 * 5 + 5;
  Rec(2)[0x13] = 0x00;
  Rec(2)[0x14] = 0x02;  // wall 9: (-1, 0)
  Ram()[0x1052 + 16 * 5 + 4] = 0x0C;
  Ram()[0x16AA + 1] = 16 * 5 + 4;
  Ram()[0x0407] = 1;
  Ram()[0x0408] = 0;
  struct Case {
    const char *name;
    uint8_t not_target;
    uint8_t dies;
  } cases[] = {{"enemy", 0x00, 4}, {"friend", 0x02, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Ram()[0x1D25] = c.not_target;
    Ram()[0x0406] = 0x04;
    harness::RunFrames(1);
    EXPECT_EQ(Ram()[0x0404], c.dies);
  }
}

TEST_F(Abilities, InjectedCallsReachTheirRoutinesAndPutEverythingBack) {
  harness::RunFrames(1);
  const std::vector<uint8_t> baseline(Ram() + 0x510, Ram() + 0x51C);
  // Kind B; a clock event of seat 0 on itself dazes seats 1..4; seat 1 owes a
  // knock; seat 2's walls reach their clock step.
  Ram()[0x1031] = 120;
  Ram()[0x1D1A] = 1;
  Ram()[0x1F8EF] = Ram()[0x1F8F0] = 1;
  Rec(1)[0x11] = 1;
  ExtraSetSeatChoice(2, 19);
  Rec(2)[4] = 8;
  Rec(2)[5] = 144;
  Ram()[0x8D] = 0x77;
  Ram()[0x1CC7] = 0x55;
  harness::RunFrames(1);
  const struct {
    uint16_t base;
    int calls;
    uint8_t a, x, dp8d, cc7;
    bool near_return;
  } kWant[] = {{0x0600, 4, 0, 4, 0x77, 0x55, false},
               {0x0620, 1, 0, 1, 0x77, 0x55, true},
               {0x0660, 1, 8, 2, 2, 0, true}};
  for (const auto &w : kWant) {
    SCOPED_TRACE(w.base);
    const uint8_t *log = Ram() + w.base;
    EXPECT_EQ(log[14], w.calls);
    EXPECT_EQ(log[0], w.a);
    EXPECT_EQ(log[2], w.x);
    EXPECT_EQ(log[6], w.dp8d);
    EXPECT_EQ(log[8], w.cc7);
    const std::vector<uint8_t> stack(log + 10, log + 14);
    const std::vector<uint8_t> want = w.near_return ? std::vector<uint8_t>{0xD0, 0x36, 0xF8, 0x0A}
                                                    : std::vector<uint8_t>{0xF8, 0x0A, 0xC0, stack[3]};
    EXPECT_EQ(stack, want);
  }
  EXPECT_EQ(Ram()[0x1F8EA + 3], 144) << "seat 3 is dazed";
  EXPECT_EQ(std::vector<uint8_t>(Ram() + 0x510, Ram() + 0x51C), baseline) << "A, X, Y, S, D and DB as before";
  EXPECT_EQ(Ram()[0x8D], 0x77);
  EXPECT_EQ(Ram()[0x1CC7], 0x55);
  EXPECT_EQ(Ram()[0x1F8F1], 3) << "the clock request of seat 2";
}

// One row per kind: the ability runs from step `from` on, with the user at
// (64, 64) facing right and one target placed for it; the row names the frame
// its hit lands, what it did, and the step it finishes at.
TEST_F(Abilities, EachKindHitsAndFinishes) {
  struct Row {
    const char *name;
    uint8_t id, kind;
    int from, target_x, target_y;
    bool enemy;  // slot 6 with 2 hit points, else player seat 1 on the death path
    int finish_step;  // the step at which the kind is 0 again
    uint16_t cooldown;
  };
  const Row rows[] = {
      {"reach", 11, 1, 32, 72, 64, true, 55, 0},
      {"strike", 12, 2, 13, 80, 64, true, 61, 0},
      {"mace", 14, 3, 29, 79, 58, false, 125, 30},
      {"laser", 16, 5, 48, 78, 64, false, 109, 30},
      {"guard", 18, 7, 150, 0, 0, true, 160, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    memset(Ram() + kArea, 0, 0xB2);
    memset(Ram() + 0x1052, 0, 16 * 13);
    for (unsigned j = 0; j < 24; j++) {
      Ram()[0x17FA + j] = 0x80;  // every other object inactive
      Ram()[0x15A2 + j] = 0;
      Ram()[0x15BA + j] = 0;
      Ram()[0x101F + (j % 5)] = 0;
    }
    ExtraSetSeatChoice(0, r.id);
    Ram()[0x17FA] = 0;
    Ram()[0x182A] = 64;
    Ram()[0x1872] = 64;
    const unsigned t = r.enemy ? 6 : 1;
    Ram()[0x17FA + t] = r.enemy ? 10 : 0;
    Ram()[0x182A + t] = (uint8_t)r.target_x;
    Ram()[0x1872 + t] = (uint8_t)r.target_y;
    Ram()[0x1662 + t] = 2;
    Ram()[0x085F + 10] = 0;
    Ram()[0x101F + 1] = 1;
    Rec(0)[4] = r.kind;
    Rec(0)[5] = (uint8_t)r.from;
    harness::RunFrames(1);
    if (r.kind != 7) {
      const bool hit = r.enemy ? Ram()[0x1662 + 6] == 1 && Ram()[0x085F + 10] == 180 : (Ram()[0x15BA + 1] & 0x20) != 0;
      EXPECT_TRUE(hit);
    }
    EXPECT_EQ(Rec(0)[4], r.kind);
    Ram()[0x17FA + t] = 0x80;
    Rec(0)[5] = (uint8_t)(r.finish_step - 2);
    Rec(0)[0x0D] = 0x02;  // the laser has stopped
    harness::RunFrames(1);
    EXPECT_EQ(Rec(0)[4], r.kind) << "one step before";
    harness::RunFrames(1);
    EXPECT_EQ(Rec(0)[4], 0);
    EXPECT_EQ(Rec(0)[2] | Rec(0)[3] << 8, r.cooldown);
  }
}

TEST_F(Abilities, ADashBlockedOnItsFirstFramesIsNotStopped) {
  ExtraSetSeatChoice(0, 15);
  Ram()[0x182A] = 64;
  Ram()[0x1872] = 64;
  Rec(0)[4] = 4;
  Rec(0)[5] = 48;
  const int want[] = {0, 0, 1};  // flag bit 0 after steps 48, 49, 50
  for (int w : want) {
    harness::RunFrames(1);
    EXPECT_EQ(Rec(0)[0x0D] & 1, w);
  }
  EXPECT_EQ(Rec(0)[0x0E], 50);
  EXPECT_GE(Ram()[0x170A], 84) << "the stop raises the invulnerability";
}

TEST_F(Abilities, WallsRiseOnOpenCellsAndComeDown) {
  ExtraSetSeatChoice(0, 19);
  Ram()[0x182A] = 64;  // cell (4, 4)
  Ram()[0x1872] = 64;
  memset(Ram() + 0x1052, 0, 16 * 13);
  Ram()[0x1052 + 16 * 2 + 2] = 0x20;  // a solid cell on the ring
  Ram()[0x1052 + 16 * 4 + 5] = 0x03;
  Rec(0)[4] = 8;
  Rec(0)[5] = 64;
  harness::RunFrames(1);
  EXPECT_EQ(Ram()[0x1052 + 16 * 2 + 2], 0x20);
  EXPECT_EQ(Ram()[0x1052 + 16 * 4 + 5], 0x0F);
  EXPECT_EQ(Ram()[0x1052 + 16 * 6 + 6], 0x0C);
  EXPECT_EQ(Ram()[0x1052 + 16 * 5 + 5], 0x00) << "not a wall cell";
  Rec(0)[5] = 191;
  harness::RunFrames(1);
  EXPECT_EQ(Rec(0)[4], 0);
  EXPECT_EQ(Ram()[0x1052 + 16 * 4 + 5], 0x00);
  EXPECT_EQ(Ram()[0x1052 + 16 * 6 + 6], 0x00);
  EXPECT_EQ(Ram()[0x1052 + 16 * 2 + 2], 0x20);
}

// Without the extras feature (the earlier game's characters alone), roster
// id 19 has no ability.
TEST_F(Abilities, RosterId19NeedsTheExtrasFeature) {
  const std::vector<uint8_t> image = vrnimage::Image();
  VrnRomForTests(image.data());
  ASSERT_EQ(Activate({"tessaline.ruskel-kings.characters"}), "");
  harness::RunFrames(1);
  ASSERT_TRUE(ExtraCharactersInstalled());
  ASSERT_FALSE(TqeExtrasEnabled());
  Ram()[0x1031] = 20;
  Ram()[0x0AEE] = 1;
  for (uint8_t id : {19, 14}) {
    SCOPED_TRACE(id);
    memset(Ram() + kArea, 0, 0xB2);
    ExtraSetSeatChoice(0, id);
    Pad(8, 8, 0, 0x04);
    EXPECT_EQ(Rec(0)[4], id == 19 ? 0 : 3);
  }
  VrnRomForgetForTests();
}

// The rules' "abilities off" switched on mid-ability (through a snapshot whose
// rules block has it): the next frame cancels the ability and takes the
// raised walls down.
TEST_F(Abilities, AbilitiesTurnedOffMidwayCancelAtTheNextFrame) {
  ASSERT_EQ(Activate({kExtras, "tessaline.battle.rules"}), "");
  harness::RunFrames(1);
  ASSERT_TRUE(ExtraCharactersInstalled());
  Ram()[0x1031] = 20;
  Ram()[0x0AEE] = 1;
  ExtraSetSeatChoice(0, 19);
  Ram()[0x182A] = 64;
  Ram()[0x1872] = 64;
  memset(Ram() + 0x1052, 0, 16 * 13);
  Rec(0)[4] = 8;
  Rec(0)[5] = 64;
  harness::RunFrames(1);
  ASSERT_EQ(Ram()[0x1052 + 16 * 6 + 6], 0x0C);
  for (uint8_t off : {0, 1}) {
    SCOPED_TRACE(off);
    std::vector<uint8_t> snap = modrig::Snapshot();
    ASSERT_FALSE(snap.empty());
    const size_t rules = modrig::BlockAt(snap, 8);
    ASSERT_EQ(0, memcmp(&snap[rules], "RBRS", 4));
    snap[rules + 4 + 8] = off;
    ASSERT_TRUE(modrig::Load(snap));
    harness::RunFrames(1);
    EXPECT_EQ(Rec(0)[4], off ? 0 : 8);
    EXPECT_EQ(Ram()[0x1052 + 16 * 6 + 6], off ? 0x00 : 0x0C);
  }
}

// The four mods that hook the pad site all on: calls injected in the frame a
// rider presses the mount's dash button pass the site five times, and the
// press still starts one dash (the mount mod's sound call comes once).
// ---- Effects drawn on a scene --------------------------------------------------

// The sprites drawn since the frame began, decoded back into a 256 by 256
// picture of colour indexes, with each pixel's palette and priority.
struct Picture {
  uint8_t index[256][256] = {};
  uint8_t palette[256][256] = {};
  uint8_t priority[256][256] = {};
  int pixels = 0;
};

Picture Drawn(const Ppu *ppu) {
  Picture p;
  for (unsigned j = 0; j < 128; j++) {
    if (!ExtraOamVisible(ppu, j) || !ExtraOamLarge(ppu, j)) continue;
    const uint16_t word = ppu->oam[2 * j + 1];
    for (unsigned q = 0; q < 4; q++) {
      const uint32_t at = ExtraTileAddress(ppu, (word & 0x1FF) + (q % 2) + 16 * (q / 2));
      for (int r = 0; r < 8; r++)
        for (int c = 0; c < 8; c++) {
          const uint16_t lo = ppu->vram[(at + r) & 0x7FFF], hi = ppu->vram[(at + 8 + r) & 0x7FFF];
          const int b = 7 - c;
          const uint8_t v = (uint8_t)((lo >> b & 1) | (lo >> (8 + b) & 1) << 1 | (hi >> b & 1) << 2 |
                                      (hi >> (8 + b) & 1) << 3);
          if (!v) continue;
          const int x = (ExtraOamX(ppu, j) + 8 * (int)(q % 2) + c) & 0xFF;
          const int y = (ExtraOamY(ppu, j) + 8 * (int)(q / 2) + r) & 0xFF;
          p.index[y][x] = v;
          p.palette[y][x] = (uint8_t)(word >> 9 & 7);
          p.priority[y][x] = (uint8_t)(word >> 12 & 3);
          p.pixels++;
        }
    }
  }
  return p;
}

void Flip(uint8_t block[256], bool left_right, bool top_bottom) {
  uint8_t copy[256];
  memcpy(copy, block, 256);
  for (int r = 0; r < 16; r++)
    for (int c = 0; c < 16; c++) block[16 * r + c] = copy[16 * (top_bottom ? 15 - r : r) + (left_right ? 15 - c : c)];
}

class AbilityEffects : public Abilities {
 protected:
  void SetUp() override {
    image_ = vrnimage::Image();
    VrnRomForTests(image_.data());
    Abilities::SetUp();
    ppu_ = ppu_init();
    tqescene::Blank(ppu_);
    for (int j = 0; j < 128; j++) ppu_->oam[2 * j] = 0xE000;
    memset(ppu_->high_oam, 0, sizeof(ppu_->high_oam));
    memset(Ram() + kArea, 0, 0xB2);
    memset(Ram() + 0x1052, 0, 16 * 13);
    for (unsigned j = 0; j < 24; j++) {
      Ram()[0x17FA + j] = 0x80;
      Ram()[0x15A2 + j] = 0;
    }
    Ram()[0x17FA] = 0;  // seat 0 active at (96, 80), the view scrolled by (16, 8)
    Ram()[0x182A] = 96;
    Ram()[0x1842] = 0;
    Ram()[0x1872] = 80;
    Ram()[0x188A] = 0;
    SetRam16(0x1D3B, 16);
    SetRam16(0x1D3D, 8);
  }
  void TearDown() override {
    ppu_free(ppu_);
    Abilities::TearDown();
    VrnRomForgetForTests();
  }
  // Seat 0 runs the kind at step t in direction d; the effects are drawn
  // into a fresh frame.
  Picture Draw(uint8_t id, uint8_t kind, int t, uint8_t d) {
    ExtraSetSeatChoice(0, id);
    ExtraSetSeatColor(0, 2);
    Rec(0)[4] = kind;
    Rec(0)[5] = (uint8_t)t;
    Rec(0)[6] = (uint8_t)(t >> 8);
    Rec(0)[7] = d;
    before_ = std::vector<uint16_t>(ppu_->vram, ppu_->vram + 0x8000);
    ExtraDrawBeginForTests(ppu_);
    ExtraSetEffectForTests(ppu_);
    SpecialAbilityDraw();
    ExtraSetEffectForTests(nullptr);
    return Drawn(ppu_);
  }
  void EndFrame() {
    ExtraDrawEndForTests(ppu_);
    EXPECT_TRUE(std::vector<uint16_t>(ppu_->vram, ppu_->vram + 0x8000) == before_);
  }
  // Whether the picture holds exactly these blocks (top-left on screen) and
  // nothing else, with each pixel's priority; fire colours on priority 2.
  struct Placed {
    std::vector<uint8_t> block;
    int x, y;
  };
  void ExpectBlocks(const Picture &p, const std::vector<Placed> &blocks, unsigned priority) {
    int want = 0;
    for (const Placed &b : blocks)
      for (int r = 0; r < 16; r++)
        for (int c = 0; c < 16; c++) {
          const uint8_t v = b.block[16 * r + c];
          if (!v) continue;
          want++;
          ASSERT_EQ(p.index[b.y + r][b.x + c], v) << "at " << b.x + c << ", " << b.y + r;
          ASSERT_EQ(p.priority[b.y + r][b.x + c], priority);
          const unsigned pal = p.palette[b.y + r][b.x + c];
          const uint16_t want_color = priority == 2 ? VrnFireColor(v) : VrnColor(Rec(0)[4] == 3 ? 1 : 3, 2, v);
          ASSERT_EQ(ppu_->cgram[128 + 16 * pal + v], want_color & 0x7FFF);
        }
    EXPECT_EQ(p.pixels, want) << "nothing else is drawn";
  }
  static std::vector<uint8_t> Fire(unsigned tile, bool lr = false, bool tb = false) {
    std::vector<uint8_t> b(256);
    EXPECT_TRUE(VrnFireBlock(tile, b.data()));
    EXPECT_NE(std::count(b.begin(), b.end(), 0), 256) << "the fixture's fire block " << tile << " has pixels";
    Flip(b.data(), lr, tb);
    return b;
  }
  static std::vector<uint8_t> Effect(unsigned code, bool lr = false, bool tb = false) {
    std::vector<uint8_t> b(256);
    EXPECT_TRUE(VrnEffectBlock(code, b.data()));
    EXPECT_NE(std::count(b.begin(), b.end(), 0), 256) << "the fixture's effect block " << code << " has pixels";
    Flip(b.data(), lr, tb);
    return b;
  }
  std::vector<uint8_t> image_;
  std::vector<uint16_t> before_;
  Ppu *ppu_ = nullptr;
};

TEST_F(AbilityEffects, MaceAndLaserInTheCharactersPalette) {
  {
    SCOPED_TRACE("mace at t 40: radius 27, angle 8 (straight down)");
    const Picture p = Draw(14, 3, 40, 0);
    ExpectBlocks(p, {{Effect(128), 96 - 16 - 8, 80 + 27 - 8 - 8}}, 3);
    EndFrame();
  }
  const struct {
    uint8_t d;
    unsigned code;
    bool lr, tb;
    int dx, dy;
  } kLaser[] = {{0, 130, false, false, 1, 0}, {1, 132, false, false, 0, 1}, {2, 130, true, false, -1, 0},
                {3, 132, false, true, 0, -1}};
  for (const auto &c : kLaser) {
    SCOPED_TRACE(testing::Message() << "laser direction " << (int)c.d);
    Rec(0)[8] = 20;  // reach 20: the tip 34 pixels ahead
    Rec(0)[0x0D] = 0;
    const Picture p = Draw(16, 5, 60, c.d);
    ExpectBlocks(p, {{Effect(c.code, c.lr, c.tb), 96 + 34 * c.dx - 16 - 8, 80 + 34 * c.dy - 8 - 8}}, 3);
    EndFrame();
  }
  Rec(0)[0x0D] = 2;
  EXPECT_EQ(Draw(16, 5, 60, 0).pixels, 0) << "a stopped laser is not drawn";
  EndFrame();
  Ram()[0x15A2] = 0x40;
  EXPECT_EQ(Draw(14, 3, 40, 0).pixels, 0) << "a seat that is out draws nothing";
  EndFrame();
}

TEST_F(AbilityEffects, TheReachIsTheSkinFrameAtItsTip) {
  Rec(0)[8] = 16;
  Rec(0)[0x0D] = 4;  // out, 16 pixels ahead
  const Picture drawn = Draw(11, 1, 40, 1);
  EndFrame();
  ASSERT_GT(drawn.pixels, 0);
  ExtraDrawBeginForTests(ppu_);
  ExtraSetEffectForTests(ppu_);
  ASSERT_TRUE(ExtraEmitSkinFrame(0, 40, 0, 96 - 16, 80 + 16 - 6 - 8));
  ExtraSetEffectForTests(nullptr);
  const Picture want = Drawn(ppu_);
  EndFrame();
  EXPECT_EQ(memcmp(drawn.index, want.index, sizeof(want.index)), 0);
  Rec(0)[0x0D] = 0;
  EXPECT_EQ(Draw(11, 1, 40, 1).pixels, 0) << "the reach is in";
  EndFrame();
}

TEST_F(AbilityEffects, FireTrailsAndBeamCells) {
  {
    SCOPED_TRACE("dash right: a joining trail of age 3 at cell (7, 5)");
    uint8_t *trail = Rec(0) + 0x12;
    trail[0] = 5 * 16 + 7;
    trail[1] = 3;
    trail[2] = 1;
    trail[3 + 1] = 17;  // a cleared slot's age is never drawn
    const Picture p = Draw(15, 4, 60, 0);
    // Phase kTrailPhase[1] = 4: tile 74 on the cell, 70 mirrored on the one behind.
    ExpectBlocks(p, {{Fire(74), 112 - 16 - 8, 80 - 8 - 8}, {Fire(70, true), 96 - 16 - 8, 80 - 8 - 8}}, 2);
    EndFrame();
    memset(Rec(0) + 0x12, 0, 9);
  }
  {
    SCOPED_TRACE("beam down at t 70, three cells from (6, 5)");
    Rec(0)[0x1B] = 3;
    const Picture p = Draw(17, 6, 70, 1);
    // Phase kBeamPhase[2] = 4: tile 72 on the first cells, 64 mirrored top-bottom on the last.
    ExpectBlocks(p,
                 {{Fire(72), 96 - 16 - 8, 96 - 8 - 8},
                  {Fire(72), 96 - 16 - 8, 112 - 8 - 8},
                  {Fire(64, false, true), 96 - 16 - 8, 128 - 8 - 8}},
                 2);
    EndFrame();
    EXPECT_EQ(Draw(17, 6, 83, 1).pixels, 0) << "after t 82 nothing";
    EndFrame();
  }
}

TEST_F(AbilityEffects, RaisedWallsTintTheirRing) {
  const struct {
    int t;
    uint16_t color;
  } kCases[] = {{64, 1 * 1024}, {79, 16 * 1024}, {150, 16 * 1024}, {190, 2 * 1024}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.t);
    Rec(0)[0x12] = 0 * 16 + 6;  // centre cell (6, 0): the top stops at world row -8
    Rec(0)[0x13] = 1;
    Draw(19, 8, c.t, 0);
    ExtraCharactersObserve(ppu_, 20, nullptr);
    EXPECT_EQ(ppu_->regs.fixed_color, c.color);
    EXPECT_EQ(ppu_->regs.wh[0], 96 - 40 - 16);
    EXPECT_EQ(ppu_->regs.wh[1], 96 + 39 - 16);
    ExtraCharactersObserve(ppu_, 224, nullptr);
  }
  // Rows, the view scrolled up by 20: the top stops at world row -8 (line
  // 12), the bottom at world row 39 (line 59).
  SetRam16(0x1D3D, (uint16_t)-20);
  for (const auto &r : {std::pair<int, bool>{11, false}, {12, true}, {59, true}, {60, false}}) {
    Draw(19, 8, 100, 0);
    ExtraCharactersObserve(ppu_, r.first, nullptr);
    EXPECT_EQ(ppu_->regs.wh[0], r.second ? 40 : 0xFF) << "line " << r.first;
    ExtraCharactersObserve(ppu_, 224, nullptr);
  }
  SetRam16(0x1D3D, 8);
  Rec(0)[0x13] = 0;
  Draw(19, 8, 100, 0);
  ExtraCharactersObserve(ppu_, 20, nullptr);
  EXPECT_EQ(ppu_->regs.cgadsub, 0) << "no walls up, no tint";
  ExtraCharactersObserve(ppu_, 224, nullptr);
}

TEST(AbilitiesWithTheOtherPadHooks, RepeatedPassesCountAPressOnce) {
  tqecart::TqeCart cart;
  hostenv::TempDir dir;
  extracart::Plant(cart);
  cart.Put(0xC00AF7, {0x5A, 0xDA, 0xFA, 0x7A, 0x6B});
  cart.Put(tqecart::kPlantFrame, {0x22, 0xF7, 0x0A, 0xC0, 0x6B});
  cart.Put(0xC44503, Stub(0x0600, false));
  ASSERT_EQ(tqecart::ActivatePlugins(dir.path(), cart.Sha256(),
                                     {kExtras, modrig::kJorrel, "tessaline.battle.rules", "tessaline.battle.variants"}),
            "");
  ASSERT_TRUE(cart.Boot());
  harness::RunFrames(1);
  ASSERT_TRUE(ExtraCharactersInstalled());
  uint8_t *ram = g_ram;
  // A rider on a kind-6 mount in a Normal-mode stage.
  ram[0x0AEE] = 1;
  ram[0x1031] = 20;
  ram[0x1D25] = 1;
  ram[0x1CBF] = 5;
  ram[0x011E] = 0;
  ram[0x1782] = 0x80;
  ram[0x1632] = 1;
  for (int j = 0; j < 24; j++) ram[0x17FA + j] = (uint8_t)(2 * j);
  ram[0x16C2 + 5] = 6;
  harness::RunFrames(1);
  const size_t before = tqecart::StubCalls().size();
  ram[0x0036] = 0x04;  // the dash button
  ram[0x1F8EF] = ram[0x1F8F0] = 1;  // a clock event: seats 1 to 4 are dazed
  harness::RunFrames(1);
  EXPECT_EQ(ram[0x0600 + 14], 4);
  const std::vector<tqecart::StubCall> calls = tqecart::StubCalls();
  ASSERT_EQ(calls.size(), before + 1);
  EXPECT_EQ(calls.back().id, tqecart::kStubC00CED);
  EXPECT_EQ(calls.back().a, 0x0235) << "the dash sound";
  tqecart::ActivatePlugins(dir.path(), cart.Sha256(), {});
}

TEST(AbilitiesWithTheOtherPadHooks, AbilitiesRunFirstAtThePadSite) {
  // The order of hooks at one site is that of their first registration: the
  // abilities (installed by the extra characters' before-frame step), then
  // mount improvements, battle variants and battle rules (variants before
  // rules is pinned by the rules' own test). What the abilities take from
  // the pads is gone before the others look.
  if (freshprocess::RanInFreshProcess("QUILLFEN_TEST_FRESH_PROCESS", "1")) return;
  tqecart::TqeCart cart;
  hostenv::TempDir dir;
  extracart::Plant(cart);
  cart.Put(0xC00AF7, {0x5A, 0xDA, 0xFA, 0x7A, 0x6B});
  cart.Put(tqecart::kPlantFrame, {0x22, 0xF7, 0x0A, 0xC0, 0x6B});
  ASSERT_EQ(tqecart::ActivatePlugins(dir.path(), cart.Sha256(),
                                     {kExtras, modrig::kJorrel, "tessaline.battle.rules", "tessaline.battle.variants"}),
            "");
  ASSERT_TRUE(cart.Boot());
  harness::RunFrames(1);
  ASSERT_TRUE(ExtraCharactersInstalled());
  uint8_t *ram = g_ram;
  ram[0x0AEE] = 1;
  ram[0x1031] = 20;
  ram[0x1D25] = 0;
  for (int j = 0; j < 24; j++) ram[0x17FA + j] = 0;
  // Seat 0 (roster id 11) holds the ability button and presses right: the
  // ability starts and clears its directions. Seat 1 holds down.
  ExtraSetSeatChoice(0, 11);
  ram[0x2C] = 0x08;
  ram[0x31] = ram[0x3B] = 0x01;
  ram[0x31 + 1] = 0x04;
  harness::RunFrames(1);
  ASSERT_EQ(ram[0x1F840 + 4], 1) << "the reach started";
  const std::vector<uint8_t> snap = modrig::Snapshot();
  ASSERT_FALSE(snap.empty());
  const size_t variants = modrig::BlockAt(snap, 6) + 4, rules = modrig::BlockAt(snap, 8) + 4;
  EXPECT_EQ(snap[variants + 11], 0) << "variants saw seat 0's directions cleared";
  EXPECT_EQ(snap[rules + 14], 0) << "rules saw seat 0's directions cleared";
  EXPECT_EQ(snap[variants + 11 + 1], 0x04);
  EXPECT_EQ(snap[rules + 14 + 1], 0x04);
  tqecart::ActivatePlugins(dir.path(), cart.Sha256(), {});
}

}  // namespace
