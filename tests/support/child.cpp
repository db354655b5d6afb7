/*
 * Forks with the child's stdout and stderr sent into a pipe, which the parent drains before
 * waitpid; expectation failures come back as exit status 1.
 */
#include "support/child.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

ChildResult RunInChild(const std::function<void()> &fn) {
  // Empties the stdio buffers before the fork, or the child would inherit pending text and print
  // it again.
  fflush(nullptr);
  int fds[2];
  if (pipe(fds) != 0) return {false, -1, "pipe failed"};
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[1]);
    fn();
    fflush(nullptr);
    _exit(0);
  }
  // While the parent holds this write end, read never reports end of file.
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  return {WIFEXITED(st) != 0, WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

void ExpectPassesInChild(const std::function<void()> &fn) {
  ChildResult r = RunInChild([&] {
    fn();
    fflush(nullptr);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  });
  EXPECT_TRUE(r.exited && r.status == 0) << "in the child:\n" << r.out;
}
