// Battle variants on the fixture cartridge: the menu driven through the pad
// site C0:0AF9 run by the interpreter, the choice written into the game's
// variant bits, the sound trampoline, the "BVAR" block and the drawn menu.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "game/battle_variants_mod.h"
#include "arena_fixture.h"
#include "game/game_rtl.h"
#include "mod_rig.h"
#include "runtime/common_cpu_infra.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "support/test_paths.h"
#include "support/testdata.h"

namespace {

using modrig::ModRig;

// Drives the battle variants menu the way a player would: pad bytes and screen state are written
// straight into work RAM, a frame is run, and the result is read back from RAM, the "BVAR"
// snapshot block, the recorded stub calls or the drawn pixels. The first fixture plants the pad
// routine and stage data and holds the RAM helpers; the second adds a whole planted arena for the
// decoder and preview tests. Cartridge bytes must be planted before the cartridge boots. The menu
// reacts to keys going down, so a release frame has to separate two presses of the same key.
constexpr char kVariants[] = "tessaline.battle.variants";
// The first three are button values for $2C + i, the last two direction values for $31 + i. kBack
// and kUpKey can therefore both be 0x08 without clashing.
enum : uint8_t { kConfirm = 0x80, kA = 0x01, kBack = 0x08, kUpKey = 0x08, kDownKey = 0x04 };

class Variants : public ModRig {
 protected:
  // The pad routine PHY PHX NOP NOP, then PLX PLY RTL at C0:0AF9; the frame
  // calls it and then marks $0300 to show the routine returned. Arena 2's
  // variant-0 stage (120) carries the fifth-choice marker 08 03 49.
  void SetUp() override {
    // Drops previews prepared for an earlier test's cartridge, so that this test's planted bytes
    // are the ones decoded.
    BattleVariantsForgetPreviews();
    cart.Put(0xC00AF5, {0x5A, 0xDA, 0xEA, 0xEA, 0xFA, 0x7A, 0x6B});
    // JSL $C00AF5, then LDA #$5A and STA $7E0300. The mark is stored when the routine comes back
    // with its stack balanced; a wrong number of pulls in the trampoline would return elsewhere.
    cart.Put(tqecart::kPlantFrame, {0x22, 0xF5, 0x0A, 0xC0, 0xA9, 0x5A, 0x8F, 0x00, 0x03, 0x7E, 0x6B});
    PlantStage(120, {0x02, 0x00, 0x08, 0x03, 0x49});
  }
  // Builds the pointer chain for one stage: the 3-byte table entry at 06:0000 leads to a header,
  // the header to a directory, and the directory lists a kind byte with a 3-byte address until
  // kind 0. Stage 120 gets table entry 119 and its header at F0:1E00, with the kind 1 block at
  // F0:1E10. Headers lie 0x40 apart, so kind1 can hold at most 48 bytes before it runs into the
  // next stage's header.
  void PlantStage(int stage, const std::vector<uint8_t> &kind1) {
    const uint32_t header = 0xF00000 + 0x40 * (uint32_t)stage;
    cart.Put(0x060000 + 3 * (uint32_t)(stage - 1), {(uint8_t)header, (uint8_t)(header >> 8), (uint8_t)(header >> 16)});
    const uint32_t dir = header + 4, block = header + 0x10;
    cart.Put(header, {(uint8_t)dir, (uint8_t)(dir >> 8), (uint8_t)(dir >> 16)});
    cart.Put(dir, {0x03, 0x00, 0x00, 0xF0, 0x01, (uint8_t)block, (uint8_t)(block >> 8), (uint8_t)(block >> 16), 0x00});
    cart.Put(block, kind1);
  }
  // Puts RAM into the state the menu takes for the arena-select screen. The planted frame does not
  // write these bytes, so they stay until a test changes them.
  void OnArenaSelect(uint8_t arena) {
    Ram()[0x1031] = 4;
    Ram()[0x0C90] = 0xAC;
    Ram()[0x0CB8] = 0xA1;
    Ram()[0x0CE0] = 0xC6;
    Ram()[0x625A] = arena;
  }
  // One frame with pad i's button and direction bytes set (D = 0).
  void Press(std::vector<uint8_t> act, std::vector<uint8_t> dir = {}) {
    // Pads without an entry are zeroed, so an empty call lifts the keys of all five. The module
    // may blank or replace these bytes during the frame, which is why tests read them again
    // afterwards.
    for (int i = 0; i < 5; i++) {
      Ram()[0x2C + i] = i < (int)act.size() ? act[i] : 0;
      Ram()[0x31 + i] = i < (int)dir.size() ? dir[i] : 0;
    }
    harness::RunFrames(1);
  }
  void Release() { Press({}); }
  // Ends with a released frame on the arena-select screen, so that the test's first press counts
  // as a new one.
  void StartOnArena(uint8_t arena) {
    Start({kVariants});
    harness::RunFrames(2);
    OnArenaSelect(arena);
    Release();
  }
  // Cursor moves read back through a snapshot's block.
  static int Cursor() {
    const std::vector<uint8_t> snap = modrig::Snapshot();
    // Skips the four tag letters and the first body byte; the cursor is body byte 1.
    return snap[modrig::BlockAt(snap, 6) + 5];
  }
};

// An arena's variant-0 stage is 112 + 4 * arena, so arenas 3, 4 and 5 use stages 124, 128 and 132.
// The marker must start at offset 0..23 of the kind 1 block and match in all three bytes for a
// count of five; otherwise it is four, also for arenas with no planted stage.
TEST_F(Variants, ChoiceCountComesFromTheFifthChoiceMarker) {
  PlantStage(124, {});
  cart.Put(0xF00000 + 0x40 * 124 + 0x10 + 23, {0x08, 0x03, 0x49});  // arena 3: at p = 23, the last looked at
  PlantStage(128, {});
  cart.Put(0xF00000 + 0x40 * 128 + 0x10 + 24, {0x08, 0x03, 0x49});  // arena 4: at p = 24, too far
  PlantStage(132, {0x00, 0x08, 0x03, 0x48});                           // arena 5: wrong last byte
  Start({kVariants});
  struct Case {
    int arena, want;
  } cases[] = {{0, 4}, {1, 4}, {2, 5}, {3, 5}, {4, 4}, {5, 4}, {13, 4}, {14, 4}};
  for (const Case &c : cases) EXPECT_EQ(BattleVariantsChoiceCount(c.arena), c.want) << c.arena;
  EXPECT_EQ(BattleVariantsStageBlock(124, 3), 0xF00000u) << "the directory's first entry";
  EXPECT_EQ(BattleVariantsStageBlock(124, 7), 0u) << "the list ends at kind 0";
  harness::RunFrames(1);
  // The count has to be the same when asked for before the first frame and after it.
  for (const Case &c : cases) EXPECT_EQ(BattleVariantsChoiceCount(c.arena), c.want) << c.arena << " once prepared";
}

TEST_F(Variants, CursorWrapsOverTheArenasChoices) {
  StartOnArena(1);
  Press({kConfirm});
  ASSERT_TRUE(BattleVariantsMenuOpen());
  EXPECT_EQ(Ram()[0x2C], 0) << "the pads are cleared while the menu takes them";
  Release();
  Press({}, {kUpKey});
  EXPECT_EQ(Cursor(), 3) << "0 -> 3 with four choices";
  Release();
  Press({}, {kDownKey});
  EXPECT_EQ(Cursor(), 0) << "3 -> 0";
  Release();
  // The arena changes while the menu stays open, so the wrap must use the new arena's count and
  // not the one from opening.
  Ram()[0x625A] = 2;
  Press({}, {kUpKey});
  EXPECT_EQ(Cursor(), 4) << "0 -> 4 with five choices";
  Press({}, {kUpKey});
  EXPECT_EQ(Cursor(), 4) << "a held key is no new press";
}

TEST_F(Variants, ConfirmAppliesTheChoiceAndHandsThePressBack) {
  // Applying clears the bits of 0x27 in both bytes: 0xFF becomes 0xD8 and 0xEF becomes 0xC8. The
  // choice's own bits then go into $6274 alone, so choice 3 gives 0xD8 | 0x04 = 0xDC. Choice 4
  // gives 0xF8 and also sets 0x08 in $2900.
  struct Case {
    uint8_t arena;
    int downs;
    uint8_t bits, saved_bits, items;
  } cases[] = {
      {1, 0, 0xD8 | 0x00, 0xC8, 0}, {1, 1, 0xD8 | 0x01, 0xC8, 0}, {1, 3, 0xD8 | 0x04, 0xC8, 0},
      {2, 4, 0xD8 | 0x20, 0xC8, 0x08},
  };
  for (const Case &c : cases) {
    StartOnArena(c.arena);
    Ram()[0x6274] = 0xFF;
    Ram()[0x6273] = 0xEF;
    Ram()[0x2900] = 0;
    Press({kConfirm});
    for (int i = 0; i < c.downs; i++) {
      Release();
      Press({}, {kDownKey});
    }
    Release();
    // A confirms as well, yet the press is handed back as kConfirm, and one frame later, after the
    // pads were already released.
    Press({0, 0, kA});  // seat 3 confirms
    EXPECT_FALSE(BattleVariantsMenuOpen());
    EXPECT_EQ(Ram()[0x6274], c.bits) << c.downs;
    EXPECT_EQ(Ram()[0x6273], c.saved_bits) << c.downs;
    EXPECT_EQ(Ram()[0x2900], c.items) << c.downs;
    Release();
    EXPECT_EQ(Ram()[0x2C + 2], kConfirm) << "seat 3's confirm reaches the game";
    EXPECT_EQ(Ram()[0x36 + 2], kConfirm);
    // Bits go back once the match has begun.
    Ram()[0x1031] = 116;
    Release();
    EXPECT_EQ(Ram()[0x6274], 0xFF);
    EXPECT_EQ(Ram()[0x6273], 0xEF);
    EXPECT_EQ(Ram()[0x2900], c.items) << "the items flag is not put back";
    GameSessionReset();
  }
}

TEST_F(Variants, CarriedCursorBeyondTheCountAppliesChoiceZero) {
  StartOnArena(2);
  // Starting from zero makes a wrongly applied fifth choice visible as 0x20 here and 0x08 in
  // $2900.
  Ram()[0x6274] = 0;
  Press({kConfirm});
  Release();
  Press({}, {kUpKey});
  ASSERT_EQ(Cursor(), 4);
  Ram()[0x625A] = 1;
  Release();
  Press({kConfirm});
  EXPECT_EQ(Ram()[0x6274], 0x00);
  EXPECT_EQ(Ram()[0x2900], 0);
}

TEST_F(Variants, LowerPadWinsOverAHigherPadsConfirm) {
  StartOnArena(1);
  Ram()[0x6274] = 0x11;
  Press({kConfirm});
  Release();
  // Pads are taken in ascending order and the first new key ends the frame's handling. Had pad 2's
  // confirm also counted, $6274 would have gone from 0x11 to 0x10 or beyond and the menu would be
  // closed.
  Press({0, 0, kConfirm}, {0, kDownKey});
  EXPECT_TRUE(BattleVariantsMenuOpen()) << "pad 1's down press came first";
  EXPECT_EQ(Cursor(), 1);
  EXPECT_EQ(Ram()[0x6274], 0x11);
}

TEST_F(Variants, BackClosesWithSoundThreeAndHoldsThePadsUntilReleased) {
  StartOnArena(1);
  Ram()[0x6274] = 0x11;
  Press({kConfirm});
  std::vector<tqecart::StubCall> calls = tqecart::StubCalls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().id, tqecart::kStubC00CED);
  EXPECT_EQ(calls.back().a, 0x0204) << "opening plays sound 4";
  EXPECT_EQ(Ram()[0x0300], 0x5A) << "the trampoline returned through PLX, PLY, RTL";
  Release();
  // Pad 1 holds both keys, and back takes precedence. Pad 2's confirm comes later in the order and
  // is dropped too.
  Press({0, kBack | kConfirm, kConfirm});
  EXPECT_FALSE(BattleVariantsMenuOpen());
  EXPECT_EQ(Ram()[0x6274], 0x11) << "back, not confirm";
  EXPECT_EQ(tqecart::StubCalls().back().a, 0x0203);
  Press({0, kBack | kConfirm, kConfirm});
  EXPECT_EQ(Ram()[0x2D], 0) << "held pads are blanked";
  Release();
  Press({kConfirm});
  EXPECT_TRUE(BattleVariantsMenuOpen()) << "released, a confirm opens it again";
}

