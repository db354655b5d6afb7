// Battle rules on the fixture cartridge: hooks run by the interpreter over
// planted code at the game's sites, the page at the pad site, the countdown,
// shuffled spawns, the domino kick trampoline, the throw range, the "RBRS"
// block, and the pad site shared with the variants menu.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "game/battle_rules_mod.h"
#include "game/battle_variants_mod.h"
#include "game/game_rtl.h"
#include "game/ptbr_mod.h"
#include "mod_rig.h"
#include "runtime/common_cpu_infra.h"
#include "host/host_test_env.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "support/fresh_process.h"
#include "support/test_host.h"
#include "support/test_paths.h"
#include "support/testdata.h"
#include "support/tqe_scenes.h"

namespace {

using modrig::ModRig;

constexpr char kRules[] = "tessaline.battle.rules";
constexpr char kVariants[] = "tessaline.battle.variants";
constexpr char kPtbr[] = "tessaline.ptbr.menus";

std::vector<uint8_t> Jsl(uint32_t pc) { return {0x22, (uint8_t)pc, (uint8_t)(pc >> 8), (uint8_t)(pc >> 16)}; }
// LDX #x (16-bit index).
std::vector<uint8_t> Ldx(uint16_t x) { return {0xA2, (uint8_t)x, (uint8_t)(x >> 8)}; }
// LDA long, STA long (8-bit A).
std::vector<uint8_t> Copy(uint16_t from, uint16_t to) {
  return {0xAF, (uint8_t)from, (uint8_t)(from >> 8), 0x7E, 0x8F, (uint8_t)to, (uint8_t)(to >> 8), 0x7E};
}

class Rules : public ModRig {
 protected:
  // Every hooked site returns at once; the pad routine ends PLX PLY RTL at
  // C0:0AF9; the actor update at C4:221D marks $0301 (skipped to C4:224E
  // while frozen); arena 1's stage 120 has players 1 and 2 at (3, 4), (10, 11).
  void SetUp() override {
    cart.Put(0xC00AF5, {0x5A, 0xDA, 0xEA, 0xEA, 0xFA, 0x7A, 0x6B});
    for (uint32_t pc : {0xC50007u, 0xC20BC1u, 0xC50912u, 0xC42A3Cu, 0xC4224Eu, 0xC216C7u, 0xC52182u, 0xC5245Bu,
                        0xC520E7u})
      cart.Put(pc, {0x6B});
    cart.Put(0xC4221D, {0xA9, 0x01, 0x8F, 0x01, 0x03, 0x7E, 0x6B});
    const uint32_t header = 0xF01000, dir = header + 4, block = header + 0x10;
    cart.Put(0x060000 + 3 * 119, {(uint8_t)header, (uint8_t)(header >> 8), (uint8_t)(header >> 16)});
    cart.Put(header, {(uint8_t)dir, (uint8_t)(dir >> 8), (uint8_t)(dir >> 16)});
    cart.Put(dir, {0x04, (uint8_t)block, (uint8_t)(block >> 8), (uint8_t)(block >> 16), 0x00});
    cart.Put(block, {0x10, 0x22, 0x01, 0x03, 0x04, 0x22, 0x02, 0x0A, 0x0B, 0x00});
  }
  // The frame routine: SEP #$20, the body, RTL.
  void Plant(const std::vector<std::vector<uint8_t>> &parts) {
    std::vector<uint8_t> code = {0xE2, 0x20};
    for (const auto &p : parts) code.insert(code.end(), p.begin(), p.end());
    code.push_back(0x6B);
    cart.Put(tqecart::kPlantFrame, code);
  }
  void InMatch() {
    Ram()[0x1031] = 120;
    Ram()[0x1D1A] = 1;
  }
};

TEST_F(Rules, DefaultsLeaveAMatchAsTheGamePlaysIt) {
  // Round start, actor update, both spawns, a throw and its arc.
  Plant({Jsl(0xC42A3C), Jsl(0xC50007), Jsl(0xC4221D), Ldx(0), Jsl(0xC216C7), Ldx(1), Jsl(0xC216C7), Ldx(2),
         Jsl(0xC5245B), Jsl(0xC520E7), Jsl(0xC52182)});
  std::string hashes[2];
  for (int on = 0; on < 2; on++) {
    Start(on ? std::vector<std::string>{kRules} : std::vector<std::string>{});
    InMatch();
    Ram()[0x0F12] = 44;
    harness::RunFrames(3);
    hashes[on] = testhost::Sha256Hex(g_ram, 0x1E000);
  }
  EXPECT_EQ(hashes[0], hashes[1]);
}

TEST_F(Rules, CountdownFreezesActorsHoldsTheTimerAndPausesWithTheGame) {
  Plant({Jsl(0xC42A3C), Jsl(0xC50007), Jsl(0xC4221D)});
  Start({kRules});
  harness::RunFrames(1);
  // Instant Start off through the block (the page test drives the pads).
  std::vector<uint8_t> snap = modrig::Snapshot();
  const size_t body = modrig::BlockAt(snap, 8) + 4;
  ASSERT_EQ(std::string(snap.begin() + body - 4, snap.begin() + body), "RBRS");
  snap[body] = 0;
  ASSERT_TRUE(modrig::Load(snap));
  InMatch();
  SetRam16(0x0E1C, 0x1234);
  Ram()[0x0E1E] = 0x56;
  Ram()[0x0301] = 0;
  harness::RunFrames(1);
  EXPECT_TRUE(BattleRulesCountdownActive());
  EXPECT_EQ(Ram()[0x0301], 0) << "the actor update is skipped";
  // Only a round start after the game's round initialisation counts: the
  // frame routine arms and starts each frame, so drop the start now.
  Plant({Jsl(0xC4221D)});
  std::copy(cart.bytes().begin() + (tqecart::kPlantFrame & 0x3FFFFF),
            cart.bytes().begin() + (tqecart::kPlantFrame & 0x3FFFFF) + 8, SnesRomPtr(tqecart::kPlantFrame));
  SetRam16(0x0E1C, 0x0001);
  harness::RunFrames(1);
  EXPECT_EQ(Ram16(0x0E1C), 0x1234) << "the timer stands";
  EXPECT_EQ(Ram()[0x0E1E], 0x56);
  const std::vector<uint8_t> a = modrig::Snapshot();
  const uint16_t left = (uint16_t)(a[body + 6] | a[body + 7] << 8);
  Ram()[0x1D1D] = 1;
  harness::RunFrames(5);
  std::vector<uint8_t> b = modrig::Snapshot();
  EXPECT_EQ((uint16_t)(b[body + 6] | b[body + 7] << 8), left) << "paused, the countdown holds";
  EXPECT_EQ(Ram()[0x0301], 1) << "paused, the actors are not frozen";
  Ram()[0x1D1D] = 0;
  harness::RunFrames(200);
  EXPECT_FALSE(BattleRulesCountdownActive());
  Ram()[0x0301] = 0;
  harness::RunFrames(1);
  EXPECT_EQ(Ram()[0x0301], 1) << "after the countdown the actors move";
  // A countdown field above 180 fails the load.
  b[body + 6] = 181;
  b[body + 7] = 0;
  EXPECT_FALSE(modrig::Load(b));
  b[body + 6] = 180;
  EXPECT_TRUE(modrig::Load(b));
}

TEST_F(Rules, ShuffleSwapsTwoStartPositionsEveryRound) {
  Plant({Ldx(0), Jsl(0xC216C7), Copy(0x1D28, 0x0310), Copy(0x1D2A, 0x0311), Ldx(1), Jsl(0xC216C7),
         Copy(0x1D28, 0x0312), Copy(0x1D2A, 0x0313)});
  Start({kRules});
  harness::RunFrames(1);
  std::vector<uint8_t> snap = modrig::Snapshot();
  const size_t body = modrig::BlockAt(snap, 8) + 4;
  snap[body + 1] = 1;  // Shuffle Spawn on
  for (int round = 0; round < 6; round++) {
    snap[body + 27] = (uint8_t)(0x11 * (round + 1));  // another seed each time
    ASSERT_TRUE(modrig::Load(snap));
    InMatch();
    harness::RunFrames(1);
    EXPECT_EQ(Ram()[0x0310], 10) << round;
    EXPECT_EQ(Ram()[0x0311], 11) << round;
    EXPECT_EQ(Ram()[0x0312], 3) << round;
    EXPECT_EQ(Ram()[0x0313], 4) << round;
  }
}

TEST_F(Rules, ThrowRangeRetimesTheArc) {
  struct Case {
    uint8_t range;
    std::vector<uint8_t> arcs;
  } cases[] = {{1, {44, 47, 51, 55, 55}}, {3, {44, 44, 44, 44, 44}}};
  std::vector<std::vector<uint8_t>> parts = {Ldx(2), Jsl(0xC5245B)};
  for (int k = 0; k < 5; k++) {
    parts.push_back(Jsl(0xC520E7));
    parts.push_back(Copy(0x0F12, (uint16_t)(0x0320 + k)));
  }
  Plant(parts);
  for (const Case &c : cases) {
    Start({kRules});
    harness::RunFrames(1);
    std::vector<uint8_t> snap = modrig::Snapshot();
    const size_t body = modrig::BlockAt(snap, 8) + 4;
    snap[body + 36] = c.range;
    ASSERT_TRUE(modrig::Load(snap));
    InMatch();
    Ram()[0x0F12] = 44;
    harness::RunFrames(1);
    EXPECT_EQ(std::vector<uint8_t>(Ram() + 0x0320, Ram() + 0x0325), c.arcs) << "range " << (int)c.range;
    EXPECT_EQ(BattleRulesThrowRange(), c.range);
  }
}

TEST_F(Rules, DominoKicksTheHitBombThroughTheTrampoline) {
  // Bomb 0 rolls right (state 1) into cell $34, where bomb 1 lies.
  Plant({Ldx(0), {0xA9, 0x34}, Jsl(0xC52182)});
  Start({kRules});
  harness::RunFrames(1);
  std::vector<uint8_t> snap = modrig::Snapshot();
  const size_t body = modrig::BlockAt(snap, 8) + 4;
  snap[body + 35] = 1;
  ASSERT_TRUE(modrig::Load(snap));
  InMatch();
  Ram()[0x0E40] = 1;
  Ram()[0x0E7C] = 0x33;
  Ram()[0x0E90] = 0x01;
  Ram()[0x0E41] = 1;
  Ram()[0x0E7D] = 0x34;
  Ram()[0x0E91] = 0x00;
  Ram()[0x8A] = 0x77;
  harness::RunFrames(1);
  const std::vector<tqecart::StubCall> calls = tqecart::StubCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().id, tqecart::kStubC52293);
  EXPECT_EQ(calls.back().a & 0xFF, 1) << "direction right";
  EXPECT_EQ(*SnesRomPtr(0xC57547), 0x33) << "the cell before the hit bomb";
  EXPECT_EQ(Ram()[0x8A], 0x77) << "restored after the kick";
  const uint8_t kick[] = {0xDA, 0x5A, 0x48, 0xA5, 0x8A, 0x48, 0xA9, 0x33, 0x85, 0x8A, 0xA9, 0x01, 0x22,
                          0x93, 0x22, 0xC5, 0x68, 0x85, 0x8A, 0x68, 0x7A, 0xFA, 0x5C, 0x82, 0x21, 0xC5};
  EXPECT_TRUE(GameRomMatches(0xC57540, kick, sizeof(kick)));
  // A bomb that is excluded (flag bit 5) is not kicked.
  const uint16_t count = Ram16(0x1E000);
  Ram()[0x0ECD] = 0x20;
  harness::RunFrames(1);
  EXPECT_EQ(Ram16(0x1E000), count) << "no further kick";
}

