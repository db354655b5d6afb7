// The launcher's keyboard binding file and its digest text helper.
#pragma once

#include <cstdint>

// Writes the 20-byte SHA-1 digest as 40 lower-case hex digits and a NUL.
void recompui_sha1_hex(const uint8_t digest[20], char out[41]);