TEST_F(Variants, LeavingTheScreenClosesTheMenuAndKeepsTheBits) {
  StartOnArena(1);
  Ram()[0x6274] = 0x11;
  Press({kConfirm});
  Release();
  // One changed byte is enough to leave the screen. The confirm pressed in the same frame must not
  // apply choice 0, which would turn 0x11 into 0x10.
  Ram()[0x0C90] = 0xAB;
  Ram()[0x0CB8] = 0xA1;
  Press({kConfirm});
  EXPECT_FALSE(BattleVariantsMenuOpen());
  EXPECT_EQ(Ram()[0x6274], 0x11);
}

TEST_F(Variants, SnapshotRestoresTheOpenMenuAndCursorAndChecksItsRanges) {
  StartOnArena(1);
  Press({kConfirm});
  Release();
  Press({}, {kUpKey});
  const std::vector<uint8_t> open = modrig::Snapshot();
  const size_t body = modrig::BlockAt(open, 6) + 4;
  ASSERT_EQ(std::string(open.begin() + body - 4, open.begin() + body), "BVAR");
  GameSessionReset();
  ASSERT_FALSE(BattleVariantsMenuOpen());
  ASSERT_TRUE(modrig::Load(open));
  EXPECT_TRUE(BattleVariantsMenuOpen());
  EXPECT_EQ(Cursor(), 3);
  // Each case changes one body byte of a good snapshot. Cursor 4 loads although arena 1 has four
  // choices: the check covers the widest range, and a cursor beyond the arena's count is dealt
  // with when it is confirmed.
  struct Case {
    size_t at;
    uint8_t value;
    bool loads;
  } cases[] = {{0, 2, false}, {1, 4, true}, {1, 5, false}, {2, 5, true}, {2, 6, false}, {3, 2, false}, {16, 2, false}};
  for (const Case &c : cases) {
    std::vector<uint8_t> snap = open;
    snap[body + c.at] = c.value;
    EXPECT_EQ(modrig::Load(snap), c.loads) << c.at << " = " << (int)c.value;
  }
}

