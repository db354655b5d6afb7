// FIXME: the built-in file browser is not built yet: a pick that needs it is
// answered with null (cancel) and it draws nothing.
#include "launcher/launcher_imgui_pickers.h"

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

#include "host/env_switch.h"
#include "launcher/launcher_files.h"
#include "launcher/launcher_model.h"

// Serves file and folder picks for the launcher. A PickRequest goes to ui_pick, which tries the
// desktop's picker first and hands the request to open_builtin_picker when that picker is ruled
// out or fails. The answer comes back through the request's callback, before ui_pick returns.
// request_rom_picker builds on this: rom_pick_request fills in the request, and the callback turns
// a pick into the model's game ROM.
BuiltinPickerState g_picker;
bool g_native_picker_failed;
// Room for any path the system allows, so that a receiver can refuse one
// that does not fit its own field rather than take it cut.
static char g_pick_buf[4096];
static EnvSwitch s_builtin_switch{"RECOMP_UI_BUILTIN_FILE_PICKER"};

// Unset, empty, "0", "false" and "FALSE" mean off. Other text means on, so "False" or "no" forces
// the built-in path too.
static bool s_builtin_forced() {
  const char *v = env_switch_text(&s_builtin_switch);
  return v && *v && strcmp(v, "0") != 0 && strcmp(v, "false") != 0 && strcmp(v, "FALSE") != 0;
}

static bool s_is_file(const char *path) {
  struct stat st;
  return path && *path && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

void open_builtin_picker(LauncherModel *, PickRequest request) {
  g_picker = BuiltinPickerState{};
  if (request.callback) request.callback(nullptr);
}

void draw_builtin_rom_picker_contents(LauncherModel *, const LauncherTheme *, bool) {}

void ui_pick(LauncherModel *m, PickRequest request) {
  if (!s_builtin_forced() && launcher_native_file_picker_available()) {
    // These pointers borrow the strings in request.patterns, so the request must stay unchanged
    // until the picker has returned.
    std::vector<const char *> patterns;
    for (const std::string &p : request.patterns) patterns.push_back(p.c_str());
    const char *title = request.title.empty() ? nullptr : request.title.c_str();
    const char *filter = request.filter_description.empty() ? nullptr : request.filter_description.c_str();
    const char *const *list = patterns.empty() ? nullptr : patterns.data();
    const int count = (int)patterns.size();
    int r = -1;
    if (request.kind == 2)
      r = launcher_try_pick_folder(title, g_pick_buf, sizeof(g_pick_buf));
    else if (request.kind == 1)
      r = launcher_try_pick_save_file(title, list, count, filter, g_pick_buf, sizeof(g_pick_buf));
    else if (request.kind == 0)
      r = launcher_try_pick_file(title, list, count, filter, g_pick_buf, sizeof(g_pick_buf));
    // 1 is a pick and 0 a cancel; both end the request here. Another result, or a kind outside
    // 0..2 that leaves r at -1, counts as a picker failure.
    if (r == 1 || r == 0) {
      // The path points into g_pick_buf, which the next pick overwrites, so a callback that keeps
      // it has to copy it.
      if (request.callback) request.callback(r == 1 ? g_pick_buf : nullptr);
      return;
    }
    g_native_picker_failed = true;
  }
  open_builtin_picker(m, std::move(request));
}

PickRequest rom_pick_request(LauncherModel *m, const char *title, const char *const *patterns, int pattern_count,
                             const char *filter_description, bool inline_browser) {
  PickRequest r;
  r.title = title && *title ? title : "Select game file";
  for (int i = 0; patterns && i < pattern_count; i++)
    if (patterns[i] && *patterns[i]) r.patterns.push_back(patterns[i]);
  if (filter_description) r.filter_description = filter_description;
  const char *hint = getenv("RECOMP_DISC_HINT");
  if (m && s_is_file(m->rom_path))
    r.start_path = m->rom_path;
  else if (s_is_file(hint))
    r.start_path = hint;
  r.inline_browser = inline_browser;
  return r;
}

void request_rom_picker(LauncherModel *m, const char *title, const char *const *patterns, int pattern_count,
                        const char *filter_description, bool inline_browser) {
  PickRequest r = rom_pick_request(m, title, patterns, pattern_count, filter_description, inline_browser);
  // m is captured as a bare pointer and must outlive the request.
  r.callback = [m](const char *path) {
    if (path) launcher_model_set_rom(m, path);
  };
  ui_pick(m, std::move(r));
}
