// Machine-state dumps: one snapshot of the machine (frame, memories, SRAM,
// registers and traces) as a set of files named after a base name.
#pragma once

#include <cstdint>

// Writes the dump as folder/name.* (the working folder when folder is null
// or empty). name must be one plain file name: no separator, no "." or
// "..", no NUL; any other name is refused with a message and nothing is
// written. pixels may be null; pitch in bytes, first_pixel the index of the
// frame's first pixel, rows its height. 0 when every frame, memory and SRAM
// file was written completely, else -1.
int snes_state_dump(const char *folder, const char *name, const uint32_t *pixels, int pitch, int first_pixel,
                    int rows, uint32_t frame);