TEST_F(Variants, MenuIsDrawnOverTheDimmedPictureWithABlackPreviewBox) {
  StartOnArena(14);
  Press({kConfirm});
  ASSERT_TRUE(BattleVariantsMenuOpen());
  harness::RunFrames(1);
  const std::vector<uint32_t> &f = harness::Frame();
  const int w = harness::FrameWidth();
  // The top byte is masked off, so these checks compare colour alone.
  auto at = [&](int x, int y) { return f[(size_t)y * w + x] & 0xFFFFFF; };
  EXPECT_EQ(at(4, 4), 0xE8B830u) << "outer frame";
  EXPECT_EQ(at(5, 100), 0x8A5A10u) << "inner frame";
  EXPECT_EQ(at(8, 100), 0x24132Eu) << "panel";
  EXPECT_EQ(at(12, 50), 0x000000u) << "preview box, arena 14";
  EXPECT_EQ(at(116, 140), 0x000000u);
  EXPECT_EQ(at(119, 50), 0xE8B830u) << "highlight frame of choice 0";
  EXPECT_EQ(at(245, 52), 0x5A3A80u) << "highlight box";
  // Drawn over a white picture: outside the panel each pixel is dimmed.
  std::vector<uint32_t> white(256 * 224, 0xFFFFFFFF);
  // Points the PPU's output at the white buffer. The pitch is in bytes, 256 * 4, and extra_left is
  // 0 so that x = 0 is the buffer's first column. The three fields must be put back before the
  // next frame, since the buffer ends with this test.
  uint32_t *const pixels = g_ppu->pixels;
  const uint32_t pitch = g_ppu->pitch;
  const uint16_t extra_left = g_ppu->extra_left;
  g_ppu->pixels = white.data();
  g_ppu->pitch = 256 * 4;
  g_ppu->extra_left = 0;
  BattleVariantsDraw();
  g_ppu->pixels = pixels;
  g_ppu->pitch = pitch;
  g_ppu->extra_left = extra_left;
  // Each channel falls to a quarter, 0xFF / 4 = 0x3F, while the top byte stays 0xFF.
  EXPECT_EQ(white[2 * 256 + 2], 0xFF3F3F3Fu);
  EXPECT_EQ(white[223 * 256 + 255], 0xFF3F3F3Fu);
  // The green badge after "CHOOSE": x0 + 36 + 10 .. + 20.
  EXPECT_EQ(at(76, 196), 0x3CB43Cu);
  EXPECT_EQ(at(86, 206), 0x3CB43Cu);
  // With the menu closed nothing is drawn.
  Press({0, kBack});
  harness::RunFrames(1);
  EXPECT_NE(harness::Frame()[(size_t)4 * w + 4] & 0xFFFFFF, 0xE8B830u);
}

