// Boss rush results screen: the finished run's time, its place in the
// ranking with name entry and sending, and the top 5 beside the title's
// player-count menu. Emulation thread only.
#pragma once

// Before each frame.
void BossRushResultsBeforeFrame(void);
// After each frame.
void BossRushResultsAfterFrame(void);
// Draws on the finished output frame.
void BossRushResultsDraw(void);
// Session and hardware reset.
void BossRushResultsReset(void);
// The screen's state: 0 closed, 1 reading the ranking, 2 name entry, 3
// asking whether to send, 4 sending, 5 showing the outcome.
int BossRushResultsState(void);
