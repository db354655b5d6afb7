// Picture unit: widescreen settings and the margin policies of background
// layers. The setters only validate and store; the drawers read the settings
// while they draw a line.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "host/env_switch.h"
#include "snes/ppu.h"
#include "snes/ppu_internal.h"
#include "snes/ppu_widescreen.h"

// Keeps the picture's side-margin settings in the shared Ppu record and fills those margins while
// a background line is drawn. Setters clamp or refuse their arguments and store the result; the
// policy drawers later look up which band or mask holds for the layer and line, draw into a
// scratch line and merge it into the target. Order matters: setting the extra space wipes the
// per-layer tables, side margins are limited by that space, and split bands are computed from the
// side margins, so calls go in that sequence. Surface and capture bindings follow the same
// store-then-read pattern, while extra objects are composed row by row into arrays supplied by the
// caller.
static EnvSwitch s_ws_extra{"QUILLFEN_WS_EXTRA"};

static inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
// Saturates instead of wrapping, so 300 becomes 255 and -5 becomes 0; a band that ends far below
// the picture therefore keeps its order when stored in bytes.
static inline uint8_t Byte(int v) { return (uint8_t)Clamp(v, 0, 255); }
static inline bool LayerOk(int layer) { return layer >= 0 && layer < 4; }
// The end line is excluded, and a zeroed band (0, 0) matches no line, which is why clearing a band
// is enough to switch it off.
static inline bool InBand(uint8_t first, uint8_t end, int line) { return first < end && line >= first && line < end; }
static inline int Capped(uint16_t v) { return v > kPpuExtraMax ? kPpuExtraMax : v; }

// ---------------------------------------------------------------------------
// Margins
// ---------------------------------------------------------------------------

// The per-layer tables lie together in the record, from the clamp mask
// through the window expansion; a new frame's margins start without them.
static_assert(offsetof(Ppu, clamp_mask) < offsetof(Ppu, win_expand_windows), "per-layer tables in record order");
// Zeroes the bytes from clamp_mask through the first byte of win_expand_windows, whatever lies
// between them. A field added inside that stretch is reset with the others, and one placed outside
// it survives.
static void ClearLayerTables(Ppu *ppu) {
  size_t first = offsetof(Ppu, clamp_mask), end = offsetof(Ppu, win_expand_windows) + 1;
  memset(reinterpret_cast<uint8_t *>(ppu) + first, 0, end - first);
}

// Opens both sides to the full extra width. Policies kept in the per-layer tables must be set
// after this call, because it erases them.
void PpuSetExtraSpace(Ppu *ppu, int extra) {
  if (!ppu) return;
  uint16_t e = (uint16_t)Clamp(extra, 0, kPpuExtraMax);
  ppu->extra_space = ppu->extra_left = ppu->extra_right = e;
  ClearLayerTables(ppu);
}

// Reserves the extra width but leaves both sides closed until PpuSetExtraSideSpace opens them.
// Until then the world and elastic lookups return -1, although extra_space alone still sends
// drawing through DrawPolicy.
void PpuSetExtraSpaceCentered(Ppu *ppu, int extra) {
  if (!ppu) return;
  ppu->extra_space = (uint16_t)Clamp(extra, 0, kPpuExtraMax);
  ppu->extra_left = ppu->extra_right = 0;
  ClearLayerTables(ppu);
}

void PpuSetExtraSideSpace(Ppu *ppu, int left, int right, int third) {
  if (!ppu) return;
  // The limit is the extra_space already stored, so that must be set first: with a space of 64, a
  // request for 100 columns gives 64. The per-layer tables are left alone here.
  ppu->extra_left = (uint16_t)Clamp(left, 0, ppu->extra_space);
  ppu->extra_right = (uint16_t)Clamp(right, 0, ppu->extra_space);
  ppu->side_param = (uint8_t)Clamp(third, 0, 16);
}

int PpuWsExtraOverride(void) { return (int)env_switch_int(&s_ws_extra, -1, 0, kPpuExtraMax); }

// ---------------------------------------------------------------------------
// HUD and sprites
// ---------------------------------------------------------------------------

void PpuSetWidescreenHudSplit(Ppu *ppu, int lines, int left_x, int right_x) {
  if (!ppu) return;
  uint8_t l = Byte(left_x), r = Byte(right_x);
  // The columns must satisfy 0 < left < right, otherwise the split gets zero lines. The count is
  // held to seven bits because bit 7 of hud_split carries the always-visible flag.
  uint8_t n = (0 < l && l < r) ? (uint8_t)(lines & 0x7f) : 0;
  ppu->hud_split = (uint8_t)((ppu->hud_split & 0x80) | n);
  // The sprite band follows the split here; a later PpuSetWsHudOamBand can give it a different
  // height without touching hud_split.
  ppu->hud_oam_y = n;
  ppu->hud_left_x = l;
  ppu->hud_right_x = r;
}

