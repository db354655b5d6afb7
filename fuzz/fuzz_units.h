// The state blocks of the hardware units and of the runtime, each on its
// own, for the block target and the seed generator: how to save a unit's
// block, how to load one, and what a re-save of a taken block looks like.
#pragma once

#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_common.h"

namespace fuzz {

struct Unit {
  const char *name;
  // Its contract says a load that fails (refused or short) changes nothing;
  // the plain field transfers promise nothing for a short stream.
  bool atomic;
  // The block now.
  Bytes (*save)();
  // Loads from data; true when taken, with the bytes it read in *used.
  bool (*load)(const uint8_t *data, size_t size, size_t *used);
  // The bytes read, as the unit re-saves them (masked fields brought into
  // range, reserved bytes zero); null when only a fixed point is checked.
  void (*canon)(Bytes &block);
};

// The units; they work on the busy machine (BootBusyMachine first), and
// PrepareUnits once after the boot.
const Unit *Units(size_t *count);
void PrepareUnits();
// Puts the unit back to the block it had when PrepareUnits ran.
void ResetUnit(size_t index);
// An older-form block the unit also reads (empty when it has none).
Bytes OldFormSeed(size_t index);

}  // namespace fuzz
