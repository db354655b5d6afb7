/*
 * Starts a second copy of the program through posix_spawn, passing on the caller's arguments and
 * the current environment.
 */
#include "host/host_relaunch.h"

#include <spawn.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>

#include "host/host_paths.h"

extern char **environ;

enum { kRelaunchMaxArgs = 32 };

int quillfen_host_relaunch(int argc, const char *const *argv) {
  char path[1024];
  if (!quillfen_exe_path(path, sizeof(path))) {
    fprintf(stderr, "[relaunch] cannot determine this executable's path\n");
    return 0;
  }
  if (argc < 0 || argc > kRelaunchMaxArgs) return 0;
  // Two extra places hold the program path in front and the null that ends the list.
  char *args[kRelaunchMaxArgs + 2];
  args[0] = path;
  for (int i = 0; i < argc; i++) args[i + 1] = const_cast<char *>(argv[i]);
  args[argc + 1] = nullptr;
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path, nullptr, nullptr, args, environ);
  if (rc == 0) return 1;
  // posix_spawn returns its error number instead of setting errno.
  fprintf(stderr, "[relaunch] posix_spawn(%s) failed: %s\n", path, strerror(rc));
  return 0;
}
