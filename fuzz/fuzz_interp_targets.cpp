// The interpreted-target list file from outside (QUILLFEN_LLE_INTERP_TARGET_FILE):
// the input is the file. The list read is sorted, every address fits 24
// bits, and there are no more entries than pieces of at most 63 characters.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_common.h"
#include "runtime/interp_bridge_diag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *f = fmemopen(size ? (void *)data : (void *)"", size ? size : 1, "r");
  FUZZ_CHECK(f != nullptr, "fmemopen failed");
  int count = -1;
  uint32_t *list = interp_bridge_read_targets(f, &count);
  fclose(f);
  FUZZ_CHECK((list == nullptr) == (count == 0), "list %p with count %d", (void *)list, count);
  FUZZ_CHECK((size_t)count <= size, "%d entries from %zu bytes", count, size);
  for (int i = 0; i < count; i++) {
    FUZZ_CHECK(list[i] <= 0xffffff, "entry %d is $%X", i, list[i]);
    FUZZ_CHECK(i == 0 || list[i - 1] <= list[i], "not sorted at %d", i);
  }
  free(list);
  return 0;
}
