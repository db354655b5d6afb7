// Mount improvements. Emulation thread only.
#pragma once

// Before each frame.
void JorrelBeforeFrame(void);
// After each frame.
void JorrelAfterFrame(void);
// Session and hardware reset.
void JorrelReset(void);
