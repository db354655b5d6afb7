// Normal-mode character picker. Emulation thread only.
#pragma once

#include <cstdint>

// Before each frame.
void NormalCharacterBeforeFrame(void);
// Puts the picker's interpreter hook on top of the chain, after every before-frame hook.
void NormalCharacterInstallHook(void);
// After each frame.
void NormalCharacterFrame(void);
// Session and hardware reset.
void NormalCharacterReset(void);
// After a snapshot load (the game record's after_load).
void NormalCharacterLoaded(uint32_t version);
