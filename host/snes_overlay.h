// Overlay drawing on 32-bit frames: scaled blits of 0xAARRGGBB images.
#pragma once

#include <cstdint>

// Nearest-neighbour scaled copy of src into the rectangle (x, y, out_w,
// out_h) of dst; alpha 0 keeps, 255 replaces, anything between blends.
void snes_ovl_blit_panel_rect(uint32_t *dst, int dst_pitch, int dst_w, int dst_h, const uint32_t *src, int src_w,
                              int src_h, int x, int y, int out_w, int out_h);
