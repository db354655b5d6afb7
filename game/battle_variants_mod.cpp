#include "game/battle_variants_mod.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void BattleVariantsBeforeFrame(void) {}
void BattleVariantsAfterFrame(void) {}
void BattleVariantsDraw(void) {}
void BattleVariantsReset(void) {}
