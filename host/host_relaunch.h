// Starting the program again: the same executable with a new argument list.
#pragma once

// Replaces the process with the program started with argv[0..argc); 0 when it
// could not start (the caller goes on), at most 32 arguments.
int quillfen_host_relaunch(int argc, const char *const *argv);
