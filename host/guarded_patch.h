// Guarded byte patches: a patch knows the bytes it expects at its target and
// the bytes it writes; it applies only over the expected bytes, reverts only
// what it wrote, and counts every surprise. A registry of up to 64 patches
// can take the whole set out for a while (nested) and put it back, or revert
// it for good. Nothing is printed; not thread-safe (one thread).
#pragma once

#include <cstdint>

enum {
  kGuardedPatchMaxLength = 256,
  kGuardedPatchRegistrySize = 64,
};

// Results; also kept as the record's last status.
enum GuardedPatchStatus {
  kGuardedPatchOk = 0,
  kGuardedPatchAlreadyApplied = 1,
  kGuardedPatchNotApplied = 2,        // revert of a patch not applied, or suspended
  kGuardedPatchExpectedMismatch = 3,  // the target did not hold the expected bytes
  kGuardedPatchPatchMismatch = 4,     // the target did not hold the replacement
  kGuardedPatchInvalid = 5,           // null record or target, length outside 1..256
  kGuardedPatchRegistryFull = 6,
};

// Owned by the caller; stays in place while registered.
struct GuardedPatch {
  const char *name;  // "guarded_patch" when none is given
  uint8_t *target;
  uint64_t length;  // 1..256
  uint8_t expected[kGuardedPatchMaxLength];
  uint8_t replacement[kGuardedPatchMaxLength];
  int32_t applied;
  int32_t suspended;  // applied, but the expected bytes are back for now
  uint32_t apply_count;
  uint32_t mismatch_count;
  int32_t last_status;
};

// Clears the record, then fills it; 5 (kept as last status) unless target and
// both byte strings are given and length is 1..256.
int guarded_patch_init(GuardedPatch *p, const char *name, uint8_t *target, uint64_t length, const uint8_t *expected,
                       const uint8_t *replacement);
// Writes the replacement over the expected bytes: 0, 1 when already applied,
// 3 (nothing written) when the target holds something else.
int guarded_patch_apply(GuardedPatch *p);
// Writes the expected bytes back: 0, 4 when the target no longer held the
// replacement (restored all the same), 2 when not applied or suspended.
int guarded_patch_revert(GuardedPatch *p);
// Compares without writing: 0, or 4 (applied) / 3 (not applied) on a mismatch.
int guarded_patch_verify(GuardedPatch *p);

// 0 when added or already there, 5 for an invalid record, 6 when full.
int guarded_patch_register(GuardedPatch *p);
// Removes it without reverting; the number still registered.
int guarded_patch_unregister(GuardedPatch *p);
// Takes every registered applied patch out; nests.
void guarded_patch_suspend_all(void);
// Ends one suspension; the outermost puts the patches back where their
// targets still hold the expected bytes and drops the others (status 3).
void guarded_patch_resume_all(void);
// Reverts every registered patch for good and ends any suspension.
void guarded_patch_revert_all(void);
int guarded_patch_registered_count(void);
// Null when index is outside the registry.
GuardedPatch *guarded_patch_registered_at(int index);

// "ok", "already-applied", ... ; "unknown" for any other code.
const char *guarded_patch_status_name(int status);
