// IPS and BPS patches. Input: a flags byte (bits 0-1 choose the size limit:
// 64 KiB, 4 KiB, the source's size or the variants' 16 MiB), then the
// source ROM and the patch split on the marker "--patch--" (without it the
// whole rest is the patch over an empty source).
//   - the status is one of the table's;
//   - a failed application leaves both out cells clear;
//   - an image is never larger than the limit, and applying the same patch
//     again gives the same image;
//   - a BPS image has the target size and CRC-32 its footer declares.
// Reads outside the patch or the source, and leaks, are the sanitizers'.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "host/crc32.h"
#include "host/rom_patch.h"

namespace {

uint32_t Le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

struct Result {
  int status;
  fuzz::Bytes image;
};

Result Apply(const fuzz::Bytes &source, const fuzz::Bytes &patch, size_t limit) {
  // Exact copies, so that a read past either end is caught.
  std::vector<uint8_t> src(source), pat(patch);
  uint8_t *out = reinterpret_cast<uint8_t *>(&src);
  size_t out_size = 1;
  Result r;
  r.status = snes_rom_patch_apply(src.empty() ? reinterpret_cast<const uint8_t *>("") : src.data(), src.size(),
                                  pat.empty() ? reinterpret_cast<const uint8_t *>("") : pat.data(), pat.size(), limit,
                                  &out, &out_size);
  FUZZ_CHECK(r.status >= 0 && r.status <= 5, "status %d is not in the table", r.status);
  if (r.status != kRomPatchOk) {
    FUZZ_CHECK(!out && out_size == 0, "status %d left the out cells set", r.status);
    return r;
  }
  FUZZ_CHECK(out != nullptr, "no image with status 0");
  r.image.assign(out, out + out_size);
  free(out);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  fuzz::Bytes source, patch;
  bool split = false;
  fuzz::SplitOn(data + 1, size - 1, "--patch--", &source, &patch, &split);
  if (!split) {
    patch = source;
    source.clear();
  }
  const size_t limits[] = {64u << 10, 4096, source.size(), 16u << 20};
  const size_t limit = limits[data[0] & 3];

  Result first = Apply(source, patch, limit);
  if (first.status != kRomPatchOk) return 0;
  FUZZ_CHECK(first.image.size() <= limit, "image of %zu bytes over the limit %zu", first.image.size(), limit);
  Result again = Apply(source, patch, limit);
  FUZZ_CHECK(again.status == kRomPatchOk && again.image == first.image, "a second application differs: %s",
             fuzz::FirstDiff(first.image, again.image).c_str());
  if (snes_rom_patch_detect(patch.data(), patch.size()) == 2) {
    const uint8_t *footer = patch.data() + patch.size() - 12;
    FUZZ_CHECK(crc32_compute(first.image.data(), first.image.size()) == Le32(footer + 4),
               "BPS image does not have its declared CRC-32");
  }
  return 0;
}