TEST_F(Rules, MountRidersBombsAreNeverKickedOn) {
  // Bomb 0 rolls right into cell $34, where bomb 1 lies; the mount mod's
  // block names a rider as the owner of one of them.
  const size_t owner = 164;  // bomb owners in the "JOR1" body, one byte per bomb
  struct Case {
    const char *name;
    int owned;  // -1: none
    bool kicks;
  } cases[] = {
      {"nobody's bombs", -1, true},
      {"the hit bomb is a rider's", 1, false},
      {"the rolling bomb is a rider's", 0, false},
  };
  Plant({Ldx(0), {0xA9, 0x34}, Jsl(0xC52182)});
  for (const Case &c : cases) {
    Start({modrig::kJorrel, kRules});
    harness::RunFrames(1);
    ASSERT_EQ(*SnesRomPtr(0xC45150), 6) << "mount improvements installed";
    std::vector<uint8_t> snap = modrig::Snapshot();
    snap[modrig::BlockAt(snap, 8) + 4 + 35] = 1;  // Domino on
    if (c.owned >= 0) snap[modrig::BlockAt(snap, 5) + 4 + owner + c.owned] = 1;  // seat 0 rides
    ASSERT_TRUE(modrig::Load(snap));
    InMatch();
    Ram()[0x0AEE] = 1;  // in play: the mount mod keeps its owners
    Ram()[0x0E40] = 1;
    Ram()[0x0E7C] = 0x33;
    Ram()[0x0E90] = 0x01;  // rolling right
    Ram()[0x0E41] = 1;
    Ram()[0x0E7D] = 0x34;
    Ram()[0x0E91] = 0x00;
    const uint16_t count = Ram16(0x1E000);
    harness::RunFrames(1);
    // The domino trampoline's cell operand is written only for its kick.
    EXPECT_EQ(*SnesRomPtr(0xC57547) == 0x33, c.kicks) << c.name;
    bool kick_stub = false;
    const std::vector<tqecart::StubCall> calls = tqecart::StubCalls();
    for (size_t i = calls.size() - std::min<size_t>(calls.size(), Ram16(0x1E000) - count); i < calls.size(); i++)
      kick_stub |= calls[i].id == tqecart::kStubC52293;
    // The rider's rolling bomb goes through the mount mod's own kick.
    if (c.owned != 0) {
      EXPECT_EQ(kick_stub, c.kicks) << c.name;
    }
  }
}

