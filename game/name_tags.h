// Seat name-tag positions. Emulation thread only.
#pragma once

// After each frame.
void NameTagsAfterFrame(void);
