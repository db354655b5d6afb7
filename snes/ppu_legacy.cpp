// Picture unit: the per-pixel whole-line renderer. Every output pixel walks
// its mode's (layer, priority) list front to back and takes the first opaque
// pixel; windows, clipping and colour math are decided per pixel. It is the
// reference path and covers what the fast renderer leaves out: modes 4-6,
// mode 7's EXTBG layer, offset-per-tile in modes 4 and 6, direct colour and
// the hi-res modes.
#include <cstring>

#include "snes/ppu.h"
#include "snes/ppu_internal.h"

// Mode index: bgmode & 7, 8 for mode 1 with the BG3 priority bit, 9 for
// mode 7 with EXTBG. Layer 4 is the sprite layer.
static const uint8_t kLayerCount[10] = {12, 10, 8, 8, 8, 8, 6, 5, 10, 7};
// Read in step with kPriorities, and only up to kLayerCount: the zero-filled tail of a short row
// would otherwise count as BG1 at priority 0. Row 8 is row 1 with BG3's priority-1 step moved to
// the very front.
static const uint8_t kLayers[10][12] = {
    {4, 0, 1, 4, 0, 1, 4, 2, 3, 4, 2, 3}, {4, 0, 1, 4, 0, 1, 4, 2, 4, 2}, {4, 0, 4, 1, 4, 0, 4, 1},
    {4, 0, 4, 1, 4, 0, 4, 1},             {4, 0, 4, 1, 4, 0, 4, 1},       {4, 0, 4, 1, 4, 0, 4, 1},
    {4, 0, 4, 4, 0, 4},                   {4, 4, 4, 0, 4},                {2, 4, 0, 1, 4, 0, 1, 4, 4, 2},
    {4, 4, 1, 4, 0, 4, 1},
};
// For sprites this is the object priority 0-3, for tile backgrounds the priority bit of the map
// entry. Those backgrounds appear twice, so their two halves can sit between different sprites.
static const uint8_t kPriorities[10][12] = {
    {3, 1, 1, 2, 0, 0, 1, 1, 1, 0, 0, 0}, {3, 1, 1, 2, 0, 0, 1, 1, 0, 0}, {3, 1, 2, 1, 1, 0, 0, 0},
    {3, 1, 2, 1, 1, 0, 0, 0},             {3, 1, 2, 1, 1, 0, 0, 0},       {3, 1, 2, 1, 1, 0, 0, 0},
    {3, 1, 2, 1, 0, 0},                   {3, 2, 1, 0, 0},                {1, 3, 1, 1, 2, 0, 0, 1, 0, 0},
    {3, 2, 1, 1, 0, 0, 0},
};
// Bits per pixel of BG1-BG4; 5 none, 7 the 7-bit EXTBG layer.
static const uint8_t kBitDepths[10][4] = {
    {2, 2, 2, 2}, {4, 4, 2, 5}, {4, 4, 5, 5}, {8, 4, 5, 5}, {8, 2, 5, 5},
    {4, 2, 5, 5}, {4, 5, 5, 5}, {8, 5, 5, 5}, {4, 4, 2, 5}, {8, 7, 5, 5},
};

static int ModeIndex(const PpuRegs &r) {
  int m = r.bgmode & 7;
  if ((r.bgmode & 0x0f) == 9) return 8;
  if (m == 7 && (r.setini & 0x40)) return 9;
  return m;
}

// The BG mode a mode index stands for.
static inline int BaseMode(int m) { return m == 8 ? 1 : m == 9 ? 7 : m; }

// The remainder keeps the sign of a, and x is negative in the left margin. With a = -3 and s = 4
// this returns 1, so the mosaic block starts at -4.
static int FloorMod(int a, int s) {
  int d = a % s;
  return d < 0 ? d + s : d;
}

