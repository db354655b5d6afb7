// The launcher's IPS, IPS32 and BPS patches. Input: a flags byte (bit 0:
// call the format's own function instead of rom_patch_apply), then the
// source ROM and the patch split on the marker "--patch--" (without it the
// whole rest is the patch over an empty source).
//   - a failed application leaves both out cells clear (and, under the
//     sanitizers, no block allocated);
//   - an image is never larger than the cap, an IPS image never shorter
//     than its source, and applying the same patch again gives the same
//     image;
//   - a BPS image has the target size and CRC-32 its footer and header
//     declare;
//   - every variable-length number read stays inside its area and takes at
//     most 10 bytes.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "host/crc32.h"
#include "launcher/ips_patch.h"

namespace {

uint32_t Le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

struct Result {
  int ok;
  fuzz::Bytes image;
};

Result Apply(const fuzz::Bytes &source, const fuzz::Bytes &patch, bool direct) {
  // Exact copies, so that a read past either end is caught.
  std::vector<uint8_t> src(source), pat(patch);
  uint8_t *out = reinterpret_cast<uint8_t *>(&src);
  size_t out_size = 1;
  const uint8_t *s = src.empty() ? nullptr : src.data();
  const uint8_t *p = pat.empty() ? reinterpret_cast<const uint8_t *>("") : pat.data();
  const int format = ips_detect_format(p, pat.size());
  Result r;
  if (!direct)
    r.ok = rom_patch_apply(s, src.size(), p, pat.size(), &out, &out_size);
  else if (format == 3)
    r.ok = bps_apply(s, src.size(), p, pat.size(), &out, &out_size);
  else
    r.ok = ips_apply(s, src.size(), p, pat.size(), &out, &out_size);
  FUZZ_CHECK(r.ok == 0 || r.ok == 1, "result %d is not 0 or 1", r.ok);
  if (!r.ok) {
    FUZZ_CHECK(!out && out_size == 0, "a failure left the out cells set");
    return r;
  }
  FUZZ_CHECK(format != 0, "a patch of no known format was applied");
  FUZZ_CHECK(out != nullptr, "no image on success");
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
  const bool direct = data[0] & 1;

  // The numbers of a BPS header, read as the applier reads them.
  if (patch.size() > 4) {
    std::vector<uint8_t> exact(patch);
    size_t pos = 4;
    uint64_t value;
    for (int i = 0; i < 3; i++) {
      const size_t before = pos;
      if (!bps_read_number(exact.data(), exact.size(), &pos, &value)) {
        FUZZ_CHECK(pos == before, "a failed number moved the position");
        break;
      }
      FUZZ_CHECK(pos > before && pos - before <= 10 && pos <= exact.size(), "a number took %zu bytes", pos - before);
    }
  }

  Result first = Apply(source, patch, direct);
  if (!first.ok) return 0;
  FUZZ_CHECK(first.image.size() <= kIpsPatchMaxOutput, "image of %zu bytes over the cap", first.image.size());
  Result again = Apply(source, patch, !direct);
  FUZZ_CHECK(again.ok && again.image == first.image, "a second application differs: %s",
             fuzz::FirstDiff(first.image, again.image).c_str());
  if (ips_detect_format(patch.data(), patch.size()) == 3) {
    const uint8_t *footer = patch.data() + patch.size() - 12;
    FUZZ_CHECK(crc32_compute(first.image.data(), first.image.size()) == Le32(footer + 4),
               "BPS image does not have its declared CRC-32");
    size_t pos = 4;
    uint64_t source_size = 0, target_size = 0;
    FUZZ_CHECK(bps_read_number(patch.data(), patch.size() - 12, &pos, &source_size) &&
                   bps_read_number(patch.data(), patch.size() - 12, &pos, &target_size),
               "an applied BPS patch has no header");
    FUZZ_CHECK(source_size == source.size() && target_size == first.image.size(),
               "BPS sizes %llu/%llu do not match %zu/%zu", (unsigned long long)source_size,
               (unsigned long long)target_size, source.size(), first.image.size());
  } else {
    FUZZ_CHECK(first.image.size() >= source.size(), "an IPS image shorter than its source");
  }
  return 0;
}
