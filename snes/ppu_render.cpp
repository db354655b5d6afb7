// Picture unit: the fast line renderer. Layers are drawn span by span into
// three line buffers of pixel words (main screen, sub screen, sprites) and
// then composed with the colour window and colour math.
#include <cstdlib>
#include <cstring>

#include "host/env_switch.h"
#include "runtime/state_stream.h"
#include "snes/ppu.h"
#include "snes/ppu_internal.h"
#include "snes/ws_shadow.h"

// Screen column x sits at index kOrigin + x of a line buffer, so margin columns left of the
// picture have negative x. A pixel word carries depth in bits 12-15, layer code in bits 8-11 and
// the CGRAM index in the low byte, where 0 means transparent. Because depth is on top, plain
// integer comparison of two words decides which pixel is in front, and the drawing and merging
// code here relies on that.
constexpr int kOrigin = kPpuLineOrigin;

// Square sprite sizes by OBSEL bits 5-7, small then large.
static const uint8_t kSpriteSizes[8][2] = {{8, 16}, {8, 32}, {8, 64}, {16, 32}, {16, 64}, {32, 64}, {16, 32}, {16, 32}};
// Colour-window region selection: mode m gives (mask & k[m]) ^ k[m + 4].
static const uint8_t kCwBitsMod[8] = {0x00, 0xff, 0xff, 0x00, 0xff, 0x00, 0xff, 0x00};

// Base words (depth << 12 | layer code << 8) of the layers by mode, low and
// high tile priority. Hardware order front to back:
//   modes 0/1: S3 1H 2H S2 1L 2L S1 3H 4H S0 3L 4L (mode 1 BG3H may go first)
//   modes 2/3: S3 1H S2 2H S1 1L S0 2L
// with sprites at depths 2, 6, 10, 14. Mode-0 BG4 keeps its own layer code
// so colour math follows CGADSUB bit 3, and sits one depth below BG3.
static const uint16_t kMode0Lo[4] = {0x8000, 0x7100, 0x2200, 0x1300};
static const uint16_t kMode0Hi[4] = {0xc000, 0xb100, 0x4200, 0x3300};
static const uint16_t kMode1Lo[3] = {0x8000, 0x7100, 0x1200};
static const uint16_t kMode1Hi[3] = {0xc000, 0xb100, 0x3200};
static const uint16_t kMode23Lo[2] = {0x4000, 0x1100};
static const uint16_t kMode23Hi[2] = {0xc000, 0x8100};

static EnvSwitch s_edge_clip{"QUILLFEN_WS_OBJ_EDGE_CLIP"};

// ---------------------------------------------------------------------------
// Shared hardware helpers
// ---------------------------------------------------------------------------

static inline int Sext13(uint16_t v) { return (int32_t)((uint32_t)v << 19) >> 19; }

// Both inputs are 13-bit signed values, so their difference fits 14 bits and bit 13 acts as its
// sign. The result keeps the low 10 bits and refills the upper ones from that sign: 1500 becomes
// 476, while -5 stays -5.
int PpuMode7Clip(uint16_t scroll, uint16_t centre) {
  int d = Sext13(scroll) - Sext13(centre);
  return (d & 0x2000) ? (d | ~0x3ff) : (d & 0x3ff);
}

int PpuMosaicLine(const Ppu *ppu, int line) {
  int s = (ppu->regs.mosaic >> 4) + 1;
  if (s == 1) return line;
  int d = (line - ppu->mosaic_start_line) % s;
  if (d < 0) d += s;
  return line - d;
}

// Columns 0-255 come from mosaic_map, which UpdateTables must have built for the same block size
// s. Margin columns are computed and round towards the left: with s = 4, column -1 has remainder 3
// and belongs to the block starting at -4.
static inline int MosaicX(const Ppu *ppu, int x, int s) {
  if (x >= 0 && x < 256) return ppu->mosaic_map[x];
  int d = x % s;
  if (d < 0) d += s;
  return x - d;
}

static inline bool InBand(const PpuBand &b, int line) { return b.first < b.end && line >= b.first && line < b.end; }

// Word address of a map entry. The map consists of 32 x 32 blocks of 0x400 words, and BGSC bits 0
// and 1 enable a second block across and down. The lower block follows the right one when both
// exist: with both bits set, tile (33, 32) lies at 0x400 + 0x800 + 1 = 0xc01 past the base.
// Coordinates wrap through the masks, so negative ones work too.
static inline uint32_t MapAddr(uint8_t bgsc, int tx, int ty) {
  uint32_t adr = ((bgsc & 0xfc) << 8) + ((ty & 31) << 5) + (tx & 31);
  if ((tx & 32) && (bgsc & 1)) adr += 0x400;
  if ((ty & 32) && (bgsc & 2)) adr += (bgsc & 1) ? 0x800 : 0x400;
  return adr & 0x7fff;
}

// The two registers are joined into one 16-bit value with a nibble per layer, in units of 0x1000
// words. A bg12nba of 0x52 puts layer 0 at 0x2000 and layer 1 at 0x5000.
static inline uint32_t ChrBase(const PpuRegs &r, int layer) {
  return (uint32_t)(((r.bg12nba | r.bg34nba << 8) >> (4 * layer)) & 0xf) << 12;
}

// screen is 0 for the main screen and 1 for the sub screen. The debug mask can hide a layer on
// both without touching the registers.
static inline bool LayerOn(const Ppu *ppu, int screen, int layer) {
  uint8_t en = screen ? ppu->regs.ts : ppu->regs.tm;
  return ((en & g_snes_ppu_dbg_layer_mask) >> layer) & 1;
}

// Column arithmetic takes the margin widths through these capped readers, so a larger setting
// cannot push it past kPpuExtraMax columns on a side.
static inline int ExtraSpace(const Ppu *ppu) { return ppu->extra_space > kPpuExtraMax ? kPpuExtraMax : ppu->extra_space; }
static inline int ExtraLeft(const Ppu *ppu) { return ppu->extra_left > kPpuExtraMax ? kPpuExtraMax : ppu->extra_left; }
static inline int ExtraRight(const Ppu *ppu) { return ppu->extra_right > kPpuExtraMax ? kPpuExtraMax : ppu->extra_right; }

static inline bool ExtraObjectsOn(const Ppu *ppu) { return ppu->extra_objects && ppu->extra_object_count > 0; }

static inline uint32_t *OutputRow(const Ppu *ppu, int line) {
  return reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(ppu->pixels) + (size_t)(line - 1) * ppu->pitch);
}

// ---------------------------------------------------------------------------
// Windows
// ---------------------------------------------------------------------------

bool PpuLayerInWidescreen(const Ppu *ppu, int layer, int line) {
  // A zero mask places no restriction; a nonzero one lists the layers that may enter the margins.
  if (ppu->ws_layer_mask && !(ppu->ws_layer_mask & (1 << layer))) return false;
  if ((ppu->clamp_mask | ppu->mirror_mask | ppu->repeat_mask) & (1 << layer)) return false;
  if (InBand(ppu->clamp_band[layer], line) || InBand(ppu->repeat_band[layer], line) ||
      InBand(ppu->stretch_band[layer], line))
    return false;
  // BG3 stays inside 256 columns unless a widening line is set, and then it widens from that line
  // downwards. A value of 0 turns widening off.
  if (layer == 2 && (ppu->bg3_widen_line == 0 || line < ppu->bg3_widen_line)) return false;
  return true;
}

// The four bits hold two per window: the lower one inverts the window and the upper one enables
// it. Layer 4 stands for the sprites and 5 for the colour window.
static inline uint8_t WindowNibble(const PpuRegs &r, int layer) {
  switch (layer) {
    case 0: return r.w12sel & 15;
    case 1: return r.w12sel >> 4;
    case 2: return r.w34sel & 15;
    case 3: return r.w34sel >> 4;
    case 4: return r.wobjsel & 15;
    default: return r.wobjsel >> 4;
  }
}

// Two bits choose how two enabled windows combine: 0 is OR, 1 is AND, 2 is XOR and 3 is XNOR.
// CalcWindows uses the value only when both windows are on.
static inline int WindowLogic(const PpuRegs &r, int layer) {
  if (layer < 4) return (r.wbglog >> (2 * layer)) & 3;
  return layer == 4 ? r.wobjlog & 3 : (r.wobjlog >> 2) & 3;
}

// One visible span over [lo, hi). Clearing the whole structure also resets the mask and the
// per-span source offsets that the drawers add to x.
static void SetPlain(PpuSpanList *w, int lo, int hi) {
  memset(w, 0, sizeof(*w));
  w->edges[0] = (int16_t)lo;
  w->edges[1] = (int16_t)hi;
  w->count = 1;
}

// Cuts the line at the window borders and then tests each piece once. Two windows add at most four
// cuts to the two outer edges, which gives up to five spans. A set bit in mask means the span is
// inside the combined window, which hides a layer but merely selects a region for the colour
// window.
static void CalcWindows(PpuSpanList *w, Ppu *ppu, int layer, int line, int extra_left, int extra_right) {
  const PpuRegs &r = ppu->regs;
  int d = extra_left, e = extra_right;
  if (layer < 4 && !PpuLayerInWidescreen(ppu, layer, line)) d = e = 0;
  int lo = -d, hi = 256 + e;
  SetPlain(w, lo, hi);

  uint8_t nib = WindowNibble(r, layer);
  int wl[2], wr[2];
  bool en[2], inv[2];
  for (int k = 0; k < 2; k++) {
    wl[k] = r.wh[2 * k];
    wr[k] = r.wh[2 * k + 1];
    if (d || e) {
      // A window that touches the picture's edge is extended over the margin on that side, so an
      // effect covering the whole 256 columns covers the widened line as well.
      if (wl[k] == 0) wl[k] = -d;
      if (wr[k] == 255) wr[k] = 255 + e;
    }
    // Layers and windows picked for expansion move both borders outwards by the margin widths,
    // limited to the line. The test uses the register values, so a window that is empty there
    // (right below left) is not expanded into a visible one.
    if (((ppu->win_expand_layers >> layer) & 1) && ((ppu->win_expand_windows >> k) & 1) &&
        r.wh[2 * k + 1] >= r.wh[2 * k]) {
      wl[k] = wl[k] - extra_left > -d ? wl[k] - extra_left : -d;
      wr[k] = wr[k] + extra_right < 255 + e ? wr[k] + extra_right : 255 + e;
    }
    inv[k] = (nib >> (2 * k)) & 1;
    en[k] = (nib >> (2 * k + 1)) & 1;
  }
  // With neither window enabled the single plain span set above is the answer.
  if (!en[0] && !en[1]) return;

  int n = 2;
  int16_t *ed = w->edges;
  for (int k = 0; k < 2; k++) {
    // An empty window contributes no cuts. The inside test below still fails for it in every
    // column, so an inverted empty window covers the whole line.
    if (!en[k] || wr[k] < wl[k]) continue;
    int cand[2] = {wl[k], wr[k] + 1};
    for (int c : cand) {
      // Cuts at or beyond the outer edges would create empty spans. Window ends are inclusive, so
      // the right cut is one column later: a window 40-80 gives the edges 0, 40, 81, 256 and mask
      // 2.
      if (c <= lo || c >= hi) continue;
      int j = 0;
      while (j < n && ed[j] < c) j++;
      // A border shared by both windows is inserted once, which keeps the edges strictly
      // increasing.
      if (ed[j] == c) continue;
      memmove(ed + j + 1, ed + j, (size_t)(n - j) * sizeof(int16_t));
      ed[j] = (int16_t)c;
      n++;
    }
  }
  w->count = (uint8_t)(n - 1);
  int logic = WindowLogic(r, layer);
  uint8_t mask = 0;
  for (int i = 0; i < n - 1; i++) {
    // No window border lies inside a span, so its first column answers for all of its columns.
    int s = ed[i];
    bool in[2];
    for (int k = 0; k < 2; k++) in[k] = ((wl[k] <= s && s <= wr[k]) != inv[k]);
    bool v;
    if (en[0] && en[1]) {
      switch (logic) {
        case 0: v = in[0] || in[1]; break;
        case 1: v = in[0] && in[1]; break;
        case 2: v = in[0] != in[1]; break;
        default: v = in[0] == in[1]; break;
      }
    } else {
      v = en[0] ? in[0] : in[1];
    }
    if (v) mask |= (uint8_t)(1 << i);
  }
  w->mask = mask;
}

