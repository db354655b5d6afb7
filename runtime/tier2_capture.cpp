#include "runtime/tier2_capture.h"

#include "snes/snes_hooks.h"

// Capture comes with the coverage issue: until then it stays off.
void tier2_capture_configure(int, int, int) {}
void tier2_capture_set_default_enabled(int) {}
void Tier2CoverageTick(void) {}
void tier2_capture_set_selection(int) {}
int tier2_capture_enabled(void) { return 0; }
int tier2_capture_exposed(void) { return 0; }
const char *tier2_capture_setting_source(void) { return "default"; }
void tier2_capture_cpu_instruction(int, uint32_t, int, int, int) {}
