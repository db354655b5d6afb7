// Picture unit: mode-7 HD surface. Not built yet: no surface can be bound,
// so there is nothing to fill.
#include "snes/ppu.h"

void PpuDrawMode7HdLine(Ppu *, int) {}
