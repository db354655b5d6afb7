// Program modules and the execution policy.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/sha256.h"
#include "rt_fixture.h"
#include "runtime/execution_mode.h"
#include "runtime/program_module.h"

namespace {

// Counts the places in text where what starts. The search resumes one character after each hit, so
// overlapping matches count too: "aa" is found twice in "aaa".
int CountOf(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

int s_variant_runs;
uint32_t VariantBody(CpuState *) {
  s_variant_runs++;
  return 0;
}

// One entry at $00:C000 and an end marker. The same body fills all four variant slots, so the run
// count comes out the same whichever slot is picked. The length of 1 given to the module leaves
// the end marker out.
const DispatchEntry kVariantTable[] = {
    {0x00c000, {VariantBody, VariantBody, VariantBody, VariantBody}, 0},
    {DISPATCH_END_PC, {nullptr, nullptr, nullptr, nullptr}, 0},
};
const RamRoutineGuard kNoGuards[] = {{DISPATCH_END_PC, 0, 0}};

// The modules are static because the registry hands back the very addresses it was given, and
// nothing here takes them out again before the test returns.
TEST(ProgramModule, RegistrySelectionAndRomMatch) {
  std::vector<uint8_t> rom(0x8000, 0x42);
  static SnesProgramModule main_module{"main", nullptr, kVariantTable, 1, kNoGuards, 1, 0, {}};
  static SnesProgramModule twin{"main", nullptr, nullptr, 0, nullptr, 0, 0, {}};
  static SnesProgramModule sized{"sized", nullptr, nullptr, 0, nullptr, 0, 0x10000, {}};
  static SnesProgramModule no_id{nullptr, nullptr, nullptr, 0, nullptr, 0, 0, {}};
  // The digest comes from the test's own bytes and sized gets a copy, so the two modules differ in
  // the size they ask for: 0 in main_module admits any size, while 0x10000 in sized rules out this
  // 0x8000-byte image.
  sha256_compute(rom.data(), rom.size(), main_module.rom_sha256);
  memcpy(sized.rom_sha256, main_module.rom_sha256, 32);

  testing::internal::CaptureStderr();
  EXPECT_EQ(snes_program_module_register(&main_module), 1);
  EXPECT_EQ(snes_program_module_register(&twin), 0);
  EXPECT_EQ(snes_program_module_register(&no_id), 0);
  EXPECT_EQ(snes_program_module_register(&sized), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[program-module] duplicate module id 'main' -- two generated trees claim the same identity; "
                     "the second is ignored\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[program-module] refusing a module with no id\n"), std::string::npos) << err;
  EXPECT_EQ(snes_program_module_find("main"), &main_module) << "the first registration is kept";
  EXPECT_EQ(snes_program_module_find(nullptr), nullptr);
  EXPECT_EQ(snes_program_module_count(), 2u);
  EXPECT_EQ(snes_program_module_at(1), &sized);
  EXPECT_EQ(snes_program_module_at(2), nullptr);

  struct Case {
    const char *name;
    const SnesProgramModule *module;
    size_t size;
    bool match;
  };
  std::vector<uint8_t> other = rom;
  // One flipped bit at an unchanged size leaves the digest as the sole ground for refusal.
  other[100] ^= 1;
  const Case cases[] = {
      {"any size, right digest", &main_module, rom.size(), true},
      {"named size differs", &sized, rom.size(), false},
      {"size 0", &main_module, 0, false},
  };
  for (const Case &c : cases)
    EXPECT_EQ(snes_program_module_rom_matches(c.module, rom.data(), c.size), c.match) << c.name;
  EXPECT_FALSE(snes_program_module_rom_matches(&main_module, other.data(), other.size())) << "wrong digest";
  EXPECT_FALSE(snes_program_module_rom_matches(nullptr, rom.data(), rom.size()));

  s_variant_runs = 0;
  snes_program_module_select(&main_module);
  EXPECT_EQ(snes_program_module_active(), &main_module);
  cpu_dispatch_pc(&g_cpu, 0x00c000, 0x1ff);
  EXPECT_EQ(s_variant_runs, 1) << "the module's table is active";
  snes_program_module_select(nullptr);
  cpu_dispatch_pc(&g_cpu, 0x00c000, 0x1ff);
  EXPECT_EQ(s_variant_runs, 1) << "the built-in tables are back";
  EXPECT_STREQ(cpu_dispatch_entry_reason(0x00c000, 0), "missing_entry");
}

// The policy is decided once per process: each case runs in a child.
TEST(ExecutionMode, PolicyFromTheSwitches) {
  struct Case {
    const char *mode, *force;
    // Policies are numbers: 0 off, 1 on, 2 force, 3 verify, 4 auto, as the Flags table below names
    // them.
    int build_default, policy;
    const char *says;
  };
  // With "Verify" the policy is 3; a force value of "1" overrides that to 0, while "0" leaves it
  // at 3. An unknown word is reported and the build default stands, here 4.
  const Case cases[] = {
      {"Verify", nullptr, 1, 3, "policy=verify (default on, from QUILLFEN_EXECUTION_MODE)"},
      {"Verify", "1", 1, 0, "policy=off (default on, from QUILLFEN_FORCE_FLOOR)"},
      {"Verify", "0", 1, 3, "policy=verify"},
      {"hle", nullptr, 0, 1, "policy=on (default off, from QUILLFEN_EXECUTION_MODE)"},
      {"sideways", nullptr, 4, 4,
       "[execution_mode] ignoring QUILLFEN_EXECUTION_MODE='sideways' (expected off|on|force|verify|auto)\n"},
      {nullptr, nullptr, 2, 2, "policy=force (default force, from build default)"},
  };
  for (const Case &c : cases) {
    ChildResult r = RunInChild([&] {
      // Both variables are either set or removed, so values inherited from the surrounding
      // environment cannot decide a case.
      if (c.mode) setenv("QUILLFEN_EXECUTION_MODE", c.mode, 1);
      else unsetenv("QUILLFEN_EXECUTION_MODE");
      if (c.force) setenv("QUILLFEN_FORCE_FLOOR", c.force, 1);
      else unsetenv("QUILLFEN_FORCE_FLOOR");
      int first = quillfen_execution_mode(c.build_default);
      // Passes a different default, 0 after a nonzero one and 1 after 0; the first answer must
      // still come back.
      int again = quillfen_execution_mode(c.build_default == 0 ? 1 : 0);
      // _exit does not flush stdio, so buffered messages must be pushed out here for the parent to
      // find them in r.out.
      fflush(nullptr);
      _exit(first == c.policy && again == first ? 0 : 10 + first);
    });
    EXPECT_EQ(r.status, 0) << c.mode << ": " << r.out;
    EXPECT_NE(r.out.find(c.says), std::string::npos) << c.mode << ": " << r.out;
    EXPECT_NE(r.out.find("no optimized replacements are registered in this build"), std::string::npos);
  }
  struct Flags {
    int mode, allowed, floor, failure;
    const char *name;
  };
  // The last row takes a number outside 0 to 4: it gets the name "off" but the same three flags as
  // on and auto.
  for (Flags f : {Flags{0, 0, 1, 0, "off"}, Flags{1, 1, 0, 0, "on"}, Flags{2, 1, 0, 1, "force"},
                  Flags{3, 1, 1, 0, "verify"}, Flags{4, 1, 0, 0, "auto"}, Flags{7, 1, 0, 0, "off"}}) {
    EXPECT_EQ(quillfen_execution_optimized_allowed(f.mode), f.allowed) << f.mode;
    EXPECT_EQ(quillfen_execution_publishes_floor(f.mode), f.floor) << f.mode;
    EXPECT_EQ(quillfen_execution_fallback_is_failure(f.mode), f.failure) << f.mode;
    EXPECT_STREQ(quillfen_execution_mode_name(f.mode), f.name) << f.mode;
  }
}

TEST(ExecutionMode, OptimisationsAndFallbacksAreCountedAndThinned) {
  ChildResult r = RunInChild([] {
    // A separate static buffer per name keeps all 33 distinct and intact until the policy call
    // below prints the list.
    static char names[33][16];
    for (int i = 0; i < 33; i++) {
      snprintf(names[i], sizeof(names[i]), "opt%d", i);
      quillfen_execution_register_optimization(names[i]);
    }
    quillfen_execution_register_optimization("");
    unsetenv("QUILLFEN_EXECUTION_MODE");
    unsetenv("QUILLFEN_FORCE_FLOOR");
    quillfen_execution_mode(1);
    uint32_t n = 0;
    // Call 256 passes null, which is still counted and is reported as "(unnamed)".
    for (int i = 0; i < 256; i++) n = quillfen_execution_note_fallback(i == 255 ? nullptr : "slow path");
    printf("count=%u fallbacks=%u\n", quillfen_execution_optimization_count(), n);
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("count=33 fallbacks=256\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("registered=33\n"), std::string::npos);
  EXPECT_NE(r.out.find("[execution_mode]   optimization[31]=opt31\n"), std::string::npos);
  EXPECT_EQ(r.out.find("optimization[32]"), std::string::npos) << "a 33rd optimisation is counted, not listed";
  // Nine lines for 256 calls: totals 1 to 8 and then 256, which is why "(total 9)" must be absent.
  EXPECT_EQ(CountOf(r.out, "[execution_mode] FALLBACK to floor: "), 9);
  EXPECT_NE(r.out.find("[execution_mode] FALLBACK to floor: slow path (total 8)\n"), std::string::npos);
  EXPECT_EQ(r.out.find("(total 9)"), std::string::npos);
  EXPECT_NE(r.out.find("[execution_mode] FALLBACK to floor: (unnamed) (total 256)\n"), std::string::npos);
}

}  // namespace
