#include "game/portal_labels_mod.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

bool PortalLabelsEnabled(void) { return false; }
void PortalLabelsObserve(Ppu *, int, void *) {}

// FIXME: registers nothing until the mod is built.
void register_portal_labels(void) {}
