#include "host/snes_osd.h"

// FIXME: the on-screen display is not built yet: it never has an image.
int snes_osd_image(const uint32_t **, int *, int *) { return 0; }
int snes_osd_volume_image(const uint32_t **, int *, int *) { return 0; }
void snes_osd_present_done(void) {}
void snes_osd_set_fps_visible(int) {}
void snes_osd_toggle_fps(void) {}
void snes_osd_note_volume(int) {}
void snes_osd_note_frame(void) {}
void snes_osd_set_turbo(int) {}
void snes_osd_push(const char *, int) {}
