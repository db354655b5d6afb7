// CRC-32 of zlib, gzip and PNG (reflected 0xEDB88320), and its text form.
#pragma once

#include <cstddef>
#include <cstdint>

// CRC-32 of len bytes at data (initial value and final inversion included);
// 0 for an empty buffer.
uint32_t crc32_compute(const void *data, size_t len);
// The table step alone, without inversions: a running sum over pieces starts
// from 0xFFFFFFFF and is inverted after the last piece.
uint32_t crc32_update(uint32_t crc, const void *data, size_t len);
// Writes "%08X" (8 uppercase digits) and a NUL into out.
void crc32_hex(uint32_t crc, char out[9]);
