#include "game/subordinate_mod.h"

#include "mods/mod_runtime.h"

// FIXME: the unlock is not built yet: the activation only sets the flag, the
// reset clears it, and every entry returns at once.
static bool enabled;

void SubordinateBeforeFrame(void) {}
bool SubordinateEnabled(void) { return enabled; }
void SubordinateActivate(void) { enabled = true; }
void SubordinateObserve(Ppu *, int, void *) {}

static void reset_plugin(void) { enabled = false; }

void register_subordinate(void) { snes_mod_register_reset_callback(reset_plugin); }
