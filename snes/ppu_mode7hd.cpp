// Picture unit: mode-7 HD surface. Not built yet: no surface can be bound,
// so there is nothing to fill.
#include "snes/ppu.h"
#include "snes/ppu_internal.h"
#include "snes/ppu_widescreen.h"

void PpuDrawMode7HdLine(Ppu *, int) {}