// True when x is inside the layer's window (layer 0-3 BG, 4 sprites, 5 colour).
static bool InsideWindow(const PpuRegs &r, int layer, int x) {
  int nib, logic;
  if (layer < 4) {
    nib = ((layer < 2 ? r.w12sel : r.w34sel) >> (4 * (layer & 1))) & 15;
    logic = (r.wbglog >> (2 * layer)) & 3;
  } else if (layer == 4) {
    nib = r.wobjsel & 15;
    logic = r.wobjlog & 3;
  } else {
    nib = r.wobjsel >> 4;
    logic = (r.wobjlog >> 2) & 3;
  }
  bool en1 = nib & 2, en2 = nib & 8;
  // Both edges are inclusive. A left edge above the right one gives an empty window, which the
  // invert bit turns into a full one.
  bool w1 = (r.wh[0] <= x && x <= r.wh[1]) != ((nib & 1) != 0);
  bool w2 = (r.wh[2] <= x && x <= r.wh[3]) != ((nib & 4) != 0);
  // The logic (OR, AND, XOR, XNOR) counts only with both windows enabled. With neither enabled
  // every x is outside, whatever the invert bits say.
  if (en1 && en2) {
    switch (logic) {
      case 0: return w1 || w2;
      case 1: return w1 && w2;
      case 2: return w1 != w2;
      default: return w1 == w2;
    }
  }
  if (en1) return w1;
  if (en2) return w2;
  return false;
}

static uint16_t MapEntry(const Ppu *ppu, int layer, int col, int row) {
  uint8_t sc = ppu->regs.bgsc[layer];
  // With sc = 0x53, column 33 and row 34, the base is 0x5000, the cell adds 65, and the two screen
  // steps add 0x400 and 0x800, giving 0x5c41.
  int adr = ((sc & 0xfc) << 8) + (row & 31) * 32 + (col & 31);
  if ((col & 32) && (sc & 1)) adr += 0x400;
  if ((row & 32) && (sc & 2)) adr += (sc & 1) ? 0x800 : 0x400;
  return ppu->vram[adr & 0x7fff];
}

static void SplitColour(uint16_t c, int *r, int *g, int *b) {
  *r = c & 31;
  *g = (c >> 5) & 31;
  *b = (c >> 10) & 31;
}

// Mode-7 colour at screen x (BG1 plane); -1 when transparent by M7SEL bit 7.
static int Mode7Colour(const Ppu *ppu, int x) {
  // Needs m7_start_x and m7_start_y, which ppu_draw_whole_line_legacy sets for the line before it
  // resolves any pixel.
  const PpuRegs &r = ppu->regs;
  int xp = (r.m7sel & 1) ? 255 - x : x;
  int X = (r.m7a * xp + ppu->m7_start_x) >> 8, Y = (r.m7c * xp + ppu->m7_start_y) >> 8;
  int tile;
  // The unsigned casts make negative coordinates fail the same test as those past 1023. Without
  // M7SEL bit 7 both wrap through the masks below.
  if (((unsigned)X > 1023 || (unsigned)Y > 1023) && (r.m7sel & 0x80)) {
    if (!(r.m7sel & 0x40)) return -1;
    tile = 0;
  } else {
    tile = ppu->vram[((Y >> 3) & 127) * 128 + ((X >> 3) & 127)] & 0xff;
  }
  return ppu->vram[tile * 64 + (Y & 7) * 8 + (X & 7)] >> 8;
}

// Offset-per-tile scrolls of screen x for BG1/BG2 in modes 2, 4 and 6.
static void OptScroll(const Ppu *ppu, int m, int layer, int x, int *hofs, int *vofs) {
  const PpuRegs &r = ppu->regs;
  int fine = m == 6 ? 15 : 7;
  int col = (x + (r.hofs[layer] & 7)) >> 3;
  // The leftmost column, and the margin to its left, keep the layer's own scroll. Column 1 is the
  // first to take an offset, hence the - 8 in bx.
  if (col < 1) return;
  int t3 = (r.bgmode & 0x40) ? 16 : 8;
  int bx = (r.hofs[2] + 8 * col - 8) / t3, by = r.vofs[2] / t3;
  uint16_t bit = (uint16_t)(0x2000 << layer);
  uint16_t he, ve;
  if (m == 4) {
    uint16_t e = MapEntry(ppu, 2, bx, by);
    he = (e & 0x8000) ? 0 : e;
    ve = (e & 0x8000) ? e : 0;
  } else {
    he = MapEntry(ppu, 2, bx, by);
    ve = MapEntry(ppu, 2, bx, by + 1);
  }
  // The entry supplies only the coarse horizontal part; the fine bits stay the layer's own. The
  // vertical offset replaces the whole scroll.
  if (he & bit) *hofs = (he & 0x3ff & ~fine) | (r.hofs[layer] & fine);
  if (ve & bit) *vofs = ve & 0x3ff;
}