// Without margins a layer's span list depends on the window registers alone,
// so the last list of each layer is kept with them.
void PpuWindows_CalcWithExtra(PpuSpanList *w, Ppu *ppu, int layer, int line, int extra_left, int extra_right) {
  // With margins the result also depends on the line, through the widescreen bands, and on the
  // expansion settings, so it bypasses the cache.
  if (extra_left || extra_right) {
    CalcWindows(w, ppu, layer, line, extra_left, extra_right);
    return;
  }
  const PpuRegs &r = ppu->regs;
  // Packs the four window positions, the enable and invert bits and the logic into one value. Bit
  // 40 keeps a real key different from 0, so a zeroed window_key counts as no stored list.
  uint64_t key = (uint64_t)r.wh[0] | (uint64_t)r.wh[1] << 8 | (uint64_t)r.wh[2] << 16 | (uint64_t)r.wh[3] << 24 |
                 (uint64_t)WindowNibble(r, layer) << 32 | (uint64_t)WindowLogic(r, layer) << 36 | (uint64_t)1 << 40;
  if (ppu->window_key[layer] == key) {
    memset(w, 0, sizeof(*w));
    memcpy(w->edges, ppu->window_edges[layer], sizeof(w->edges));
    w->count = ppu->window_count[layer];
    w->mask = ppu->window_mask[layer];
    return;
  }
  CalcWindows(w, ppu, layer, line, 0, 0);
  ppu->window_key[layer] = key;
  memcpy(ppu->window_edges[layer], w->edges, sizeof(w->edges));
  ppu->window_count[layer] = w->count;
  ppu->window_mask[layer] = w->mask;
}

// The unwindowed counterpart of the window calculation. Sprites and the colour window (layer 4 and
// up) take the margins without the per-layer widescreen test.
void PpuWindows_Clear(PpuSpanList *w, Ppu *ppu, int layer, int line) {
  int l = ExtraLeft(ppu), r = ExtraRight(ppu);
  if (!l && !r) {
    SetPlain(w, 0, 256);
  } else if (layer >= 4) {
    SetPlain(w, -l, 256 + r);
  } else if (!PpuLayerInWidescreen(ppu, layer, line)) {
    SetPlain(w, 0, 256);
  } else {
    SetPlain(w, -l, 256 + r);
  }
}

// Windows hide a layer separately on the two screens, so the register consulted depends on the
// screen being drawn, while the window shape is shared.
static void LayerSpans(Ppu *ppu, int screen, int layer, int line, PpuSpanList *w) {
  uint8_t win = screen ? ppu->regs.tsw : ppu->regs.tmw;
  if ((win >> layer) & 1) PpuWindows_CalcWithExtra(w, ppu, layer, line, ExtraLeft(ppu), ExtraRight(ppu));
  else PpuWindows_Clear(w, ppu, layer, line);
}

// Span i clipped to the line buffers; false when masked or empty.
static inline bool SpanRange(const PpuSpanList &w, int i, int *x0, int *x1) {
  // The clipping that follows protects the line buffers: the drawers index them with the returned
  // columns and do no bounds check of their own.
  if ((w.mask >> i) & 1) return false;
  int a = w.edges[i], b = w.edges[i + 1];
  if (a < -kOrigin) a = -kOrigin;
  if (b > kPpuLineWidth - kOrigin) b = kPpuLineWidth - kOrigin;
  *x0 = a;
  *x1 = b;
  return a < b;
}

// ---------------------------------------------------------------------------
// Background tiles
// ---------------------------------------------------------------------------

// The bit-plane words of one tile row.
template <int kBpp>
struct TileRow {
  // Word k carries plane 2k in its low byte and plane 2k + 1 in its high byte. Word pairs of one
  // character are 8 words apart, and the address wraps at 32K words.
  uint16_t w[kBpp / 2];
  TileRow(const uint16_t *vram, uint32_t adr) {
    for (int k = 0; k < kBpp / 2; k++) w[k] = vram[(adr + 8 * k) & 0x7fff];
  }
  // Colour index (0 = transparent) of pixel `bit` (7 = leftmost).
  int Pixel(int bit) const {
    int pix = 0;
    // Shifting by bit + 7 brings the high byte's bit to position 1, next to the low byte's bit at
    // position 0. The pair then moves up by two for each further word.
    for (int k = 0; k < kBpp / 2; k++) pix |= (((w[k] >> bit) & 1) | ((w[k] >> (bit + 7)) & 2)) << (2 * k);
    return pix;
  }
};

template <int kBpp>
static inline int TilePixel(const uint16_t *vram, uint32_t adr, int bit) {
  return TileRow<kBpp>(vram, adr).Pixel(bit);
}

// Bit-plane bytes spread over the bytes of a word: byte i of v[0][b] is bit
// 7 - i of b (left to right on screen), byte i of v[1][b] is bit i
// (horizontally flipped).
struct PlaneSpread {
  uint64_t v[2][256];
};
static constexpr PlaneSpread MakePlaneSpread() {
  PlaneSpread t{};
  for (int b = 0; b < 256; b++)
    for (int i = 0; i < 8; i++) {
      t.v[0][b] |= (uint64_t)((b >> (7 - i)) & 1) << (8 * i);
      t.v[1][b] |= (uint64_t)((b >> i) & 1) << (8 * i);
    }
  return t;
}
static constexpr PlaneSpread kPlaneSpread = MakePlaneSpread();

// The 8 colour indices of a tile row, byte i = screen pixel i (0 = transparent).
template <int kBpp>
static inline uint64_t RowPixels(const uint16_t *vram, uint32_t adr, bool hflip) {
  uint16_t w[kBpp / 2], any = 0;
  // Loads the words and ORs them together in the same pass, so blank rows leave before any
  // spreading.
  for (int k = 0; k < kBpp / 2; k++) any |= w[k] = vram[(adr + 8 * k) & 0x7fff];
  if (!any) return 0;  // transparent row
  const uint64_t *spread = kPlaneSpread.v[hflip];
  uint64_t row = 0;
  // Each spread byte is 0 or 1, and the planes shift into separate bits, so nothing crosses into a
  // neighbouring pixel. For the word 0x0180 without flip, plane 0 sets pixel 0 to 1 and plane 1
  // sets pixel 7 to 2.
  for (int k = 0; k < kBpp / 2; k++) row |= spread[w[k] & 0xff] << (2 * k) | spread[w[k] >> 8] << (2 * k + 1);
  return row;
}

// Eight pixel words side by side (GCC/Clang vector extension).
typedef uint8_t PixelBytes16 __attribute__((vector_size(16)));
typedef uint16_t PixelWords8 __attribute__((vector_size(16)));
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "byte i of a row word is screen pixel i");

// The 8 pixel bytes of a row widened to words (interleaved with zero bytes).
static inline PixelWords8 RowWords(uint64_t row) {
  typedef uint64_t Quads2 __attribute__((vector_size(16)));
  PixelBytes16 b = (PixelBytes16)Quads2{row, 0}, zero = {};
  PixelBytes16 w = __builtin_shufflevector(b, zero, 0, 16, 1, 17, 2, 18, 3, 19, 4, 20, 5, 21, 6, 22, 7, 23);
  PixelWords8 c;
  memcpy(&c, &w, sizeof(c));
  return c;
}

// The 8 pixels of a row into d: an opaque pixel replaces a word below base.
static inline void MergeGroup(uint16_t *d, uint64_t row, uint16_t base) {
  // Branch-free form of MergeRow for eight whole pixels. It touches d[0] to d[7], so the caller
  // must have eight columns left in the span. The memcpy calls allow d to have any word alignment.
  PixelWords8 c = RowWords(row), v;
  memcpy(&v, d, sizeof(v));
  v = (c == 0 || v >= base) ? v : c + base;
  memcpy(d, &v, sizeof(v));
}

// The same for pixels 0..n-1.
static inline void MergeRow(uint16_t *d, uint64_t row, int n, uint16_t base) {
  // The loop ends once the remaining pixels are transparent. The comparison is with base, which
  // already contains depth, layer code and palette, so a pixel of equal or greater depth word
  // stays.
  for (int i = 0; row && i < n; i++, row >>= 8) {
    unsigned c = (unsigned)row & 0xff;
    if (c && d[i] < base) d[i] = (uint16_t)(base + c);
  }
}

// Per-layer values that stay constant along a line, read from the registers once by SetupLayer.
// lo_base and hi_base are the pixel words for the two tile priorities before palette and colour
// index are added.
struct BgLayer {
  const uint16_t *vram;
  uint8_t bgsc;
  uint32_t chr;
  int ts;  // tile shift, 3 or 4
  uint16_t lo_base, hi_base;
  bool shadow;  // margin tiles through the tile shadow
  int layer;
  int hofs;
};

// BGMODE bits 4-7 select 16 x 16 tiles for layers 0-3. The shadow is used only when the drawer
// asks for it and it is active for this layer.
static BgLayer SetupLayer(const Ppu *ppu, int layer, uint16_t hi_base, uint16_t lo_base, bool shadow) {
  const PpuRegs &r = ppu->regs;
  BgLayer L;
  L.vram = ppu->vram;
  L.bgsc = r.bgsc[layer];
  L.chr = ChrBase(r, layer);
  L.ts = (r.bgmode & (0x10 << layer)) ? 4 : 3;
  L.lo_base = lo_base;
  L.hi_base = hi_base;
  L.shadow = shadow && WsShadowLayerActive(layer);
  L.layer = layer;
  L.hofs = r.hofs[layer];
  return L;
}

// lx and y are layer coordinates with scroll already added, while screen_x is the column on
// screen. The shadow lookup receives the VRAM entry as well and returns the entry to draw.
static inline uint16_t FetchEntry(const BgLayer &L, int screen_x, int lx, int y) {
  uint32_t adr = MapAddr(L.bgsc, lx >> L.ts, y >> L.ts);
  uint16_t entry = L.vram[adr];
  if (L.shadow) entry = WsShadowTile(L.layer, screen_x, y, L.hofs >> L.ts, (uint16_t)adr, entry);
  return entry;
}

// Tile-row address of layer x lx, line y for a map entry, and the bit of lx.
template <int kBpp>
static inline uint32_t RowAddr(const BgLayer &L, uint16_t entry, int lx, int y, int *bit) {
  // Flips act on the whole tile before it is split into characters, so a flipped 16 x 16 tile also
  // swaps its halves. The right half is the next character and the lower half is 16 characters on:
  // tile 0x20 at pixel (9, 9) without flips reads character 0x31. A character takes kBpp * 4
  // words.
  int tmask = (1 << L.ts) - 1;
  int py = y & tmask, px = lx & tmask;
  if (entry & 0x8000) py = tmask - py;
  if (entry & 0x4000) px = tmask - px;
  uint32_t tile = (entry & 0x3ff) + (uint32_t)(px >> 3) + (uint32_t)(py >> 3) * 16;
  *bit = 7 - (px & 7);
  return L.chr + tile * (kBpp * 4) + (uint32_t)(py & 7);
}

// The palette number is scaled by the palette size, so palette 3 adds 12 with 2 bits per pixel and
// 0x30 with 4. Layers with 8 bits per pixel index the whole CGRAM and add nothing.
template <int kBpp>
static inline uint16_t PaletteOffset(uint16_t entry) {
  return kBpp == 8 ? 0 : (uint16_t)(((entry >> 10) & 7) << kBpp);
}

