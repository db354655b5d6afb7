// Snapshot images from outside. The first byte picks the form (plain,
// guarded, rollback, netplay; see fuzz_machine.h), the rest is the image,
// loaded into a machine that runs the busy test ROM. A refused image leaves a
// re-save of that form as it was; an accepted one re-saves to an image that
// loads back and re-saves to the same bytes, and three frames run after it.
// Between inputs the machine goes back to the rollback image and output ring
// taken at start-up.
#include <cstdint>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_machine.h"
#include "runtime/common_rtl.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/snes.h"

namespace {

fuzz::Bytes s_start;                    // rollback image at start-up
uint8_t s_start_ring[kDspRingBlockSize];  // and the output ring then

void Reset() {
  FUZZ_CHECK(fuzz::LoadForm(fuzz::kFormRollback, s_start.data(), s_start.size()) == 1,
             "the start-up image no longer loads");
  FUZZ_CHECK(dsp_output_ring_restore(g_snes->apu->dsp, s_start_ring), "the start-up ring is refused");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_snapshot");
  fuzz::BootBusyMachine();
  s_start = fuzz::SaveForm(fuzz::kFormRollback);
  FUZZ_CHECK(!s_start.empty(), "no start-up image");
  dsp_output_ring_save(g_snes->apu->dsp, s_start_ring);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  Reset();
  const int form = data[0] % fuzz::kFormCount;
  const char *name = fuzz::FormName(form);
  const fuzz::Bytes before = fuzz::SaveForm(form);
  FUZZ_CHECK(!before.empty(), "no %s image of the running machine", name);

  if (!fuzz::LoadForm(form, data + 1, size - 1)) {
    fuzz::Bytes after = fuzz::SaveForm(form);
    FUZZ_CHECK(after == before, "a refused %s image changed the machine: %s", name,
               fuzz::FirstDiff(before, after).c_str());
    return 0;
  }
  const fuzz::Bytes first = fuzz::SaveForm(form);
  FUZZ_CHECK(!first.empty(), "no %s image after an accepted load", name);
  FUZZ_CHECK(fuzz::LoadForm(form, first.data(), first.size()) == 1, "the re-saved %s image is refused", name);
  const fuzz::Bytes second = fuzz::SaveForm(form);
  FUZZ_CHECK(second == first, "the re-saved %s image re-saves differently: %s", name,
             fuzz::FirstDiff(first, second).c_str());
  fuzz::RunBusyFrames(3, 0);
  return 0;
}
