// Runs a piece of a test in a forked child process, for what must not
// happen in the test process itself (a crash, a kill, process-wide state).
#pragma once

#include <functional>
#include <string>

struct ChildResult {
  bool exited;     // ended by exit, not by a signal
  int status;      // its exit status
  std::string out; // what it wrote to stdout and stderr
};

// Runs fn in a forked child with stdout and stderr captured; the child exits
// with status 0 when fn returns.
ChildResult RunInChild(const std::function<void()> &fn);

// Runs fn in a forked child (a fresh copy of the process-wide state the
// parent never touched) and expects every assertion in it to hold; the
// child's output is shown when one fails.
void ExpectPassesInChild(const std::function<void()> &fn);