// Map word address of layer tile (tx, ty) = row base (ty) + column offset (tx).
static inline uint32_t MapRowBase(uint8_t bgsc, int ty) {
  // No wrap is applied here; BgLine::MapAddr masks the address after adding the column.
  uint32_t adr = ((bgsc & 0xfc) << 8) + ((ty & 31) << 5);
  if ((ty & 32) && (bgsc & 2)) adr += (bgsc & 1) ? 0x800 : 0x400;
  return adr;
}

// What a layer's tile rows on one line share: the map row, and the address of
// the character row of tile 0 without and with vertical flip. The address of
// a tile row is linear in the tile number, so the row and tile terms add up.
template <int kBpp>
struct BgLine {
  uint32_t map_row;
  uint32_t map_right;  // column offset of map columns 32-63
  uint32_t chr_row[2];
  BgLine(const BgLayer &L, int y) {
    int ty = y >> L.ts, tmask = (1 << L.ts) - 1;
    map_row = MapRowBase(L.bgsc, ty);
    map_right = (L.bgsc & 1) ? 0x400 : 0;
    // Both vertical flips are worked out once per line, and the entry's bit 15 later picks one as
    // an array index. This must give the same address as the free RowAddr above, which the
    // per-pixel drawers use.
    for (int flip = 0; flip < 2; flip++) {
      int py = flip ? tmask - (y & tmask) : y & tmask;
      chr_row[flip] = L.chr + (uint32_t)(py >> 3) * 16 * (kBpp * 4) + (uint32_t)(py & 7);
    }
  }
  uint32_t MapAddr(int tx) const { return (map_row + (uint32_t)(tx & 31) + ((tx & 32) ? map_right : 0)) & 0x7fff; }
  // Character row of the 8-pixel group of entry's tile that holds layer x lx
  // (tiles 16 pixels wide when big).
  template <bool kBig>
  uint32_t RowAddr(uint16_t entry, int lx) const {
    uint32_t tile = entry & 0x3ff;
    // Horizontal flip mirrors the 0-15 position inside the tile, so a flipped big tile takes its
    // second character for the left half.
    if (kBig) tile += (uint32_t)((((entry & 0x4000) ? 15 : 0) ^ (lx & 15)) >> 3);
    return chr_row[entry >> 15] + tile * (kBpp * 4);
  }
};

// An opaque pixel word is this base plus the colour index. Entry bit 13 is the tile priority and
// selects between the two depths.
template <int kBpp>
static inline uint16_t EntryBase(const BgLayer &L, uint16_t entry) {
  return (uint16_t)(((entry & 0x2000) ? L.hi_base : L.lo_base) + PaletteOffset<kBpp>(entry));
}

// Draws [x0, x1) of a layer whose line coordinate is y, one 8-pixel group of
// a tile row per step: a short group where lx is not a multiple of 8, then
// whole groups, then what is left.
template <int kBpp, bool kBig, bool kShadow>
static void DrawTilesSized(const BgLayer &L, uint16_t *dst, int x0, int x1, int off, int y) {
  int x = x0;
  int lx = x0 + L.hofs + off;
  const BgLine<kBpp> bl(L, y);
  const int ts = kBig ? 4 : 3;
  uint16_t *d = dst + kOrigin;
  auto entry_at = [&](int sx, int tlx) -> uint16_t {
    return kShadow ? FetchEntry(L, sx, tlx, y) : L.vram[bl.MapAddr(tlx >> ts)];
  };
  // The leading partial group. With lx = 13, skip is 5: the shift drops the five pixels left of
  // the span and up to three remain. After it lx is a multiple of 8, which the whole-group loops
  // need, unless the span has already ended.
  if (lx & 7) {
    int skip = lx & 7;
    int n = 8 - skip < x1 - x ? 8 - skip : x1 - x;
    uint16_t entry = entry_at(x, lx);
    uint64_t row = RowPixels<kBpp>(L.vram, bl.template RowAddr<kBig>(entry, lx), entry & 0x4000) >> (8 * skip);
    if (row) MergeRow(d + x, row, n, EntryBase<kBpp>(L, entry));
    x += n;
    lx += n;
  }
  // Neighbouring groups often show the same tile row (blank or filled areas):
  // the row is decoded again only when the entry (or the half of a big tile)
  // changes.
  uint32_t last = ~0u;
  uint64_t row = 0;
  // The common case reads the map directly, so it needs neither the shadow lookup nor a half-tile
  // test.
  if (!kBig && !kShadow) {
    // Map entries of small tiles: consecutive words up to the end of a 32-column block.
    while (x + 8 <= x1) {
      int tx = lx >> 3;
      int n = (x1 - x) >> 3;
      // Map words are consecutive only within a 32-column block. A run starting at column 30
      // therefore takes two entries, and the next pass computes a new address for the neighbouring
      // block or the wrap.
      if (n > 32 - (tx & 31)) n = 32 - (tx & 31);
      const uint16_t *map = L.vram + bl.MapAddr(tx);
      for (int j = 0; j < n; j++, x += 8) {
        uint16_t entry = map[j];
        // last starts at ~0u, which no 16-bit entry can equal, so the first group is decoded.
        if (entry != last) {
          last = entry;
          row = RowPixels<kBpp>(L.vram, bl.template RowAddr<false>(entry, 0), entry & 0x4000);
        }
        if (row) MergeGroup(d + x, row, EntryBase<kBpp>(L, entry));
      }
      lx += 8 * n;
    }
  } else {
    for (; x + 8 <= x1; x += 8, lx += 8) {
      uint16_t entry = entry_at(x, lx);
      // The two halves of a big tile share one map entry but show different characters. Bit 3 of
      // lx is moved to bit 16, outside the entry, to tell them apart.
      uint32_t key = kBig ? entry | (uint32_t)(lx & 8) << 13 : entry;
      if (key != last) {
        last = key;
        row = RowPixels<kBpp>(L.vram, bl.template RowAddr<kBig>(entry, lx), entry & 0x4000);
      }
      if (row) MergeGroup(d + x, row, EntryBase<kBpp>(L, entry));
    }
  }
  // Fewer than eight columns remain. The row is drawn from its first pixel and cut at the span
  // end, so nothing is written past x1.
  if (x < x1) {
    uint16_t entry = entry_at(x, lx);
    uint64_t row = RowPixels<kBpp>(L.vram, bl.template RowAddr<kBig>(entry, lx), entry & 0x4000);
    if (row) MergeRow(d + x, row, x1 - x, EntryBase<kBpp>(L, entry));
  }
}

// Turns the tile size and shadow use into template arguments once per span, which keeps those
// tests out of the group loops.
template <int kBpp>
static void DrawTiles(const BgLayer &L, uint16_t *dst, int x0, int x1, int off, int y) {
  bool big = L.ts == 4;
  if (L.shadow) {
    if (big) DrawTilesSized<kBpp, true, true>(L, dst, x0, x1, off, y);
    else DrawTilesSized<kBpp, false, true>(L, dst, x0, x1, off, y);
  } else {
    if (big) DrawTilesSized<kBpp, true, false>(L, dst, x0, x1, off, y);
    else DrawTilesSized<kBpp, false, false>(L, dst, x0, x1, off, y);
  }
}

// Mosaic: blocks of s columns aligned in screen x repeat the pixel at the
// block's first column, also where a span starts inside a block.
template <int kBpp>
static void DrawTilesMosaic(const Ppu *ppu, const BgLayer &L, uint16_t *dst, int x0, int x1, int off, int y) {
  int s = (ppu->regs.mosaic >> 4) + 1;
  int x = x0;
  while (x < x1) {
    // bx may lie left of the span. With blocks of 4 and a span starting at 6, the block is 4-7, so
    // columns 6 and 7 show the pixel of column 4 and drawing resumes at 8.
    int bx = MosaicX(ppu, x, s);
    int be = bx + s < x1 ? bx + s : x1;
    int lx = bx + L.hofs + off;
    uint16_t entry = FetchEntry(L, bx, lx, y);
    int bit;
    uint32_t adr = RowAddr<kBpp>(L, entry, lx, y, &bit);
    int pix = TilePixel<kBpp>(L.vram, adr, bit);
    if (pix) {
      uint16_t base = (uint16_t)(((entry & 0x2000) ? L.hi_base : L.lo_base) + PaletteOffset<kBpp>(entry));
      uint16_t *d = dst + kOrigin;
      for (int i = x; i < be; i++)
        if (d[i] < base) d[i] = (uint16_t)(base + pix);
    }
    x = be;
  }
}

// ---------------------------------------------------------------------------
// Margin policies of the drawers
// ---------------------------------------------------------------------------

// What a drawer applies besides its span list: the BG3 HUD split (2-bpp
// 8 x 8), the anchor band (4-bpp 8 x 8 and offset-per-tile), the margin gap
// (8 x 8, unless one of the two above replaced the spans) and the viewport
// inset (4-bpp drawers). The 16 x 16 drawer and mode-3 BG1 apply none.
enum : unsigned { kHudSplit = 1, kAnchor = 2, kGap = 4, kInset = 8 };
constexpr unsigned kPolicy2bpp = kHudSplit | kGap;
constexpr unsigned kPolicy4bpp = kAnchor | kGap | kInset;
constexpr unsigned kPolicy4bppMosaic = kInset;
constexpr unsigned kPolicyOpt = kAnchor | kInset;

// The columns a layer's pixels keep while a line enhancer is installed:
// x + the span's offset (source) or x itself in [lo, hi).
struct InsetClip {
  // A default-constructed clip is off and lets spans through unchanged; LayerPolicies fills it in
  // when an inset applies.
  bool on = false, source = false;
  int lo = 0, hi = 0;
  // Clips span [x0, x1) with source offset off; false when nothing is left.
  bool Apply(int *x0, int *x1, int off) const {
    if (!on) return true;
    // In source mode the limits apply to the column being read, x + off, so they are moved by the
    // offset to compare with screen columns.
    int d = source ? off : 0;
    if (*x0 < lo - d) *x0 = lo - d;
    if (*x1 > hi - d) *x1 = hi - d;
    return *x0 < *x1;
  }
};

// True for one unmasked span. The anchor policy requires it, because replacing a list cut by
// windows would bring hidden columns back.
static inline bool PlainSpans(const PpuSpanList &w) { return w.count == 1 && w.mask == 0; }

// Spans [-l, a - l) and [b + r, 256 + r) show columns 0..a-1 l pixels
// further left and b..255 r pixels further right; [a - l, a) and [b, b + r)
// stay empty; [a, b) stays in place.
static void SetOutwardSpans(PpuSpanList *w, int l, int a, int b, int r) {
  // With l = r = 40, a = 32 and b = 224 the edges are -40, -8, 32, 224, 264, 296. Mask 0x0a hides
  // spans 1 and 3, the gaps left by the moved parts. Offset 40 makes column -40 read column 0, and
  // offset -40 makes column 264 read column 224.
  memset(w, 0, sizeof(*w));
  const int edges[6] = {-l, a - l, a, b, b + r, 256 + r};
  for (int i = 0; i < 6; i++) w->edges[i] = (int16_t)edges[i];
  w->count = 5;
  w->mask = 0x0a;
  w->offsets[0] = (int16_t)l;
  w->offsets[4] = (int16_t)-r;
}

// The layer's anchor columns on the line: the slot-0 band when it holds the
// line (even with unusable columns), else the slot-1 band.
static bool AnchorColumns(const Ppu *ppu, int layer, int line, int *a, int *b) {
  const PpuAnchorBand *band = &ppu->anchor_band[0][layer];
  if (!(band->first < band->end && line >= band->first && line < band->end)) band = &ppu->anchor_band[1][layer];
  if (!(band->first < band->end && line >= band->first && line < band->end)) return false;
  if (!(0 < band->left && band->left < band->right)) return false;
  *a = band->left;
  *b = band->right;
  return true;
}

