// Helpers of the tests that run the rebuilt program (the game program built
// over the fixture's generated sources) as a child process, and of the tests
// that need an X server: such a test runs itself again under xvfb-run.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host_test_env.h"
#include "support/testdata.h"
#include "support/test_paths.h"
#include "support/test_time.h"

namespace rebuilt {

struct Result {
  bool exited = false;
  int status = -1;
  std::string out, err;
};

// The settings that keep a started program's outside endpoints on this
// machine (tests/CMakeLists.txt: QUILLFEN_TEST_NET_ENV), as NAME=value.
inline std::vector<std::string> NetEnv() {
  std::vector<std::string> env;
  for (std::string rest = QUILLFEN_TEST_NET_ENV; !rest.empty();) {
    const size_t bar = rest.find('|');
    env.push_back(rest.substr(0, bar));
    rest = bar == std::string::npos ? "" : rest.substr(bar + 1);
  }
  return env;
}

// The rebuilt program (or another program built the same way) linked into
// a fresh folder (the program anchors its working folder to its own), run
// with a bare environment. A copy where a hard link cannot be made.
class Program {
 public:
  Program() : Program(test_paths::kRebuiltProgram) {}
  explicit Program(const std::string &source) {
    std::error_code ec;
    std::filesystem::create_hard_link(source, exe(), ec);
    if (!ec) return;
    std::filesystem::copy_file(source, exe());
    std::filesystem::permissions(exe(), std::filesystem::perms::owner_all);
  }
  Program(const Program &) = delete;
  Program &operator=(const Program &) = delete;
  // Whatever still runs from this folder goes with it: a program the test
  // did not wait for, or one a match's end started again for its launcher
  // (a new process the test never sees, which would play on for as long
  // as its frame limit lets it).
  ~Program() { KillLeftovers(); }
  std::string exe() const { return dir_ / "TessalineQuillfen"; }
  std::string path(const std::string &rel) const { return dir_ / rel; }
  void WriteConfig(const std::string &text) const { hostenv::WriteFile(path("config.ini"), text); }
  // Starts the program in its own folder rather than in ours (for runs with
  // --config, which keep the working folder).
  void StartInItsFolder() { cwd_ = dir_.path(); }

  // Starts the program; stdout and stderr go to files in its folder (stderr
  // to err_fd instead when it is one).
  pid_t Start(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {},
              int err_fd = -1) const {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + dir_.path(), "ASAN_OPTIONS=detect_leaks=0"};
    for (const std::string &e : NetEnv()) env.push_back(e);
    for (const char *name : {"DISPLAY", "XAUTHORITY"})
      if (const char *v = getenv(name)) env.push_back(std::string(name) + "=" + v);
    // A test's own setting replaces the default of the same name (getenv
    // would find the first of two).
    for (const std::string &e : extra_env) {
      const std::string name = e.substr(0, e.find('=') + 1);
      std::erase_if(env, [&](const std::string &have) { return have.compare(0, name.size(), name) == 0; });
      env.push_back(e);
    }
    return hostenv::SpawnLogged(exe(), args, env, path("stdout.txt"), path("stderr.txt"), cwd_, err_fd);
  }

  // Waits for the child; one that outlives the time limit (seconds of a
  // quiet machine, scaled) is killed.
  Result Wait(pid_t pid, double seconds = 90) const {
    Result r;
    const testtime::Deadline deadline(seconds);
    int status = 0;
    while (pid > 0) {
      pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        r.exited = WIFEXITED(status);
        r.status = r.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
        break;
      }
      if (deadline.Passed()) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        r.err = "(killed after the time limit)\n";
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    r.out = hostenv::ReadFile(path("stdout.txt"));
    r.err += hostenv::ReadFile(path("stderr.txt"));
    return r;
  }

  // Kills every process started from this folder's program.
  void KillLeftovers() const {
    const std::string mine = exe();
    std::error_code ec;
    for (const auto &entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string runs = std::filesystem::read_symlink(entry.path() / "exe", ec).string();
      if (ec || runs.compare(0, mine.size(), mine) != 0) continue;
      const pid_t pid = (pid_t)std::stol(name);
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);  // reaped here when it is our child
    }
  }

  Result Run(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {},
             double seconds = 90) const {
    return Wait(Start(args, extra_env), seconds);
  }

 private:
  hostenv::TempDir dir_;
  std::string cwd_;
};

