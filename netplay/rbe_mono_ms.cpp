/*
 * Returns the test clock's value when one is set, else the platform's monotonic milliseconds cut
 * to 32 bits, choosing anew on each call.
 */
#include "netplay/rbe_mono_ms.h"

#include <atomic>

#include "netplay/rnet_platform.h"

namespace {
std::atomic<RbeMonoClock> s_test_clock{nullptr};
}  // namespace

uint32_t rbe_mono_ms(void) {
  RbeMonoClock clock = s_test_clock.load(std::memory_order_acquire);
  if (clock) return clock();
  return (uint32_t)rnet_os_monotonic_ms();
}

void rbe_mono_ms_test_set_clock(RbeMonoClock clock) { s_test_clock.store(clock, std::memory_order_release); }