// Applies a drawer's policies to the layer's span list; they need margins or
// a line enhancer.
__attribute__((noinline)) static void LayerPolicies(const Ppu *ppu, const uint16_t *target, int line, int layer,
                                                    unsigned policy, PpuSpanList *w, InsetClip *clip) {
  int es = ExtraSpace(ppu);
  // hud_split combines two settings: bit 7 is a flag, and the low seven bits are the line before
  // which the BG3 split applies.
  bool always = ppu->hud_split & 0x80;
  bool replaced = false;
  int e = ppu->hud_left_x, f = ppu->hud_right_x;
  // The split applies only when drawing straight into a screen buffer. A layer diverted to an
  // overlay capture has another target and keeps its positions.
  if ((policy & kHudSplit) && layer == 2 && es && line < (ppu->hud_split & 0x7f) && (always || PlainSpans(*w)) &&
      0 < e && e < f && (target == ppu->main_line || target == ppu->sub_line)) {
    SetOutwardSpans(w, es, e, f, es);
    replaced = true;
  }
  int a, b;
  // A negative elastic-band result is required, so a layer with such a band on this line is not
  // moved by its anchors. Both tests on the span list and the columns must pass before a and b are
  // used.
  if ((policy & kAnchor) && PlainSpans(*w) && AnchorColumns(ppu, layer, line, &a, &b) &&
      PpuWidescreenLayerElasticBandAt(ppu, layer, line) < 0) {
    // With the flag set the anchored parts go out to the full extra space, which can exceed the
    // visible margins. ComposeLine then exempts the anchored layer when it blanks the columns
    // outside them.
    int l = always && es ? es : ExtraLeft(ppu), r = always && es ? es : ExtraRight(ppu);
    if (l || r) {
      SetOutwardSpans(w, l, a, b, r);
      replaced = true;
    }
  }
  // The gap policy receives the span list and its offsets array, and it is skipped when a split or
  // anchor has just laid the spans out.
  if ((policy & kGap) && !replaced) PpuApplyMarginGap(ppu, layer, w, w->offsets);
  if ((policy & kInset) && ppu->line_enhancer) {
    int il = ppu->viewport_inset[layer][0], ir = ppu->viewport_inset[layer][1];
    if (il || ir) {
      // Insets are measured in source columns, so a shifted span is trimmed by what it reads and
      // not by where it lands.
      clip->on = clip->source = true;
      clip->lo = il;
      clip->hi = 256 - ir;
    } else if (layer == 0) {
      // Layer 0 without an inset is limited to the 256 picture columns by screen position, which
      // leaves its margins undrawn while an enhancer is installed.
      clip->on = true;
      clip->lo = 0;
      clip->hi = 256;
    }
  }
}

// Lets drawers skip the policy work on an ordinary 256-column line. Policy 0 opts out entirely.
static inline bool PoliciesApply(const Ppu *ppu, unsigned policy) {
  return policy && ((ppu->extra_space | ppu->extra_left | ppu->extra_right) || ppu->line_enhancer);
}

// Common body of the tile drawers: window spans first, then margin policies that may rewrite them,
// then tiles for each visible span. The policies must run before SpanRange reads the list, because
// they change edges, mask and offsets together.
template <int kBpp>
static void DrawLayer(Ppu *ppu, uint16_t *target, int line, int screen, int layer, uint16_t hi_base,
                      uint16_t lo_base, bool mosaic, bool shadow, unsigned policy) {
  PpuSpanList w;
  LayerSpans(ppu, screen, layer, line, &w);
  InsetClip clip;
  if (PoliciesApply(ppu, policy)) LayerPolicies(ppu, target, line, layer, policy, &w, &clip);
  BgLayer L = SetupLayer(ppu, layer, hi_base, lo_base, shadow);
  // Mosaic snaps the screen line before the scroll is added, so blocks stay fixed on screen while
  // the layer scrolls beneath them.
  int y = (mosaic ? PpuMosaicLine(ppu, line) : line) + ppu->regs.vofs[layer];
  for (int i = 0; i < w.count; i++) {
    int x0, x1;
    if (!SpanRange(w, i, &x0, &x1) || !clip.Apply(&x0, &x1, w.offsets[i])) continue;
    if (mosaic) DrawTilesMosaic<kBpp>(ppu, L, target, x0, x1, w.offsets[i], y);
    else DrawTiles<kBpp>(L, target, x0, x1, w.offsets[i], y);
  }
}

void PpuDrawBackground_2bpp(Ppu *ppu, uint16_t *target, int line, int screen, int layer, uint16_t hi_base,
                            uint16_t lo_base) {
  DrawLayer<2>(ppu, target, line, screen, layer, hi_base, lo_base, false, false, kPolicy2bpp);
}

void PpuDrawBackground_4bpp(Ppu *ppu, uint16_t *target, int line, int screen, int layer, uint16_t hi_base,
                            uint16_t lo_base) {
  DrawLayer<4>(ppu, target, line, screen, layer, hi_base, lo_base, false, true, kPolicy4bpp);
}

void PpuDrawBackground_2bpp_mosaic(Ppu *ppu, uint16_t *target, int line, int screen, int layer, uint16_t hi_base,
                                   uint16_t lo_base) {
  DrawLayer<2>(ppu, target, line, screen, layer, hi_base, lo_base, true, false, 0);
}

void PpuDrawBackground_4bpp_mosaic(Ppu *ppu, uint16_t *target, int line, int screen, int layer, uint16_t hi_base,
                                   uint16_t lo_base) {
  DrawLayer<4>(ppu, target, line, screen, layer, hi_base, lo_base, true, true, kPolicy4bppMosaic);
}

void PpuDrawBackgroundBig(Ppu *ppu, uint16_t *target, int line, int screen, int layer, int bpp, uint16_t hi_base,
                          uint16_t lo_base, bool mosaic) {
  // The tile size comes from BGMODE; callers use this drawer for 16 x 16 tiles.
  if (bpp == 2) DrawLayer<2>(ppu, target, line, screen, layer, hi_base, lo_base, mosaic, false, 0);
  else if (bpp == 8) DrawLayer<8>(ppu, target, line, screen, layer, hi_base, lo_base, mosaic, false, 0);
  else DrawLayer<4>(ppu, target, line, screen, layer, hi_base, lo_base, mosaic, false, 0);
}

// Offset-per-tile: screen tile columns after the first take their scroll
// from BG3's map at (BG3HOFS + 8 (column - 1), BG3VOFS): horizontal entries
// on that row, vertical entries on the next.
static void OptScroll(const Ppu *ppu, int layer, int x, int *hofs, int *vofs) {
  const PpuRegs &r = ppu->regs;
  *hofs = r.hofs[layer];
  *vofs = r.vofs[layer];
  // The fine scroll shifts the column borders: with a fine scroll of 3, column 1 starts at x = 5.
  // Column 0 and the left margin keep the layer's own scroll.
  int col = (x + (r.hofs[layer] & 7)) >> 3;
  if (col < 1) return;
  int t3 = (r.bgmode & 0x40) ? 4 : 3;
  int bx = (r.hofs[2] + 8 * col - 8) >> t3, by = r.vofs[2] >> t3;
  uint16_t he = ppu->vram[MapAddr(r.bgsc[2], bx, by)];
  uint16_t ve = ppu->vram[MapAddr(r.bgsc[2], bx, by + 1)];
  // The map entry has one enable bit per layer, bit 13 for layer 0 and bit 14 for layer 1.
  uint16_t bit = (uint16_t)(0x2000 << layer);
  // A horizontal entry replaces the coarse scroll and keeps the layer's fine bits, so the columns
  // stay aligned with the borders computed above. A vertical entry replaces the whole value.
  if (he & bit) *hofs = (he & 0x3f8) | (r.hofs[layer] & 7);
  if (ve & bit) *vofs = ve & 0x3ff;
}

// Scroll can change at each tile column, so this drawer looks up scroll, map entry and pixel for
// every x instead of working in groups. It also fills the mode-2 capture planes in the same pass.
void PpuDrawBackground_4bpp_opt(Ppu *ppu, int line, int screen, int layer, uint16_t hi_base, uint16_t lo_base) {
  const PpuRegs &r = ppu->regs;
  uint16_t *dst = screen ? ppu->sub_line : ppu->main_line;
  PpuSpanList w;
  LayerSpans(ppu, screen, layer, line, &w);
  InsetClip clip;
  if (PoliciesApply(ppu, kPolicyOpt)) LayerPolicies(ppu, dst, line, layer, kPolicyOpt, &w, &clip);
  BgLayer L = SetupLayer(ppu, layer, hi_base, lo_base, false);
  bool mosaic = r.mosaic >= 0x10 && ((r.mosaic >> layer) & 1);
  int s = (r.mosaic >> 4) + 1;
  int ly = mosaic ? PpuMosaicLine(ppu, line) : line;

  // Captures are taken from the main-screen pass. mode2_capture is the captured layer number plus
  // one, with 0 meaning off.
  bool capture = screen == 0 && line >= 1 && line <= kPpuVisibleLines && ppu->mode2_capture;
  bool cap_sel = capture && layer == ppu->mode2_capture - 1;
  bool cap_pal = capture && layer == 0;
  uint8_t *plane = cap_sel ? ppu->mode2_layer_plane[line - 1] : nullptr;
  uint8_t *pal_plane = cap_pal ? ppu->mode2_bg1_palette_plane[line - 1] : nullptr;
  // Clearing the row first leaves 0 in columns that windows or clipping skip in the loop.
  if (plane) memset(plane, 0, 256);
  if (pal_plane) memset(pal_plane, 0, 256);

  for (int i = 0; i < w.count; i++) {
    int x0, x1;
    if (!SpanRange(w, i, &x0, &x1) || !clip.Apply(&x0, &x1, w.offsets[i])) continue;
    for (int x = x0; x < x1; x++) {
      // Mosaic snaps the screen column first and the span offset is added afterwards, so block
      // borders do not move with the offset.
      int xs = (mosaic ? MosaicX(ppu, x, s) : x) + w.offsets[i];
      int hofs, vofs;
      OptScroll(ppu, layer, xs, &hofs, &vofs);
      int lx = xs + hofs, y = ly + vofs;
      uint16_t entry = ppu->vram[MapAddr(L.bgsc, lx >> L.ts, y >> L.ts)];
      int bit;
      uint32_t adr = RowAddr<4>(L, entry, lx, y, &bit);
      int pix = TilePixel<4>(L.vram, adr, bit);
      uint16_t pal = PaletteOffset<4>(entry);
      if (pix) {
        uint16_t base = (uint16_t)(((entry & 0x2000) ? hi_base : lo_base) + pal);
        if (dst[kOrigin + x] < base) dst[kOrigin + x] = (uint16_t)(base + pix);
      }
      if (x >= 0 && x < 256) {
        // The plane records the layer's own pixel even where something in front covers it in the
        // line buffer. The palette plane is written for transparent pixels as well.
        if (plane) plane[x] = pix ? (uint8_t)(pal + pix) : 0;
        if (pal_plane) pal_plane[x] = (uint8_t)pal;
      }
    }
  }
}

