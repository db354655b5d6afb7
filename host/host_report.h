// Host report: the game's name and version, a ring of the last 160
// breadcrumbs, the fatal message, the host members of the JSON exit/crash
// report, crash copies and the crash drill. Breadcrumbs and the fatal message
// may come from any thread (the module's own mutex guards them).
#pragma once

#include <cstdio>

#include "runtime/runtime_hooks.h"  // host_report_breadcrumb

struct ReportText;

enum { kHostReportRing = 160, kHostReportCrumbLen = 191 };

// Stores name and version (cut to 63 characters; null leaves one unchanged)
// and leaves the breadcrumb "host_report: %s %s".
void host_report_init(const char *game_name, const char *version);
// Folder for crash copies (initially "."); null or empty is ignored.
void host_report_set_output_directory(const char *dir);
// Records the fatal message of an orderly stop (null reads "(null)"), also as
// the breadcrumb "FATAL: %s".
void host_report_fatal(const char *message);
// 1 when a fatal message was recorded.
int host_report_has_fatal(void);
// Writes the host members of the report (build, os, sdl, modules,
// breadcrumbs, fatal), each line ending in ",\n". Must not be called while
// the calling thread records a breadcrumb.
void host_report_dump_json(FILE *f);
// The same members into a report text. With crash set it is safe in a
// signal handler: build, os, sdl and modules come as last prepared, and when
// the module's lock is held (the crash struck while a breadcrumb was being
// stored) the breadcrumbs and the fatal message give way to a member that
// says so.
void host_report_dump_text(ReportText *t, int crash);
// Prepares what the crash path writes (build, os, sdl, modules, the output
// folder). At start-up, by host_report_init and by a change of the output
// folder, and once the window and the audio device are open (SDL's drivers
// and the libraries it loads).
void host_report_prepare_crash(void);
// This platform writes no minidump: always 0.
int host_report_write_minidump(void *context);
// Copies a finished report (a regular file) to "crash_report_<UTC
// time>.json" in the output folder through the tear-free writer; the copy's
// path (a module buffer valid until the next call), or null when the report
// cannot be read or the copy cannot be written. Safe in a signal handler.
const char *host_report_preserve_crash_copy(const char *report_path);
// Once per main-loop iteration: with QUILLFEN_CRASH_TEST set, the 120th call
// stops through Die ("die") or raises SIGSEGV (any other value).
void host_report_crash_test_tick(void);