TEST_F(Rules, PageOpensFromTheMenusEdgeAndFlipsOptions) {
  Plant({Jsl(0xC00AF5)});
  Start({kRules});
  harness::RunFrames(1);
  Ram()[0x1031] = 4;
  Ram()[0x0C90] = 0x45;
  Ram()[0x0CB8] = 0x93;
  Ram()[0x0CE0] = 0xC6;
  Ram()[0x1032] = 5;
  auto press = [&](uint8_t act, uint8_t dir) {
    Ram()[0x2C] = act;
    Ram()[0x31] = dir;
    harness::RunFrames(1);
  };
  press(0, 0);
  press(0, 0x04);
  EXPECT_TRUE(BattleRulesPageOpen()) << "down from item 5";
  EXPECT_EQ(Ram()[0x31], 0);
  press(0, 0);
  press(0, 0);  // suppress ends on release
  press(0, 0x01);  // right on row 0: Instant Start off
  press(0, 0);
  for (int i = 0; i < 4; i++) {
    press(0, 0x04);
    press(0, 0);
  }
  press(0, 0x02);  // left on the range: 3 -> 2
  press(0, 0);
  std::vector<uint8_t> snap = modrig::Snapshot();
  const size_t body = modrig::BlockAt(snap, 8) + 4;
  EXPECT_EQ(snap[body + 0], 0) << "instant start";
  EXPECT_EQ(snap[body + 3], 4) << "cursor on the range";
  EXPECT_EQ(snap[body + 36], 2) << "range";
  press(0, 0x04);  // down from the last row: the game gets one down press
  EXPECT_FALSE(BattleRulesPageOpen());
  EXPECT_EQ(Ram()[0x31], 0x04);
  // The latch drops with the screen; the page cannot open elsewhere.
  Ram()[0x0CE0] = 0xC5;
  press(0, 0);
  press(0, 0);
  press(0, 0x04);
  EXPECT_FALSE(BattleRulesPageOpen());
}