// Pixel of a tile-based background layer at priority prio; 0 when none.
static bool BgPixel(const Ppu *ppu, int m, int layer, int prio, int x, int line, int screen, int *r, int *g, int *b) {
  const PpuRegs &reg = ppu->regs;
  int bpp = kBitDepths[m][layer];
  bool mos = ((reg.mosaic >> layer) & 1) && (reg.mosaic >> 4);

  int el = ppu->extra_left, er = ppu->extra_right;
  if ((el || er) && !mos) {
    const PpuAnchorBand *a = &ppu->anchor_band[0][layer];
    bool in0 = a->first < a->end && line >= a->first && line < a->end;
    if (!in0) a = &ppu->anchor_band[1][layer];
    bool in = a->first < a->end && line >= a->first && line < a->end;
    // Inside an anchor band the parts left of ca and right of cb move to the outer edges of the
    // margins. With ca = 64 and el = 48, x = -48 reads column 0, x = 15 reads column 63, and 16 to
    // 63 stay empty.
    if (in && 0 < a->left && a->left < a->right) {
      int ca = a->left, cb = a->right;
      if (x < ca - el) x += el;
      else if ((x < ca) || (x >= cb && x < cb + er)) return false;
      else if (x >= cb + er) x -= er;
    }
  }
  // Snapping comes before the scroll and map lookups, so a whole block samples its top-left dot.
  // Columns count from x = 0, lines from mosaic_start_line.
  if (mos) {
    int s = (reg.mosaic >> 4) + 1;
    x -= FloorMod(x, s);
    line -= FloorMod(line - ppu->mosaic_start_line, s);
  }
  int hofs = reg.hofs[layer], vofs = reg.vofs[layer];
  int bm = BaseMode(m);
  if (bm == 2 || bm == 4 || bm == 6) OptScroll(ppu, bm, layer, x, &hofs, &vofs);
  int lx, ly = line;
  // These modes hold two dots per output pixel: the main screen takes the odd one, the sub screen
  // the even one. Under mosaic both take the even dot.
  if (bm == 5 || bm == 6) {
    lx = 2 * (x + hofs) + (screen == 0 && !mos ? 1 : 0);
    if (reg.setini & 1) ly = 2 * line + (ppu->field == 0 && !mos ? 1 : 0);
  } else {
    lx = x + hofs;
  }
  int y = ly + vofs;
  bool big = reg.bgmode & (0x10 << layer);
  int tw = (big || bm == 5 || bm == 6) ? 16 : 8, th = big ? 16 : 8;
  uint16_t entry = MapEntry(ppu, layer, lx >> (tw == 16 ? 4 : 3), y >> (th == 16 ? 4 : 3));
  if (((entry >> 13) & 1) != prio) return false;
  int px = lx & (tw - 1), py = y & (th - 1);
  if (entry & 0x4000) px = tw - 1 - px;
  if (entry & 0x8000) py = th - 1 - py;
  // The flips above cover the full tile, so they also swap its 8x8 quarters: in a flipped 16-wide
  // tile px = 10 becomes 5, which lies in the left half.
  int tile = (entry & 0x3ff) + (px >> 3) + (py >> 3) * 16;
  int chr = ((reg.bg12nba | reg.bg34nba << 8) >> (4 * layer) & 15) << 12;
  int adr = chr + tile * bpp * 4 + (py & 7);
  int bit = 7 - (px & 7);
  int pix = 0;
  for (int plane = 0; plane < bpp; plane += 2) {
    uint16_t w = ppu->vram[(adr + plane * 4) & 0x7fff];
    pix |= ((w >> bit) & 1) << plane;
    pix |= ((w >> (bit + 8)) & 1) << (plane + 1);
  }
  if (!pix) return false;
  int pal = (entry >> 10) & 7;
  if (bpp == 8 && (reg.cgwsel & 1)) {
    *r = (pix & 7) << 2 | (pal & 1) << 1;
    *g = ((pix >> 3) & 7) << 2 | (pal & 2);
    *b = ((pix >> 6) & 3) << 3 | (pal & 4);
    return true;
  }
  int factor = bpp == 2 ? 4 : bpp == 4 ? 16 : 256;
  // Mode 0 gives each layer its own 32 colours: BG3 with palette 3 and pixel 1 reads 4 * (3 + 16)
  // + 1 = 77. At 8 bits per pixel the mask drops the palette term.
  int index = factor * (pal + (m == 0 ? 8 * layer : 0)) + pix;
  SplitColour(ppu->cgram[index & 0xff], r, g, b);
  return true;
}

