/*
 * Measures on a monotonic clock, so changes to the system time do not disturb the figures; the
 * first mark settles the switch and takes the start time, so it shows nearly zero, and later marks
 * move the "since last" point forward.
 */
#include "launcher/launcher_boot_timing.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

static int s_state = -1;  // -1 undecided, 0 off, 1 on
static double s_start_ms, s_last_ms;

static bool s_now_ms(double *ms) {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
  *ms = (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
  return true;
}

static void s_decide() {
  const char *value = getenv("PSX_LAUNCHER_BOOT_TIMING");
  if (!value || !*value) value = getenv("ZEZ_BOOT_TIMING");
  s_state = value && *value && *value != '0' ? 1 : 0;
  // A clock that cannot be read here turns timing off for good.
  if (s_state && !s_now_ms(&s_start_ms)) s_state = 0;
  s_last_ms = s_start_ms;
}

void launcher_boot_timing_mark(const char *label) {
  if (s_state < 0) s_decide();
  double now = 0;
  if (!s_state || !s_now_ms(&now)) return;
  fprintf(stderr, "[boot-timing] +%7.1f ms  total %7.1f ms  %s\n", now - s_last_ms, now - s_start_ms,
          label && *label ? label : "?");
  fflush(stderr);
  s_last_ms = now;
}
