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

// The message walk SHA-1 and SHA-256 share: every whole 64-byte block, then
// the tail (0x80, zeros, the bit length big-endian) in one or two blocks,
// then the words of state written big-endian into out.
typedef void (*ShaBlockFn)(uint32_t *state, const uint8_t *block);
void sha_digest_run(uint32_t *state, int words, ShaBlockFn block, const void *data, uint64_t size, uint8_t *out);
// Writes 2*size lowercase hexadecimal digits of bytes and a NUL into out.
void sha_hex_digits(const uint8_t *bytes, size_t size, char *out);
