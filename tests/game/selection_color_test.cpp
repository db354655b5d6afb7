// Seat colours: L and R on the select screen, the palettes shown at once,
// the colours held until the match has taken them, the L+R hint drawn over
// the seats' labels and the "SCL1" block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "game/selection_color_mod.h"
#include "mod_rig.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

using modrig::ModRig;

constexpr char kColours[] = "tessaline.selection.colors";
constexpr uint32_t kL = 0x400, kR = 0x800;
constexpr uint32_t kWaiting = 0xC68E68;

class SeatColours : public ModRig {
 protected:
  void SetUp() override {
    // Palette bases: character c starts at table entry 10 * c.
    for (uint32_t c = 0; c <= 10; c++) cart.Put(0xC0BB4D + c, {(uint8_t)(c * 5)});
    // The palette table: P = 0x8000; entry k (1..79) points at 0x9000 + 0x40 k,
    // whose colours (after a 4-byte header) are k, k+1, ...
    cart.Put(0xC00379, {0x00, 0x80});
    for (uint32_t k = 1; k <= 79; k++) {
      const uint32_t e = 0x9000 + 0x40 * k;
      cart.Put(0xC18000 + 2 * (k - 1), {(uint8_t)e, (uint8_t)(e >> 8)});
      std::vector<uint8_t> colours(4, 0);
      for (uint32_t i = 0; i < 9; i++) colours.insert(colours.end(), {(uint8_t)(k + i), 0x7C});
      cart.Put(0xC10000 + e, colours);
    }
    // The portrait palette of cell 0: entry 60 + h for character 2, from
    // colour 0x20.
    cart.Put(0xC21301, {0x20});
    for (uint32_t h = 0; h < 6; h++) cart.Put(0xC21304 + 14 + h, {(uint8_t)(60 + h)});
    Start({kColours});
    harness::RunFrames(1);
  }
  static void SetScreen(uint32_t adr24) {
    Ram()[0x0C90] = (uint8_t)adr24;
    Ram()[0x0CB8] = (uint8_t)(adr24 >> 8);
    Ram()[0x0CE0] = (uint8_t)(adr24 >> 16);
  }
  // The select screen at its waiting point; seats 0..players-1 take part,
  // pad k controls seat k, seat s shows character chars[s].
  static void OpenSelect(unsigned players, const std::vector<uint8_t> &chars) {
    Ram()[0x1031] = 4;
    SetScreen(kWaiting);
    Ram()[0x103A] = (uint8_t)players;
    Ram()[0x1038] = 0;
    for (unsigned s = 0; s < 5; s++) {
      Ram()[0x62B5 + s] = s < players ? 1 : 2;
      Ram()[0x62AB + s] = (uint8_t)s;
      Ram()[0x625F + s] = s < chars.size() ? chars[s] : 1;
    }
    harness::RunFrames(1);
  }
  static void Leave() {
    Ram()[0x1031] = 116;
    harness::RunFrames(1);
  }
};

TEST_F(SeatColours, LAndRCycleTheColourOfTheSeat) {
  OpenSelect(2, {3, 11});
  EXPECT_EQ(SelectionColorSeat(0), 0);
  EXPECT_EQ(SelectionColorSeat(1), 0);  // a one-colour character shows 0
  harness::RunFrames(1, kR);
  EXPECT_EQ(SelectionColorSeat(0), 1);
  EXPECT_EQ(Ram()[0x6264], 1);
  harness::RunFrames(1, kR);  // held, not newly pressed
  EXPECT_EQ(SelectionColorSeat(0), 1);
  harness::RunFrames(1, 0);
  harness::RunFrames(1, kL | kR);  // both in one frame
  EXPECT_EQ(SelectionColorSeat(0), 1);
  harness::RunFrames(1, 0);
  harness::RunFrames(1, kL);
  harness::RunFrames(1, 0);
  harness::RunFrames(1, kL);  // 0 -> 5: the game's characters have 6
  EXPECT_EQ(SelectionColorSeat(0), 5);
  for (int i = 0; i < 6; i++) {
    harness::RunFrames(1, kR);
    harness::RunFrames(1, 0);
  }
  EXPECT_EQ(SelectionColorSeat(0), 5);
  // Pad 2 on the one-colour character.
  harness::RunFrames(1, kR << 12);
  EXPECT_EQ(SelectionColorSeat(1), 0);
  EXPECT_EQ(Ram()[0x6265], 0);
  EXPECT_EQ(SelectionColorSeat(5), -1);
}

