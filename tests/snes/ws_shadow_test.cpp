// Widescreen tile shadow: where tilemap writes and frame windows land in the
// world, the margin answers, the write protection, the retained-history
// columns, and a scrolling test ROM whose left margin the shadow keeps after
// the tilemap columns behind it were overwritten.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/cpu_state.h"
#include "snes/ppu.h"
#include "snes/ppu_widescreen.h"
#include "snes/ws_shadow.h"
#include "widescreen_rom.h"

namespace {

// The shadow is process-wide: each test starts and ends with a reset shadow
// whose settings are the defaults. A world, once made, stays, so folding
// without a world is checked on BG2, whose world these tests never make.
void FreshShadow() {
  WsShadowReset();
  for (int layer = 0; layer < 2; layer++) {
    WsShadowSetRetainHistory(layer, 0);
    WsShadowSetCaptureCols(layer, 0);
    WsShadowSetWestKeep(layer, 0);
    WsShadowSetEastKeep(layer, 0);
    WsShadowSetRejectEastEcho(layer, 0);
    WsShadowSetRespectGameWrites(layer, 0);
    WsShadowSetBlankTile(layer, 0x10000);
  }
}

// Word address of tilemap entry (column 0-63, row 0-31) of a map at base.
uint16_t MapWord(uint16_t base, int col, int row) {
  return (uint16_t)(base + row * 32 + (col & 31) + ((col & 32) ? 0x400 : 0));
}

// A picture unit whose BG1 and BG2 tilemaps lie at $4000 (mode 1, 8 x 8
// tiles), and a shadow tracking BG1.
struct Shadow {
  Ppu *p = ppu_init();
  Shadow(uint8_t bgsc = 0x40) {
    ppu_reset(p);
    p->regs.bgmode = 1;
    p->regs.bgsc[0] = p->regs.bgsc[1] = bgsc;
    FreshShadow();
  }
  ~Shadow() {
    FreshShadow();
    ppu_free(p);
  }
  // One frame of game code: the world of BG1 (scroll y when given), then
  // the update.
  void Frame(int world_x, int world_y, int scroll_y = -1) {
    WsShadowSetWorld(0, world_x, world_y);
    if (scroll_y >= 0) WsShadowSetScroll(0, world_x, scroll_y);
    WsShadowFrame(p);
  }
  uint16_t &Map(int col, int row) { return p->vram[MapWord(0x4000, col, row)]; }
  // In retained-history mode with the given west keep, tiles forced west of
  // world column 100 survive the next frame in the kept columns only.
  void ExpectWestKept(int keep, int kept) {
    WsShadowSetRetainHistory(0, 1);
    WsShadowSetWestKeep(0, keep);
    Frame(800, 0);
    WsShadowForceWestViewportTile(0, 100 - kept, 5, 0x77);
    WsShadowForceWestViewportTile(0, 100 - kept - 1, 5, 0x77);
    Frame(800, 0);
    EXPECT_EQ(Known(100 - kept, 5), 0x77);
    EXPECT_EQ(Known(100 - kept - 1, 5), 0xffff);
  }
  uint16_t Known(int x, int y) {
    uint16_t e = 0xffff;
    return WsShadowLookupWorldTile(0, x, y, &e) ? e : 0xffff;
  }
};

struct ShadowCase {
  const char *name;
  std::function<void(Shadow &)> run;
};

TEST(WsShadow, WorldAnswersAndProtection) {
  const ShadowCase cases[] = {
      {"a margin tile 40 columns right of the leftmost tile in a row of period 8 returns column h",
       [](Shadow &s) {
         s.p->regs.bgsc[1] = 0x41;  // two screens
         const int h = 20, row = 3;
         for (int c = 0; c < 64; c++) {
           int l = (c - h) & 63;
           s.Map(c, row) = (uint16_t)(l < 32 ? 0x100 + (l & 7) : 0x300 + c);
         }
         WsShadowSetPeriodicFold(1);
         WsShadowFrame(s.p);
         EXPECT_EQ(WsShadowLayerActive(1), 1) << "folding alone, without a world";
         uint16_t adr = MapWord(0x4000, h + 40, row), own = s.p->vram[adr];
         ASSERT_NE(own, 0x100);
         EXPECT_EQ(WsShadowTile(1, -8, row * 8, h, adr, own), 0x100);
         EXPECT_EQ(WsShadowTile(1, 8, row * 8, h, adr, own), own) << "inside the picture";
       }},
      {"the frame's window lands at the world position and answers the margins later",
       [](Shadow &s) {
         for (int c = 0; c < 32; c++)
           for (int r = 0; r < 32; r++) s.Map(c, r) = (uint16_t)(c * 32 + r + 1);
         s.Frame(800, 16);  // world tile (100, 2), read from tilemap column 4, row 2
         EXPECT_EQ(s.Known(100, 2), s.Map(4, 2));
         EXPECT_EQ(s.Known(131, 30), s.Map(3, 30));
         EXPECT_EQ(s.Known(99, 2), 0xffff);
         s.Frame(808, 16);
         // Layer line 16 + 5 is world row 21, tile row 2.
         EXPECT_EQ(WsShadowTile(0, -8, 21, 101, 0, 0xbeef), s.Map(4, 2)) << "world column 100";
         EXPECT_EQ(WsShadowTile(0, -16, 21, 101, 0, 0xbeef), 0xbeef) << "world column 99 was never seen";
       }},
      {"west keep 0 keeps 12 columns", [](Shadow &s) { s.ExpectWestKept(0, 12); }},
      {"west keep 40 keeps 32 columns", [](Shadow &s) { s.ExpectWestKept(40, 32); }},
      {"retained-history filling never propagates entries 0x0000, 0x0200 and 0x0DAE",
       [](Shadow &s) {
         // Window column 0 (tilemap column 4): blank entries but for rows
         // 10-12, which match the western column, and rows 20-21.
         static const uint16_t kBlank[3] = {0x0000, 0x0200, 0x0dae};
         for (int r = 0; r < 32; r++) s.Map(4, r) = kBlank[r % 3];
         for (int r : {10, 11, 12}) s.Map(4, r) = 0x11;
         for (int r : {20, 21}) s.Map(4, r) = 0x22;
         WsShadowSetRetainHistory(0, 1);
         s.Frame(800, 0);
         for (int r : {10, 11, 12}) WsShadowForceWestViewportTile(0, 99, r, 0x33);
         s.Frame(800, 0);
         for (int r = 0; r < 29; r++) {
           if (r >= 10 && r <= 12) continue;
           uint16_t e = 0;
           int cell = WsShadowDebugCell(0, 99, r, &e);
           if (r == 20 || r == 21) {
             EXPECT_EQ(cell, 2) << "row " << r;
             EXPECT_EQ(e, 0x22) << "row " << r;
           } else {
             EXPECT_EQ(cell, 0) << "row " << r;
           }
         }
       }},
      {"a scene moving up a row takes the kept western columns along",
       [](Shadow &s) {
         for (int c = 0; c < 32; c++) s.Map(c, 20) = 0x44;  // the deck
         WsShadowSetRetainHistory(0, 1);
         s.Frame(800, 0, 0);
         for (int r : {10, 11, 12}) WsShadowForceWestViewportTile(0, 99, r, 0x33);
         s.Frame(800, 0, 8);  // one tile row further down
         for (int r : {9, 10, 11}) EXPECT_EQ(s.Known(99, r), 0x33) << "row " << r;
         EXPECT_EQ(WsShadowDebugCell(0, 99, 12, nullptr), 0);
       }},
  };
  for (const ShadowCase &c : cases) {
    SCOPED_TRACE(c.name);
    Shadow s;
    c.run(s);
  }
}

// A game write protects its entry from forced tiles for the given number of
// frames, counted with the whole frame number.
TEST(WsShadow, ForcedTilesRespectGameWrites) {
  struct Case {
    const char *name;
    uint32_t write_frame, force_frame;
    bool accepted;
  };
  const Case cases[] = {
      {"right after the write", 1000, 1000, false},
      {"10 frames later", 1000, 1010, false},
      {"11 frames later", 1000, 1011, true},
      {"on a frame that is a multiple of 256", 512, 515, false},
      {"256 frames later", 1000, 1256, true},
  };
  uint32_t saved = snes_frame_counter;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Shadow s;
    WsShadowSetRespectGameWrites(0, 10);
    s.Frame(0, 0);
    snes_frame_counter = c.write_frame;
    WsShadowOnVramWrite(MapWord(0x4000, 5, 2), 0x1111);
    ASSERT_EQ(s.Known(5, 2), 0x1111);
    snes_frame_counter = c.force_frame;
    WsShadowForceTile(0, 5, 2, 0x2222);
    EXPECT_EQ(s.Known(5, 2), c.accepted ? 0x2222 : 0x1111);
  }
  snes_frame_counter = saved;
}

