// The machine the snapshot and block targets work on: the busy test ROM
// booted through the headless harness, registered with the game's
// extra-state callbacks (execution record and frame-driver block), and the
// four snapshot image forms saved and loaded through the runtime.
#pragma once

#include <cstdint>

#include "fuzz/fuzz_common.h"

namespace fuzz {

// Plain image; plain image in the guard envelope (the game has an identity);
// rollback image; netplay image (a rollback image with a blank output ring,
// guarded); a save slot as a peer sends it in the synced menu (the slot
// blob: "PNST", the guarded image's size, the image, a thumbnail).
enum SnapshotForm {
  kFormPlain = 0,
  kFormGuarded = 1,
  kFormRollback = 2,
  kFormNetplay = 3,
  kFormSlotBlob = 4,
  kFormCount = 5
};
const char *FormName(int form);

// Boots the busy ROM, registers the game and runs frames with changing pads
// (once; later calls do nothing). Aborts when the ROM cannot be booted.
void BootBusyMachine();
// Runs n frames with the pads of frame numbers first, first + 1, ...
void RunBusyFrames(int n, int first);

// Sets the game's identity for the form (guarded and netplay have one).
void UseForm(int form);
// An image of the form from the running machine (identity set for the form); empty on failure.
Bytes SaveForm(int form);
// Loads an image of the form; 1 when taken.
int LoadForm(int form, const uint8_t *data, size_t size);

}  // namespace fuzz
