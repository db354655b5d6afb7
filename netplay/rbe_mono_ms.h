// The monotonic millisecond clock of rollback netplay: the time base of the
// rollback driver and the admission scheduler. 32 bits, so it wraps about
// every 49.7 days; users compare times only by signed 32-bit differences.
#pragma once

#include <cstdint>

// Milliseconds of the platform's monotonic clock, truncated to 32 bits.
uint32_t rbe_mono_ms(void);

// Test seam: a clock set here replaces the monotonic one (null restores it).
typedef uint32_t (*RbeMonoClock)(void);
void rbe_mono_ms_test_set_clock(RbeMonoClock clock);
