#include "launcher/launcher_imgui_picker.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "host/atomic_file.h"
#include "host/env_switch.h"
#include "launcher/launcher_files.h"
#include "launcher/launcher_i18n.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_model.h"

namespace fs = std::filesystem;

BuiltinPickerState g_picker;
char g_pick_buf[4096];
bool g_native_picker_failed;

static EnvSwitch s_builtin_switch{"RECOMP_UI_BUILTIN_FILE_PICKER"};
static EnvSwitch s_appimage_path{"RECOMP_APPIMAGE_PATH"};
static EnvSwitch s_disc_hint{"RECOMP_DISC_HINT"};

static bool Empty(const char *s) { return !s || !*s; }

static bool s_is_file(const std::string &path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

static bool s_is_dir(const std::string &path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

static std::string s_cwd() {
  std::error_code ec;
  const fs::path p = fs::current_path(ec);
  return ec ? std::string(".") : p.string();
}

static std::string s_lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

bool builtin_picker_forced(void) {
  const char *v = env_switch_text(&s_builtin_switch);
  return !Empty(v) && strcmp(v, "0") != 0 && strcmp(v, "false") != 0 && strcmp(v, "FALSE") != 0;
}

// ---- Requests

void ui_pick(LauncherModel *m, PickRequest req) {
  if (!builtin_picker_forced() && launcher_native_file_picker_available()) {
    std::vector<const char *> patterns;
    for (const std::string &p : req.patterns) patterns.push_back(p.c_str());
    const char *title = req.title.empty() ? nullptr : req.title.c_str();
    const char *filter = req.filter_description.empty() ? nullptr : req.filter_description.c_str();
    const int count = (int)patterns.size();
    int r = -1;
    if (req.kind == 2)
      r = launcher_try_pick_folder(title, g_pick_buf, sizeof(g_pick_buf));
    else if (req.kind == 1)
      r = launcher_try_pick_save_file(title, patterns.data(), count, filter, g_pick_buf, sizeof(g_pick_buf));
    else if (req.kind == 0)
      r = launcher_try_pick_file(title, patterns.data(), count, filter, g_pick_buf, sizeof(g_pick_buf));
    if (r == 1 || r == 0) {
      if (req.callback) req.callback(r == 1 ? g_pick_buf : nullptr);
      return;
    }
    g_native_picker_failed = true;
  }
  open_builtin_picker(m, std::move(req));
}

static std::vector<std::string> s_pattern_list(const char *const *patterns, int count) {
  std::vector<std::string> out;
  for (int i = 0; patterns && i < count; i++)
    if (!Empty(patterns[i])) out.emplace_back(patterns[i]);
  return out;
}

void ui_pick_file(LauncherModel *m, const char *title, const char *const *patterns, int pattern_count,
                  const char *filter_description, PickCallback callback) {
  PickRequest req;
  req.kind = 0;
  req.title = title ? title : "";
  req.patterns = s_pattern_list(patterns, pattern_count);
  req.filter_description = filter_description ? filter_description : "";
  req.callback = std::move(callback);
  ui_pick(m, std::move(req));
}

void ui_pick_folder(LauncherModel *m, const char *title, PickCallback callback) {
  PickRequest req;
  req.kind = 2;
  req.title = title ? title : "";
  req.callback = std::move(callback);
  ui_pick(m, std::move(req));
}

PickRequest rom_pick_request(LauncherModel *m, const char *title, const char *const *patterns, int pattern_count,
                             const char *filter_description, bool inline_view) {
  PickRequest req;
  req.kind = 0;
  req.title = Empty(title) ? "Select game file" : title;
  req.patterns = s_pattern_list(patterns, pattern_count);
  req.filter_description = filter_description ? filter_description : "";
  const char *rom = launcher_model_rom_path(m);
  const char *hint = env_switch_text(&s_disc_hint);
  if (s_is_file(rom))
    req.start_path = rom;
  else if (!Empty(hint) && s_is_file(hint))
    req.start_path = hint;
  req.inline_view = inline_view;
  return req;
}

void request_rom_picker(LauncherModel *m, const char *title, const char *const *patterns, int pattern_count,
                        const char *filter_description, bool inline_view) {
  PickRequest req = rom_pick_request(m, title, patterns, pattern_count, filter_description, inline_view);
  req.callback = [m](const char *path) {
    if (path) launcher_model_pick_rom(m, path);
  };
  ui_pick(m, std::move(req));
}

// ---- Built-in browser

void open_builtin_picker(LauncherModel *m, PickRequest req) {
  g_picker = BuiltinPickerState();
  g_picker.open = true;
  g_picker.inline_view = req.inline_view;
  g_picker.kind = req.kind;
  g_picker.patterns = std::move(req.patterns);
  g_picker.filter_description = std::move(req.filter_description);
  g_picker.callback = std::move(req.callback);
  const char *title = !req.title.empty() ? req.title.c_str()
                      : req.kind == 1    ? "Save file"
                      : req.kind == 2    ? "Select folder"
                                         : "Select file";
  snprintf(g_picker.title, sizeof(g_picker.title), "%s", title);

  std::error_code ec;
  std::string start;
  const char *rom = launcher_model_rom_path(m);
  const char *appimage = env_switch_text(&s_appimage_path);
  const char *home = getenv("HOME");
  if (!req.start_path.empty() && fs::exists(req.start_path, ec)) {
    start = req.start_path;
  } else if (s_is_file(rom)) {
    start = rom;
  } else if (!Empty(appimage) && s_is_dir(fs::path(appimage).parent_path().string())) {
    start = fs::path(appimage).parent_path().string();
  } else if (home) {
    start = home;
  } else {
    start = s_cwd();
  }
  std::string folder = start;
  if (s_is_file(start)) {
    if (req.kind != 2) snprintf(g_picker.file, sizeof(g_picker.file), "%s", start.c_str());
    folder = fs::path(start).parent_path().string();
  }
  if (!s_is_dir(folder)) folder = s_cwd();
  snprintf(g_picker.folder, sizeof(g_picker.folder), "%s", folder.c_str());
  g_picker.focus_file_field = true;
}

bool builtin_picker_matches(const char *path) {
  if (g_picker.patterns.empty()) return true;
  const std::string name = s_lower(fs::path(path ? path : "").filename().string());
  for (const std::string &raw : g_picker.patterns) {
    const std::string p = s_lower(raw);
    if (p.empty() || p == "*" || p == "*.*") return true;
    if (p.size() >= 2 && p[0] == '*' && name.size() >= p.size() - 1 &&
        name.compare(name.size() - (p.size() - 1), p.size() - 1, p, 1, std::string::npos) == 0)
      return true;
    if (p == name) return true;
  }
  return false;
}

void builtin_picker_finish(const char *path) {
  const std::string keep = path ? path : "";
  PickCallback callback = std::move(g_picker.callback);
  g_picker = BuiltinPickerState();
  if (callback) callback(path ? keep.c_str() : nullptr);
}

struct PickerEntry {
  std::string path;
  bool folder;
};

// The folder's entries the browser shows, folders first, by lower-case name.
static std::vector<PickerEntry> s_list(const char *folder) {
  std::vector<PickerEntry> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec != std::errc::permission_denied && !g_picker.message[0])
      snprintf(g_picker.message, sizeof(g_picker.message), "%s", "Unable to open this folder.");
    return out;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::directory_entry &e = *it;
    std::error_code type_ec;
    fs::file_type type = e.symlink_status(type_ec).type();
    if (type_ec || type == fs::file_type::symlink || type == fs::file_type::none ||
        type == fs::file_type::unknown) {
      std::error_code st_ec;
      const fs::file_status st = fs::status(e.path(), st_ec);
      if (st_ec) continue;
      type = st.type();
    }
    const bool dir = type == fs::file_type::directory;
    const std::string path = e.path().string();
    if (g_picker.kind == 2 ? !dir : !dir && !builtin_picker_matches(path.c_str())) continue;
    out.push_back({path, dir});
  }
  std::sort(out.begin(), out.end(), [](const PickerEntry &a, const PickerEntry &b) {
    if (a.folder != b.folder) return a.folder;
    return s_lower(fs::path(a.path).filename().string()) < s_lower(fs::path(b.path).filename().string());
  });
  return out;
}

