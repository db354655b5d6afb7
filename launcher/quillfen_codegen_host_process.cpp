// Child processes of the rebuild host: an argument vector, never a shell
// string, and an environment of their own (the program's, with the active
// pack's folders on PATH and TAVREL_TOOLCHAIN_DIR), so the program's own
// environment never changes while other threads read it.
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/quillfen_codegen_host_internal.h"

extern char **environ;

// Runs every child: $0 is the active pack (empty: no env.sh), then the
// command and its arguments.
static const char kWrapper[] = "if [ -n \"$0\" ] && [ -f \"$0/env.sh\" ]; then . \"$0/env.sh\"; fi; exec \"$@\"";

void quillfen_codegen_host_tools(CodegenTools *out) {
  CodegenHost &h = g_codegen_host;
  pthread_mutex_lock(&h.tools_lock);
  *out = h.tools;
  pthread_mutex_unlock(&h.tools_lock);
}

bool codegen_find_on_path(const char *path_value, const char *name, char *out, size_t size) {
  if (!name || !*name) return false;
  if (strchr(name, '/')) {
    if (!codegen_is_file(name) || access(name, X_OK) != 0) return false;
    codegen_copy(out, size, name);
    return strlen(name) < size;
  }
  const char *p = path_value ? path_value : "";
  for (;;) {
    const char *end = strchr(p, ':');
    size_t n = end ? (size_t)(end - p) : strlen(p);
    std::string dir = n ? std::string(p, n) : std::string(".");
    char cand[1400];
    if (join_path(cand, sizeof(cand), dir.c_str(), name) && codegen_is_file(cand) && access(cand, X_OK) == 0) {
      if (strlen(cand) >= size) return false;
      codegen_copy(out, size, cand);
      return true;
    }
    if (!end) return false;
    p = end + 1;
  }
}

// The environment children get.
static std::vector<std::string> ChildEnvironment(const CodegenTools &t) {
  std::vector<std::string> env;
  for (char **e = environ; e && *e; e++) {
    if (strncmp(*e, "PATH=", 5) == 0 || strncmp(*e, "TAVREL_TOOLCHAIN_DIR=", 21) == 0) continue;
    env.emplace_back(*e);
  }
  if (t.path_env[0]) {
    env.push_back(std::string("PATH=") + t.path_env);
  } else if (const char *path = getenv("PATH")) {
    env.push_back(std::string("PATH=") + path);
  }
  if (t.toolchain_root[0]) {
    env.push_back(std::string("TAVREL_TOOLCHAIN_DIR=") + t.toolchain_root);
  } else if (const char *dir = getenv("TAVREL_TOOLCHAIN_DIR")) {
    env.push_back(std::string("TAVREL_TOOLCHAIN_DIR=") + dir);
  }
  return env;
}

static std::vector<char *> Pointers(std::vector<std::string> &texts) {
  std::vector<char *> out;
  for (std::string &t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Each child leads a process group of its own, so that ending a job ends
// everything it started (the build's compilers too). The group of the child
// that runs now (0: none), and whether the jobs were cancelled.
static std::atomic<pid_t> s_child_group{0};
static std::atomic<bool> s_cancelled{false};

// posix_spawn with the child in a new process group, tracked while it runs.
static int SpawnTracked(pid_t *pid, const char *program, const posix_spawn_file_actions_t *fa, char *const *argv,
                        char *const *env) {
  if (s_cancelled.load()) return ECANCELED;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawn(pid, program, fa, &attr, argv, env);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return rc;
  s_child_group.store(*pid);
  // A cancel that came while the child started did not see it.
  if (s_cancelled.load()) kill(-*pid, SIGTERM);
  return 0;
}

void quillfen_codegen_host_cancel_jobs(int force) {
  s_cancelled.store(true);
  const pid_t group = s_child_group.load();
  if (group > 0) kill(-group, force ? SIGKILL : SIGTERM);
}

void codegen_jobs_allow(void) { s_cancelled.store(false); }

// Starts program with argv and env; stdout to out_fd (-1: /dev/null), stderr
// to out_fd too when both. The child's pid, or -1 with errno.
static pid_t Spawn(const char *program, char *const *argv, char *const *env, int out_fd, bool both) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (both) posix_spawn_file_actions_adddup2(&fa, out_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (both) posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  pid_t pid = -1;
  int rc = SpawnTracked(&pid, program, &fa, argv, env);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    errno = rc;
    return -1;
  }
  return pid;
}

static int Wait(pid_t pid) {
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) {
      s_child_group.store(0);
      return -1;
    }
  }
  s_child_group.store(0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : 1;
}

