/*
 * Settles one execution policy for the run and keeps two counters beside it. The first query
 * weighs the caller's default against the environment switches, logs the result and latches it;
 * registrations and fallbacks feed the log and the counts but do not alter the policy.
 * Optimizations registered after that first query are missing from its summary.
 */
#include "runtime/execution_mode.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

#include "host/env_switch.h"

// Ordered by the kExec values, because ParseMode returns the index as the policy.
static const char *const kModeNames[5] = {"off", "on", "force", "verify", "auto"};
static EnvSwitch s_mode_switch{"QUILLFEN_EXECUTION_MODE"};
static EnvSwitch s_force_floor{"QUILLFEN_FORCE_FLOOR"};

static bool s_decided;
static int s_mode;
static const char *s_opt_names[32];
static uint32_t s_opt_count;
static uint32_t s_fallbacks;

const char *quillfen_execution_mode_name(int mode) { return mode >= 1 && mode <= 4 ? kModeNames[mode] : "off"; }
int quillfen_execution_optimized_allowed(int mode) { return mode != kExecOff; }
int quillfen_execution_publishes_floor(int mode) { return mode == kExecOff || mode == kExecVerify; }
int quillfen_execution_fallback_is_failure(int mode) { return mode == kExecForce; }

// -1 for a name that is not a policy.
static int ParseMode(const char *v) {
  for (int i = 0; i < 5; i++)
    if (strcasecmp(v, kModeNames[i]) == 0) return i;
  if (strcasecmp(v, "lle") == 0) return kExecOff;
  if (strcasecmp(v, "hle") == 0) return kExecOn;
  return -1;
}

int quillfen_execution_mode(int build_default) {
  if (s_decided) return s_mode;
  s_decided = true;
  int mode = build_default;
  const char *source = "build default";
  // Unset, empty or unknown text leaves the build default standing.
  if (const char *v = env_switch_text(&s_mode_switch); v && *v) {
    int m = ParseMode(v);
    if (m < 0) {
      fprintf(stderr, "[execution_mode] ignoring QUILLFEN_EXECUTION_MODE='%s' (expected off|on|force|verify|auto)\n",
              v);
    } else {
      mode = m;
      source = "QUILLFEN_EXECUTION_MODE";
    }
  }
  // Checked last, so this switch overrides a valid mode name too.
  if (env_switch_flag(&s_force_floor, false)) {
    mode = kExecOff;
    source = "QUILLFEN_FORCE_FLOOR";
  }
  s_mode = mode;
  fprintf(stderr,
          "[execution_mode] policy=%s (default %s, from %s) \u2014 optimized=%s publishes=%s registered=%u\n",
          quillfen_execution_mode_name(mode), quillfen_execution_mode_name(build_default), source,
          quillfen_execution_optimized_allowed(mode) ? "allowed" : "blocked",
          quillfen_execution_publishes_floor(mode) ? "floor" : "optimized", s_opt_count);
  if (s_opt_count) {
    // The count can pass 32 while the name table cannot, hence the second bound.
    for (uint32_t i = 0; i < s_opt_count && i < 32; i++)
      fprintf(stderr, "[execution_mode]   optimization[%u]=%s\n", i, s_opt_names[i]);
  } else {
    fprintf(stderr,
            "[execution_mode] no optimized replacements are registered in this build \u2014 every policy runs the "
            "faithful floor.\n");
  }
  return s_mode;
}

void quillfen_execution_register_optimization(const char *name) {
  if (!name || !*name) return;
  // Only the pointer is kept, so the text must stay valid until the summary prints it.
  if (s_opt_count < 32) s_opt_names[s_opt_count] = name;
  s_opt_count++;
  fprintf(stderr, "[execution_mode] registered optimization: %s\n", name);
}

uint32_t quillfen_execution_optimization_count(void) { return s_opt_count; }

uint32_t quillfen_execution_note_fallback(const char *name) {
  uint32_t n = ++s_fallbacks;
  // Logs totals 1 to 8, then 256, 512 and so on, so a frequent fallback does not flood stderr.
  if (n <= 8 || n % 256 == 0)
    fprintf(stderr, "[execution_mode] FALLBACK to floor: %s (total %u)\n", name ? name : "(unnamed)", n);
  return n;
}

uint32_t quillfen_execution_fallback_count(void) { return s_fallbacks; }
