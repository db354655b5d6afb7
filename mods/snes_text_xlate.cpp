#include "mods/snes_text_xlate.h"

// No translation runtime is active yet.
void snes_text_xlate_on_vram_write_c(uint32_t, uint32_t) {}
