// Earlier-game characters. Emulation thread only.
#pragma once

// Registers the mod with the mod runtime (called once, before main).
void register_ruskel_kings(void);
