// The game program's command line: one record, the usage text, and the
// refusal of options nobody knows.
#pragma once

// The parsed command line. Owned by the caller; it must outlive every use of
// its text pointers, which point into its own buffers (absolute forms) or at
// the argument text itself.
struct HostArgs {
  const char *rom_path;           // --rom or the positional ROM; null when none
  const char *config_path;        // --config
  const char *script_path;        // --script
  const char *framedump_dir;      // --framedump
  const char *resume_state_path;  // --resume-state
  int paused;
  int launcher;
  int no_launcher;
  int expose_coverage_mod;
  int coverage_capture;  // -1 not given, 0 off, 1 on
  int help;
  char rom_buf[1024];
  char config_buf[1024];
  char script_buf[1024];
  char framedump_buf[1024];
  char resume_state_buf[1024];
};

// Fills args from *argc/*argv and rewrites them: entries 1 onward hold the
// words it did not consume, then a null entry; *argc counts entry 0 and those.
// 1 when the program may go on (also with help set), 0 after a message on
// stderr (the record must then not be used).
int quillfen_host_args_parse(int *argc, char ***argv, HostArgs *args);
// Prints the usage line for program ("<game>" when null or empty), the
// option help and extra (when not empty) to stderr.
void quillfen_host_args_usage(const char *program, const char *extra);
// With the rewritten vector: 0 after "unknown option" and the usage for the
// first word that begins with '-' and has more characters; else 1. program
// null means entry 0.
int quillfen_host_args_reject_unknown(int argc, char **argv, const char *program, const char *extra);