int ppu_resolve_pixel(Ppu *ppu, int x, int line, int screen, int *r, int *g, int *b) {
  const PpuRegs &reg = ppu->regs;
  int m = ModeIndex(reg);
  uint8_t enabled = (screen ? reg.ts : reg.tm) & g_snes_ppu_dbg_layer_mask;
  uint8_t windowed = screen ? reg.tsw : reg.tmw;
  for (int i = 0; i < kLayerCount[m]; i++) {
    int layer = kLayers[m][i], prio = kPriorities[m][i];
    if (!((enabled >> layer) & 1)) continue;
    if (((windowed >> layer) & 1) && InsideWindow(reg, layer, x)) continue;
    if (layer == 4) {
      uint16_t w = ppu->obj_line[kPpuLineOrigin + x];
      // The top nibble of a sprite word encodes its priority, 2, 6, 10 or 14 for 0 to 3, so a
      // sprite pixel matches just one sprite step of the list.
      if ((w >> 12) != 4 * prio + 2) continue;
      uint16_t direct = ppu->obj_direct_line[kPpuLineOrigin + x];
      if (ppu->extra_objects && ppu->extra_object_count > 0 && (direct & 0x8000)) SplitColour(direct, r, g, b);
      else SplitColour(ppu->cgram[w & 0xff], r, g, b);
      return (w & 0xff) >= 192 ? 4 : 6;
    }
    if (BaseMode(m) == 7) {
      int xm = x;
      if (((reg.mosaic >> layer) & 1) && (reg.mosaic >> 4)) xm -= FloorMod(x, (reg.mosaic >> 4) + 1);
      int c = Mode7Colour(ppu, xm);
      // Covers both the transparent outside area (-1) and colour 0.
      if (c <= 0) continue;
      if (layer == 1) {
        if (((c >> 7) & 1) != prio) continue;
        c &= 0x7f;
        if (!c) continue;
      } else if (reg.cgwsel & 1) {
        *r = (c & 7) << 2;
        *g = ((c >> 3) & 7) << 2;
        *b = ((c >> 6) & 3) << 3;
        return 0;
      }
      SplitColour(ppu->cgram[c], r, g, b);
      return layer;
    }
    if (BgPixel(ppu, m, layer, prio, x, line, screen, r, g, b)) return layer;
  }
  SplitColour(ppu->cgram[0], r, g, b);
  return 5;
}

static inline int Channel(int c, int brightness) { return (c << 3 | c >> 2) * brightness / 15; }

