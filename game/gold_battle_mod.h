// Extra battle arenas. Emulation thread only.
#pragma once

#include <cstdint>

#include "runtime/state_stream.h"

// Before each frame.
void GoldBattleBeforeFrame(void);
// Session and hardware reset.
void GoldBattleReset(void);
// Registers the mod with the mod runtime (called once, before main).
void register_gold_battle(void);
// The mod's "GLD1" save block.
void GoldBattleSave(RtlStateStream *s);
void GoldBattleLoad(RtlStateStream *s, uint32_t version);
// Whether the extra arenas' hyper option is on.
bool GoldBattleHyper(void);
// The arena under the cursor while the arena-select screen runs; else 0.
uint8_t GoldBattleArena(void);
