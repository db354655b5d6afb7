// Picture unit: the mode-7 HD surface. After each line the bound surface
// receives scale rows for it: on plain mode-7 lines the plane is sampled
// again at scale x scale positions per pixel, so rotated and zoomed planes
// stay smooth; every other line is the output row with each pixel repeated.
#include <cstring>

#include "snes/ppu.h"
#include "snes/ppu_internal.h"

static inline int Sext13(uint16_t v) { return (int32_t)((uint32_t)v << 19) >> 19; }

static inline uint32_t *SurfaceRow(const PpuMode7HdSurface &hd, size_t row) {
  return reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(hd.pixels) + row * hd.pitch);
}

// Colour-window region of a CGWSEL field: 0 everywhere, 1 inside, 2 outside,
// 3 nowhere.
static inline bool InRegion(int mode, bool inside) {
  return mode == 0 || (mode == 1 && inside) || (mode == 2 && !inside);
}

// n / d rounded down.
static inline int64_t FloorDiv(int64_t n, int64_t d) {
  int64_t q = n / d;
  return (n % d != 0 && n < 0) ? q - 1 : q;
}

// Coverage bits of x: BG1 on the main and sub screen, sprites on the main and
// sub screen, inside the colour window.
enum : uint8_t { kBg1Main = 1, kBg1Sub = 2, kObjMain = 4, kObjSub = 8, kInsideWindow = 16 };

static void Cover(uint8_t *cov, const PpuSpanList &w, bool masked, uint8_t bit) {
  for (int i = 0; i < w.count; i++) {
    if (((w.mask >> i) & 1) != masked) continue;
    int a = w.edges[i] < -kPpuLineOrigin ? -kPpuLineOrigin : w.edges[i];
    int b = w.edges[i + 1] > kPpuLineWidth - kPpuLineOrigin ? kPpuLineWidth - kPpuLineOrigin : w.edges[i + 1];
    for (int x = a; x < b; x++) cov[x + kPpuLineOrigin] |= bit;
  }
}

static void Coverage(Ppu *ppu, int line, int el, int er, uint8_t *cov) {
  const PpuRegs &r = ppu->regs;
  memset(cov, 0, kPpuLineWidth);
  PpuSpanList w;
  for (int screen = 0; screen < 2; screen++) {
    uint8_t on = (screen ? r.ts : r.tm) & g_snes_ppu_dbg_layer_mask, win = screen ? r.tsw : r.tmw;
    if (on & 1) {
      if (win & 1) PpuWindows_CalcWithExtra(&w, ppu, 0, line, el, er);
      else PpuWindows_Clear(&w, ppu, 0, line);
      Cover(cov, w, false, screen ? kBg1Sub : kBg1Main);
    }
    if (on & 0x10) {
      if (win & 0x10) {
        PpuWindows_CalcWithExtra(&w, ppu, 4, line, el, er);
      } else {
        memset(&w, 0, sizeof(w));
        w.edges[0] = (int16_t)-el;
        w.edges[1] = (int16_t)(256 + er);
        w.count = 1;
      }
      Cover(cov, w, false, screen ? kObjSub : kObjMain);
    }
  }
  PpuWindows_CalcWithExtra(&w, ppu, 5, line, el, er);
  Cover(cov, w, true, kInsideWindow);
}

// True when the line is drawn at the higher resolution: plain mode 7 without
// what the plane alone cannot show (EXTBG, pseudo hi-res, interlace, direct
// colour, BG1 mosaic, a line enhancer, the always-visible HUD, captures).
static bool HdLine(const Ppu *ppu, int line) {
  const PpuRegs &r = ppu->regs;
  if (ppu->m7hd.scale < 2 || (r.bgmode & 7) != 7 || (r.inidisp & 0x80) || (r.setini & 0x49) || (r.cgwsel & 1))
    return false;
  if (r.mosaic >= 0x10 && (r.mosaic & 1)) return false;
  if (ppu->line_enhancer || (ppu->hud_split & 0x80)) return false;
  for (int slot = 0; slot < 5; slot++)
    if (PpuOverlayCaptureActive(ppu, slot, line)) return false;
  return true;
}