int codegen_run_quiet(const char *const *argv) {
  CodegenTools t;
  quillfen_codegen_host_tools(&t);
  std::vector<std::string> env_texts = ChildEnvironment(t);
  std::vector<char *> env = Pointers(env_texts);
  const char *path = getenv("PATH");
  for (const std::string &e : env_texts)
    if (e.compare(0, 5, "PATH=") == 0) path = e.c_str() + 5;
  char program[1400];
  if (!codegen_find_on_path(path, argv[0], program, sizeof(program))) {
    errno = ENOENT;
    return -1;
  }
  pid_t pid = Spawn(program, (char *const *)argv, env.data(), -1, true);
  return pid < 0 ? -1 : Wait(pid);
}

static const char *Shell(void) {
  if (codegen_is_file("/bin/bash")) return "/bin/bash";
  if (codegen_is_file("/usr/bin/bash")) return "/usr/bin/bash";
  return "/bin/sh";
}

int quillfen_codegen_host_run(const char *const *argv, bool both_streams, CodegenLineFn on_line, void *user) {
  CodegenTools t;
  quillfen_codegen_host_tools(&t);
  std::vector<std::string> env_texts = ChildEnvironment(t);
  std::vector<char *> env = Pointers(env_texts);
  std::vector<char *> args = {(char *)Shell(), (char *)"-c", (char *)kWrapper, t.toolchain_root};
  for (const char *const *a = argv; *a; a++) args.push_back((char *)*a);
  args.push_back(nullptr);

  int fds[2] = {-1, -1};
  if (on_line && pipe2(fds, O_CLOEXEC) != 0) return kCodegenRunPipeFailed;
  pid_t pid = -1;
  {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (on_line) {
      posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
      if (both_streams) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
    }
    int rc = SpawnTracked(&pid, args[0], &fa, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      if (on_line) {
        close(fds[0]);
        close(fds[1]);
      }
      errno = rc;
      return kCodegenRunSpawnFailed;
    }
  }
  bool stream_failed = false;
  if (on_line) {
    close(fds[1]);
    FILE *in = fdopen(fds[0], "r");
    char line[1024];
    while (in && fgets(line, sizeof(line), in)) {
      size_t n = strlen(line);
      while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = 0;
      if (n) on_line(user, line);
    }
    if (in) {
      fclose(in);
    } else {
      stream_failed = true;
      close(fds[0]);
    }
  }
  int status = Wait(pid);
  if (status < 0) return kCodegenRunWaitFailed;
  return stream_failed ? kCodegenRunStreamFailed : status;
}

static int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) {
  remove(path);
  return 0;
}

void rmtree_path(const char *path) {
  struct stat st;
  if (!path || !*path || lstat(path, &st) != 0 || !S_ISDIR(st.st_mode)) return;
  nftw(path, RemoveEntry, 32, FTW_DEPTH | FTW_PHYS);
}

bool codegen_mkdirs(const char *path) {
  if (!path || !*path) return false;
  std::string p(path);
  for (size_t i = 1; i <= p.size(); i++) {
    if (i < p.size() && p[i] != '/') continue;
    std::string part = p.substr(0, i);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  if (codegen_is_dir(path)) return true;
  errno = ENOTDIR;
  return false;
}
