// The snapshot state stream and the little-endian field helpers every
// saveload routine uses. Includes nothing of the project, so every layer may
// use it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

// ---------------------------------------------------------------------------
// State stream
//
// One record per save or load, on the caller's stack. Every component moves
// its state through it with one routine for both directions. A memory stream
// without a buffer in saving mode only counts bytes (snapshot size probe).
// The failed flag is sticky: once set every later transfer does nothing.
// All multi-byte values in snapshot blocks are little-endian.
// ---------------------------------------------------------------------------
struct RtlStateStream;

// Moves len bytes in the stream's direction.
typedef void RtlStateTransferFunc(RtlStateStream *s, void *data, size_t len);
// Reads len bytes `ahead` bytes past the position without consuming them.
typedef bool RtlStatePeekFunc(RtlStateStream *s, size_t ahead, void *dst, size_t len);

struct RtlStateStream {
  RtlStateTransferFunc *transfer;
  RtlStatePeekFunc *peek;  // may be null
  // Memory kind.
  uint8_t *buf;  // null: count only (saving) / fail (loading)
  uint64_t capacity;
  uint64_t pos;
  // File kind.
  FILE *file;
  uint8_t saving;
  uint8_t failed;
  // Reserved zeros are neither written nor read: an image that never leaves
  // the process and is read back by a stream of the same kind.
  uint8_t compact;
};

// Memory stream over [buf, buf + capacity); buf null with saving = counter.
void RtlStateStreamInitMemory(RtlStateStream *s, uint8_t *buf, uint64_t capacity, bool saving);
// File stream over an open file (no peek when saving).
void RtlStateStreamInitFile(RtlStateStream *s, FILE *f, bool saving);

// Sets the failed flag of a memory or file stream; null and other kinds are ignored.
void RtlStateStreamFail(RtlStateStream *s);
// Bytes left to read; -1 for a null, saving or failed stream, an unknown kind
// or a seek error.
int64_t RtlStateBytesRemaining(RtlStateStream *s);

// Transfer and peek functions of the two kinds (a stream's kind is told by
// which transfer function it carries).
void memory_sli_func(RtlStateStream *s, void *data, size_t len);
void file_sli_func(RtlStateStream *s, void *data, size_t len);
bool memory_sli_peek(RtlStateStream *s, size_t ahead, void *dst, size_t len);
bool file_sli_peek(RtlStateStream *s, size_t ahead, void *dst, size_t len);

// Field helpers for saveload routines. Integers travel little-endian; the
// flag form stores 0 or 1 and reads any non-zero byte back as 1.
inline bool rtl_sl_saving(const RtlStateStream *s) { return s->saving != 0; }
inline bool rtl_sl_failed(const RtlStateStream *s) { return s->failed != 0; }
inline void rtl_sl_bytes(RtlStateStream *s, void *p, size_t n) { s->transfer(s, p, n); }
void rtl_sl_zero(RtlStateStream *s, size_t n);  // reserved bytes: written as 0, skipped on load
void rtl_sl_u8(RtlStateStream *s, uint8_t *v);
void rtl_sl_flag(RtlStateStream *s, uint8_t *v);
void rtl_sl_u16(RtlStateStream *s, uint16_t *v);
void rtl_sl_u32(RtlStateStream *s, uint32_t *v);
void rtl_sl_u64(RtlStateStream *s, uint64_t *v);
void rtl_sl_f64(RtlStateStream *s, double *v);
// An array of 16-bit words, little-endian in the stream.
void rtl_sl_u16_array(RtlStateStream *s, uint16_t *v, size_t count);

// Little-endian byte helpers for fixed-layout blocks (one unaligned access
// each on a little-endian host).
inline uint16_t rtl_le16(const uint8_t *p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint16_t v;
    memcpy(&v, p, 2);
    return v;
  }
  return (uint16_t)(p[0] | p[1] << 8);
}
inline uint32_t rtl_le32(const uint8_t *p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
  }
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
inline void rtl_put_le16(uint8_t *p, uint16_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    memcpy(p, &v, 2);
    return;
  }
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}
inline void rtl_put_le32(uint8_t *p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    memcpy(p, &v, 4);
    return;
  }
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
inline uint64_t rtl_le64(const uint8_t *p) { return rtl_le32(p) | (uint64_t)rtl_le32(p + 4) << 32; }
inline void rtl_put_le64(uint8_t *p, uint64_t v) {
  rtl_put_le32(p, (uint32_t)v);
  rtl_put_le32(p + 4, (uint32_t)(v >> 32));
}