void PpuSetWidescreenHudAlwaysVisible(Ppu *ppu, int on) {
  if (!ppu) return;
  // Changes bit 7 only, so this call and PpuSetWidescreenHudSplit can come in either order.
  ppu->hud_split = (uint8_t)((ppu->hud_split & 0x7f) | (on ? 0x80 : 0));
}

void PpuSetWsHudOamBand(Ppu *ppu, int hud_y, int left_x, int right_x) {
  if (!ppu) return;
  uint8_t l = Byte(left_x), r = Byte(right_x);
  ppu->hud_oam_y = (0 < l && l < r) ? Byte(hud_y) : 0;
  // These two columns are shared with PpuSetWidescreenHudSplit, so whichever call comes last
  // decides them for both.
  ppu->hud_left_x = l;
  ppu->hud_right_x = r;
}

void PpuSetWsHudOamShift(Ppu *ppu, int count) {
  if (!ppu) return;
  uint8_t n = (uint8_t)count;
  // This writes the same range as PpuSetWsHudOamShiftRange, starting at entry 0, and so replaces
  // whatever that call stored.
  ppu->oam_shift_first = 0;
  ppu->oam_shift_count = n > 128 ? 128 : n;
}

// Keeps the range inside the 128 sprite entries: first 120 with count 20 is stored as count 8. An
// empty count or a first entry outside 0 to 127 stores (0, 0), which drops the earlier range.
static void SetShiftRange(uint8_t *first_out, uint8_t *count_out, int first, int count) {
  if (count <= 0 || first < 0 || first >= 128) {
    *first_out = *count_out = 0;
    return;
  }
  *first_out = (uint8_t)first;
  *count_out = (uint8_t)(count > 128 - first ? 128 - first : count);
}

void PpuSetWsHudOamShiftRange(Ppu *ppu, int first, int count) {
  if (ppu) SetShiftRange(&ppu->oam_shift_first, &ppu->oam_shift_count, first, count);
}

void PpuSetWsHudOamShiftRange2(Ppu *ppu, int first, int count) {
  if (ppu) SetShiftRange(&ppu->oam_shift2_first, &ppu->oam_shift2_count, first, count);
}

void PpuSetWidescreenBg3Widen(Ppu *ppu, int line) {
  if (ppu) ppu->bg3_widen_line = Byte(line);
}

static void SetHints(uint8_t *on, uint8_t *mask, const uint8_t *src) {
  *on = src ? 1 : 0;
  // The source must provide 16 readable bytes. With a null source the stored mask is zeroed as
  // well as the flag, so no old hints remain.
  if (src) memcpy(mask, src, 16);
  else memset(mask, 0, 16);
}

void PpuWsSetOamLeftHints(Ppu *ppu, const uint8_t *mask) {
  if (ppu) SetHints(&ppu->oam_left_hints_on, ppu->oam_left_hints, mask);
}

void PpuWsSetOamRightHints(Ppu *ppu, const uint8_t *mask) {
  if (ppu) SetHints(&ppu->oam_right_hints_on, ppu->oam_right_hints, mask);
}

// ---------------------------------------------------------------------------
// Per-layer policies
// ---------------------------------------------------------------------------

void PpuSetWidescreenLayerMask(Ppu *ppu, int mask) {
  if (ppu) ppu->ws_layer_mask = (uint8_t)(mask & 15);
}
void PpuSetWidescreenLayerClamp(Ppu *ppu, int mask) {
  if (ppu) ppu->clamp_mask = (uint8_t)mask;
}
// The mirror bit is the weakest policy: DrawPolicy consults it only when no band applies to the
// line, and repeats rather than mirrors if the layer's repeat bit is also set.
void PpuSetWidescreenLayerMirror(Ppu *ppu, int mask) {
  if (ppu) ppu->mirror_mask = (uint8_t)mask;
}
void PpuSetWidescreenLayerRepeat(Ppu *ppu, int mask) {
  if (ppu) ppu->repeat_mask = (uint8_t)mask;
}

// Stores the lines without checking their order. A band whose first line is not below its end
// never passes InBand, so passing 0 and 0 turns it off.
static void SetBand(PpuBand *bands, int layer, int first, int end) {
  if (!LayerOk(layer)) return;
  bands[layer] = PpuBand{Byte(first), Byte(end)};
}

