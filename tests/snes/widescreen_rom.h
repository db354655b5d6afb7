// The widescreen test ROM (tests/roms/widescreen.s) run in the harness: BG1
// is a 64-column tilemap whose columns and neighbouring pixels all differ,
// BG3 a plain layer of CGRAM colour 3.
#pragma once

#include <cstdint>

#include "snes/ppu.h"
#include "support/harness.h"
#include "support/testdata.h"

namespace widescreen_rom {

inline uint32_t Level(int c) { return (uint32_t)(c << 3 | c >> 2); }

// CGRAM entry i as drawn at full brightness (the ROM's palette).
inline uint32_t Colour(int i) {
  if (!i) return 0;
  return Level(i & 31) << 16 | Level((i >> 5) * 8 + 4) << 8 | Level(31 - (i & 31));
}

// Pixel k (0 = left) of world column w: tile (w >> 3) & 7 in palette w & 7,
// flipped from column 64 on; tile t shows colour 1 + t + k.
inline uint32_t ColumnPixel(int w, int k) {
  if (w & 64) k = 7 - k;
  return Colour((w & 7) * 16 + 1 + ((w >> 3) & 7) + k);
}

// BG1 of the unscrolled tilemap at layer x lx.
inline uint32_t Bg1At(int lx) {
  lx &= 511;
  return ColumnPixel(lx >> 3, lx & 7);
}

constexpr uint32_t kBg3 = 3;  // CGRAM entry of BG3

// Boots the ROM and lets its start-up finish.
inline bool Boot(uint32_t render_flags = kPpuRenderFast) {
  if (!harness::BootFile(testdata::TestRom("widescreen"), render_flags)) return false;
  harness::RunFrames(2);
  return true;
}

// BG1's horizontal scroll and TM for the frames that follow.
inline void Place(int hofs, uint8_t tm = 0x01) {
  harness::Wram()[0x10] = (uint8_t)hofs;
  harness::Wram()[0x11] = (uint8_t)(hofs >> 8);
  harness::Wram()[0x12] = tm;
}

inline int Hofs() { return harness::Wram()[0x10] | harness::Wram()[0x11] << 8; }

// Pixel of console x (-extra .. 255 + extra) on a line (1-224) of the last frame.
inline uint32_t At(int line, int x) {
  int w = harness::FrameWidth(), extra = (w - 256) / 2;
  return harness::Frame()[(size_t)(line - 1) * w + extra + x];
}

}  // namespace widescreen_rom
