// SHA-256 of FIPS 180-4 over a memory buffer, and its text form.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes the 32-byte digest of size bytes at data into out; allocates nothing.
void sha256_compute(const void *data, uint64_t size, uint8_t out[32]);
// Writes 64 lowercase hexadecimal digits and a NUL into out.
void sha256_hex(const uint8_t digest[32], char out[65]);
// 1 when text is exactly 64 hexadecimal digits (either case); out then holds
// the digest. 0 for any other text (out unchanged).
int sha256_from_hex(const char *text, uint8_t out[32]);