void PpuSetWidescreenLayerClampBand(Ppu *ppu, int layer, int first, int end) {
  if (ppu) SetBand(ppu->clamp_band, layer, first, end);
}
void PpuSetWidescreenLayerRepeatBand(Ppu *ppu, int layer, int first, int end) {
  if (ppu) SetBand(ppu->repeat_band, layer, first, end);
}
void PpuSetWidescreenLayerStretchBand(Ppu *ppu, int layer, int first, int end) {
  if (ppu) SetBand(ppu->stretch_band, layer, first, end);
}

void PpuSetWidescreenLayerAnchorBandSlot(Ppu *ppu, int slot, int layer, int first, int end, int left_col,
                                         int right_col) {
  if (!ppu || slot < 0 || slot > 1 || !LayerOk(layer)) return;
  PpuAnchorBand a{Byte(first), Byte(end), Byte(left_col), Byte(right_col)};
  // A band with unordered lines or columns, or with a left column of zero, empties the slot
  // instead of leaving the previous band active. A bad slot or layer number, by contrast, changes
  // nothing.
  if (!(a.first < a.end && a.left && a.left < a.right)) a = PpuAnchorBand{};
  ppu->anchor_band[slot][layer] = a;
}

void PpuSetWidescreenLayerAnchorBand(Ppu *ppu, int layer, int first, int end, int left_col, int right_col) {
  PpuSetWidescreenLayerAnchorBandSlot(ppu, 0, layer, first, end, left_col, right_col);
}

void PpuSetWidescreenLayerMarginGap(Ppu *ppu, int layer, int left, int right) {
  if (!ppu || !LayerOk(layer)) return;
  // Entry 0 is the left gap and entry 1 the right one; PpuApplyMarginGap reads them in that order.
  ppu->margin_gap[layer][0] = Byte(left);
  ppu->margin_gap[layer][1] = Byte(right);
}

void PpuSetWidescreenLayerViewportInset(Ppu *ppu, int layer, int left, int right) {
  if (!ppu || !LayerOk(layer)) return;
  ppu->viewport_inset[layer][0] = Byte(left);
  ppu->viewport_inset[layer][1] = Byte(right);
}

void PpuSetWidescreenLayerWorldMirrorBandSlot(Ppu *ppu, int slot, int layer, int first, int end, int low_x,
                                              int high_x) {
  if (!ppu || slot < 0 || slot > 1 || !LayerOk(layer)) return;
  // The two x limits are positions in the layer's own scrolled space, not screen columns;
  // DrawPolicy subtracts the horizontal scroll to place them on screen.
  PpuWorldMirrorBand b{Byte(first), Byte(end), (uint16_t)Clamp(low_x, 0, 0xffff), (uint16_t)Clamp(high_x, 0, 0xffff)};
  if (!(b.first < b.end && b.low_x < b.high_x)) b = PpuWorldMirrorBand{};
  ppu->world_mirror_band[slot][layer] = b;
}

void PpuSetWidescreenLayerWorldMirrorBand(Ppu *ppu, int layer, int first, int end, int low_x, int high_x) {
  PpuSetWidescreenLayerWorldMirrorBandSlot(ppu, 0, layer, first, end, low_x, high_x);
}

// Segment k maps source [sx0, sx1) inside the 256 columns onto an increasing
// target range that starts no earlier than the previous one ended.
static bool ValidSegments(const PpuElasticSegment *seg, int count) {
  // Only the targets have to be in order and free of overlap; sources may overlap or run
  // backwards, and gaps between targets are allowed. Targets are not limited to the margins here,
  // since DrawPolicy clips them.
  for (int k = 0; k < count; k++) {
    const PpuElasticSegment &s = seg[k];
    if (!(0 <= s.sx0 && s.sx0 < s.sx1 && s.sx1 <= 256 && s.dx0 < s.dx1)) return false;
    if (k && s.dx0 < seg[k - 1].dx1) return false;
  }
  return true;
}

// Stores a band in the slot, or clears the slot when the band is not valid;
// 1 when stored.
static int StoreElastic(Ppu *ppu, int slot, int layer, int first, int end, const PpuElasticSegment *seg, int count) {
  PpuElasticBand &b = ppu->elastic_band[slot][layer];
  // The slot is emptied before the checks, so a refused band also removes the one stored earlier.
  b = PpuElasticBand{};
  uint8_t f = Byte(first), e = Byte(end);
  // The count is tested before ValidSegments runs, so at most eight segments are read, and the
  // copy below moves no more than that.
  if (!(f < e) || !seg || count < 1 || count > 8 || !ValidSegments(seg, count)) return 0;
  b.first = f;
  b.end = e;
  b.count = (uint8_t)count;
  // The segments are copied, so the caller's array may be temporary, as the one in the split-band
  // setter is.
  memcpy(b.seg, seg, (size_t)count * sizeof(PpuElasticSegment));
  return 1;
}

