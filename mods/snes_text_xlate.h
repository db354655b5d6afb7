// Text-translation tables applied to ROM, WRAM and VRAM.
// snes_text_xlate_on_vram_write_c, which the picture unit calls, is declared
// in snes/snes_hooks.h.
#pragma once

#include "snes/snes_hooks.h"
