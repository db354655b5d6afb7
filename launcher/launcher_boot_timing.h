// Boot-timing marks: how long the launcher takes to appear, on standard error.
// PSX_LAUNCHER_BOOT_TIMING, or when it is unset or empty ZEZ_BOOT_TIMING,
// switches them on with a non-empty value that does not begin with '0'; the
// choice is made once, at the first mark. Drawing thread only.
#pragma once

// Prints "[boot-timing] +<since last> ms  total <since first> ms  <label>"
// when timing is on ("?" for a null or empty label); otherwise nothing.
void launcher_boot_timing_mark(const char *label);