static void s_message(const char *text) { snprintf(g_picker.message, sizeof(g_picker.message), "%s", text); }

static void s_set_folder(const std::string &folder) {
  snprintf(g_picker.folder, sizeof(g_picker.folder), "%s", folder.c_str());
  g_picker.file[0] = 0;
  g_picker.message[0] = 0;
}

// The confirm button's action; true when the pick finished.
static bool s_confirm(bool in_modal) {
  std::string result;
  std::error_code ec;
  if (g_picker.kind == 2) {
    if (!s_is_dir(g_picker.folder)) {
      s_message("Open an existing folder first.");
      return false;
    }
    result = g_picker.folder;
  } else if (g_picker.kind == 1) {
    const fs::path typed(g_picker.file);
    if (!g_picker.file[0] || typed.filename().empty()) {
      s_message("Type a file name to save as.");
      return false;
    }
    const fs::path target = typed.is_relative() ? fs::path(g_picker.folder) / typed : typed;
    fs::path parent = target.parent_path();
    if (parent.empty()) parent = g_picker.folder;
    if (!s_is_dir(parent.string())) {
      s_message("That folder does not exist.");
      return false;
    }
    const bool exists = fs::exists(target, ec);
    if (!ec && exists && !g_picker.overwrite_confirmed) {
      g_picker.overwrite_confirmed = true;
      s_message("That file already exists. Press Overwrite to replace it.");
      return false;
    }
    result = target.string();
  } else {
    // A relative name is the listed folder's, as the player sees it.
    const fs::path typed(g_picker.file);
    const fs::path target = g_picker.file[0] && typed.is_relative() ? fs::path(g_picker.folder) / typed : typed;
    // Something there that is not a file to read gets the opener's reason,
    // as it does on every other road.
    int why = kAtomicFileReadMissing;
    const int fd = g_picker.file[0] ? atomic_file_open_read(target.c_str(), nullptr, &why) : -1;
    if (fd >= 0) close(fd);
    if (fd < 0 && why != kAtomicFileReadMissing) {
      char text[sizeof(g_picker.message)];
      launcher_refusal_text(text, sizeof(text), target.c_str(), atomic_file_read_refusal(why));
      s_message(text);
      return false;
    }
    if (fd < 0 || !builtin_picker_matches(target.string().c_str())) {
      char text[256];
      if (!g_picker.filter_description.empty())
        snprintf(text, sizeof(text), "Select an existing file matching: %s", g_picker.filter_description.c_str());
      else
        snprintf(text, sizeof(text), "%s", "Select an existing file of the right type.");
      s_message(text);
      return false;
    }
    result = target.string();
  }
  if (in_modal) ImGui::CloseCurrentPopup();
  builtin_picker_finish(result.c_str());
  return true;
}

