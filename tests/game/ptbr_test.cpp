// The Portuguese menus and portal labels over scenes of the fixture kit:
// the VRAM text renderer, the screens each rewrite recognises, and that
// every change is gone after line 224.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "game/game_rtl.h"
#include "game/portal_labels_mod.h"
#include "game/ptbr_mod.h"
#include "game/ptbr_text.h"
#include "mod_rig.h"
#include "runtime/common_cpu_infra.h"
#include "snes/ppu.h"
#include "support/test_paths.h"
#include "support/testdata.h"
#include "support/tqe_scenes.h"

namespace {

using tqescene::kBg1Map;
using tqescene::kBg2Map;
using tqescene::kBg3Map;

constexpr char kPtbr[] = "tessaline.ptbr.menus";
constexpr char kPortals[] = "tessaline.normal.portal-labels";

// What line 224 must give back.
struct PpuMemories {
  std::vector<uint16_t> vram, oam;
  std::vector<uint8_t> high;
  uint8_t tm, tmw;
  uint32_t render_flags;
  // Takes copies, so later drawing cannot reach the snapshot. OAM is 256 words, two for each of
  // 128 sprites, and the high table adds two bits a sprite, which makes 32 bytes.
  explicit PpuMemories(const Ppu *p)
      : vram(p->vram, p->vram + 0x8000), oam(p->oam, p->oam + 256), high(p->high_oam, p->high_oam + 32),
        tm(p->regs.tm), tmw(p->regs.tmw), render_flags(p->render_flags) {}
  // Of the registers, just tm and tmw take part. The write counter vram_writes is left out because
  // it moves on when words are put back.
  bool operator==(const PpuMemories &o) const {
    return vram == o.vram && oam == o.oam && high == o.high && tm == o.tm && tmw == o.tmw &&
           render_flags == o.render_flags;
  }
};

// The other mods' answers, set by a test.
struct Answers {
  bool hyper = false, coop = false, title = false;
  unsigned count = 0;
};
Answers g_answers;
const PtbrQueries kTestQueries = {
    [] { return g_answers.hyper; }, [] { return false; }, [](Ppu *) {}, [] { return g_answers.coop; },
    [] { return g_answers.count; }, [] { return g_answers.title; }};

class Ptbr : public modrig::ModRig {
 protected:
  // The glyphs go into the cartridge here, but Start is left to the test, which may first plant
  // stages and then names its features.
  void SetUp() override {
    ppu_ = ppu_init();
    ASSERT_NE(ppu_, nullptr);
    tqescene::PutGlyphs(cart);
    g_answers = {};
    PtbrSetQueries(&kTestQueries);
  }
  void TearDown() override {
    PtbrSetQueries(nullptr);
    ppu_free(ppu_);
    ModRig::TearDown();
  }
  // Line 1 only.
  void LineOne() { PtbrObserveLineChained(ppu_, 1, ObserveOverlays, nullptr); }
  // Lines 2 to 224, through the whole chain.
  void FinishFrame() {
    // The loop has to reach 224: stopping earlier would leave the changed words and their undo
    // records to the next scene in the same test.
    for (int line = 2; line <= 224; line++) PtbrObserveLineChained(ppu_, line, ObserveOverlays, nullptr);
  }
  // Maps are 32 cells wide, so row 18, column 22 is word 598 after the base.
  uint16_t Map(uint32_t base, int row, int col) const { return ppu_->vram[base + 32 * row + col]; }

  Ppu *ppu_ = nullptr;
};

// ---- renderer

std::vector<uint32_t> ToPixels(const uint8_t *image, int width, int rows) {
  std::vector<uint32_t> out((size_t)width * rows);
  for (int y = 0; y < rows; y++)
    for (int x = 0; x < width; x++) {
      const uint8_t v = image[y * kPtbrImagePitch + x];
      // Gives each value from 1 to 15 its own colour and leaves 0 black. Value 4 becomes red 0x44,
      // green 255 - 52 = 203, blue 0x40; at 15 green is still 60, so no part spills into its
      // neighbour.
      const uint32_t colour = v ? (uint32_t)(v * 0x11) << 16 | (uint32_t)(255 - v * 13) << 8 | 0x40 : 0;
      out[(size_t)y * width + x] = 0xFF000000u | colour;
    }
  return out;
}

TEST_F(Ptbr, AuthoredFontsEqualTheirPictures) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  uint8_t *const rom = g_rom;
  // Without a cartridge image the renderer falls back on its own glyphs. The pointer is kept and
  // put back before the assertions on the sheet, so a failure there cannot leave it null.
  g_rom = nullptr;  // the built-in glyphs
  std::vector<uint32_t> sheet;
  static uint8_t image[kPtbrImageSize];
  for (int font = 0; font <= 5; font++)
    for (int height : {16, 32}) {
      // 20 tiles give the 160 pixels of a strip. Runs 16 lines high also add 32 rows, so six fonts
      // in two heights make a sheet of 12 * 32 rows.
      PtbrTextRun run = {0, 0, 0, 20, height, 0, 0, 3, 0, font, 0, 0, 0, "A\xC3\x87\xC3\x83O 1?% \xC3\x89"};
      EXPECT_EQ(render_authored(image, run), 0u);
      std::vector<uint32_t> part = ToPixels(image, 160, 32);
      sheet.insert(sheet.end(), part.begin(), part.end());
    }
  g_rom = rom;
  const std::string path = std::string(test_paths::kFixtureDir) + "/ptbr/authored_fonts.png";
  if (getenv("QUILLFEN_WRITE_GOLDEN")) {
    ASSERT_TRUE(testdata::WritePng(path, sheet, 160, 12 * 32));
  }
  EXPECT_EQ(testdata::PngDifference(sheet.data(), 160, 12 * 32, path), "");
}

