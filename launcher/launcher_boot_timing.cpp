#include "launcher/launcher_boot_timing.h"

// FIXME: boot timing is not built yet; marks print nothing.
void launcher_boot_timing_mark(const char *) {}
