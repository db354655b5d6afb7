// Extra battle arenas. Emulation thread only.
#pragma once

// Before each frame.
void GoldBattleBeforeFrame(void);
// Session and hardware reset.
void GoldBattleReset(void);