void PpuSetWidescreenLayerElasticBandSlot(Ppu *ppu, int slot, int layer, int first, int end,
                                          const PpuElasticSegment *segments, int count) {
  // Unlike the two-slot anchor and world-mirror tables, elastic bands have six slots per layer;
  // the lowest slot that covers a line wins.
  if (!ppu || slot < 0 || slot > 5 || !LayerOk(layer)) return;
  StoreElastic(ppu, slot, layer, first, end, segments, count);
}

void PpuSetWidescreenLayerElasticBand(Ppu *ppu, int layer, int first, int end, const PpuElasticSegment *segments,
                                      int count) {
  PpuSetWidescreenLayerElasticBandSlot(ppu, 0, layer, first, end, segments, count);
}

// Columns 0..a-1 and d..255 keep the margins' outer edges pinned, [a, b) and
// [c, d) stretch out to meet them, [b, c) stays.
int PpuSetWidescreenLayerElasticSplitBandSlot(Ppu *ppu, int slot, int layer, int first, int end, int a, int b, int c,
                                              int d) {
  if (!ppu || slot < 0 || slot > 5 || !LayerOk(layer)) return 0;
  // The current side margins become part of the stored targets. If the margins change later, the
  // band keeps its old geometry until it is set again.
  int L = ppu->extra_left, R = ppu->extra_right;
  PpuElasticSegment seg[5];
  int n = 0;
  if (!(a < b) && !(c < d)) {
    // With both stretch ranges empty, one identity segment is stored. The band still claims its
    // lines ahead of the other policies, and it copies only columns 0 to 255, so the layer adds
    // nothing to the margins there.
    seg[n++] = PpuElasticSegment{0, 256, 0, 256};
  } else {
    // Columns that are out of order go through StoreElastic with an empty band, which clears the
    // slot and returns 0.
    if (!(a < b && c < d && b <= c && d <= 256) || a < 0) return StoreElastic(ppu, slot, layer, 0, 0, nullptr, 0);
    // With margins of 32 and a, b, c, d of 16, 64, 192, 240, the targets are [-32, -16), [-16,
    // 64), [64, 192), [192, 272) and [272, 288). They touch without overlapping, as ValidSegments
    // requires, and the five pieces are the most that seg can need.
    auto add = [&](int sx0, int sx1, int dx0, int dx1) {
      seg[n++] = PpuElasticSegment{(int16_t)sx0, (int16_t)sx1, (int16_t)dx0, (int16_t)dx1};
    };
    if (a > 0) add(0, a, -L, a - L);
    add(a, b, a > 0 ? a - L : -L, b);
    if (b < c) add(b, c, b, c);
    add(c, d, c, d + R);
    if (d < 256) add(d, 256, d + R, 256 + R);
  }
  return StoreElastic(ppu, slot, layer, first, end, seg, n);
}

void PpuSetWidescreenWindowExpansion(Ppu *ppu, int layer_mask, int window_mask) {
  if (!ppu) return;
  ppu->win_expand_layers = (uint8_t)(layer_mask & 0x3f);
  ppu->win_expand_windows = (uint8_t)(window_mask & 3);
}

// ---------------------------------------------------------------------------
// Captures, hooks and surfaces
// ---------------------------------------------------------------------------

int PpuSetMode2LayerCapture(Ppu *ppu, int layer) {
  if (!ppu) return 0;
  // The layer index is stored plus one so that zero can mean off; a value other than 0 or 1
  // switches the capture off.
  ppu->mode2_capture = (uint8_t)(layer == 0 ? 1 : layer == 1 ? 2 : 0);
  return ppu->mode2_capture;
}

uint8_t *PpuGetMode2LayerCapture(Ppu *ppu) {
  // The pointer leads into the record itself, so it must not be freed and is usable only as long
  // as the record lives.
  return ppu && ppu->mode2_capture ? &ppu->mode2_layer_plane[0][0] : nullptr;
}
uint8_t *PpuGetMode2Bg1Palette(Ppu *ppu) { return ppu ? &ppu->mode2_bg1_palette_plane[0][0] : nullptr; }

void PpuSetWidescreenLineEnhancer(Ppu *ppu, PpuLineEnhancer *callback, void *user) {
  if (!ppu) return;
  ppu->line_enhancer = callback;
  // The user pointer is dropped along with the callback, so none is kept without a function to
  // receive it.
  ppu->line_enhancer_user = callback ? user : nullptr;
}

