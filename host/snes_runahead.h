// Run-ahead: hides input latency by showing the picture 1 to 4 frames
// ahead. Each step runs the real frame, takes a rollback snapshot, runs the
// hidden frames with the same input, has the host draw the last one, takes
// back the audio they made and restores the snapshot, so the machine
// advances one frame per step. Off during netplay; it switches itself off
// when the game cannot be rolled back. Main thread only.
//
// The host draws through its capture callback: phase 0 right after the real
// frame (render it, do not present), phase 1 once for every step that
// returns 1, when the picture to present is in the picture unit.
#pragma once

#include <cstdint>

#include "runtime/runtime_hooks.h"  // snes_runahead_active

typedef void SnesRunaheadCaptureFunc(void *context, int phase);

// Depth clamped to 0..4; prints "[runahead] %d frame(s)%s" when it changes.
void snes_runahead_set_frames(int frames);
int snes_runahead_frames(void);
// Applies QUILLFEN_RUNAHEAD (a number; other text reads as 0) when it is set
// and not empty.
void snes_runahead_configure(void);
void snes_runahead_set_capture(SnesRunaheadCaptureFunc *capture, void *context);
// Runs one step for the packed pad word: 1 when it ran the frame and had the
// host draw it; 0 when it did not run it at all (the caller runs and draws
// it itself).
int snes_runahead_run_frame(uint32_t input);
// Frees the snapshot buffer; the depth and the callback stay.
void snes_runahead_shutdown(void);