// Pixel of a two-bit tile of the cartridge image.
uint8_t CartPixel2(const tqecart::TqeCart &cart, uint32_t offset, int r, int x) {
  // Row r of a tile is two bytes, the low bit plane first, with the leftmost pixel in bit 7. Bytes
  // 0x80 and 0x80 make pixel 0 colour 3 and the other seven 0.
  const std::vector<uint8_t> &b = cart.bytes();
  return (uint8_t)((b[offset + 2 * r] >> (7 - x) & 1) | (b[offset + 2 * r + 1] >> (7 - x) & 1) << 1);
}

TEST_F(Ptbr, WhiteFontDrawsCedillaAndTildeOverRomGlyphs) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  static uint8_t image[kPtbrImageSize];
  const int ink = 2;
  PtbrTextRun run = {2, 0, 0, 3, 16, 0, 0, ink, 0, 1, 0, 0, 0, "\xC3\x87\xC3\x83O"};
  // Three letters of eight pixels. The two accented letters are two UTF-8 bytes each, so a count
  // of bytes would give 40.
  EXPECT_EQ(render_text(image, run), 24u);
  // Expected cells: O's glyph for C (its right half cleared in rows 6 to 10), A, O.
  auto glyph = [&](uint32_t top, uint32_t bottom, int r, int x) {
    // Rows 0 to 7 come from the top tile and 8 to 15 from the bottom one. Colours 2 and 3 both
    // turn into the ink, 1 stays 1 and 0 stays empty.
    const uint8_t v = CartPixel2(cart, r < 8 ? top : bottom, r & 7, x);
    return (uint8_t)(v == 2 || v == 3 ? ink : v ? 1 : 0);
  };
  for (int r = 0; r < 16; r++)
    for (int x = 0; x < 8; x++) {
      uint8_t c = glyph(0x23DA40, 0x23DA70, r, x);
      if (r >= 6 && r <= 10 && x >= 4) c = 0;
      if ((r == 14 && x == 3) || (r == 15 && x == 2)) c = ink;  // cedilla
      uint8_t a = glyph(0x23DA20, 0x23DAB0, r, x);
      if ((r == 0 && (x == 3 || x == 5)) || (r == 1 && (x == 2 || x == 4))) a = ink;  // tilde
      // The pixel left of the tilde's upper row gets colour 1 just where A's own glyph is empty,
      // so the accent does not overwrite the letter.
      if (r == 0 && x == 2 && !glyph(0x23DA20, 0x23DAB0, 0, 2)) a = 1;
      const uint8_t o = glyph(0x23DA40, 0x23DA70, r, x);
      EXPECT_EQ(image[r * kPtbrImagePitch + x], c) << "C at " << r << "," << x;
      EXPECT_EQ(image[r * kPtbrImagePitch + 8 + x], a) << "A at " << r << "," << x;
      EXPECT_EQ(image[r * kPtbrImagePitch + 16 + x], o) << "O at " << r << "," << x;
    }
  // The run is three tiles wide, so nothing may be lit from column 24 to the end of the pitch.
  for (int r = 0; r < 16; r++)
    for (int x = 24; x < kPtbrImagePitch; x++) ASSERT_EQ(image[r * kPtbrImagePitch + x], 0) << r << "," << x;
}

// First and last lit columns of rows 0 to 31.
std::pair<int, int> LitColumns(const uint8_t *image) {
  // Columns are scanned from left to right, so the last hit is the rightmost. An empty image gives
  // -1 for both, which the callers' checks for first >= 0 catch.
  int first = -1, last = -1;
  for (int x = 0; x < kPtbrImagePitch; x++)
    for (int y = 0; y < 32; y++)
      if (image[y * kPtbrImagePitch + x]) {
        if (first < 0) first = x;
        last = x;
      }
  return {first, last};
}

TEST_F(Ptbr, WideTextsAreSqueezedAndNarrowOnesCentred) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  static uint8_t image[kPtbrImageSize];
  struct Case {
    int font, ink;
    bool centred;
  } cases[] = {{0, 4, false}, {1, 2, false}, {1, 3, true}, {2, 4, true}, {3, 4, true}, {4, 0, true}, {5, 4, false}};
  // Font 1 appears twice because its ink decides the alignment: with ink 2 it starts at the left
  // edge, with ink 3 it is centred.
  for (const Case &c : cases) {
    // 18 letters would need 144 pixels at eight each, but four tiles offer 32. The text has to end
    // by column 31 and still reach the last tile, which begins at 24.
    PtbrTextRun wide = {0, 0, 0, 4, 16, 0, 0, c.ink, 0, c.font, 0, 0, 0, "AEOAEOAEOAEOAEOAEO"};
    render_text(image, wide);
    auto [first, last] = LitColumns(image);
    EXPECT_GE(first, 0) << "font " << c.font;
    EXPECT_LE(last, 31) << "font " << c.font << " stays inside its 4 tiles";
    EXPECT_GE(last, 24) << "font " << c.font << " fills the run";

    if (c.font == 2) continue;  // its shaded box spans the run
    PtbrTextRun narrow = {0, 0, 0, 10, 16, 0, 0, c.ink, 0, c.font, 0, 0, 0, "AE"};
    render_text(image, narrow);
    std::tie(first, last) = LitColumns(image);
    if (c.centred) {
      EXPECT_GE(first, 20) << "font " << c.font << " ink " << c.ink;
      EXPECT_LE(last, 60) << "font " << c.font << " ink " << c.ink;
      // The run is 80 pixels wide, so the left margin is first and the right one 79 - last. Lit
      // columns 30 to 49 would give 30 and 30; a difference of up to 10 is accepted.
      EXPECT_LE(std::abs(first - (79 - last)), 10) << "font " << c.font << " ink " << c.ink;
    } else {
      EXPECT_LT(first, 4) << "font " << c.font << " ink " << c.ink;
    }
  }
}