TEST_F(SeatColours, ExtraCharacterColoursWrapAtTheirCount) {
  OpenSelect(5, {1, 1, 1, 1, 13});
  EXPECT_EQ(SelectionColorSeat(4), 4);
  Ram()[0x62AB] = 4;  // pad 1 now controls seat 4
  harness::RunFrames(1, kR);
  EXPECT_EQ(SelectionColorSeat(4), 0);
  EXPECT_EQ(Ram()[0x6268], 0);
}

TEST_F(SeatColours, ChoicesHeldUntilTheMatchTakesThem) {
  struct Case {
    uint8_t chosen;
    int held;
  };
  for (const Case &c : {Case{1, -1}, Case{2, 1}}) {
    SCOPED_TRACE(c.chosen);
    OpenSelect(2, {3, 4, 1, 1, 1});
    harness::RunFrames(1, kR);
    Ram()[0x1038] = c.chosen;
    Leave();
    EXPECT_EQ(SelectionColorSeat(0), c.held == 1 ? 1 : -1);
    if (c.held < 0) continue;
    // The game wrote its own palette; the chosen ones are forced back.
    Ram()[0x6264] = 0;
    harness::RunFrames(1);
    EXPECT_EQ(Ram()[0x6264], 1);
    EXPECT_EQ(Ram()[0x6265], 1);
    const uint8_t chars[5] = {3, 4, 1, 1, 1};
    for (unsigned s = 0; s < 5; s++) {
      Ram()[0x16C2 + s] = (uint8_t)(chars[s] - 1);
      Ram()[0x16DA + s] = (uint8_t)(Ram()[0x6264 + s] + chars[s] * 5);
    }
    Ram()[0x16DA + 4]++;  // one seat not taken yet
    harness::RunFrames(1);
    EXPECT_EQ(SelectionColorSeat(0), 1);
    Ram()[0x16DA + 4]--;
    harness::RunFrames(1);
    EXPECT_EQ(SelectionColorSeat(0), -1);
  }
}

TEST_F(SeatColours, GameCharacterPaletteUploadedToItsSlot) {
  // Cursor objects 40..44 all in slot 0 (count 5): normalised to slots 0..4.
  for (unsigned s = 0; s < 5; s++) {
    Ram()[0x62BF + s] = (uint8_t)(40 + s);
    Ram()[0x06DF + 40 + s] = 0;
  }
  memset(Ram() + 0x0349, 0, 8);
  Ram()[0x0349] = 5;
  memset(Ram() + 0x2B18, 0, 8);
  memset(Ram() + 0x2910, 0, 512);
  Ram()[0x62C9] = 2;  // cell 0 shows character 2
  OpenSelect(2, {2, 3});
  for (unsigned s = 0; s < 5; s++) EXPECT_EQ(Ram()[0x06DF + 40 + s], s);
  EXPECT_EQ(Ram()[0x0349], 1);
  EXPECT_EQ(Ram()[0x034D], 1);
  harness::RunFrames(1, kR);
  // Seat 0, character 2, colour 1: entry 11, colours 11..19 at colour 128.
  EXPECT_EQ(Ram()[0x2B10], 11);
  for (unsigned i = 0; i < 9; i++) EXPECT_EQ(Ram()[0x2910 + 2 * (128 + i)], 11 + i) << i;
  EXPECT_EQ(Ram()[0x2910 + 2 * 137], 0);
  // Seat 1, character 3, colour 1: entry 16 at colour 144.
  EXPECT_EQ(Ram()[0x2910 + 2 * 144], 16);
  // Cell 0's portrait: entry 61, 8 colours from colour 0x20.
  EXPECT_EQ(Ram()[0x62D3], 1);
  EXPECT_EQ(Ram()[0x2910 + 2 * 0x20], 61);
  EXPECT_EQ(Ram()[0x2910 + 2 * 0x27], 68);
  EXPECT_EQ(Ram()[0x0351], 1);
}

