// One unit's state block from outside: the first byte picks the unit (see
// fuzz_units.h), the rest is its block. A load that fails leaves a unit whose
// contract says so as it was; a load that succeeds re-saves to the bytes it
// read, with the unit's masked fields in range and reserved bytes zero (a
// fixed point for the blocks without a written-out form). The unit goes back
// to its start-up block before every input.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_machine.h"
#include "fuzz/fuzz_units.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_blocks");
  fuzz::BootBusyMachine();
  fuzz::PrepareUnits();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  size_t count = 0;
  const fuzz::Unit *units = fuzz::Units(&count);
  const size_t index = data[0] % count;
  const fuzz::Unit &unit = units[index];
  fuzz::ResetUnit(index);

  const fuzz::Bytes before = unit.save();
  size_t used = 0;
  const bool taken = unit.load(data + 1, size - 1, &used);
  const fuzz::Bytes after = unit.save();
  if (!taken) {
    FUZZ_CHECK(!unit.atomic || after == before, "a failed %s load changed the unit: %s", unit.name,
               fuzz::FirstDiff(before, after).c_str());
    return 0;
  }
  if (unit.canon) {
    // What the loader read: the input cut to what it used (zero-padded for
    // the fixed-size blocks the input was short of).
    fuzz::Bytes want(used, 0);
    memcpy(want.data(), data + 1, size - 1 < used ? size - 1 : used);
    unit.canon(want);
    FUZZ_CHECK(after == want, "a taken %s block re-saves differently from what was read: %s", unit.name,
               fuzz::FirstDiff(want, after).c_str());
  }
  size_t again_used = 0;
  FUZZ_CHECK(unit.load(after.data(), after.size(), &again_used) && again_used == after.size(),
             "the re-saved %s block is refused", unit.name);
  const fuzz::Bytes again = unit.save();
  FUZZ_CHECK(again == after, "the re-saved %s block re-saves differently: %s", unit.name,
             fuzz::FirstDiff(after, again).c_str());
  return 0;
}
