// The emoji scanner over outside chat text. The input is the text. Checks:
//   - every run lies inside the text, is not empty, and starts at or after
//     the offset asked for;
//   - walking the runs from the start, each begins at or after the end of
//     the one before (no overlap) and the walk always moves forward;
//   - asking from inside a run's bytes never finds a run that starts before
//     that offset.
#include <cstdint>
#include <cstddef>

#include "fuzz/fuzz_common.h"
#include "launcher/recomp_emoji.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *text = reinterpret_cast<const char *>(data);
  size_t at = 0, start = 0, len = 0, prev_end = 0, runs = 0;
  while (recomp_emoji_scan(text, size, at, &start, &len)) {
    FUZZ_CHECK(start >= at && start >= prev_end, "run at %zu before %zu", start, at);
    FUZZ_CHECK(len > 0 && start + len <= size, "run %zu+%zu outside %zu bytes", start, len, size);
    for (size_t inner = start + 1; inner < start + len; inner++) {
      size_t s2 = 0, l2 = 0;
      if (recomp_emoji_scan(text, size, inner, &s2, &l2))
        FUZZ_CHECK(s2 >= inner && s2 + l2 <= size, "from %zu found %zu+%zu", inner, s2, l2);
    }
    prev_end = start + len;
    FUZZ_CHECK(prev_end > at, "no progress at %zu", at);
    at = prev_end;
    FUZZ_CHECK(++runs <= size, "more runs than bytes");
  }
  return 0;
}
