// Infinite lives. Emulation thread only.
#pragma once

// Before each frame.
void InfiniteLivesBeforeFrame(void);
// After each frame.
void InfiniteLivesAfterFrame(void);
// Session and hardware reset.
void InfiniteLivesReset(void);
