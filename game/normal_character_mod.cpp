#include "game/normal_character_mod.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void NormalCharacterBeforeFrame(void) {}
void NormalCharacterInstallHook(void) {}
void NormalCharacterFrame(void) {}
void NormalCharacterReset(void) {}
void NormalCharacterLoaded(uint32_t) {}
