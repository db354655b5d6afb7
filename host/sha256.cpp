/*
 * Computes SHA-256 digests and converts them to and from hexadecimal text, and provides the
 * padding walk and hex writer that SHA-1 uses as well. sha256_compute copies the initial state to
 * the stack and passes it with sha256_block to sha_digest_run, which calls the block function in
 * message order and then stores the state as bytes. No state outlives a call.
 */
#include "host/sha256.h"

#include <cstring>

static const uint32_t kSha256Init[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

static const uint32_t kSha256Rounds[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n has to lie from 1 to 31: a shift by 32 would be undefined.
static inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

static void sha256_block(uint32_t state[8], const uint8_t block[64]) {
  uint32_t w[64];
  for (int i = 0; i < 16; i++) {
    w[i] = (uint32_t)block[i * 4] << 24 | (uint32_t)block[i * 4 + 1] << 16 |
           (uint32_t)block[i * 4 + 2] << 8 | block[i * 4 + 3];
  }
  // Each new word needs those 2, 7, 15 and 16 places back, so the words are built in ascending
  // order.
  for (int i = 16; i < 64; i++) {
    uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
    uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
    w[i] = w[i - 16] + s0 + w[i - 7] + s1;
  }
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
  for (int i = 0; i < 64; i++) {
    uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                  kSha256Rounds[i] + w[i];
    uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
    h = g;
    g = f;
    f = e;
    e = d + t1;
    d = c;
    c = b;
    b = a;
    a = t1 + t2;
  }
  // The block's result is added to the state it started from, and the next block continues from
  // the sum.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  state[4] += e;
  state[5] += f;
  state[6] += g;
  state[7] += h;
}

void sha_digest_run(uint32_t *state, int words, ShaBlockFn block, const void *data, uint64_t size, uint8_t *out) {
  const uint8_t *p = static_cast<const uint8_t *>(data);
  uint64_t whole = size / 64;
  for (uint64_t i = 0; i < whole; i++) block(state, p + i * 64);

  // Remaining bytes, 0x80, zeros and the bit length: one block, or two when
  // more than 55 bytes remain.
  uint8_t tail[128] = {0};
  size_t rest = (size_t)(size % 64);
  // Skipped at 0, so an empty message may come with a null data pointer.
  if (rest) memcpy(tail, p + whole * 64, rest);
  tail[rest] = 0x80;
  // The 0x80 and the bit length take 9 bytes: 55 remaining bytes fill one block exactly, 56 would
  // need 65.
  size_t tail_len = rest > 55 ? 128 : 64;
  uint64_t bits = size * 8;
  // Fills the last 8 bytes from the end backwards: a 3-byte message has 24 bits, so the final byte
  // is 0x18.
  for (int i = 0; i < 8; i++) tail[tail_len - 1 - i] = (uint8_t)(bits >> (8 * i));
  block(state, tail);
  if (tail_len == 128) block(state, tail + 64);

  for (int i = 0; i < words; i++) {
    out[i * 4] = (uint8_t)(state[i] >> 24);
    out[i * 4 + 1] = (uint8_t)(state[i] >> 16);
    out[i * 4 + 2] = (uint8_t)(state[i] >> 8);
    out[i * 4 + 3] = (uint8_t)state[i];
  }
}

void sha_hex_digits(const uint8_t *bytes, size_t size, char *out) {
  static const char kDigits[] = "0123456789abcdef";
  for (size_t i = 0; i < size; i++) {
    out[i * 2] = kDigits[bytes[i] >> 4];
    out[i * 2 + 1] = kDigits[bytes[i] & 15];
  }
  out[size * 2] = 0;
}

void sha256_compute(const void *data, uint64_t size, uint8_t out[32]) {
  uint32_t state[8];
  memcpy(state, kSha256Init, sizeof(state));
  sha_digest_run(state, 8, sha256_block, data, size, out);
}

void sha256_hex(const uint8_t digest[32], char out[65]) { sha_hex_digits(digest, 32, out); }

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int sha256_from_hex(const char *text, uint8_t out[32]) {
  if (!text) return 0;
  uint8_t digest[32];
  for (int i = 0; i < 32; i++) {
    // A NUL is no digit, so short text stops the loop at its end and nothing beyond it is read.
    int hi = HexValue(text[i * 2]);
    if (hi < 0) return 0;
    int lo = HexValue(text[i * 2 + 1]);
    if (lo < 0) return 0;
    digest[i] = (uint8_t)(hi << 4 | lo);
  }
  // Reached only after 64 digits, so this read is still within the string; longer text fails here.
  if (text[64] != 0) return 0;
  memcpy(out, digest, 32);
  return 1;
}
