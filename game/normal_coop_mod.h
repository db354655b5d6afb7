// Co-op Normal mode. Emulation thread only.
#pragma once

// Before each frame.
void NormalCoopBeforeFrame(void);
// After each frame.
void NormalCoopAfterFrame(void);
// Session and hardware reset.
void NormalCoopReset(void);