// One seat's label on the select screen: tiles 6 and 7 at (100, 50), palette
// 6, priority 3; the letter tile is a 2-pixel bar of colour 5.
class SeatHint : public SeatColours {
 protected:
  void SetUp() override {
    SeatColours::SetUp();
    OpenSelect(1, {1});
    ppu = g_ppu;
    memcpy(keep_oam, ppu->oam, sizeof(keep_oam));
    memcpy(keep_high, ppu->high_oam, sizeof(keep_high));
    keep_obsel = ppu->regs.obsel;
    keep_vram.assign(ppu->vram, ppu->vram + 0x8000);
    for (int i = 0; i < 128; i++) ppu->oam[2 * i] = 0xF000;
    memset(ppu->high_oam, 0, sizeof(ppu->high_oam));
    ppu->oam[2 * 5] = 50 << 8 | 100;
    ppu->oam[2 * 5 + 1] = 0x3C00 | 6;
    ppu->oam[2 * 6] = 50 << 8 | 108;
    ppu->oam[2 * 6 + 1] = 0x3C00 | 7;
    ppu->regs.obsel = 0x01;  // first table at 0x2000, second at 0x3000
    for (int r = 0; r < 8; r++) ppu->vram[0x2000 + 7 * 16 + r] = 0;
    for (int r = 0; r < 8; r++) ppu->vram[0x2000 + 7 * 16 + 8 + r] = 0;
    // Row 3, columns 3 and 4: planes 0, 1 and 2 (colour 7).
    ppu->vram[0x2000 + 7 * 16 + 3] = 0x1818;
    ppu->vram[0x2000 + 7 * 16 + 8 + 3] = 0x0018;
    ppu->vram[0x2000 + 7 * 16] = 0x0080;  // a colour-1 pixel at (0, 0): not glyph
  }
  void TearDown() override {
    memcpy(ppu->oam, keep_oam, sizeof(keep_oam));
    memcpy(ppu->high_oam, keep_high, sizeof(keep_high));
    ppu->regs.obsel = keep_obsel;
    memcpy(ppu->vram, keep_vram.data(), sizeof(ppu->vram));
    SeatColours::TearDown();
  }
  // Colour index of pixel (r, x) of the 4-bit tile at word address at.
  int Pixel(uint32_t at, int r, int x) const {
    const uint16_t lo = ppu->vram[at + r], hi = ppu->vram[at + 8 + r];
    const int b = 7 - x;
    return (lo >> b & 1) | (lo >> (8 + b) & 1) << 1 | (hi >> b & 1) << 2 | (hi >> (8 + b) & 1) << 3;
  }
  Ppu *ppu = nullptr;
  uint16_t keep_oam[256];
  uint8_t keep_high[32];
  uint8_t keep_obsel = 0;
  std::vector<uint16_t> keep_vram;
};

