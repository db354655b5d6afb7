// The game mods' save blocks from outside: the input is the extra state that
// follows the hardware state in a plain snapshot of the busy machine, which
// is registered with the game's blocks. A refused extra state leaves the
// machine and every mod as they were; an accepted one re-saves to an image
// that loads back and re-saves to the same bytes.
#include <cstdint>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_machine.h"
#include "runtime/common_rtl_snapshot.h"

namespace {

fuzz::Bytes s_start;  // plain image at start-up
size_t s_head;        // its header and hardware state

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_mod_blocks");
  fuzz::BootBusyMachine();
  s_start = fuzz::SaveForm(fuzz::kFormPlain);
  s_head = (size_t)RtlSnapshotGuestSize(nullptr);
  FUZZ_CHECK(!s_start.empty() && s_head > 8 && s_head < s_start.size(), "no start-up image");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FUZZ_CHECK(fuzz::LoadForm(fuzz::kFormPlain, s_start.data(), s_start.size()) == 1,
             "the start-up image no longer loads");
  fuzz::Bytes image(s_start.begin(), s_start.begin() + (ptrdiff_t)s_head);
  image.insert(image.end(), data, data + size);
  if (!fuzz::LoadForm(fuzz::kFormPlain, image.data(), image.size())) {
    const fuzz::Bytes after = fuzz::SaveForm(fuzz::kFormPlain);
    FUZZ_CHECK(after == s_start, "refused blocks changed the machine: %s", fuzz::FirstDiff(s_start, after).c_str());
    return 0;
  }
  const fuzz::Bytes first = fuzz::SaveForm(fuzz::kFormPlain);
  FUZZ_CHECK(!first.empty(), "no image after accepted blocks");
  FUZZ_CHECK(fuzz::LoadForm(fuzz::kFormPlain, first.data(), first.size()) == 1, "the re-saved image is refused");
  const fuzz::Bytes second = fuzz::SaveForm(fuzz::kFormPlain);
  FUZZ_CHECK(second == first, "the re-saved image re-saves differently: %s", fuzz::FirstDiff(first, second).c_str());
  return 0;
}