TEST_F(Ptbr, ANewRomImageClearsTheBlueFontCache) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  static uint8_t before[kPtbrImageSize], cached[kPtbrImageSize], after[kPtbrImageSize];
  PtbrTextRun run = {0, 0, 0, 4, 16, 0, 0, 5, 0, 3, 0, 0, 0, "A"};
  render_text(before, run);
  ASSERT_GE(LitColumns(before).first, 0);
  // The strip of A blanked in the loaded image: the cache still answers.
  for (uint32_t t : {0x236A20u, 0x236A40u, 0x22F0C9u, 0x2045A6u, 0x236D20u, 0x203CC6u, 0x22F349u, 0x204826u})
    for (uint32_t i = 0; i < 32; i++) *SnesRomPtr(0xC00000 + t + i) = 0;
  // Changing the bytes behind the same g_rom pointer does not empty the cache, so the picture is
  // the same as before.
  render_text(cached, run);
  EXPECT_EQ(memcmp(before, cached, sizeof(before)), 0);
  uint8_t *const rom = g_rom;
  static uint8_t other;
  // Another pointer in g_rom is what makes the renderer drop its cached glyphs. The old pointer
  // returns before the last check, so the teardown meets the loaded image again.
  g_rom = &other;
  render_text(after, run);
  g_rom = rom;
  EXPECT_NE(memcmp(before, after, sizeof(before)), 0) << "the glyph was cut again from the blanked strip";
}

TEST_F(Ptbr, BlankMapCountsEmptyRectanglesAndNeedsRoomForAll) {
  ASSERT_NO_FATAL_FAILURE(Start({kPtbr}));
  tqescene::Blank(ppu_);
  const PpuMemories start(ppu_);
  uint32_t writes = ppu_->vram_writes;
  // A rectangle with no rows still counts as one write in vram_writes, but it changes no word and
  // so leaves no undo record.
  PtbrBlankMap(ppu_, 3, 3, 0, 5, 0x1234);
  EXPECT_EQ(ppu_->vram_writes, writes + 1);
  EXPECT_EQ(PtbrUndoCount(), 0u);

  while (PtbrUndoCount() < kPtbrUndoCapacity - 3) PtbrUndoWrite(ppu_, 0x7000 + PtbrUndoCount() % 16, 7);
  // Three records are left at this point, and the 2 by 2 rectangle below needs four. It must then
  // write nothing at all, since a word changed without a record could not be put back.
  const std::vector<uint16_t> full(ppu_->vram, ppu_->vram + 0x8000);
  writes = ppu_->vram_writes;
  PtbrBlankMap(ppu_, 3, 3, 2, 2, 0x1234);
  EXPECT_EQ(std::vector<uint16_t>(ppu_->vram, ppu_->vram + 0x8000), full);
  EXPECT_EQ(ppu_->vram_writes, writes);
  // One column takes 34 records: two map cells and two tiles of 16 words each.
  PtbrDrawBodyText(ppu_, 3, 3, 1, 0x100, 0, "A");
  EXPECT_EQ(std::vector<uint16_t>(ppu_->vram, ppu_->vram + 0x8000), full) << "34 records a column do not fit";
  // The filling loop went round the same 16 words many times, so this also shows that repeated
  // records end at the first value.
  PtbrObserveLineChained(ppu_, 224, nullptr, nullptr);
  EXPECT_TRUE(PpuMemories(ppu_) == start);
}

TEST_F(Ptbr, BodyTextWritesTwoTileRowsIntoBg1) {
  ASSERT_NO_FATAL_FAILURE(Start({kPtbr}));
  tqescene::Blank(ppu_);
  const PpuMemories start(ppu_);
  PtbrDrawBodyText(ppu_, 4, 5, 3, 0x100, 0x2400, "Sa");
  // The cell is the attribute word plus the first tile, 0x2400 + 0x100. Three columns by two rows
  // use six tiles, so the lower right cell below holds the last, 0x105.
  EXPECT_EQ(Map(kBg1Map, 4, 5), 0x2500);
  EXPECT_EQ(Map(kBg1Map, 5, 7), 0x2505);
  // Each of the six cells costs 17 records, one for its map word and 16 for its four-bit tile, 102
  // in all.
  EXPECT_EQ(PtbrUndoCount(), 3u * 2 * 17);
  bool inked = false;
  for (int w = 0; w < 16 * 6; w++) inked |= ppu_->vram[16 * 0x100 + w] != 0;
  EXPECT_TRUE(inked);
  PtbrObserveLineChained(ppu_, 224, nullptr, nullptr);
  EXPECT_TRUE(PpuMemories(ppu_) == start);
}

// ---- labels

struct LabelCase {
  const char *name;
  std::function<void(Ppu *)> scene;
  // Decides whether the battle scene's text on BG1 may be drawn: paused it is, in play the cells
  // keep the game's words.
  bool in_play;
  // The expected tile is compared under the mask 0x3FF, so palette, priority and flip bits do not
  // count.
  std::vector<std::vector<int>> drawn;      // base, row, col, expected tile
  std::vector<std::vector<int>> untouched;  // base, row, col
};

