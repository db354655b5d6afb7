// The tests' wait scaling (support/test_time): which settings lengthen the
// waits, and a wait that still sees an event that came while its last
// sleep overran the deadline.
#include <gtest/gtest.h>

#include <chrono>

#include "support/test_time.h"

namespace {

TEST(TestTime, TheScaleSettingAndValgrindLengthenWaitsAndNothingShortensThemToNothing) {
  struct Case {
    const char *what, *scale, *preload;
    double want;
  } cases[] = {
      {"nothing set", nullptr, nullptr, 1},
      {"empty", "", nullptr, 1},
      {"a whole factor", "3", nullptr, 3},
      {"a decimal factor", "2.5", nullptr, 2.5},
      {"a factor below one", ".5", nullptr, 0.5},
      {"zero is ignored", "0", nullptr, 1},
      {"a lone point is ignored", ".", nullptr, 1},
      {"a negative factor is ignored", "-2", nullptr, 1},
      {"an exponent is ignored (the CTest limits read no such form)", "1e3", nullptr, 1},
      {"two points are ignored", "1.2.3", nullptr, 1},
      {"words are ignored", "slow", nullptr, 1},
      {"trailing text is ignored", "2x", nullptr, 1},
      {"under valgrind", nullptr, "/usr/libexec/valgrind/vgpreload_core-amd64-linux.so", 20},
      {"valgrind and a factor", "2", "/usr/libexec/valgrind/vgpreload_memcheck-amd64-linux.so:x.so", 40},
      {"another preloaded library", nullptr, "/usr/lib/x86_64-linux-gnu/libasan.so.8", 1},
  };
  for (const Case &c : cases) EXPECT_DOUBLE_EQ(testtime::EnvironmentScale(c.scale, c.preload), c.want) << c.what;
}

TEST(TestTime, AnEventDuringTheLastSleepCountsAndOneThatNeverComesDoesNot) {
  // The first question is answered no; the poll sleeps far past the
  // deadline, and the event has come by the second question.
  int asked = 0;
  EXPECT_TRUE(testtime::WaitUntil([&] { return ++asked >= 2; }, 0.001, std::chrono::milliseconds(100)));
  EXPECT_EQ(asked, 2);
  asked = 0;
  EXPECT_FALSE(testtime::WaitUntil([&] { return ++asked < 0; }, 0.001, std::chrono::milliseconds(1)));
  EXPECT_GE(asked, 1);
}

}  // namespace
