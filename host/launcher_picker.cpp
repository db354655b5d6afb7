#include "host/launcher_picker.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/util.h"

extern char **environ;

// Runs argv with its standard output on a pipe and standard error on
// /dev/null; 1 with the first line (at most 1,023 characters, line end
// removed) when the program exits with status 0, 0 when it gave no answer,
// -1 when it could not start. A longer line counts as no answer, so a cut
// path is never taken.
static int RunChooser(char *const argv[], char line[1024]) {
  line[0] = 0;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (err != 0) {
    close(fds[0]);
    return -1;
  }

  FILE *f = fdopen(fds[0], "rb");
  bool ended = false;
  if (f) {
    ended = ReadFirstLine(f, line, 1024);
    fclose(f);
  } else {
    close(fds[0]);
  }

  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && line[0];
}

int quillfen_pick_rom_file(char *out, size_t out_size) {
  if (!out || !out_size) return 0;
  out[0] = 0;
  const char *home = getenv("HOME");
  char home_arg[1024];
  snprintf(home_arg, sizeof(home_arg), "%s", home && *home ? home : "/");

  char *const zenity[] = {
      (char *)"zenity",
      (char *)"--file-selection",
      (char *)"--title=Select SNES ROM",
      (char *)"--file-filter=SNES ROMs (.sfc .smc) | *.sfc *.smc *.SFC *.SMC",
      (char *)"--file-filter=All files | *",
      nullptr,
  };
  char *const kdialog[] = {
      (char *)"kdialog", (char *)"--getopenfilename", home_arg,
      (char *)"*.sfc *.smc *.SFC *.SMC|SNES ROMs", nullptr,
  };
  char *const qarma[] = {
      (char *)"qarma", (char *)"--file-selection", (char *)"--title=Select SNES ROM", nullptr,
  };
  char *const osascript[] = {
      (char *)"osascript", (char *)"-e",
      (char *)"POSIX path of (choose file with prompt \"Select SNES ROM\")", nullptr,
  };
  char *const *const choosers[] = {zenity, kdialog, qarma, osascript};

  int result = -1;
  for (char *const *argv : choosers) {
    char line[1024];
    const int answer = RunChooser(argv, line);
    if (answer < 0) continue;
    result = 0;
    if (answer == 0 || strlen(line) >= out_size) continue;
    strcpy(out, line);
    return 1;
  }
  return result;
}
