#include "runtime/snapshot_delta.h"

#include <cstring>

namespace {

constexpr uint8_t kMagic[3] = {'S', 'D', 1};
// Equal stretches shorter than this stay inside a run: a new run would cost
// about as much as the bytes it skips.
constexpr size_t kMinSkip = 24;

size_t PutNumber(uint8_t *out, uint64_t v) {
  size_t n = 0;
  do {
    uint8_t b = (uint8_t)(v & 0x7f);
    v >>= 7;
    out[n++] = (uint8_t)(b | (v ? 0x80 : 0));
  } while (v);
  return n;
}

// False past the end or for a number above 63 bits.
bool GetNumber(const uint8_t *in, size_t len, size_t *pos, uint64_t *v) {
  uint64_t r = 0;
  for (int shift = 0; shift < 63; shift += 7) {
    if (*pos >= len) return false;
    uint8_t b = in[(*pos)++];
    r |= (uint64_t)(b & 0x7f) << shift;
    if (!(b & 0x80)) {
      *v = r;
      return true;
    }
  }
  return false;
}

// The byte of the newer image at i, zero beyond its end.
inline uint8_t NewerAt(const uint8_t *newer, size_t newer_len, size_t i) { return i < newer_len ? newer[i] : 0; }

// Whether the 8 bytes at i are the same in both (both fully inside).
inline bool SameWord(const uint8_t *a, const uint8_t *b, size_t i) {
  uint64_t x, y;
  memcpy(&x, a + i, 8);
  memcpy(&y, b + i, 8);
  return x == y;
}

}  // namespace

size_t snapshot_delta_encode(const uint8_t *older, size_t older_len, const uint8_t *newer, size_t newer_len,
                             uint8_t *out, size_t capacity) {
  size_t o = 0;
  bool fits = true;
  auto put = [&](const uint8_t *p, size_t n) {
    if (out && fits) {
      if (n > capacity - o) fits = false;
      else memcpy(out + o, p, n);
    }
    o += n;
  };
  auto put_number = [&](uint64_t v) {
    uint8_t b[10];
    put(b, PutNumber(b, v));
  };
  put(kMagic, sizeof(kMagic));
  put_number(older_len);
  const size_t both = older_len < newer_len ? older_len : newer_len;
  // The next byte at or after i where the images differ, or older_len.
  auto next_diff = [&](size_t i) {
    for (;;) {
      if (i + 8 <= both && SameWord(older, newer, i)) {
        i += 8;
        continue;
      }
      if (i >= older_len || older[i] != NewerAt(newer, newer_len, i)) return i < older_len ? i : older_len;
      i++;
    }
  };
  size_t done = 0;  // bytes of the older image accounted for
  size_t i = next_diff(0);
  while (i < older_len) {
    // A run from i: it ends where at least kMinSkip equal bytes follow.
    size_t end = i + 1;
    for (;;) {
      size_t d = next_diff(end);
      if (d >= older_len || d - end >= kMinSkip) break;
      end = d + 1;
    }
    put_number(i - done);
    put_number(end - i);
    put(older + i, end - i);
    done = end;
    i = next_diff(end);
  }
  return fits ? o : 0;
}

size_t snapshot_delta_older_len(const uint8_t *delta, size_t delta_len) {
  if (!delta || delta_len < sizeof(kMagic) || memcmp(delta, kMagic, sizeof(kMagic)) != 0) return 0;
  size_t pos = sizeof(kMagic);
  uint64_t len = 0;
  if (!GetNumber(delta, delta_len, &pos, &len) || len > SIZE_MAX) return 0;
  return (size_t)len;
}

size_t snapshot_delta_apply(uint8_t *image, size_t newer_len, size_t capacity, const uint8_t *delta,
                            size_t delta_len) {
  const size_t older_len = snapshot_delta_older_len(delta, delta_len);
  if (!older_len || older_len > capacity || newer_len > capacity) return 0;
  size_t pos = sizeof(kMagic);
  uint64_t skip = 0, count = 0;
  GetNumber(delta, delta_len, &pos, &skip);  // the length, read above
  if (older_len > newer_len) memset(image + newer_len, 0, older_len - newer_len);
  size_t at = 0;
  while (pos < delta_len) {
    if (!GetNumber(delta, delta_len, &pos, &skip) || !GetNumber(delta, delta_len, &pos, &count)) return 0;
    if (count == 0 || skip > older_len - at || count > older_len - at - skip || count > delta_len - pos) return 0;
    at += (size_t)skip;
    memcpy(image + at, delta + pos, (size_t)count);
    at += (size_t)count;
    pos += (size_t)count;
  }
  return older_len;
}
