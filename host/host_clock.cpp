#include "host/host_clock.h"

#include <SDL2/SDL.h>

#include <cmath>
#include <ctime>

#include "host/host_video.h"

static const double kDefaultSimulationHz = 60.098811862;
static const int kValidFps[] = {0, 60, 90, 120, 144, 165, 240, 360};

void snes_host_clock_reset(SnesHostClock *clock, double now, double simulation_hz, double presentation_hz) {
  if (!std::isfinite(simulation_hz) || simulation_hz <= 0) simulation_hz = kDefaultSimulationHz;
  if (!std::isfinite(presentation_hz) || presentation_hz <= 0) presentation_hz = 60.0;
  clock->simulation_deadline = now;
  clock->presentation_deadline = now;
  clock->simulation_hz = simulation_hz;
  clock->presentation_hz = presentation_hz;
  clock->simulated_frames = 0;
  clock->presentations = 0;
  clock->missed_presentations = 0;
}

bool snes_host_clock_simulation_due(const SnesHostClock *clock, double now) {
  return now >= clock->simulation_deadline;
}

void snes_host_clock_simulation_done(SnesHostClock *clock, double now, double periods, int keep) {
  double target = clock->simulation_deadline + periods / clock->simulation_hz;
  if (keep || now <= target)
    clock->simulation_deadline = target;
  else
    clock->simulation_deadline = now + 1.0 / clock->simulation_hz;
  clock->simulated_frames++;
}

bool snes_host_clock_presentation_due(const SnesHostClock *clock, double now) {
  return now >= clock->presentation_deadline;
}

void snes_host_clock_presentation_done(SnesHostClock *clock, double now) {
  double period = 1.0 / clock->presentation_hz;
  double late = now - clock->presentation_deadline;
  uint64_t missed = (uint64_t)std::floor((late > 0 ? late : 0) / period);
  clock->presentation_deadline += (double)(missed + 1) * period;
  clock->presentations++;
  clock->missed_presentations += missed;
}

double snes_host_clock_alpha(const SnesHostClock *clock, double now) {
  double alpha = 1.0 - (clock->simulation_deadline - now) * clock->simulation_hz;
  if (!(alpha > 0)) return 0;
  return alpha < 1 ? alpha : 1;
}

double snes_host_clock_next_deadline(const SnesHostClock *clock) {
  if (std::isnan(clock->simulation_deadline)) return clock->presentation_deadline;
  return clock->simulation_deadline < clock->presentation_deadline ? clock->simulation_deadline
                                                                   : clock->presentation_deadline;
}

bool snes_host_valid_fps(int n) {
  for (int fps : kValidFps)
    if (fps == n) return true;
  return false;
}

double snes_host_presentation_hz(int setting, double measured) {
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

void WaitUntil(double deadline) {
  double start = ProfileStart();
  for (double now = MonotonicSeconds(); now < deadline; now = MonotonicSeconds()) {
    double remaining_ms = (deadline - now) * 1000.0;
    SDL_Delay(remaining_ms > 1.5 ? (Uint32)(remaining_ms - 0.5) : 0);
  }
  ProfileEnd(kStageWait, start);
}
