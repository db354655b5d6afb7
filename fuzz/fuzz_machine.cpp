/*
 * Keeps one booted machine for the whole process and turns its state into snapshot images and
 * back. The registered game record reports whatever identity was last chosen, so saving and
 * loading each choose it for their form before they call the runtime. Booting has to come first,
 * since an image is taken from the machine as it stands.
 */
#include "fuzz/fuzz_machine.h"

#include "game/game_rtl.h"
#include "netplay/snes_netplay.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_snapshot.h"
#include "support/harness.h"

namespace fuzz {
namespace {

const char *const kIdentity = "quillfen-fuzz-busy";
const char *s_identity;
RtlGameInfo s_game;
bool s_booted;

// The two 12-bit pad words change at different rates, every 3 and every 5 frames, so their pairing
// repeats only after 120 frames. Frame 7 gives entry 2 (0x080) in the low bits and entry 1 (0x100)
// shifted up by 12, together 0x100080.
uint32_t Pad(int frame) {
  static const uint16_t kPads[] = {0x000, 0x100, 0x080, 0x001, 0x900, 0x040, 0x010, 0x208};
  return kPads[(frame / 3) % 8] | (uint32_t)kPads[(frame / 5) % 8] << 12;
}

}  // namespace

const char *FormName(int form) {
  static const char *const kNames[kFormCount] = {"plain", "guarded", "rollback", "netplay", "slot_blob"};
  return form >= 0 && form < kFormCount ? kNames[form] : "?";
}

void BootBusyMachine() {
  if (s_booted) return;
  s_game = harness::GameRecord();
  s_game.title = "busy";
  s_game.save_extra = kGameInfo.save_extra;
  s_game.load_extra = kGameInfo.load_extra;
  s_game.after_load = kGameInfo.after_load;
  s_game.snapshot_identity = [] { return s_identity; };
  FUZZ_CHECK(harness::Boot(ReadFile(TestRomPath("busy"))), "the busy ROM does not boot");
  RtlRegisterGame(&s_game);
  RunBusyFrames(40, 0);
  s_booted = true;
}

void RunBusyFrames(int n, int first) {
  for (int i = 0; i < n; i++) harness::RunFrames(1, Pad(first + i));
}

void UseForm(int form) {
  s_identity = form == kFormGuarded || form == kFormNetplay || form == kFormSlotBlob ? kIdentity : nullptr;
}

Bytes SaveForm(int form) {
  UseForm(form);
  Bytes b;
  if (form == kFormPlain || form == kFormGuarded || form == kFormSlotBlob) {
    // The null call only asks for the size; if the second call then reports a different count, the
    // result is left empty.
    b.resize(RtlSaveSnapshotToMemory(nullptr, 0));
    if (b.empty() || RtlSaveSnapshotToMemory(b.data(), b.size()) != b.size()) b.clear();
    if (form == kFormSlotBlob && !b.empty()) {
      const uint32_t n = (uint32_t)b.size();
      // The size goes in low byte first: 0x12345 becomes 45 23 01 00.
      Bytes blob = {'P', 'N', 'S', 'T', (uint8_t)n, (uint8_t)(n >> 8), (uint8_t)(n >> 16), (uint8_t)(n >> 24)};
      blob.insert(blob.end(), b.begin(), b.end());
      static const char kThumb[] = "STHB thumbnail";
      blob.insert(blob.end(), kThumb, kThumb + sizeof kThumb - 1);
      b.swap(blob);
    }
    return b;
  }
  // One scratch of the bound (about a megabyte), not a fresh one per save.
  static Bytes s_scratch;
  s_scratch.resize(RtlRollbackSnapshotBound());
  uint64_t n = form == kFormRollback ? RtlRollbackSaveToMemory(s_scratch.data(), s_scratch.size())
                                     : RtlNetplaySnapshotToMemory(s_scratch.data(), s_scratch.size());
  b.assign(s_scratch.begin(), s_scratch.begin() + (ptrdiff_t)n);
  return b;
}

int LoadForm(int form, const uint8_t *data, size_t size) {
  UseForm(form);
  if (form == kFormPlain || form == kFormGuarded) return RtlLoadSnapshotFromMemory(data, size);
  if (form == kFormSlotBlob) {
    const uint8_t *file, *thumb;
    size_t file_size, thumb_size;
    if (!np_slot_blob_split(data, size, &file, &file_size, &thumb, &thumb_size)) return 0;
    return RtlLoadSnapshotFromMemory(file, file_size);
  }
  // Rollback and netplay images share this loader; only the identity set above differs.
  return RtlRollbackLoadFromMemory(data, size);
}

}  // namespace fuzz