void PpuSetExtraObjects(Ppu *ppu, const PpuExtraObject *items, int count) {
  if (!ppu) return;
  // Table and count are set or cleared together, so a null table never goes with a positive count.
  bool on = items && count > 0;
  ppu->extra_objects = on ? items : nullptr;
  ppu->extra_object_count = on ? count : 0;
}

// Every rendered line writes (or clears) its surface row line - 1, so a
// surface must hold all 224 rows.
int PpuBindOverlaySurface(Ppu *ppu, int index, uint32_t *pixels, size_t size, uint32_t pitch) {
  if (!ppu || index < 0 || index > 4) return 0;
  if (!pixels) {
    ppu->overlay_surface[index] = PpuOverlaySurface{};
    // Unbinding also drops the capture rectangle, which has to be set again after a new surface is
    // bound. Binding other pixels leaves the rectangle in place.
    ppu->overlay_capture[index] = PpuOverlayCapture{};
    return 1;
  }
  // The pitch range is 256 to 800 four-byte pixels, the upper end being 256 columns plus 272 on
  // either side. At the smallest pitch, size must be at least 1024 * 224 = 229376 bytes. A refusal
  // keeps the earlier binding.
  if (pitch % 4 || pitch < 1024 || pitch > 3200 || size < (size_t)pitch * kPpuVisibleLines) return 0;
  ppu->overlay_surface[index] = PpuOverlaySurface{pitch, pixels};
  return 1;
}

int PpuSetOverlayCapture(Ppu *ppu, int index, int x, int y, int width, int height, int exclusive) {
  if (!ppu || index < 0 || index > 4 || width <= 0 || height <= 0) return 0;
  // The sums use 64 bits so that a large x plus width cannot overflow. The rectangle is then cut
  // to the widest picture: x -300 with width 100 becomes [-272, -200). If nothing is left, the
  // call returns 0 and the earlier capture stays.
  int64_t x0 = x > -kPpuExtraMax ? x : -kPpuExtraMax, x1 = (int64_t)x + width;
  int64_t y0 = y > 0 ? y : 0, y1 = (int64_t)y + height;
  if (x1 > 256 + kPpuExtraMax) x1 = 256 + kPpuExtraMax;
  if (y1 > 240) y1 = 240;
  if (x0 >= x1 || y0 >= y1) return 0;
  // Setting capture 4 restores its sprite range to all 128 entries, so PpuSetOverlayOamRange must
  // follow this call, not precede it.
  ppu->overlay_capture[index] = PpuOverlayCapture{(int16_t)x0, (int16_t)x1, (int16_t)y0, (int16_t)y1,
                                                  (uint8_t)(exclusive & 1), 0, (uint8_t)(index == 4 ? 128 : 0)};
  return 1;
}

int PpuSetOverlayOamRange(Ppu *ppu, int first, int count) {
  // A range that runs past entry 127 is refused here, not shortened as SetShiftRange does.
  if (!ppu || first < 0 || first >= 128 || count < 1 || count > 128 - first) return 0;
  PpuOverlayCapture &c = ppu->overlay_capture[4];
  // Capture 4 must already hold a non-empty rectangle; without one the sprite range is not stored.
  if (!(c.x0 < c.x1 && c.y0 < c.y1)) return 0;
  c.oam_first = (uint8_t)first;
  c.oam_count = (uint8_t)count;
  return 1;
}

void PpuClearOverlayCaptures(Ppu *ppu) {
  // Only the rectangles go; the surfaces stay bound, whereas PpuClearOverlayBindings drops both.
  if (ppu) memset(ppu->overlay_capture, 0, sizeof(ppu->overlay_capture));
}

void PpuClearOverlayBindings(Ppu *ppu) {
  if (!ppu) return;
  memset(ppu->overlay_surface, 0, sizeof(ppu->overlay_surface));
  memset(ppu->overlay_capture, 0, sizeof(ppu->overlay_capture));
}

