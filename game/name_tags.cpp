#include "game/name_tags.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void NameTagsAfterFrame(void) {}
