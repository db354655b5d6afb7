// Internals of the picture unit shared by its own files: the register-write
// path into the log and the recorder, the renderers' building blocks and the
// margin-policy queries. Nothing outside snes/ppu*.cpp (and its tests) uses them.
#pragma once

#include <cstdint>

#include "snes/ppu.h"

// Window span list: span i covers [edges[i], edges[i + 1]); mask bit i set
// means the span lies inside the window. offsets[i] is added to x before a
// layer's tilemap is read.
struct PpuSpanList {
  int16_t edges[8];
  int16_t offsets[8];
  uint8_t count;
  uint8_t mask;
};

// The renderer's line stamp, the register-write path into the log and the
// recorder, and the masking of register values read from a state block.
void ppu_wlog_stamp_line(int line);
void ppu_wlog_append(uint16_t adr, uint8_t val);
void ppu_raster_on_write(Ppu *ppu, uint8_t adr, uint8_t val);
void ppu_regs_sanitize(PpuRegs *r);

// ---------------------------------------------------------------------------
// Renderer building blocks
// ---------------------------------------------------------------------------

// Backgrounds and sprites of one screen (0 main, 1 sub) into its line buffer.
void PpuDrawBackgrounds(Ppu *ppu, int line, int screen);
// Span list of a layer (0-3 BG1-BG4, 4 sprites, 5 colour window) with its
// windows, and without.
void PpuWindows_CalcWithExtra(PpuSpanList *w, Ppu *ppu, int layer, int line, int extra_left, int extra_right);
void PpuWindows_Clear(PpuSpanList *w, Ppu *ppu, int layer, int line);
// Copies one capture line (slot 0-4) into its overlay surface row.
void PpuWriteOverlayRenderLine(Ppu *ppu, int slot, int line);
// True when overlay slot 0-4 has a surface and its capture holds the line.
bool PpuOverlayCaptureActive(const Ppu *ppu, int slot, int line);
// True when the layer continues into the widescreen margins on the line.
bool PpuLayerInWidescreen(const Ppu *ppu, int layer, int line);

// Background drawers into a target line (800 words, index x + 272).
void PpuDrawBackground_2bpp_policy(Ppu *ppu, uint16_t *target, int line, int screen, int layer, uint16_t hi_base,
                                   uint16_t lo_base, bool mosaic);
void PpuDrawBackground_4bpp_policy(Ppu *ppu, uint16_t *target, int line, int screen, int layer, uint16_t hi_base,
                                   uint16_t lo_base, bool mosaic);
void PpuDrawBackground_2bpp(Ppu *ppu, uint16_t *target, int line, int screen, int layer, uint16_t hi_base,
                            uint16_t lo_base);
void PpuDrawBackground_4bpp(Ppu *ppu, uint16_t *target, int line, int screen, int layer, uint16_t hi_base,
                            uint16_t lo_base);
void PpuDrawBackground_2bpp_mosaic(Ppu *ppu, uint16_t *target, int line, int screen, int layer, uint16_t hi_base,
                                   uint16_t lo_base);
void PpuDrawBackground_4bpp_mosaic(Ppu *ppu, uint16_t *target, int line, int screen, int layer, uint16_t hi_base,
                                   uint16_t lo_base);
void PpuDrawBackgroundBig(Ppu *ppu, uint16_t *target, int line, int screen, int layer, int bpp, uint16_t hi_base,
                          uint16_t lo_base, bool mosaic);
void PpuDrawBackground_4bpp_opt(Ppu *ppu, int line, int screen, int layer, uint16_t hi_base, uint16_t lo_base);
void PpuCaptureBackground_4bpp(Ppu *ppu, int line, int screen, int layer);
// Copies (copy) or merges obj_line into the screen's line buffer.
void PpuDrawSprites(Ppu *ppu, int line, int screen, bool copy);

// Per-pixel whole-line renderer (render flag bit 0 clear).
void ppu_draw_whole_line_legacy(Ppu *ppu, int line);
// Resolves one pixel of a screen: layer code (0-3 BG, 4 sprite palette 4-7,
// 5 backdrop, 6 sprite palette 0-3) and its 5-bit colour components.
int ppu_resolve_pixel(Ppu *ppu, int x, int line, int screen, int *r, int *g, int *b);

// Output word (0x00RRGGBB) of main-screen pixel word w at x: its colour (an
// extra object's own colour when direct), black unless keep, and colour math
// with sub-screen word sw when math is allowed there.
uint32_t PpuComposePixel(const Ppu *ppu, uint16_t w, uint16_t sw, int x, bool keep, bool math, bool direct);

// Shared hardware helpers of both renderers.
// Line a mosaic block starts on (counted from mosaic_start_line).
int PpuMosaicLine(const Ppu *ppu, int line);
// Mode-7 scroll difference clipped to -1024..1023.
int PpuMode7Clip(uint16_t scroll, uint16_t centre);

// Composes row `row` of the items into out buffers of `width` entries that
// start at screen x = origin_x; 1 when any pixel was written.
int PpuComposeExtraObjects(const PpuExtraObject *items, int count, int row, int origin_x, int width, int slot_base,
                           uint16_t *out_words, uint16_t *out_colors, uint64_t *out_keys);
// Fills the HD surface rows of a line (after the line is rendered).
void PpuDrawMode7HdLine(Ppu *ppu, int line);

// Margin policies of the background layers.
// World-mirror slot (0-1) or elastic slot (0-5) holding the line, or -1.
int PpuWidescreenLayerWorldBandAt(const Ppu *ppu, int layer, int line);
int PpuWidescreenLayerElasticBandAt(const Ppu *ppu, int layer, int line);
// Splits a layer's spans at the picture's edges for its margin gap.
void PpuApplyMarginGap(const Ppu *ppu, int layer, PpuSpanList *spans, int16_t *offsets);
