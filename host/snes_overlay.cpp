#include "host/snes_overlay.h"

// FIXME: overlay drawing is not built yet: nothing is drawn.
void snes_ovl_blit_panel_rect(uint32_t *, int, int, int, const uint32_t *, int, int, int, int, int, int) {}
