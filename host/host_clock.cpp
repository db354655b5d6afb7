/*
 * Paces emulated frames and shown pictures with two independent deadlines kept in seconds,
 * measures the rate of a growing count, and sleeps until a given time. The clock functions take
 * the current time as an argument and change only the record passed in, so they read no real clock
 * themselves. A reset has to come first, since it sets the rates the others use. After that the
 * "due" tests read a deadline and the "done" calls move it on.
 */
#include "host/host_clock.h"

#include <SDL2/SDL.h>

#include <cerrno>
#include <cmath>
#include <ctime>

#include "host/host_video.h"

static const double kDefaultSimulationHz = 60.098811862;
static const int kValidFps[] = {0, 60, 90, 120, 144, 165, 240, 360};

void snes_host_clock_reset(SnesHostClock *clock, double now, double simulation_hz, double presentation_hz) {
  // Later calls divide by both rates, so a zero, negative or non-finite value must never be
  // stored.
  if (!std::isfinite(simulation_hz) || simulation_hz <= 0) simulation_hz = kDefaultSimulationHz;
  if (!std::isfinite(presentation_hz) || presentation_hz <= 0) presentation_hz = 60.0;
  clock->simulation_deadline = now;
  clock->presentation_deadline = now;
  clock->simulation_hz = simulation_hz;
  clock->presentation_hz = presentation_hz;
  clock->simulated_frames = 0;
  clock->presentations = 0;
  clock->missed_presentations = 0;
  clock->stalls = 0;
}

bool snes_host_clock_simulation_due(const SnesHostClock *clock, double now) {
  return now >= clock->simulation_deadline;
}

// The target counts from the old deadline rather than from now, so small delays do not add up to
// drift. At 60 Hz with a deadline of 10.0 and one period, the target is about 10.017 and is kept
// until about 10.117; with keep 0, finishing at 10.2 sets about 10.217 instead.
int snes_host_clock_simulation_done(SnesHostClock *clock, double now, double periods, int keep) {
  double period = 1.0 / clock->simulation_hz;
  double target = clock->simulation_deadline + periods * period;
  clock->simulated_frames++;
  if (keep || now - target <= (double)kSnesHostCatchUpPeriods * period) {
    clock->simulation_deadline = target;
    return 0;
  }
  clock->simulation_deadline = now + period;
  clock->stalls++;
  return 1;
}

bool snes_host_clock_drop_picture(const SnesHostClock *clock, double now, uint32_t dropped_in_a_row) {
  return now >= clock->simulation_deadline && dropped_in_a_row < kSnesHostMaxDropsInARow;
}

bool snes_host_clock_presentation_due(const SnesHostClock *clock, double now) {
  return now >= clock->presentation_deadline;
}

void snes_host_clock_presentation_done(SnesHostClock *clock, double now) {
  double period = 1.0 / clock->presentation_hz;
  if (clock->presentations == 0) {
    // The first picture after a reset can take long (the renderer sets itself
    // up on it); the schedule starts once it is shown, so that time is
    // neither made up nor a stall.
    clock->simulation_deadline = now + 1.0 / clock->simulation_hz;
    clock->presentation_deadline = now + period;
    clock->presentations = 1;
    return;
  }
  double late = now - clock->presentation_deadline;
  // Whole periods skipped. At 100 Hz with a deadline of 5.000 and now 5.025, two are missed and
  // the deadline moves three periods to 5.030, still on the grid.
  uint64_t missed = (uint64_t)std::floor((late > 0 ? late : 0) / period);
  clock->presentation_deadline += (double)(missed + 1) * period;
  clock->presentations++;
  clock->missed_presentations += missed;
}

// The simulation deadline is the end of the current period: with a quarter period left the result
// is 0.75.
double snes_host_clock_alpha(const SnesHostClock *clock, double now) {
  double alpha = 1.0 - (clock->simulation_deadline - now) * clock->simulation_hz;
  // Written as a negation so that NaN also gives 0.
  if (!(alpha > 0)) return 0;
  return alpha < 1 ? alpha : 1;
}

