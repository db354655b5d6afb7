// Overlay drawing on 32-bit images: glyphs and their character mapping,
// shapes clipped to their image, compositing with alpha, the panel fit and
// the nearest-neighbour blits. Every case draws into an image with guard
// words before and after it, which must stay untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/snes_overlay_draw.h"

namespace {

const uint32_t kInk = 0xFF3366CCu;
// Its four bytes all differ and it is not opaque, so a write that disturbs any one channel, alpha
// included, shows up.
const uint32_t kGround = 0x11223344u;
const uint32_t kGuard = 0xDEADBEEFu;
// Guard words on each side of an image. A stray write is caught only if it lands within 64 pixels
// of the image's start or end in memory.
const size_t kGuardWords = 64;

const uint8_t kGlyphA[8] = {0x0C, 0x1E, 0x33, 0x33, 0x3F, 0x33, 0x33, 0x00};
const uint8_t kGlyphQuestion[8] = {0x1E, 0x33, 0x30, 0x18, 0x0C, 0x00, 0x0C, 0x00};

// Bit 0 of a row is its leftmost column. Coordinates outside the 8 x 8 cell give false, so the
// expectations below can pass shifted positions without checking them first.
bool GlyphBit(const uint8_t *glyph, int x, int y) { return x >= 0 && y >= 0 && x < 8 && y < 8 && (glyph[y] >> x & 1); }

// A w x h image (stride w) on a ground colour, guarded on both sides.
struct Canvas {
  int w, h;
  std::vector<uint32_t> words;
  // Everything starts as guard words, then the body paints only the image part with the ground
  // colour.
  Canvas(int width, int height) : w(width), h(height), words(2 * kGuardWords + (size_t)width * height, kGuard) {
    std::fill(px(), px() + (size_t)w * h, kGround);
  }
  uint32_t *px() { return words.data() + kGuardWords; }
  // In bytes, as the blits take it, while the drawing calls for glyphs and shapes take a width in
  // pixels.
  int pitch() const { return w * 4; }
  bool guards_intact() const {
    // Walks in from both ends at once, covering the leading and the trailing guard in one loop.
    for (size_t i = 0; i < kGuardWords; i++)
      if (words[i] != kGuard || words[words.size() - 1 - i] != kGuard) return false;
    return true;
  }
};

// A panel whose every pixel is distinct and opaque.
std::vector<uint32_t> Panel(int w, int h) {
  std::vector<uint32_t> p((size_t)w * h);
  // The row goes in from bit 12 and the column below it, so pixels stay distinct up to 4,096
  // columns. A wrong sample therefore tells which panel pixel it came from.
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) p[(size_t)y * w + x] = 0xFF000000u | (uint32_t)y << 12 | (uint32_t)x;
  return p;
}

// The colour Panel puts at (x, y). The two formulas must stay the same, since the expectations use
// this one.
uint32_t PanelAt(int x, int y) { return 0xFF000000u | (uint32_t)y << 12 | (uint32_t)x; }

// One drawing and the image it must leave. The want function is asked about every pixel, so it
// also has to give the ground colour wherever nothing may be drawn.
struct Case {
  const char *name;
  int w, h;
  std::function<void(Canvas &)> draw;
  std::function<uint32_t(int x, int y)> want;  // every pixel of the image afterwards
};

uint32_t InkIf(bool set) { return set ? kInk : kGround; }

