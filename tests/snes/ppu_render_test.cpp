// Picture unit: the line renderers. Edge cases of the line renderer and the
// sprite stage, and the fast renderer against the per-pixel renderer on a
// table of fixture scenes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "snes/ppu.h"

namespace {

constexpr uint32_t kFast = kPpuRenderFast;
// The per-pixel renderer is chosen by the absence of the fast flag, so either constant can be
// combined with other render flags.
constexpr uint32_t kPerPixel = 0;

// Widens each 5-bit channel to 8 bits by repeating its top bits: 31 becomes 255, 16 becomes 132
// and 0 stays 0. The result is laid out as 0x00RRGGBB.
uint32_t Rgb(int r, int g, int b) {
  auto l = [](int c) { return (uint32_t)(c << 3 | c >> 2); };
  return l(r) << 16 | l(g) << 8 | l(b);
}
// Red sits in the low five bits, as in CGRAM. The channels are not masked, so each must lie in
// 0-31.
uint16_t Bgr(int r, int g, int b) { return (uint16_t)(r | g << 5 | b << 10); }

// Writes tile `tile` of a layout with bpp bits per pixel at word `base`;
// pix(x, y) gives each pixel's colour index.
void PutTile(Ppu *p, uint32_t base, int bpp, int tile, const std::function<int(int, int)> &pix) {
  // Each word holds two bit planes, the even one in the low byte, and the leftmost pixel is bit 7.
  // Planes 0-1 fill words 0-7 of the tile and planes 2-3 fill words 8-15. A 4-bit pixel of value 5
  // at x = 0 sets 0x80 in w[0] and in w[1]. bpp must be even and at most 8.
  for (int y = 0; y < 8; y++) {
    uint16_t w[4] = {};
    for (int x = 0; x < 8; x++) {
      int v = pix(x, y);
      for (int plane = 0; plane < bpp; plane++)
        if ((v >> plane) & 1) w[plane / 2] |= (uint16_t)((0x80 >> x) << (8 * (plane & 1)));
    }
    for (int k = 0; k < bpp / 2; k++) p->vram[(base + tile * bpp * 4 + y + 8 * k) & 0x7fff] = w[k];
  }
}
void SolidTile(Ppu *p, uint32_t base, int bpp, int tile, int v) {
  PutTile(p, base, bpp, tile, [v](int, int) { return v; });
}
// Fills a 32x32 tilemap at word `map` with one entry.
void FillMap(Ppu *p, uint32_t map, uint16_t entry) {
  for (int i = 0; i < 1024; i++) p->vram[(map + i) & 0x7fff] = entry;
}
void SetSprite(Ppu *p, int i, int x9, int y, uint16_t attr, bool large) {
  // The high table holds two bits per sprite, X bit 8 and the size, four sprites to a byte. The
  // old pair is cleared first, so a sprite can be set again. For sprite 5 at X 300, the low byte
  // is 0x2c and X bit 8 goes to bit 2 of high_oam[1].
  p->oam[2 * i] = (uint16_t)((x9 & 0xff) | (y & 0xff) << 8);
  p->oam[2 * i + 1] = attr;
  int sh = (i & 3) * 2;
  p->high_oam[i >> 2] = (uint8_t)((p->high_oam[i >> 2] & ~(3 << sh)) | (((x9 >> 8) & 1) | (large ? 2 : 0)) << sh);
}
// Sprite attribute word: tile, palette, priority, flips.
uint16_t Attr(int tile, int pal, int prio, bool hflip = false, bool vflip = false) {
  return (uint16_t)(tile | pal << 9 | prio << 12 | (hflip ? 0x4000 : 0) | (vflip ? 0x8000 : 0));
}

// A picture unit with every sprite parked below the picture and full brightness.
struct Scene {
  Ppu *p = ppu_init();
  Scene() {
    ppu_reset(p);
    for (int i = 0; i < 128; i++) SetSprite(p, i, 0, 240, 0, false);
    p->regs.inidisp = 0x0f;
  }
  ~Scene() { ppu_free(p); }
  // Both margins get the same width. Render takes its row width from extra_space, so the three
  // fields have to agree.
  void Margins(int extra) { p->extra_space = p->extra_left = p->extra_right = (uint16_t)extra; }
};

typedef std::function<void(Ppu *, int)> PerLine;

struct Frame {
  int width = 256;
  int extra = 0;
  std::vector<uint32_t> px;
  // Pixel of console x on a line (1-224).
  uint32_t At(int line, int x) const { return px[(size_t)(line - 1) * width + extra + x]; }
};

// Renders lines 0-224 of a copy of the scene; the copy's flags end in `flags_out`.
Frame Render(const Ppu *src, uint32_t flags, const PerLine &per_line = nullptr, Ppu *state_out = nullptr) {
  // Works on a byte copy, so register changes made by per_line never reach the source scene and
  // the same scene can be rendered once with each renderer.
  Ppu *p = ppu_init();
  memcpy(p, src, sizeof(Ppu));
  Frame f;
  f.extra = p->extra_space;
  f.width = 256 + 2 * f.extra;
  // The fill value has a non-zero top byte, so a pixel the renderer fails to write stands out from
  // a drawn 0x00RRGGBB one.
  f.px.assign((size_t)f.width * 224, 0xdeadbeef);
  PpuBeginDrawing(p, f.px.data(), (uint32_t)f.width * 4, flags);
  for (int line = 0; line <= 224; line++) {
    if (per_line) per_line(p, line);
    ppu_runLine(p, line);
  }
  if (state_out) memcpy(state_out, p, sizeof(Ppu));
  ppu_free(p);
  return f;
}

// ---------------------------------------------------------------------------
// Edge cases
// ---------------------------------------------------------------------------

struct EdgeCase {
  const char *name;
  std::function<void(Scene &)> setup;
  // Receives the finished frame and the state of the unit after its last line.
  std::function<void(const Frame &, const Ppu *)> check;
  uint32_t flags = 0;  // render flags besides the renderer choice
  PerLine per_line = nullptr;
  // Set for features the fast renderer leaves out; the case loop then skips the fast pass.
  bool per_pixel_only = false;
};

// Points where the fast renderer follows the hardware, so that both renderers
// draw the same rows:
//   mode-0 BG4 pixels carry layer code 3 (colour math through CGADSUB bit 3)
//     and sit one depth below BG3;
//   modes 2 and 3 interleave sprites and layers in the hardware order
//     (S3 1H S2 2H S1 1L S0 2L), not in the mode-1 order;
//   vertical mosaic counts lines from the frame's first line (or from line 0
//     after a MOSAIC write), mosaic blocks keep their grid where a window
//     span starts inside a block, a MOSAIC size change takes effect on the
//     next line, and modes 2 and 3 apply mosaic;
//   offset-per-tile reads BG3's map at (BG3HOFS + 8 (column - 1), BG3VOFS),
//     horizontal entries on that row and vertical entries on the next, and a
//     vertical entry replaces the scroll without adding 1.
// Where the fast renderer leaves a feature out, the rows differ; those scenes
// are marked in kScenes below.

// Sprite 0 (red) at x 40-47, sprite 1 (green) at 48-55, and a blue extra
// object over x 36-59 that sorts with sprite 0 at sub-order 1.
const uint16_t kBlueRow[24] = {
    0xfc00, 0xfc00, 0xfc00, 0xfc00, 0xfc00, 0xfc00, 0xfc00, 0xfc00, 0xfc00, 0xfc00, 0xfc00, 0xfc00,
    0xfc00, 0xfc00, 0xfc00, 0xfc00, 0xfc00, 0xfc00, 0xfc00, 0xfc00, 0xfc00, 0xfc00, 0xfc00, 0xfc00,
};
const PpuExtraObject kExtraObject = {36, 50, 24, 1, 24, 3, 0, 0, {}, 1, kBlueRow};

// 40 sprites of one opaque column each at x = 6 i on lines 51-58.
void FortySprites(Scene &s) {
  s.p->regs.tm = 0x10;
  s.p->cgram[0x81] = 0x7fff;
  // Sprites 6 pixels apart overlap only in transparent columns, so the white pixels on a line
  // count the sprites drawn there.
  PutTile(s.p, 0, 4, 1, [](int x, int) { return x == 0 ? 1 : 0; });
  for (int i = 0; i < 40; i++) SetSprite(s.p, i, 6 * i, 50, Attr(1, 0, 0), false);
}
int CountWhite(const Frame &f, int line) {
  int n = 0;
  for (int x = 0; x < 256; x++) n += f.At(line, x) == 0xffffff;
  return n;
}

// Five 64-pixel sprites: 1-4 side by side in palette 0, sprite 0 at x = 96 in
// palette 1 (drawn last, in front).
void FiveLargeSprites(Scene &s) {
  s.p->regs.tm = 0x10;
  s.p->regs.obsel = 2 << 5;  // 8 and 64
  s.p->cgram[0x81] = Bgr(31, 0, 0);
  s.p->cgram[0x91] = Bgr(0, 31, 0);
  // A 64-pixel sprite spans eight tile columns and rows, so the whole first name table is made
  // solid to leave no holes.
  for (int t = 0; t < 256; t++) SolidTile(s.p, 0, 4, t, 1);
  // These four cover x 0-255 and need 32 tiles on a line; sprite 0 adds 8 more, which exceeds the
  // hardware's 34.
  for (int i = 1; i <= 4; i++) SetSprite(s.p, i, 64 * (i - 1), 20, Attr(0, 0, 0), true);
  SetSprite(s.p, 0, 96, 20, Attr(0, 1, 0), true);
}

// Sprites 4 (red) and 5 (green) on top of each other.
void TwoStackedSprites(Scene &s) {
  s.p->regs.tm = 0x10;
  s.p->cgram[0x81] = Bgr(31, 0, 0);
  s.p->cgram[0x91] = Bgr(0, 31, 0);
  SolidTile(s.p, 0, 4, 1, 1);
  SetSprite(s.p, 4, 40, 50, Attr(1, 0, 0), false);
  SetSprite(s.p, 5, 40, 50, Attr(1, 1, 0), false);
}

// Mode 0 with BG3 and BG4 (map entries `bg3`/`bg4`) solid over the screen.
void Mode0Bg3Bg4(Scene &s, uint16_t bg3, uint16_t bg4) {
  // A map entry of 1 shows the solid tile. An entry of 0 names tile 0, which stays blank, so
  // passing 0 makes that layer transparent.
  PpuRegs &r = s.p->regs;
  r.bgmode = 0;
  r.bgsc[2] = 0x40;  // map at 0x4000
  r.bgsc[3] = 0x44;  // map at 0x4400
  r.bg34nba = 0x11;  // characters at 0x1000
  SolidTile(s.p, 0x1000, 2, 1, 1);
  FillMap(s.p, 0x4000, bg3);
  FillMap(s.p, 0x4400, bg4);
  s.p->cgram[64 + 1] = Bgr(0, 0, 20);  // BG3 palette 0 colour 1
  s.p->cgram[96 + 1] = Bgr(0, 10, 0);  // BG4 palette 0 colour 1
}

// Mode 1: BG1 solid colour (10,10,10) from map 0x4000, BG2 opaque (20,0,0) on
// columns 0-127 and transparent on 128-255.
void Mode1Bg1Bg2(Scene &s) {
  PpuRegs &r = s.p->regs;
  r.bgmode = 1;
  r.bgsc[0] = 0x40;
  r.bgsc[1] = 0x44;
  r.bg12nba = 0x11;
  SolidTile(s.p, 0x1000, 4, 1, 1);
  SolidTile(s.p, 0x1000, 4, 2, 2);
  FillMap(s.p, 0x4000, 1);
  // The empty right half lets a case compare a sub-screen pixel that exists, at x < 128, with one
  // that does not, using the same BG1 colour on top.
  for (int row = 0; row < 32; row++)
    for (int col = 0; col < 32; col++) s.p->vram[0x4400 + row * 32 + col] = col < 16 ? 2 : 0;
  s.p->cgram[1] = Bgr(10, 10, 10);
  s.p->cgram[2] = Bgr(20, 0, 0);
}

// Mode 7 with the identity matrix, the plane shifted 64 pixels right: x < 64
// lies outside the plane. Tile 0 shows colour 5, the map holds tile 1 (colour 9).
void Mode7Shifted(Scene &s, uint8_t m7sel) {
  PpuRegs &r = s.p->regs;
  r.bgmode = 7;
  r.tm = 0x01;
  // 0x100 is 1.0 in the matrix's 8.8 fixed point. The scroll is a signed 13-bit value, so 0x1fc0 -
  // 0x2000 = -64 and screen x 10 samples plane x -54.
  r.m7a = r.m7d = 0x100;
  r.m7hofs = 0x1fc0;  // -64
  r.m7sel = m7sel;
  // Map (low bytes): tile 1 everywhere. Pixels (high bytes): tile 0 colour 5,
  // tile 1 colour 9.
  for (int i = 0; i < 0x4000; i++) s.p->vram[i] = 1;
  // Mode 7 keeps the map in the low bytes and pixels in the high bytes of the same words, so the
  // low byte 1 is repeated here to keep the map intact.
  for (int i = 0; i < 64; i++) {
    s.p->vram[i] = 5 << 8 | 1;
    s.p->vram[64 + i] = 9 << 8 | 1;
  }
  s.p->cgram[5] = Bgr(5, 5, 5);
  s.p->cgram[9] = Bgr(9, 9, 9);
  s.p->cgram[0] = Bgr(0, 0, 31);
}

TEST(PpuRender, EdgeCasesOfTheLineRendererAndSprites) {
  const EdgeCase cases[] = {
      {"CGRAM $7FFF at brightness 15 gives 0x00FFFFFF",
       [](Scene &s) { s.p->cgram[0] = 0x7fff; },
       [](const Frame &f, const Ppu *) {
         EXPECT_EQ(f.At(1, 0), 0x00ffffffu);
         EXPECT_EQ(f.At(224, 255), 0x00ffffffu);
       }},
      {"brightness 0 is black whatever the colours",
       [](Scene &s) {
         s.p->cgram[0] = 0x7fff;
         s.p->regs.inidisp = 0;
       },
       [](const Frame &f, const Ppu *) { EXPECT_EQ(f.At(100, 100), 0u); }},
      {"a brightness change between lines takes effect on the next line",
       [](Scene &s) { s.p->cgram[0] = Bgr(31, 16, 0); },
       [](const Frame &f, const Ppu *) {
         EXPECT_EQ(f.At(99, 7), Rgb(31, 16, 0));
         // Brightness scales the widened 8-bit channels and truncates: red is 255 * 7 / 15 = 119
         // and green 132 * 7 / 15 = 61.
         EXPECT_EQ(f.At(100, 7), (uint32_t)(255 * 7 / 15) << 16 | (uint32_t)(((16 << 3 | 4) * 7) / 15) << 8);
       },
       0, [](Ppu *p, int line) { p->regs.inidisp = line >= 100 ? 7 : 15; }},
      {"forced blank gives a black row over the full width and skips the sprites",
       [](Scene &s) {
         s.Margins(16);
         s.p->cgram[0] = 0x7fff;
         // Bit 7 blanks the picture while the brightness stays at 15, so the black row cannot come
         // from dimming.
         s.p->regs.inidisp = 0x8f;
         s.p->regs.tm = 0x10;
         SolidTile(s.p, 0, 4, 0, 1);
         for (int i = 0; i < 40; i++) SetSprite(s.p, i, 0, 10, 0, false);
       },
       [](const Frame &f, const Ppu *p) {
         for (int x = -16; x < 272; x++) ASSERT_EQ(f.At(15, x), 0u) << "x " << x;
         EXPECT_EQ(p->line_has_objects, 0);
         EXPECT_EQ(p->range_over, 0);
       }},
      {"40 sprites on a line draw the first 32 and set the range-over flag", FortySprites,
       [](const Frame &f, const Ppu *p) {
         EXPECT_EQ(CountWhite(f, 51), 32);
         // Sprite 31 at x 186 is the last one kept, and sprite 32 at x 192 is dropped. The 32
         // tiles stay within the tile limit, so time-over stays clear.
         EXPECT_EQ(f.At(51, 6 * 31), 0xffffffu);
         EXPECT_EQ(f.At(51, 6 * 32), 0u);
         EXPECT_EQ(p->range_over, 1);
         EXPECT_EQ(p->time_over, 0);
       }},
      {"40 sprites without sprite limits draw all 40", FortySprites,
       [](const Frame &f, const Ppu *p) {
         EXPECT_EQ(CountWhite(f, 51), 40);
         EXPECT_EQ(p->range_over, 0);
       },
       kPpuRenderNoSpriteLimits},
      {"five 64-pixel sprites set time-over; the front sprite loses its last tiles", FiveLargeSprites,
       [](const Frame &f, const Ppu *p) {
         // Tiles are fetched from the highest-numbered sprite down. Sprites 4 to 1 use 32 of the
         // 34, leaving sprite 0 two tiles at x 96-111; at x 120 the red sprite behind it shows.
         EXPECT_EQ(f.At(21, 100), Rgb(0, 31, 0));
         EXPECT_EQ(f.At(21, 120), Rgb(31, 0, 0));
         EXPECT_EQ(p->time_over, 1);
         EXPECT_EQ(p->range_over, 0);
       }},
      {"five 64-pixel sprites without sprite limits draw whole", FiveLargeSprites,
       [](const Frame &f, const Ppu *p) {
         EXPECT_EQ(f.At(21, 120), Rgb(0, 31, 0));
         EXPECT_EQ(p->time_over, 0);
       },
       kPpuRenderNoSpriteLimits},
      {"without rotation the lower sprite number is in front", TwoStackedSprites,
       [](const Frame &f, const Ppu *) { EXPECT_EQ(f.At(51, 42), Rgb(31, 0, 0)); }},
      {"OAM priority rotation from OAMADDL 10 puts sprite 5 in front",
       [](Scene &s) {
         TwoStackedSprites(s);
         // OAMADDL counts words and a sprite takes two, so 10 selects sprite 5 as the first in
         // priority. Bit 7 of OAMADDH turns the rotation on.
         s.p->regs.oamaddl = 10;
         s.p->regs.oamaddh = 0x80;
       },
       [](const Frame &f, const Ppu *) { EXPECT_EQ(f.At(51, 42), Rgb(0, 31, 0)); }},
      {"sprites with palettes 0-3 never join colour math",
       [](Scene &s) {
         s.p->regs.tm = 0x10;
         s.p->regs.cgadsub = 0x10;
         s.p->regs.fixed_color = Bgr(31, 0, 0);
         // Both palettes hold the same blue, so the sprites differ only in palette number. Palette
         // 3 stays pure blue, while palette 4 gains the fixed red.
         s.p->cgram[0x80 + 3 * 16 + 1] = Bgr(0, 0, 16);
         s.p->cgram[0x80 + 4 * 16 + 1] = Bgr(0, 0, 16);
         SolidTile(s.p, 0, 4, 1, 1);
         SetSprite(s.p, 0, 10, 50, Attr(1, 3, 2), false);
         SetSprite(s.p, 1, 30, 50, Attr(1, 4, 2), false);
       },
       [](const Frame &f, const Ppu *) {
         EXPECT_EQ(f.At(51, 12), Rgb(0, 0, 16));
         EXPECT_EQ(f.At(51, 32), Rgb(31, 0, 16));
       }},
      {"mode-0 BG4 takes part in colour math through CGADSUB bit 3",
       [](Scene &s) {
         Mode0Bg3Bg4(s, 0, 1);
         s.p->regs.tm = 0x08;
         s.p->regs.fixed_color = Bgr(8, 0, 0);
       },
       [](const Frame &f, const Ppu *) {
         EXPECT_EQ(f.At(50, 50), Rgb(8, 10, 0));
         EXPECT_EQ(f.At(150, 50), Rgb(0, 10, 0));
       },
       0, [](Ppu *p, int line) { p->regs.cgadsub = line <= 100 ? 0x08 : 0x02; }},
      {"at equal priority mode-0 BG3 stays in front of BG4",
       [](Scene &s) {
         Mode0Bg3Bg4(s, 1, 1);
         s.p->regs.tm = 0x0c;
       },
       [](const Frame &f, const Ppu *) { EXPECT_EQ(f.At(50, 50), Rgb(0, 0, 20)); }},
      {"a transparent sub-screen pixel adds the fixed colour without halving",
       [](Scene &s) {
         Mode1Bg1Bg2(s);
         s.p->regs.tm = 0x01;
         s.p->regs.ts = 0x02;
         s.p->regs.cgwsel = 0x02;
         s.p->regs.cgadsub = 0x41;
         s.p->regs.fixed_color = Bgr(4, 4, 4);
       },
       [](const Frame &f, const Ppu *) {
         // At x 200 the sub screen is transparent, so the fixed colour is added in full: 10 + 4 =
         // 14. At x 20 BG2 is there and the half bit applies: (10 + 20) / 2 = 15 and (10 + 0) / 2
         // = 5.
         EXPECT_EQ(f.At(50, 200), Rgb(14, 14, 14));
         EXPECT_EQ(f.At(50, 20), Rgb(15, 5, 5));
       }},
      {"half math with the fixed colour halves the sum",
       [](Scene &s) {
         Mode1Bg1Bg2(s);
         s.p->regs.tm = 0x01;
         // The same half bit as in the case above, but with the fixed colour chosen as the operand
         // it does halve: (10 + 4) / 2 = 7.
         s.p->regs.cgadsub = 0x41;
         s.p->regs.fixed_color = Bgr(4, 4, 4);
       },
       [](const Frame &f, const Ppu *) { EXPECT_EQ(f.At(50, 200), Rgb(7, 7, 7)); }},
      {"subtraction stops at 0",
       [](Scene &s) {
         Mode1Bg1Bg2(s);
         s.p->regs.tm = 0x01;
         s.p->regs.cgadsub = 0x81;
         // Each channel is clamped by itself: 10 - 12 stops at 0, while 10 - 4 gives 6 and 10 - 0
         // gives 10.
         s.p->regs.fixed_color = Bgr(12, 4, 0);
       },
       [](const Frame &f, const Ppu *) { EXPECT_EQ(f.At(50, 200), Rgb(0, 6, 10)); }},
      {"mode 1 with the BG3 priority bit puts high BG3 tiles in front of priority-3 sprites",
       [](Scene &s) {
         PpuRegs &r = s.p->regs;
         r.bgmode = 0x09;
         r.tm = 0x14;
         r.bgsc[2] = 0x40;
         r.bg34nba = 0x01;
         SolidTile(s.p, 0x1000, 2, 1, 1);
         // Bit 13 of the map entry is the tile's priority. Without it the mode's BG3 bit would
         // have no high tiles to lift over the sprite.
         FillMap(s.p, 0x4000, 0x2001);
         s.p->cgram[1] = Bgr(0, 0, 31);
         s.p->cgram[0x81] = Bgr(31, 0, 0);
         SolidTile(s.p, 0, 4, 1, 1);
         SetSprite(s.p, 0, 40, 50, Attr(1, 0, 3), false);
       },
       [](const Frame &f, const Ppu *) {
         EXPECT_EQ(f.At(51, 42), Rgb(0, 0, 31));
         EXPECT_EQ(f.At(52, 42), Rgb(31, 0, 0)) << "without the bit the sprite is in front";
       },
       0, [](Ppu *p, int line) { p->regs.bgmode = line <= 51 ? 0x09 : 0x01; }},
      {"mode 7 outside the plane with M7SEL bits 7 and 6 shows tile 0", [](Scene &s) { Mode7Shifted(s, 0xc0); },
       [](const Frame &f, const Ppu *) {
         // Screen x 10 lies left of the plane and takes tile 0's colour 5, while x 100 samples
         // plane x 36, inside the map of tile 1.
         EXPECT_EQ(f.At(50, 10), Rgb(5, 5, 5));
         EXPECT_EQ(f.At(50, 100), Rgb(9, 9, 9));
       }},
      {"mode 7 outside the plane with M7SEL bit 7 alone shows what lies behind",
       [](Scene &s) { Mode7Shifted(s, 0x80); },
       [](const Frame &f, const Ppu *) {
         EXPECT_EQ(f.At(50, 10), Rgb(0, 0, 31));
         EXPECT_EQ(f.At(50, 100), Rgb(9, 9, 9));
       }},
      {"mode 7 without M7SEL bit 7 wraps the plane", [](Scene &s) { Mode7Shifted(s, 0x00); },
       [](const Frame &f, const Ppu *) { EXPECT_EQ(f.At(50, 10), Rgb(9, 9, 9)); }},
      {"a sprite at X9 = 300 is drawn in a 64-pixel right margin",
       [](Scene &s) {
         // With 64 pixels on each side the picture reaches x 319, so position 300 is visible and
         // is not taken as 300 - 512 = -212.
         s.Margins(64);
         s.p->regs.tm = 0x10;
         s.p->cgram[0x81] = 0x7fff;
         SolidTile(s.p, 0, 4, 1, 1);
         SetSprite(s.p, 0, 300, 50, Attr(1, 0, 0), false);
       },
       [](const Frame &f, const Ppu *) {
         EXPECT_EQ(f.At(51, 300), 0xffffffu);
         EXPECT_EQ(f.At(51, 299), 0u);
       }},
      {"a sprite at X9 = 300 without margins wraps to -212, off screen",
       [](Scene &s) {
         s.p->regs.tm = 0x10;
         s.p->cgram[0x81] = 0x7fff;
         SolidTile(s.p, 0, 4, 1, 1);
         SetSprite(s.p, 0, 300, 50, Attr(1, 0, 0), false);
       },
       [](const Frame &f, const Ppu *) { EXPECT_EQ(CountWhite(f, 51), 0); }},
      {"mode 2: a vertical offset-per-tile entry replaces the layer's vertical scroll",
       [](Scene &s) {
         PpuRegs &r = s.p->regs;
         r.bgmode = 2;
         r.tm = 0x01;
         r.bgsc[0] = 0x40;
         r.bgsc[2] = 0x48;
         r.bg12nba = 0x01;
         for (int t = 1; t <= 3; t++) SolidTile(s.p, 0x1000, 4, t, t);
         for (int col = 0; col < 32; col++) {
           s.p->vram[0x4000 + 0 * 32 + col] = 1;
           s.p->vram[0x4000 + 4 * 32 + col] = 2;
           s.p->vram[0x4000 + 5 * 32 + col] = 3;
           s.p->vram[0x4800 + 1 * 32 + col] = 0x2000 | 38;  // BG1 vertical entries
         }
         s.p->cgram[1] = Bgr(1, 0, 0);
         s.p->cgram[2] = Bgr(2, 0, 0);
         s.p->cgram[3] = Bgr(3, 0, 0);
       },
       [](const Frame &f, const Ppu *) {
         EXPECT_EQ(f.At(1, 4), Rgb(1, 0, 0)) << "the first column keeps the layer's scroll";
         EXPECT_EQ(f.At(1, 8), Rgb(2, 0, 0)) << "line 1 + 38 lies in tile row 4";
       }},
      {"an extra object sorts behind its slot's sprite and in front of later sprites",
       [](Scene &s) {
         s.p->regs.tm = 0x10;
         s.p->cgram[0x81] = Bgr(31, 0, 0);
         s.p->cgram[0x91] = Bgr(0, 31, 0);
         SolidTile(s.p, 0, 4, 1, 1);
         SetSprite(s.p, 0, 40, 50, Attr(1, 0, 0), false);
         SetSprite(s.p, 1, 48, 50, Attr(1, 1, 0), false);
         s.p->extra_objects = &kExtraObject;
         s.p->extra_object_count = 1;
       },
       [](const Frame &f, const Ppu *) {
         // The three samples cover the object alone, the object under sprite 0, and the object
         // over sprite 1.
         EXPECT_EQ(f.At(51, 38), Rgb(0, 0, 31));
         EXPECT_EQ(f.At(51, 42), Rgb(31, 0, 0));
         EXPECT_EQ(f.At(51, 50), Rgb(0, 0, 31));
         EXPECT_EQ(f.At(52, 50), Rgb(0, 31, 0)) << "one row tall";
       }},
      {"a sprite's tile rows wrap inside its name table",
       [](Scene &s) {
         s.p->regs.tm = 0x10;
         s.p->cgram[0x81] = Bgr(31, 0, 0);
         s.p->cgram[0x82] = Bgr(0, 31, 0);
         s.p->cgram[0x83] = Bgr(0, 0, 31);
         SolidTile(s.p, 0, 4, 0xf0, 3);
         SolidTile(s.p, 0, 4, 0xf1, 3);
         SolidTile(s.p, 0, 4, 0x00, 1);
         SolidTile(s.p, 0, 4, 0x01, 1);
         // The sprite's second tile row would be 0xf0 + 0x10 = 0x100. It must wrap to tile 0x00,
         // which is red; green here would mean it ran on into the second table.
         SolidTile(s.p, 0, 4, 0x100, 2);  // first tile of the second table
         SetSprite(s.p, 0, 20, 50, Attr(0xf0, 0, 0), true);
       },
       [](const Frame &f, const Ppu *) {
         EXPECT_EQ(f.At(52, 22), Rgb(0, 0, 31));
         EXPECT_EQ(f.At(60, 22), Rgb(31, 0, 0));
       }},
      {"a sprite moved through the OAM port between lines shows at its new place from the next line",
       [](Scene &s) {
         s.p->regs.tm = 0x10;
         s.p->cgram[0x81] = 0x7fff;
         SolidTile(s.p, 0, 4, 1, 1);
         SetSprite(s.p, 0, 40, 40, Attr(1, 0, 0), false);
       },
       [](const Frame &f, const Ppu *) {
         EXPECT_EQ(f.At(43, 40), 0xffffffu);
         EXPECT_EQ(f.At(44, 40), 0u) << "moved before line 44";
         EXPECT_EQ(f.At(101, 40), 0xffffffu);
         EXPECT_EQ(f.At(108, 47), 0xffffffu);
         EXPECT_EQ(f.At(109, 40), 0u);
       },
       0,
       [](Ppu *p, int line) {
         if (line != 44) return;
         ppu_write(p, 0x02, 0);  // OAM word 0: X and Y of sprite 0
         ppu_write(p, 0x03, 0);
         // The low table takes its bytes in pairs, X and then Y, and stores the word on the second
         // write, so both have to be sent even though X does not change.
         ppu_write(p, 0x04, 40);
         ppu_write(p, 0x04, 100);
       }},
      {"sprite sizes and sprite interlace changed between lines take effect on the next line",
       [](Scene &s) {
         s.p->regs.tm = 0x10;
         s.p->cgram[0x81] = 0x7fff;
         for (int t = 0; t < 256; t++) SolidTile(s.p, 0, 4, t, 1);
         SetSprite(s.p, 0, 40, 40, Attr(0, 0, 0), false);
         SetSprite(s.p, 1, 100, 60, Attr(0, 0, 0), false);
       },
       [](const Frame &f, const Ppu *) {
         EXPECT_EQ(f.At(44, 47), 0xffffffu);
         EXPECT_EQ(f.At(44, 50), 0u) << "8 pixels wide before line 45";
         EXPECT_EQ(f.At(46, 50), 0xffffffu) << "16 pixels wide from line 45";
         EXPECT_EQ(f.At(56, 44), 0xffffffu);
         EXPECT_EQ(f.At(57, 44), 0u);
         EXPECT_EQ(f.At(64, 100), 0xffffffu);
         EXPECT_EQ(f.At(68, 100), 0xffffffu);
         EXPECT_EQ(f.At(70, 100), 0u) << "half as tall with sprite interlace from line 65";
       },
       0,
       [](Ppu *p, int line) {
         if (line == 45) p->regs.obsel = 3 << 5;  // 16 and 32
         if (line == 65) p->regs.setini = 0x02;
       }},
      {"mode 7 EXTBG draws BG2 pixels with colour bit 7 at the front BG2 position",
       [](Scene &s) {
         PpuRegs &r = s.p->regs;
         r.bgmode = 7;
         r.setini = 0x40;
         r.tm = 0x12;
         r.m7a = r.m7d = 0x100;
         for (int i = 0; i < 0x4000; i++) s.p->vram[i] = 1;
         // In this layer bit 7 of the pixel is its priority and the low seven bits its colour.
         // 0x85 is colour 5 in front and 0x06 is colour 6 behind, split down the middle of each
         // tile.
         for (int i = 0; i < 64; i++) s.p->vram[64 + i] = (uint16_t)(((i & 7) < 4 ? 0x85 : 0x06) << 8 | 1);
         s.p->cgram[5] = Bgr(0, 0, 31);
         s.p->cgram[6] = Bgr(0, 31, 0);
         s.p->cgram[0x81] = Bgr(31, 0, 0);
         PutTile(s.p, 0x6000, 4, 1, [](int, int) { return 1; });
         r.obsel = 3;  // sprite names at 0x6000, clear of the mode-7 data
         SetSprite(s.p, 0, 8, 50, Attr(1, 0, 1), false);
       },
       [](const Frame &f, const Ppu *) {
         EXPECT_EQ(f.At(51, 8), Rgb(0, 0, 31));
         EXPECT_EQ(f.At(51, 12), Rgb(31, 0, 0));
         EXPECT_EQ(f.At(50, 12), Rgb(0, 31, 0));
       },
       0, nullptr, true},
  };
  for (const EdgeCase &c : cases) {
    for (uint32_t renderer : {kFast, kPerPixel}) {
      if (c.per_pixel_only && renderer == kFast) continue;
      // Each case runs twice, so the trace names the renderer as well as the case.
      SCOPED_TRACE(std::string(c.name) + (renderer ? " (fast)" : " (per-pixel)"));
      Scene s;
      c.setup(s);
      Ppu *after = ppu_init();
      Frame f = Render(s.p, renderer | c.flags, c.per_line, after);
      c.check(f, after);
      ppu_free(after);
    }
  }
}

TEST(PpuRender, DebugLayerMaskHidesALayer) {
  Scene s;
  Mode0Bg3Bg4(s, 1, 1);
  s.p->regs.tm = 0x0c;
  uint8_t saved = g_snes_ppu_dbg_layer_mask;
  // Clears bit 2, which stands for BG3, so the green BG4 behind it becomes visible. The mask is
  // global and has to be restored; the checks are EXPECTs, which do not leave the test early.
  g_snes_ppu_dbg_layer_mask = (uint8_t)~0x04;
  for (uint32_t renderer : {kFast, kPerPixel}) {
    Frame f = Render(s.p, renderer);
    EXPECT_EQ(f.At(50, 50), Rgb(0, 10, 0)) << (renderer ? "fast" : "per-pixel") << ": BG4 shows through";
  }
  g_snes_ppu_dbg_layer_mask = saved;
}

TEST(PpuRender, FrameStartWithoutLineZero) {
  // The beam driver renders lines 1-224 only; the frame still starts.
  Scene s;
  s.p->range_over = 1;
  s.p->time_over = 1;
  s.p->last_line = 224;
  std::vector<uint32_t> px(256 * 224);
  PpuBeginDrawing(s.p, px.data(), 1024, kFast);
  // Read after PpuBeginDrawing, so the comparison sees only what rendering a line does to the
  // field.
  uint8_t field = s.p->field;
  ppu_runLine(s.p, 1);
  EXPECT_EQ(s.p->range_over, 0);
  EXPECT_EQ(s.p->time_over, 0);
  EXPECT_NE(s.p->field, field);
  EXPECT_EQ(s.p->mosaic_start_line, 1);
  ppu_runLine(s.p, 2);
  EXPECT_NE(s.p->field, field) << "only once per frame";
}

TEST(PpuRender, SkipFlagAndMissingBufferWriteNoPixels) {
  Scene s;
  s.p->cgram[0] = 0x7fff;
  s.p->regs.tm = 0x10;
  FortySprites(s);
  std::vector<uint32_t> px(256 * 224, 0x12345678);
  PpuBeginDrawing(s.p, px.data(), 1024, kFast);
  // The skip setting is held outside the unit, so it is cleared again right after the loop and
  // does not affect later renders.
  ppu_setSkipLineDraw(1);
  for (int line = 0; line <= 224; line++) ppu_runLine(s.p, line);
  ppu_setSkipLineDraw(0);
  EXPECT_EQ(px[100], 0x12345678u);
  EXPECT_EQ(s.p->range_over, 1) << "the sprite stage still runs";
  // There is no pixel check for this pass; it is enough that rendering every line with a null
  // buffer returns.
  PpuBeginDrawing(s.p, nullptr, 0, kPerPixel);
  for (int line = 0; line <= 224; line++) ppu_runLine(s.p, line);
}

// ---------------------------------------------------------------------------
// Fast renderer against the per-pixel renderer
// ---------------------------------------------------------------------------

// Random tile data, maps, palettes and sprites; registers are the scene's.
void Populate(Ppu *p, uint32_t seed) {
  // Seeding from the argument gives each scene its own data. The scene is filled once and both
  // renderers then draw from it.
  std::mt19937 rng(seed);
  for (int i = 0; i < 0x8000; i++) p->vram[i] = (uint16_t)rng();
  // Sparser pixels in part of the character data so layers overlap visibly.
  for (int i = 0x1000; i < 0x2000; i++) p->vram[i] &= (uint16_t)rng();
  for (int i = 0; i < 256; i++) p->cgram[i] = (uint16_t)rng();
  for (int i = 0; i < 128; i++) {
    int y = (int)(rng() % 240);
    SetSprite(p, i, (int)(rng() % 512), y, (uint16_t)rng(), rng() & 1);
  }
}

struct CompareScene {
  const char *name;
  std::function<void(PpuRegs &)> regs;
  PerLine per_line;
  // This works in both directions: a scene with a reason must show at least one differing row, so
  // the entry has to be cleared once the fast renderer draws the feature.
  const char *differs;  // null: rows must match; else why the renderers differ
};

// Per-line register changes shared by several scenes.
PerLine Every(int n, std::function<void(Ppu *, int)> f) {
  return [n, f](Ppu *p, int line) {
    if (line % n == 0) f(p, line / n);
  };
}

void Layers(PpuRegs &r, uint8_t mode, uint8_t tm, uint8_t ts) {
  r.bgmode = mode;
  r.tm = tm;
  r.ts = ts;
  // The low two bits select the map size and the upper bits its address, so the four layers use
  // all four sizes, at 0x4000, 0x4800, 0x5000 and 0x5c00.
  r.bgsc[0] = 0x41;
  r.bgsc[1] = 0x4a;
  r.bgsc[2] = 0x53;
  r.bgsc[3] = 0x5c;
  r.bg12nba = 0x21;
  r.bg34nba = 0x03;
  r.obsel = 0x62;
  for (int i = 0; i < 4; i++) {
    // Each layer gets its own scroll, horizontally 5, 42, 79 and 116, so a renderer that used
    // another layer's scroll would draw different rows.
    r.hofs[i] = (uint16_t)(37 * i + 5);
    r.vofs[i] = (uint16_t)(61 * i + 3);
  }
}

const CompareScene kScenes[] = {
    {"mode 0, four layers and sprites", [](PpuRegs &r) { Layers(r, 0, 0x1f, 0); }, nullptr, nullptr},
    {"mode 0 with 16x16 tiles and per-line scrolling", [](PpuRegs &r) { Layers(r, 0xf0, 0x1f, 0); },
     [](Ppu *p, int line) {
       p->regs.hofs[1] = (uint16_t)(line * 3);
       p->regs.vofs[2] = (uint16_t)(1000 - line);
     },
     nullptr},
    {"mode 1", [](PpuRegs &r) { Layers(r, 1, 0x17, 0); }, nullptr, nullptr},
    {"mode 1 with the BG3 priority bit and 16x16 BG2", [](PpuRegs &r) { Layers(r, 0x29, 0x17, 0); }, nullptr,
     nullptr},
    {"mode 2 offset-per-tile",
     [](PpuRegs &r) {
       Layers(r, 2, 0x13, 0);
       r.hofs[0] = 13;
       r.hofs[2] = 21;
       r.vofs[2] = 8;
     },
     Every(32, [](Ppu *p, int k) { p->regs.hofs[2] = (uint16_t)(8 * k + 3); }), nullptr},
    {"mode 2 offset-per-tile with 16x16 tiles", [](PpuRegs &r) { Layers(r, 0x72, 0x13, 0); }, nullptr, nullptr},
    {"mode 3", [](PpuRegs &r) { Layers(r, 3, 0x13, 0); }, nullptr, nullptr},
    {"mode 3 with 16x16 tiles", [](PpuRegs &r) { Layers(r, 0x33, 0x13, 0); }, nullptr, nullptr},
    {"mode 7 rotated and scaled",
     [](PpuRegs &r) {
       r.bgmode = 7;
       r.tm = 0x11;
       // 0x00b5 is 181 / 256, about 0.707, the sine and cosine of 45 degrees in 8.8 fixed point.
       r.m7a = 0x00b5;
       r.m7b = -0x00b5;
       r.m7c = 0x00b5;
       r.m7d = 0x00b5;
       r.m7x = 0x0080;
       r.m7y = 0x0070;
       r.m7hofs = 0x1f40;
       r.m7vofs = 0x0033;
     },
     nullptr, nullptr},
    {"mode 7 flipped, zoomed, outside shows tile 0",
     [](PpuRegs &r) {
       r.bgmode = 7;
       r.tm = 0x11;
       // Steps of 3.0 across and 0.25 down, with small cross terms, so the two axes are scaled
       // very differently.
       r.m7a = 0x0300;
       r.m7d = 0x0040;
       r.m7b = 0x0021;
       r.m7c = -0x0100;
       r.m7x = 0x1f00;
       r.m7y = 0x0100;
       r.m7sel = 0xc3;
     },
     Every(16, [](Ppu *p, int k) { p->regs.m7sel = (uint8_t)(k * 0x43); }), nullptr},
    {"mosaic in modes 0, 1, 2, 3 and 7 with size changes mid-frame",
     [](PpuRegs &r) {
       Layers(r, 0, 0x1f, 0);
       // The high nibble is the block size less one and the low nibble enables the layers: 0x3f is
       // 4x4 blocks on all four.
       r.mosaic = 0x3f;
       r.m7a = r.m7d = 0x100;
       // Window edges inside mosaic blocks: blocks keep their grid.
       r.tmw = 0x0f;
       r.w12sel = 0x32;
       r.w34sel = 0x23;
       r.wh[0] = 37;
       r.wh[1] = 141;
       r.wh[2] = 90;
       r.wh[3] = 203;
     },
     [](Ppu *p, int line) {
       static const uint8_t kModes[] = {0, 1, 2, 3, 7, 0x11, 0x31};
       if (line % 20 == 0) p->regs.bgmode = kModes[(line / 20) % 7];
       // Sent through the port, not stored in the register field, because a MOSAIC write also
       // affects where the vertical blocks are counted from.
       if (line == 90) ppu_write(p, 0x06, 0x5b);
       if (line == 150) ppu_write(p, 0x06, 0xf7);
     },
     nullptr},
    {"windows on every layer with every logic",
     [](PpuRegs &r) {
       Layers(r, 1, 0x17, 0);
       r.tmw = 0x17;
       r.w12sel = 0xb7;
       r.w34sel = 0x0e;
       r.wobjsel = 0xd3;
       r.wh[0] = 20;
       r.wh[1] = 120;
       r.wh[2] = 80;
       r.wh[3] = 255;
     },
     Every(8,
           [](Ppu *p, int k) {
             // 0x1b holds the values 3, 2, 1 and 0 in its four bit pairs, so at k = 1 each
             // background layer combines its windows with a different operation.
             p->regs.wbglog = (uint8_t)(k * 0x1b);
             p->regs.wobjlog = (uint8_t)(k * 7);
             p->regs.wh[0] = (uint8_t)(k * 9);
             // The edges cross at k = 13, where the left is 117 and the right 112, so empty
             // windows are covered too. From k = 24 the right edge wraps to 247 and the window
             // opens again.
             p->regs.wh[1] = (uint8_t)(255 - k * 11);
             p->regs.wh[2] = (uint8_t)(k * 23);
             p->regs.wh[3] = (uint8_t)(k * 5);
           }),
     nullptr},
    {"window selections and logic changed between lines with the edges kept",
     [](PpuRegs &r) {
       Layers(r, 1, 0x17, 0x17);
       r.tmw = 0x17;
       r.tsw = 0x13;
       r.cgwsel = 0x52;
       r.cgadsub = 0x21;
       r.wh[0] = 30;
       r.wh[1] = 150;
       r.wh[2] = 90;
       r.wh[3] = 230;
     },
     [](Ppu *p, int line) {
       // Selections change every 4 lines and logic every 6, so each also changes without the
       // other. With the edges fixed, window spans reused on the strength of unchanged edges would
       // show up as wrong rows.
       if (line % 4 == 0) {
         p->regs.w12sel = (uint8_t)(line * 0x35);
         p->regs.w34sel = (uint8_t)(line * 0x5b);
         p->regs.wobjsel = (uint8_t)(line * 0x9d);
       }
       if (line % 6 == 0) {
         p->regs.wbglog = (uint8_t)(line * 0x27);
         p->regs.wobjlog = (uint8_t)(line * 0x0b);
       }
     },
     nullptr},
    {"colour math with the sub screen, clip and prevent regions",
     [](PpuRegs &r) {
       Layers(r, 1, 0x13, 0x14);
       r.cgwsel = 0x02;
       r.cgadsub = 0x3f;
       r.fixed_color = Bgr(3, 9, 27);
       // The upper half of this register belongs to the colour window; 0xa0 enables both windows
       // for it without inverting either.
       r.wobjsel = 0xa0;
       r.wh[0] = 30;
       r.wh[1] = 180;
       r.wh[2] = 100;
       r.wh[3] = 220;
     },
     Every(7,
           [](Ppu *p, int k) {
             // The mask keeps bit 0, direct colour, clear, because the fast renderer does not draw
             // that feature.
             p->regs.cgwsel = (uint8_t)((k * 0x52) & 0xf2);
             p->regs.cgadsub = (uint8_t)(k * 0x4d);
             // Shifting by 2 places k in the colour window's logic bits, which step through the
             // four operations while the sprite logic stays 0.
             p->regs.wobjlog = (uint8_t)(k << 2);
             p->regs.ts = (uint8_t)(k * 5);
           }),
     nullptr},
    {"colour math in mode 0 including BG4", [](PpuRegs &r) { Layers(r, 0, 0x0f, 0x10); },
     Every(5,
           [](Ppu *p, int k) {
             p->regs.cgwsel = (uint8_t)(k & 1 ? 0x02 : 0x00);
             // (k & 6) << 5 gives 0, 0x40, 0x80 or 0xc0: add, half add, subtract, half subtract.
             // Together with the operand switching on k & 1, all eight combinations pass in 40
             // lines.
             p->regs.cgadsub = (uint8_t)(0x3f | (k & 6) << 5);
             p->regs.fixed_color = (uint16_t)(k * 1111);
           }),
     nullptr},
    {"brightness and forced blank per line", [](PpuRegs &r) { Layers(r, 1, 0x17, 0); },
     [](Ppu *p, int line) { p->regs.inidisp = (uint8_t)((line % 37 == 5 ? 0x80 : 0) | (line % 16)); }, nullptr},
    {"sprites of every size and priority, flips and rotation", [](PpuRegs &r) { r.tm = 0x10; },
     Every(28,
           [](Ppu *p, int k) {
             p->regs.obsel = (uint8_t)(k << 5 | (k & 7) | (k & 3) << 3);
             p->regs.oamaddl = (uint8_t)(k * 37);
             p->regs.oamaddh = (uint8_t)(k & 1 ? 0x80 : 0);
           }),
     nullptr},
    {"sprites between mode-1 layers with sprite interlace",
     [](PpuRegs &r) {
       Layers(r, 1, 0x17, 0);
       r.setini = 0x02;
     },
     nullptr, nullptr},
    {"64x64 maps with large scrolls",
     [](PpuRegs &r) {
       Layers(r, 1, 0x07, 0);
       r.bgsc[0] = 0x43;
       r.bgsc[1] = 0x52;
       r.hofs[0] = 0x3f9;
       r.vofs[0] = 0x2ff;
       r.hofs[1] = 0x207;
       r.vofs[1] = 0x3fe;
     },
     nullptr, nullptr},
    {"CGRAM rewritten between lines through the port and directly, with colour math",
     [](PpuRegs &r) {
       Layers(r, 1, 0x13, 0x14);
       r.cgwsel = 0x02;
       r.cgadsub = 0x23;
     },
     [](Ppu *p, int line) {
       if (line % 3 == 0) {
         // Sets the colour index once; each pair of data writes, low byte first, then stores a
         // colour and advances to the next.
         ppu_write(p, 0x21, (uint8_t)(line * 16));
         for (int i = 0; i < 16; i++) {
           uint16_t c = (uint16_t)(line * 977 + i * 131);
           ppu_write(p, 0x22, (uint8_t)c);
           ppu_write(p, 0x22, (uint8_t)(c >> 8));
         }
       }
       // This change bypasses the port, so a renderer that noticed new colours only through port
       // writes would draw stale ones.
       if (line % 5 == 0) p->cgram[(line * 7) & 0xff] = (uint16_t)(line * 1234);
       if (line % 40 == 0) p->regs.cgadsub ^= 0x80;
     },
     nullptr},
    // The fast renderer leaves these features out; the per-pixel renderer draws them.
    {"mode 4 with offset-per-tile", [](PpuRegs &r) { Layers(r, 4, 0x03, 0); }, nullptr,
     "the fast renderer draws modes 4-6 as mode 7"},
    {"mode 5 hi-res", [](PpuRegs &r) { Layers(r, 5, 0x03, 0); }, nullptr,
     "the fast renderer draws modes 4-6 as mode 7"},
    {"mode 6 hi-res with offset-per-tile and interlace",
     [](PpuRegs &r) {
       Layers(r, 6, 0x01, 0);
       r.setini = 0x01;
     },
     nullptr, "the fast renderer draws modes 4-6 as mode 7"},
    {"mode 7 EXTBG",
     [](PpuRegs &r) {
       r.bgmode = 7;
       // Only BG2 is enabled, so the picture consists of the very layer that the fast renderer
       // does not draw.
       r.tm = 0x02;
       r.setini = 0x40;
       r.m7a = r.m7d = 0x100;
     },
     nullptr, "the fast renderer draws no second mode-7 layer"},
    {"direct colour in mode 3",
     [](PpuRegs &r) {
       Layers(r, 3, 0x01, 0);
       // Bit 0 turns pixel values into colours directly instead of looking them up in CGRAM.
       r.cgwsel = 0x01;
     },
     nullptr, "the fast renderer always takes colours from CGRAM"},
};

TEST(PpuRender, FastAndPerPixelRenderersDrawTheSameRows) {
  uint32_t seed = 1;
  for (const CompareScene &c : kScenes) {
    SCOPED_TRACE(c.name);
    Scene s;
    Populate(s.p, seed++);
    c.regs(s.p->regs);
    Frame fast = Render(s.p, kFast, c.per_line);
    Frame slow = Render(s.p, kPerPixel, c.per_line);
    int mismatched_rows = 0, first_row = -1, first_x = -1;
    for (int line = 1; line <= 224; line++) {
      for (int x = 0; x < 256; x++) {
        if (fast.At(line, x) != slow.At(line, x)) {
          if (first_row < 0) {
            first_row = line;
            first_x = x;
          }
          // Counts rows, not pixels: the scan leaves a row at its first difference and keeps the
          // position of the earliest one for the message.
          mismatched_rows++;
          break;
        }
      }
    }
    std::vector<uint32_t> colours(slow.px);
    std::sort(colours.begin(), colours.end());
    // std::unique only removes neighbouring duplicates, hence the sort. The count guards against
    // two renderers agreeing on a blank or nearly blank picture.
    size_t distinct = std::unique(colours.begin(), colours.end()) - colours.begin();
    EXPECT_GE(distinct, 16u) << "the scene shows too little to compare";
    if (c.differs) {
      EXPECT_GT(mismatched_rows, 0) << "expected to differ: " << c.differs;
      continue;
    }
    EXPECT_EQ(mismatched_rows, 0) << "first at line " << first_row << " x " << first_x << ": fast 0x" << std::hex
                                  << (first_row > 0 ? fast.At(first_row, first_x) : 0) << " per-pixel 0x"
                                  << (first_row > 0 ? slow.At(first_row, first_x) : 0);
  }
}

}  // namespace
