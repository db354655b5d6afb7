// Pacing clock: when the next emulated frame is due (simulation deadline) and
// when the next picture is due (presentation deadline), on the monotonic
// clock in seconds. Plain functions over a caller-owned record; main thread.
#pragma once

#include <cstdint>

struct SnesHostClock {
  double simulation_deadline;
  double presentation_deadline;
  double simulation_hz;
  double presentation_hz;
  uint64_t simulated_frames;
  uint64_t presentations;
  uint64_t missed_presentations;
};

// Both deadlines at now, counters 0. A rate that is not finite or not above 0
// becomes 60.098811862 (simulation) or 60.0 (presentation).
void snes_host_clock_reset(SnesHostClock *clock, double now, double simulation_hz, double presentation_hz);
// now is at or past the simulation deadline.
bool snes_host_clock_simulation_due(const SnesHostClock *clock, double now);
// Advances the simulation deadline by periods / simulation rate. With keep the
// deadline stays on its schedule even in the past; without it a late frame
// (now past the target) moves the deadline to now + one period.
void snes_host_clock_simulation_done(SnesHostClock *clock, double now, double periods, int keep);
bool snes_host_clock_presentation_due(const SnesHostClock *clock, double now);
// Moves the presentation deadline past now on its grid, counting missed periods.
void snes_host_clock_presentation_done(SnesHostClock *clock, double now);
// How far the current simulation period has run, 0..1.
double snes_host_clock_alpha(const SnesHostClock *clock, double now);
// The earlier deadline (the presentation one when the simulation one is NaN).
double snes_host_clock_next_deadline(const SnesHostClock *clock);

// One of 0, 60, 90, 120, 144, 165, 240, 360.
bool snes_host_valid_fps(int n);
// The setting when it is a fixed rate; else the measured rate capped at 360,
// or 60 when that is not finite or below 1.
double snes_host_presentation_hz(int setting, double measured);

// CLOCK_MONOTONIC in seconds (SDL's performance counter when it fails).
double MonotonicSeconds(void);
// Refresh rate of the window's display mode; 60.0 without a window or mode.
double DisplayRefresh(void);
// Returns once MonotonicSeconds reaches deadline: coarse sleeps until half a
// millisecond before it, then yields. Timed as the deadline-wait stage.
void WaitUntil(double deadline);
