// Picture unit: the mode-7 HD surface. Plain mode-7 lines are sampled again
// at scale x scale positions per pixel; every other line, and what is drawn
// over the plane, repeats the output row's pixels.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "snes/ppu.h"
#include "snes/ppu_widescreen.h"

namespace {

uint32_t Rgb(uint16_t c) {
  auto l = [](int v) { return (uint32_t)(v << 3 | v >> 2); };
  return l(c & 31) << 16 | l((c >> 5) & 31) << 8 | l((c >> 10) & 31);
}

int Sext13(uint16_t v) { return (int)(int16_t)(uint16_t)(v << 3) >> 3; }

int Clip(uint16_t scroll, uint16_t centre) {
  int d = Sext13(scroll) - Sext13(centre);
  return (d & 0x2000) ? (d | ~0x3ff) : (d & 0x3ff);
}

// Sub-pixel k of x on sub-row j of a line, by the plane formula in double
// precision: X = floor(X0 + a (x + k / S) + b j / S), likewise Y.
uint32_t PlanePixel(const Ppu *p, int line, int j, int x, int k, int scale) {
  const PpuRegs &r = p->regs;
  double h = Clip(r.m7hofs, r.m7x), v = Clip(r.m7vofs, r.m7y);
  double y = (r.m7sel & 2) ? 255 - line : line;
  double a = r.m7a / 256.0, b = r.m7b / 256.0, c = r.m7c / 256.0, d = r.m7d / 256.0;
  double x0 = h * a + (v + y) * b + Sext13(r.m7x), y0 = h * c + (v + y) * d + Sext13(r.m7y);
  if (r.m7sel & 1) {
    x0 += 255 * a;
    y0 += 255 * c;
    a = -a;
    c = -c;
  }
  if (r.m7sel & 2) {
    b = -b;
    d = -d;
  }
  double u = x + (double)k / scale, t = (double)j / scale;
  int X = (int)std::floor(x0 + a * u + b * t) & 1023, Y = (int)std::floor(y0 + c * u + d * t) & 1023;
  int tile = p->vram[(Y >> 3) * 128 + (X >> 3)] & 0xff;
  int colour = p->vram[tile * 64 + (Y & 7) * 8 + (X & 7)] >> 8;
  return Rgb(p->cgram[colour]);
}

// Mode 7 rotated by 45 degrees and zoomed, over random plane data, with a
// red sprite in front of it at x 40-47 on lines 121-128.
struct Scene {
  Ppu *p = ppu_init();
  std::vector<uint32_t> out;
  Scene() {
    ppu_reset(p);
    std::mt19937 rng(3);
    for (int i = 0; i < 0x4000; i++) p->vram[i] = (uint16_t)rng();
    for (int i = 0; i < 256; i++) p->cgram[i] = (uint16_t)(rng() & 0x7fff);
    for (int i = 0; i < 128; i++) p->oam[2 * i] = 240 << 8;
    for (int y = 0; y < 8; y++) p->vram[0x6000 + 16 + y] = 0x00ff;  // tile 1, colour 1
    p->oam[0] = (uint16_t)(40 | 120 << 8);
    p->oam[1] = 0x3001;
    p->cgram[0x81] = 31;
    PpuRegs &r = p->regs;
    r.inidisp = 0x0f;
    r.bgmode = 7;
    r.obsel = 3;  // sprite names at $6000, clear of the plane
    r.tm = 0x11;
    r.m7a = 0x0095;
    r.m7b = -0x0095;
    r.m7c = 0x0095;
    r.m7d = 0x0095;
    r.m7x = 0x0080;
    r.m7y = 0x0070;
    r.m7hofs = 0x1f43;
    r.m7vofs = 0x0031;
  }
  ~Scene() { ppu_free(p); }
  // Renders a frame (rows 256 + 2 extra wide); line 50 is drawn in mode 1
  // and line 60 with BG1 mosaic.
  void Render(int extra = 0) {
    out.assign((size_t)(256 + 2 * extra) * 224, 0);
    PpuBeginDrawing(p, out.data(), (uint32_t)(256 + 2 * extra) * 4, kPpuRenderFast);
    PpuSetExtraSpace(p, extra);
    for (int line = 0; line <= 224; line++) {
      p->regs.bgmode = line == 50 ? 1 : 7;
      p->regs.mosaic = line == 60 ? 0x11 : 0;
      ppu_runLine(p, line);
    }
  }
  uint32_t Out(int line, int x) const { return out[(size_t)(line - 1) * 256 + x]; }
};

struct Surface {
  int width, scale;
  std::vector<uint32_t> px;
  Surface(int w, int s) : width(w), scale(s), px((size_t)w * s * 224 * s, 0x12345678) {}
  size_t Pitch() const { return (size_t)width * scale * 4; }
  uint32_t At(int line, int j, int column) const {
    return px[((size_t)(line - 1) * scale + j) * width * scale + column];
  }
};

// Surface rows of the line equal the output row with each pixel repeated.
void ExpectRepeated(const Scene &s, const Surface &hd, int line, int x0 = 0, int x1 = 256) {
  for (int j = 0; j < hd.scale; j++)
    for (int x = x0; x < x1; x++)
      for (int k = 0; k < hd.scale; k++)
        ASSERT_EQ(hd.At(line, j, x * hd.scale + k), s.Out(line, x)) << "line " << line << " x " << x;
}

TEST(PpuMode7Hd, PlainMode7LinesAreSampledAtTheHigherResolution) {
  Scene s;
  Surface hd(256, 2);
  ASSERT_EQ(PpuBindMode7HdSurface(s.p, hd.px.data(), hd.px.size() * 4, hd.Pitch(), 256, 224, 2), 1);
  s.Render();
  for (int line : {1, 100, 224}) {
    int differs = 0;
    for (int j = 0; j < 2; j++)
      for (int x = 0; x < 256; x++)
        for (int k = 0; k < 2; k++) {
          ASSERT_EQ(hd.At(line, j, 2 * x + k), PlanePixel(s.p, line, j, x, k, 2))
              << "line " << line << " sub-row " << j << " x " << x << " sub-pixel " << k;
          differs += hd.At(line, j, 2 * x + k) != s.Out(line, x);
        }
    EXPECT_GT(differs, 100) << "line " << line << " is not a repetition of the output row";
  }
  ExpectRepeated(s, hd, 50);
  ExpectRepeated(s, hd, 60);
  ASSERT_EQ(s.Out(121, 40), Rgb(31));
  ExpectRepeated(s, hd, 121, 40, 48);
}

TEST(PpuMode7Hd, ScaleOneCopiesAndAnotherWidthClears) {
  Scene s;
  Surface copy(256, 1);
  ASSERT_EQ(PpuBindMode7HdSurface(s.p, copy.px.data(), copy.px.size() * 4, copy.Pitch(), 256, 224, 1), 1);
  s.Render();
  for (int line = 1; line <= 224; line++) ExpectRepeated(s, copy, line);

  for (int extra : {0, 64}) {
    SCOPED_TRACE(extra ? "surface narrower than the output rows" : "surface wider than the output rows");
    Surface other(258, 2);
    ASSERT_EQ(PpuBindMode7HdSurface(s.p, other.px.data(), other.px.size() * 4, other.Pitch(), 258, 224, 2), 1);
    s.Render(extra);
    for (size_t i = 0; i < other.px.size(); i++) ASSERT_EQ(other.px[i], 0u) << "pixel " << i;
  }
}

}  // namespace
