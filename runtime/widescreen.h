// Widescreen frame copy: the picture unit's packed output frame into the
// renderer's locked texture, with optional BMP dumps of the presented frame
// (QUILLFEN_FRAME_BMP*, read on the first call).
#pragma once

#include <cstdint>

// Copies height rows of width 32-bit pixels, packed at width * 4 bytes, into
// dst rows dst_pitch bytes apart; bytes between rows are left untouched.
void RtlWidescreenPresent(void *dst, int dst_pitch, const uint32_t *src, int width, int height);
