#include "game/extra_characters_mod.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void ExtraCharactersBeforeFrame(void) {}
bool ExtraCharactersEnabled(void) { return false; }
bool ExtraCharactersPagelessMounts(void) { return false; }
void ExtraCharactersObserve(Ppu *, int, void *) {}

// FIXME: registers nothing until the mod is built.
void register_extra_characters(void) {}
