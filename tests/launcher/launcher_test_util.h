// Helpers of the launcher tests: models on the heap, fixture bytes and their
// digests as hex texts, and outside programs run with an argument vector.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/crc32.h"
#include "host/host_test_env.h"
#include "host/sha1.h"
#include "host/sha256.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_udp_port.h"
#include "runtime/test_rom.h"
#include "support/child.h"

extern char **environ;

namespace launchertest {

using hostenv::Exists;
using hostenv::ReadFile;
using hostenv::ScopedAppImage;
using hostenv::ScopedCwd;
using hostenv::ScopedEnv;
using hostenv::TempDir;
using hostenv::WriteFile;

// A model is large; tests keep it on the heap.
inline std::unique_ptr<LauncherModel> NewModel() { return std::make_unique<LauncherModel>(); }

// n bytes that differ with seed.
inline std::string Noise(size_t n, uint32_t seed) {
  std::string s(n, 0);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = (char)(x >> 24);
  }
  return s;
}

// n bytes (at least 32 KiB) that differ with seed, with a LoROM cartridge
// header: a file the launcher takes as a ROM.
inline std::string Cartridge(size_t n = 0x8000, uint32_t seed = 1) {
  const std::string noise = Noise(n, seed);
  std::vector<uint8_t> image(noise.begin(), noise.end());
  test_rom::PutHeader(image, 0x7fc0, test_rom::Header{});
  return std::string(image.begin(), image.end());
}

inline std::string Sha256Hex(const std::string &b) {
  uint8_t d[32];
  char hex[65];
  sha256_compute(b.data(), b.size(), d);
  sha256_hex(d, hex);
  return hex;
}

inline std::string Sha1Hex(const std::string &b) {
  uint8_t d[20];
  char hex[41];
  snes_sha1_compute(b.data(), b.size(), d);
  sha1_hex(d, hex);
  return hex;
}

inline std::string Crc32Hex(const std::string &b) {
  char hex[9];
  crc32_hex(crc32_compute(b.data(), b.size()), hex);
  return hex;
}

// Runs argv (argv[0] looked up on PATH) and returns what it printed on
// standard output; status in *status.
inline std::string RunProgram(const std::vector<std::string> &args, int *status = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<std::string> copy = args;
  std::vector<char *> argv;
  for (std::string &a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
  close(fds[0]);
  int st = -1;
  if (rc == 0) waitpid(pid, &st, 0);
  if (status) *status = rc == 0 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

// Runs fn in a forked child, whose assertions must hold; what it printed.
inline std::string InChild(const std::function<void()> &fn) {
  ChildResult r = RunInChild([&] {
    fn();
    fflush(nullptr);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  });
  EXPECT_TRUE(r.exited && r.status == 0) << "in the child:\n" << r.out;
  return r.out;
}

// The first word of a program's output.
inline std::string FirstWord(const std::string &text) { return text.substr(0, text.find_first_of(" \t\n")); }

enum Tool { kAbsent, kBroken, kAnswers };

// A folder that is the whole PATH, holding fake dialogs.
class FakeDialogs {
 public:
  FakeDialogs() : path_("PATH", (dir_ / "bin").c_str()), driver_("SDL_VIDEODRIVER", "dummy") {
    mkdir((dir_ / "bin").c_str(), 0755);
  }
  // A dialog that logs its arguments, prints answer and exits with status;
  // a broken one cannot be started.
  void Add(const std::string &tool, Tool kind, const std::string &answer = "", int status = 0) {
    const std::string log = dir_ / "calls", env = dir_ / (tool + ".env");
    std::string script = kind == kBroken ? "#!/nonexistent/sh\n" : "#!/bin/sh\n";
    script += "echo '" + tool + "' >> '" + log + "'\n";
    script += "for a in \"$@\"; do echo \"  $a\" >> '" + log + "'; done\n";
    script += "/usr/bin/env > '" + env + "'\n";
    script += "printf '%s' '" + answer + "'\necho oops >&2\nexit " + std::to_string(status) + "\n";
    const std::string file = dir_ / ("bin/" + tool);
    WriteFile(file, script);
    chmod(file.c_str(), 0755);
  }
  std::string Calls() const { return Exists(dir_ / "calls") ? ReadFile(dir_ / "calls") : ""; }
  std::string Env(const std::string &tool) const { return ReadFile(dir_ / (tool + ".env")); }

 private:
  TempDir dir_;
  ScopedEnv path_, driver_;
};

// dir holding links to the named system tools only, for a PATH that offers
// just those; returns dir.
inline std::string ToolsFolder(const std::string &dir, const std::vector<std::string> &tools) {
  std::filesystem::create_directories(dir);
  for (const std::string &tool : tools)
    for (const char *base : {"/usr/bin/", "/bin/"})
      if (access((base + tool).c_str(), X_OK) == 0) {
        std::filesystem::create_symlink(base + tool, dir + "/" + tool);
        break;
      }
  return dir;
}

// UDP ports held by this test on 127.0.0.1 (which a bind on 0.0.0.0 meets).
class HeldPorts {
 public:
  // True when the port is now busy: held here, or already taken elsewhere.
  bool Hold(int port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (fd < 0) return false;
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons((uint16_t)port);
    if (bind(fd, (const sockaddr *)&at, sizeof(at)) != 0) {
      close(fd);
      return !launcher_udp_port_available(port);
    }
    fds_.push_back(fd);
    return true;
  }
  ~HeldPorts() {
    for (int fd : fds_) close(fd);
  }

 private:
  std::vector<int> fds_;
};

}  // namespace launchertest