TEST_F(Ptbr, LabelsAreDrawnWhereTheirTilesMatch) {
  ASSERT_NO_FATAL_FAILURE(Start({kPtbr}));
  const std::vector<LabelCase> cases = {
      {"title", tqescene::TitleMenu, false,
       {{kBg3Map, 16, 8, 0x140}, {kBg3Map, 18, 11, 0x164}, {kBg3Map, 20, 11, 0x17C}, {kBg3Map, 22, 11, 0x194}},
       {}},
      {"file menu", tqescene::FileMenu, false,
       {{kBg1Map, 10, 12, 0x220}, {kBg1Map, 13, 12, 0x234}, {kBg1Map, 16, 12, 0x248}, {kBg1Map, 17, 12, 0x252}},
       {}},
      {"rules", tqescene::BattleRules, false,
       {{kBg1Map, 2, 6, 0x220}, {kBg1Map, 6, 8, 0x248}, {kBg1Map, 18, 8, 0x28A}, {kBg1Map, 18, 22, 0x2DA}},
       {}},
      {"password", tqescene::PasswordScreen, false, {{kBg2Map, 3, 8, 0x220}, {kBg2Map, 6, 8, 0x220 + 3 * 17}}, {}},
      {"battle, in play", tqescene::InBattle, true, {{kBg3Map, 0, 3, 0x164}, {kBg3Map, 0, 21, 0x178}},
       {{kBg1Map, 10, 12}}},
      {"battle, paused", tqescene::InBattle, false, {{kBg3Map, 0, 21, 0x178}, {kBg1Map, 10, 12, 0x220}}, {}},
      {"third check fails",
       [](Ppu *p) {
         tqescene::InBattle(p);
         // One wrong cell is enough to reject the label at column 3, while the one at column 21 is
         // still drawn: the labels are recognised one by one.
         tqescene::SetMap(p, kBg3Map, 1, 3, 0x2000 | 0x1E);
       },
       false, {{kBg3Map, 0, 21, 0x178}}, {{kBg3Map, 0, 3}}},
  };
  for (const LabelCase &c : cases) {
    c.scene(ppu_);
    // Set after the scene is built, so the case's own value holds whatever the scene left in RAM.
    tqescene::SetInPlay(g_ram, c.in_play);
    const PpuMemories before(ppu_);
    LineOne();
    for (const auto &d : c.drawn)
      EXPECT_EQ(Map((uint32_t)d[0], d[1], d[2]) & 0x3FF, d[3]) << c.name << " at " << d[1] << "," << d[2];
    for (const auto &u : c.untouched)
      EXPECT_EQ(Map((uint32_t)u[0], u[1], u[2]), before.vram[u[0] + 32 * u[1] + u[2]]) << c.name;
    FinishFrame();
    EXPECT_TRUE(PpuMemories(ppu_) == before) << c.name;
  }
}

TEST_F(Ptbr, WithTheFeatureOffHyperAloneLabelsTheHyperOption) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  tqescene::BattleRules(ppu_);
  tqescene::SetInPlay(g_ram, false);
  LineOne();
  EXPECT_EQ(PtbrUndoCount(), 0u) << "feature off, no hyper: nothing";
  FinishFrame();

  g_answers.hyper = true;
  const PpuMemories before(ppu_);
  LineOne();
  EXPECT_EQ(Map(kBg1Map, 18, 22) & 0x3FF, 0x2DA);
  for (auto [r, c] : {std::pair{2, 6}, {6, 8}, {18, 8}})
    EXPECT_EQ(Map(kBg1Map, r, c), before.vram[kBg1Map + 32 * r + c]) << r << "," << c;
  // The graphics are the English word's.
  std::vector<uint16_t> drawn(ppu_->vram + 16 * 0x2DA, ppu_->vram + 16 * (0x2DA + 8));
  static uint8_t image[kPtbrImageSize];
  PtbrTextRun run = {0, 18, 22, 8, 16, 0, 0, 4, 0x2DA, 0, 0, 0, 0, "HYPER"};
  render_text(image, run);
  Ppu *expect = ppu_init();
  // Builds the reference from the top eight pixel rows of the rendered word, tile k starting at
  // column 8 * k.
  for (int k = 0; k < 8; k++) PtbrWriteTile(expect, 16 * k, 4, image, kPtbrImagePitch, 8 * k, 0);
  FinishFrame();
  EXPECT_EQ(drawn, std::vector<uint16_t>(expect->vram, expect->vram + 16 * 8));
  ppu_free(expect);
  EXPECT_TRUE(PpuMemories(ppu_) == before);
}

TEST_F(Ptbr, TitleMenuMakesRoomForTheBossRushEntryInBothLanguages) {
  for (bool portuguese : {false, true}) {
    ASSERT_NO_FATAL_FAILURE(Start(portuguese ? std::vector<std::string>{kPtbr} : std::vector<std::string>{}));
    g_answers.title = true;
    tqescene::TitleMenu(ppu_);
    tqescene::SetMap(ppu_, kBg3Map, 18, 13, 0x2000 | 0x117);
    tqescene::SetMap(ppu_, kBg3Map, 22, 17, 0x2000 | 0x129);
    tqescene::SetMap(ppu_, kBg3Map, 25, 15, 0x2000 | 0x130);
    tqescene::SetMap(ppu_, kBg3Map, 25, 16, 0x2000 | 0x130);
    // The first OAM word holds y in its high byte and x in its low byte. 0x9040 is therefore x 64,
    // y 144, and the 0x8040 expected below is 16 lines higher.
    tqescene::SetSprite(ppu_, 0, 0x40, 0x90, 0x2BE8, false);
    ppu_->regs.tmw = 0x04;
    ppu_->regs.w34sel = 0x08;  // start hidden
    const PpuMemories before(ppu_);
    LineOne();
    for (int c = 6; c < 30; c++) {
      EXPECT_EQ(Map(kBg3Map, 14, c), 0x2000) << portuguese << " column " << c;
      EXPECT_EQ(Map(kBg3Map, 15, c), 0x2000) << portuguese << " column " << c;
    }
    EXPECT_EQ(ppu_->oam[0], 0x8040) << "the cursor moves up 16 lines";
    EXPECT_EQ(ppu_->regs.tmw, 0);
    if (portuguese) {
      EXPECT_EQ(Map(kBg3Map, 16, 11), 0x2000 | (36 + 1));
    }
    FinishFrame();
    EXPECT_TRUE(PpuMemories(ppu_) == before) << portuguese;
    Activate({});
  }
}

