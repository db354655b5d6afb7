#include "host/snes_rewind.h"

// FIXME: rewind is not built yet: no ring, and the filmstrip never opens.
void snes_rewind_set_defaults(int, int, int) {}
void snes_rewind_configure(void) {}
void snes_rewind_shutdown(void) {}
void snes_rewind_note_frame(void) {}
void snes_rewind_note_framebuffer(const uint32_t *, int, int) {}
int snes_rewind_open(void) { return 0; }
int snes_rewind_is_open(void) { return 0; }