int PpuBindMode7HdSurface(Ppu *ppu, uint32_t *pixels, size_t size, size_t pitch, int width, int height, int scale) {
  if (!ppu) return 0;
  if (!pixels) {
    ppu->m7hd = PpuMode7HdSurface{};
    return 1;
  }
  if (width < 256 || width > 256 + 2 * kPpuExtraMax || (width & 1) || height < 1 || height > 240 || scale < 1 ||
      scale > 4)
    return 0;
  // Pixels are written as 32-bit words, so address and pitch must be multiples of 4, and a row
  // must hold width times scale pixels.
  if ((reinterpret_cast<uintptr_t>(pixels) & 3) || (pitch & 3) || pitch < (size_t)width * (size_t)scale * 4) return 0;
  size_t rows = (size_t)height * (size_t)scale;
  // The division comes first so that the product cannot wrap around and pass the size test. For
  // 256 by 224 at scale 2 with a pitch of 2048, there are 448 rows and size must be at least
  // 917504.
  if (pitch > SIZE_MAX / rows || pitch * rows > size) return 0;
  ppu->m7hd = PpuMode7HdSurface{pixels, pitch, (uint32_t)width, (uint32_t)height, (uint32_t)scale};
  return 1;
}

// ---------------------------------------------------------------------------
// Margin policies
// ---------------------------------------------------------------------------

int PpuWidescreenLayerWorldBandAt(const Ppu *ppu, int layer, int line) {
  // Returns the first matching slot, so slot 0 wins where two bands overlap. The record must not
  // be null, and with both sides closed no band applies. The layer is checked before it is used as
  // an index.
  if (!(ppu->extra_left | ppu->extra_right) || !LayerOk(layer) || !PpuLayerInWidescreen(ppu, layer, line)) return -1;
  for (int slot = 0; slot < 2; slot++) {
    const PpuWorldMirrorBand &b = ppu->world_mirror_band[slot][layer];
    if (InBand(b.first, b.end, line) && b.low_x < b.high_x) return slot;
  }
  return -1;
}

int PpuWidescreenLayerElasticBandAt(const Ppu *ppu, int layer, int line) {
  if (!(ppu->extra_left | ppu->extra_right) || !LayerOk(layer) || !PpuLayerInWidescreen(ppu, layer, line)) return -1;
  for (int slot = 0; slot < 6; slot++) {
    const PpuElasticBand &b = ppu->elastic_band[slot][layer];
    if (b.count && InBand(b.first, b.end, line)) return slot;
  }
  return -1;
}

// Splits the span that holds `at` strictly inside into two with the same mask
// bit and offset.
static void SplitSpans(PpuSpanList *w, int16_t *offsets, int at) {
  for (int i = 0; i < w->count; i++) {
    // Both comparisons are strict, so a position that is already an edge, or lies outside the
    // list, causes no split and no empty span.
    if (!(w->edges[i] < at && at < w->edges[i + 1])) continue;
    if (w->count >= 7) return;  // no room for another edge
    memmove(w->edges + i + 2, w->edges + i + 1, (size_t)(w->count - i) * sizeof(int16_t));
    w->edges[i + 1] = (int16_t)at;
    memmove(offsets + i + 1, offsets + i, (size_t)(w->count - i) * sizeof(int16_t));
    // Bits up to i stay, bit i is repeated at i + 1, and higher bits move up by one. Splitting
    // span 1 of mask 101 gives 1001, so both halves keep the span's 0 and the last span keeps its
    // 1.
    w->mask = (uint8_t)((w->mask & ((1u << (i + 1)) - 1)) | ((unsigned)(w->mask >> i) << (i + 1)));
    w->count++;
    return;
  }
}

void PpuApplyMarginGap(const Ppu *ppu, int layer, PpuSpanList *w, int16_t *offsets) {
  if (!LayerOk(layer)) return;
  int gl = ppu->margin_gap[layer][0], gr = ppu->margin_gap[layer][1];
  if ((!gl && !gr) || !(ppu->extra_left | ppu->extra_right)) return;
  // Cutting at both picture edges first lets the loop treat a span as wholly margin or wholly
  // centre. If the list is full and a span still crosses an edge, neither test matches and its
  // offset stays unchanged.
  SplitSpans(w, offsets, 0);
  SplitSpans(w, offsets, 256);
  for (int i = 0; i < w->count; i++) {
    if (w->edges[i + 1] <= 0) offsets[i] = (int16_t)(offsets[i] - gl);
    else if (w->edges[i] >= 256) offsets[i] = (int16_t)(offsets[i] + gr);
  }
}

static inline void DrawPlain(Ppu *ppu, uint16_t *target, int line, int screen, int layer, int bpp,
                             uint16_t hi_base, uint16_t lo_base, bool mosaic) {
  // Bits 4 to 7 of the background mode register select large tiles for layers 0 to 3. That drawer
  // takes depth and mosaic as arguments, while the small-tile drawers are separate functions for
  // each combination.
  if (ppu->regs.bgmode & (0x10 << layer)) {
    PpuDrawBackgroundBig(ppu, target, line, screen, layer, bpp, hi_base, lo_base, mosaic);
  } else if (bpp == 2) {
    if (mosaic) PpuDrawBackground_2bpp_mosaic(ppu, target, line, screen, layer, hi_base, lo_base);
    else PpuDrawBackground_2bpp(ppu, target, line, screen, layer, hi_base, lo_base);
  } else {
    if (mosaic) PpuDrawBackground_4bpp_mosaic(ppu, target, line, screen, layer, hi_base, lo_base);
    else PpuDrawBackground_4bpp(ppu, target, line, screen, layer, hi_base, lo_base);
  }
}

