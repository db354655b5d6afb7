// Text-translation tables applied to ROM, WRAM and VRAM.
#pragma once

#include <cstdint>

// Marks VRAM patches for re-application after a VRAM write.
void snes_text_xlate_on_vram_write_c(uint32_t word_index, uint32_t unused);
