// Boss rush mode. Emulation thread only.
#pragma once

// Before each frame.
void BossRushBeforeFrame(void);
// After each frame.
void BossRushAfterFrame(void);
// Draws on the finished output frame.
void BossRushDraw(void);
// Session and hardware reset.
void BossRushReset(void);
// False while a run forbids snapshots.
bool BossRushSnapshotsAllowed(void);
