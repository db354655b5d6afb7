#include "host/snes_overlay.h"

// FIXME: overlay drawing is not built yet: nothing is drawn.
void snes_ovl_fill_rect(uint32_t *, int, int, int, int, int, int, uint32_t) {}
void snes_ovl_draw_text(uint32_t *, int, int, int, int, const char *, uint32_t, int) {}
void snes_ovl_blit_panel_rect(uint32_t *, int, int, int, const uint32_t *, int, int, int, int, int, int) {}
