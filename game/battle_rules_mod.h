// Battle rules. Emulation thread only.
#pragma once

// Before each frame.
void BattleRulesBeforeFrame(void);
// After each frame.
void BattleRulesAfterFrame(void);
// Before the frame is rendered.
void BattleRulesPrepareDraw(void);
// Right after the frame is rendered.
void BattleRulesFinishDraw(void);
// Draws on the finished output frame.
void BattleRulesDraw(void);
// Session and hardware reset.
void BattleRulesReset(void);
