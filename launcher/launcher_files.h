// Native file pickers: the desktop's own dialog (zenity or kdialog), run as
// an outside program with a cleaned environment, and the path it prints.
// Each call blocks the drawing thread until the dialog closes.
#pragma once

#include <cstddef>

// Results of the launcher_try_pick_ operations: 1 a path was written to out;
// 0 the player cancelled, or chose a path that does not fit in out (or, for
// an open picker, a file that matches none of the patterns); -1 no native dialog could run (use the built-in
// browser; also for no output buffer or size 0). out is emptied first.

// 1 when zenity or kdialog is on PATH.
int launcher_native_file_picker_available(void);

// 1 for an environment entry ("NAME=value") that belongs to a bundled
// program's own libraries and modules (LD_LIBRARY_PATH, GTK_PATH, APPDIR, ...),
// which a program started from it must not inherit.
int launcher_bundle_env_entry(const char *entry);
// patterns such as "*.sfc" (count may be 0); filter_name may be empty.
int launcher_try_pick_file(const char *title, const char *const *patterns, int pattern_count, const char *filter_name,
                           char *out, size_t size);
int launcher_try_pick_folder(const char *title, char *out, size_t size);
int launcher_try_pick_save_file(const char *title, const char *const *patterns, int pattern_count,
                                const char *filter_name, char *out, size_t size);
// The same, 1 when a path was chosen, else 0.
int launcher_pick_file(const char *title, const char *const *patterns, int pattern_count, const char *filter_name,
                       char *out, size_t size);
int launcher_pick_folder(const char *title, char *out, size_t size);
int launcher_pick_save_file(const char *title, const char *const *patterns, int pattern_count,
                            const char *filter_name, char *out, size_t size);
// An open picker titled "Select game file" without patterns; 1 when chosen.
int launcher_pick_rom(char *out, size_t size);
// Off (0) when RECOMP_UI_PICKER_SELFTEST is unset, empty, "0" or "false";
// else runs the open picker once, prints its "[picker-selftest]" lines on
// standard output and returns 1.
int launcher_file_picker_selftest(void);
