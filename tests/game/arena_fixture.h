// A planted arena 3 (stage 124) for the variants menu's previews: one red
// tile, metatile 1 made of it, a map of metatile 1 everywhere but the open
// cell (5, 5) of metatile 2 (no tile, attribute 0), and starts of player 1
// at (1, 1) and player 2 at (14, 12).
#pragma once

#include <algorithm>
#include <cstdint>
#include <vector>

#include "support/tqe_cart.h"

namespace arenafix {

// The game's compressed format: literal runs of at most 32 bytes.
inline std::vector<uint8_t> Literal(const std::vector<uint8_t> &bytes) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < bytes.size(); i += 32) {
    const size_t n = std::min<size_t>(32, bytes.size() - i);
    out.push_back((uint8_t)(n - 1));
    out.insert(out.end(), bytes.begin() + i, bytes.begin() + i + n);
  }
  return out;
}

inline std::vector<uint8_t> A24(uint32_t a) { return {(uint8_t)a, (uint8_t)(a >> 8), (uint8_t)(a >> 16)}; }

// The graphics script sits in a block of script_kind (2, or 6 where the
// renderer does not look for it).
inline void PlantArena(tqecart::TqeCart &cart, int script_kind) {
  const uint32_t header = 0xF02000, dir = header + 4, script = 0xF02100, starts = 0xF02200;
  cart.Put(0x060000 + 3 * 123, A24(header));
  cart.Put(header, A24(dir));
  std::vector<uint8_t> d = {(uint8_t)script_kind};
  for (uint8_t b : A24(script)) d.push_back(b);
  d.push_back(4);
  for (uint8_t b : A24(starts)) d.push_back(b);
  d.push_back(0);
  cart.Put(dir, d);
  cart.Put(script, {0x26, 0x01, 0x2A, 0x01, 0x27, 0x01, 0x0A, 0x01, 0x01, 0xFF});
  cart.Put(starts, {0x00, 0x22, 0x01, 0x01, 0x01, 0x22, 0x02, 0x0E, 0x0C, 0xFF});
  // Graphics record 1 of group 1: 32 raw bytes to VRAM word $0010 (tile 1).
  cart.Put(0xC01C98, {0x00, 0x01});
  cart.Put(0xE30100, {0x10, 0x00, 0x20, 0x00, 0x00, 0x30, 0xF0, 0x80});
  std::vector<uint8_t> tile(32, 0);
  for (int r = 0; r < 8; r++) tile[2 * r] = 0xFF;  // colour index 1 everywhere
  cart.Put(0xF03000, tile);
  // Palette record 1 of group 1: colours 0 (black) and 1 (red).
  cart.Put(0xC0037B, {0x00, 0x80});
  cart.Put(0xC18000, {0x00, 0x90});
  cart.Put(0xC19000, {0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x1F, 0x00});
  // Tile set 1: metatile 1 = tile 1 four times, metatile 2 = tile 0; metatile 1 solid.
  cart.Put(0xD00000, {0x00, 0x40});
  cart.Put(0xD04008, {0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  cart.Put(0xD08000, {0x00, 0x50});
  cart.Put(0xD05001, {0x80, 0x00});
  // Map 1.
  cart.Put(0xD0A000, A24(0xF04000));
  cart.Put(0xF04000, A24(0xF04100));
  std::vector<uint8_t> map(256, 1);
  map[5 * 16 + 5] = 2;
  cart.Put(0xF04100, Literal(map));
}

}  // namespace arenafix
