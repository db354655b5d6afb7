// Rewind: a ring of snapshots taken every few frames and the filmstrip that
// lets the player pick one. Main thread only.
#pragma once

#include <cstdint>

void snes_rewind_set_defaults(int enabled, int depth, int interval);
// Sets up the ring (once until shut down).
void snes_rewind_configure(void);
void snes_rewind_shutdown(void);
// After a simulated frame: the periodic snapshot.
void snes_rewind_note_frame(void);
// The latest frame for the filmstrip (the caller's pixels, width x height).
void snes_rewind_note_framebuffer(const uint32_t *pixels, int width, int height);
// 1 when the filmstrip opened.
int snes_rewind_open(void);
int snes_rewind_is_open(void);
