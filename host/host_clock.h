// Pacing clock: when the next emulated frame is due (simulation deadline) and
// when the next picture is due (presentation deadline), on the monotonic
// clock in seconds. Plain functions over a caller-owned record; main thread.
#pragma once

#include <cstdint>

// Lost time up to this many frame periods is made up by running frames back
// to back; more is a stall, after which the schedule starts again from now.
// While catching up, at most kSnesHostMaxDropsInARow pictures in a row are
// dropped (never emulated frames).
enum { kSnesHostCatchUpPeriods = 6, kSnesHostMaxDropsInARow = 5 };

struct SnesHostClock {
  double simulation_deadline;
  double presentation_deadline;
  double simulation_hz;
  double presentation_hz;
  uint64_t simulated_frames;
  uint64_t presentations;
  uint64_t missed_presentations;
  uint64_t stalls;  // times the schedule started again from now
};

// Both deadlines at now, counters 0. A rate that is not finite or not above 0
// becomes 60.098811862 (simulation) or 60.0 (presentation).
void snes_host_clock_reset(SnesHostClock *clock, double now, double simulation_hz, double presentation_hz);
// now is at or past the simulation deadline.
bool snes_host_clock_simulation_due(const SnesHostClock *clock, double now);
// Advances the simulation deadline by periods / simulation rate on its
// schedule, also into the past, so a late frame's lost time is made up. When
// now is more than kSnesHostCatchUpPeriods periods past the new deadline (a
// stall) and keep is 0, the deadline moves to now + one period instead and
// the stall is counted; 1 then, else 0.
int snes_host_clock_simulation_done(SnesHostClock *clock, double now, double periods, int keep);
// After snes_host_clock_simulation_done: whether the frame's picture is
// dropped to catch up, which is when the next frame is already due and fewer
// than kSnesHostMaxDropsInARow pictures before it were dropped in a row.
bool snes_host_clock_drop_picture(const SnesHostClock *clock, double now, uint32_t dropped_in_a_row);
bool snes_host_clock_presentation_due(const SnesHostClock *clock, double now);
// Moves the presentation deadline past now on its grid, counting missed
// periods. The first presentation after a reset starts both schedules at now
// instead: the next frame and the next picture are due one period later.
// now is when the picture was shown.
void snes_host_clock_presentation_done(SnesHostClock *clock, double now);
// How far the current simulation period has run, 0..1.
double snes_host_clock_alpha(const SnesHostClock *clock, double now);
// The earlier deadline (the presentation one when the simulation one is NaN).
double snes_host_clock_next_deadline(const SnesHostClock *clock);

// The rate of a growing count over real time (samples made, samples played):
// checkpoints at least a quarter second apart, the rate measured from the
// oldest kept one (up to two seconds back) to the latest count. A gap of
// more than a quarter second between counts (a pause, a stall) starts the
// checkpoints again; the last rate stays until a new one is measured.
enum { kSnesHostRateCheckpoints = 9 };

struct SnesHostRateMeter {
  double times[kSnesHostRateCheckpoints];
  uint64_t counts[kSnesHostRateCheckpoints];
  uint32_t kept;    // checkpoints held
  uint32_t oldest;  // index of the oldest
  uint64_t total;
  double last_time;
  double rate;  // per second; 0 before the first measurement
};

void snes_host_rate_reset(SnesHostRateMeter *meter);
// Adds count at time now (seconds); a time before the last one restarts.
void snes_host_rate_add(SnesHostRateMeter *meter, double now, uint64_t count);
// The measured rate per second, 0 until the checkpoints span half a second.
double snes_host_rate(const SnesHostRateMeter *meter);

// One of 0, 60, 90, 120, 144, 165, 240, 360.
bool snes_host_valid_fps(int n);
// The setting when it is a fixed rate; else the measured rate capped at 360,
// or 60 when that is not finite or below 1.
double snes_host_presentation_hz(int setting, double measured);

// CLOCK_MONOTONIC in seconds (SDL's performance counter when it fails).
double MonotonicSeconds(void);
// Refresh rate of the window's display mode; 60.0 without a window or mode.
double DisplayRefresh(void);
// Returns once MonotonicSeconds reaches deadline, in one sleep on the
// monotonic clock (coarse sleeps and a short spin where that clock is not
// the one MonotonicSeconds reads). Timed as the deadline-wait stage.
void WaitUntil(double deadline);