// Draws the layer into a line of its own and copies it into the target by
// the first policy that holds on the line: elastic band, world mirror,
// stretch band, then repeat or mirror. Each target word takes the copied
// word only where that is larger.
static void DrawPolicy(Ppu *ppu, uint16_t *target, int line, int screen, int layer, int bpp, uint16_t hi_base,
                       uint16_t lo_base, bool mosaic) {
  // The layer must be 0 to 3, because the band tables below are indexed without a further check. A
  // world band is searched for only when no elastic band covers the line.
  int elastic = PpuWidescreenLayerElasticBandAt(ppu, layer, line);
  int world = elastic < 0 ? PpuWidescreenLayerWorldBandAt(ppu, layer, line) : -1;
  bool repeat_band = InBand(ppu->repeat_band[layer].first, ppu->repeat_band[layer].end, line);
  bool stretch_band = InBand(ppu->stretch_band[layer].first, ppu->stretch_band[layer].end, line);
  bool repeat_mask = (ppu->repeat_mask >> layer) & 1, mirror_mask = (ppu->mirror_mask >> layer) & 1;
  // With no policy in force the layer is drawn straight into the target, which saves the scratch
  // line and the merge.
  if (elastic < 0 && world < 0 && !repeat_band && !stretch_band && !repeat_mask && !mirror_mask) {
    DrawPlain(ppu, target, line, screen, layer, bpp, hi_base, lo_base, mosaic);
    return;
  }
  uint16_t own[kPpuLineWidth];
  // Columns that the layer leaves untouched need a defined word, because the merge compares them
  // with the target.
  for (uint16_t &w : own) w = kPpuBackdropWord;
  DrawPlain(ppu, own, line, screen, layer, bpp, hi_base, lo_base, mosaic);

  // Both pointers are moved to screen column 0, so negative indexes reach the left margin and
  // indexes from 256 the right one.
  const uint16_t *src = own + kPpuLineOrigin;
  uint16_t *dst = target + kPpuLineOrigin;
  auto take = [&](int x, int s) {
    if (src[s] > dst[x]) dst[x] = src[s];
  };
  int es = Capped(ppu->extra_space), el = Capped(ppu->extra_left), er = Capped(ppu->extra_right);
  if (elastic >= 0) {
    const PpuElasticBand &b = ppu->elastic_band[elastic][layer];
    for (int k = 0; k < b.count; k++) {
      const PpuElasticSegment &s = b.seg[k];
      if (!(s.dx1 > s.dx0 && s.sx0 < s.sx1)) continue;
      // Clipping limits only which pixels are written. The source position is still measured from
      // dx0, so a segment cut off at the margin keeps its scale.
      int x0 = s.dx0 > -el ? s.dx0 : -el, x1 = s.dx1 < 256 + er ? s.dx1 : 256 + er;
      // The span is doubled so that pixel centres can be computed in whole numbers. For source
      // [16, 64) on target [-16, 64), width is 48 and span 160: x = 0 gives 16 + 33 * 48 / 160 =
      // 25, and x = 63 gives 63.
      int64_t span = 2 * ((int64_t)s.dx1 - s.dx0), width = (int64_t)s.sx1 - s.sx0;
      for (int x = x0; x < x1; x++) {
        // The source column nearest to the target pixel's centre.
        int64_t c = s.sx0 + ((2 * ((int64_t)x - s.dx0) + 1) * width) / span;
        if (c >= 0 && c < 256) take(x, (int)c);
      }
    }
  } else if (world >= 0) {
    const PpuWorldMirrorBand &b = ppu->world_mirror_band[world][layer];
    int hofs = ppu->regs.hofs[layer];
    int a = b.low_x - hofs, e = b.high_x - hofs;  // the world's edges on screen
    for (int x = -el; x < 256 + er; x++) {
      // Columns beyond a world edge are reflected about it, with the edge column itself repeated.
      // With low_x 256 and a scroll of 240, a is 16, so x = 15 reads 16 and x = 10 reads 21.
      int c = x < a ? 2 * a - 1 - x : x >= e ? 2 * e - 1 - x : x;
      // One reflection is made and no more: if it lands outside the world or the drawn columns,
      // the target keeps its word.
      if (c >= a && c < e && c >= -el && c < 256 + er) take(x, c);
    }
  } else if (stretch_band) {
    // Spreads the 256 picture columns over the full extra space, whatever the side margins are.
    // With 64 extra columns n is 384, so x = -64 reads column 0, x = 0 reads 42 and x = 319 reads
    // 255.
    int n = 2 * es + 256;
    for (int k = 0; k < n; k++) {
      int c = k * 256 / n;
      take(k - es, c > 255 ? 255 : c);
    }
  } else {
    bool repeating = repeat_band || repeat_mask;
    // A repeat band fills the whole extra space on both sides, while the layer masks fill only the
    // open side margins. For x = -1 repeating reads column 255 and mirroring column 0; for x = 256
    // they read 0 and 255.
    int L = repeat_band ? es : el, R = repeat_band ? es : er;
    for (int x = 0; x < 256; x++) take(x, x);
    for (int x = -L; x < 0; x++) take(x, repeating ? x + 256 : -1 - x);
    for (int x = 256; x < 256 + R; x++) take(x, repeating ? x - 256 : 511 - x);
  }
}

