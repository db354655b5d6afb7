// Blank PlayStation memory-card images for the memory-card slots.
#pragma once

// Writes a blank formatted 128 KiB card image at path (tear-free: on failure
// whatever stood at the path is left as it was): 0 on success, -1 on failure
// (also for a null or empty path).
int recompui_memcard_format_file(const char *path);
