/*
 * Swaps a private console into the three globals for one scope; nested machines must end in
 * reverse order, as each puts back what it found.
 */
#include "support/machine.h"

#include "snes/dma.h"
#include "snes/joypad.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace test_machine {

Machine::Machine() {
  joypad_set_multitap(0, 0);
  joypad_set_multitap(1, 0);
  saved_snes = g_snes;
  saved_ppu = g_ppu;
  saved_dma = g_dma;
  snes = snes_init(wram.data());
  snes_reset(snes, 1);
  g_snes = snes;
  g_ppu = snes->ppu;
  g_dma = snes->dma;
}

Machine::~Machine() {
  // Clears the hook whoever set it, so none outlives the test.
  snes_set_master_clock_charge_hook(nullptr);
  g_snes = saved_snes;
  g_ppu = saved_ppu;
  g_dma = saved_dma;
  // Freed last, once the globals no longer name it.
  snes_free(snes);
}

}  // namespace test_machine
