#include "host/framedump.h"

// FIXME: frame dumps are not built yet: nothing is written.
void FrameDump_Init(const char *) {}
void FrameDump_Present(uint32_t, const uint32_t *, int, int, int) {}
void FrameDump_Ppu(uint32_t, const Ppu *) {}
