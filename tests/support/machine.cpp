#include "support/machine.h"

#include "snes/dma.h"
#include "snes/joypad.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace test_machine {

Machine::Machine() {
  joypad_set_multitap(0, 0);
  joypad_set_multitap(1, 0);
  snes = snes_init(wram.data());
  snes_reset(snes, 1);
  g_snes = snes;
  g_ppu = snes->ppu;
  g_dma = snes->dma;
}

Machine::~Machine() {
  snes_set_master_clock_charge_hook(nullptr);
  g_snes = nullptr;
  g_ppu = nullptr;
  g_dma = nullptr;
  snes_free(snes);
}

}  // namespace test_machine
