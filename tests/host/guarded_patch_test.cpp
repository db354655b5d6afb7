// Guarded byte patches: apply and revert only over the bytes they expect,
// counted surprises, the registry's suspension and its limits.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "host/guarded_patch.h"

namespace {

// Drives patches over small local buffers and checks the returned status, the bytes and the
// counters step by step. A table of named cases runs in one loop; cases that register a valid
// patch empty the registry through a guard, as it outlives a case and holds pointers to local
// patches. Applying and registering are separate steps, and suspending or resuming acts on the
// registered set.
const uint8_t kExpected[4] = {0xa9, 0x01, 0x8d, 0x00};
const uint8_t kReplacement[4] = {0xea, 0xea, 0xea, 0xea};

// A four-byte target holding the expected bytes and a patch over it.
struct Patched {
  uint8_t target[8] = {0x11, 0xa9, 0x01, 0x8d, 0x00, 0x22, 0x33, 0x44};
  GuardedPatch patch;
  // The patch points into target of this same object, so a Patched must stay where it was built: a
  // copy's patch would still write to the first one's bytes.
  Patched() { guarded_patch_init(&patch, "test", target + 1, 4, kExpected, kReplacement); }
  bool Holds(const uint8_t *bytes) const { return memcmp(target + 1, bytes, 4) == 0; }
  bool EdgesIntact() const { return target[0] == 0x11 && target[5] == 0x22; }
};

// Reverting comes first because it works through the registry and also ends a suspension; once
// unregistered, a patch would be out of its reach. Entry 0 exists as long as the count is above 0,
// since the last entry fills the gap.
void ClearRegistry() {
  guarded_patch_revert_all();
  while (guarded_patch_registered_count() > 0) guarded_patch_unregister(guarded_patch_registered_at(0));
}

// Empties the registry before the patches it points to go away.
struct RegistryGuard {
  ~RegistryGuard() { ClearRegistry(); }
};

TEST(GuardedPatch, Behaviours) {
  const struct {
    const char *name;
    std::function<void()> check;
  } kCases[] = {
      {"apply twice gives 0 then 1, revert twice 0 then 2",
       [] {
         Patched p;
         EXPECT_EQ(guarded_patch_apply(&p.patch), kGuardedPatchOk);
         EXPECT_TRUE(p.Holds(kReplacement));
         EXPECT_EQ(guarded_patch_apply(&p.patch), kGuardedPatchAlreadyApplied);
         EXPECT_EQ(p.patch.apply_count, 1u);
         EXPECT_EQ(guarded_patch_verify(&p.patch), kGuardedPatchOk);
         EXPECT_EQ(guarded_patch_revert(&p.patch), kGuardedPatchOk);
         EXPECT_TRUE(p.Holds(kExpected));
         EXPECT_EQ(guarded_patch_revert(&p.patch), kGuardedPatchNotApplied);
         EXPECT_EQ(p.patch.last_status, kGuardedPatchNotApplied);
         EXPECT_TRUE(p.EdgesIntact());
       }},
      {"applying over changed bytes gives 3, writes nothing and counts the mismatch",
       [] {
         Patched p;
         p.target[2] = 0x02;
         uint8_t before[8];
         memcpy(before, p.target, 8);
         EXPECT_EQ(guarded_patch_apply(&p.patch), kGuardedPatchExpectedMismatch);
         EXPECT_EQ(memcmp(before, p.target, 8), 0);
         EXPECT_EQ(p.patch.mismatch_count, 1u);
         EXPECT_EQ(p.patch.applied, 0);
         EXPECT_EQ(guarded_patch_verify(&p.patch), kGuardedPatchExpectedMismatch);
         EXPECT_EQ(p.patch.mismatch_count, 2u);
       }},
      {"reverting over changed bytes restores them and reports 4",
       [] {
         Patched p;
         guarded_patch_apply(&p.patch);
         // One replaced byte is altered. verify reports and counts it without repairing anything,
         // while revert counts it again and still writes the expected bytes back, hence the total
         // of 2.
         p.target[3] = 0x00;
         EXPECT_EQ(guarded_patch_verify(&p.patch), kGuardedPatchPatchMismatch);
         EXPECT_EQ(guarded_patch_revert(&p.patch), kGuardedPatchPatchMismatch);
         EXPECT_TRUE(p.Holds(kExpected));
         EXPECT_EQ(p.patch.mismatch_count, 2u);
       }},
      {"lengths 0 and 257 give 5",
       [] {
         uint8_t target[300] = {}, bytes[300] = {};
         GuardedPatch p;
         // 256 is the longest length accepted, as the later init shows. A failed init still leaves
         // the patch with a status and a name, so apply and register can refuse it.
         for (uint64_t length : {0ull, 257ull}) {
           EXPECT_EQ(guarded_patch_init(&p, nullptr, target, length, bytes, bytes), kGuardedPatchInvalid);
           EXPECT_EQ(p.last_status, kGuardedPatchInvalid);
           EXPECT_EQ(guarded_patch_apply(&p), kGuardedPatchInvalid);
           EXPECT_EQ(guarded_patch_register(&p), kGuardedPatchInvalid);
         }
         EXPECT_STREQ(p.name, "guarded_patch");
         EXPECT_EQ(guarded_patch_init(&p, "x", target, 256, bytes, bytes), kGuardedPatchOk);
         EXPECT_EQ(guarded_patch_init(&p, "x", nullptr, 4, bytes, bytes), kGuardedPatchInvalid);
         EXPECT_EQ(guarded_patch_apply(nullptr), kGuardedPatchInvalid);
       }},
      {"suspend, suspend, resume leaves the set suspended; the second resume re-applies",
       [] {
         Patched p;
         // Declared after p and so destroyed before it: the registry lets go of the pointer while
         // the patch still exists.
         RegistryGuard guard;
         guarded_patch_apply(&p.patch);
         ASSERT_EQ(guarded_patch_register(&p.patch), kGuardedPatchOk);
         guarded_patch_suspend_all();
         guarded_patch_suspend_all();
         guarded_patch_resume_all();
         EXPECT_TRUE(p.Holds(kExpected));
         EXPECT_EQ(p.patch.suspended, 1);
         // Being suspended counts as not applied, and this revert does not cancel the suspension:
         // the next resume still writes the replacement.
         EXPECT_EQ(guarded_patch_revert(&p.patch), kGuardedPatchNotApplied) << "suspended";
         guarded_patch_resume_all();
         EXPECT_TRUE(p.Holds(kReplacement));
         EXPECT_EQ(p.patch.suspended, 0);
         EXPECT_EQ(p.patch.applied, 1);
         guarded_patch_resume_all();  // at depth 0: nothing
         EXPECT_TRUE(p.Holds(kReplacement));
       }},
      {"a target changed while suspended is dropped on resume with 3",
       [] {
         Patched p;
         RegistryGuard guard;
         guarded_patch_apply(&p.patch);
         guarded_patch_register(&p.patch);
         guarded_patch_suspend_all();
         // Changes the first patched byte, 0xa9, while the expected bytes are back in place.
         // Resume compares before it writes, so the second byte keeps 0x01 instead of becoming
         // 0xea.
         p.target[1] = 0x5c;
         guarded_patch_resume_all();
         EXPECT_EQ(p.patch.last_status, kGuardedPatchExpectedMismatch);
         EXPECT_EQ(p.patch.applied, 0);
         EXPECT_EQ(p.patch.suspended, 0);
         EXPECT_EQ(p.target[1], 0x5c) << "nothing written";
         EXPECT_EQ(p.target[2], 0x01);
       }},
      {"revert all restores applied patches and ends the suspension",
       [] {
         Patched a, b;
         RegistryGuard guard;
         guarded_patch_apply(&a.patch);
         guarded_patch_apply(&b.patch);
         guarded_patch_register(&a.patch);
         guarded_patch_suspend_all();
         // b is applied but joins only after the suspension, so revert_all has to restore it as
         // well as deal with a, whose bytes suspending already put back.
         guarded_patch_register(&b.patch);
         guarded_patch_revert_all();
         EXPECT_TRUE(a.Holds(kExpected));
         EXPECT_TRUE(b.Holds(kExpected));
         EXPECT_EQ(a.patch.applied + a.patch.suspended + b.patch.applied, 0);
         EXPECT_EQ(guarded_patch_apply(&a.patch), kGuardedPatchOk);
         guarded_patch_suspend_all();
         EXPECT_TRUE(a.Holds(kExpected)) << "a new suspension starts at depth 0";
       }},
      {"the 65th registration gives 6 and registering one twice keeps one entry",
       [] {
         std::vector<Patched> many(kGuardedPatchRegistrySize + 1);
         RegistryGuard guard;
         for (int i = 0; i < kGuardedPatchRegistrySize; i++)
           ASSERT_EQ(guarded_patch_register(&many[i].patch), kGuardedPatchOk);
         // A patch already listed is recognised before the table is judged full, so this gives ok
         // although no slot is free.
         EXPECT_EQ(guarded_patch_register(&many[0].patch), kGuardedPatchOk);
         EXPECT_EQ(guarded_patch_registered_count(), kGuardedPatchRegistrySize);
         EXPECT_EQ(guarded_patch_register(&many.back().patch), kGuardedPatchRegistryFull);
         EXPECT_EQ(guarded_patch_registered_at(kGuardedPatchRegistrySize), nullptr);
         EXPECT_EQ(guarded_patch_unregister(&many[0].patch), kGuardedPatchRegistrySize - 1);
         EXPECT_EQ(guarded_patch_registered_at(0), &many[kGuardedPatchRegistrySize - 1].patch)
             << "the last entry moves into the gap";
         EXPECT_EQ(guarded_patch_register(&many.back().patch), kGuardedPatchOk);
       }},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    c.check();
    // Checked after every case, since an entry left behind would point to a patch that is gone and
    // would disturb the next case's counts.
    EXPECT_EQ(guarded_patch_registered_count(), 0);
  }
}

TEST(GuardedPatch, StatusNames) {
  const char *const kNames[] = {"ok",          "already-applied", "not-applied", "expected-mismatch",
                                "patch-mismatch", "invalid",      "registry-full", "unknown"};
  // The index is the status code, so the order of kNames matters. Code 7, one past the last named
  // status, and -1 both fall back to unknown.
  for (int code = 0; code < 8; code++) EXPECT_STREQ(guarded_patch_status_name(code), kNames[code]) << code;
  EXPECT_STREQ(guarded_patch_status_name(-1), "unknown");
}

}  // namespace