// Fills the same planes as the offset-per-tile drawer but draws nothing; mode 1 calls it ahead of
// its drawers. It uses the layer's windows and plain scroll without mosaic, and the bases are 0
// because no pixel words are built.
void PpuCaptureBackground_4bpp(Ppu *ppu, int line, int screen, int layer) {
  if (screen != 0 || line < 1 || line > kPpuVisibleLines || !ppu->mode2_capture) return;
  bool sel = layer == ppu->mode2_capture - 1, pal_cap = layer == 0;
  if (!sel && !pal_cap) return;
  uint8_t *plane = sel ? ppu->mode2_layer_plane[line - 1] : nullptr;
  uint8_t *pal_plane = pal_cap ? ppu->mode2_bg1_palette_plane[line - 1] : nullptr;
  if (plane) memset(plane, 0, 256);
  if (pal_plane) memset(pal_plane, 0, 256);
  PpuSpanList w;
  LayerSpans(ppu, screen, layer, line, &w);
  BgLayer L = SetupLayer(ppu, layer, 0, 0, false);
  int y = line + ppu->regs.vofs[layer];
  for (int i = 0; i < w.count; i++) {
    int x0, x1;
    if (!SpanRange(w, i, &x0, &x1)) continue;
    if (x0 < 0) x0 = 0;
    if (x1 > 256) x1 = 256;
    for (int x = x0; x < x1; x++) {
      int lx = x + L.hofs + w.offsets[i];
      uint16_t entry = ppu->vram[MapAddr(L.bgsc, lx >> L.ts, y >> L.ts)];
      int bit;
      uint32_t adr = RowAddr<4>(L, entry, lx, y, &bit);
      int pix = TilePixel<4>(L.vram, adr, bit);
      uint16_t pal = PaletteOffset<4>(entry);
      if (plane) plane[x] = pix ? (uint8_t)(pal + pix) : 0;
      if (pal_plane) pal_plane[x] = (uint8_t)pal;
    }
  }
}

static void DrawMode7(Ppu *ppu, uint16_t *dst, int line, int screen) {
  const PpuRegs &r = ppu->regs;
  PpuSpanList w;
  LayerSpans(ppu, screen, 0, line, &w);
  bool mosaic = r.mosaic & 1;
  int s = (r.mosaic >> 4) + 1;
  int ys = mosaic ? PpuMosaicLine(ppu, line) : line;
  int y = (r.m7sel & 2) ? 255 - ys : ys;
  int h = PpuMode7Clip(r.m7hofs, r.m7x), v = PpuMode7Clip(r.m7vofs, r.m7y);
  // Start position of the line on the plane with 8 fractional bits. The scroll and line products
  // each lose their low six bits before the sum, so combining them first would change the
  // rounding. Column steps are added later at full precision.
  int32_t x0c = ((r.m7a * h) & ~63) + ((r.m7b * v) & ~63) + ((r.m7b * y) & ~63) + (Sext13(r.m7x) * 256);
  int32_t y0c = ((r.m7c * h) & ~63) + ((r.m7d * v) & ~63) + ((r.m7d * y) & ~63) + (Sext13(r.m7y) * 256);
  bool outside_clip = r.m7sel & 0x80, tile0 = r.m7sel & 0x40, flip = r.m7sel & 1;
  const uint16_t *vram = ppu->vram;
  uint16_t *d = dst + kOrigin;
  // Pixel x at plane position (X, Y), 8 fractional bits.
  auto plot = [&](int x, int32_t X, int32_t Y) {
    // The plane is 1024 pixels square, 0x40000 with the fraction. The unsigned comparison also
    // catches negative positions.
    bool out = (uint32_t)X > 0x3ffff || (uint32_t)Y > 0x3ffff;
    int tile;
    // Outside the plane the pixel is either transparent or taken from tile 0. When clipping is
    // off, the masks in the other branch wrap the position around instead.
    if (out && outside_clip) {
      if (!tile0) return;
      tile = 0;
    } else {
      // Map and character data share VRAM words: the low byte is the tile number and the high byte
      // is a pixel. For X = 0x12345 the pixel column is 291, which is tile column 36, pixel 3.
      tile = vram[((Y >> 11) & 0x7f) * 128 + ((X >> 11) & 0x7f)] & 0xff;
    }
    int colour = vram[tile * 64 + ((Y >> 8) & 7) * 8 + ((X >> 8) & 7)] >> 8;
    // Depth 5 with layer code 0 lies above sprites of priority 0 (depth 2) and below those of
    // priority 1 (depth 6).
    if (colour && d[x] < 0x5000) d[x] = (uint16_t)(0x5000 + colour);
  };
  for (int i = 0; i < w.count; i++) {
    int xa, xb;
    if (!SpanRange(w, i, &xa, &xb)) continue;
    if (mosaic) {
      // Columns of a block share one snapped position, so the position is multiplied out for each
      // column instead of being stepped.
      for (int x = xa; x < xb; x++) {
        int xm = MosaicX(ppu, x, s);
        int xp = flip ? 255 - xm : xm;
        plot(x, x0c + r.m7a * xp, y0c + r.m7c * xp);
      }
      continue;
    }
    // Without mosaic the position steps by M7A, M7C per pixel (backwards when flipped).
    int xp = flip ? 255 - xa : xa;
    int32_t X = x0c + r.m7a * xp, Y = y0c + r.m7c * xp;
    int32_t dx = flip ? -r.m7a : r.m7a, dy = flip ? -r.m7c : r.m7c;
    for (int x = xa; x < xb; x++, X += dx, Y += dy) plot(x, X, Y);
  }
}

// ---------------------------------------------------------------------------
// Overlay captures
// ---------------------------------------------------------------------------

static inline bool CaptureActive(const Ppu *ppu, int slot, int line) {
  const PpuOverlaySurface &s = ppu->overlay_surface[slot];
  const PpuOverlayCapture &c = ppu->overlay_capture[slot];
  return s.pixels && s.pitch && c.x0 < c.x1 && c.y0 < c.y1 && c.y0 < line && line <= c.y1;
}

bool PpuOverlayCaptureActive(const Ppu *ppu, int slot, int line) {
  return slot >= 0 && slot <= 4 && CaptureActive(ppu, slot, line);
}

// Returns a diverted layer to the screen buffer, the larger word winning as in direct drawing.
// With exclusive bit 0 set, columns inside the rectangle are left out, so the layer shows there
// only through the overlay.
static void MergeCapture(Ppu *ppu, int slot, uint16_t *target) {
  const PpuOverlayCapture &c = ppu->overlay_capture[slot];
  const uint16_t *src = ppu->capture_line[slot];
  for (int i = 0; i < kPpuLineWidth; i++) {
    int x = i - kOrigin;
    if ((c.exclusive & 1) && x >= c.x0 && x < c.x1) continue;
    if (src[i] > target[i]) target[i] = src[i];
  }
}

static inline uint8_t Level(const Ppu *ppu, int c) { return ppu->level_table[c]; }

// Writes the captured words of one slot as opaque 32-bit pixels, with level_table applying the
// current brightness. No colour math is involved.
void PpuWriteOverlayRenderLine(Ppu *ppu, int slot, int line) {
  if (slot < 0 || slot > 4 || line < 1 || line > kPpuVisibleLines || !CaptureActive(ppu, slot, line)) return;
  const PpuOverlaySurface &s = ppu->overlay_surface[slot];
  const PpuOverlayCapture &c = ppu->overlay_capture[slot];
  int W = (int)(s.pitch / 4);
  // A surface wider than 256 pixels is centred on the picture. A width of 336 gives m = 40, so
  // column -40 is stored at index 0.
  int m = W > 256 ? (W - 256) / 2 : 0;
  int xa = c.x0 > -m ? c.x0 : -m;
  if (xa < -kOrigin) xa = -kOrigin;
  int xb = c.x1 < W - m ? c.x1 : W - m;
  if (xb > kPpuLineWidth - kOrigin || xa >= xb) return;
  uint32_t *row = reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(s.pixels) + (size_t)(line - 1) * s.pitch);
  const uint16_t *src = ppu->capture_line[slot];
  for (int x = xa; x < xb; x++) {
    uint16_t w = src[kOrigin + x];
    // Transparent pixels become fully zero, including the alpha byte, while drawn pixels get alpha
    // 0xff.
    if (!(w & 0xff)) {
      row[x + m] = 0;
      continue;
    }
    uint16_t col = ppu->cgram[w & 0xff];
    row[x + m] = 0xff000000u | (uint32_t)Level(ppu, col & 31) << 16 | (uint32_t)Level(ppu, (col >> 5) & 31) << 8 |
                 Level(ppu, (col >> 10) & 31);
  }
}

// ---------------------------------------------------------------------------
// Screens
// ---------------------------------------------------------------------------

static inline bool SpriteHudBand(const Ppu *ppu, int line) {
  // Lines in this band let sprites use the whole extra space. PpuDrawSprites widens its span with
  // this test and ComposeLine keeps the resulting pixels with the same one, so the two have to
  // agree.
  return (ppu->hud_split & 0x80) && ppu->hud_oam_y && (line > 223 || line < ppu->hud_oam_y) &&
         (ppu->oam_shift_count || ppu->oam_shift2_count) && ppu->extra_space;
}

// Transfers the sprite line built earlier by EvaluateSprites. Windowing is applied here because it
// can differ between the main and sub screens.
void PpuDrawSprites(Ppu *ppu, int line, int screen, bool copy) {
  if (!LayerOn(ppu, screen, 4)) return;
  uint16_t *dst = screen ? ppu->sub_line : ppu->main_line;
  PpuSpanList w;
  uint8_t win = screen ? ppu->regs.tsw : ppu->regs.tmw;
  if ((win >> 4) & 1) PpuWindows_CalcWithExtra(&w, ppu, 4, line, ExtraLeft(ppu), ExtraRight(ppu));
  else SetPlain(&w, -ExtraLeft(ppu), 256 + ExtraRight(ppu));
  if (w.count == 1 && w.mask == 0 && SpriteHudBand(ppu, line)) SetPlain(&w, -ExtraSpace(ppu), 256 + ExtraSpace(ppu));
  for (int i = 0; i < w.count; i++) {
    int x0, x1;
    if (!SpanRange(w, i, &x0, &x1)) continue;
    uint16_t *d = dst + kOrigin;
    const uint16_t *o = ppu->obj_line + kOrigin;
    // Copying is valid only while the target still holds nothing but backdrop. Mode 7 draws its
    // sprites last and needs the merge.
    if (copy) {
      memcpy(d + x0, o + x0, (size_t)(x1 - x0) * sizeof(uint16_t));
    } else {
      int x = x0;
      for (; x + 8 <= x1; x += 8) {
        PixelWords8 a, b;
        memcpy(&a, o + x, sizeof(a));
        memcpy(&b, d + x, sizeof(b));
        // The larger word has the greater depth, so eight comparisons replace any priority logic.
        b = a > b ? a : b;
        memcpy(d + x, &b, sizeof(b));
      }
      for (; x < x1; x++)
        if (o[x] > d[x]) d[x] = o[x];
    }
  }
}

