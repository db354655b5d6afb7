// Overlay drawing on 32-bit frames: software primitives over 0xAARRGGBB
// images and the blits that composite such images over a frame.
//
// An overlay image is width x height pixels, rows back to back (stride =
// width). Alpha 0 is transparent, 255 opaque. The primitives store their
// colour unchanged (alpha included) and never blend; only the blits into a
// frame blend, per channel (panel * a + frame * (255 - a)) / 255, opaque.
// Everything clips to its image or frame and never writes outside it; no
// state, no allocation.
#pragma once

#include <cstdint>

// font8x8 glyphs for 0x20..0x7E; byte r is pixel row r, bit k pixel column k
// from the left. The primitives below draw the first 59 (0x20..0x5A).
extern const uint8_t kFont8x8[95][8];

// Every pixel (x + i, y + j), 0 <= i < w, 0 <= j < h, inside the image.
void snes_ovl_fill_rect(uint32_t *image, int width, int height, int x, int y, int w, int h, uint32_t colour);
// One-pixel outline: rows y and y + h - 1 when w > 0, columns x and
// x + w - 1 when h > 0.
void snes_ovl_stroke_rect(uint32_t *image, int width, int height, int x, int y, int w, int h, uint32_t colour);
// Every pixel within distance r of (cx, cy) (dx^2 + dy^2 <= r^2); nothing
// for r < 0.
void snes_ovl_fill_disc(uint32_t *image, int width, int height, int cx, int cy, int r, uint32_t colour);
// One glyph with its top-left corner at (x, y), each set bit a scale x scale
// block. "a".."z" draw as capitals; anything else outside 0x20..0x5A as "?".
void snes_ovl_draw_char(uint32_t *image, int width, int height, int x, int y, char ch, uint32_t colour, int scale);
// Each byte of a NUL-terminated text (null draws nothing), 8 * scale apart.
void snes_ovl_draw_text(uint32_t *image, int width, int height, int x, int y, const char *text, uint32_t colour,
                        int scale);
// A 19 x 19 round badge at (x, y): a ring in the colour around a dark face
// carrying the character.
void snes_ovl_draw_button(uint32_t *image, int width, int height, int x, int y, char ch, uint32_t colour);

// Composites the panel fitted into the frame (aspect kept), centred.
void snes_ovl_blit_panel(uint32_t *frame, int pitch, int frame_w, int frame_h, const uint32_t *panel, int panel_w,
                         int panel_h);
// Composites the panel scaled (nearest) into the rectangle (x, y, w, h) of
// the frame; pitch in bytes.
void snes_ovl_blit_panel_rect(uint32_t *frame, int pitch, int frame_w, int frame_h, const uint32_t *panel, int panel_w,
                              int panel_h, int x, int y, int w, int h);
// Nearest-neighbour copy of src scaled to the destination size, no blending.
void snes_ovl_upscale_frame(uint32_t *dst, int dst_pitch, int dst_w, int dst_h, const uint32_t *src, int src_pitch,
                            int src_w, int src_h);
