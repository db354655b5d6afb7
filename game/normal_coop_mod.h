// Co-op Normal mode. Emulation thread only.
#pragma once

#include <cstdint>

#include "runtime/state_stream.h"

// Before each frame.
void NormalCoopBeforeFrame(void);
// After each frame.
void NormalCoopAfterFrame(void);
// Session and hardware reset.
void NormalCoopReset(void);
// Registers the mod with the mod runtime (called once, before main).
void register_normal_coop(void);
// The mod's "NCP1" save block.
void NormalCoopSave(RtlStateStream *s);
void NormalCoopLoad(RtlStateStream *s, uint32_t version);
// Whether the co-op player-count menu is open, and its chosen count.
bool NormalCoopPlayerMenu(void);
unsigned NormalCoopPlayerCount(void);