TEST_F(Ptbr, CoopMenuPutsTheCursorBeforeItsEntry) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  g_answers.coop = true;
  g_answers.count = 0;
  tqescene::TitleMenu(ppu_);
  tqescene::SetSprite(ppu_, 0, 0x40, 0x90, 0x2BE8, false);
  ppu_->render_flags = kPpuRenderFast;
  const PpuMemories before(ppu_);
  LineOne();
  // y 95 and x 52, away from the sprite's y 144 and x 64.
  EXPECT_EQ(ppu_->oam[0], (uint16_t)(95 << 8 | 52)) << "before PUSH START BUTTON";
  EXPECT_EQ(ppu_->render_flags & kPpuRenderFast, 0u) << "the whole-line renderer";
  EXPECT_EQ(Map(kBg3Map, 12, 6), 0x2000);
  EXPECT_EQ(Map(kBg3Map, 14, 7), 0x2000 | 41);
  FinishFrame();
  EXPECT_TRUE(PpuMemories(ppu_) == before);
}

TEST_F(Ptbr, SpriteBannersRewriteTheirTiles) {
  ASSERT_NO_FATAL_FAILURE(Start({kPtbr}));
  for (int banner : {0, 1}) {
    tqescene::SpriteBanner(ppu_, banner);
    const PpuMemories before(ppu_);
    LineOne();
    EXPECT_GE(PtbrUndoCount(), 576u) << banner;
    FinishFrame();
    EXPECT_TRUE(PpuMemories(ppu_) == before) << banner;
  }
}

TEST_F(Ptbr, AWordWrittenTwiceGetsItsFirstValueBack) {
  ASSERT_NO_FATAL_FAILURE(Start({kPtbr}));
  tqescene::Blank(ppu_);
  ppu_->vram[0x1234] = 0xBEEF;
  PtbrUndoWrite(ppu_, 0x1234, 1);
  PtbrUndoWrite(ppu_, 0x9234, 2);  // the same word: addresses are 15 bits
  EXPECT_EQ(ppu_->vram[0x1234], 2);
  // The two records hold 0xBEEF and then 1. Playing them back from the newest to the oldest ends
  // on 0xBEEF; the other direction would leave 1.
  PtbrObserveLineChained(ppu_, 224, nullptr, nullptr);
  EXPECT_EQ(ppu_->vram[0x1234], 0xBEEF);
}

TEST_F(Ptbr, PauseLabels) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  EXPECT_STREQ(PtbrPauseLabel(1), "NO");
  // An index on either side of the labels gives an empty string, in both languages, instead of a
  // read outside the table.
  EXPECT_STREQ(PtbrPauseLabel(8), "");
  EXPECT_STREQ(PtbrPauseLabel(-1), "");
  // Activate switches the feature in the running game and returns an error text, empty on success,
  // so the same indices now give Portuguese words.
  ASSERT_EQ(Activate({kPtbr}), "");
  EXPECT_STREQ(PtbrPauseLabel(1), "N\xC3\x83O");
  EXPECT_STREQ(PtbrPauseLabel(7), "VOLTAR AO T\xC3\x8DTULO");
  EXPECT_STREQ(PtbrPauseLabel(8), "");
  EXPECT_STREQ(PtbrPauseLabel(-1), "");
}

struct LineLog {
  std::vector<int> lines;
  void *context = nullptr;
};
void LogLine(Ppu *, int line, void *context) {
  auto *log = static_cast<LineLog *>(context);
  log->lines.push_back(line);
  // The pointer that arrived is stored too, so the test can tell that its context came through the
  // chain unchanged.
  log->context = context;
}

TEST_F(Ptbr, TheChainedObserverSeesEveryLineForOneFrame) {
  ASSERT_NO_FATAL_FAILURE(Start({kPtbr}));
  harness::RunFrames(1);
  LineLog log;
  PtbrDrawPpuFrameObserved(LogLine, &log);
  ASSERT_EQ(log.lines.size(), 224u);
  for (int i = 0; i < 224; i++) EXPECT_EQ(log.lines[i], i + 1);
  EXPECT_EQ(log.context, &log);
  // Observing a line directly after the call must not reach LogLine any more: the log is a local
  // variable, and a chain that stayed set would outlive it.
  PtbrObserveLine(g_ppu, 5, nullptr);
  EXPECT_EQ(log.lines.size(), 224u) << "the chain lives for one call";
}

// ---- endings, strip and arenas