TEST_F(SeatHint, DrawnAtLineOneAndPutBackAtLine224) {
  const std::vector<uint16_t> vram_before(ppu->vram, ppu->vram + 0x8000);
  uint16_t oam_before[256];
  memcpy(oam_before, ppu->oam, sizeof(oam_before));
  const uint32_t writes = ppu->vram_writes;
  SelectionColorObserve(ppu, 1, nullptr);
  EXPECT_EQ(ppu->vram_writes, writes + 1);
  // Three hidden entries 0, 1 and 2 show tiles 0x1F0..0x1F2 at X 96, 104, 112.
  for (int d = 0; d < 3; d++) {
    EXPECT_EQ(ppu->oam[2 * d], 50 << 8 | (96 + 8 * d)) << d;
    EXPECT_EQ(ppu->oam[2 * d + 1], 0x3C00 | (0x1F0 + d)) << d;
  }
  EXPECT_EQ(ppu->oam[2 * 5] >> 8, 90);
  EXPECT_EQ(ppu->oam[2 * 6] >> 8, 90);
  // The L: column 2 of rows 1..6 in colour 7, outlined in 1.
  const uint32_t l = 0x3000 + 0xF0 * 16, plus = l + 16, r = l + 32;
  EXPECT_EQ(Pixel(l, 1, 2), 7);
  EXPECT_EQ(Pixel(l, 6, 4), 7);
  EXPECT_EQ(Pixel(l, 0, 1), 1);
  EXPECT_EQ(Pixel(l, 7, 7), 0);
  EXPECT_EQ(Pixel(plus, 3, 3), 7);
  EXPECT_EQ(Pixel(plus, 0, 0), 0);
  // The R: the letter's bar plus (5,3) and (6,4).
  EXPECT_EQ(Pixel(r, 3, 3), 7);
  EXPECT_EQ(Pixel(r, 3, 4), 7);
  EXPECT_EQ(Pixel(r, 5, 3), 7);
  EXPECT_EQ(Pixel(r, 6, 4), 7);
  EXPECT_EQ(Pixel(r, 3, 2), 1);
  EXPECT_EQ(Pixel(r, 0, 0), 0);
  SelectionColorObserve(ppu, 224, nullptr);
  EXPECT_EQ(0, memcmp(ppu->oam, oam_before, sizeof(oam_before)));
  EXPECT_TRUE(std::equal(vram_before.begin(), vram_before.end(), ppu->vram));
}

TEST_F(SeatHint, NothingWhenTheHintTilesAreInUseOrObselIsHigh) {
  struct Case {
    const char *name;
    uint8_t obsel;
    uint16_t other_tile;
  };
  for (const Case &c : {Case{"tile in use", 0x01, 0x1F4}, Case{"obsel", 0x21, 0x000}}) {
    SCOPED_TRACE(c.name);
    ppu->regs.obsel = c.obsel;
    ppu->oam[2 * 20] = 10 << 8 | 10;
    ppu->oam[2 * 20 + 1] = c.other_tile;
    uint16_t oam_before[256];
    memcpy(oam_before, ppu->oam, sizeof(oam_before));
    SelectionColorObserve(ppu, 1, nullptr);
    EXPECT_EQ(0, memcmp(ppu->oam, oam_before, sizeof(oam_before)));
    SelectionColorObserve(ppu, 224, nullptr);
  }
}

TEST_F(SeatColours, BlockRoundTripAndRanges) {
  OpenSelect(2, {3, 4});
  harness::RunFrames(1, kR | kR << 12);
  std::vector<uint8_t> snap = modrig::Snapshot();
  ASSERT_FALSE(snap.empty());
  const size_t at = modrig::BlockAt(snap, 1);
  ASSERT_EQ(0, memcmp(&snap[at], "SCL1", 4));
  EXPECT_EQ(snap[at + 4], 1);  // live
  EXPECT_EQ(snap[at + 5], 1);
  EXPECT_EQ(snap[at + 6], 2);
  EXPECT_EQ(snap[at + 10], (uint8_t)kR);
  EXPECT_EQ(snap[at + 11], kR >> 8);
  SelectionColorReset();
  EXPECT_EQ(SelectionColorSeat(0), -1);
  ASSERT_TRUE(modrig::Load(snap));
  EXPECT_EQ(SelectionColorSeat(0), 1);
  EXPECT_EQ(SelectionColorSeat(1), 2);
  struct Case {
    size_t offset;
    uint8_t value;
    bool loads;
  };
  for (const Case &c : {Case{4, 3, true}, Case{4, 4, false}, Case{5, 5, true}, Case{9, 6, false}}) {
    SCOPED_TRACE(c.offset * 16 + c.value);
    std::vector<uint8_t> bad = snap;
    bad[at + c.offset] = c.value;
    EXPECT_EQ(modrig::Load(bad), c.loads);
  }
}

}  // namespace
