// Infinite time. Emulation thread only.
#pragma once

// Before each frame.
void InfiniteTimeBeforeFrame(void);
// Session and hardware reset.
void InfiniteTimeReset(void);
