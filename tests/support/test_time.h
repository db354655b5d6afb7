// How long a test may wait for something another process, a socket, a
// window or a file does. Every wait is a time of a quiet machine scaled by
// one factor: the build's own slowdown (the sanitizers), valgrind's when it
// runs the test, and QUILLFEN_TEST_TIME_SCALE (a positive number, for slow
// or busy machines), multiplied. A test waits for the event it needs
// within such a time; it never sleeps a fixed time in its stead.
#pragma once

#include <chrono>
#include <functional>

namespace testtime {

// The factor every wait is scaled by (at least the build's own).
double Scale();

// A wait of base_seconds on a quiet machine, scaled.
double Seconds(double base_seconds);
int Milliseconds(int base_ms);

// The point in time a scaled wait of base_seconds ends.
class Deadline {
 public:
  explicit Deadline(double base_seconds);
  bool Passed() const { return std::chrono::steady_clock::now() >= end_; }
  // Seconds left (0 once passed).
  double Left() const;

 private:
  std::chrono::steady_clock::time_point end_;
};

// Asks done() every poll until it holds (true) or a scaled wait of
// base_seconds has passed (false); done() is asked after every sleep, so an
// event that came while the last sleep overran the deadline still counts.
bool WaitUntil(const std::function<bool()> &done, double base_seconds,
               std::chrono::milliseconds poll = std::chrono::milliseconds(10));

// The factor QUILLFEN_TEST_TIME_SCALE and valgrind add (the build's own
// slowdown left out); for the parsing tests.
double EnvironmentScale(const char *scale_text, const char *ld_preload);

}  // namespace testtime
