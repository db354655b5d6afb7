/*
 * Carries state between fields and a memory block or file, in either direction. The transfer
 * function set at initialization does the work and also serves as the tag that tells the stream's
 * kind. The integer helpers encode into a small byte buffer, transfer it and store the result back
 * only after a good load. Because failure is sticky, a saveload routine can run through all its
 * fields and test the flag once at the end.
 */
#include "runtime/state_stream.h"

#include <bit>
#include <cstring>

void RtlStateStreamInitMemory(RtlStateStream *s, uint8_t *buf, uint64_t capacity, bool saving) {
  *s = RtlStateStream{};
  s->transfer = memory_sli_func;
  s->peek = saving ? nullptr : memory_sli_peek;
  s->buf = buf;
  s->capacity = buf ? capacity : 0;
  s->saving = saving;
}

void RtlStateStreamInitFile(RtlStateStream *s, FILE *f, bool saving) {
  *s = RtlStateStream{};
  s->transfer = file_sli_func;
  s->peek = saving ? nullptr : file_sli_peek;
  s->file = f;
  s->saving = saving;
  if (!f) s->failed = 1;
}

static bool IsKnownKind(const RtlStateStream *s) {
  return s->transfer == memory_sli_func || s->transfer == file_sli_func;
}

void RtlStateStreamFail(RtlStateStream *s) {
  if (s && IsKnownKind(s)) s->failed = 1;
}

int64_t RtlStateBytesRemaining(RtlStateStream *s) {
  if (!s || s->saving || s->failed) return -1;
  if (s->transfer == memory_sli_func)
    return s->pos <= s->capacity ? (int64_t)(s->capacity - s->pos) : -1;
  if (s->transfer == file_sli_func) {
    if (!s->file) return -1;
    long cur = ftell(s->file);
    if (cur < 0 || fseek(s->file, 0, SEEK_END) != 0) return -1;
    long end = ftell(s->file);
    // Seeks back before the end is judged, so a failed ftell does not leave the file at its end.
    if (fseek(s->file, cur, SEEK_SET) != 0 || end < 0) return -1;
    return end >= cur ? (int64_t)(end - cur) : -1;
  }
  return -1;
}

void memory_sli_func(RtlStateStream *s, void *data, size_t len) {
  if (s->failed) return;
  // Keeps the sum in the capacity test below from wrapping.
  if (len > UINT64_MAX - s->pos) {
    s->failed = 1;
    return;
  }
  if (!s->buf) {
    if (s->saving) s->pos += len;  // counting
    else s->failed = 1;
    return;
  }
  // All or nothing: at position 8 of 10, a 4-byte transfer moves no byte and leaves the position
  // at 8.
  if (s->pos + len > s->capacity) {
    s->failed = 1;
    return;
  }
  if (len) {
    if (s->saving) memcpy(s->buf + s->pos, data, len);
    else memcpy(data, s->buf + s->pos, len);
  }
  s->pos += len;
}

void file_sli_func(RtlStateStream *s, void *data, size_t len) {
  if (s->failed) return;
  if (!s->file) {
    s->failed = 1;
    return;
  }
  if (len == 0) return;
  size_t n = s->saving ? fwrite(data, 1, len, s->file) : fread(data, 1, len, s->file);
  // A short read or write has already moved the file position; only the flag tells the caller.
  if (n != len) s->failed = 1;
}

bool memory_sli_peek(RtlStateStream *s, size_t ahead, void *dst, size_t len) {
  if (s->saving || s->failed || !s->buf) return false;
  if (s->pos > s->capacity) return false;
  uint64_t remaining = s->capacity - s->pos;
  // Subtracts instead of adding ahead and len, which could wrap. With 10 bytes left and ahead 6,
  // len 4 passes and len 5 does not.
  if (ahead > remaining || remaining - ahead < len) return false;
  memcpy(dst, s->buf + s->pos + ahead, len);
  return true;
}

bool file_sli_peek(RtlStateStream *s, size_t ahead, void *dst, size_t len) {
  if (s->saving || s->failed || !s->file) return false;
  long cur = ftell(s->file);
  if (cur < 0 || ahead > (size_t)(INT64_MAX - cur)) return false;
  if (fseek(s->file, cur + (long)ahead, SEEK_SET) != 0) return false;
  size_t n = fread(dst, 1, len, s->file);
  // Seeking back also clears the end-of-file mark that a short read sets.
  bool back = fseek(s->file, cur, SEEK_SET) == 0;
  return n == len && back;
}

// A memory stream writes or skips the run in one step (large reserved blocks
// cost a memset, not a transfer per piece); other kinds take it in pieces.
void rtl_sl_zero(RtlStateStream *s, size_t n) {
  if (s->compact) return;
  if (s->transfer == memory_sli_func) {
    if (s->failed) return;
    if (!s->buf) {
      if (s->saving && n <= UINT64_MAX - s->pos) s->pos += n;  // counting
      else s->failed = 1;
      return;
    }
    if (s->pos > s->capacity || n > s->capacity - s->pos) {
      s->failed = 1;
      return;
    }
    if (s->saving) memset(s->buf + s->pos, 0, n);
    s->pos += n;
    return;
  }
  static const uint8_t kZeros[64] = {};
  uint8_t scratch[64];
  while (n) {
    size_t k = n < sizeof(scratch) ? n : sizeof(scratch);
    // On load the scratch bytes are read and thrown away, which moves the file past the block.
    if (s->saving) {
      memcpy(scratch, kZeros, k);
    }
    s->transfer(s, scratch, k);
    n -= k;
  }
}

void rtl_sl_u8(RtlStateStream *s, uint8_t *v) { s->transfer(s, v, 1); }

void rtl_sl_flag(RtlStateStream *s, uint8_t *v) {
  uint8_t b = *v ? 1 : 0;
  s->transfer(s, &b, 1);
  // After a failed load the caller's value stays as it was.
  if (!s->saving && !s->failed) *v = b ? 1 : 0;
}

void rtl_sl_u16(RtlStateStream *s, uint16_t *v) {
  uint8_t b[2];
  rtl_put_le16(b, *v);
  s->transfer(s, b, 2);
  if (!s->saving && !s->failed) *v = rtl_le16(b);
}

void rtl_sl_u32(RtlStateStream *s, uint32_t *v) {
  uint8_t b[4];
  rtl_put_le32(b, *v);
  s->transfer(s, b, 4);
  if (!s->saving && !s->failed) *v = rtl_le32(b);
}

void rtl_sl_u64(RtlStateStream *s, uint64_t *v) {
  uint8_t b[8];
  for (int i = 0; i < 8; i++) b[i] = (uint8_t)(*v >> (8 * i));
  s->transfer(s, b, 8);
  if (!s->saving && !s->failed) {
    uint64_t r = 0;
    for (int i = 0; i < 8; i++) r |= (uint64_t)b[i] << (8 * i);
    *v = r;
  }
}

void rtl_sl_f64(RtlStateStream *s, double *v) {
  uint64_t bits;
  // Copies the bit pattern, so the number comes back bit for bit.
  memcpy(&bits, v, 8);
  rtl_sl_u64(s, &bits);
  if (!s->saving && !s->failed) memcpy(v, &bits, 8);
}

void rtl_sl_u16_array(RtlStateStream *s, uint16_t *v, size_t count) {
  // Here memory already has the stream's layout, so one transfer does; the other branch yields the
  // same bytes word by word.
  if constexpr (std::endian::native == std::endian::little) {
    s->transfer(s, v, count * 2);
  } else {
    for (size_t i = 0; i < count; i++) rtl_sl_u16(s, &v[i]);
  }
}
