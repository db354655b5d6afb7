// Run-ahead: speculative frames that hide input latency. The host draws
// through its capture callback: phase 0 after the real frame, phase 1 after
// the speculative ones.
#pragma once

#include <cstdint>

#include "runtime/runtime_hooks.h"  // snes_runahead_active

typedef void SnesRunaheadCaptureFunc(void *context, int phase);

// Depth clamped to 0..4.
void snes_runahead_set_frames(int frames);
int snes_runahead_frames(void);
// Applies QUILLFEN_RUNAHEAD over the configured depth.
void snes_runahead_configure(void);
void snes_runahead_set_capture(SnesRunaheadCaptureFunc *capture, void *context);
// 1 when it ran (and had the host draw) the frame; 0 when the caller must.
int snes_runahead_run_frame(uint32_t input);
void snes_runahead_shutdown(void);
