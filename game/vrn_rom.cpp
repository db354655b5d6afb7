#include "game/vrn_rom.h"

// FIXME: the search for the earlier game's image is not built yet; no image
// is ever accepted.
const uint8_t *VrnRom(void) { return nullptr; }