TEST_F(Ptbr, DefeatStripIsTranslatedUnlessASpriteIsDoubled) {
  ASSERT_NO_FATAL_FAILURE(Start({kPtbr}));
  tqescene::DefeatScreen(ppu_);
  PpuMemories before(ppu_);
  LineOne();
  // 64 words are the four tiles of a 16 by 16 block, so the four strips together rewrite 22
  // blocks.
  EXPECT_EQ(PtbrUndoCount(), 64u * 22) << "all four strips";
  FinishFrame();
  EXPECT_TRUE(PpuMemories(ppu_) == before);

  // A second sprite with the word of FIM's first cell, before it in the
  // table: that strip stays.
  tqescene::SetSprite(ppu_, 61, 0x3E, 0x17, 0x2400, true);
  // Two sprites with the same tile word show the same graphics, so rewriting FIM would change this
  // one as well. The rewrite leaves that strip out, which takes 8 blocks off the count: 22 becomes
  // 14.
  tqescene::SetSprite(ppu_, 0, 0x10, 0x10, 0x2400, true);
  // The sprites have just changed, so the old snapshot no longer describes the screen that has to
  // come back.
  before = PpuMemories(ppu_);
  LineOne();
  EXPECT_EQ(PtbrUndoCount(), 64u * 14);
  for (uint32_t w = 0x6000; w < 0x6000 + 16 * 8; w++) EXPECT_EQ(ppu_->vram[w], before.vram[w]) << std::hex << w;
  FinishFrame();
  EXPECT_TRUE(PpuMemories(ppu_) == before);
}

TEST_F(Ptbr, CertificateOfTheExampleEndingIsDrawn) {
  ASSERT_NO_FATAL_FAILURE(Start({kPtbr}));
  tqescene::Certificate(ppu_, 0);
  const PpuMemories before(ppu_);
  LineOne();
  // "RUSKEL PERFEITO" (15 characters) centred in 24 columns of row 19.
  EXPECT_EQ(Map(kBg1Map, 19, 4), 0x20CD) << "the frame left of the title";
  // The 24 columns start at 4 and 15 characters leave 9 over; half of that, rounded down, is 4, so
  // the text begins in column 8.
  const uint16_t r = Map(kBg1Map, 19, 8);
  EXPECT_GE(r & 0x3FF, 0x220);
  // The lower half of a letter sits in the tile right after its upper half.
  EXPECT_EQ(Map(kBg1Map, 20, 8), r + 1);
  EXPECT_EQ(Map(kBg1Map, 6, 10) & 0x3FF, 0x220) << "C of CERTIFICADO takes the first tiles";
  EXPECT_EQ(Map(kBg1Map, 24, 10), 0x22FE);
  EXPECT_EQ(Map(kBg1Map, 24, 11) & 0x3FF, 0x2A0) << "the solid line starts over at 0x2A0";
  // Cell 0x22FE names tile 0x2FE, whose graphics start at word 16 * 0x2FE = 0x2FE0. The low byte
  // 0xFF sets the lowest bit plane across the whole first row.
  EXPECT_EQ(ppu_->vram[0x2FE0], 0x00FF);
  FinishFrame();
  EXPECT_TRUE(PpuMemories(ppu_) == before);

  tqescene::Certificate(ppu_, 1);  // an ending without texts
  LineOne();
  // A recognised certificate without texts is left as the game drew it, with no undo record.
  EXPECT_EQ(PtbrUndoCount(), 0u);
  FinishFrame();
}

TEST_F(Ptbr, TipsPageBlanksItsAdviceRowsEvenWithAnEmptyLine) {
  ASSERT_NO_FATAL_FAILURE(Start({kPtbr}));
  tqescene::TipsPage(ppu_, 0);
  // The Portuguese advice has no text for this row, so drawing alone would leave the English tiles
  // showing. The rows must be blanked whether or not a line follows.
  for (int c = 4; c < 28; c++) tqescene::SetMap(ppu_, kBg1Map, 18, c, 0x2000 | 0x1F1);  // English advice
  const PpuMemories before(ppu_);
  LineOne();
  for (int r = 12; r <= 19; r++)
    for (int c : {4, 27}) EXPECT_EQ(Map(kBg1Map, r, c), 0x20CD) << r << "," << c;
  for (int c = 4; c < 28; c++) EXPECT_EQ(Map(kBg1Map, 18, c), 0x20CD) << "the empty third line, column " << c;
  EXPECT_EQ(Map(kBg1Map, 5, 13) & 0x3FF, 0x220) << "DICAS";
  FinishFrame();
  EXPECT_TRUE(PpuMemories(ppu_) == before);
}

// Sprites of the Portuguese lines (tiles from 256) at a given y.
int SpritesAt(const Ppu *ppu, int y) {
  int n = 0;
  // The second OAM word carries the ninth bit of the tile number in bit 8, so the mask 0x100 picks
  // the tiles from 256 up.
  for (int i = 0; i < 128; i++) n += (ppu->oam[2 * i] >> 8) == y && (ppu->oam[2 * i + 1] & 0x100);
  return n;
}

// Whether a sprite of the English stage label still shows.
bool EnglishLabelShown(const Ppu *ppu) {
  for (int i = 0; i < 128; i++)
    if ((ppu->oam[2 * i] >> 8) == 0xAB && ppu->oam[2 * i + 1] >= 0x24C4 && ppu->oam[2 * i + 1] <= 0x24C8) return true;
  return false;
}

TEST_F(Ptbr, StageSelectKeepsTheArenaNameWhileTheDigitBlinks) {
  ASSERT_NO_FATAL_FAILURE(Start({kPtbr}));
  tqescene::StageSelect(ppu_, 3);
  PpuMemories before(ppu_);
  LineOne();
  EXPECT_FALSE(EnglishLabelShown(ppu_));
  EXPECT_GT(SpritesAt(ppu_, 171), 0) << "Fase";
  const int name = SpritesAt(ppu_, 195);
  EXPECT_GT(name, 0) << "Esconde-esconde no teto";
  FinishFrame();
  EXPECT_TRUE(PpuMemories(ppu_) == before);

  // With the digit off, the scene no longer says which arena it is. The name has to come from the
  // frame before, so the order of these two scenes matters.
  tqescene::StageSelect(ppu_, 0);  // the digit blinked off
  before = PpuMemories(ppu_);
  LineOne();
  EXPECT_EQ(SpritesAt(ppu_, 195), name);
  FinishFrame();
  EXPECT_TRUE(PpuMemories(ppu_) == before);

  tqescene::Blank(ppu_);  // another screen forgets the arena
  LineOne();
  FinishFrame();
  tqescene::StageSelect(ppu_, 0);
  LineOne();
  // After the blank screen no arena is remembered, so no name is drawn, but the English label is
  // hidden all the same.
  EXPECT_EQ(SpritesAt(ppu_, 195), 0);
  EXPECT_FALSE(EnglishLabelShown(ppu_));
  FinishFrame();
}

