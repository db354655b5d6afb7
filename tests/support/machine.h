// A bare console for register-level tests: built and reset over our own
// work RAM with no multitap, published as g_snes/g_ppu/g_dma, and taken
// down (globals cleared) at the end.
#pragma once

#include <cstdint>
#include <vector>

struct Snes;

namespace test_machine {

struct Machine {
  std::vector<uint8_t> wram = std::vector<uint8_t>(0x20000);
  Snes *snes;
  Machine();
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;
};

}  // namespace test_machine
