// Frame dumps (--framedump): for each frame in a range, work RAM with its
// CRC-32, and optionally the presented picture (QUILLFEN_FRAMEDUMP_PIXELS=1)
// and the picture unit's memories (with QUILLFEN_FRAMEDUMP_VIDEO=1 as well),
// as files "<folder>/frame_%06u*" for offline comparison. The range is
// QUILLFEN_FRAMEDUMP_START .. QUILLFEN_FRAMEDUMP_END (C notation). Files
// that cannot be created are skipped.
#pragma once

#include <cstdint>
#include <vector>

struct Ppu;

// Reads the settings, makes the folder and installs framedump_callback as
// the frame runner's frame-dump callback. A folder name longer than 511
// characters is refused with a message and nothing is dumped.
void FrameDump_Init(const char *folder);
// The frame runner's callback: frame_%06u.json and frame_%06u_wram.bin.
void framedump_callback(uint32_t frame, const uint8_t *wram);
// A presented frame (pitch in bytes), as a top-down 32-bit BMP.
void FrameDump_Present(uint32_t frame, const uint32_t *pixels, int pitch, int width, int height);
// A 32-bit BMP of the pixels (pitch in bytes), rows from the top (negative
// height), each pixel stored as its little-endian word.
std::vector<uint8_t> FrameDump_EncodeBmp(const uint32_t *pixels, int pitch, int width, int height);
void FrameDump_Ppu(uint32_t frame, const Ppu *ppu);