TEST_F(Ptbr, ArenaNameUnderTheBattleStartBanner) {
  ASSERT_NO_FATAL_FAILURE(Start({kPtbr}));
  Ppu *font = ppu_init();
  tqescene::StageSelect(font, 0);  // the sprite font, tiles 2 to 107
  tqescene::SpriteBanner(ppu_, 1);
  // The banner scene is built first and the font copied over it. memcpy counts bytes: 108 tiles of
  // 16 words, two bytes each.
  memcpy(ppu_->vram + 0x6000, font->vram + 0x6000, 16 * 108 * 2);
  ppu_free(font);
  tqescene::SetSprite(ppu_, 12, 0x8A, 0xAB, 0x2000 | 0xCA, true);  // arena 1
  const PpuMemories before(ppu_);
  LineOne();
  EXPECT_GT(SpritesAt(ppu_, 171), 0) << "Fase";
  EXPECT_GT(SpritesAt(ppu_, 195), 0) << "O cl\xC3\xA1ssico";
  FinishFrame();
  EXPECT_TRUE(PpuMemories(ppu_) == before);
}

TEST_F(Ptbr, ArenaNameWithoutFreeSpritesHidesTheLabelAndDrawsNothing) {
  ASSERT_NO_FATAL_FAILURE(Start({kPtbr}));
  tqescene::StageSelect(ppu_, 2);
  // Fills sprites 9 to 127, so the Portuguese lines find no free one.
  for (int i = 9; i < 128; i++) tqescene::SetSprite(ppu_, i, 0, 0x40, (uint16_t)(0x2000 | 0x1F0), false);
  const PpuMemories before(ppu_);
  LineOne();
  EXPECT_FALSE(EnglishLabelShown(ppu_));
  EXPECT_EQ(SpritesAt(ppu_, 171) + SpritesAt(ppu_, 195), 0);
  // Hiding the label changes OAM and not VRAM, so the undo log stays empty; the snapshot still
  // shows that the sprites come back.
  EXPECT_EQ(PtbrUndoCount(), 0u);
  FinishFrame();
  EXPECT_TRUE(PpuMemories(ppu_) == before);
}

// ---- portal labels

TEST(PortalLabelText, ZonesAndStages) {
  // Stages 13 to 72 fall into four zones of 15: 72 is 59 after the first, and 59 / 15 = 3 with 14
  // left, so Z4-15. Zone 5 has 30, from 73 to 102. The ten letters A to J run from 103 to 112
  // across the zones, and 113 begins the S stages. A bonus other than 0 is added at the end.
  struct {
    int stage, bonus;
    const char *text;
  } cases[] = {{13, 0, "Z1-1"},  {27, 0, "Z1-15"}, {28, 0, "Z2-1"}, {72, 0, "Z4-15"}, {73, 0, "Z5-1"},
               {102, 0, "Z5-30"}, {103, 0, "Z1-A"}, {103, 2, "Z1-A2"}, {112, 3, "Z5-J3"}, {113, 0, "Z1-S"},
               {115, 0, "Z3-S"},  {12, 0, ""},      {116, 0, ""}};
  for (const auto &c : cases) {
    // The buffer starts uninitialised, so a stage outside the range must still get its terminator.
    // The longest text here has five characters.
    char text[8];
    PortalLabelsText(c.stage, c.bonus, text);
    EXPECT_STREQ(text, c.text) << c.stage << " bonus " << c.bonus;
  }
}

class PortalLabels : public Ptbr {};

// Each entry is x, y, stage and bonus, with the position in blocks of 16 pixels. The stages take
// in both sides of the step from zone 4 to zone 5.
const std::vector<tqescene::Gate> kGates = {
    {2, 3, 13, 0}, {4, 3, 72, 0}, {6, 3, 73, 0}, {8, 3, 103, 2}, {10, 3, 113, 0}};

TEST_F(PortalLabels, GatesOfAPlantedStage) {
  tqescene::PutStage(cart, 30, kGates);
  tqescene::PutStage(cart, 31, {{5, 5, 115, 0}});
  ASSERT_NO_FATAL_FAILURE(Start({kPortals}));
  for (int stage : {30, 31}) {
    // No gates are shown on screen here, so what PortalLabelsFind returns comes from the planted
    // stage data. Going from five gates to one also shows that the first stage's gates do not
    // linger.
    tqescene::ShowGates(g_ram, ppu_, stage, {}, 0, 0);
    PortalLabel found[5];
    const int n = PortalLabelsFind(found);
    const std::vector<tqescene::Gate> want = stage == 30 ? kGates : std::vector<tqescene::Gate>{{5, 5, 115, 0}};
    // A fatal check, because the loop below indexes both lists by n.
    ASSERT_EQ(n, (int)want.size()) << stage;
    for (int k = 0; k < n; k++) {
      EXPECT_EQ(found[k].x, want[k].x);
      EXPECT_EQ(found[k].y, want[k].y);
      EXPECT_EQ(found[k].stage, want[k].stage);
      EXPECT_EQ(found[k].bonus, want[k].bonus);
    }
  }
  g_ram[0x102F] = 0;  // another stage loading
  PortalLabel found[5];
  EXPECT_EQ(PortalLabelsFind(found), 0);
}

