// Helpers of the host-services tests: temporary folders, the working folder
// and environment variables put back when a test ends, and child programs
// run with a set environment.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/env_switch.h"

extern char **environ;

namespace hostenv {

// A fresh folder under the system's temporary folder, removed with its
// contents at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillfen-host-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    if (mkdtemp(buf.data())) path_ = buf.data();
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets (or, with null, unsets) an environment variable for the scope; the
// switches read it again.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) {
    const char *old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
    env_switch_reset();
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
    env_switch_reset();
  }

 private:
  std::string name_, old_;
  bool had_ = false;
};

// The program runs as if from an AppImage at path, as the AppImage runtime
// starts it: APPIMAGE names the image (an empty file is made there when
// nothing is) and APPDIR the folder holding the running program. Put back,
// and the file made removed, at the end of the scope.
class ScopedAppImage {
 public:
  explicit ScopedAppImage(const std::string &path)
      : appimage_("APPIMAGE", path.c_str()), appdir_("APPDIR", ExeDir().c_str()) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) return;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    std::ofstream(path, std::ios::binary).flush();
    made_ = path;
  }
  ~ScopedAppImage() {
    std::error_code ec;
    if (!made_.empty()) std::filesystem::remove(made_, ec);
  }
  ScopedAppImage(const ScopedAppImage &) = delete;
  ScopedAppImage &operator=(const ScopedAppImage &) = delete;

  static std::string ExeDir() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
  }

 private:
  ScopedEnv appimage_, appdir_;
  std::string made_;
};

// Changes the working folder for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string &dir) {
    char buf[4096];
    if (getcwd(buf, sizeof(buf))) old_ = buf;
    ok_ = chdir(dir.c_str()) == 0;
  }
  ~ScopedCwd() {
    if (!old_.empty() && chdir(old_.c_str()) != 0) abort();
  }
  bool ok() const { return ok_; }

 private:
  std::string old_;
  bool ok_ = false;
};

inline void WriteFile(const std::string &path, const std::string &bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool Exists(const std::string &path) { return std::filesystem::exists(path); }

// This process's environment, for a child that runs one of its tests again:
// without GoogleTest's sharding, which could slice that one test away.
inline std::vector<std::string> EnvironmentForOneTest() {
  std::vector<std::string> env;
  for (char **e = environ; *e; e++)
    if (strncmp(*e, "GTEST_SHARD_INDEX=", 18) != 0 && strncmp(*e, "GTEST_TOTAL_SHARDS=", 19) != 0)
      env.push_back(*e);
  return env;
}

// Starts exe with the arguments after it and exactly the environment env;
// standard input reads /dev/null, standard output and error go to the two
// files (standard error to err_fd instead when it is one, such as a pipe's
// end), and the child starts in cwd (empty: ours). The child's pid, or -1.
inline pid_t SpawnLogged(const std::string &exe, const std::vector<std::string> &args,
                         const std::vector<std::string> &env, const std::string &out_file,
                         const std::string &err_file, const std::string &cwd = "", int err_fd = -1) {
  std::vector<std::string> argv_s = {exe}, env_s = env;
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char *> argv, envp;
  for (std::string &a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string &e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // One file for both: one open, so that the two streams do not overwrite each other.
  if (err_fd >= 0)
    posix_spawn_file_actions_adddup2(&fa, err_fd, 2);
  else if (err_file == out_file)
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  else
    posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

}  // namespace hostenv
