// Asking the player for a file or a folder: the desktop's own picker when
// one runs, else a file browser drawn in the launcher window. The answer
// comes through the request's callback (null on cancel): before ui_pick
// returns with a desktop picker, in a later frame with the built-in one.
// Drawing thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "launcher/launcher_theme.h"

struct LauncherModel;

using PickCallback = std::function<void(const char *path)>;

struct PickRequest {
  int32_t kind = 0;  // 0 open an existing file, 1 save a file, 2 choose a folder
  std::string title;  // empty: by kind
  std::vector<std::string> patterns;  // "*.sfc"; empty: any file
  std::string filter_description;
  std::string start_path;
  bool inline_view = false;  // drawn inside the caller's window, not as a modal
  PickCallback callback;
};

struct BuiltinPickerState {
  bool open = false;
  bool inline_view = false;
  bool focus_file_field = false;
  int32_t kind = 0;
  char title[96] = "Select file";
  char folder[1024] = "";
  char file[1024] = "";
  char message[256] = "";
  bool overwrite_confirmed = false;
  std::vector<std::string> patterns;
  std::string filter_description;
  PickCallback callback;
};

extern BuiltinPickerState g_picker;
// Room for any path the system allows, so that a receiver can refuse one
// that does not fit its own field rather than take it cut.
extern char g_pick_buf[4096];
// A desktop picker failed to run (never cleared).
extern bool g_native_picker_failed;

// RECOMP_UI_BUILTIN_FILE_PICKER is set to anything but "", "0", "false" or
// "FALSE".
bool builtin_picker_forced(void);
void ui_pick(LauncherModel *m, PickRequest request);
// A file to open; patterns may be null (with count 0).
void ui_pick_file(LauncherModel *m, const char *title, const char *const *patterns, int pattern_count,
                  const char *filter_description, PickCallback callback);
void ui_pick_folder(LauncherModel *m, const char *title, PickCallback callback);
PickRequest rom_pick_request(LauncherModel *m, const char *title, const char *const *patterns, int pattern_count,
                             const char *filter_description, bool inline_view);
// The game file: a chosen path becomes the model's ROM.
void request_rom_picker(LauncherModel *m, const char *title, const char *const *patterns, int pattern_count,
                        const char *filter_description, bool inline_view);
void open_builtin_picker(LauncherModel *m, PickRequest request);
// The browser's contents; in_modal closes the surrounding popup on finish.
void draw_builtin_rom_picker_contents(LauncherModel *m, const LauncherTheme *th, bool in_modal);
bool builtin_picker_matches(const char *path);
// Closes the browser, then answers (null: cancelled).
void builtin_picker_finish(const char *path);