TEST_F(PortalLabels, LabelsAreDrawnUnderShownGatesAndPutBack) {
  tqescene::PutStage(cart, 30, kGates);
  ASSERT_NO_FATAL_FAILURE(Start({kPortals}));
  tqescene::Blank(ppu_);
  ppu_->regs.tm = 0x13;
  ppu_->regs.tmw = 0x04;
  tqescene::ShowGates(g_ram, ppu_, 30, kGates, 0, 0);
  const PpuMemories before(ppu_);
  LineOne();
  EXPECT_EQ(ppu_->regs.tm & 4, 4);
  EXPECT_EQ(ppu_->regs.tmw & 4, 0);
  // Gate 0 at (32, 48): "Z1-1" is 23 wide, x0 = 21, top 59.
  EXPECT_EQ(Map(kBg3Map, 59 >> 3, 20 >> 3), 0x2000 | 256);
  EXPECT_NE(ppu_->vram[0x5000 + 8 * 256 + 3], 0);
  FinishFrame();
  EXPECT_TRUE(PpuMemories(ppu_) == before);
}

TEST_F(PortalLabels, EdgesAndFreeTiles) {
  tqescene::PutStage(cart, 30, {{1, 3, 13, 0}});
  tqescene::PutStage(cart, 31, {{5, 11, 13, 0}});
  ASSERT_NO_FATAL_FAILURE(Start({kPortals}));
  struct Case {
    const char *name;
    int stage, scroll_x, scroll_y;
    bool fill_map;
    int row, col;  // a map cell the label covers, or -1: nothing drawn
  } cases[] = {
      {"x0 would be 0", 30, 5, 0, false, -1, 0},
      {"x0 is 1", 30, 4, 0, false, (48 + 11) >> 3, 0},
      {"moved up to end at 223", 31, 0, -31, false, 213 >> 3, (80 - 11) >> 3},
      {"no 75 free tiles", 30, 0, 0, true, -1, 0},
  };
  for (const Case &c : cases) {
    tqescene::Blank(ppu_);
    if (c.fill_map)
      for (int i = 0; i < 0x400; i++) ppu_->vram[kBg3Map + i] = (uint16_t)(256 + (i % 256));
    const std::vector<tqescene::Gate> gates = c.stage == 30 ? std::vector<tqescene::Gate>{{1, 3, 13, 0}}
                                                            : std::vector<tqescene::Gate>{{5, 11, 13, 0}};
    tqescene::ShowGates(g_ram, ppu_, c.stage, gates, c.scroll_x, c.scroll_y);
    const PpuMemories before(ppu_);
    LineOne();
    if (c.row < 0) {
      EXPECT_TRUE(PpuMemories(ppu_) == before) << c.name;
    } else {
      EXPECT_EQ(Map(kBg3Map, c.row, c.col) & 0x3FF, 256) << c.name;
    }
    FinishFrame();
    EXPECT_TRUE(PpuMemories(ppu_) == before) << c.name;
  }
}

// ---- every fixture, the whole chain

TEST_F(Ptbr, EveryChangeIsGoneAfterLine224) {
  tqescene::PutStage(cart, 30, kGates);
  ASSERT_NO_FATAL_FAILURE(Start({kPtbr, kPortals}));
  // In the order hyper, coop, title, count: the boss-rush title layout is on and the co-op menu is
  // off.
  g_answers = {true, false, true, 0};
  const std::vector<std::pair<const char *, std::function<void(Ppu *)>>> scenes = {
      {"blank", tqescene::Blank},
      {"title", tqescene::TitleMenu},
      {"file", tqescene::FileMenu},
      {"rules", tqescene::BattleRules},
      {"battle", tqescene::InBattle},
      {"password", tqescene::PasswordScreen},
      {"banner 0", [](Ppu *p) { tqescene::SpriteBanner(p, 0); }},
      {"banner 1", [](Ppu *p) { tqescene::SpriteBanner(p, 1); }},
      {"defeat", tqescene::DefeatScreen},
      {"certificate", [](Ppu *p) { tqescene::Certificate(p, 0); }},
      {"stage select", [](Ppu *p) { tqescene::StageSelect(p, 5); }},
      {"gates",
       [](Ppu *p) {
         tqescene::Blank(p);
         tqescene::ShowGates(g_ram, p, 30, kGates, 0, 0);
       }},
  };
  for (const auto &[name, scene] : scenes) {
    tqescene::SetInPlay(g_ram, false);
    scene(ppu_);
    // Set after the scene so that the snapshot holds the flag and a rewrite that clears it has to
    // restore it.
    ppu_->render_flags = kPpuRenderFast;
    const PpuMemories before(ppu_);
    const uint32_t writes = ppu_->vram_writes;
    LineOne();
    EXPECT_EQ(PpuMemories(ppu_) == before, std::string(name) == "blank") << name << ": line 1 changes the screen";
    FinishFrame();
    EXPECT_TRUE(PpuMemories(ppu_) == before) << name;
    // A record left over would be played back over the next scene.
    EXPECT_EQ(PtbrUndoCount(), 0u) << name;
    if (std::string(name) != "blank") {
      // Putting the words back does not turn the write counter back, so it still tells that VRAM
      // was touched although its contents are equal.
      EXPECT_GT(ppu_->vram_writes, writes) << name;
    }
  }
}

}  // namespace
