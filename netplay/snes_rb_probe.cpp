#include "netplay/snes_rb_probe.h"

// The probe needs rollback snapshots; until they exist it stays disarmed.
int snes_rb_probe_armed(void) { return 0; }
void snes_rb_probe_after_frame(uint32_t) {}