// On a two-screen map a write to the half that is not under the world's
// current screen lands on the next screen in the direction of travel; the
// half under it lands on the current screen. So a write at d = 0x400 lands
// one screen right of the current screen only while that screen's index is
// even.
TEST(WsShadow, TilemapWritesLandByScreenParity) {
  struct Case {
    const char *name;
    int from_x, world_x;  // the world moves from one to the other
    int half;             // 0: tilemap columns 0-31, 1: 32-63
    int column;           // world column of tilemap column 7 of that half
  };
  const Case cases[] = {
      {"even screen 2, moving right, second half: screen 3", 512, 520, 1, 3 * 32 + 7},
      {"odd screen 3, moving right, second half: screen 3 itself", 768, 776, 1, 3 * 32 + 7},
      {"even screen 2, moving left, second half: screen 1", 600, 520, 1, 1 * 32 + 7},
      {"odd screen 3, moving right, first half: screen 4", 768, 776, 0, 4 * 32 + 7},
      {"even screen 2, moving right, first half: screen 2 itself", 512, 520, 0, 2 * 32 + 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Shadow s(0x41);
    s.Frame(c.from_x, 40);
    s.Frame(c.world_x, 40);
    // Via the VRAM data port, on tilemap row 3: world row 5 + ((3 - 5) & 31).
    ppu_write(s.p, 0x15, 0x80);
    uint16_t adr = MapWord(0x4000, 7 + 32 * c.half, 3);
    ppu_write(s.p, 0x16, (uint8_t)adr);
    ppu_write(s.p, 0x17, (uint8_t)(adr >> 8));
    ppu_write(s.p, 0x18, 0x34);
    ppu_write(s.p, 0x19, 0x12);
    EXPECT_EQ(s.Known(c.column, 35), 0x1234);
  }
}

// Folding alone: a tilemap row that repeats with period 8 over the 32
// columns from the picture's leftmost tile continues that way into both
// margins, whatever the tilemap holds there.
TEST(WsShadow, FoldedRowsContinueIntoTheMargins) {
  Shadow s(0x41);  // BG2, 64 columns
  Ppu *p = s.p;
  p->regs.inidisp = 0x0f;
  p->regs.tm = 0x02;
  p->regs.bg12nba = 0x10;  // characters at $1000
  p->regs.hofs[1] = 43;    // leftmost tile 5
  for (int t = 1; t <= 9; t++) {  // tile t: colour t everywhere
    for (int y = 0; y < 8; y++) {
      p->vram[0x1000 + t * 16 + y] = (uint16_t)((t & 1 ? 0x00ff : 0) | (t & 2 ? 0xff00 : 0));
      p->vram[0x1000 + t * 16 + 8 + y] = (uint16_t)((t & 4 ? 0x00ff : 0) | (t & 8 ? 0xff00 : 0));
    }
    p->cgram[t] = (uint16_t)(t * 3);
  }
  auto periodic = [](int col) { return ((col - 5) & 7) + 1; };
  for (int c = 0; c < 64; c++)  // tile 9 outside the picture's columns 5-37
    for (int r = 0; r < 32; r++) s.Map(c, r) = (uint16_t)(c >= 5 && c <= 37 ? periodic(c) : 9);
  std::vector<uint32_t> px(384 * 224);
  PpuBeginDrawing(p, px.data(), 384 * 4, kPpuRenderFast);
  PpuSetExtraSpace(p, 64);
  WsShadowSetPeriodicFold(1);
  WsShadowFrame(p);
  for (int line = 0; line <= 224; line++) ppu_runLine(p, line);
  auto colour = [](int t) { return (uint32_t)((t * 3) << 3 | (t * 3) >> 2) << 16; };
  for (int x = -64; x < 320; x++)
    ASSERT_EQ(px[(size_t)99 * 384 + 64 + x], colour(periodic((x + 43) >> 3))) << "x " << x;
}

// The test ROM scrolls right 8 pixels a frame and writes each new column
// into the tilemap column that just left the picture. With the shadow
// tracking BG1, the left margin keeps showing the old world column there.
TEST(WsShadow, LeftMarginKeepsOverwrittenColumns) {
  using namespace widescreen_rom;
  constexpr uint32_t kRight = 1u << 7;  // pad 1 Right in the packed input word
  for (bool shadow : {true, false}) {
    SCOPED_TRACE(shadow ? "with the shadow" : "without the shadow");
    FreshShadow();
    ASSERT_TRUE(Boot());
    harness::SetDrawing(64, [shadow](Ppu *p) {
      if (!shadow) return;
      WsShadowSetWorld(0, Hofs(), 0);
      WsShadowFrame(p);
    });
    harness::RunFrames(1);
    // Scroll to world columns 33 and 36 at the left edge; the left margin
    // starts 8 columns further left, whose tilemap column now holds the
    // world column 64 columns further right.
    for (int column : {33, 36}) {
      harness::RunUntil([&] { return Hofs() == 8 * column; }, 100, kRight);
      harness::RunFrames(1);
      ASSERT_EQ(Hofs(), 8 * column);
      int old_column = column - 8, new_column = column + 56;
      ASSERT_EQ(harness::VramWord(MapWord(0x1000, old_column, 0)), (uint16_t)(((new_column >> 3) & 7) |
                                                                               (new_column & 7) << 10 | 0x4000));
      for (int line : {1, 120, 224})
        for (int k = 0; k < 8; k++)
          ASSERT_EQ(At(line, -64 + k), ColumnPixel(shadow ? old_column : new_column, k))
              << "column " << column << " line " << line << " pixel " << k;
      // The rest of the margin and the picture continue the world.
      for (int x = -56; x < 320; x++) ASSERT_EQ(At(100, x), ColumnPixel((8 * column + x) >> 3, x & 7)) << "x " << x;
    }
  }
  FreshShadow();
}

}  // namespace
