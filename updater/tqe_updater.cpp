#include "updater/tqe_updater.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int tqe_updater_parse_args(int argc, char **argv, TqeUpdaterOptions *out) {
  *out = TqeUpdaterOptions{};
  for (int i = 1; i < argc; i++) {
    const char *a = argv[i];
    const bool has_value = i + 1 < argc;
    if (strcmp(a, "--check") == 0) {
      out->check = 1;
    } else if (strcmp(a, "--launch") == 0) {
      out->launch = 1;
    } else if (strcmp(a, "--force") == 0) {
      out->force = 1;
    } else if (strcmp(a, "--yes") == 0 || strcmp(a, "--from-temp") == 0) {
    } else if (strcmp(a, "--dir") == 0 && has_value) {
      out->dir = argv[++i];
    } else if (strcmp(a, "--appimage") == 0 && has_value) {
      out->appimage = argv[++i];
    } else if (strcmp(a, "--wait-pid") == 0 && has_value) {
      out->wait_pid = strtol(argv[++i], nullptr, 10);
    } else {
      return 0;
    }
  }
  return 1;
}

static bool IsFile(const char *folder, const char *name) {
  char path[4200];
  snprintf(path, sizeof(path), "%s/%s", folder, name);
  struct stat st;
  return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The folder of this program, or its parent when the program sits in an
// "updater" subfolder without a VERSION file.
static bool InstallDir(char *out, size_t size) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
  if (n <= 0) return false;
  self[n] = 0;
  char *slash = strrchr(self, '/');
  if (!slash) return false;
  *slash = 0;
  if (!IsFile(self, "VERSION") && (slash = strrchr(self, '/')) && slash != self) *slash = 0;
  return snprintf(out, size, "%s", self) < (int)size;
}

// Waits up to a minute for pid to end.
static void WaitForPid(long pid) {
  if (pid <= 0) return;
  printf("Waiting for the game to close...\n");
  for (int i = 0; i < 600; i++) {
    if (kill((pid_t)pid, 0) != 0 && errno == ESRCH) return;
    usleep(100 * 1000);
  }
}

int tqe_updater_main(int argc, char **argv) {
  TqeUpdaterOptions o;
  if (!tqe_updater_parse_args(argc, argv, &o)) {
    printf("usage: %s [--check] [--dir DIR] [--wait-pid PID] [--appimage PATH] [--launch] [--force]\n",
           argc > 0 ? argv[0] : "TessalineUpdater");
    return 2;
  }
  char dir[2048];
  if (o.dir)
    snprintf(dir, sizeof(dir), "%s", o.dir);
  else if (!InstallDir(dir, sizeof(dir)))
    dir[0] = 0;
  if (!o.check && !o.force && dir[0] && IsFile(dir, "installed-build.txt")) {
    printf("This copy was installed by Ambrix Launcher: update it from Ambrix (or pass --force).\n");
    return 3;
  }
  if (!o.check) WaitForPid(o.wait_pid);
  // FIXME: the release check and the download are not built yet: every
  // check and every update ends as one that could not reach the releases.
  printf("The release check is not available in this updater.\n");
  return 1;
}