double snes_host_clock_next_deadline(const SnesHostClock *clock) {
  if (std::isnan(clock->simulation_deadline)) return clock->presentation_deadline;
  return clock->simulation_deadline < clock->presentation_deadline ? clock->simulation_deadline
                                                                   : clock->presentation_deadline;
}

static const double kRateSpacing = 0.25, kRateMinSpan = 0.5, kRateGap = 0.25;

void snes_host_rate_reset(SnesHostRateMeter *meter) { *meter = SnesHostRateMeter{}; }

void snes_host_rate_add(SnesHostRateMeter *meter, double now, uint64_t count) {
  // Only the checkpoints are dropped; total keeps growing, because just differences between totals
  // matter.
  if (meter->kept && (now < meter->last_time || now - meter->last_time > kRateGap)) meter->kept = 0;
  meter->total += count;
  meter->last_time = now;
  uint32_t n = kSnesHostRateCheckpoints;
  if (meter->kept) {
    double first = meter->times[meter->oldest];
    // The oldest checkpoint's total already includes the count added at that moment, so only later
    // counts are divided by the span.
    if (now - first >= kRateMinSpan) meter->rate = (double)(meter->total - meter->counts[meter->oldest]) / (now - first);
    uint32_t newest = (meter->oldest + meter->kept - 1) % n;
    if (now - meter->times[newest] < kRateSpacing) return;
  } else {
    meter->oldest = 0;
  }
  // When the ring is full, the oldest entry gives up its slot: with oldest 0 and nine kept, oldest
  // becomes 1 and slot 0 is written next.
  if (meter->kept == n) {
    meter->oldest = (meter->oldest + 1) % n;
    meter->kept--;
  }
  uint32_t at = (meter->oldest + meter->kept) % n;
  meter->times[at] = now;
  meter->counts[at] = meter->total;
  meter->kept++;
}

double snes_host_rate(const SnesHostRateMeter *meter) { return meter->rate; }

bool snes_host_valid_fps(int n) {
  for (int fps : kValidFps)
    if (fps == n) return true;
  return false;
}

double snes_host_presentation_hz(int setting, double measured) {
  // 0 is in the valid list but selects the measured rate, so it is excluded here.
  if (setting != 0 && snes_host_valid_fps(setting)) return setting;
  if (!std::isfinite(measured) || measured < 1) return 60.0;
  return measured > 360 ? 360 : measured;
}

double MonotonicSeconds(void) {
  struct timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) == 0) return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
  return (double)SDL_GetPerformanceCounter() / (double)SDL_GetPerformanceFrequency();
}

double DisplayRefresh(void) {
  if (!g_host_video.window) return 60.0;
  SDL_DisplayMode mode;
  int display = SDL_GetWindowDisplayIndex(g_host_video.window);
  if (display < 0 || SDL_GetCurrentDisplayMode(display, &mode) != 0) return 60.0;
  return (double)(float)mode.refresh_rate;
}

static void s_sleep_until(double deadline) {
  double now = MonotonicSeconds();
  if (now >= deadline) return;
  struct timespec probe;
  // The absolute sleep fits only if MonotonicSeconds reads this same clock, which the probe
  // checks.
  if (clock_gettime(CLOCK_MONOTONIC, &probe) == 0) {
    double whole = std::floor(deadline);
    struct timespec at;
    at.tv_sec = (time_t)whole;
    at.tv_nsec = (long)((deadline - whole) * 1e9);
    // clock_nanosleep rejects a nanosecond field of a full second or more.
    if (at.tv_nsec > 999999999) at.tv_nsec = 999999999;
    // Wakes at or after the deadline; a signal ends the sleep early.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
    now = MonotonicSeconds();
  }
  // Covers the fallback clock and any remainder left by the sleep above.
  for (; now < deadline; now = MonotonicSeconds()) {
    double remaining_ms = (deadline - now) * 1000.0;
    // With 5 ms left this sleeps 4 ms; at 1.5 ms or less it polls with zero delays to avoid
    // oversleeping.
    SDL_Delay(remaining_ms > 1.5 ? (Uint32)(remaining_ms - 0.5) : 0);
  }
}

void WaitUntil(double deadline) {
  double start = ProfileStart();
  s_sleep_until(deadline);
  ProfileEnd(kStageWait, start);
}