// The planted arena 3 of arena_fixture.h.
class Previews : public Variants {
 protected:
  void PlantArena(int script_kind) { arenafix::PlantArena(cart, script_kind); }
  // Prepares first, because the lookup returns null for an arena that has no prepared picture.
  const uint32_t *Preview(int choice) {
    BattleVariantsPrepareAll();
    return BattleVariantsPreview(3, choice);
  }
};

TEST_F(Previews, DecoderRunsEveryMode) {
  // Literal 5, 7; +1 twice; repeat twice; ring distance 2 (mode 3) thrice.
  cart.Put(0xF05000, {0x01, 0x05, 0x07, 0x21, 0x41, 0x62});
  Start({});
  uint8_t out[9];
  // The low five bits of a command are its count less one, and the bits above them the mode. Thus
  // 0x21 adds one twice, giving 8 and 9, and 0x62 copies three bytes. The commands yield 2 + 2 + 2
  // + 3 = 9 bytes, exactly the size asked for.
  BattleVariantsDecompress(0xF05000, out, sizeof(out));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 9), (std::vector<uint8_t>{5, 7, 8, 9, 9, 9, 9, 9, 9}));
  cart.Put(0xF05100, {0x03, 1, 2, 3, 4, 0x63});
  // This stream was put in after Start, so the cartridge boots again. Its copy of four bytes from
  // distance 2 reads bytes it has just written, which gives 3, 4, 3, 4.
  ASSERT_TRUE(cart.Boot());
  uint8_t ring[8];
  BattleVariantsDecompress(0xF05100, ring, sizeof(ring));
  EXPECT_EQ(std::vector<uint8_t>(ring, ring + 8), (std::vector<uint8_t>{1, 2, 3, 4, 3, 4, 3, 4}));
}

