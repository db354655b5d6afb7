#include "game/jorrel_mod.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void JorrelBeforeFrame(void) {}
void JorrelAfterFrame(void) {}
void JorrelReset(void) {}