// A pipe a started program's standard error goes to (Program::Start's
// err_fd), read on a thread as it comes, the way a terminal or a script
// reads it: each line with the milliseconds from the pipe's making to its
// arrival.
class ErrPipe {
 public:
  ErrPipe() : start_(std::chrono::steady_clock::now()) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) == 0) {
      read_ = fds[0];
      write_ = fds[1];
    }
  }
  ~ErrPipe() {
    CloseWriteEnd();
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (read_ >= 0) close(read_);
  }
  ErrPipe(const ErrPipe &) = delete;
  ErrPipe &operator=(const ErrPipe &) = delete;
  int write_end() const { return write_; }
  // Once the program has started: lets go of the write end here and reads.
  void Read() {
    CloseWriteEnd();
    reader_ = std::thread([this] {
      std::string partial;
      char buf[4096];
      while (!stop_) {
        pollfd p = {read_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = read(read_, buf, sizeof(buf));
        if (n <= 0) break;
        const long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now() - start_)
                            .count();
        partial.append(buf, (size_t)n);
        std::lock_guard<std::mutex> lock(mutex_);
        for (size_t end; (end = partial.find('\n')) != std::string::npos; partial.erase(0, end + 1))
          lines_.push_back({ms, partial.substr(0, end)});
      }
    });
  }
  // Milliseconds to the first line that holds what; -1 while none has come.
  long FirstMs(const std::string &what) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Line &l : lines_)
      if (l.text.find(what) != std::string::npos) return l.ms;
    return -1;
  }
  // Every whole line so far, each after the time it came ("[  1234 ms] ...").
  std::string Text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    char at[32];
    for (const Line &l : lines_) {
      snprintf(at, sizeof(at), "[%6ld ms] ", l.ms);
      out += at + l.text + "\n";
    }
    return out;
  }

 private:
  struct Line {
    long ms;
    std::string text;
  };
  void CloseWriteEnd() {
    if (write_ >= 0) close(write_);
    write_ = -1;
  }
  std::chrono::steady_clock::time_point start_;
  int read_ = -1, write_ = -1;
  std::atomic<bool> stop_{false};
  std::thread reader_;
  mutable std::mutex mutex_;
  std::vector<Line> lines_;
};

// A P6 PPM as 0x00RRGGBB pixels; empty when it cannot be read.
inline std::vector<uint32_t> ReadPpm(const std::string &path, int *width, int *height) {
  std::string data = hostenv::ReadFile(path);
  int w = 0, h = 0, max = 0, used = 0;
  if (sscanf(data.c_str(), "P6 %d %d %d%n", &w, &h, &max, &used) != 3 || max != 255 || w <= 0 || h <= 0) return {};
  size_t start = (size_t)used + 1;
  if (data.size() < start + (size_t)w * h * 3) return {};
  std::vector<uint32_t> pixels((size_t)w * h);
  for (size_t i = 0; i < pixels.size(); i++) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(data.data()) + start + 3 * i;
    pixels[i] = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
  }
  *width = w;
  *height = h;
  return pixels;
}

// Whether an executable of that name is on PATH.
inline bool OnPath(const std::string &name) {
  const char *path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (size_t start = 0; start <= dirs.size();) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Runs a tool from PATH with its argument vector; its exit status, or -1.
inline int RunTool(const std::vector<std::string> &args) {
  std::vector<std::string> argv_s = args;
  std::vector<char *> argv;
  for (std::string &a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

inline bool InsideXvfb() { return getenv("QUILLFEN_TEST_UNDER_XVFB") != nullptr; }

// Runs the current test again inside a private X server (xvfb-run) and
// reports its outcome. Without xvfb-run the test fails under CI=true and is
// skipped otherwise.
inline void RerunUnderXvfb() {
  if (!OnPath("xvfb-run")) {
    if (testdata::UnderCi()) FAIL() << "xvfb-run is missing (install xvfb)";
    GTEST_SKIP() << "xvfb-run is missing: window tests need an X server";
  }
  const testing::TestInfo *info = testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string server = std::to_string(100 + getpid() % 800);
  hostenv::TempDir dir;
  std::string log = dir / "nested.txt";
  // Through the test runner, as CTest runs the outer program: a sanitizer
  // tool's own crash at the inner program's exit is named and run once more.
  std::vector<std::string> argv_s = {"xvfb-run", "-a", "-n", server, "-s", "-screen 0 1600x1000x24 -nolisten tcp",
                                     std::string(test_paths::kSourceDir) + "/scripts/run_test.sh", self, filter};
  std::vector<char *> argv;
  for (std::string &a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = {"QUILLFEN_TEST_UNDER_XVFB=1"};
  for (std::string &e : hostenv::EnvironmentForOneTest())
    if (e.compare(0, 8, "DISPLAY=") != 0) env_s.push_back(std::move(e));
  std::vector<char *> envp;
  for (std::string &e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "xvfb-run", &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ASSERT_EQ(rc, 0) << "cannot start xvfb-run";
  int status = 0;
  waitpid(pid, &status, 0);
  std::string output = hostenv::ReadFile(log);
  // The runner's own lines go on, where the outer run's list finds them.
  for (size_t at = output.find("[run_test]"); at != std::string::npos; at = output.find("[run_test]", at + 1))
    if (at == 0 || output[at - 1] == '\n') printf("%s\n", output.substr(at, output.find('\n', at) - at).c_str());
  if (output.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << output;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
              output.find("[  PASSED  ] 1 test") != std::string::npos)
      << "the test under xvfb-run failed:\n"
      << output;
}

// Fails unless every line occurs in text, each after the one before.
inline void ExpectInOrder(const std::string &text, const std::vector<std::string> &lines) {
  size_t at = 0;
  for (const std::string &line : lines) {
    size_t found = text.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << text;
    at = found + line.size();
  }
}

}  // namespace rebuilt

// Opens a test that needs an X server: outside one, runs it again inside one
// and returns with its result.
#define REQUIRE_X_SERVER()                   \
  do {                                       \
    if (!rebuilt::InsideXvfb()) {            \
      rebuilt::RerunUnderXvfb();             \
      return;                                \
    }                                        \
  } while (0)
