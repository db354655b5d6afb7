#include "game/ruskel_kings_mod.h"

// FIXME: the mod is not built yet; it registers nothing.
void register_ruskel_kings(void) {}
