// Widescreen settings of the picture unit: margins, HUD columns, per-layer
// margin policies, sprite hints, extra objects, overlay captures and the
// mode-7 HD surface. The setters validate and store; the renderer reads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "snes/ppu.h"

void PpuSetExtraSpace(Ppu *ppu, int extra);
void PpuSetExtraSpaceCentered(Ppu *ppu, int extra);
void PpuSetExtraSideSpace(Ppu *ppu, int left, int right, int third);
// QUILLFEN_WS_EXTRA (read once) capped at 272, or -1 when unset.
int PpuWsExtraOverride(void);
void PpuSetWidescreenHudSplit(Ppu *ppu, int lines, int left_x, int right_x);
void PpuSetWidescreenHudAlwaysVisible(Ppu *ppu, int on);
void PpuSetWsHudOamBand(Ppu *ppu, int hud_y, int left_x, int right_x);
void PpuSetWsHudOamShift(Ppu *ppu, int count);
void PpuSetWsHudOamShiftRange(Ppu *ppu, int first, int count);
void PpuSetWsHudOamShiftRange2(Ppu *ppu, int first, int count);
void PpuSetWidescreenBg3Widen(Ppu *ppu, int line);
// 16-byte masks (copied), or null to switch the hints off.
void PpuWsSetOamLeftHints(Ppu *ppu, const uint8_t *mask);
void PpuWsSetOamRightHints(Ppu *ppu, const uint8_t *mask);
void PpuSetWidescreenLayerMask(Ppu *ppu, int mask);
void PpuSetWidescreenLayerClamp(Ppu *ppu, int mask);
void PpuSetWidescreenLayerMirror(Ppu *ppu, int mask);
void PpuSetWidescreenLayerRepeat(Ppu *ppu, int mask);
void PpuSetWidescreenLayerClampBand(Ppu *ppu, int layer, int first, int end);
void PpuSetWidescreenLayerRepeatBand(Ppu *ppu, int layer, int first, int end);
void PpuSetWidescreenLayerStretchBand(Ppu *ppu, int layer, int first, int end);
void PpuSetWidescreenLayerAnchorBand(Ppu *ppu, int layer, int first, int end, int left_col, int right_col);
void PpuSetWidescreenLayerAnchorBandSlot(Ppu *ppu, int slot, int layer, int first, int end, int left_col,
                                         int right_col);
void PpuSetWidescreenLayerMarginGap(Ppu *ppu, int layer, int left, int right);
void PpuSetWidescreenLayerViewportInset(Ppu *ppu, int layer, int left, int right);
void PpuSetWidescreenLayerWorldMirrorBand(Ppu *ppu, int layer, int first, int end, int low_x, int high_x);
void PpuSetWidescreenLayerWorldMirrorBandSlot(Ppu *ppu, int slot, int layer, int first, int end, int low_x,
                                              int high_x);
void PpuSetWidescreenLayerElasticBand(Ppu *ppu, int layer, int first, int end, const PpuElasticSegment *segments,
                                      int count);
void PpuSetWidescreenLayerElasticBandSlot(Ppu *ppu, int slot, int layer, int first, int end,
                                          const PpuElasticSegment *segments, int count);
// 1 when the split band was stored, 0 when the slot was cleared.
int PpuSetWidescreenLayerElasticSplitBandSlot(Ppu *ppu, int slot, int layer, int first, int end, int left_pin,
                                              int left_stretch_end, int right_stretch_start, int right_pin);
void PpuSetWidescreenWindowExpansion(Ppu *ppu, int layer_mask, int window_mask);
// Returns the stored selector (0 off, 1 BG1, 2 BG2).
int PpuSetMode2LayerCapture(Ppu *ppu, int layer);
// The layer plane (null while capture is off) and the BG1 palette plane,
// 224 rows of 256 bytes inside the record.
uint8_t *PpuGetMode2LayerCapture(Ppu *ppu);
uint8_t *PpuGetMode2Bg1Palette(Ppu *ppu);
void PpuSetWidescreenLineEnhancer(Ppu *ppu, PpuLineEnhancer *callback, void *user);
// The caller's table stays bound (and must stay valid) until replaced.
void PpuSetExtraObjects(Ppu *ppu, const PpuExtraObject *items, int count);
// Overlay surfaces stay the caller's and hold 224 rows of pitch bytes (1024 to
// 3200, a multiple of 4) within size bytes; null pixels unbind. 1 on
// success, 0 when refused.
int PpuBindOverlaySurface(Ppu *ppu, int index, uint32_t *pixels, size_t size, uint32_t pitch);
int PpuSetOverlayCapture(Ppu *ppu, int index, int x, int y, int width, int height, int exclusive);
int PpuSetOverlayOamRange(Ppu *ppu, int first, int count);
void PpuClearOverlayCaptures(Ppu *ppu);
void PpuClearOverlayBindings(Ppu *ppu);
// Mode-7 HD surface (the caller's); 1 on success, 0 when refused.
int PpuBindMode7HdSurface(Ppu *ppu, uint32_t *pixels, size_t size, size_t pitch, int width, int height, int scale);
