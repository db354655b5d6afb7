/*
 * Opens a web address by trying a list of desktop opener programs until one succeeds.
 * rnet_open_url checks the scheme, builds the environment once, looks each opener up on PATH and
 * hands it to run_opener, which starts it in a separate session and learns its exit status through
 * a pipe. The calling thread can be blocked for about 2 seconds per opener while it waits for that
 * status.
 */
#include "netplay/rnet_open_url.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/util.h"
#include "launcher/launcher_files.h"

extern char **environ;

namespace {

// Tests only whether the variable exists and sets nothing; an empty value counts as present.
int set_env(const char *name) {
  const char *v = getenv(name);
  return v != nullptr;
}

std::vector<std::string> opener_environment() {
  std::vector<std::string> env;
  const bool bundled = set_env("APPIMAGE") || set_env("APPDIR") || set_env("RECOMP_HOST_LD_LIBRARY_PATH");
  for (char **e = environ; e && *e; ++e) {
    // A browser started from a bundle must not load its libraries or modules.
    if (!bundled || !launcher_bundle_env_entry(*e)) env.emplace_back(*e);
  }
  const char *host_libs = getenv("RECOMP_HOST_LD_LIBRARY_PATH");
  // Added after the filtered copy, so the opener gets the host's library path in place of the
  // bundle's. An empty value adds no entry.
  if (bundled && host_libs && host_libs[0]) env.push_back(std::string("LD_LIBRARY_PATH=") + host_libs);
  return env;
}

// The first executable called name on PATH, or empty.
std::string find_program(const char *name) {
  const char *path = getenv("PATH");
  std::string dirs = path && path[0] ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // Empty entries are skipped, not taken as the current directory: "/a::/b" searches /a and /b.
    if (!dir.empty()) {
      std::string full = dir + "/" + name;
      if (access(full.c_str(), X_OK) == 0) return full;
    }
    start = end + 1;
  }
  return std::string();
}

// Runs program with args, detached: a child forks a grandchild and exits,
// the grandchild runs the opener, waits for it and reports its status
// through a pipe. 1 when the opener ended with 0 or still runs after 2 s.
int run_opener(const std::string &program, const std::vector<std::string> &args,
               const std::vector<std::string> &env) {
  // Both arrays are built before the fork, so the child need not allocate memory. They point into
  // program, args and env, which must outlive the execve.
  std::vector<char *> argv, envp;
  argv.push_back(const_cast<char *>(program.c_str()));
  for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps the pipe out of the opener, so a browser that stays open does not hold the
  // write end.
  if (pipe2(fds, O_CLOEXEC) != 0) return 0;
  pid_t child = fork();
  if (child < 0) {
    close(fds[0]);
    close(fds[1]);
    return 0;
  }
  if (child == 0) {
    close(fds[0]);
    // The child exits at once, so the caller's waitpid returns quickly and leaves no zombie; the
    // grandchild is adopted by the system and waits for the opener.
    if (fork() != 0) _exit(0);
    setsid();
    int status = -1;
    pid_t opener = fork();
    if (opener == 0) {
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    if (opener > 0) {
      int ws = 0;
      while (waitpid(opener, &ws, 0) < 0 && errno == EINTR) {
      }
      status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
    }
    ssize_t ignored = write(fds[1], &status, sizeof(status));
    (void)ignored;
    _exit(0);
  }
  // Without this close the caller would hold a write end itself, and a grandchild that died
  // without answering would never show up as end of file.
  close(fds[1]);
  while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  struct pollfd p = {fds[0], POLLIN, 0};
  int ready = poll(&p, 1, 2000);
  int ok = 1;  // no answer yet: the opener still runs
  if (ready > 0) {
    int status = -1;
    // A short read means the grandchild ended without a report and counts as failure, as does 127,
    // the status for a failed execve.
    ok = read(fds[0], &status, sizeof(status)) == (ssize_t)sizeof(status) && status == 0;
  }
  close(fds[0]);
  return ok;
}

}  // namespace

int rnet_open_url(const char *url) {
  if (!url || (strncmp(url, "http://", 7) != 0 && strncmp(url, "https://", 8) != 0)) {
    fprintf(stderr, "rnet_account: refusing to open a non-http(s) URL\n");
    return 0;
  }
  const std::vector<std::string> env = opener_environment();
  const bool wsl = getenv("WSL_INTEROP") != nullptr;
  std::vector<const char *> openers;
  // Under WSL wslview comes first; elsewhere it is the last resort.
  if (wsl) openers.push_back("wslview");
  openers.insert(openers.end(), {"xdg-open", "gio", "sensible-browser"});
  if (!wsl) openers.push_back("wslview");
  for (const char *name : openers) {
    std::string program = find_program(name);
    if (program.empty()) continue;
    std::vector<std::string> args;
    if (strcmp(name, "gio") == 0) args.emplace_back("open");
    args.emplace_back(url);
    if (run_opener(program, args, env)) return 1;
    fprintf(stderr, "rnet_account: %s failed; trying another browser opener\n", name);
  }
  fprintf(stderr, "rnet_account: could not launch a browser; visit:\n  %s\n", Printable(url).text);
  return 0;
}
