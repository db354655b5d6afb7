// Starting the program again with a new argument list.
#pragma once

// Starts the running program (quillfen_exe_path: the AppImage when APPIMAGE
// is set, else this executable) as a new process with argv[0] = that path
// followed by the argc arguments of argv (argv[0] is the first of them, not
// the program), with the current environment, without waiting for it; at
// most 32 arguments. 1 when it started, else 0 with a message on stderr
// (none for too many arguments).
int quillfen_host_relaunch(int argc, const char *const *argv);