// Draws the enabled layers of one screen into its line buffer. The order of drawing does not
// decide visibility, since the depth in the pixel words does.
void PpuDrawBackgrounds(Ppu *ppu, int line, int screen) {
  const PpuRegs &r = ppu->regs;
  uint16_t *dst = screen ? ppu->sub_line : ppu->main_line;
  int mode = r.bgmode & 7;
  // Sprites go in first as a block copy, and the backgrounds then replace only words below their
  // own base.
  if (mode <= 3 && ppu->line_has_objects) PpuDrawSprites(ppu, line, screen, true);

  // Layers of modes 0, 1 and 7 may be captured into an overlay surface.
  auto target_for = [&](int layer) -> uint16_t * {
    // Layer n uses capture slot n. The capture buffer is cleared for each pass, because the main
    // and sub screens may window the layer differently.
    if (!CaptureActive(ppu, layer, line)) return dst;
    memset(ppu->capture_line[layer], 0, sizeof(ppu->capture_line[layer]));
    return ppu->capture_line[layer];
  };
  auto finish = [&](int layer, uint16_t *t) {
    if (t == dst) return;
    // Only the main-screen pass is written to the overlay surface. The sub-screen pass is merged
    // back without being exported.
    if (screen == 0) PpuWriteOverlayRenderLine(ppu, layer, line);
    MergeCapture(ppu, layer, dst);
  };
  auto mos = [&](int layer) { return r.mosaic >= 0x10 && ((r.mosaic >> layer) & 1); };

  switch (mode) {
    case 0:
      for (int l = 0; l < 4; l++) {
        if (!LayerOn(ppu, screen, l)) continue;
        uint16_t *t = target_for(l);
        // In mode 0 each layer has its own 32 CGRAM entries, so 32 * l is built into the base
        // word: layer 2 starts at entry 64.
        PpuDrawBackground_2bpp_policy(ppu, t, line, screen, l, (uint16_t)(kMode0Hi[l] + 32 * l),
                                      (uint16_t)(kMode0Lo[l] + 32 * l), mos(l));
        finish(l, t);
      }
      break;
    case 1:
      if (ppu->mode2_capture) {
        PpuCaptureBackground_4bpp(ppu, line, screen, 0);
        PpuCaptureBackground_4bpp(ppu, line, screen, 1);
      }
      for (int l = 0; l < 3; l++) {
        if (!LayerOn(ppu, screen, l)) continue;
        uint16_t *t = target_for(l);
        // With BGMODE bit 3 set, high-priority BG3 tiles get depth 15, in front of the highest
        // sprite depth of 14.
        uint16_t hi = (l == 2 && (r.bgmode & 8)) ? 0xf200 : kMode1Hi[l];
        if (l < 2) PpuDrawBackground_4bpp_policy(ppu, t, line, screen, l, hi, kMode1Lo[l], mos(l));
        else PpuDrawBackground_2bpp_policy(ppu, t, line, screen, l, hi, kMode1Lo[l], mos(l));
        finish(l, t);
      }
      break;
    case 2:
      for (int l = 0; l < 2; l++)
        if (LayerOn(ppu, screen, l)) PpuDrawBackground_4bpp_opt(ppu, line, screen, l, kMode23Hi[l], kMode23Lo[l]);
      break;
    case 3:
      if (LayerOn(ppu, screen, 0))
        DrawLayer<8>(ppu, dst, line, screen, 0, kMode23Hi[0], kMode23Lo[0], mos(0), false, 0);
      if (LayerOn(ppu, screen, 1)) {
        if (r.bgmode & 0x20) PpuDrawBackgroundBig(ppu, dst, line, screen, 1, 4, kMode23Hi[1], kMode23Lo[1], mos(1));
        else if (mos(1)) PpuDrawBackground_4bpp_mosaic(ppu, dst, line, screen, 1, kMode23Hi[1], kMode23Lo[1]);
        else PpuDrawBackground_4bpp(ppu, dst, line, screen, 1, kMode23Hi[1], kMode23Lo[1]);
      }
      break;
    default:
      if (LayerOn(ppu, screen, 0)) {
        uint16_t *t = target_for(0);
        DrawMode7(ppu, t, line, screen);
        finish(0, t);
      }
      if (ppu->line_has_objects) PpuDrawSprites(ppu, line, screen, false);
      break;
  }
}

// ---------------------------------------------------------------------------
// Sprites
// ---------------------------------------------------------------------------

static inline bool MaskBit(const uint8_t *mask, int i) { return (mask[i >> 3] >> (i & 7)) & 1; }

static inline int SpriteX(const Ppu *ppu, int idx, int x9) {
  // X is a 9-bit value, so columns from 256 up are ambiguous between the right margin and
  // positions left of the screen. With a right margin of 40, 272 stays 272 while 300 becomes -212.
  // When right hints are on, a sprite without its hint bit is placed on the left.
  if (x9 < ExtraRight(ppu) + 256) {
    if ((x9 & 0x100) && ppu->oam_right_hints_on && !MaskBit(ppu->oam_right_hints, idx)) return x9 - 512;
    return x9;
  }
  return x9 - 512;
}

// Each sprite has two bits here: bit 0 is bit 8 of X and bit 1 selects the large size.
static inline int SpriteHigh(const Ppu *ppu, int idx) { return (ppu->high_oam[idx >> 2] >> ((idx & 3) * 2)) & 3; }

// Tracks which sprites move from frame to frame; it must run once per new frame, while OAM still
// describes the positions to compare. The identity covers tile, attributes, Y and size but not X,
// so a horizontal move keeps it.
static void UpdateSpriteHistory(Ppu *ppu) {
  for (int i = 0; i < 128; i++) {
    uint16_t w0 = ppu->oam[2 * i], w1 = ppu->oam[2 * i + 1];
    int hi = SpriteHigh(ppu, i);
    int x = SpriteX(ppu, i, (w0 & 0xff) | (hi & 1) << 8);
    uint32_t id = (uint32_t)w1 << 8 | (w0 >> 8) | (uint32_t)(hi >> 1) << 24;
    bool valid = MaskBit(ppu->oam_hist_valid, i);
    if (valid && ppu->oam_hist_id[i] == id) {
      int d = abs(x - ppu->oam_hist_x[i]);
      // A step of 1 to 31 pixels counts as motion and sets the counter to 4. It then runs out
      // after four frames without such a step, and larger jumps count as no motion.
      if (d >= 1 && d <= 31) ppu->oam_hist_count[i] = 4;
      else if (ppu->oam_hist_count[i]) ppu->oam_hist_count[i]--;
    } else {
      ppu->oam_hist_count[i] = 0;
      ppu->oam_hist_valid[i >> 3] |= (uint8_t)(1 << (i & 7));
    }
    ppu->oam_hist_x[i] = (int16_t)x;
    ppu->oam_hist_id[i] = id;
  }
}

static inline bool InShiftRange(int idx, int first, int count) { return count && idx >= first && idx < first + count; }

// A sprite accepted for the line. x already includes the HUD shift, and the two extents are the
// margins this particular sprite may use.
struct LineSprite {
  uint8_t idx;
  uint8_t size;
  int16_t x;
  int16_t left_ext, right_ext;
};

static bool EdgeClipOn() { return env_switch_flag(&s_edge_clip, true); }

// Rebuilds sprite_rows when OAM, the sprite sizes or sprite interlace changed.
static void UpdateSpriteRows(Ppu *ppu) {
  const PpuRegs &r = ppu->regs;
  bool interlace = r.setini & 2;
  // Bit 7 keeps the key nonzero, so the 0 written by FrameStart forces a rebuild.
  uint8_t key = (uint8_t)(0x80 | (r.obsel >> 5) << 1 | (interlace ? 1 : 0));
  if (ppu->sprite_rows_key == key && ppu->sprite_rows_oam == ppu->oam_writes) return;
  ppu->sprite_rows_key = key;
  ppu->sprite_rows_oam = ppu->oam_writes;
  memset(ppu->sprite_rows, 0, sizeof(ppu->sprite_rows));
  const uint8_t *sizes = kSpriteSizes[r.obsel >> 5];
  for (int i = 0; i < 128; i++) {
    int y = ppu->oam[2 * i] >> 8;
    int s = sizes[SpriteHigh(ppu, i) >> 1];
    // With interlace a sprite covers half as many lines, since each field shows every other row of
    // it.
    int sh = interlace ? s >> 1 : s;
    uint64_t bit = (uint64_t)1 << (i & 63);
    for (int k = 0; k < sh; k++) {
      // Y wraps at 256: a 16-line sprite at Y = 250 covers rows 250-255 and then 0-9, of which
      // only the visible ones are recorded.
      int row = (y + k) & 0xff;
      if (row < kPpuVisibleLines) ppu->sprite_rows[row][i >> 6] |= bit;
    }
  }
}

// First sprite number in [from, 128) set in a row's mask, or 128.
static inline int NextSprite(const uint64_t *mask, int from) {
  for (int h = from >> 6; h < 2; h++) {
    uint64_t m = mask[h];
    // Bits below from are removed only in the word that contains it; the following word is
    // searched from its start. A from of 128 skips the loop and returns 128.
    if (h == from >> 6) m &= ~(uint64_t)0 << (from & 63);
    if (m) return 64 * h + __builtin_ctzll(m);
  }
  return 128;
}

