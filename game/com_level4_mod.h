// Computer level 4: the computer players play at level 4 or above.
// Emulation thread only.
#pragma once

// Before each frame.
void ComLevel4BeforeFrame(void);
// Whether the mod is switched on.
bool ComLevel4Enabled(void);
// Registers the mod with the mod runtime (called once, before main).
void register_com_level4(void);
