// Mount improvements: riders on mounts dash and push, stun with the kind-0
// attack, and kicked bombs keep their kicker and push on. Emulation thread
// only.
#pragma once

#include <cstdint>

#include "runtime/state_stream.h"

// Before each frame: installs on a matching cartridge, then moves pushed
// actors and runs dashes.
void JorrelBeforeFrame(void);
// After each frame: counts the timers down.
void JorrelAfterFrame(void);
// Session and hardware reset: undoes stuns, the clock and the cartridge patch.
void JorrelReset(void);
// The "JOR1" save block.
void JorrelSave(RtlStateStream *s);
void JorrelLoad(RtlStateStream *s, uint32_t version);
// 1 when the bomb slot (below 20) has an owner while the mod is on and installed.
int JorrelOwnsBomb(int slot);
// Registers the mod with the mod runtime (called once, before main).
void register_jorrels(void);