// Builds the sprite line in two steps: choose up to 32 sprites in priority order, then draw their
// tiles back to front into obj_line. It expects obj_line to hold backdrop words on entry and
// leaves line_has_objects for the later drawing steps.
static void EvaluateSprites(Ppu *ppu, int line) {
  const PpuRegs &r = ppu->regs;
  int row = line - 1;
  bool extras = ExtraObjectsOn(ppu);
  UpdateSpriteRows(ppu);
  const uint64_t *on_row = ppu->sprite_rows[row];
  // Leaving here keeps obj_line untouched, so its backdrop fill remains valid for the next line.
  if (!(on_row[0] | on_row[1]) && !extras) {
    ppu->line_has_objects = 0;
    return;
  }
  // Marks obj_line as changed. ppu_runLine compares this with a value of at least 1, so 0 makes it
  // refill the buffer next time.
  ppu->obj_line_fill = 0;
  bool nolimit = ppu->render_flags & kPpuRenderNoSpriteLimits;
  // With priority rotation enabled the scan starts at the sprite chosen by the OAM address, and
  // that sprite becomes the front one.
  int start = (r.oamaddh & 0x80) ? (r.oamaddl >> 1) : 0;
  const uint8_t *sizes = kSpriteSizes[r.obsel >> 5];
  bool interlace = r.setini & 2;
  int es = ExtraSpace(ppu), el = ExtraLeft(ppu), er = ExtraRight(ppu);
  bool always = ppu->hud_split & 0x80;
  LineSprite list[128];
  int n = 0;
  // Sprites on the row in OAM order from `start`, wrapping at 128.
  for (int pass = 0; pass < 2; pass++) {
    int from = pass ? 0 : start, to = pass ? start : 128;
    for (int idx = NextSprite(on_row, from); idx < to; idx = NextSprite(on_row, idx + 1)) {
      uint16_t w0 = ppu->oam[2 * idx];
      int y = w0 >> 8;
      int hi = SpriteHigh(ppu, idx);
      int s = sizes[hi >> 1];
      int x = SpriteX(ppu, idx, (w0 & 0xff) | (hi & 1) << 8);
      bool hud = ppu->hud_oam_y && (y >= 224 || y < ppu->hud_oam_y) &&
                 (InShiftRange(idx, ppu->oam_shift_first, ppu->oam_shift_count) ||
                  InShiftRange(idx, ppu->oam_shift2_first, ppu->oam_shift2_count));
      int left = hud && always ? es : el, right = hud && always ? es : er;
      // With left hints on, a sprite lying entirely in the left margin is dropped unless its hint
      // bit is set, or motion tracking is on and its counter is still running. Dropping it here
      // also keeps it out of the sprite and tile counts.
      if (ppu->oam_left_hints_on && x < 0 && -left < x + s && x + s <= 0 && !MaskBit(ppu->oam_left_hints, idx) &&
          !(ppu->oam_motion && ppu->oam_hist_count[idx]))
        continue;
      if (hud) {
        // HUD sprites follow the outward-moved HUD: those left of hud_left_x move left by the
        // margin, and those from hud_right_x on move right. The ones between stay in place.
        if (x >= 0 && x < ppu->hud_left_x) x -= left;
        else if (x >= ppu->hud_left_x && x >= ppu->hud_right_x && x < 256) x += right;
      }
      if (x + s <= -left) continue;
      // The limit is reported only when a 33rd sprite is found. Setting pass to 2 ends the outer
      // loop along with the inner one.
      if (!nolimit && n == 32) {
        ppu->range_over = 1;
        pass = 2;
        break;
      }
      list[n++] = LineSprite{(uint8_t)idx, (uint8_t)s, (int16_t)x, (int16_t)left, (int16_t)right};
    }
  }

  uint32_t name1 = (uint32_t)(r.obsel & 7) << 13;
  // The second character table follows the first at a gap of 0x1000 to 0x4000 words. It is used by
  // sprites with attribute bit 8.
  uint32_t name2 = name1 + ((uint32_t)(((r.obsel >> 3) & 3) + 1) << 12);
  bool cap = CaptureActive(ppu, 4, line);
  const PpuOverlayCapture &cc = ppu->overlay_capture[4];
  bool clip_edges = ppu->oam_left_hints_on && EdgeClipOn();
  uint16_t *obj = ppu->obj_line + kOrigin;
  uint64_t *order = ppu->obj_order_line + kOrigin;
  int tiles = 0;
  bool drawn = false;

  // Later writes replace earlier ones, so going from last to first leaves the front sprite's pixel
  // whatever its priority bits say. It also means that the tile limit cuts off sprites at the
  // front of the list.
  for (int k = n - 1; k >= 0; k--) {
    const LineSprite &sp = list[k];
    int idx = sp.idx, s = sp.size, x = sp.x;
    uint16_t w0 = ppu->oam[2 * idx], w1 = ppu->oam[2 * idx + 1];
    int rr = (row - (w0 >> 8)) & 0xff;
    // Interlaced sprites show every second row, and the field, which flips each frame, selects
    // which set.
    if (interlace) rr = (2 * rr | ppu->field) ^ 1;
    if (w1 & 0x8000) rr = s - 1 - rr;
    bool hflip = w1 & 0x4000;
    int pal = (w1 >> 9) & 7;
    // Priorities 0-3 give depths 2, 6, 10 and 14. Palettes 4-7 get layer code 4, which can take
    // part in colour math, and palettes 0-3 get code 6, which cannot. Priority 2 with palette 5
    // makes 0xa4d0.
    uint16_t word = (uint16_t)(((w1 >> 12) & 3) << 14 | 0x2000 | (pal >= 4 ? 4 : 6) << 8 | (0x80 + pal * 16));
    uint32_t name = (w1 & 0x100) ? name2 : name1;
    uint32_t tile = w1 & 0xff;
    bool clip_left = clip_edges && !MaskBit(ppu->oam_left_hints, idx) && (!ppu->oam_motion || !ppu->oam_hist_count[idx]);
    bool in_cap = cap && InShiftRange(idx, cc.oam_first, cc.oam_count);
    // The rank counted from the starting sprite, with 0 in front. It is recorded beside the pixels
    // so that PpuComposeExtraObjects can order extra objects against ordinary ones.
    uint64_t key = (uint64_t)((idx - start) & 0x7f) << 32;
    for (int c = 0; c < s; c += 8) {
      int tx = x + c;
      if (!(tx > -8 - sp.left_ext && tx < 256 + sp.right_ext)) continue;
      if (!nolimit) {
        // Tiles are counted before their pixels are examined, so blank ones use up the limit too.
        // The 35th tile sets the flag and ends the line with what has been drawn so far.
        if (tiles == 34) {
          ppu->time_over = 1;
          ppu->line_has_objects = 1;
          return;
        }
        tiles++;
      }
      drawn = true;
      int col = hflip ? s - 8 - c : c;
      // Column and row are added separately in the low and high nibble of the tile number, so a
      // sprite wraps inside the 16 x 16 character table: one column after tile 0x0f is 0x00.
      uint32_t t = ((((tile & 0x0f) + (uint32_t)(col >> 3)) & 0x0f) | (((tile & 0xf0) + (uint32_t)(rr >> 3) * 16) & 0xf0));
      uint32_t adr = (t * 16 + (uint32_t)(rr & 7) + name) & 0x7fff;
      uint64_t pixels = RowPixels<4>(ppu->vram, adr, hflip);
      if (!pixels) continue;
      // Whole groups can be written at once only if no pixel needs a separate decision: no left
      // clipping, no capture and no buffer edge within the eight columns.
      if (!clip_left && !in_cap && tx >= -kOrigin && tx + 8 <= kPpuLineWidth - kOrigin) {
        PixelWords8 c = RowWords(pixels), v;
        memcpy(&v, obj + tx, sizeof(v));
        v = c != 0 ? c + word : v;
        memcpy(obj + tx, &v, sizeof(v));
        if (extras)
          for (int i = 0; pixels; i++, pixels >>= 8)
            if (pixels & 0xff) order[tx + i] = key;
        continue;
      }
      for (int i = 0; i < 8; i++, pixels >>= 8) {
        int pix = (int)(pixels & 0xff);
        if (!pix) continue;
        int px = tx + i;
        if (px < -kOrigin || px >= kPpuLineWidth - kOrigin) continue;
        // An unhinted sprite that straddles the left edge keeps its picture part and loses the
        // part in the margin.
        if (clip_left && px < 0) continue;
        if (in_cap && px >= cc.x0 && px < cc.x1) {
          ppu->capture_line[4][kOrigin + px] = (uint16_t)(word + pix);
          // An exclusive capture withholds the pixel from the sprite line, so it appears in the
          // overlay alone.
          if (cc.exclusive & 1) continue;
        }
        obj[px] = (uint16_t)(word + pix);
        if (extras) order[px] = key;
      }
    }
  }
  if (extras &&
      PpuComposeExtraObjects(ppu->extra_objects, ppu->extra_object_count, row, -kOrigin, kPpuLineWidth, start,
                             ppu->obj_line, ppu->obj_direct_line, ppu->obj_order_line))
    drawn = true;
  ppu->line_has_objects = drawn;
}

// ---------------------------------------------------------------------------
// Line
// ---------------------------------------------------------------------------

struct BackdropLine {
  uint16_t w[kPpuLineWidth];
};
static constexpr BackdropLine MakeBackdropLine() {
  BackdropLine b{};
  for (uint16_t &w : b.w) w = kPpuBackdropWord;
  return b;
}
static constexpr BackdropLine kBackdropLine = MakeBackdropLine();

static void FillBackdrop(uint16_t *buf, int extra) {
  // The start is rounded down to a multiple of four words and both ends are limited to the buffer,
  // so a wide margin cannot make the copy run outside it.
  int start = (kOrigin - extra) & ~3;
  if (start < 0) start = 0;
  int end = (extra + 531) & ~3;
  if (end > kPpuLineWidth) end = kPpuLineWidth;
  if (start < end) memcpy(buf + start, kBackdropLine.w + start, (size_t)(end - start) * sizeof(uint16_t));
}

// Colour components side by side with room to add or subtract two of them:
// red at bit 0, green at bit 10, blue at bit 20.
static inline uint32_t ColourSpread(uint16_t c) {
  return (uint32_t)(c & 31) | (uint32_t)((c >> 5) & 31) << 10 | (uint32_t)((c >> 10) & 31) << 20;
}

// Output word of spread components (each 0-62) through a level table.
static inline uint32_t SpreadOutput(const uint8_t *tab, uint32_t c) {
  return (uint32_t)tab[c & 0x3ff] << 16 | (uint32_t)tab[(c >> 10) & 0x3ff] << 8 | tab[c >> 20];
}

// a - b per component, stopping at 0: a guard bit above each component of a
// takes the borrow and tells which components stay positive.
static inline uint32_t SpreadSubtract(uint32_t a, uint32_t b) {
  constexpr uint32_t kGuard = 0x40 | 0x40 << 10 | 0x40 << 20;
  // With a = 7 and b = 5 the guard survives (0x40 + 7 - 5 = 0x42) and the result is 2. With a = 5
  // and b = 7 the value is 0x3e, the guard is gone and the component becomes 0. Multiplying by
  // 0x3f turns each surviving guard into a mask for its own component.
  uint32_t t = (a | kGuard) - b;
  uint32_t positive = (t & kGuard) >> 6;
  return t & positive * 0x3f;
}

// Keeps three views of a CGRAM entry in step: the raw value for change detection, the spread form
// for colour math and the finished output word for plain pixels.
static inline void SetColour(Ppu *ppu, int i) {
  uint16_t c = ppu->cgram[i];
  ppu->colour_cgram[i] = c;
  ppu->colour_spread[i] = ColourSpread(c);
  ppu->colour_table[i] = SpreadOutput(ppu->level_table, ppu->colour_spread[i]);
}

// Rebuilds the derived tables only when their inputs changed, so it is cheap enough to run on each
// line and picks up register changes made in mid-frame.
static void UpdateTables(Ppu *ppu) {
  int s = (ppu->regs.mosaic >> 4) + 1;
  if (ppu->mosaic_key != s) {
    ppu->mosaic_key = (uint8_t)s;
    for (int x = 0; x < 256; x++) ppu->mosaic_map[x] = (uint8_t)(x - x % s);
  }
  int b = ppu->regs.inidisp & 15;
  if (ppu->brightness_key != b) {
    ppu->brightness_key = (uint8_t)b;
    // Widens a 5-bit level to 8 bits and scales it by brightness out of 15; multiplying by 4370
    // and shifting by 16 approximates a division by 15. Level 16 at full brightness gives 132, and
    // level 31 gives 255.
    for (int i = 0; i < 32; i++) ppu->level_table[i] = (uint8_t)(((i << 3 | i >> 2) * b * 4370) >> 16);
    // Sums above 31 saturate at the value of level 31, which is 17 times the brightness, so
    // additive colour math needs no clamp.
    for (int i = 32; i < 63; i++) ppu->level_table[i] = (uint8_t)(17 * b);
    for (int i = 0; i < 64; i++) ppu->half_table[i] = ppu->level_table[i >> 1];
    for (int i = 0; i < 256; i++) SetColour(ppu, i);
  } else if (memcmp(ppu->colour_cgram, ppu->cgram, sizeof(ppu->cgram)) != 0) {
    for (int i = 0; i < 256; i++)
      if (ppu->colour_cgram[i] != ppu->cgram[i]) SetColour(ppu, i);
  }
}

static void FrameStart(Ppu *ppu) {
  UpdateTables(ppu);
  ppu->sprite_rows_key = 0;  // OAM may have been written outside the ports
  ppu->mosaic_start_line = 1;
  ppu->time_over = ppu->range_over = 0;
  ppu->field ^= 1;
}

static inline uint16_t PixelColour(const Ppu *ppu, uint16_t w, int x, bool direct) {
  int code = (w >> 8) & 15;
  // Bit 15 of obj_direct_line marks a sprite pixel that carries its own colour instead of a CGRAM
  // index. The buffer is consulted only for the two sprite layer codes.
  if (direct && (code == 4 || code == 6) && (ppu->obj_direct_line[kOrigin + x] & 0x8000))
    return ppu->obj_direct_line[kOrigin + x];
  return ppu->cgram[w & 0xff];
}

uint32_t PpuComposePixel(const Ppu *ppu, uint16_t w, uint16_t sw, int x, bool keep, bool math, bool direct) {
  const PpuRegs &r = ppu->regs;
  int code = (w >> 8) & 15;
  int cr = 0, cg = 0, cb = 0;
  // Without keep the main colour is black, but colour math below still applies to it.
  if (keep) {
    uint16_t c = PixelColour(ppu, w, x, direct);
    cr = c & 31;
    cg = (c >> 5) & 31;
    cb = (c >> 10) & 31;
  }
  const uint8_t *tab = ppu->level_table;
  if (math && code <= 5 && ((r.cgadsub >> code) & 1)) {
    uint16_t a = r.fixed_color;
    bool halve = r.cgadsub & 0x40;
    if (r.cgwsel & 2) {
      // A transparent sub-screen pixel gives the fixed colour, never halved.
      if (sw & 0xff) a = PixelColour(ppu, sw, x, direct);
      else halve = false;
    }
    int ar = a & 31, ag = (a >> 5) & 31, ab = (a >> 10) & 31;
    if (r.cgadsub & 0x80) {
      cr = cr > ar ? cr - ar : 0;
      cg = cg > ag ? cg - ag : 0;
      cb = cb > ab ? cb - ab : 0;
    } else {
      cr += ar;
      cg += ag;
      cb += ab;
    }
    // The sum goes up to 62 and half_table looks up half its index: 20 + 31 = 51 takes the level
    // for 25. Halving the sum, rather than clamping it first, keeps the full range.
    if (halve) tab = ppu->half_table;
  }
  return (uint32_t)tab[cr] << 16 | (uint32_t)tab[cg] << 8 | tab[cb];
}

