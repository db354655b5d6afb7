#include "support/test_time.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

// How much slower this build runs than an optimised one; set by the build
// for this file alone (the sanitizer builds are several times slower).
#ifndef QUILLFEN_TEST_BUILD_SLOWDOWN
#define QUILLFEN_TEST_BUILD_SLOWDOWN 1
#endif

namespace testtime {

namespace {

// Valgrind runs a program many times slower; it preloads its own library.
constexpr double kValgrindSlowdown = 20;

}  // namespace

double EnvironmentScale(const char *scale_text, const char *ld_preload) {
  double scale = 1;
  if (scale_text && *scale_text) {
    // Digits with at most one point, as the CTest limits read it; a factor
    // that would shorten waits to nothing, or is no such number, is ignored
    // rather than trusted.
    bool plain = strspn(scale_text, "0123456789.") == strlen(scale_text) && strchr(scale_text, '.') == strrchr(scale_text, '.');
    double v = plain ? strtod(scale_text, nullptr) : 0;
    if (v > 0)
      scale *= v;
    else
      fprintf(stderr, "[test_time] QUILLFEN_TEST_TIME_SCALE=%s is no positive number; ignored\n", scale_text);
  }
  if (ld_preload && strstr(ld_preload, "vgpreload")) scale *= kValgrindSlowdown;
  return scale;
}

double Scale() {
  static const double scale =
      QUILLFEN_TEST_BUILD_SLOWDOWN * EnvironmentScale(getenv("QUILLFEN_TEST_TIME_SCALE"), getenv("LD_PRELOAD"));
  return scale;
}

double Seconds(double base_seconds) { return base_seconds * Scale(); }

int Milliseconds(int base_ms) { return (int)std::lround(base_ms * Scale()); }

Deadline::Deadline(double base_seconds)
    : end_(std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(Seconds(base_seconds)))) {}

double Deadline::Left() const {
  const double left = std::chrono::duration<double>(end_ - std::chrono::steady_clock::now()).count();
  return left > 0 ? left : 0;
}

bool WaitUntil(const std::function<bool()> &done, double base_seconds, std::chrono::milliseconds poll) {
  const Deadline deadline(base_seconds);
  while (!done()) {
    if (deadline.Passed()) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

}  // namespace testtime