void draw_builtin_rom_picker_contents(LauncherModel *, const LauncherTheme *th, bool in_modal) {
  const LauncherTheme *t = th ? th : g_th;
  const ImVec4 muted = t ? launcher_imgui_color(t->text_muted) : ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled);
  ImGui::TextColored(t ? launcher_imgui_color(t->primary) : ImGui::GetStyleColorVec4(ImGuiCol_Text), "%s",
                     g_picker.title);
  ImGui::TextColored(muted, "%s", "Built-in browser (no desktop file-picker service required)");
  if (!g_picker.filter_description.empty())
    ImGui::TextColored(muted, "Showing: %s", g_picker.filter_description.c_str());
  ImGui::Dummy(ImVec2(0, 6));

  ImGui::TextUnformatted(launcher_i18n_text("Folder"));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(500);
  if (ImGui::InputText("##builtin_picker_directory", g_picker.folder, sizeof(g_picker.folder),
                       ImGuiInputTextFlags_EnterReturnsTrue)) {
    if (s_is_dir(g_picker.folder))
      g_picker.message[0] = 0;
    else
      s_message("That folder does not exist or cannot be opened.");
  }
  if (ImGui::Button("Up", ImVec2(82, 30))) {
    const std::string parent = fs::path(g_picker.folder).parent_path().string();
    if (!parent.empty()) s_set_folder(parent);
  }
  ImGui::SameLine();
  if (ImGui::Button("Home", ImVec2(82, 30))) {
    if (const char *home = getenv("HOME")) s_set_folder(home);
  }

  const std::vector<PickerEntry> entries = s_list(g_picker.folder);
  ImGui::BeginChild("##builtin_picker_entries", ImVec2(0, 300), true);
  for (const PickerEntry &e : entries) {
    const std::string name = fs::path(e.path).filename().string();
    const std::string label = (e.folder ? "[Folder] " + name : name) + "##" + e.path;
    const bool selected = !e.folder && e.path == g_picker.file;
    if (ImGui::Selectable(label.c_str(), selected, ImGuiSelectableFlags_AllowDoubleClick)) {
      if (e.folder) {
        s_set_folder(e.path);
      } else {
        snprintf(g_picker.file, sizeof(g_picker.file), "%s", e.path.c_str());
        g_picker.message[0] = 0;
      }
    }
  }
  ImGui::EndChild();

  if (g_picker.kind != 2) {
    ImGui::TextUnformatted(g_picker.kind == 1 ? "Save as" : "File");
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-1);
    if (g_picker.focus_file_field) {
      ImGui::SetKeyboardFocusHere();
      g_picker.focus_file_field = false;
    }
    if (ImGui::InputText("##builtin_picker_selected", g_picker.file, sizeof(g_picker.file)))
      g_picker.overwrite_confirmed = false;
  }
  if (g_picker.message[0])
    wrapped_text(t ? t->warning : LauncherThemeColor{1, 0.8f, 0.2f, 1}, launcher_i18n_text(g_picker.message));
  ImGui::Dummy(ImVec2(0, 6));

  const char *confirm = g_picker.kind == 2   ? "Use this folder"
                        : g_picker.kind == 1 ? (g_picker.overwrite_confirmed ? "Overwrite" : "Save here")
                                             : "Use selected file";
  if (ImGui::Button(launcher_i18n_text(confirm), ImVec2(180, 34)) && s_confirm(in_modal)) return;
  ImGui::SameLine();
  if (ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(110, 34))) {
    if (in_modal) ImGui::CloseCurrentPopup();
    builtin_picker_finish(nullptr);
  }
}