void PpuDrawMode7HdLine(Ppu *ppu, int line) {
  const PpuMode7HdSurface &hd = ppu->m7hd;
  if (!hd.pixels || line < 1 || line > (int)hd.height) return;
  int S = (int)hd.scale, W = (int)hd.width;
  size_t row0 = (size_t)(line - 1) * S, row_bytes = (size_t)W * S * 4;
  int es = ppu->extra_space > kPpuExtraMax ? kPpuExtraMax : ppu->extra_space;
  if (!ppu->pixels || W != 2 * es + 256 || ppu->pitch < (uint32_t)W * 4) {
    for (int j = 0; j < S; j++) memset(SurfaceRow(hd, row0 + j), 0, row_bytes);
    return;
  }
  if (!HdLine(ppu, line)) {
    const uint8_t *frame = reinterpret_cast<const uint8_t *>(ppu->pixels);
    const uint32_t *out = reinterpret_cast<const uint32_t *>(frame + (size_t)(line - 1) * ppu->pitch);
    uint32_t *dst = SurfaceRow(hd, row0);
    for (int c = 0; c < W; c++)
      for (int k = 0; k < S; k++) dst[c * S + k] = out[c];
    for (int j = 1; j < S; j++) memcpy(SurfaceRow(hd, row0 + j), dst, row_bytes);
    return;
  }

  const PpuRegs &r = ppu->regs;
  int el = ppu->extra_left > es ? es : ppu->extra_left, er = ppu->extra_right > es ? es : ppu->extra_right;
  uint8_t cov[kPpuLineWidth];
  Coverage(ppu, line, el, er, cov);

  // Plane position of sub-pixel k of x on sub-row j, in units of 1 / (256 S):
  //   base + step_x (x S + k) + step_y j,
  // the exact form of X0 + a (x + k / S) + b j / S with a = M7A / 256 and
  // b = M7B / 256 (likewise Y with M7C, M7D).
  int h = PpuMode7Clip(r.m7hofs, r.m7x), v = PpuMode7Clip(r.m7vofs, r.m7y);
  int y = (r.m7sel & 2) ? 255 - line : line;
  int64_t base_x = (int64_t)h * r.m7a + (int64_t)(v + y) * r.m7b + 256 * (int64_t)Sext13(r.m7x);
  int64_t base_y = (int64_t)h * r.m7c + (int64_t)(v + y) * r.m7d + 256 * (int64_t)Sext13(r.m7y);
  int64_t ax = r.m7a, cy = r.m7c, bx = r.m7b, dy = r.m7d;
  if (r.m7sel & 1) {  // horizontal flip: the line runs from column 255 backwards
    base_x += 255 * ax;
    base_y += 255 * cy;
    ax = -ax;
    cy = -cy;
  }
  if (r.m7sel & 2) {  // vertical flip: sub-rows step upwards
    bx = -bx;
    dy = -dy;
  }
  base_x *= S;
  base_y *= S;
  int64_t unit = 256 * (int64_t)S;
  int shift = S == 1 ? 8 : S == 2 ? 9 : S == 4 ? 10 : 0;  // unit as a power of two
  bool clip_outside = r.m7sel & 0x80, tile0 = r.m7sel & 0x40;
  int clip_mode = r.cgwsel >> 6, math_mode = (r.cgwsel >> 4) & 3;
  bool math_on = r.cgadsub & 0x3f;
  bool direct = ppu->extra_objects && ppu->extra_object_count > 0;
  const uint16_t *vram = ppu->vram;
  const uint16_t *obj = ppu->obj_line + kPpuLineOrigin;

  for (int j = 0; j < S; j++) {
    uint32_t *dst = SurfaceRow(hd, row0 + j);
    memset(dst, 0, row_bytes);
    dst += (size_t)(es - el) * S;
    int64_t nx = base_x + bx * j + ax * ((int64_t)-el * S);
    int64_t ny = base_y + dy * j + cy * ((int64_t)-el * S);
    for (int x = -el; x < 256 + er; x++) {
      uint8_t c = cov[x + kPpuLineOrigin];
      bool inside = c & kInsideWindow;
      bool keep = InRegion(clip_mode, inside), math = math_on && InRegion(math_mode, inside);
      for (int k = 0; k < S; k++, nx += ax, ny += cy) {
        int64_t X = shift ? nx >> shift : FloorDiv(nx, unit), Y = shift ? ny >> shift : FloorDiv(ny, unit);
        int colour = 0;
        bool outside = X < 0 || X > 1023 || Y < 0 || Y > 1023;
        if (!(outside && clip_outside && !tile0)) {
          int tile = 0;
          if (!(outside && clip_outside)) {
            X &= 1023;
            Y &= 1023;
            tile = vram[(Y >> 3) * 128 + (X >> 3)] & 0xff;
          }
          colour = vram[(tile * 64 + (Y & 7) * 8 + (X & 7)) & 0x7fff] >> 8;
        }
        uint16_t bg = colour ? (uint16_t)(0x5000 + colour) : kPpuBackdropWord;
        uint16_t main = (c & kBg1Main) ? bg : kPpuBackdropWord;
        uint16_t sub = (c & kBg1Sub) ? bg : kPpuBackdropWord;
        if ((c & kObjMain) && obj[x] > main) main = obj[x];
        if ((c & kObjSub) && obj[x] > sub) sub = obj[x];
        dst[(size_t)(x + el) * S + k] = PpuComposePixel(ppu, main, sub, x, keep, math, direct);
      }
    }
  }
}
