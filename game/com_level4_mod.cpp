#include "game/com_level4_mod.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void ComLevel4BeforeFrame(void) {}
