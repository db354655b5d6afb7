#include "host/snes_runahead.h"

// FIXME: run-ahead is not built yet: it is never active and never runs a frame.
void snes_runahead_set_frames(int) {}
int snes_runahead_frames(void) { return 0; }
void snes_runahead_configure(void) {}
void snes_runahead_set_capture(SnesRunaheadCaptureFunc *, void *) {}
int snes_runahead_active(void) { return 0; }
int snes_runahead_run_frame(uint32_t) { return 0; }
void snes_runahead_shutdown(void) {}
