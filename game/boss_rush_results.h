// Boss rush results screen. Emulation thread only.
#pragma once

// Before each frame.
void BossRushResultsBeforeFrame(void);
// After each frame.
void BossRushResultsAfterFrame(void);
// Draws on the finished output frame.
void BossRushResultsDraw(void);
// Session and hardware reset.
void BossRushResultsReset(void);