void ppu_draw_whole_line_legacy(Ppu *ppu, int line) {
  const PpuRegs &reg = ppu->regs;
  if (!ppu->pixels || line < 1 || line > kPpuVisibleLines) return;
  if ((reg.bgmode & 7) == 7) {
    int e = line;
    if ((reg.mosaic & 1) && (reg.mosaic >> 4)) e = line - FloorMod(line - ppu->mosaic_start_line, (reg.mosaic >> 4) + 1);
    int y = (reg.m7sel & 2) ? (255 - e) & 0xff : e;
    int h = PpuMode7Clip(reg.m7hofs, reg.m7x), v = PpuMode7Clip(reg.m7vofs, reg.m7y);
    int cx = (int32_t)((uint32_t)reg.m7x << 19) >> 19, cy = (int32_t)((uint32_t)reg.m7y << 19) >> 19;
    // The start point carries 8 fraction bits, so the centre is scaled by 256. Each product loses
    // its low six bits separately; masking the sum instead would give other positions.
    ppu->m7_start_x = ((h * reg.m7a) & ~63) + cx * 256 + ((v * reg.m7b) & ~63) + ((y * reg.m7b) & ~63);
    ppu->m7_start_y = ((y * reg.m7d) & ~63) + cy * 256 + ((h * reg.m7c) & ~63) + ((v * reg.m7d) & ~63);
  }
  int es = ppu->extra_space > kPpuExtraMax ? kPpuExtraMax : ppu->extra_space;
  int el = ppu->extra_left > es ? es : ppu->extra_left, er = ppu->extra_right > es ? es : ppu->extra_right;
  uint8_t *row = reinterpret_cast<uint8_t *>(ppu->pixels) + (size_t)(line - 1) * ppu->pitch;
  int brightness = reg.inidisp & 15;
  bool blank = reg.inidisp & 0x80;
  int clip_mode = reg.cgwsel >> 6, prevent_mode = (reg.cgwsel >> 4) & 3;
  for (int x = -el; x < 256 + er; x++) {
    int r = 0, g = 0, b = 0;
    if (!blank) {
      int code = ppu_resolve_pixel(ppu, x, line, 0, &r, &g, &b);
      bool inside = InsideWindow(reg, 5, x);
      bool clip = clip_mode == 3 || (clip_mode == 1 && !inside) || (clip_mode == 2 && inside);
      if (clip) r = g = b = 0;
      bool prevent = prevent_mode == 3 || (prevent_mode == 1 && !inside) || (prevent_mode == 2 && inside);
      // Code 6 must be excluded before the shift, because bit 6 of cgadsub is the halving flag and
      // not a layer enable.
      if (code <= 5 && ((reg.cgadsub >> code) & 1) && !prevent) {
        int ar, ag, ab;
        bool halve = reg.cgadsub & 0x40;
        int sub_code = 5;
        if (reg.cgwsel & 2) sub_code = ppu_resolve_pixel(ppu, x, line, 1, &ar, &ag, &ab);
        // Code 5 means the sub screen is unused or shows only its backdrop; the fixed colour then
        // stands in. In the second case halving is dropped: 20 plus a fixed 10 gives 30, while 20
        // plus a sub-screen 10 with halving gives 15.
        if (sub_code == 5) {
          SplitColour(reg.fixed_color, &ar, &ag, &ab);
          if (reg.cgwsel & 2) halve = false;
        }
        if (reg.cgadsub & 0x80) {
          r -= ar;
          g -= ag;
          b -= ab;
        } else {
          r += ar;
          g += ag;
          b += ab;
        }
        // Halving comes before the clamp: 31 + 31 becomes 62 and then 31, where clamping first
        // would leave 15.
        if (halve) {
          r >>= 1;
          g >>= 1;
          b >>= 1;
        }
        r = r < 0 ? 0 : r > 31 ? 31 : r;
        g = g < 0 ? 0 : g > 31 ? 31 : g;
        b = b < 0 ? 0 : b > 31 ? 31 : b;
      }
    }
    // Column x = 0 sits es pixels into the row even when el is smaller, so the picture stays in
    // place and the unused outer pixels are left unwritten.
    uint8_t *p = row + (size_t)(es + x) * 4;
    p[0] = (uint8_t)Channel(b, brightness);
    p[1] = (uint8_t)Channel(g, brightness);
    p[2] = (uint8_t)Channel(r, brightness);
    p[3] = 0;
  }
}
