// Overlay drawing on 32-bit frames: primitives over 0xAARRGGBB images
// (rows back to back, stride = width) and scaled blits of such images.
#pragma once

#include <cstdint>

// Every pixel (x + i, y + j), 0 <= i < w, 0 <= j < h, inside the image.
void snes_ovl_fill_rect(uint32_t *image, int width, int height, int x, int y, int w, int h, uint32_t colour);
// Each byte of a NUL-terminated text (null draws nothing) in the 8x8 font,
// glyphs 8 * scale apart, each set bit a scale x scale block.
void snes_ovl_draw_text(uint32_t *image, int width, int height, int x, int y, const char *text, uint32_t colour,
                        int scale);

// Nearest-neighbour scaled copy of src into the rectangle (x, y, out_w,
// out_h) of dst; alpha 0 keeps, 255 replaces, anything between blends.
void snes_ovl_blit_panel_rect(uint32_t *dst, int dst_pitch, int dst_w, int dst_h, const uint32_t *src, int src_w,
                              int src_h, int x, int y, int out_w, int out_h);
