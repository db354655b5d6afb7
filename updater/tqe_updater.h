// The updater program: checks for a newer release of the game and replaces
// its AppImage. Stands alone: it includes nothing of the game.
#pragma once

// Options of one run.
struct TqeUpdaterOptions {
  int check;           // --check: print the versions, change nothing
  const char *dir;     // --dir: the install folder (null: found from the program)
  long wait_pid;       // --wait-pid: wait for this process first (0: none)
  const char *appimage;  // --appimage (null: TQE_APPIMAGE, else APPIMAGE)
  int launch;          // --launch: start the AppImage when done
  int force;           // --force
};

// Parses the command line (--yes and --from-temp are accepted and ignored);
// 1 on success, 0 for an unknown option or an option without its value.
int tqe_updater_parse_args(int argc, char **argv, TqeUpdaterOptions *out);
// The whole program; its exit status: 0 done, 1 failed, 2 bad usage, 3 an
// outside launcher installed the game, 10 a check found a newer release.
int tqe_updater_main(int argc, char **argv);
