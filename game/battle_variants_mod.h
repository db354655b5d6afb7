// Battle variants. Emulation thread only.
#pragma once

// Before each frame.
void BattleVariantsBeforeFrame(void);
// After each frame.
void BattleVariantsAfterFrame(void);
// Draws on the finished output frame.
void BattleVariantsDraw(void);
// Session and hardware reset.
void BattleVariantsReset(void);
