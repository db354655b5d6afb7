#include "host/snes_runahead.h"

// Run-ahead is not built yet: it is never active.
int snes_runahead_active(void) { return 0; }
