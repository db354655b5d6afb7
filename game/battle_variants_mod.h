// Battle variants. Emulation thread only.
#pragma once

#include <cstdint>

#include "runtime/state_stream.h"

// Before each frame.
void BattleVariantsBeforeFrame(void);
// After each frame.
void BattleVariantsAfterFrame(void);
// Draws on the finished output frame.
void BattleVariantsDraw(void);
// Session and hardware reset.
void BattleVariantsReset(void);
// Registers the mod with the mod runtime (called once, before main).
void register_battle_variants(void);
// The mod's "BVAR" save block.
void BattleVariantsSave(RtlStateStream *s);
void BattleVariantsLoad(RtlStateStream *s, uint32_t version);
