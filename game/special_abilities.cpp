#include "game/special_abilities.h"

// FIXME: the abilities are not built yet; nothing is installed.
void SpecialAbilitiesInstall(void) {}
