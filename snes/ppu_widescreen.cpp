// Picture unit: widescreen settings and the margin policies of background
// layers. Not built yet: the setters store nothing, so the margins stay zero
// and every layer is drawn by its plain drawer.
#include <cstdint>

#include "snes/ppu.h"
#include "snes/ppu_internal.h"
#include "snes/ppu_widescreen.h"

void PpuSetExtraSpace(Ppu *, int) {}
void PpuSetExtraSpaceCentered(Ppu *, int) {}
void PpuSetExtraSideSpace(Ppu *, int, int, int) {}
int PpuWsExtraOverride(void) { return -1; }
void PpuSetWidescreenHudSplit(Ppu *, int, int, int) {}
void PpuSetWidescreenHudAlwaysVisible(Ppu *, int) {}
void PpuSetWsHudOamBand(Ppu *, int, int, int) {}
void PpuSetWsHudOamShift(Ppu *, int) {}
void PpuSetWsHudOamShiftRange(Ppu *, int, int) {}
void PpuSetWsHudOamShiftRange2(Ppu *, int, int) {}
void PpuSetWidescreenBg3Widen(Ppu *, int) {}
void PpuWsSetOamLeftHints(Ppu *, const uint8_t *) {}
void PpuWsSetOamRightHints(Ppu *, const uint8_t *) {}
void PpuSetWidescreenLayerMask(Ppu *, int) {}
void PpuSetWidescreenLayerClamp(Ppu *, int) {}
void PpuSetWidescreenLayerMirror(Ppu *, int) {}
void PpuSetWidescreenLayerRepeat(Ppu *, int) {}
void PpuSetWidescreenLayerClampBand(Ppu *, int, int, int) {}
void PpuSetWidescreenLayerRepeatBand(Ppu *, int, int, int) {}
void PpuSetWidescreenLayerStretchBand(Ppu *, int, int, int) {}
void PpuSetWidescreenLayerAnchorBand(Ppu *, int, int, int, int, int) {}
void PpuSetWidescreenLayerAnchorBandSlot(Ppu *, int, int, int, int, int, int) {}
void PpuSetWidescreenLayerMarginGap(Ppu *, int, int, int) {}
void PpuSetWidescreenLayerViewportInset(Ppu *, int, int, int) {}
void PpuSetWidescreenLayerWorldMirrorBand(Ppu *, int, int, int, int, int) {}
void PpuSetWidescreenLayerWorldMirrorBandSlot(Ppu *, int, int, int, int, int, int) {}
void PpuSetWidescreenLayerElasticBand(Ppu *, int, int, int, const PpuElasticSegment *, int) {}
void PpuSetWidescreenLayerElasticBandSlot(Ppu *, int, int, int, int, const PpuElasticSegment *, int) {}
int PpuSetWidescreenLayerElasticSplitBandSlot(Ppu *, int, int, int, int, int, int, int, int) { return 0; }
void PpuSetWidescreenWindowExpansion(Ppu *, int, int) {}
int PpuSetMode2LayerCapture(Ppu *, int) { return 0; }
uint8_t *PpuGetMode2LayerCapture(Ppu *ppu) {
  return ppu && ppu->mode2_capture ? &ppu->mode2_layer_plane[0][0] : nullptr;
}
uint8_t *PpuGetMode2Bg1Palette(Ppu *ppu) { return ppu ? &ppu->mode2_bg1_palette_plane[0][0] : nullptr; }
void PpuSetWidescreenLineEnhancer(Ppu *, PpuLineEnhancer *, void *) {}
void PpuSetExtraObjects(Ppu *, const PpuExtraObject *, int) {}
int PpuBindOverlaySurface(Ppu *, int, uint32_t *, uint32_t) { return 0; }
int PpuSetOverlayCapture(Ppu *, int, int, int, int, int, int) { return 0; }
int PpuSetOverlayOamRange(Ppu *, int, int) { return 0; }
void PpuClearOverlayCaptures(Ppu *) {}
void PpuClearOverlayBindings(Ppu *) {}
int PpuBindMode7HdSurface(Ppu *, uint32_t *, size_t, size_t, int, int, int) { return 0; }

// ---------------------------------------------------------------------------
// Margin policies
// ---------------------------------------------------------------------------

int PpuWidescreenLayerWorldBandAt(const Ppu *, int, int) { return -1; }
int PpuWidescreenLayerElasticBandAt(const Ppu *, int, int) { return -1; }
void PpuApplyMarginGap(const Ppu *, int, PpuSpanList *, int16_t *) {}

static void DrawPlain(Ppu *ppu, uint16_t *target, int line, int screen, int layer, int bpp, uint16_t hi_base,
                      uint16_t lo_base, bool mosaic) {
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

void PpuDrawBackground_2bpp_policy(Ppu *ppu, uint16_t *target, int line, int screen, int layer, uint16_t hi_base,
                                   uint16_t lo_base, bool mosaic) {
  DrawPlain(ppu, target, line, screen, layer, 2, hi_base, lo_base, mosaic);
}

void PpuDrawBackground_4bpp_policy(Ppu *ppu, uint16_t *target, int line, int screen, int layer, uint16_t hi_base,
                                   uint16_t lo_base, bool mosaic) {
  DrawPlain(ppu, target, line, screen, layer, 4, hi_base, lo_base, mosaic);
}

// ---------------------------------------------------------------------------
// Extra objects
// ---------------------------------------------------------------------------

int PpuComposeExtraObjects(const PpuExtraObject *items, int count, int row, int origin_x, int width, int slot_base,
                           uint16_t *out_words, uint16_t *out_colors, uint64_t *out_keys) {
  if (!items || count <= 0 || width <= 0 || !out_words || !out_colors || !out_keys) return 0;
  int any = 0;
  for (int n = 0; n < count; n++) {
    const PpuExtraObject &it = items[n];
    if (!it.pixels || !it.sub_order || it.priority > 3 || it.slot < 0 || it.stride < it.width) continue;
    int64_t sy = (int64_t)row - it.y;
    if (sy < 0 || sy >= it.height) continue;
    int64_t j0 = (int64_t)it.x - origin_x, j1 = j0 + it.width;
    if (j0 < 0) j0 = 0;
    if (j1 > width) j1 = width;
    uint64_t key = (uint64_t)((it.slot - slot_base) & 0x7f) << 32 | it.sub_order;
    uint16_t word = (uint16_t)(it.priority << 14 | (it.color_math ? 0x24c0 : 0x2680));
    int64_t src = sy * it.stride + ((int64_t)origin_x - it.x);
    for (int64_t j = j0; j < j1; j++) {
      uint16_t p = it.pixels[src + j];
      if (!(p & 0x8000) || key >= out_keys[j]) continue;
      out_words[j] = word;
      out_colors[j] = p;
      out_keys[j] = key;
      any = 1;
    }
  }
  return any;
}