TEST_F(Rules, OpenPageIsWrittenIntoTheMapForTheFrameOnly) {
  Plant({Jsl(0xC00AF5)});
  Start({kRules});
  harness::RunFrames(1);
  Ram()[0x1031] = 4;
  Ram()[0x0C90] = 0x45;
  Ram()[0x0CB8] = 0x93;
  Ram()[0x0CE0] = 0xC6;
  Ram()[0x1032] = 0;
  Ram()[0x31] = 0;
  harness::RunFrames(1);
  Ram()[0x31] = 0x08;  // up from item 0: the page opens on its last row
  harness::RunFrames(1);
  ASSERT_TRUE(BattleRulesPageOpen());
  Ram()[0x31] = 0;
  g_ppu->vram[0x30C8] = 0x0400;
  g_ppu->vram[0x30D6] = 0x0800;
  g_ppu->vram[0x31F6] = 0x0C00;
  g_ppu->oam[0] = 0x1234;
  const uint8_t bgsc = g_ppu->regs.bgsc[0];
  g_ppu->regs.bgsc[0] = 0x30;  // BG1's map at word $3000, as on the game's page
  const std::vector<uint16_t> vram(g_ppu->vram, g_ppu->vram + 0x8000);
  harness::RunFrames(1);
  EXPECT_TRUE(std::equal(vram.begin(), vram.end(), g_ppu->vram)) << "the map words are back after line 224";
  EXPECT_EQ(g_ppu->oam[0], 0x1234);

  // What line 1 sees: the rows blanked, the texts in the page's attributes,
  // sprite 0 moved to the highlighted row.
  g_ppu->regs.bgsc[0] = 0x30;
  BattleRulesPrepareDraw();
  EXPECT_EQ(g_ppu->oam[0], (0x47 + 0x18 * 4) << 8 | 0x34);
  BattleRulesApplyText(g_ppu);
  EXPECT_EQ(g_ppu->vram[0x3000 + 5 * 32 + 6], 0x0100);
  EXPECT_EQ(g_ppu->vram[0x3000 + 22 * 32 + 29], 0x0100);
  EXPECT_EQ(g_ppu->vram[0x3000 + 9 * 32 + 8] & 0x3FF, 584) << "the first label's first tile";
  EXPECT_EQ(g_ppu->vram[0x3000 + 9 * 32 + 8] & 0x3C00, 0x0400);
  EXPECT_EQ(g_ppu->vram[0x3000 + 9 * 32 + 22] & 0x3C00, 0x0C00) << "Instant Start on: the on attribute";
  EXPECT_EQ(g_ppu->vram[0x3000 + 21 * 32 + 22] & 0x3C00, 0x0800) << "range 3: the off attribute";
  PtbrObserveLine(g_ppu, 224, nullptr);
  BattleRulesFinishDraw();
  EXPECT_EQ(g_ppu->oam[0], 0x1234);
  EXPECT_EQ(PtbrUndoCount(), 0u);
  EXPECT_TRUE(std::equal(vram.begin(), vram.end(), g_ppu->vram)) << "line 224 undoes the page";
  g_ppu->regs.bgsc[0] = bgsc;
}

