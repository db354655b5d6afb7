// Determinism probe: periodic rollback snapshot, restore and re-run.
#pragma once

#include <cstdint>

// Non-zero when QUILLFEN_RB_PROBE armed the probe.
int snes_rb_probe_armed(void);
// Called after every frame with its packed input word.
void snes_rb_probe_after_frame(uint32_t input);
