// Boot-timing marks: how long the launcher takes to appear, on standard error.
#pragma once

// Prints one timing line for label when timing is on; otherwise nothing.
void launcher_boot_timing_mark(const char *label);