const std::vector<Case> &Cases() {
  static const std::vector<Case> cases = {
      {"glyph A", 8, 8, [](Canvas &c) { snes_ovl_draw_char(c.px(), 8, 8, 0, 0, 'A', kInk, 1); },
       [](int x, int y) { return InkIf(GlyphBit(kGlyphA, x, y)); }},
      {"a draws as A", 8, 8, [](Canvas &c) { snes_ovl_draw_char(c.px(), 8, 8, 0, 0, 'a', kInk, 1); },
       [](int x, int y) { return InkIf(GlyphBit(kGlyphA, x, y)); }},
      {"[ draws ?", 8, 8, [](Canvas &c) { snes_ovl_draw_char(c.px(), 8, 8, 0, 0, '[', kInk, 1); },
       [](int x, int y) { return InkIf(GlyphBit(kGlyphQuestion, x, y)); }},
      {"~ draws ?", 8, 8, [](Canvas &c) { snes_ovl_draw_char(c.px(), 8, 8, 0, 0, '~', kInk, 1); },
       [](int x, int y) { return InkIf(GlyphBit(kGlyphQuestion, x, y)); }},
      {"0x80 draws ?", 8, 8, [](Canvas &c) { snes_ovl_draw_char(c.px(), 8, 8, 0, 0, (char)0x80, kInk, 1); },
       [](int x, int y) { return InkIf(GlyphBit(kGlyphQuestion, x, y)); }},
      {"0xFF draws ?", 8, 8, [](Canvas &c) { snes_ovl_draw_char(c.px(), 8, 8, 0, 0, (char)0xFF, kInk, 1); },
       [](int x, int y) { return InkIf(GlyphBit(kGlyphQuestion, x, y)); }},
      {"glyph at scale 2 cut by the right and bottom edges", 12, 12,
       [](Canvas &c) { snes_ovl_draw_char(c.px(), 12, 12, 6, 6, 'A', kInk, 2); },
       [](int x, int y) { return InkIf(x >= 6 && y >= 6 && GlyphBit(kGlyphA, (x - 6) / 2, (y - 6) / 2)); }},
      {"text partly left of and above the image", 12, 8,
       [](Canvas &c) { snes_ovl_draw_text(c.px(), 12, 8, -8, -2, "?A", kInk, 1); },
       [](int x, int y) { return InkIf(GlyphBit(kGlyphA, x, y + 2)); }},
      {"text wholly outside, null text, scale 0", 8, 8,
       [](Canvas &c) {
         // Each call lies just past an edge or has nothing to draw: column 8 is the first beyond
         // the right edge, and a glyph at row -8 ends at row -1.
         snes_ovl_draw_text(c.px(), 8, 8, 8, 0, "AAAA", kInk, 1);
         snes_ovl_draw_text(c.px(), 8, 8, 0, -8, "A", kInk, 1);
         snes_ovl_draw_text(c.px(), 8, 8, 0, 0, nullptr, kInk, 1);
         snes_ovl_draw_char(c.px(), 8, 8, 0, 0, 'A', kInk, 0);
       },
       [](int, int) { return kGround; }},
      {"rectangle partly outside", 8, 8, [](Canvas &c) { snes_ovl_fill_rect(c.px(), 8, 8, -3, -2, 6, 5, kInk); },
       [](int x, int y) { return InkIf(x < 3 && y < 3); }},
      {"rectangles wholly outside or empty", 8, 8,
       [](Canvas &c) {
         snes_ovl_fill_rect(c.px(), 8, 8, 8, 0, 4, 4, kInk);
         snes_ovl_fill_rect(c.px(), 8, 8, -10, -10, 5, 5, kInk);
         snes_ovl_fill_rect(c.px(), 8, 8, 0, 8, 8, 8, kInk);
         // A width of 0 draws nothing, even though the position is inside the image.
         snes_ovl_fill_rect(c.px(), 8, 8, 2, 2, 0, 3, kInk);
         snes_ovl_stroke_rect(c.px(), 8, 8, 9, 9, 4, 4, kInk);
       },
       [](int, int) { return kGround; }},
      {"outline partly outside", 8, 8, [](Canvas &c) { snes_ovl_stroke_rect(c.px(), 8, 8, -1, -1, 5, 5, kInk); },
       [](int x, int y) { return InkIf((y == 3 && x <= 3) || (x == 3 && y <= 3)); }},
      {"outline whole", 8, 8, [](Canvas &c) { snes_ovl_stroke_rect(c.px(), 8, 8, 1, 2, 4, 3, kInk); },
       [](int x, int y) {
         // Columns 1 to 4 and rows 2 to 4: the width and height count the outline itself, so the
         // far edges are at 1 + 4 - 1 and 2 + 3 - 1.
         return InkIf(x >= 1 && x <= 4 && y >= 2 && y <= 4 && (x == 1 || x == 4 || y == 2 || y == 4));
       }},
      {"disc of radius 0 is one pixel", 8, 8, [](Canvas &c) { snes_ovl_fill_disc(c.px(), 8, 8, 4, 3, 0, kInk); },
       [](int x, int y) { return InkIf(x == 4 && y == 3); }},
      {"disc of radius 9 cut by the corner", 12, 12,
       [](Canvas &c) { snes_ovl_fill_disc(c.px(), 12, 12, 0, 0, 9, kInk); },
       [](int x, int y) { return InkIf(x * x + y * y <= 81); }},
      {"disc of radius 9 whole: 19 x 19, one pixel wide at the top", 21, 21,
       [](Canvas &c) {
         snes_ovl_fill_disc(c.px(), 21, 21, 10, 10, 9, kInk);
         // The leftmost column of this disc would be 30 - 9 = 21, one past the last column. The
         // next call has a negative radius and draws nothing, whereas radius 0 draws one pixel.
         snes_ovl_fill_disc(c.px(), 21, 21, 30, 30, 9, kInk);
         snes_ovl_fill_disc(c.px(), 21, 21, 5, 5, -1, kInk);
       },
       [](int x, int y) { return InkIf((x - 10) * (x - 10) + (y - 10) * (y - 10) <= 81); }},
      {"button: ring, dark face, glyph", 19, 19,
       [](Canvas &c) { snes_ovl_draw_button(c.px(), 19, 19, 0, 0, 'A', kInk); },
       [](int x, int y) {
         // Squared distance from the centre (9, 9). The tests run from the top layer down: the
         // glyph, whose cell starts at (5, 5), then the face of radius 8, then the ring out to
         // radius 9.
         int d = (x - 9) * (x - 9) + (y - 9) * (y - 9);
         if (GlyphBit(kGlyphA, x - 5, y - 5)) return kInk;
         if (d <= 64) return 0xFF171B25u;
         return InkIf(d <= 81);
       }},
      {"blend: alpha 128, red 255 over red 0 gives red 128, opaque", 3, 1,
       [](Canvas &c) {
         // Three frame pixels for three panel alphas. Alpha 128 blends to (255 * 128 + 0 * 127) /
         // 255 = 128 and makes the pixel opaque, alpha 0 leaves the frame pixel alone down to its
         // own alpha, and alpha 255 replaces it.
         c.px()[0] = 0x00000000u;
         c.px()[1] = 0x7F102030u;
         c.px()[2] = 0x00445566u;
         const uint32_t panel[3] = {0x80FF0000u, 0x00FFFFFFu, 0xFF0A0B0Cu};
         snes_ovl_blit_panel_rect(c.px(), c.pitch(), 3, 1, panel, 3, 1, 0, 0, 3, 1);
       },
       [](int x, int) { return x == 0   ? 0xFF800000u
                               : x == 1 ? 0x7F102030u
                                        : 0xFF0A0B0Cu; }},
      {"blend of every channel", 1, 1,
       [](Canvas &c) {
         c.px()[0] = 0xFF204060u;
         // Alpha 0x40 is 64, leaving 191 for the frame. Division truncates: red 22432 / 255 = 87,
         // green 20416 / 255 = 80, blue 18336 / 255 = 71.
         const uint32_t panel = 0x40FF8000u;
         snes_ovl_blit_panel_rect(c.px(), c.pitch(), 1, 1, &panel, 1, 1, 0, 0, 1, 1);
       },
       [](int, int) {
         // (p * 64 + f * 191) / 255 per channel.
         return 0xFF000000u | ((255 * 64 + 0x20 * 191) / 255) << 16 | ((0x80 * 64 + 0x40 * 191) / 255) << 8 |
                ((0 * 64 + 0x60 * 191) / 255);
       }},
      {"512 x 448 panel fits a 1024 x 448 frame at x 256, width 512", 1024, 448,
       [](Canvas &c) {
         // The height limits the scale to 1, so the panel keeps its 512 columns and (1024 - 512) /
         // 2 = 256 are left free on either side.
         std::vector<uint32_t> p = Panel(512, 448);
         snes_ovl_blit_panel(c.px(), c.pitch(), 1024, 448, p.data(), 512, 448);
       },
       [](int x, int y) { return x >= 256 && x < 768 ? PanelAt(x - 256, y) : kGround; }},
      {"512 x 448 panel into a 512 x 448 frame is a 1:1 copy", 512, 448,
       [](Canvas &c) {
         std::vector<uint32_t> p = Panel(512, 448);
         snes_ovl_blit_panel(c.px(), c.pitch(), 512, 448, p.data(), 512, 448);
       },
       [](int x, int y) { return PanelAt(x, y); }},
      {"512 x 448 panel into a 256 x 448 frame: half size, centred", 256, 448,
       [](Canvas &c) {
         // Here the width limits the scale to 1/2. The panel becomes 256 x 224 with its top at
         // (448 - 224) / 2 = 112, and each frame pixel takes every second column and row.
         std::vector<uint32_t> p = Panel(512, 448);
         snes_ovl_blit_panel(c.px(), c.pitch(), 256, 448, p.data(), 512, 448);
       },
       [](int x, int y) { return y >= 112 && y < 336 ? PanelAt(2 * x, 2 * (y - 112)) : kGround; }},
      {"panel rectangle partly above and left of the frame", 4, 4,
       [](Canvas &c) {
         // Each panel pixel covers 2 x 2 frame pixels, and the first two rows and columns fall
         // outside. What remains is panel pixel (1, 1): clipping must skip samples, not start
         // again from (0, 0).
         std::vector<uint32_t> p = Panel(2, 2);
         snes_ovl_blit_panel_rect(c.px(), c.pitch(), 4, 4, p.data(), 2, 2, -2, -2, 4, 4);
       },
       [](int x, int y) { return x < 2 && y < 2 ? PanelAt((x + 2) / 2, (y + 2) / 2) : kGround; }},
      {"panel rectangle partly right of and below the frame", 4, 4,
       [](Canvas &c) {
         // Only frame pixel (3, 3) is covered, and it takes the panel's first pixel.
         std::vector<uint32_t> p = Panel(2, 2);
         snes_ovl_blit_panel_rect(c.px(), c.pitch(), 4, 4, p.data(), 2, 2, 3, 3, 4, 4);
       },
       [](int x, int y) { return x == 3 && y == 3 ? PanelAt(0, 0) : kGround; }},
      {"null panel, zero-sized rectangle or panel, wholly outside", 4, 4,
       [](Canvas &c) {
         std::vector<uint32_t> p = Panel(2, 2);
         snes_ovl_blit_panel_rect(c.px(), c.pitch(), 4, 4, nullptr, 2, 2, 0, 0, 4, 4);
         snes_ovl_blit_panel_rect(c.px(), c.pitch(), 4, 4, p.data(), 2, 2, 0, 0, 0, 4);
         // A panel with no columns has nothing to sample, so the frame must stay as it was. The
         // last call checks the same for the centred fit, with no rows.
         snes_ovl_blit_panel_rect(c.px(), c.pitch(), 4, 4, p.data(), 0, 2, 0, 0, 4, 4);
         snes_ovl_blit_panel_rect(c.px(), c.pitch(), 4, 4, p.data(), 2, 2, 4, 0, 4, 4);
         snes_ovl_blit_panel_rect(c.px(), c.pitch(), 4, 4, p.data(), 2, 2, -4, -4, 4, 4);
         snes_ovl_blit_panel(c.px(), c.pitch(), 4, 4, p.data(), 2, 0);
       },
       [](int, int) { return kGround; }},
      {"upscale 3 x 2 to 6 x 4 (nearest)", 6, 4,
       [](Canvas &c) {
         std::vector<uint32_t> p = Panel(3, 2);
         // The source pitch is 3 * 4 = 12 bytes. The two calls after this one, with a null source
         // and a zero pitch, must leave the finished picture untouched.
         snes_ovl_upscale_frame(c.px(), c.pitch(), 6, 4, p.data(), 12, 3, 2);
         snes_ovl_upscale_frame(c.px(), c.pitch(), 6, 4, nullptr, 12, 3, 2);
         snes_ovl_upscale_frame(c.px(), c.pitch(), 6, 4, p.data(), 0, 3, 2);
       },
       [](int x, int y) { return PanelAt(x / 2, y / 2); }},
  };
  return cases;
}

