// A bare console for register-level tests: built and reset over our own
// work RAM with no multitap, published as g_snes/g_ppu/g_dma, and taken
// down at the end, when the globals go back to the console they named
// before (a booted one stays owned by its runtime).
#pragma once

#include <cstdint>
#include <vector>

struct Dma;
struct Ppu;
struct Snes;

namespace test_machine {

struct Machine {
  std::vector<uint8_t> wram = std::vector<uint8_t>(0x20000);
  Snes *snes;
  Snes *saved_snes;
  Ppu *saved_ppu;
  Dma *saved_dma;
  Machine();
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;
};

}  // namespace test_machine
