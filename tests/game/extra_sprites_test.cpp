// Extra characters drawn into the picture unit: borrowed sprite blocks,
// palettes and line loads, sprite matching and pose queries, the emission of
// the canvas as sprites, the tint boxes and the line protocol's put-back.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "game/extra_characters_mod.h"
#include "mod_rig.h"
#include "runtime/cpu_state.h"
#include "snes/ppu.h"
#include "support/extra_cart.h"
#include "support/tqe_scenes.h"

namespace {

using modrig::ModRig;

constexpr char kExtras[] = "tessaline.extra-characters.characters";

// Owns one picture unit for the length of a test, with a blank scene and every sprite hidden. The
// destructor frees the raw pointer, so a copy of the box would free it twice; pass ppu.ppu to
// functions instead.
struct PpuBox {
  PpuBox() : ppu(ppu_init()) {
    tqescene::Blank(ppu);
    HideAll();
  }
  ~PpuBox() { ppu_free(ppu); }
  void HideAll() {
    // The high byte is y: 0xE0 is 224, just under the 224 visible lines, so the entry is off
    // screen at x 0. Clearing high_oam as well makes the entries small with x bit 8 clear.
    for (int j = 0; j < 128; j++) ppu->oam[2 * j] = 0xE000;
    memset(ppu->high_oam, 0, sizeof(ppu->high_oam));
  }
  Ppu *operator->() const { return ppu; }
  Ppu *ppu;
};

// The memories the mod may touch, for byte-for-byte comparison.
std::vector<uint8_t> Memories(const Ppu *ppu) {
  // The order is relied on: cgram fills the first 512 bytes, so the bytes of oam word n start at
  // 512 + 2 * n, which NoFreeEntryChangesNothing uses to look up a single word.
  std::vector<uint8_t> out;
  auto add = [&](const void *p, size_t n) {
    const uint8_t *b = static_cast<const uint8_t *>(p);
    out.insert(out.end(), b, b + n);
  };
  add(ppu->cgram, sizeof(ppu->cgram));
  add(ppu->oam, sizeof(ppu->oam));
  add(ppu->high_oam, sizeof(ppu->high_oam));
  add(ppu->vram, sizeof(ppu->vram));
  return out;
}

// Both corners are inclusive. The canvas is cleared first, so nothing from an earlier fill in the
// same test is left to be emitted.
void FillCanvas(int x0, int y0, int x1, int y1, uint8_t v) {
  ExtraCanvasClear();
  for (int y = y0; y <= y1; y++)
    for (int x = x0; x <= x1; x++) ExtraCanvas()[y * kExtraCanvasW + x] = v;
}

// ---- Blocks and palettes ------------------------------------------------------

TEST(ExtraBlocks, BorrowSkipsRowEndsAndCoveredTiles) {
  PpuBox ppu;
  ExtraDrawBeginForTests(ppu.ppu);
  // A block is tile b with b + 1, b + 16 and b + 17, so 478 (0x1DE) takes 0x1DE, 0x1DF, 0x1EE and
  // 0x1EF.
  EXPECT_EQ(ExtraBorrowBlock(ppu.ppu), 478u);
  EXPECT_EQ(ExtraBorrowBlock(ppu.ppu), 476u) << "477 would share tiles with 478";
  // Starts at 2 for the blocks 478 and 476 already taken above; 0xFFFFFFFF is the answer when no
  // block is left.
  unsigned n = 2;
  for (uint32_t b; (b = ExtraBorrowBlock(ppu.ppu)) != 0xFFFFFFFFu; n++) {
    EXPECT_NE(b & 15, 15u) << b;
    EXPECT_LE(b, 478u);
  }
  EXPECT_EQ(ExtraBorrowedCount(), n);
  EXPECT_LE(n, 128u);

  // A large entry at 0x1CE covers 0x1DE only as a 16 by 16 sprite.
  tqescene::SetSprite(ppu.ppu, 5, 40, 40, 0x1CE, true);
  // The top three bits of OBSEL choose the sprite sizes. 0x03 and 0x1F have them zero, giving 8
  // and 16 pixel sprites, so the entry reaches 0x1CE + 16 = 0x1DE and 478 is refused. 0x20 and
  // 0x63 choose other sizes, and 478 is expected to stay available.
  for (const auto &c : {std::pair<uint8_t, uint32_t>{0x03, 476}, {0x1F, 476}, {0x20, 478}, {0x63, 478}}) {
    ppu->regs.obsel = c.first;
    ExtraDrawBeginForTests(ppu.ppu);
    EXPECT_EQ(ExtraBorrowBlock(ppu.ppu), c.second) << "OBSEL " << (int)c.first;
  }
}

TEST(ExtraBlocks, ABlockNeverWrapsToTheNextRow) {
  // Every tile from 0x100 up covered but block 0x1CF's four tiles (0x1CF,
  // 0x1D0, 0x1DF, 0x1E0), which wraps into the next tile row.
  PpuBox ppu;
  // Size choice 0 makes a large sprite 16 by 16, so one large entry covers exactly one 2 by 2 cell
  // of the loop below.
  ppu->regs.obsel = 0;
  int j = 0;
  std::vector<unsigned> small;
  for (unsigned t = 0x100; t < 0x200; t += 32)
    for (unsigned c = 0; c < 16; c += 2) {
      // Each cell is covered by one large sprite, except the three that contain a tile of block
      // 0x1CF. Those get small sprites on their other tiles: cell 0x1C0, for example, covers
      // 0x1C0, 0x1C1 and 0x1D1 and leaves 0x1D0 free. That makes 61 large and 8 small entries, 69
      // of the 128.
      const unsigned cell = t + c;
      if (cell == 0x1CE)
        small.insert(small.end(), {0x1CE, 0x1DE});
      else if (cell == 0x1C0)
        small.insert(small.end(), {0x1C0, 0x1C1, 0x1D1});
      else if (cell == 0x1E0)
        small.insert(small.end(), {0x1E1, 0x1F0, 0x1F1});
      else
        tqescene::SetSprite(ppu.ppu, j++, 0, 0, (uint16_t)cell, true);
    }
  for (unsigned t : small) tqescene::SetSprite(ppu.ppu, j++, 0, 0, (uint16_t)t, false);
  ASSERT_LE(j, 128);
  ExtraDrawBeginForTests(ppu.ppu);
  const uint32_t b = ExtraBorrowBlock(ppu.ppu);
  // The bound also rules out the no-block answer 0xFFFFFFFF, so a block must really have been
  // found in the lower 256 tiles.
  EXPECT_LT(b, 0x100u);
  EXPECT_NE(b & 15, 15u);
}

TEST(ExtraBlocks, PaletteSourcesAndLineLoads) {
  PpuBox ppu;
  // A marker value in every colour shows which ones the load writes. Sprite palette 2 starts at
  // 128 + 2 * 16 = 160, and 176 is the first colour of palette 3, which must keep the marker.
  for (int i = 0; i < 256; i++) ppu->cgram[i] = 0x1234;
  ExtraDrawBeginForTests(ppu.ppu);
  ExtraLoadPalette(ppu.ppu, 2, 0x1005);
  EXPECT_EQ(ppu->cgram[160], 0x1234) << "colour 0 is never written";
  for (int k = 1; k <= 15; k++) EXPECT_EQ(ppu->cgram[160 + k], 0) << k;
  EXPECT_EQ(ppu->cgram[176], 0x1234);

  // Palette 5's other user is an 8-pixel entry at y 92 (rows 92..99): lines
  // 100..120 get line loads; at y 93 it meets line 100 and a free palette is
  // searched.
  tqescene::SetSprite(ppu.ppu, 3, 10, 92, 5 << 9, false);
  ExtraDrawBeginForTests(ppu.ppu);
  EXPECT_EQ(ExtraFigurePalette(ppu.ppu, 3, 5, nullptr, 0, 100, 120), 5u);
  EXPECT_EQ(ExtraLineLoadCount(), 2u);

  tqescene::SetSprite(ppu.ppu, 3, 10, 93, 5 << 9, false);
  tqescene::SetSprite(ppu.ppu, 4, 10, 150, 7 << 9, false);
  ExtraDrawBeginForTests(ppu.ppu);
  EXPECT_EQ(ExtraFigurePalette(ppu.ppu, 3, 5, nullptr, 0, 100, 120), 6u) << "7 is in use by entry 4";
  EXPECT_EQ(ExtraLineLoadCount(), 0u);
  EXPECT_EQ(ExtraFigurePalette(ppu.ppu, 3, 5, nullptr, 0, 100, 120), 6u) << "the source keeps its palette";
  const uint8_t excluded = 3;
  // A new source, 9, is asked for here because source 3 would simply get its palette 6 again. With
  // entry 3 excluded, nothing else on screen holds palette 5.
  EXPECT_EQ(ExtraFigurePalette(ppu.ppu, 9, 5, &excluded, 1, 100, 120), 5u) << "an excluded entry is no user";
}

// ---- Matching and poses ------------------------------------------------------------

class ExtraMatch : public ModRig {
 protected:
  void SetUp() override {
    // Three small pieces at (0, 0), (8, 0) and (0, 8).
    cart.Put(0xE8F100, {3, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0, 0, 0});
    Start({});
  }
};

// Matching pairs the pieces of an object's frame with sprites the game has already placed, and
// reports their entries and the common offset. A piece counts only if position, palette and size
// agree, and fewer than half the pieces found gives 0.
TEST_F(ExtraMatch, AtLeastHalfThePiecesMustBeFound) {
  PpuBox ppu;
  const unsigned o = 0x5C;  // an object slot nothing else drives
  // The two words together form the address 0xE8F100, where SetUp put the three-piece frame; the
  // bytes below are the object's x and y.
  SetRam16(0x2EEA + o, 0xF100);
  SetRam16(0x2F4A + o, 0x00E8);
  Ram()[0x055F + o] = 100;
  Ram()[0x05BF + o] = 60;
  // The game drew the frame 3 pixels right and 2 down, palette 4.
  tqescene::SetSprite(ppu.ppu, 20, 103, 62, 4 << 9, false);
  uint8_t entries[16];
  int dx = 0, dy = 0, bottom = 0;
  EXPECT_EQ(ExtraMatchNative(ppu.ppu, o, 4, entries, &dx, &dy, &bottom), 0u) << "1 of 3";
  // Piece (8, 0) on the object at (100, 60) with the offset (3, 2) lands at (111, 62). Two of
  // three pieces is now enough.
  tqescene::SetSprite(ppu.ppu, 9, 111, 62, 4 << 9, false);
  tqescene::SetSprite(ppu.ppu, 30, 111, 62, 3 << 9, false);  // another palette
  EXPECT_EQ(ExtraMatchNative(ppu.ppu, o, 4, entries, &dx, &dy, &bottom), 2u);
  EXPECT_EQ(dx, 3);
  EXPECT_EQ(dy, 2);
  // The bottom comes from the whole frame, not from the sprites found: piece (0, 8) is 8 pixels
  // high and ends at 16, though no entry matches it yet.
  EXPECT_EQ(bottom, 16);
  // Entries are listed in the order of the frame's pieces, not by sprite number, so 20 comes
  // before 9.
  EXPECT_EQ(entries[0], 20);
  EXPECT_EQ(entries[1], 9);
  tqescene::SetSprite(ppu.ppu, 40, 103, 70, 4 << 9, false);
  EXPECT_EQ(ExtraMatchNative(ppu.ppu, o, 4, entries, &dx, &dy, &bottom), 3u);
  tqescene::SetSprite(ppu.ppu, 40, 103, 70, 4 << 9, true);
  EXPECT_EQ(ExtraMatchNative(ppu.ppu, o, 4, entries, &dx, &dy, &bottom), 2u) << "a piece's size must agree";
}

TEST(ExtraPoses, ClassesOfPoseCodes) {
  const struct {
    unsigned code;
    int cls, index;
  } kCases[] = {{0, 4, 1},  {1, 1, 0},  {4, 1, 3},  {5, 0, 0},   {8, 0, 3},   {21, 3, 1},  {22, 7, 1},
                {23, 10, 0}, {31, 9, 1}, {32, 3, 1}, {33, 8, 1},  {34, 4, 1},  {41, 2, 2},  {45, 6, 2},
                {49, 5, 2}, {53, 2, 2}, {57, 6, 2}, {60, 2, 1},  {63, 4, 1},  {77, 0, 3},  {78, 4, 1}};
  for (const auto &c : kCases) {
    // No case expects -5, so a call that leaves the index unwritten fails the check.
    int index = -5;
    EXPECT_EQ(ExtraRuskelPose(c.code, &index), c.cls) << c.code;
    EXPECT_EQ(index, c.index) << c.code;
  }
}

// The age is the number of frames since the pose began, not the number of calls: frame 14 gives 14
// - 10 = 4 although frame 13 was not asked. The gap of four frames before 18 starts the age again
// at 0, as does the change to pose 8 at 19.
TEST(ExtraPoses, AgeSurvivesShortGaps) {
  // The frame counter is a global shared with other tests, so it is put back at the end.
  const uint32_t saved = snes_frame_counter;
  const struct {
    uint32_t frame;
    uint8_t pose;
    uint32_t age;
  } kSteps[] = {{10, 7, 0}, {11, 7, 1}, {12, 7, 2}, {14, 7, 4}, {18, 7, 0}, {19, 8, 0}, {20, 8, 1}};
  for (const auto &s : kSteps) {
    snes_frame_counter = s.frame;
    EXPECT_EQ(ExtraPoseAge(3, s.pose), s.age) << s.frame;
  }
  snes_frame_counter = saved;
}

// ---- Emission -------------------------------------------------------------------------

TEST(ExtraEmission, BlocksFollowTheCanvas) {
  PpuBox ppu;
  ExtraDrawBeginForTests(ppu.ppu);
  FillCanvas(40, 10, 47, 20, 3);
  ASSERT_TRUE(ExtraEmit(ppu.ppu, 100, 50, 6, 2, nullptr, 0));
  EXPECT_EQ(ExtraBorrowedCount(), 1u) << "one block column at 32";
  // Entries are handed out from 127 downwards, and entry 127 is oam words 254 and 255. The block
  // starts at canvas column 32, the multiple of 16 below 40, so x is 100 + 32 = 132; y is 50 + 10
  // = 60, from the first filled row.
  EXPECT_EQ(ppu->oam[254], (60 << 8) | 132);
  EXPECT_EQ(ppu->oam[255], 478 + 6 * 512 + 2 * 4096);
  EXPECT_EQ(ppu->high_oam[31] >> 6, 2) << "large, x bit 8 clear";
  // Tile 478's right half (tile 479) holds the pixels: colour 3 is planes 0 and 1.
  const uint32_t tile479 = (3 * 8192 + 4096 + 16 * (479 & 0xFF)) & 0x7FFF;
  // Each tile row is one word for planes 0 and 1, and the word 8 further on holds planes 2 and 3.
  // Colour 3 therefore sets all bits in the first and none in the second.
  EXPECT_EQ(ppu->vram[tile479 + 2], 0xFFFF) << "row 2 of the block's first band";
  EXPECT_EQ(ppu->vram[tile479 + 8 + 2], 0);

  // Ending the draw and beginning again resets the borrowed blocks and entries, so the counts
  // below start from nothing.
  ExtraDrawEndForTests(ppu.ppu);
  ExtraDrawBeginForTests(ppu.ppu);
  FillCanvas(0, 30, 3, 63, 1);
  ASSERT_TRUE(ExtraEmit(ppu.ppu, 300, 20, 0, 0, nullptr, 0));
  EXPECT_EQ(ExtraBorrowedCount(), 3u) << "rows 30..63 take three bands";
  for (int k = 0; k < 3; k++) {
    // The tops are canvas rows 16, 32 and 48 rather than 30, so the three bands end at row 63, the
    // last one filled. x 300 does not fit in 8 bits: 44 goes here and bit 8 into high_oam.
    EXPECT_EQ(ppu->oam[2 * (127 - k)], ((20 + 16 + 16 * k) << 8) | (300 & 0xFF)) << k;
    EXPECT_EQ((ppu->high_oam[(127 - k) >> 2] >> (2 * ((127 - k) & 3))) & 3, 3) << "x bit 8 set";
  }
  ExtraDrawEndForTests(ppu.ppu);
}

TEST(ExtraEmission, NoFreeEntryChangesNothing) {
  PpuBox ppu;
  for (int j = 0; j < 128; j++) tqescene::SetSprite(ppu.ppu, j, j, 10, 0, false);
  ExtraDrawBeginForTests(ppu.ppu);
  FillCanvas(0, 0, 20, 20, 5);
  // The failed call must leave no trace: neither video memory, nor the taken flags, nor the
  // borrowed count may change.
  const std::vector<uint8_t> before = Memories(ppu.ppu);
  const std::vector<uint8_t> taken(ExtraTakenFlags(), ExtraTakenFlags() + 128);
  EXPECT_FALSE(ExtraEmit(ppu.ppu, 10, 10, 1, 1, nullptr, 0));
  EXPECT_EQ(ExtraBorrowedCount(), 0u);
  EXPECT_EQ(std::vector<uint8_t>(ExtraTakenFlags(), ExtraTakenFlags() + 128), taken);
  EXPECT_EQ(Memories(ppu.ppu), before);

  // With a deferred line the visible entries that end above it can be reused.
  ExtraSetLateLine(40);
  EXPECT_TRUE(ExtraEmit(ppu.ppu, 10, 10, 1, 1, nullptr, 0));
  EXPECT_EQ(ppu->oam[254], before[2 * 2 * 127 + 512] | before[2 * 2 * 127 + 513] << 8)
      << "a deferred entry waits for its line";
  // -1 turns the deferred line off again. Ending the draw must then bring all four memories back
  // to their state before the successful emission.
  ExtraSetLateLine(-1);
  ExtraDrawEndForTests(ppu.ppu);
  EXPECT_EQ(Memories(ppu.ppu), before);

  // Out of blocks half way: the blocks borrowed by the call are given back.
  ppu.HideAll();
  ExtraDrawBeginForTests(ppu.ppu);
  while (ExtraBorrowBlock(ppu.ppu) != 0xFFFFFFFFu) {
  }
  const unsigned all = ExtraBorrowedCount();
  ExtraDrawBeginForTests(ppu.ppu);
  // Leaves exactly one block free. The canvas row from 0 to 20 spans two 16-pixel columns and
  // needs two, so the call runs out after its first.
  for (unsigned k = 0; k + 1 < all; k++) ExtraBorrowBlock(ppu.ppu);
  FillCanvas(0, 0, 20, 0, 5);
  EXPECT_FALSE(ExtraEmit(ppu.ppu, 10, 10, 1, 1, nullptr, 0));
  EXPECT_EQ(ExtraBorrowedCount(), all - 1);
}

TEST(ExtraEmission, PixelsGetAPaletteOfTheirOwn) {
  PpuBox ppu;
  tqescene::SetSprite(ppu.ppu, 0, 10, 10, 7 << 9, false);  // palette 7 is in use
  ExtraDrawBeginForTests(ppu.ppu);
  std::vector<uint8_t> pixels(8 * 4, 2);
  uint16_t red[16], green[16];
  for (int k = 0; k < 16; k++) {
    red[k] = (uint16_t)(0x001F - (k & 7));
    green[k] = (uint16_t)(0x03E0 + k);
  }
  EXPECT_FALSE(ExtraEmitPixels(50, 60, pixels.data(), 8, 4, red, 2)) << "outside the abilities' draw call";
  ExtraSetEffectForTests(ppu.ppu);
  // The buffer holds only 8 * 4 pixels, so a width of 49 has to be refused before any pixel is
  // read.
  EXPECT_FALSE(ExtraEmitPixels(50, 60, pixels.data(), 49, 4, red, 2));
  ASSERT_TRUE(ExtraEmitPixels(50, 60, pixels.data(), 8, 4, red, 2));
  EXPECT_EQ(ppu->oam[255] >> 9 & 7, 6);
  EXPECT_EQ(ppu->oam[254], 60 << 8 | 50);
  for (int k = 1; k < 16; k++) EXPECT_EQ(ppu->cgram[128 + 96 + k], red[k]) << k;
  ASSERT_TRUE(ExtraEmitPixels(80, 60, pixels.data(), 8, 4, red, 2));
  EXPECT_EQ(ppu->oam[253] >> 9 & 7, 6) << "the same colours share the palette";
  // Different colours cannot share palette 6, and 7 belongs to entry 0, so the search goes down to
  // 5.
  ASSERT_TRUE(ExtraEmitPixels(80, 90, pixels.data(), 8, 4, green, 2));
  EXPECT_EQ(ppu->oam[251] >> 9 & 7, 5);
  ExtraSetEffectForTests(nullptr);
  ExtraDrawEndForTests(ppu.ppu);
}

TEST(ExtraEmission, TintBoxesAtMostTwoAndClamped) {
  PpuBox ppu;
  ExtraDrawBeginForTests(ppu.ppu);
  EXPECT_FALSE(ExtraTintBox(0, 10, 20, 20, 0x1F)) << "outside the abilities' draw call";
  ExtraSetEffectForTests(ppu.ppu);
  // A refused box does not use up one of the two places, as both boxes after it are still
  // accepted.
  EXPECT_FALSE(ExtraTintBox(10, 0, 20, 0, 0x1F)) << "top 0 becomes 1, below the bottom";
  EXPECT_TRUE(ExtraTintBox(10, 0, 20, 5, 0x1F));
  EXPECT_TRUE(ExtraTintBox(-5, 100, 300, 300, 0x3E0));
  EXPECT_FALSE(ExtraTintBox(0, 10, 20, 20, 0x1F));
  ExtraSetEffectForTests(nullptr);
  const PpuRegs regs = ppu->regs;
  ExtraCharactersObserve(ppu.ppu, 3, nullptr);
  EXPECT_EQ(ppu->regs.wh[0], 10);
  EXPECT_EQ(ppu->regs.wh[1], 20);
  EXPECT_EQ(ppu->regs.wh[2], 0xFF);
  EXPECT_EQ(ppu->regs.cgadsub, 0x53);
  EXPECT_EQ(ppu->regs.fixed_color, 0x3E0) << "the last box's colour";
  ExtraCharactersObserve(ppu.ppu, 150, nullptr);
  EXPECT_EQ(ppu->regs.wh[0], 0xFF);
  EXPECT_EQ(ppu->regs.wh[2], 0);
  EXPECT_EQ(ppu->regs.wh[3], 255);
  ExtraCharactersObserve(ppu.ppu, 224, nullptr);
  EXPECT_EQ(memcmp(&ppu->regs, &regs, sizeof(regs)), 0);
}

}  // namespace
