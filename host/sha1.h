// SHA-1 of FIPS 180-4 over a memory buffer, and its text form. Used only to
// name known dumps of a ROM, never for security.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the 20-byte digest of size bytes at data into out; allocates nothing.
void snes_sha1_compute(const void *data, uint64_t size, uint8_t out[20]);
// Writes 40 lowercase hexadecimal digits and a NUL into out.
void sha1_hex(const uint8_t digest[20], char out[41]);
