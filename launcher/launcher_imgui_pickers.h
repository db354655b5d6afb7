// File picks of the launcher screens: a request names what is wanted and
// what to do with the answer; the desktop's picker serves it, or the
// launcher's built-in browser when none can run. The answer reaches the
// request's callback (null on cancel). Drawing thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "launcher/launcher_theme.h"

struct LauncherModel;

struct PickRequest {
  int32_t kind = 0;  // 0 open a file, 1 save a file, 2 choose a folder
  std::string title;
  std::vector<std::string> patterns;  // "*.sfc"; empty: any file
  std::string filter_description;
  std::string start_path;
  bool inline_browser = false;  // the built-in browser is drawn in the caller's window
  std::function<void(const char *path)> callback;
};

// The built-in browser's state.
struct BuiltinPickerState {
  bool open;
  bool inline_browser;
};
extern BuiltinPickerState g_picker;
// A desktop picker failed to run (never cleared).
extern bool g_native_picker_failed;

// Serves one request.
void ui_pick(LauncherModel *m, PickRequest request);
// A kind-0 request for the game file ("Select game file" when title is
// empty), starting at the chosen ROM when it is a file.
PickRequest rom_pick_request(LauncherModel *m, const char *title, const char *const *patterns, int pattern_count,
                             const char *filter_description, bool inline_browser);
// The same request whose pick becomes the game ROM.
void request_rom_picker(LauncherModel *m, const char *title, const char *const *patterns, int pattern_count,
                        const char *filter_description, bool inline_browser);
// Starts the built-in browser for the request.
void open_builtin_picker(LauncherModel *m, PickRequest request);
// The built-in browser's contents (in_modal: inside its own popup).
void draw_builtin_rom_picker_contents(LauncherModel *m, const LauncherTheme *th, bool in_modal);
