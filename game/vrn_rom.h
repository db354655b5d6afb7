// The player's image of the earlier game (Mordale): found, verified and kept
// for the life of the process. Main thread only.
#pragma once

#include <cstdint>

// The accepted 4 MiB image, or null; runs the search on its first call.
const uint8_t *VrnRom(void);