TEST(Overlay, PrimitivesAndBlits) {
  for (const Case &k : Cases()) {
    SCOPED_TRACE(k.name);
    // A fresh canvas for each case, so no case can pass on pixels drawn by another.
    Canvas c(k.w, k.h);
    k.draw(c);
    EXPECT_TRUE(c.guards_intact()) << "a write outside the image";
    // Counts the wrong pixels and remembers the first, so a broken case gives one message with a
    // position to start from.
    int wrong = 0, first = -1;
    for (int y = 0; y < k.h; y++)
      for (int x = 0; x < k.w; x++)
        if (c.px()[(size_t)y * k.w + x] != k.want(x, y)) {
          if (first < 0) first = y * k.w + x;
          wrong++;
        }
    EXPECT_EQ(wrong, 0) << "first wrong pixel at (" << (first < 0 ? 0 : first % k.w) << ", "
                        << (first < 0 ? 0 : first / k.w) << ")";
  }
}

// Guard columns left and right of every row of a frame with a wider pitch.
TEST(Overlay, BlitsKeepToTheirRowsInAFrameWithAWiderPitch) {
  // Each row is two guard words, six frame pixels and two guard words. The image guards of Canvas
  // could not show a write running from one row into the margin of the next.
  const int w = 6, h = 4, stride = 10;
  std::vector<uint32_t> frame((size_t)stride * h, kGuard);
  for (int y = 0; y < h; y++)
    for (int x = 2; x < 2 + w; x++) frame[(size_t)y * stride + x] = kGround;
  uint32_t *origin = frame.data() + 2;
  std::vector<uint32_t> p = Panel(3, 2);
  // Reaches past the frame on all four sides: columns -3 to 8 against 0 to 5, rows -1 to 4 against
  // 0 to 3.
  snes_ovl_blit_panel_rect(origin, stride * 4, w, h, p.data(), 3, 2, -3, -1, 12, 6);
  // Overwrites the whole frame, so the colours checked below are the upscaler's. The panel blit
  // before it is judged only by the guard columns.
  snes_ovl_upscale_frame(origin, stride * 4, w, h, p.data(), 12, 3, 2);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < stride; x++) {
      bool inside = x >= 2 && x < 2 + w;
      uint32_t got = frame[(size_t)y * stride + x];
      if (inside)
        EXPECT_EQ(got, PanelAt((x - 2) / 2, y / 2)) << x << "," << y;
      else
        EXPECT_EQ(got, kGuard) << x << "," << y;
    }
}

}  // namespace
