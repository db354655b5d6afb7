/*
 * Swaps short byte runs in memory between an expected and a replacement form, comparing the target
 * first so that a surprise is counted in the record. A record's applied and suspended flags say
 * which form should be in place, and the single-patch calls and the registry-wide ones both work
 * from them. A record has to be initialised before anything else accepts it, and registered before
 * the registry-wide calls reach it. Suspend and resume share one depth counter, so they must be
 * paired.
 */
#include "host/guarded_patch.h"

#include <cstring>

// Indexed by status value, so the order must follow GuardedPatchStatus.
static const char *const kGuardedPatchStatusNames[] = {
    "ok", "already-applied", "not-applied", "expected-mismatch", "patch-mismatch", "invalid", "registry-full",
};

// Entries 0 to s_registry_count - 1 are distinct pointers to records the callers own.
static GuardedPatch *s_registry[kGuardedPatchRegistrySize];
static int s_registry_count;
static int s_suspend_depth;

// A record whose init failed has a null target and length 0, so it is refused here.
static bool Valid(const GuardedPatch *p) {
  return p && p->target && p->length >= 1 && p->length <= kGuardedPatchMaxLength;
}

static bool Holds(const GuardedPatch *p, const uint8_t *bytes) { return memcmp(p->target, bytes, p->length) == 0; }

static int Finish(GuardedPatch *p, int status) {
  p->last_status = status;
  return status;
}

// Writes the expected bytes back; 4 (counted) when the replacement was not there.
static int Restore(GuardedPatch *p) {
  int status = kGuardedPatchOk;
  if (!Holds(p, p->replacement)) {
    p->mismatch_count++;
    status = kGuardedPatchPatchMismatch;
  }
  memcpy(p->target, p->expected, p->length);
  return status;
}

int guarded_patch_init(GuardedPatch *p, const char *name, uint8_t *target, uint64_t length, const uint8_t *expected,
                       const uint8_t *replacement) {
  if (!p) return kGuardedPatchInvalid;
  // This also clears the applied flag, so a patch should be reverted before its record is
  // initialised again.
  memset(p, 0, sizeof(*p));
  p->name = name ? name : "guarded_patch";
  if (!target || !expected || !replacement || length < 1 || length > kGuardedPatchMaxLength)
    return Finish(p, kGuardedPatchInvalid);
  p->target = target;
  p->length = length;
  memcpy(p->expected, expected, length);
  memcpy(p->replacement, replacement, length);
  return Finish(p, kGuardedPatchOk);
}

int guarded_patch_apply(GuardedPatch *p) {
  if (!Valid(p)) return kGuardedPatchInvalid;
  // A suspended patch gets past this test: its expected bytes are back, so it can be written
  // again, and resume then skips it.
  if (p->applied && !p->suspended) return Finish(p, kGuardedPatchAlreadyApplied);
  if (!Holds(p, p->expected)) {
    p->mismatch_count++;
    return Finish(p, kGuardedPatchExpectedMismatch);
  }
  memcpy(p->target, p->replacement, p->length);
  p->applied = 1;
  p->suspended = 0;
  p->apply_count++;
  return Finish(p, kGuardedPatchOk);
}

int guarded_patch_revert(GuardedPatch *p) {
  if (!Valid(p)) return kGuardedPatchInvalid;
  // A suspended patch stays marked applied here, so the outermost resume still puts it back.
  if (!p->applied || p->suspended) return Finish(p, kGuardedPatchNotApplied);
  int status = Restore(p);
  p->applied = 0;
  return Finish(p, status);
}

int guarded_patch_verify(GuardedPatch *p) {
  if (!Valid(p)) return kGuardedPatchInvalid;
  bool live = p->applied && !p->suspended;
  if (Holds(p, live ? p->replacement : p->expected)) return Finish(p, kGuardedPatchOk);
  p->mismatch_count++;
  return Finish(p, live ? kGuardedPatchPatchMismatch : kGuardedPatchExpectedMismatch);
}

int guarded_patch_register(GuardedPatch *p) {
  if (!Valid(p)) return kGuardedPatchInvalid;
  for (int i = 0; i < s_registry_count; i++)
    if (s_registry[i] == p) return Finish(p, kGuardedPatchOk);
  if (s_registry_count == kGuardedPatchRegistrySize) return Finish(p, kGuardedPatchRegistryFull);
  s_registry[s_registry_count++] = p;
  return Finish(p, kGuardedPatchOk);
}

int guarded_patch_unregister(GuardedPatch *p) {
  for (int i = 0; i < s_registry_count; i++) {
    if (s_registry[i] != p) continue;
    // The last entry fills the gap, so indexes are not stable across a removal.
    s_registry[i] = s_registry[--s_registry_count];
    s_registry[s_registry_count] = nullptr;
    break;
  }
  return s_registry_count;
}

void guarded_patch_suspend_all(void) {
  // Only the step from depth 0 to 1 touches the targets; a nested call just raises the count.
  if (s_suspend_depth++ != 0) return;
  for (int i = 0; i < s_registry_count; i++) {
    GuardedPatch *p = s_registry[i];
    if (!Valid(p) || !p->applied || p->suspended) continue;
    p->last_status = Restore(p);
    p->suspended = 1;
  }
}

void guarded_patch_resume_all(void) {
  // An unpaired resume leaves the depth at 0. From depth 2 the first call only counts down to 1,
  // and the second restores the patches.
  if (s_suspend_depth == 0 || --s_suspend_depth != 0) return;
  for (int i = 0; i < s_registry_count; i++) {
    GuardedPatch *p = s_registry[i];
    if (!Valid(p) || !p->applied || !p->suspended) continue;
    if (Holds(p, p->expected)) {
      memcpy(p->target, p->replacement, p->length);
      p->suspended = 0;
      p->last_status = kGuardedPatchOk;
    } else {
      p->mismatch_count++;
      p->last_status = kGuardedPatchExpectedMismatch;
      p->applied = p->suspended = 0;
    }
  }
}

void guarded_patch_revert_all(void) {
  for (int i = 0; i < s_registry_count; i++) {
    GuardedPatch *p = s_registry[i];
    if (!Valid(p)) continue;
    // A suspended patch already had its expected bytes written back, so only its flags need
    // clearing.
    if (p->applied && !p->suspended) p->last_status = Restore(p);
    p->applied = p->suspended = 0;
  }
  s_suspend_depth = 0;
}

int guarded_patch_registered_count(void) { return s_registry_count; }

GuardedPatch *guarded_patch_registered_at(int index) {
  return index >= 0 && index < s_registry_count ? s_registry[index] : nullptr;
}

const char *guarded_patch_status_name(int status) {
  if (status < 0 || status >= (int)(sizeof(kGuardedPatchStatusNames) / sizeof(kGuardedPatchStatusNames[0])))
    return "unknown";
  return kGuardedPatchStatusNames[status];
}