// Without margins every policy copies each column onto itself.
static inline bool NoMargins(const Ppu *ppu) { return !(ppu->extra_space | ppu->extra_left | ppu->extra_right); }

void PpuDrawBackground_2bpp_policy(Ppu *ppu, uint16_t *target, int line, int screen, int layer, uint16_t hi_base,
                                   uint16_t lo_base, bool mosaic) {
  // The test includes extra_space because stretch and repeat bands use it even when both side
  // margins are zero.
  if (NoMargins(ppu)) DrawPlain(ppu, target, line, screen, layer, 2, hi_base, lo_base, mosaic);
  else DrawPolicy(ppu, target, line, screen, layer, 2, hi_base, lo_base, mosaic);
}

void PpuDrawBackground_4bpp_policy(Ppu *ppu, uint16_t *target, int line, int screen, int layer, uint16_t hi_base,
                                   uint16_t lo_base, bool mosaic) {
  if (NoMargins(ppu)) DrawPlain(ppu, target, line, screen, layer, 4, hi_base, lo_base, mosaic);
  else DrawPolicy(ppu, target, line, screen, layer, 4, hi_base, lo_base, mosaic);
}

// ---------------------------------------------------------------------------
// Extra objects
// ---------------------------------------------------------------------------

int PpuComposeExtraObjects(const PpuExtraObject *items, int count, int row, int origin_x, int width, int slot_base,
                           uint16_t *out_words, uint16_t *out_colors, uint64_t *out_keys) {
  // The output arrays need width entries, and the caller must fill out_keys beforehand, since a
  // pixel is written only where its key is lower than the one present. The result is 1 if at least
  // one pixel was written.
  if (!items || count <= 0 || width <= 0 || !out_words || !out_colors || !out_keys) return 0;
  int any = 0;
  for (int n = 0; n < count; n++) {
    const PpuExtraObject &it = items[n];
    // Unusable items are skipped without ending the row. A priority above 3 would not fit the two
    // top bits of the word.
    if (!it.pixels || !it.sub_order || it.priority > 3 || it.slot < 0 || it.stride < it.width) continue;
    int64_t sy = (int64_t)row - it.y;
    if (sy < 0 || sy >= it.height) continue;
    int64_t j0 = (int64_t)it.x - origin_x, j1 = j0 + it.width;
    if (j0 < 0) j0 = 0;
    if (j1 > width) j1 = width;
    // Lower keys win. The slot counts from slot_base and wraps at 128, so slot 2 with base 126
    // ranks as 4; sub_order then decides within a slot. On equal keys the earlier item stays.
    uint64_t key = (uint64_t)((it.slot - slot_base) & 0x7f) << 32 | it.sub_order;
    uint16_t word = (uint16_t)(it.priority << 14 | (it.color_math ? 0x24c0 : 0x2680));
    // The index is prepared so that adding the output column gives the source pixel: with origin_x
    // -32 and the item at x -40, column 0 reads the item's column 8.
    int64_t src = sy * it.stride + ((int64_t)origin_x - it.x);
    for (int64_t j = j0; j < j1; j++) {
      uint16_t p = it.pixels[src + j];
      // Bit 15 marks a visible pixel; without it the output and its key stay as they were, so
      // items of lower rank can still show through.
      if (!(p & 0x8000) || key >= out_keys[j]) continue;
      out_words[j] = word;
      out_colors[j] = p;
      out_keys[j] = key;
      any = 1;
    }
  }
  return any;
}