TEST_F(Previews, PlantedArenaRendersFromItsGraphics) {
  PlantArena(2);
  Start({});
  const uint32_t *p = Preview(0);
  ASSERT_NE(p, nullptr);
  // The whole preview, then the pixels that matter.
  const std::vector<uint32_t> picture(p, p + 105 * 91);
  const std::string golden = std::string(test_paths::kGameGoldenDir) + "/arena_preview_planted.png";
  // With the variable set, the golden file is rewritten from the current picture and then compared
  // with itself, so such a run proves nothing about the picture.
  if (getenv("QUILLFEN_WRITE_GOLDEN")) {
    ASSERT_TRUE(testdata::WritePng(golden, picture, 105, 91));
  }
  EXPECT_EQ(testdata::PngDifference(picture.data(), 105, 91, golden), "");
  EXPECT_EQ(p[60 * 105 + 60], 0xFFFF0000u) << "a solid red cell";
  EXPECT_EQ(p[45 * 105 + 30], 0xFFFF0000u);
  // Player 1's label at (7 - 4, 7 - 2) = (3, 5): black border, white inside.
  EXPECT_EQ(p[5 * 105 + 3], 0xFF000000u);
  EXPECT_EQ(p[6 * 105 + 4], 0xFFF4F4F4u);
  // Player 2 at column 14, row 12: clamped to (90, 80).
  EXPECT_EQ(p[80 * 105 + 90], 0xFF000000u);
  // Unclamped, the label would start at (14 * 7 - 4, 12 * 7 - 2) = (94, 82). It is 15 by 11
  // pixels, so 90 and 80 are the last positions that fit in 105 by 91.
  EXPECT_EQ(p[81 * 105 + 91], 0xFF383838u);
  EXPECT_EQ(p[90 * 105 + 104], 0xFF000000u);
  // Choice 4 marks the open cell (5, 5) with an item mark at its pixels 2..4.
  const uint32_t *items = Preview(4);
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items[(35 + 3) * 105 + 35 + 3], 0xFFF0C040u);
  EXPECT_EQ(items[(35 + 2) * 105 + 35 + 2], 0xFF000000u);
  EXPECT_EQ(Preview(1), nullptr) << "variant 1 has no stage";
  EXPECT_EQ(BattleVariantsPreview(0, 0), nullptr);
  EXPECT_EQ(BattleVariantsPreview(14, 0), nullptr);
}

TEST_F(Previews, MapCommandOnlyInKindSixGivesTheSchematic) {
  PlantArena(6);
  Start({});
  const uint32_t *p = Preview(0);
  ASSERT_NE(p, nullptr) << "the layout still decodes";
  // Cells are 7 pixels wide, so 60 lies in the cell starting at 56, and the expression gives x =
  // 59, its middle column. The cell's rows run from 56 to 62.
  EXPECT_EQ(p[60 * 105 + 60 + 3 - 60 % 7], 0xFF9DA0C0u) << "a solid cell's face";
  EXPECT_EQ(p[56 * 105 + 56], 0xFFD8DAF0u) << "its top-left bevel";
  EXPECT_EQ(p[62 * 105 + 60], 0xFF5A5C7Au) << "its bottom row";
  const uint32_t *items = Preview(4);
  ASSERT_NE(items, nullptr);
  EXPECT_EQ(items[(35 + 3) * 105 + 35 + 3], 0xFFF0C040u) << "gold mark on the open cell";
  EXPECT_EQ(items[(35 + 1) * 105 + 35 + 1], 0xFF432A52u) << "floor of an even cell";
}

}  // namespace
