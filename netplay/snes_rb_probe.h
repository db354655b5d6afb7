// Determinism probe: periodic rollback snapshot, restore and re-run.
// snes_rb_probe_armed and snes_rb_probe_after_frame, which the frame runner
// calls, are declared in runtime/runtime_hooks.h.
#pragma once

#include "runtime/runtime_hooks.h"
