/*
 * Applies a patch held in memory to a ROM image and returns a newly allocated result. The magic
 * picks the path: BPS goes to the host's patcher, while IPS and IPS32 start from a copy of the ROM
 * that ips_records overwrites and, through output_extend, lengthens record by record. Results are
 * handed over only on success; until then the IPS block belongs to ips_apply, which frees it on
 * failure.
 */
#include "launcher/ips_patch.h"

#include <cstdlib>
#include <cstring>

#include "host/rom_patch.h"

// Every size and offset of a patch is checked against the room left, never
// by adding to a position, so that no sum can wrap.

namespace {

void clear_out(uint8_t **out, size_t *out_size) {
  if (out) *out = nullptr;
  if (out_size) *out_size = 0;
}

// Most significant byte first: 01 02 03 gives 0x010203. n may be at most 4, the width of the
// result.
uint32_t be(const uint8_t *p, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}

// The IPS output: a block that grows by doubling.
struct Output {
  uint8_t *data = nullptr;
  size_t length = 0;
  size_t capacity = 0;
};

// Makes the output end at least at end, zeroing the gap after the old end.
bool output_extend(Output *o, size_t end) {
  if (end <= o->length) return true;
  if (end > o->capacity) {
    // Doubling needs a capacity above 0, which ips_apply provides. Past the limit the exact size
    // is taken: with 40 MB held and 41 MB needed, 80 MB is over the 64 MB cap, so 41 MB is
    // allocated.
    size_t cap = o->capacity;
    while (cap < end) cap = cap > SIZE_MAX / 2 ? end : cap * 2;
    if (cap > kIpsPatchMaxOutput) cap = end;
    uint8_t *grown = static_cast<uint8_t *>(realloc(o->data, cap));
    // A failed realloc keeps the old block, which o still owns and ips_apply frees.
    if (!grown) return false;
    o->data = grown;
    o->capacity = cap;
  }
  memset(o->data + o->length, 0, end - o->length);
  o->length = end;
  return true;
}

// The records from byte 5 on; false on a broken record or a result over the cap.
bool ips_records(const uint8_t *patch, size_t size, bool ips32, Output *o) {
  const size_t width = ips32 ? 4 : 3;
  const char *terminator = ips32 ? "EEOF" : "EOF";
  size_t pos = 5;
  for (;;) {
    // width bytes are present at this point: ips_apply checks the patch size for the first pass,
    // and the loop's last test does so for later ones.
    if (memcmp(patch + pos, terminator, width) == 0) return true;
    const size_t offset = be(patch + pos, (int)width);
    pos += width;
    if (size - pos < 2) return false;
    const size_t n = be(patch + pos, 2);
    pos += 2;
    size_t length;
    // A size of 0 marks a run: two bytes of length, then one fill byte. After the offset, 00 00 00
    // 10 FF writes 16 bytes of FF.
    if (n) {
      if (size - pos < n) return false;
      length = n;
    } else {
      if (size - pos < 3) return false;
      length = be(patch + pos, 2);
    }
    // Testing offset first keeps the subtraction from wrapping.
    if (offset > kIpsPatchMaxOutput || length > kIpsPatchMaxOutput - offset) return false;
    if (!output_extend(o, offset + length)) return false;
    if (n) {
      memcpy(o->data + offset, patch + pos, n);
      pos += n;
    } else {
      memset(o->data + offset, patch[pos + 2], length);
      pos += 3;
    }
    if (size - pos < width) return true;
  }
}

}  // namespace

int bps_read_number(const uint8_t *patch, size_t end, size_t *pos, uint64_t *value) {
  if (!patch || !pos || !value) return 0;
  // The low seven bits of a byte are a digit and the high bit ends the number. Each further byte
  // also adds its own weight, so 80 is 0, FF is 127 and 00 80 is 0 + 128 + 0 = 128.
  uint64_t v = 0, weight = 1;
  size_t at = *pos;
  for (int i = 0; i < 10; i++) {
    if (at >= end) return 0;
    const uint8_t b = patch[at++];
    // The weight is 2^63 here and v already contains it once, so any digit but 0 would overflow.
    if (i == 9 && b != 0x80) return 0;
    uint64_t add;
    if (__builtin_mul_overflow((uint64_t)(b & 0x7f), weight, &add) || __builtin_add_overflow(v, add, &v)) return 0;
    if (b & 0x80) {
      *pos = at;
      *value = v;
      return 1;
    }
    weight <<= 7;
    if (__builtin_add_overflow(v, weight, &v)) return 0;
  }
  return 0;
}

int ips_detect_format(const uint8_t *patch, size_t patch_size) {
  if (!patch || patch_size < 4) return 0;
  if (patch_size >= 5 && memcmp(patch, "PATCH", 5) == 0) return 1;
  if (patch_size >= 5 && memcmp(patch, "IPS32", 5) == 0) return 2;
  if (memcmp(patch, "BPS1", 4) == 0) return 3;
  return 0;
}

int rom_patch_apply(const uint8_t *rom, size_t rom_size, const uint8_t *patch, size_t patch_size, uint8_t **out,
                    size_t *out_size) {
  if (ips_detect_format(patch, patch_size) == 3) return bps_apply(rom, rom_size, patch, patch_size, out, out_size);
  return ips_apply(rom, rom_size, patch, patch_size, out, out_size);
}

int ips_apply(const uint8_t *rom, size_t rom_size, const uint8_t *patch, size_t patch_size, uint8_t **out,
              size_t *out_size) {
  clear_out(out, out_size);
  if (!out || !out_size || !patch || (!rom && rom_size) || patch_size < 5) return 0;
  const int format = ips_detect_format(patch, patch_size);
  if (format != 1 && format != 2) return 0;
  const bool ips32 = format == 2;
  if (patch_size < (ips32 ? 9u : 8u) || rom_size > kIpsPatchMaxOutput) return 0;

  Output o;
  o.capacity = rom_size ? rom_size : 4096;
  o.data = static_cast<uint8_t *>(malloc(o.capacity));
  if (!o.data) return 0;
  if (rom_size) memcpy(o.data, rom, rom_size);
  o.length = rom_size;
  if (!ips_records(patch, patch_size, ips32, &o)) {
    free(o.data);
    return 0;
  }
  *out = o.data;
  *out_size = o.length;
  return 1;
}

// BPS goes through the host's patcher, which checks every CRC and bound.
int bps_apply(const uint8_t *rom, size_t rom_size, const uint8_t *patch, size_t patch_size, uint8_t **out,
              size_t *out_size) {
  clear_out(out, out_size);
  if (!out || !out_size || !patch || (!rom && rom_size) || ips_detect_format(patch, patch_size) != 3) return 0;
  // An empty ROM may arrive as null; the patcher then gets the address of a real byte with size 0.
  const uint8_t none = 0;
  return snes_rom_patch_apply(rom ? rom : &none, rom_size, patch, patch_size, kIpsPatchMaxOutput, out, out_size) ==
         kRomPatchOk;
}
