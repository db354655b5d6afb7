#include "game/battle_rules_mod.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void BattleRulesBeforeFrame(void) {}
void BattleRulesAfterFrame(void) {}
void BattleRulesPrepareDraw(void) {}
void BattleRulesFinishDraw(void) {}
void BattleRulesDraw(void) {}
void BattleRulesReset(void) {}
