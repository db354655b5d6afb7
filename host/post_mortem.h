// The exit report: last_run_report.json in the working folder, rewritten
// through the tear-free writer at every exit (reason "atexit") and after a
// crash signal (reason "signal"); when something other than a regular file
// stands at that name, last_run_report.alt.json beside it (stderr says so).
// An old report its owner could not read (mode 000) does not pass its mode
// on: the new one gets the usual mode, and stderr says so.
// One mutex lets only one report be written at a time.
#pragma once

#include <cstdio>

enum { kPostMortemEscapedReason = 128, kPostMortemEscapedName = 256 };

// The game's report section: writes complete JSON members, each ending ",\n".
typedef void PostMortemSectionFn(FILE *f);

// Writes the report. "seh" and "signal" mark a crash: the report is then
// written as a signal handler may (no stdio, no allocation, no lock it could
// wait on; a report already being written wins, and the game's section is
// left out), and a crash copy is kept; a fatal message recorded earlier also
// keeps a copy. An unwritable folder costs only a message on stderr.
void recomp_post_mortem_dump(const char *reason, int code);
// The exit hook: the report with the reason "atexit".
void post_mortem_atexit(void);
// Installs the game's section writer (null removes it).
void recomp_post_mortem_set_game_section(PostMortemSectionFn *writer);
// Prepares what the crash report is written from (host_report_prepare_crash):
// at start-up and once the window and the audio device are open.
void post_mortem_prepare_crash_report(void);

// JSON string body of text (null reads as empty) into out of size bytes;
// escaping stops before a byte once more than size - 7 bytes are written, so
// an escape is never cut. Async-signal-safe; the length written.
size_t post_mortem_json_escape(const char *text, char *out, size_t size);
