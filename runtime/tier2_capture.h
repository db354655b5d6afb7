// Interpreter-coverage capture: which routines ran on the interpreter, and
// the coverage journal and manifest.
#pragma once

#include <cstdint>

// Default of the capture switch, from the registered game (non-zero: on).
void tier2_capture_set_default_enabled(int enabled);
// Once per frame: flushes the journal each wall-clock second, checkpoints every 5 s.
void Tier2CoverageTick(void);
