// Runs the current test again in a fresh process of this program, for what
// a process reads or decides once (an environment switch read on first use,
// the order of first registrations).
#pragma once

#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/host_test_env.h"

namespace freshprocess {

// Starts the current test again in a fresh run of this program with
// name=value set, its output in log; the child's pid, or -1. A fresh run
// rather than a fork: a fork copies whatever locks other threads hold.
inline pid_t StartFreshProcess(const char *name, const std::string &value, const std::string &log) {
  const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::vector<std::string> env = hostenv::EnvironmentForOneTest();
  env.push_back(std::string(name) + "=" + value);
  return hostenv::SpawnLogged("/proc/self/exe", {filter}, env, log, log);
}

// Outside: runs the test again with name=value set, expects it to pass and
// returns true. Inside that process (name already equals value): false, and
// the test's body runs.
inline bool RanInFreshProcess(const char *name, const char *value) {
  const char *now = getenv(name);
  if (now && strcmp(now, value) == 0) return false;
  hostenv::TempDir dir;
  const pid_t pid = StartFreshProcess(name, value, dir / "out.txt");
  int status = -1;
  EXPECT_GT(pid, 0);
  if (pid > 0) waitpid(pid, &status, 0);
  const std::string out = hostenv::ReadFile(dir / "out.txt");
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.find("[  PASSED  ] 1 test") != std::string::npos)
      << out;
  return true;
}

}  // namespace freshprocess