// Colour math over [x0, x1): main pixels whose layer code is in math_codes
// add the sub screen (kAddSub, where it is not transparent) or the fixed
// colour, or subtract it; the others take their colour-table word. keep_mask
// is 0 where the main colour is clipped to black.
template <bool kAddSub, bool kSubtract>
static void MathSpan(const Ppu *ppu, uint32_t *out, const uint16_t *main, const uint16_t *sub, int x0, int x1,
                     uint32_t keep_mask, unsigned math_codes) {
  const uint32_t *colour = ppu->colour_table, *spread = ppu->colour_spread;
  const uint8_t *whole = ppu->level_table;
  // Whether halving applies is settled once for the span, and a transparent sub-screen pixel then
  // switches back to the unhalved table on its own.
  const uint8_t *halved = (ppu->regs.cgadsub & 0x40) ? ppu->half_table : whole;
  uint32_t fixed = ColourSpread(ppu->regs.fixed_color);
  for (int x = x0; x < x1; x++) {
    uint16_t w = main[x];
    // Layer codes index the bits of math_codes. The caller passes six bits, so code 6, sprites of
    // palettes 0-3, fails the test.
    if (!((math_codes >> ((w >> 8) & 15)) & 1)) {
      out[x] = colour[w & 0xff] & keep_mask;
      continue;
    }
    uint32_t c = spread[w & 0xff] & keep_mask, a = fixed;
    const uint8_t *tab = halved;
    if (kAddSub) {
      // A transparent sub-screen pixel gives the fixed colour, never halved.
      uint16_t sw = sub[x];
      if (sw & 0xff) a = spread[sw & 0xff];
      else tab = whole;
    }
    out[x] = SpreadOutput(tab, kSubtract ? SpreadSubtract(c, a) : c + a);
  }
}

// One colour-window span of a line without margin bands or extra objects:
// pixels outside colour math take their output word from the colour table
// (a clipped pixel is black: level 0 is 0).
static void ComposeSpan(const Ppu *ppu, uint32_t *out, const uint16_t *main, const uint16_t *sub, int x0, int x1,
                        bool keep, bool math) {
  const PpuRegs &r = ppu->regs;
  unsigned math_codes = math ? (unsigned)(r.cgadsub & 0x3f) : 0;
  // The two register choices become template arguments here, so the pixel loop tests neither of
  // them.
  if (math_codes) {
    uint32_t keep_mask = keep ? ~0u : 0;
    bool add_sub = r.cgwsel & 2, subtract = r.cgadsub & 0x80;
    if (add_sub && subtract) MathSpan<true, true>(ppu, out, main, sub, x0, x1, keep_mask, math_codes);
    else if (add_sub) MathSpan<true, false>(ppu, out, main, sub, x0, x1, keep_mask, math_codes);
    else if (subtract) MathSpan<false, true>(ppu, out, main, sub, x0, x1, keep_mask, math_codes);
    else MathSpan<false, false>(ppu, out, main, sub, x0, x1, keep_mask, math_codes);
    return;
  }
  if (!keep) {
    if (x0 < x1) memset(out + x0, 0, (size_t)(x1 - x0) * sizeof(uint32_t));
    return;
  }
  // The low byte of a pixel word is its CGRAM index.
  const uint32_t *colour = ppu->colour_table;
  const uint8_t *index = reinterpret_cast<const uint8_t *>(main);
  int x = x0;
  for (; x + 8 <= x1; x += 8) {
#pragma GCC unroll 8
    for (int i = 0; i < 8; i++) out[x + i] = colour[index[2 * (x + i)]];
  }
  for (; x < x1; x++) out[x] = colour[index[2 * x]];
}

// Turns the finished main and sub buffers into output pixels. It first decides how far the line
// extends, then derives from the colour window which spans keep their main colour and which take
// part in math, and finally composes span by span.
static void ComposeLine(Ppu *ppu, int line) {
  const PpuRegs &r = ppu->regs;
  int es = ExtraSpace(ppu), el = ExtraLeft(ppu), er = ExtraRight(ppu);
  int split = ppu->hud_split & 0x7f;
  bool always = ppu->hud_split & 0x80;
  bool bg3_hud = always && line < split && es;
  bool spr_hud = SpriteHudBand(ppu, line);
  int anchored = -1;
  if (always && es) {
    for (int l = 0; l < 4 && anchored < 0; l++)
      for (int slot = 0; slot < 2; slot++) {
        const PpuAnchorBand &a = ppu->anchor_band[slot][l];
        if (a.first < a.end && line >= a.first && line < a.end && a.left > 0 && a.left < a.right) {
          anchored = l;
          break;
        }
      }
  }

  PpuSpanList cw;
  PpuWindows_CalcWithExtra(&cw, ppu, 5, line, el, er);
  bool full = false;
  if (bg3_hud || spr_hud || anchored >= 0) {
    // Moved HUD or anchored parts may use the whole extra space, so the window list is computed
    // again for that width. full then makes the pixel loop blank other layers beyond the normal
    // margins.
    PpuWindows_CalcWithExtra(&cw, ppu, 5, line, es, es);
    full = true;
  } else if (es && cw.count == 1 && cw.mask == 0) {
    bool band = line < split;
    for (int l = 0; l < 4 && !band; l++)
      band = InBand(ppu->repeat_band[l], line) || InBand(ppu->stretch_band[l], line);
    if (band) {
      SetPlain(&cw, -es, 256 + es);
      full = true;
    }
  }

  int cm = r.cgwsel >> 6, mm = (r.cgwsel >> 4) & 3;
  // Bit i of each result belongs to span i. Mode 0 yields all ones, mode 1 the spans inside the
  // window, mode 2 those outside and mode 3 none, so window mask 2 in mode 1 selects only span 1.
  uint8_t clip_bits = (uint8_t)((cw.mask & kCwBitsMod[cm]) ^ kCwBitsMod[cm + 4]);
  uint8_t math_bits = (uint8_t)((cw.mask & kCwBitsMod[mm]) ^ kCwBitsMod[mm + 4]);
  // Adding or subtracting a zero fixed colour without halving changes nothing, so math is skipped
  // then unless the sub screen was drawn.
  bool math_any = (r.cgadsub & 0x3f) && ((r.cgadsub & 0x40) || (r.fixed_color & 0x7fff) || ppu->sub_drawn);
  bool direct = ExtraObjectsOn(ppu);
  int vis_lo = -el, vis_hi = 256 + er;

  // Output rows start es pixels left of the picture, so out[0] is screen column 0 and negative
  // indices reach the left margin.
  uint32_t *out = OutputRow(ppu, line) + es;
  const uint16_t *main = ppu->main_line + kOrigin;
  const uint16_t *sub = ppu->sub_line + kOrigin;
  for (int i = 0; i < cw.count; i++) {
    int x0 = cw.edges[i], x1 = cw.edges[i + 1];
    if (x0 < -es) x0 = -es;
    if (x1 > 256 + es) x1 = 256 + es;
    bool keep = (clip_bits >> i) & 1;
    bool math = math_any && ((math_bits >> i) & 1);
    // The span routines know neither blanked margins nor direct sprite colours; lines with either
    // go through PpuComposePixel one by one.
    if (!full && !direct) {
      ComposeSpan(ppu, out, main, sub, x0, x1, keep, math);
      continue;
    }
    for (int x = x0; x < x1; x++) {
      uint16_t w = main[x];
      int code = (w >> 8) & 15;
      // Outside the visible margins only the layers that were deliberately moved there survive:
      // BG3 in the HUD split, the anchored layer and, in the sprite band, both sprite codes.
      if (full && (x < vis_lo || x >= vis_hi) && !(bg3_hud && code == 2) && !(code == anchored) &&
          !(spr_hud && (code == 4 || code == 6))) {
        out[x] = 0;
        continue;
      }
      out[x] = PpuComposePixel(ppu, w, sub[x], x, keep, math, direct);
    }
  }
}

// Runs one line in a fixed order: frame start if due, tables, sprites, main screen, sub screen if
// needed, then composition and overlays. Lines are expected in increasing order, because a smaller
// number than the last one is taken as a new frame.
void ppu_runLine(Ppu *ppu, int line) {
  if (line < 0 || line > kPpuVisibleLines) return;
  ppu_wlog_stamp_line(line);
  bool new_frame = ppu->last_line < 0 || line < ppu->last_line;
  if (new_frame) UpdateSpriteHistory(ppu);
  ppu->last_line = (int16_t)line;
  // A driver that renders lines 1-224 only gets its frame start here too.
  if (line == 0 || new_frame) FrameStart(ppu);
  if (line == 0) return;

  UpdateTables(ppu);
  int es = ExtraSpace(ppu);
  // obj_line is refilled only if sprites were drawn into it or the margin width changed. Storing
  // es + 1 keeps 0 free to mean that a refill is needed, even without margins.
  if (ppu->obj_line_fill != es + 1) {
    FillBackdrop(ppu->obj_line, es);
    ppu->obj_line_fill = (uint16_t)(es + 1);
  }
  if (ppu->overlay_surface[4].pixels) memset(ppu->capture_line[4], 0, sizeof(ppu->capture_line[4]));
  bool blank = ppu->regs.inidisp & 0x80;
  if (!blank) {
    if (ExtraObjectsOn(ppu)) {
      memset(ppu->obj_direct_line, 0, sizeof(ppu->obj_direct_line));
      // All ones is the rank behind any real sprite, so columns without a sprite pixel do not hide
      // an extra object.
      memset(ppu->obj_order_line, 0xff, sizeof(ppu->obj_order_line));
    }
    // Sprites are evaluated even when the line will not be drawn, since this also sets the range
    // and time flags.
    EvaluateSprites(ppu, line);
  } else {
    ppu->line_has_objects = 0;
  }
  // Without an output buffer the frame is only simulated.
  if (ppu_skipLineDraw() || !ppu->pixels) return;

  if (!(ppu->render_flags & kPpuRenderFast)) {
    ppu_draw_whole_line_legacy(ppu, line);
    PpuDrawMode7HdLine(ppu, line);
    return;
  }
  for (int i = 0; i < 5; i++) {
    const PpuOverlaySurface &s = ppu->overlay_surface[i];
    // The row is cleared on every surface, so lines or columns outside a capture rectangle stay
    // transparent instead of showing the previous frame.
    if (s.pixels && s.pitch) memset(reinterpret_cast<uint8_t *>(s.pixels) + (size_t)(line - 1) * s.pitch, 0, s.pitch);
  }
  if (blank) {
    // Forced blanking writes a black row across the picture and both extra spaces, without drawing
    // any layer.
    memset(OutputRow(ppu, line), 0, (size_t)(2 * es + 256) * 4);
    PpuDrawMode7HdLine(ppu, line);
    return;
  }
  bool margins = ppu->extra_left || ppu->extra_right;
  FillBackdrop(ppu->main_line, es);
  PpuDrawBackgrounds(ppu, line, 0);
  if (margins && ppu->line_enhancer) ppu->line_enhancer(ppu, line, 0, ppu->line_enhancer_user);
  ppu->sub_drawn = 0;
  const PpuRegs &r = ppu->regs;
  // The sub screen matters only when math is not switched off everywhere, uses the sub screen as
  // its operand and is enabled for some layer. Otherwise drawing it would have no visible effect.
  if ((r.cgwsel & 0x30) != 0x30 && (r.cgwsel & 2) && (r.cgadsub & 0x3f)) {
    FillBackdrop(ppu->sub_line, es);
    // With no sub-screen layers the buffer keeps the backdrop fill, and sub_drawn stays 0 so that
    // ComposeLine can drop math with a zero fixed colour.
    if (r.ts) {
      PpuDrawBackgrounds(ppu, line, 1);
      if (margins && ppu->line_enhancer) ppu->line_enhancer(ppu, line, 1, ppu->line_enhancer_user);
      ppu->sub_drawn = 1;
    }
  }
  ComposeLine(ppu, line);
  // Slot 4 was captured during sprite evaluation and is written out here, whereas the background
  // slots were written while their layers were drawn.
  PpuWriteOverlayRenderLine(ppu, 4, line);
  PpuDrawMode7HdLine(ppu, line);
}
