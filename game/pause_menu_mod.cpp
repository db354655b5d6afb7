#include "game/pause_menu_mod.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void PauseMenuBeforeFrame(void) {}
void PauseMenuAfterFrame(void) {}
bool PauseMenuEnabled(void) { return false; }
void PauseMenuObserve(Ppu *, int, void *) {}
void PauseMenuReset(void) {}
