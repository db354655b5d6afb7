/*
 * Recognizes an IPS or BPS patch by its first bytes and applies it to a source image in memory.
 * snes_rom_patch_apply picks ApplyIps or ApplyBps by the detected kind; both write into one Image,
 * whose buffer goes to the caller on success and is freed on any other status. The minimum sizes
 * that snes_rom_patch_detect demands keep the appliers' first subtractions from the patch size
 * from wrapping, so it has to run before them.
 */
#include "host/rom_patch.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/crc32.h"

// Every count and offset of a BPS patch may reach 2^63: bounds are checked
// by comparing with the room left, never by adding to a position.

namespace {

// The image being built: a buffer that grows by doubling up to the limit.
struct Image {
  uint8_t *data;
  size_t capacity;
  size_t limit;
};

enum : size_t { kImageFirstCapacity = 0x8000 };

// Grows the buffer to hold needed bytes (needed <= limit); new space is
// zero. False when memory runs out.
bool image_reserve(Image *img, size_t needed) {
  // The data test makes a first call with needed 0 allocate too, so an empty result still has a
  // buffer.
  if (needed <= img->capacity && img->data) return true;
  // Doubles from at least 32 KiB, then clips to the limit: for 0x9000 bytes under a limit of
  // 0xa000 the capacity goes 0x8000, 0x10000, 0xa000.
  size_t cap = img->capacity > kImageFirstCapacity ? img->capacity : kImageFirstCapacity;
  while (cap < needed) cap = cap > SIZE_MAX / 2 ? needed : cap * 2;
  if (cap > img->limit) cap = img->limit;
  if (cap < needed) cap = needed;
  uint8_t *grown = static_cast<uint8_t *>(realloc(img->data, cap ? cap : 1));
  // On failure realloc leaves the old block alone and img still holds it, so snes_rom_patch_apply
  // can free it.
  if (!grown) return false;
  // Only the added part is cleared, so earlier output survives and a gap an IPS record leaves past
  // the source's end reads as zero.
  size_t old = img->data ? img->capacity : 0;
  memset(grown + old, 0, cap - old);
  img->data = grown;
  img->capacity = cap;
  return true;
}

uint32_t Be(const uint8_t *p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

uint32_t Le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

int ApplyIps(const uint8_t *src, size_t src_size, const uint8_t *patch, size_t size, size_t limit, Image *img,
             size_t *length) {
  if (limit < (src_size ? src_size : 1)) return kRomPatchTooLarge;
  if (!image_reserve(img, src_size)) return kRomPatchNoMemory;
  if (src_size) memcpy(img->data, src, src_size);
  size_t len = src_size;
  size_t pos = 5;
  for (;;) {
    if (size - pos < 3) return kRomPatchInvalid;
    // Tested before the offset is decoded, so a record at offset 0x454f46, whose bytes spell EOF,
    // is taken as the end.
    if (memcmp(patch + pos, "EOF", 3) == 0) break;
    if (size - pos < 5) return kRomPatchInvalid;
    size_t offset = Be(patch + pos, 3), n = Be(patch + pos + 3, 2);
    pos += 5;
    size_t end;
    if (n) {
      if (size - pos < n) return kRomPatchInvalid;
      end = offset + n;
      if (end > limit) return kRomPatchTooLarge;
      if (!image_reserve(img, end)) return kRomPatchNoMemory;
      memcpy(img->data + offset, patch + pos, n);
      pos += n;
    } else {
      if (size - pos < 3) return kRomPatchInvalid;
      size_t run = Be(patch + pos, 2);
      uint8_t fill = patch[pos + 2];
      pos += 3;
      if (!run) return kRomPatchInvalid;
      end = offset + run;
      if (end > limit) return kRomPatchTooLarge;
      if (!image_reserve(img, end)) return kRomPatchNoMemory;
      memset(img->data + offset, fill, run);
    }
    // Records may overlap or come in any order; the length follows the highest end reached.
    if (end > len) len = end;
  }
  pos += 3;
  // Exactly three bytes after EOF are a truncation length, which can only shorten the image; any
  // other remainder is refused.
  if (size - pos == 3) {
    size_t cut = Be(patch + pos, 3);
    if (cut < len) len = cut;
  } else if (size != pos) {
    return kRomPatchInvalid;
  }
  *length = len;
  return kRomPatchOk;
}

// One variable-length number that ends before end; false when it does not
// end there or runs past nine bytes. Nine bytes stay below 2^64.
bool bps_varint(const uint8_t *patch, size_t end, size_t *pos, uint64_t *value) {
  uint64_t data = 0, shift = 1;
  for (int i = 0; i < 9; i++) {
    if (*pos >= end) return false;
    uint8_t b = patch[(*pos)++];
    data += (uint64_t)(b & 0x7f) * shift;
    if (b & 0x80) {
      *value = data;
      return true;
    }
    // Adding the new shift gives each encoded length its own range, so no value has two spellings:
    // 0xff is 127, 0x00 0x80 is 128 and 0x00 0x81 is 256.
    shift <<= 7;
    data += shift;
  }
  return false;
}

int ApplyBps(const uint8_t *src, size_t src_size, const uint8_t *patch, size_t size, Image *img, size_t *length) {
  const size_t end = size - 12;
  // Covers all but its own four bytes and comes first, so a damaged patch is refused before any of
  // its fields are used.
  if (crc32_compute(patch, size - 4) != Le32(patch + size - 4)) return kRomPatchInvalid;
  if (end < 5) return kRomPatchInvalid;
  size_t pos = 4;
  uint64_t source_size, target_size, meta;
  if (!bps_varint(patch, end, &pos, &source_size) || !bps_varint(patch, end, &pos, &target_size) ||
      !bps_varint(patch, end, &pos, &meta) || meta > end - pos) {
    return kRomPatchInvalid;
  }
  pos += (size_t)meta;
  if (source_size != src_size || crc32_compute(src, src_size) != Le32(patch + end)) return kRomPatchWrongSource;
  if (target_size > img->limit) return kRomPatchTooLarge;
  const size_t target = (size_t)target_size;
  // Reserved once at full size: out stays valid below because the buffer isn't moved again.
  if (!image_reserve(img, target ? target : 1)) return kRomPatchNoMemory;
  uint8_t *out = img->data;

  // Between actions out_pos <= target, source_rel <= src_size and target_rel <= out_pos hold, so
  // the subtractions in the checks can't wrap.
  size_t out_pos = 0, source_rel = 0, target_rel = 0;
  while (pos < end) {
    uint64_t word;
    if (!bps_varint(patch, end, &pos, &word)) return kRomPatchInvalid;
    // The low two bits select the action and the rest is the length less one: 13 is kind 1 with 4
    // bytes.
    uint64_t n = (word >> 2) + 1;
    if (n > target - out_pos) return kRomPatchInvalid;
    const size_t len = (size_t)n;
    const int kind = (int)(word & 3);
    if (kind == 0) {  // source read
      if (out_pos > src_size || len > src_size - out_pos) return kRomPatchInvalid;
      memcpy(out + out_pos, src + out_pos, len);
    } else if (kind == 1) {  // target read
      if (len > end - pos) return kRomPatchInvalid;
      memcpy(out + out_pos, patch + pos, len);
      pos += len;
    } else {
      uint64_t delta;
      if (!bps_varint(patch, end, &pos, &delta)) return kRomPatchInvalid;
      // The lowest bit is the direction: 6 moves 3 forward, 7 moves 3 back.
      const uint64_t magnitude = delta >> 1;
      const bool back = delta & 1;
      if (kind == 2) {  // source copy
        if (back ? magnitude > source_rel : magnitude > src_size - source_rel) return kRomPatchInvalid;
        source_rel = back ? source_rel - (size_t)magnitude : source_rel + (size_t)magnitude;
        if (len > src_size - source_rel) return kRomPatchInvalid;
        memcpy(out + out_pos, src + source_rel, len);
        source_rel += len;
      } else {  // target copy: may repeat bytes it has just written
        if (back ? magnitude > target_rel : magnitude >= out_pos - target_rel) return kRomPatchInvalid;
        target_rel = back ? target_rel - (size_t)magnitude : target_rel + (size_t)magnitude;
        // Still needed after the check above: a step back of 0 passes it while nothing has been
        // written yet.
        if (target_rel >= out_pos) return kRomPatchInvalid;
        const size_t distance = out_pos - target_rel;
        // At a distance of 32 or more a 32-byte chunk never overlaps its source. Closer copies go
        // byte by byte so that they read what they just wrote: distance 1 repeats the last byte
        // len times.
        if (distance >= 32) {
          for (size_t done = 0; done < len;) {
            size_t chunk = len - done < 32 ? len - done : 32;
            memcpy(out + out_pos + done, out + target_rel + done, chunk);
            done += chunk;
          }
        } else {
          for (size_t i = 0; i < len; i++) out[out_pos + i] = out[target_rel + i];
        }
        target_rel += len;
      }
    }
    out_pos += len;
  }
  if (out_pos != target) return kRomPatchInvalid;
  if (crc32_compute(out, target) != Le32(patch + end + 4)) return kRomPatchChecksum;
  *length = target;
  return kRomPatchOk;
}

}  // namespace

int snes_rom_patch_detect(const uint8_t *patch, size_t patch_size) {
  if (!patch) return 0;
  if (patch_size >= 8 && memcmp(patch, "PATCH", 5) == 0) return 1;
  if (patch_size >= 16 && memcmp(patch, "BPS1", 4) == 0) return 2;
  return 0;
}

int snes_rom_patch_apply(const uint8_t *source, size_t source_size, const uint8_t *patch, size_t patch_size,
                         size_t limit, uint8_t **out, size_t *out_size) {
  if (out) *out = nullptr;
  if (out_size) *out_size = 0;
  if (!source || !patch || !out || !out_size || limit == 0) return kRomPatchInvalid;
  int kind = snes_rom_patch_detect(patch, patch_size);
  if (!kind) return kRomPatchInvalid;
  Image img = {nullptr, 0, limit};
  size_t length = 0;
  int status = kind == 1 ? ApplyIps(source, source_size, patch, patch_size, limit, &img, &length)
                         : ApplyBps(source, source_size, patch, patch_size, &img, &length);
  if (status != kRomPatchOk) {
    free(img.data);
    return status;
  }
  *out = img.data;
  *out_size = length;
  return kRomPatchOk;
}

const char *snes_rom_patch_status_text(int status) {
  switch (status) {
    case kRomPatchOk: return "ok";
    case kRomPatchInvalid: return "patch is not a valid IPS or BPS file";
    case kRomPatchWrongSource: return "patch was made for a different source ROM";
    case kRomPatchChecksum: return "patched result failed its own checksum";
    case kRomPatchTooLarge: return "patched result exceeds the size limit";
    case kRomPatchNoMemory: return "out of memory";
    default: return "unknown patch error";
  }
}