// The open page drawn over the cartridge's battle-setup scene, in English
// and, with the translation on, in Portuguese.
TEST_F(Rules, OpenPageEqualsItsPictureInBothLanguages) {
  tqescene::PutGlyphs(cart);
  Ppu *scene = ppu_init();
  ASSERT_NE(scene, nullptr);
  tqescene::BattleRules(scene);
  tqescene::PlantScene(cart, *scene);
  ppu_free(scene);
  Plant({Jsl(0xC00AF5)});
  struct Case {
    const char *golden;
    std::vector<std::string> plugins;
  } cases[] = {{"rules_page_en.png", {kRules}}, {"rules_page_pt.png", {kRules, kPtbr}}};
  std::vector<uint32_t> pictures[2];
  for (int k = 0; k < 2; k++) {
    const Case &c = cases[k];
    Start(c.plugins);
    harness::RunFrames(1);
    Ram()[0x1031] = 4;
    Ram()[0x0C90] = 0x45;
    Ram()[0x0CB8] = 0x93;
    Ram()[0x0CE0] = 0xC6;
    Ram()[0x1032] = 0;
    Ram()[0x31] = 0;
    harness::RunFrames(1);
    Ram()[0x31] = 0x08;  // up from item 0: the page opens on its last row
    harness::RunFrames(1);
    ASSERT_TRUE(BattleRulesPageOpen()) << c.golden;
    Ram()[0x31] = 0;
    // The arrows blink with the mod's frame count, which the process's
    // earlier frames set: start it at 0, arrows shown.
    std::vector<uint8_t> snap = modrig::Snapshot();
    const size_t body = modrig::BlockAt(snap, 8) + 4;
    std::fill(snap.begin() + body + 31, snap.begin() + body + 35, 0);
    ASSERT_TRUE(modrig::Load(snap));
    const std::vector<uint16_t> vram(g_ppu->vram, g_ppu->vram + 0x8000);
    harness::RunFrames(1);
    EXPECT_TRUE(std::equal(vram.begin(), vram.end(), g_ppu->vram)) << c.golden << ": the map words are back";
    std::vector<uint32_t> frame = harness::Frame();
    for (uint32_t &p : frame) p |= 0xFF000000u;
    const std::string golden = std::string(test_paths::kGameGoldenDir) + "/" + c.golden;
    if (getenv("QUILLFEN_WRITE_GOLDEN")) {
      ASSERT_TRUE(testdata::WritePng(golden, frame, harness::FrameWidth(), harness::kHeight));
    }
    EXPECT_EQ(testdata::PngDifference(frame.data(), harness::FrameWidth(), harness::kHeight, golden), "");
    pictures[k] = frame;
  }
  EXPECT_NE(pictures[0], pictures[1]) << "the two languages differ";
}

TEST_F(Rules, SharedPadSiteRunsVariantsFirstAndARedirectStopsThePass) {
  // The order of hooks at one site is that of their first registration.
  if (freshprocess::RanInFreshProcess("QUILLFEN_TEST_FRESH_PROCESS", "1")) return;
  Plant({Jsl(0xC00AF5)});
  Start({kVariants, kRules});
  harness::RunFrames(1);
  // The arena-select screen: the variants menu takes the confirm and plays
  // its sound; the rules page, which would count the pass, never sees it.
  Ram()[0x1031] = 4;
  Ram()[0x0C90] = 0xAC;
  Ram()[0x0CB8] = 0xA1;
  Ram()[0x0CE0] = 0xC6;
  Ram()[0x2C] = 0x80;
  harness::RunFrames(1);
  ASSERT_TRUE(BattleVariantsMenuOpen());
  EXPECT_EQ(tqecart::StubCalls().back().a, 0x0204);
  std::vector<uint8_t> snap = modrig::Snapshot();
  const size_t body = modrig::BlockAt(snap, 8) + 4;
  EXPECT_EQ(snap[body + 9], 0) << "the rules hook did not see pad 0's byte";
}

}  // namespace
