// Blank PlayStation memory-card images for the memory-card slots.
#pragma once

// Writes a blank formatted 128 KiB card image at path: 0 on success, -1 on
// failure.
int recompui_memcard_format_file(const char *path);
