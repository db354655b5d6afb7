// Frame dumps (--framedump): work RAM, presented pictures and picture-unit
// memories of each frame in a range, for offline comparison.
#pragma once

#include <cstdint>

struct Ppu;

void FrameDump_Init(const char *folder);
// A presented frame (pitch in bytes).
void FrameDump_Present(uint32_t frame, const uint32_t *pixels, int pitch, int width, int height);
void FrameDump_Ppu(uint32_t frame, const Ppu *ppu);
