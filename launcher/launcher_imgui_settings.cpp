// The settings page's cards and the home page's identity card.
#include "launcher/launcher_imgui_settings.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <system_error>

#include "launcher/launcher_imgui_picker.h"
#include "launcher/launcher_imgui_setup.h"
#include "launcher/launcher_i18n.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_model_media.h"
#include "launcher/launcher_screens.h"

namespace fs = std::filesystem;

// Labels are looked up here at the point of drawing. s_row, s_cycle_row, s_tooltip, s_tooltip_now
// and settings_combo_row call T on their arguments themselves, so their callers pass raw text;
// s_text_in and s_wrapped_in draw what they get, so their callers apply T first.
static const char *T(const char *text) { return launcher_i18n_text(text); }

// Dear ImGui 1.91's normal hover delay.
static const float kHoverDelay = 0.40f;

// Each entry pairs the value kept in the settings with its label. The lengths of these three
// tables are written out again as the count argument where settings_combo_row is called, so a
// longer table needs its call changed too.
const SettingsChoice kScaleChoices[6] = {{1, "1x"}, {2, "2x"}, {3, "3x"}, {4, "4x"}, {5, "5x"}, {6, "6x"}};
const SettingsChoice kFullscreenChoices[3] = {{0, "Off"}, {1, "Borderless"}, {2, "Exclusive"}};
const SettingsChoice kRunAheadChoices[5] = {
    {0, "Off"}, {1, "1 frame"}, {2, "2 frames"}, {3, "3 frames"}, {4, "4 frames"}};

// ---- Row pieces

static ImVec4 s_col(const LauncherThemeColor &c) { return launcher_imgui_color(c); }

// The colour push and pop stay inside the function, so the style stack is balanced and the text
// item is the last item when it returns. A caller may therefore test hovering or call SameLine
// right after it.
static void s_text_in(const LauncherThemeColor &c, const char *text) {
  ImGui::PushStyleColor(ImGuiCol_Text, s_col(c));
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
}

static void s_wrapped_in(const LauncherThemeColor &c, const char *text) { wrapped_text(c, text); }

// The row's label in the muted colour; the cursor then stands where a
// control w wide ends at the card's right edge.
static void s_row(const LauncherTheme *th, const char *label, float w) {
  // Both values are taken before the label is drawn, because drawing moves the cursor and shrinks
  // the available width. With 400 available and a control 150 wide, the control starts 250 to the
  // right of left. In a card narrower than the control, spacing_x is the smallest offset.
  const float left = ImGui::GetCursorPosX();
  const float avail = ImGui::GetContentRegionAvail().x;
  const char *text = T(label);
  ImGui::AlignTextToFramePadding();
  s_text_in(th->text_muted, text);
  ImGui::SameLine(0, 0);
  ImGui::SetCursorPosX(left + std::max(th->spacing_x, avail - w));
}

// Shows a tip once the pointer has rested for kHoverDelay. It relates to the item drawn last, so
// the call has to come directly after the widget it explains, before anything else is drawn.
static void s_tooltip(const char *text) {
  if (launcher_imgui_hovered_for(kHoverDelay)) ImGui::SetTooltip("%s", T(text));
}
// The tip without the delay. Dear ImGui reports a disabled item as not hovered unless the flag is
// given, so callers pass when_disabled where the tip explains why a button is greyed out.
static void s_tooltip_now(const char *text, bool when_disabled = false) {
  if (ImGui::IsItemHovered(when_disabled ? ImGuiHoveredFlags_AllowWhenDisabled : 0)) ImGui::SetTooltip("%s", T(text));
}

// A checkbox at the right edge; true when clicked.
static bool s_check_row(const LauncherTheme *th, const char *label, const char *id, bool on) {
  // The box is square, with a side of one frame height, so that height serves as the control's
  // width. The checkbox then flips a local copy and the stored setting stays untouched: callers
  // react to the returned click by calling the model's toggle, and the next frame draws the new
  // state.
  s_row(th, label, ImGui::GetFrameHeight());
  bool v = on;
  return ImGui::Checkbox(id, &v);
}

// A 150 x 30 button showing text; true when clicked.
static bool s_cycle_row(const LauncherTheme *th, const char *label, const char *scope, const char *text,
                        float w = 150) {
  // The button's text is the current value, and two rows can show the same one, such as "Off".
  // Dear ImGui derives a widget's identity from its text, so the row's scope, or its label when
  // scope is null, is pushed to keep the buttons apart.
  s_row(th, label, w);
  ImGui::PushID(scope ? scope : label);
  const bool clicked = ImGui::Button(T(text), ImVec2(w, 30));
  ImGui::PopID();
  return clicked;
}

static bool s_empty(const char *s) { return !s || !*s; }

// The text after the last '/' or '\' (the whole text without one).
static const char *s_base_name(const char *path) {
  const char *base = path;
  for (const char *c = path; *c; c++)
    if (*c == '/' || *c == '\\') base = c + 1;
  return base;
}

// ---- Pickers
// The desktop picker or the built-in browser; done sees only a chosen path.
static void s_pick_file(LauncherModel *m, const char *title, const char *const *patterns, int count,
                        const char *filter, const std::function<void(const char *)> &done) {
  // The callback is captured by value, so it stays usable if the picker finishes after this
  // function has returned. For the same reason callers capture the model pointer by value rather
  // than references to their locals.
  ui_pick_file(m, title, patterns, count, filter, [done](const char *path) {
    if (path) done(path);
  });
}

static void s_pick_folder(LauncherModel *m, const char *title, const std::function<void(const char *)> &done) {
  ui_pick_folder(m, title, [done](const char *path) {
    if (path) done(path);
  });
}

// Draws a labelled drop-down and returns the picked value, or current when nothing was picked, so
// callers detect a change by comparing the two. A current value absent from rows gives an empty
// preview and is returned unchanged, so merely drawing the row does not alter an unknown setting.
int settings_combo_row(const char *label, const LauncherTheme *th, const char *id, const SettingsChoice *rows,
                       int count, int current) {
  s_row(th, label, 150);
  const char *preview = "";
  for (int i = 0; i < count; i++)
    if (rows[i].value == current) preview = rows[i].label;
  int result = current;
  ImGui::SetNextItemWidth(150);
  // EndCombo belongs only to a BeginCombo that returned true, which is why it sits inside the
  // branch. The same holds for the other drop-downs here.
  if (ImGui::BeginCombo(id, T(preview))) {
    for (int i = 0; i < count; i++)
      if (ImGui::Selectable(T(rows[i].label), rows[i].value == current)) result = rows[i].value;
    ImGui::EndCombo();
  }
  return result;
}

// ---- Shader presets

std::vector<ShaderPresetEntry> g_shader_presets;
// The folder is resolved on first use and then kept. The separate flag tells "not resolved yet"
// from a root that was set to an empty string.
static std::string s_shader_root;
static bool s_shader_root_known;

// The returned pointer refers to the cached string, so it is good until launcher_shader_root_set
// changes that string. Copy the text if it has to last longer.
const char *launcher_shader_root(void) {
  if (!s_shader_root_known) {
    s_shader_root = asset("assets/shaders");
    s_shader_root_known = true;
  }
  return s_shader_root.c_str();
}

// A non-null root replaces the cached one at once. Null drops it, so the next launcher_shader_root
// call resolves assets/shaders again.
void launcher_shader_root_set(const char *root) {
  s_shader_root_known = root != nullptr;
  s_shader_root = root ? root : "";
}

// crt/crt-royale_fast → "Crt Crt Royale Fast".
static std::string s_preset_name(const fs::path &relative) {
  // Only the last extension goes, and generic_string makes the separators '/' on each platform, so
  // the replacement below turns folders into words too.
  fs::path stem = relative;
  stem.replace_extension();
  std::string name = stem.generic_string();
  for (char &c : name)
    if (c == '_' || c == '-' || c == '/') c = ' ';
  bool word_start = true;
  for (char &c : name) {
    // The casts matter: the character functions are undefined for negative values, which a plain
    // char can hold for bytes outside ASCII. Only the first character of a word is raised and the
    // rest keeps its case, so "CRT-lottes" becomes "CRT Lottes".
    if (isspace((unsigned char)c)) {
      word_start = true;
    } else {
      if (word_start) c = (char)toupper((unsigned char)c);
      word_start = false;
    }
  }
  return name;
}

void refresh_shader_presets(void) {
  g_shader_presets.clear();
  const fs::path root = launcher_shader_root();
  std::error_code ec;
  if (!fs::exists(root, ec) || ec) return;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
  // The error-code forms keep file system errors from being thrown into the drawing code. An error
  // while stepping ends the walk, and the presets found up to then are still sorted and offered.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::directory_entry &e = *it;
    // A separate error code is used for the single entry. The loop condition tests ec, so a
    // dangling link reported through that one would end the whole scan instead of skipping one
    // file.
    std::error_code sec;
    const fs::file_status st = e.status(sec);  // follows a symlink
    if (sec || !fs::is_regular_file(st)) continue;
    std::string ext = e.path().extension().string();
    // Lowering the extension lets "CRT.GLSLP" count as a preset. The path that gets stored keeps
    // its own case.
    for (char &c : ext) c = (char)tolower((unsigned char)c);
    if (ext != ".glsl" && ext != ".glslp") continue;
    const fs::path rel = e.path().lexically_relative(root);
    if (rel.empty()) continue;
    // One part beginning with '.' or '_' hides the file, whether that part is a folder or the file
    // name: "_parts/blur.glsl" and "crt/.old/a.glsl" are both left out. Testing the relative path
    // keeps a dot folder above the root from hiding everything.
    bool hidden = false;
    for (const fs::path &part : rel) {
      const std::string s = part.string();
      if (!s.empty() && (s[0] == '.' || s[0] == '_')) hidden = true;
    }
    if (hidden) continue;
    g_shader_presets.push_back({s_preset_name(rel), (root / rel).generic_string()});
  }
  // Directory iteration has no defined order, so the list is sorted to give the menu a steady one.
  // Presets with equal names stay in the order in which they were found.
  std::stable_sort(g_shader_presets.begin(), g_shader_presets.end(),
                   [](const ShaderPresetEntry &a, const ShaderPresetEntry &b) { return a.name < b.name; });
}

// Tells whether a listed preset is the stored shader by comparing the files themselves, so a
// relative and an absolute spelling of one file match. The stored text is tried first as it
// stands, relative to the working directory, then as resolved by asset. An empty path, or one
// whose file does not exist, matches nothing.
bool shader_path_matches(const char *preset, const char *stored) {
  if (s_empty(stored) || s_empty(preset)) return false;
  std::error_code ec;
  if (fs::equivalent(preset, stored, ec) && !ec) return true;
  ec.clear();
  const std::string resolved = asset(stored);
  return fs::equivalent(preset, resolved, ec) && !ec;
}

// Stores a picked preset as a relative path where one can be formed. For the system named "SUPER
// NINTENDO" it is relative to the shader root with "assets/shaders" put in front, so
// <root>/crt/a.glslp is stored as assets/shaders/crt/a.glslp; for others it is relative to the
// working directory.
void shader_preset_choose(LauncherModel *m, const char *preset) {
  if (!m || s_empty(preset)) return;
  std::error_code ec;
  std::string stored;
  if (m->system_name && strcmp(m->system_name, "SUPER NINTENDO") == 0) {
    const fs::path rel = fs::relative(preset, launcher_shader_root(), ec);
    if (!ec && !rel.empty()) stored = (fs::path("assets/shaders") / rel).generic_string();
  } else {
    const fs::path rel = fs::relative(preset, fs::current_path(ec), ec);
    if (!ec && !rel.empty()) stored = rel.generic_string();
  }
  // No relative form exists between two Windows drives, for example. stored is then empty and the
  // path is kept as it was given.
  launcher_model_set_shader_path(m, stored.empty() ? preset : stored.c_str());
}

// ---- Display card

bool video_card_grows(const LauncherModel *m) {
  // True when one of these optional rows is offered, which makes s_settings_card fit the card to
  // its content. Otherwise, in the two-column page, the card fills its grid cell without
  // scrolling, so rows beyond the cell's height could not be reached. Keep that in mind when
  // adding an optional row.
  if (!m) return false;
  return m->window_size_offered || launcher_model_renderer_offered(m) || m->internal_res_offered ||
         m->antialias_offered || m->texture_filter_offered || m->screen_kind_offered || m->scanlines_offered ||
         m->fmv_filter_offered || m->interp_fps_offered || m->skip_fmv_offered || m->perspective_offered ||
         m->rewind_offered || (m->aspect_labels && m->aspect_count > 0) || m->aspect_mask || m->shader_offered ||
         m->sharp_filter_offered || m->affine_filter_offered || m->frame_blend_offered || m->vsync_offered ||
         m->run_ahead_offered || m->display_layout_count > 0 || m->integer_scale_offered || m->hdpack_offered;
}

// Draws the aspect button when the descriptor gives either a list of labels or a mask, and nothing
// otherwise. A click moves on to the next aspect through the model.
void draw_aspect_row(LauncherModel *m, const LauncherTheme *th) {
  if (!((m->aspect_labels && m->aspect_count > 0) || m->aspect_mask)) return;
  const bool experimental = m->aspect_row_flag != 0;
  // The tag's width plus its gap of 8 is added to the row's width, so that button and tag together
  // end at the right edge. With a tag 90 wide the button starts 278 before that edge rather than
  // 180.
  const float tag_w = experimental ? ImGui::CalcTextSize("EXPERIMENTAL").x + 8 : 0;
  s_row(th, s_empty(m->aspect_title) ? "Aspect ratio" : m->aspect_title, 180 + tag_w);
  ImGui::PushID("aspect_ratio");
  if (ImGui::Button(T(launcher_model_aspect_label(m)), ImVec2(180, 30))) launcher_model_cycle_aspect(m);
  ImGui::PopID();
  if (experimental) {
    ImGui::SameLine(0, 8);
    ImGui::AlignTextToFramePadding();
    s_text_in(th->warning, T("EXPERIMENTAL"));
  }
  if (!s_empty(m->aspect_help)) s_tooltip(m->aspect_help);
}

// Draws the preset drop-down with its Browse, Folder and Clear buttons. The stored path is
// compared with the scanned presets to choose the preview: "None" when it is empty, the preset's
// name on a match, and "Custom" for a path that is not in the list.
void draw_shader_row(LauncherModel *m, const LauncherTheme *th) {
  if (!m->shader_offered) return;
  // This points into the live settings rather than at a copy. Once a choice below changes the
  // path, the tests further down in the same frame already see the new text.
  const char *stored = m->settings.shader_path;
  ImGui::AlignTextToFramePadding();
  s_text_in(th->text_muted, T("Shader"));
  ImGui::SameLine(0, th->spacing_x);
  refresh_shader_presets();
  std::string preview = stored[0] ? "Custom" : "None";
  bool matched = false;
  for (const ShaderPresetEntry &p : g_shader_presets)
    if (shader_path_matches(p.path.c_str(), stored)) {
      preview = p.name;
      matched = true;
      break;
    }
  const float sp = th->spacing_y;
  // The drop-down takes what is left beside the three buttons (78, 72 and 64 wide) and the three
  // gaps. With 500 available and a spacing of 8 that is 500 - 214 - 24 = 262; it does not go below
  // 120.
  ImGui::SetNextItemWidth(std::max(120.0f, ImGui::GetContentRegionAvail().x - 78 - 72 - 64 - 3 * sp));
  if (ImGui::BeginCombo("##shader_preset", T(preview.c_str()))) {
    refresh_shader_presets();
    if (ImGui::Selectable(T("None"), !stored[0])) launcher_model_clear_shader_path(m);
    for (size_t i = 0; i < g_shader_presets.size(); i++) {
      const ShaderPresetEntry p = g_shader_presets[i];
      // Different files can get the same display name: "a-b.glsl" and "a_b.glsl" both read "A B".
      // The index keeps their entries apart, and the tooltip with the path lets the user tell them
      // apart.
      ImGui::PushID((int)i);
      if (ImGui::Selectable(T(p.name.c_str()), shader_path_matches(p.path.c_str(), stored)))
        shader_preset_choose(m, p.path.c_str());
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", p.path.c_str());
      ImGui::PopID();
    }
    // A path from outside the list has no entry of its own, so a disabled one is shown to mark the
    // current state. It cannot be picked, as there is no preset behind it.
    if (stored[0] && !matched) {
      ImGui::BeginDisabled();
      ImGui::Selectable(T("Custom"), true);
      ImGui::EndDisabled();
    }
    // The branch that follows runs while the list is closed. It shows the full stored path, which
    // the preview reduces to a name or to "Custom".
    ImGui::EndCombo();
  } else if (stored[0] && ImGui::IsItemHovered()) {
    ImGui::SetTooltip("%s", stored);
  }
  ImGui::SameLine(0, sp);
  if (ImGui::Button(T("Browse"), ImVec2(78, 30))) {
    static const char *const kPatterns[] = {"*.glsl", "*.glslp"};
    // A path picked here goes to the model as the picker gives it, without the relative form that
    // shader_preset_choose makes for presets from the list.
    s_pick_file(m, T("Select GLSL shader"), kPatterns, 2, T("GLSL shader (.glsl .glslp)"),
                [m](const char *path) { launcher_model_set_shader_path(m, path); });
  }
  ImGui::SameLine(0, sp);
  if (ImGui::Button(T("Folder"), ImVec2(72, 30))) {
    std::error_code ec;
    fs::create_directories(launcher_shader_root(), ec);
  }
  s_tooltip("Open assets/shaders to add presets.");
  ImGui::SameLine(0, sp);
  ImGui::BeginDisabled(!stored[0]);
  if (ImGui::Button(T("Clear"), ImVec2(64, 30))) launcher_model_clear_shader_path(m);
  ImGui::EndDisabled();
}

static const char kFrameBlendTip[] =
    "Average each frame with the previous one.\nSteadies alternate-frame flicker transparency\n(thrusters, "
    "explosions) as a CRT would; costs a\nlittle motion ghosting.";
static const char kRunAheadTip[] =
    "Emulate ahead and show a frame from the future, so\nthe game's own input lag is hidden. Each frame of "
    "depth\ncosts one extra emulated frame -- start at 1.\n\nLocal only: the runtime turns it off during "
    "netplay,\nwhere a peer's input cannot be predicted.";

static void s_window_scale(LauncherModel *m, const LauncherTheme *th) {
  // Stored scales below 2, including 0 or a negative value, are shown as 1x. The comparison uses
  // this adjusted value, so drawing the row does not write the setting.
  const int scale = m->settings.window_scale < 2 ? 1 : m->settings.window_scale;
  const int v = settings_combo_row("Window scale", th, "##window_scale", kScaleChoices, 6, scale);
  if (v != scale) launcher_model_set_scale(m, v);
}

static void s_fullscreen(LauncherModel *m, const LauncherTheme *th) {
  const int v = settings_combo_row("Fullscreen", th, "##fullscreen", kFullscreenChoices, 3, m->settings.fullscreen);
  if (v != m->settings.fullscreen) launcher_model_set_fullscreen(m, v);
}

static void s_screen_layout(LauncherModel *m, const LauncherTheme *th) {
  if (m->display_layout_count <= 0) return;
  if (s_cycle_row(th, "Screen layout", "screen_layout", launcher_model_display_layout_label(m), 180))
    launcher_model_cycle_display_layout(m);
}

static void s_integer_scale(LauncherModel *m, const LauncherTheme *th) {
  if (m->integer_scale_offered && s_check_row(th, "Integer scaling", "##intscale", m->settings.integer_scale))
    launcher_model_toggle_integer_scale(m);
}

static void s_linear_filter(LauncherModel *m, const LauncherTheme *th) {
  if (s_check_row(th, "Linear filtering", "##filter", m->settings.linear_filter)) launcher_model_toggle_filter(m);
}

static void s_frame_blend(LauncherModel *m, const LauncherTheme *th) {
  if (!m->frame_blend_offered) return;
  if (s_check_row(th, "Frame blending", "##frame_blend", m->settings.frame_blend))
    launcher_model_toggle_frame_blend(m);
  s_tooltip(kFrameBlendTip);
}

static void s_affine(LauncherModel *m, const LauncherTheme *th) {
  if (m->affine_filter_offered &&
      s_check_row(th, "Affine background smoothing", "##affine_filter", m->settings.affine_filter))
    launcher_model_toggle_affine_filter(m);
}

static void s_run_ahead(LauncherModel *m, const LauncherTheme *th) {
  if (!m->run_ahead_offered) return;
  const int v = settings_combo_row("Run-ahead", th, "##run_ahead", kRunAheadChoices, 5, m->settings.run_ahead);
  s_tooltip(kRunAheadTip);
  if (v != m->settings.run_ahead) launcher_model_set_run_ahead(m, v);
}

// The display rows for a descriptor with none of the options that call for s_full_layout. Rows
// drawn by both layouts live in the small helpers above; what differs is written out in each
// layout, such as VSync, a checkbox here and a drop-down there.
static void s_compact_layout(LauncherModel *m, const LauncherTheme *th) {
  RecompLauncherCSettings &s = m->settings;
  s_window_scale(m, th);
  // The render, present and smooth-motion boxes write straight into the settings instead of going
  // through a model toggle. The checkbox works on a bool copy because the settings fields are not
  // bool.
  if (launcher_model_render_pipeline_offered(m)) {
    bool v = s.render_thread != 0;
    s_row(th, "Render thread", 150);
    if (ImGui::Checkbox("##render_thread", &v)) s.render_thread = v;
    s_tooltip(
        "Draws on a separate thread so the game keeps running while a frame renders.\nTurn off if you see "
        "stutter or glitches. Applies at next launch.");
    // The two rows below depend on the render thread, so they are greyed out while the model
    // reports them as not enabled. Their stored values are kept and show up again when it is
    // turned back on.
    ImGui::BeginDisabled(!launcher_model_render_pipeline_children_enabled(m));
    v = s.present_thread != 0;
    s_row(th, "Present thread", 150);
    if (ImGui::Checkbox("##present_thread", &v)) s.present_thread = v;
    // The second test also accepts a disabled item, so the tip that explains the need for the
    // render thread can be read while the box is greyed out.
    if (launcher_imgui_hovered_for(kHoverDelay) || ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
      ImGui::SetTooltip("%s", T("Shows finished frames from another thread so waiting for the display never stalls "
                               "drawing.\nNeeds Render thread. Applies at next launch."));
    v = s.smooth_motion != 0;
    s_row(th, "Smooth motion", 150);
    if (ImGui::Checkbox("##frame_generation", &v)) s.smooth_motion = v;
    if (launcher_imgui_hovered_for(kHoverDelay) || ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
      ImGui::SetTooltip("%s", T("Adds extra in-between frames up to your display's refresh rate, made from the "
                               "camera.\nAdds up to one frame of delay. Needs Render thread. Applies at next "
                               "launch."));
    ImGui::EndDisabled();
  }
  s_fullscreen(m, th);
  s_screen_layout(m, th);
  draw_aspect_row(m, th);
  s_integer_scale(m, th);
  if (m->sharp_filter_offered) {
    if (s_cycle_row(th, "Scaling filter", nullptr, launcher_model_scaling_filter_label(m), 180))
      launcher_model_cycle_scaling_filter(m);
  } else {
    s_linear_filter(m, th);
  }
  s_affine(m, th);
  s_frame_blend(m, th);
  s_run_ahead(m, th);
  if (m->vsync_offered) {
    // The stored value 2 means off, as in the mode table of s_full_layout. The box is therefore
    // ticked for 1 and also for 3, the adaptive mode, which this layout does not name.
    if (s_check_row(th, "VSync", "##vsync", s.vsync != 2)) launcher_model_toggle_vsync(m);
    s_tooltip(
        "On: the swap waits for the panel — no tearing.\nOff: swap immediately — lowest display latency, may "
        "tear.\n\nThe runtime still paces frames to the console's own rate either way, so Off does not run the "
        "game fast.");
  }
  draw_shader_row(m, th);
  if (m->hdpack_offered) {
    bool on = s.hdpack_enabled != 0;
    if (ImGui::Checkbox(T("HD texture pack"), &on)) launcher_model_toggle_hdpack(m);
    ImGui::SameLine(0, 14);
    const float sp = th->spacing_y;
    char shown[600];
    // The path is shortened at its left so that its end stays readable, and 78 plus a gap is held
    // back for the Browse button. A width of at least 50 is passed even in a very narrow card.
    elide_left(s.hdpack_dir[0] ? s.hdpack_dir : T("(not set)"),
               std::max(50.0f, ImGui::GetContentRegionAvail().x - 78 - sp), shown, sizeof(shown));
    ImGui::AlignTextToFramePadding();
    s_text_in(th->text_muted, shown);
    ImGui::SameLine(0, 0);
    // Puts the button's right edge on the content edge. If the text already reaches further, the
    // larger cursor position wins, so the button follows the text instead of covering it.
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - 78));
    // The part after "##" is not displayed but counts towards the widget's identity. It keeps this
    // button apart from the shader row's "Browse" in the same card.
    if (ImGui::Button(T("Browse##hdpack"), ImVec2(78, 30)))
      s_pick_folder(m, T("Select HD pack folder (contains hires.txt)"),
                    [m](const char *dir) { launcher_model_set_hdpack_dir(m, dir); });
  }
}

static void s_full_layout(LauncherModel *m, const LauncherTheme *th) {
  // s refers to the live settings, so a change made by one row already counts for the rows drawn
  // after it in the same frame. Ticking "Dynamic resolution", for instance, brings up "Lowest
  // resolution" at once.
  RecompLauncherCSettings &s = m->settings;
  if (m->window_size_offered) {
    if (s_cycle_row(th, "Window size", "window_size", launcher_model_window_size_label(m)))
      launcher_model_cycle_window_size(m);
  } else {
    s_window_scale(m, th);
  }
  s_integer_scale(m, th);
  if (launcher_model_renderer_offered(m)) {
    s_row(th, "Renderer", 150);
    ImGui::SetNextItemWidth(150);
    const char *current = launcher_model_renderer_label(m);
    if (ImGui::BeginCombo("##renderer", T(current))) {
      for (int i = 0; i < launcher_model_renderer_count(m); i++) {
        const char *label = launcher_model_renderer_label_at(m, i);
        // Renderers without a label are left out, but i still counts them. The index passed to the
        // model is therefore the position in its own list, not in the visible menu.
        if (!*label) continue;
        ImGui::PushID(i);
        if (ImGui::Selectable(T(label), i == s.renderer_index)) launcher_model_set_renderer(m, i);
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    s_tooltip(current);
    const char *note = launcher_model_renderer_note(m);
    if (!s_empty(note)) s_text_in(th->text_muted, T(note));
  }
  // The list of resolutions takes precedence: the supersampling button appears only when the model
  // offers no such list but does set internal_res_offered.
  if (launcher_model_internal_resolution_offered(m)) {
    s_row(th, "Internal resolution", 150);
    ImGui::SetNextItemWidth(150);
    if (ImGui::BeginCombo("##internal_resolution", T(launcher_model_internal_resolution_label(m)))) {
      const int at = launcher_model_internal_resolution_index(m);
      for (int i = 0; i < launcher_model_internal_resolution_count(m); i++) {
        const char *label = launcher_model_internal_resolution_label_at(m, i);
        if (!*label) continue;
        ImGui::PushID(i);
        if (ImGui::Selectable(T(label), i == at)) launcher_model_set_internal_resolution(m, i);
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    s_tooltip(
        "Renders the game at this height, not an upscale.\nCost grows with the square of the scale.\nMatch "
        "display uses your monitor's full resolution.\nApplies when the game starts.\nNetplay: your view only; "
        "other players are unaffected.");
    const char *note = launcher_model_internal_resolution_note(m);
    if (!s_empty(note)) ImGui::TextWrapped("%s", T(note));
  } else if (m->internal_res_offered) {
    if (s_cycle_row(th, "Supersampling", "supersampling", launcher_model_supersampling_label(m)))
      launcher_model_cycle_supersampling(m);
    s_tooltip(
        "Internal-resolution SSAA.\nOffline: full software/GL supersampling.\nNetplay (OpenGL): present quality "
        "via GPU FBO;\nCPU VRAM authority stays at 1x for snaps/digests.");
  }
  // The row needs renderer index 1 and an internal_res other than 1. When another choice hides it,
  // dynamic_res is not cleared, so the earlier setting is back once the row returns.
  if (m->dynamic_res_offered && s.renderer_index == 1 && s.internal_res != 1) {
    bool on = s.dynamic_res != 0;
    s_row(th, "Dynamic resolution", ImGui::GetFrameHeight());
    if (ImGui::Checkbox("##dynamic_resolution", &on)) s.dynamic_res = on;
    s_tooltip("Steps down when the game misses frame budgets, then returns to full resolution when there is room.");
    if (s.dynamic_res) {
      static const SettingsChoice kLowest[] = {{1, "Native"}, {720, "720p"}, {1080, "1080p"}, {1440, "1440p"}};
      // Values outside the table read as "720p" in the preview. A stored 900 shows that text while
      // no entry in the open list is marked, and it stays 900 until the user picks something.
      const char *preview = s.dynamic_res_min == 1440   ? "1440p"
                            : s.dynamic_res_min == 1080 ? "1080p"
                            : s.dynamic_res_min == 1    ? "Native"
                                                        : "720p";
      s_row(th, "Lowest resolution", 150);
      ImGui::SetNextItemWidth(150);
      if (ImGui::BeginCombo("##dynamic_resolution_min", T(preview))) {
        for (const SettingsChoice &c : kLowest)
          if (ImGui::Selectable(T(c.label), c.value == s.dynamic_res_min)) s.dynamic_res_min = c.value;
        ImGui::EndCombo();
      }
    }
  }
  s_fullscreen(m, th);
  s_screen_layout(m, th);
  draw_aspect_row(m, th);
  // Only one filter row is drawn. The scaling filter wins over the texture filter, and the plain
  // linear checkbox is the fallback when neither is offered.
  if (m->sharp_filter_offered) {
    if (s_cycle_row(th, "Scaling filter", nullptr, launcher_model_scaling_filter_label(m)))
      launcher_model_cycle_scaling_filter(m);
  } else if (m->texture_filter_offered) {
    if (s_cycle_row(th, "Texture filtering", nullptr, launcher_model_texture_filter_label(m)))
      launcher_model_toggle_texture_filter(m);
  } else {
    s_linear_filter(m, th);
  }
  s_frame_blend(m, th);
  if (m->antialias_offered && s_cycle_row(th, "Antialiasing", "antialiasing", launcher_model_aa_label(m)))
    launcher_model_cycle_aa(m);
  if (m->fmv_filter_offered) {
    // With antialiasing offered and set to 0 the video filter has no say, so the button is locked
    // and reads "Nearest". Only the displayed text changes; the stored filter is shown again when
    // antialiasing is turned on.
    const bool hard = m->antialias_offered && s.antialias == 0;
    ImGui::BeginDisabled(hard);
    if (s_cycle_row(th, "FMV filtering", "fmv_filter", hard ? "Nearest" : launcher_model_fmv_filter_label(m)))
      launcher_model_cycle_fmv_filter(m);
    ImGui::EndDisabled();
    // EndDisabled draws nothing, so the button is still the last item here. The true argument is
    // needed because that button is disabled.
    if (hard) s_tooltip_now("Antialiasing is off, so video is presented with hard pixels.", true);
  }
  s_affine(m, th);
  draw_shader_row(m, th);
  if (m->perspective_offered) {
    if (s_check_row(th, "Perspective textures", "##persptex", s.perspective_texturing))
      launcher_model_toggle_perspective_texturing(m);
    s_tooltip_now(
        "Interpolates textures with perspective, which stops large floors and walls from warping as the camera "
        "moves.\n\nApplied only to polygons the runtime can prove came from the 3D pipeline, so 2D art and menus "
        "are left alone.");
  }
  if (m->screen_kind_offered &&
      s_cycle_row(th, "Screen model", "screen_model", launcher_model_screen_kind_label(m), 220))
    launcher_model_cycle_screen_kind(m);
  if (m->scanlines_offered) {
    ImGui::AlignTextToFramePadding();
    s_text_in(th->text_muted, T("Scanlines"));
    ImGui::SameLine(0, th->spacing_x);
    bool on = s.scanlines != 0;
    if (ImGui::Checkbox("##scanlines", &on)) launcher_model_toggle_scanlines(m);
    s_tooltip(
        "Darkens the gaps between display lines for a CRT look.\nApplied at the console's own scanline pitch; "
        "cleanest when the\nwindow is at least twice the console's line count tall.");
    // The strength row exists only while scanlines are on. The slider works on a percentage from 1
    // to 100 that the model reads and writes, so zero strength is not offered here; the checkbox
    // is the way to turn the effect off.
    if (s.scanlines) {
      ImGui::AlignTextToFramePadding();
      s_text_in(th->text_muted, T("Scanline strength"));
      ImGui::SameLine(0, th->spacing_x);
      ImGui::PushID("scanline_strength");
      int pct = launcher_model_scanline_strength_pct(m);
      ImGui::SetNextItemWidth(150);
      if (ImGui::SliderInt("##scanline_strength", &pct, 1, 100, "%d%%"))
        launcher_model_set_scanline_strength_pct(m, pct);
      ImGui::PopID();
    }
  }
  // Interpolation is hidden for renderer index 0 even when the descriptor offers it. The target
  // row further depends on the checkbox, so it is not drawn while interpolation is off.
  if (m->interp_fps_offered && s.renderer_index != 0) {
    if (s_check_row(th, "Frame interpolation", "##fi", s.frame_interp)) launcher_model_toggle_frame_interp(m);
    if (s.frame_interp &&
        s_cycle_row(th, "Presentation target", "interp_fps", launcher_model_interp_fps_label(m)))
      launcher_model_cycle_interp_fps(m);
  }
  if (m->vsync_offered) {
    s_row(th, "VSync", 150);
    ImGui::SetNextItemWidth(150);
    if (ImGui::BeginCombo("##vsync_mode", T(launcher_model_vsync_label(m)))) {
      // The stored codes are not menu positions: Off is 2, On is 1 and Adaptive is 3. The table
      // carries the code with each label so the entries can stand in a natural order.
      static const SettingsChoice kModes[] = {{2, "Off"}, {1, "On"}, {3, "Adaptive"}};
      for (const SettingsChoice &c : kModes)
        if (ImGui::Selectable(T(c.label), s.vsync == c.value)) launcher_model_set_vsync(m, c.value);
      ImGui::EndCombo();
    }
    s_tooltip(
        "On: the swap waits for the panel — no tearing.\nOff: swap immediately — lowest display latency, may "
        "tear.\nAdaptive: vsync while the game keeps up, immediate when it drops below the refresh rate.\n\nThe "
        "runtime still paces frames to the console's own rate either way, so Off does not run the game fast.");
  }
  if (m->skip_fmv_offered && s_check_row(th, "Skip FMVs", "##skipfmv", s.skip_fmv)) launcher_model_toggle_skip_fmv(m);
  if (m->rewind_offered) {
    if (s_check_row(th, "Rewind", "##rewind_enabled", s.rewind_enabled)) launcher_model_toggle_rewind_enabled(m);
    s_tooltip(
        "Rewind the last few seconds of play (F8, or Select+R3).\nOff by default: it keeps whole-machine "
        "snapshots in memory,\nwhich costs hundreds of MB and a capture every few frames.\nTurning it off frees "
        "that immediately.");
    // Depth and interval stay visible but locked while rewind is off, so the user can see what
    // would apply. Their values are left alone.
    ImGui::BeginDisabled(!s.rewind_enabled);
    if (s_cycle_row(th, "Rewind buffer", "rewind_depth", launcher_model_rewind_depth_label(m)))
      launcher_model_cycle_rewind_depth(m);
    s_tooltip(
        "How many local rewind snapshots to keep (50 / 100 / 150 / 200).\nEach one is a few MB of machine "
        "state.\nTakes effect on the next launch.");
    if (s_cycle_row(th, "Rewind interval", "rewind_interval", launcher_model_rewind_interval_label(m)))
      launcher_model_cycle_rewind_interval(m);
    s_tooltip(
        "Frames between rewind snapshots (1 / 4 / 8 / 12 / 15).\nFMV still densifies toward 4 when this is "
        "sparser.\nTakes effect on the next launch.");
    ImGui::EndDisabled();
  }
  s_run_ahead(m, th);
  if (m->hdpack_offered) {
    bool on = s.hdpack_enabled != 0;
    if (ImGui::Checkbox(T("HD textures"), &on)) launcher_model_toggle_hdpack(m);
    ImGui::SameLine(0, 14);
    const char *dir = s.hdpack_dir;
    const char *base = s_base_name(dir);
    // A folder path that ends in a separator has an empty base name: "packs/hd/" gives "". The
    // whole path is shown in that case, and the last folder name otherwise; the tooltip gives the
    // full path.
    const char *shown_text = dir[0] ? (*base ? base : dir) : T("(none selected)");
    char shown[600];
    elide_left(shown_text, ImGui::GetContentRegionAvail().x, shown, sizeof(shown));
    s_text_in(th->text_muted, shown);
    if (dir[0] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", dir);
  }
}

// Draws the display card from top to bottom: the graphics preset with its detection result when
// the model offers presets, then either the full or the compact list of rows.
void draw_display_controls(LauncherModel *m, const LauncherTheme *th) {
  eyebrow_tracked(T("DISPLAY"));
  if (launcher_model_quality_offered(m)) {
    // This has to run before the preset is read below, so that the drop-down shows the value the
    // model holds after tracking.
    launcher_model_quality_track(m);
    const float sp = th->spacing_y;
    const float combo_w = std::max(110.0f, 58 - sp);
    s_row(th, "Graphics preset", combo_w + sp + 92);
    const int current = m->settings.quality_preset;
    ImGui::SetNextItemWidth(combo_w);
    // Preset codes in this card: 0 reads "Detected", 1 to 4 are the presets that can be picked,
    // and 5 is "Custom".
    if (ImGui::BeginCombo("##quality_preset", T(current == 0 ? "Detected" : launcher_model_quality_label(current)))) {
      for (int preset = 1; preset <= 4; preset++) {
        // Bit n - 1 of the mask offers preset n. A mask of 0xB (binary 1011) lists presets 1, 2
        // and 4 and skips 3.
        if (!(m->quality_mask & (1u << (preset - 1)))) continue;
        char label[96];
        if (preset == m->quality_detected)
          snprintf(label, sizeof(label), "%s (%s)", T(launcher_model_quality_label(preset)), T("detected"));
        else
          snprintf(label, sizeof(label), "%s", T(launcher_model_quality_label(preset)));
        ImGui::PushID(preset);
        if (ImGui::Selectable(label, preset == current)) launcher_model_quality_select(m, preset);
        ImGui::PopID();
      }
      // Custom is listed only while it is in force, and disabled, because it results from changing
      // single options and has no values of its own to apply.
      if (current == 5) {
        ImGui::BeginDisabled();
        ImGui::Selectable(T("Custom"), true);
        ImGui::EndDisabled();
      }
      ImGui::EndCombo();
    }
    s_tooltip(
        "Sets every graphics option below for your hardware.\nChange any of them and the preset becomes "
        "Custom;\nyour choices are then kept until you pick a preset again.\nDynamic resolution still steps down "
        "if a frame runs late.");
    ImGui::SameLine(0, sp);
    // Without a detection callback there is nothing to run, so the button is greyed out. Its tip
    // is drawn after EndDisabled and accepts a disabled item, so it can be read in either state.
    ImGui::BeginDisabled(!m->quality_detect_cb);
    if (ImGui::Button(T("Re-detect"), ImVec2(92, 0))) launcher_model_quality_redetect(m);
    ImGui::EndDisabled();
    if (launcher_imgui_hovered_for(kHoverDelay) || ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
      ImGui::SetTooltip("%s", T("Detect this computer again and apply the preset it suits."));
    if (!s_empty(m->quality_detect_text)) {
      char line[512];
      const int detected = m->quality_detected;
      // The preset's name is put before the text only for a code from 1 to 4; otherwise the text
      // stands alone. The "based on" line further needs Custom to be in force and a base preset in
      // the same range, which keeps codes without a preset from being looked up.
      if (detected >= 1 && detected <= 4) {
        snprintf(line, sizeof(line), "%s %s: %s", T("Detected"), T(launcher_model_quality_label(detected)),
                 T(m->quality_detect_text));
        s_wrapped_in(th->text_muted, line);
        const int base = m->settings.quality_base_preset;
        if (current == 5 && base >= 1 && base <= 4) {
          snprintf(line, sizeof(line), "%s %s", T("Custom, based on"), T(launcher_model_quality_label(base)));
          s_wrapped_in(th->text_muted, line);
        }
      } else {
        s_wrapped_in(th->text_muted, T(m->quality_detect_text));
      }
    }
  }
  // One of these options is enough to choose the full layout. Options that both layouts can draw,
  // such as shaders, VSync, run-ahead and the HD pack, are left out on purpose of this test: alone
  // they fit the compact one.
  const bool full = m->window_size_offered || launcher_model_renderer_offered(m) || m->internal_res_offered ||
                    m->antialias_offered || m->texture_filter_offered || m->screen_kind_offered ||
                    m->scanlines_offered || m->fmv_filter_offered || m->interp_fps_offered ||
                    m->skip_fmv_offered || m->perspective_offered || m->rewind_offered;
  if (full)
    s_full_layout(m, th);
  else
    s_compact_layout(m, th);
}

// A settings card: fitted to its content when it grows or the page has one
// column, else filling its grid cell without scrolling.
static void s_settings_card(const char *id, bool grows, LauncherModel *m, const LauncherTheme *th,
                            void (*body)(LauncherModel *, const LauncherTheme *)) {
  if (grows || !g_settings_two_col) {
    launcher_imgui_begin_fit_child(id, ImGui::GetContentRegionAvail().x, true);
    body(m, th);
    launcher_imgui_end_fit_child();
  } else {
    // A size of zero in both directions takes the rest of the grid cell. EndChild is due whatever
    // BeginChild returned, unlike EndCombo and EndTable, so it is called without a condition.
    ImGui::BeginChild(id, ImVec2(0, 0), true, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    body(m, th);
    ImGui::EndChild();
  }
}

void panel_video_draw(LauncherModel *m, const LauncherTheme *th) {
  s_settings_card("disp", video_card_grows(m), m, th, draw_display_controls);
}

// ---- Audio card

// The descriptor's audio_device_offered flag offers the high-quality
// sound-chip interpolation; the device list needs no flag.
bool audio_card_grows(const LauncherModel *m) {
  return m && (m->audio_device_offered || m->language_count > 0 || m->audio_device_count > 0);
}

void draw_audio_controls(LauncherModel *m, const LauncherTheme *th) {
  RecompLauncherCSettings &s = m->settings;
  eyebrow_tracked(T("AUDIO"));
  // The sample rate row is left out for a profile that fixes the rate. Without a profile the row
  // is shown.
  if (!(m->profile && m->profile->fixed_sample_rate)) {
    if (s_cycle_row(th, "Sample rate", nullptr, launcher_model_freq_label(m))) launcher_model_cycle_freq(m);
  }
  // The control is 144 wide in total: the minus button of 32, a slot of 74 for the number, a gap
  // of 6 and the plus button of 32.
  s_row(th, "Volume", 32 + 74 + 6 + 32);
  ImGui::PushID("vol");
  if (ImGui::Button(T("-"), ImVec2(32, 30))) launcher_model_volume_delta(m, -5);
  ImGui::SameLine(0, 0);
  char text[16];
  snprintf(text, sizeof(text), "%d%s", s.volume, "%");
  const char *shown = T(text);
  const float slot_x = ImGui::GetCursorPosX();
  // Centres the number in its slot: a text 28 wide starts (74 - 28) / 2 = 23 into it. The plus
  // button is placed from slot_x rather than from the end of the text, so it stays still under the
  // pointer when "95%" becomes "100%".
  ImGui::SetCursorPosX(slot_x + (74 - ImGui::CalcTextSize(shown).x) / 2);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(shown);
  ImGui::SameLine(0, 0);
  ImGui::SetCursorPosX(slot_x + 74 + 6);
  if (ImGui::Button(T("+"), ImVec2(32, 30))) launcher_model_volume_delta(m, 5);
  ImGui::PopID();
  if (m->audio_device_count > 0 && m->audio_devices) {
    ImGui::AlignTextToFramePadding();
    s_text_in(th->text_muted, T("Output device"));
    ImGui::SameLine(0, th->spacing_x);
    ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x);
    if (ImGui::BeginCombo("##audiodev", T(launcher_model_audio_device_label(m)))) {
      // Null asks the model for the system default. The entry is marked while the stored device
      // name is empty.
      if (ImGui::Selectable(T("(system default)"), !s.audio_device[0])) launcher_model_set_audio_device(m, nullptr);
      for (int i = 0; i < m->audio_device_count; i++) {
        const char *name = m->audio_devices[i];
        // Devices without a name are skipped, since the setting identifies a device by its name
        // and an empty one means the default. The pushed index separates devices that report the
        // same name.
        if (s_empty(name)) continue;
        ImGui::PushID(i);
        if (ImGui::Selectable(T(name), strcmp(name, s.audio_device) == 0)) launcher_model_set_audio_device(m, name);
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
  }
  if (m->audio_device_offered) {
    if (s_check_row(th, "High-quality SPU", "##spuhq", s.spu_hq)) launcher_model_toggle_spu_hq(m);
  }
  if (m->msu1_offered) {
    bool on = s.msu1_enabled != 0;
    if (ImGui::Checkbox(T("Enable MSU-1 music"), &on)) launcher_model_toggle_msu1(m);
    if (!s_empty(m->msu1_help_text)) {
      ImGui::SameLine(0, 6);
      s_text_in(th->primary, "(?)");
      if (ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        // The wrap position breaks long help text into lines about 360 wide; without it the
        // tooltip would grow to the length of its longest line. It needs its matching pop before
        // EndTooltip.
        ImGui::PushTextWrapPos(360);
        ImGui::TextUnformatted(T(m->msu1_help_text));
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
      }
    }
    ImGui::SameLine(0, 14);
    char shown[600];
    elide_left(s.msu1_dir[0] ? s.msu1_dir : T("(not set)"),
               std::max(50.0f, ImGui::GetContentRegionAvail().x - 78 - th->spacing_y), shown, sizeof(shown));
    ImGui::AlignTextToFramePadding();
    s_text_in(th->text_muted, shown);
    ImGui::SameLine(0, 0);
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - 78));
    if (ImGui::Button(T("Browse##msu1"), ImVec2(78, 30)))
      s_pick_folder(m, T("Select MSU-1 music folder"), [m](const char *dir) { launcher_model_set_msu1_dir(m, dir); });
  }
  // Both the count and the list must be there for the section to be drawn. With one language the
  // button is shown as well.
  if (m->language_count > 0 && m->languages) {
    ImGui::Dummy(ImVec2(0, 6));
    eyebrow_tracked(T("LOCALIZATION"));
    if (s_cycle_row(th, "Language", nullptr, launcher_model_language_label(m))) launcher_model_cycle_language(m);
  }
}

void panel_audio_draw(LauncherModel *m, const LauncherTheme *th) {
  s_settings_card("audio", audio_card_grows(m), m, th, draw_audio_controls);
}

// ---- Hotkeys card

uint32_t launcher_hotkeys_shown(const LauncherModel *m) {
  // Builds a mask in which bit i shows hotkey i. Without a profile bits 0 to 10 are set (0x7FF);
  // the solar sensor adds bits 11 to 13 (0x3800) and the launcher hotkey bit 16. The final mask
  // keeps 18 bits, matching the 18 entries panel_hotkeys_draw walks through, so a larger profile
  // mask cannot ask for more.
  if (!m) return 0;
  uint32_t mask = m->profile ? m->profile->hotkey_mask : 0x7FFu;
  if (m->solar_offered) mask |= 0x3800u;
  if (m->launcher_hotkey_offered) mask |= 1u << 16;
  return mask & 0x3FFFFu;
}

int launcher_hotkey_columns(float width) {
  // A column needs 280, and the result is held between 1 and 3: a width of 500 gives 1, 600 gives
  // 2, and 1200 would give 4 but is cut to 3.
  const int n = (int)(width / 280.0f);
  return n < 1 ? 1 : n > 3 ? 3 : n;
}

// The save-state slot keys after the hotkeys, a name and its keys per cell,
// a slot's save and load side by side where two columns fit; config.ini's
// [KeyMap] Save and Load rebind them.
static void s_draw_slot_keys(const LauncherModel *m, const LauncherTheme *th, int hotkey_columns) {
  // At most two columns, even where the hotkeys use three, so that a slot's save and load can
  // share a row.
  const int columns = hotkey_columns >= 2 ? 2 : 1;
  char names[2][kLauncherSlotKeys][24];
  float name_w = 0;
  bool any = false;
  for (int slot = 0; slot < kLauncherSlotKeys; slot++)
    for (int kind = 0; kind < 2; kind++) {
      // Kind 0 is save and kind 1 is load, the same order as in slot_key_labels. This first pass
      // formats the names and finds the widest among the keys that have a label; the second pass
      // needs that width to line up the key texts.
      snprintf(names[kind][slot], sizeof(names[kind][slot]), kind ? "Load slot %d" : "Save slot %d", slot + 1);
      if (!m->slot_key_labels[kind][slot][0]) continue;
      any = true;
      name_w = std::max(name_w, ImGui::CalcTextSize(names[kind][slot]).x);
    }
  // With no labelled key the function leaves before drawing the spacing, so the card gets no empty
  // strip at its end.
  if (!any) return;
  name_w += 16;
  ImGui::Spacing();
  // EndTable may be called only after a BeginTable that returned true, so a table that is not
  // drawn leaves at once.
  if (!ImGui::BeginTable("hk_slots", columns)) return;
  for (int slot = 0; slot < kLauncherSlotKeys; slot++)
    for (int kind = 0; kind < 2; kind++) {
      if (!m->slot_key_labels[kind][slot][0]) continue;
      ImGui::TableNextColumn();
      const float cell_x = ImGui::GetCursorPosX();
      s_text_in(th->text_muted, T(names[kind][slot]));
      ImGui::SameLine(0, 0);
      ImGui::SetCursorPosX(cell_x + name_w);
      s_text_in(th->text, T(m->slot_key_labels[kind][slot]));
    }
  ImGui::EndTable();
}

// Draws the hotkey table in two passes over the same mask, first measuring the names and then
// drawing them, followed by the fixed netplay chat key and the save-state slot keys. A click on a
// key's button starts a capture for that index in the model.
void panel_hotkeys_draw(LauncherModel *m, const LauncherTheme *th) {
  launcher_imgui_begin_fit_child("hotkeys", ImGui::GetContentRegionAvail().x, true);
  eyebrow_tracked(T("HOTKEYS"));
  const uint32_t shown = launcher_hotkeys_shown(m);
  // Only the entries for shown hotkeys are filled; the rest stay null. The drawing loop has to
  // test the same mask before it uses a name.
  const char *names[18] = {};
  float name_w = 0;
  for (int i = 0; i < 18; i++)
    if (shown & (1u << i)) {
      names[i] = T(launcher_hotkey_name(i));
      name_w = std::max(name_w, ImGui::CalcTextSize(names[i]).x);
    }
  name_w += 16;
  const int columns = launcher_hotkey_columns(ImGui::GetContentRegionAvail().x);
  if (ImGui::BeginTable("hk", columns)) {
    for (int i = 0; i < 18; i++) {
      if (!(shown & (1u << i))) continue;
      ImGui::TableNextColumn();
      // Several hotkeys can read "(unbound)" at once, so the index is what gives each button its
      // own identity.
      ImGui::PushID(i);
      const float cell_x = ImGui::GetCursorPosX();
      ImGui::AlignTextToFramePadding();
      s_text_in(th->text_muted, names[i]);
      ImGui::SameLine(0, 0);
      ImGui::SetCursorPosX(cell_x + name_w);
      // Read once, before the button, and kept for both colour tests below. A click begins a
      // capture in between, and testing the model again for the pop could then remove a colour
      // that was not pushed.
      const bool capturing = m->hotkey_capture_active && m->hotkey_capture_index == i;
      const char *label = capturing ? "[ press... ]" : m->hotkey_labels[i][0] ? m->hotkey_labels[i] : "(unbound)";
      if (capturing) ImGui::PushStyleColor(ImGuiCol_Button, s_col(th->primary));
      if (ImGui::Button(T(label), ImVec2(130, 0))) launcher_model_begin_hk_capture(m, i);
      if (capturing) ImGui::PopStyleColor();
      ImGui::PopID();
    }
    if (m->netplay_offered) {
      // The in-game chat's key is fixed: it is shown, not bound.
      ImGui::TableNextColumn();
      const float cell_x = ImGui::GetCursorPosX();
      ImGui::AlignTextToFramePadding();
      s_text_in(th->text_muted, T("Netplay chat"));
      ImGui::SameLine(0, 0);
      // This name was not part of the measuring loop, so its own width is taken into account here.
      // Where it is longer than the widest hotkey name, the button moves right instead of covering
      // it.
      ImGui::SetCursorPosX(cell_x + std::max(name_w, ImGui::CalcTextSize(T("Netplay chat")).x + 16));
      ImGui::BeginDisabled();
      ImGui::Button(T("T##netplay_chat_key"), ImVec2(130, 0));
      ImGui::EndDisabled();
      if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
        ImGui::SetTooltip("%s", T("Opens the chat line during a netplay match. Return sends it, Escape closes it."));
    }
    ImGui::EndTable();
  }
  s_draw_slot_keys(m, th, columns);
  launcher_imgui_end_fit_child();
}

// ---- System (BIOS) card

int avail_system(const LauncherModel *m) { return launcher_model_bios_applies(m) ? 1 : 0; }

// False also when the model has no profile or the profile has no id, so callers need no null tests
// of their own.
static bool s_profile_is(const LauncherModel *m, const char *id) {
  return m->profile && m->profile->id && strcmp(m->profile->id, id) == 0;
}

// The BIOS the descriptor names, or null when it names none.
static const char *s_named_bios(const LauncherModel *m) { return s_empty(m->bios_hint) ? nullptr : m->bios_hint; }

// The form for a BIOS the descriptor names: the chosen file, or whether the
// model found one by itself; the model's verdict; a picker and Clear.
static void s_named_bios_form(LauncherModel *m, const LauncherTheme *th, const char *bios) {
  // An empty path means that no file was chosen by hand. The BIOS can still be usable then, in
  // which case the text reads "Found automatically" instead of "Not selected".
  const char *path = m->settings.bios_path;
  const bool usable = m->bios_ok != 0;
  // 120 wide, or as wide as its label needs in the launcher's font (the
  // text hook returns its argument; it sees the label where it is drawn).
  const char *select = "Select BIOS...";
  const float button_w = std::max(120.0f, ImGui::CalcTextSize(select).x + 2 * ImGui::GetStyle().FramePadding.x);
  ImGui::AlignTextToFramePadding();
  s_text_in(th->text_muted, T("BIOS"));
  ImGui::SameLine(0, th->spacing_x);
  char shown[600];
  elide_left(path[0] ? path : T(usable ? "Found automatically" : "Not selected"),
             std::max(50.0f, ImGui::GetContentRegionAvail().x - button_w - th->spacing_y), shown, sizeof(shown));
  s_text_in(path[0] ? th->text : th->text_muted, shown);
  ImGui::SameLine(0, 0);
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - button_w));
  if (ImGui::Button(T(select), ImVec2(button_w, 34))) {
    char title[160];
    // The looked-up text serves as the format string, so a translation of it has to keep exactly
    // one %s. The same goes for the tooltip further down; the status format needs its two.
    snprintf(title, sizeof(title), T("Select %s"), bios);
    request_bios_picker(m, title, false);
  }
  // Sized to take the model's whole status text with room to spare. That text has priority;
  // without it the line is made from the BIOS name and "OK" or "required".
  char status[sizeof(m->bios_status) + 160];
  if (m->bios_status[0])
    snprintf(status, sizeof(status), "%s", T(m->bios_status));
  else
    snprintf(status, sizeof(status), T("%s %s"), bios, T(usable ? "OK" : "required"));
  // A usable BIOS can still be flagged by the model. The line is then drawn in the warning colour
  // although the file is accepted.
  s_wrapped_in(usable && !m->bios_flag ? th->success : th->warning, status);
  if (path[0]) {
    if (ImGui::Button(T("Clear"), ImVec2(0, 34))) launcher_model_request_bios_path(m, "");
    if (ImGui::IsItemHovered()) {
      char tip[320];
      snprintf(tip, sizeof(tip), T("Forget this file and look for %s automatically (beside the game, then in bios/)."),
               bios);
      ImGui::SetTooltip("%s", tip);
    }
  }
}

// Draws the BIOS card. A BIOS named by the descriptor gets its own form and ends the function
// early; otherwise the wording and buttons depend on whether the profile is "gba", "psx" or
// something else. The optimization button appears only for "psx" with a callback present.
void panel_system_draw(LauncherModel *m, const LauncherTheme *th) {
  launcher_imgui_begin_fit_child("system", ImGui::GetContentRegionAvail().x, true);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(14, 8));
  eyebrow_tracked(T("SYSTEM"));
  if (const char *bios = s_named_bios(m)) {
    s_named_bios_form(m, th, bios);
    // This early way out has to undo the padding and close the child just as the end of the
    // function does, or Dear ImGui's stacks would be left unbalanced for the rest of the frame.
    ImGui::PopStyleVar();
    launcher_imgui_end_fit_child();
    return;
  }
  const bool gba = s_profile_is(m, "gba"), psx = s_profile_is(m, "psx");
  const char *path = m->settings.bios_path;
  const float sp = th->spacing_y;
  ImGui::AlignTextToFramePadding();
  s_text_in(th->text_muted, T("BIOS"));
  ImGui::SameLine(0, th->spacing_x);
  char shown[600];
  elide_left(path[0] ? path : T(gba ? "Retail GBA BIOS required" : "OpenBIOS"),
             std::max(50.0f, ImGui::GetContentRegionAvail().x - 96 - sp), shown, sizeof(shown));
  s_text_in(path[0] ? th->text : th->text_muted, shown);
  ImGui::SameLine(0, 0);
  ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), ImGui::GetWindowContentRegionMax().x - 96));
  if (ImGui::Button(T("Browse"), ImVec2(96, 34)))
    request_bios_picker(m, T(gba ? "Select Game Boy Advance BIOS (gba_bios.bin)" : "Select BIOS file"), false);
  // For "psx" the second row is there even without a chosen file, with its button greyed out. For
  // other profiles it holds only Clear, which has a purpose only when a file is chosen.
  if (psx || path[0]) {
    // Moves right by the width of the "BIOS" label and its gap, so the buttons start below the
    // path rather than below the label.
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + ImGui::CalcTextSize(T("BIOS")).x + th->spacing_x);
    if (psx) {
      ImGui::BeginDisabled(!path[0]);
      if (ImGui::Button(T("Use OpenBIOS"), ImVec2(0, 34))) launcher_model_request_bios_path(m, "");
      ImGui::EndDisabled();
      s_tooltip_now(path[0] ? "Switch to bundled OpenBIOS (no rebuild)." : "OpenBIOS is already selected.", true);
      if (m->pgo_cb) {
        ImGui::Dummy(ImVec2(0, 14));
        s_wrapped_in(th->text_muted,
                     T("Train this PC on the intro FMV, then rebuild with profile-guided optimization. Safe for "
                       "rollback netplay — each peer may optimize independently."));
        ImGui::Dummy(ImVec2(0, 8));
        // The sign of disc_selected is tested first, so a negative index is not handed to the path
        // lookup. An empty path, or "--" as the size text, also counts as having no disc.
        const bool no_disc = m->disc_selected < 0 || !*launcher_model_disc_path(m, m->disc_selected) ||
                             strcmp(m->rom_size_text, "--") == 0;
        const bool disabled = no_disc || m->job_running;
        ImGui::BeginDisabled(disabled);
        if (ImGui::Button(T("Optimize FMV Playback"), ImVec2(0, 34))) launcher_model_request_pgo_optimize(m);
        ImGui::EndDisabled();
        if (disabled)
          s_tooltip_now(m->job_running ? "A build job is already running." : "Select a disc image first.", true);
        else
          s_tooltip_now("Instrument → play intro (~3 min) → rebuild with PGO. Uses existing generated C (no setup "
                        "wizard).");
      }
    } else {
      if (ImGui::Button(T("Clear"), ImVec2(0, 34))) launcher_model_request_bios_path(m, "");
      s_tooltip_now(gba ? "Remove this selection. A retail GBA BIOS is required before the game can launch."
                        : "Stop using this BIOS and go back to the one included with this build.");
    }
  }
  ImGui::PopStyleVar();
  launcher_imgui_end_fit_child();
}

// ---- Input card

int avail_input(const LauncherModel *m) {
  // Tests the same three options that panel_input_draw can show, so the card is offered exactly
  // when it would have a row. A new row there needs its test here.
  return launcher_model_multitap_available(m) || launcher_model_multitap_analog_available(m) ||
         launcher_model_virtual_stylus_available(m);
}

// Like s_tooltip, but breaks the text at a width of 320, for long tips that contain no line breaks
// of their own.
static void s_wrapped_tip(const char *text) {
  if (!launcher_imgui_hovered_for(kHoverDelay)) return;
  ImGui::BeginTooltip();
  ImGui::PushTextWrapPos(320);
  ImGui::TextUnformatted(T(text));
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

void panel_input_draw(LauncherModel *m, const LauncherTheme *th) {
  launcher_imgui_begin_fit_child("input", ImGui::GetContentRegionAvail().x, true);
  eyebrow_tracked(T("INPUT"));
  bool first = true;
  // Called before each row that is drawn. It adds space between rows but none above the first,
  // whichever of the optional rows that turns out to be.
  auto gap = [&] {
    if (!first) ImGui::Dummy(ImVec2(0, th->spacing_y));
    first = false;
  };
  if (launcher_model_multitap_available(m)) {
    gap();
    bool on = launcher_model_multitap_enabled(m) != 0;
    // The model offers a toggle rather than a setter, so the new tick is compared with the model's
    // state and the toggle is called only when they differ. The other two boxes in this card do
    // the same.
    if (ImGui::Checkbox(T("Multitap"), &on) && on != (launcher_model_multitap_enabled(m) != 0))
      launcher_model_toggle_multitap(m);
    s_wrapped_tip(
        "Enable SCPH-1070 multitap for 3+ player seats. Off limits Play Local to two native controller ports. "
        "Netplay lobbies with 3 or more players always use multitap.");
  }
  if (launcher_model_multitap_analog_available(m)) {
    gap();
    bool on = launcher_model_multitap_analog_enabled(m) != 0;
    if (ImGui::Checkbox(T("Multitap analog (hack)"), &on) && on != (launcher_model_multitap_analog_enabled(m) != 0))
      launcher_model_toggle_multitap_analog(m);
    s_wrapped_tip(
        "Allow DualShock sticks on multitap tap seats (not faithful — many titles expect digital taps). Saved to "
        "game.toml / settings. Netplay hosts can enforce this for the lobby.");
  }
  if (launcher_model_virtual_stylus_available(m)) {
    gap();
    bool on = launcher_model_virtual_stylus_enabled(m) != 0;
    if (ImGui::Checkbox(T("Virtual Stylus"), &on) && on != (launcher_model_virtual_stylus_enabled(m) != 0))
      launcher_model_toggle_virtual_stylus(m);
  }
  launcher_imgui_end_fit_child();
}

// ---- Solar sensor card

int avail_solar(const LauncherModel *m) { return m && m->solar_offered ? 1 : 0; }

// One postal-code and one country edit at a time, process-wide.
static bool s_zip_editing, s_cc_editing;
// The buffers hold the text being typed, apart from the stored setting, so that Cancel can drop
// it. With the closing zero they take 15 and 7 bytes of text.
static char s_zip_buf[16], s_cc_buf[8];

// One editable text row; set stores the text.
static void s_solar_text_row(LauncherModel *m, const LauncherTheme *th, const char *label, const char *input_id,
                             const char *save_id, const char *cancel_id, const char *edit_id, bool *editing,
                             char *buf, size_t size, float min_w, const char *stored, const char *unset,
                             void (*set)(LauncherModel *, const char *)) {
  // The row has two states, chosen by *editing: a text field with Save and Cancel, or the stored
  // text with Edit. The caller owns the flag and the buffer, and both must last from frame to
  // frame, which is why the callers pass statics.
  const float sp = th->spacing_y;
  const float left = ImGui::GetCursorPosX();
  const float avail = ImGui::GetContentRegionAvail().x;
  ImGui::AlignTextToFramePadding();
  s_text_in(th->text_muted, T(label));
  ImGui::SameLine(0, th->spacing_x);
  if (*editing) {
    // Leaves room for the two buttons of 78 and their two gaps: 400 available with a spacing of 8
    // gives 400 - 156 - 16 = 228. min_w is the lower limit.
    ImGui::SetNextItemWidth(std::max(min_w, avail - 156 - 2 * sp));
    // With this flag the call returns true when Enter is pressed, not on each edit. The buffer
    // still follows the typing, so Save can pass it on as it is.
    const bool enter = ImGui::InputText(input_id, buf, size, ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::SameLine(0, sp);
    // The button stands first in the condition so that it is drawn in the frame where Enter is
    // pressed too. With enter first, the short circuit would skip it.
    if (ImGui::Button(T(save_id), ImVec2(78, 28)) || enter) {
      set(m, buf);
      *editing = false;
    }
    ImGui::SameLine(0, sp);
    // Cancel only leaves the editing state. The typed text stays in the buffer, but the next Edit
    // overwrites it with the stored value.
    if (ImGui::Button(T(cancel_id), ImVec2(78, 28))) *editing = false;
  } else {
    if (stored[0])
      s_text_in(th->text, stored);
    else
      s_text_in(th->text_muted, T(unset));
    ImGui::SameLine(0, 0);
    ImGui::SetCursorPosX(std::max(ImGui::GetCursorPosX(), left + avail - 78));
    if (ImGui::Button(T(edit_id), ImVec2(78, 28))) {
      // Editing starts from the stored text, cut to the buffer's size if it is longer. The
      // placeholder for an unset value is not copied, so the field starts empty in that case.
      snprintf(buf, size, "%s", stored);
      *editing = true;
    }
  }
}

// Draws the light source buttons and then the rows for the current source: a level slider for the
// fixed source, or postal code, country and full-sun value for the live one.
void draw_solar_controls(LauncherModel *m, const LauncherTheme *th) {
  RecompLauncherCSettings &s = m->settings;
  eyebrow_tracked(T("SOLAR SENSOR"));
  // Source 0 is live and other values count as fixed. The value is read once before the buttons,
  // so after a click the tick and the rows below change with the next frame.
  const bool live = s.solar_source == 0;
  s_row(th, "Light source", 96 * 2 + th->spacing_y);
  if (ImGui::Button(T(live ? "Live ✓" : "Live"), ImVec2(96, 28))) launcher_model_set_solar_source(m, 0);
  s_tooltip_now("Read the current sunlight where you are.");
  ImGui::SameLine(0, th->spacing_y);
  if (ImGui::Button(T(live ? "Fixed" : "Fixed ✓"), ImVec2(96, 28))) launcher_model_set_solar_source(m, 1);
  s_tooltip_now("Hold a chosen level. Makes no network request.");
  ImGui::Dummy(ImVec2(0, 4));
  if (!live) {
    s_row(th, "Level", 200);
    int level = s.solar_manual_step;
    ImGui::SetNextItemWidth(200);
    if (ImGui::SliderInt("##solarlevel", &level, 0, 8, "%d / 8")) launcher_model_set_solar_manual_step(m, level);
    // The rows that follow concern the live source only, so the fixed one ends here after its
    // slider with levels 0 to 8.
    return;
  }
  s_solar_text_row(m, th, "Postal code", "##solarzip", "Save", "Cancel", "Edit", &s_zip_editing, s_zip_buf,
                   sizeof(s_zip_buf), 80, s.solar_zip, "(not set — sensor stays dark)", launcher_model_set_solar_zip);
  ImGui::Dummy(ImVec2(0, 4));
  // The "##cc" endings keep these buttons apart from the postal code row, whose visible labels are
  // the same and which stands in the same card.
  s_solar_text_row(m, th, "Country", "##solarcc", "Save##cc", "Cancel##cc", "Edit##cc", &s_cc_editing, s_cc_buf,
                   sizeof(s_cc_buf), 60, s.solar_country, "us", launcher_model_set_solar_country);
  ImGui::Dummy(ImVec2(0, 4));
  s_row(th, "Full sun", 200);
  // A value below 1 counts as unset and is shown as 900. That number is only displayed; it reaches
  // the settings when the user moves the slider, which runs from 300 to 1200.
  int full = s.solar_full_sun < 1 ? 900 : s.solar_full_sun;
  ImGui::SetNextItemWidth(200);
  if (ImGui::SliderInt("##solarfullsun", &full, 300, 1200, "%d W/m²")) launcher_model_set_solar_full_sun(m, full);
  s_tooltip_now("Irradiance that reads as a full gauge. Lower it in winter or at high latitude.");
}

void panel_solar_draw(LauncherModel *m, const LauncherTheme *th) {
  launcher_imgui_begin_fit_child("solar", ImGui::GetContentRegionAvail().x, true);
  draw_solar_controls(m, th);
  launcher_imgui_end_fit_child();
}

// ---- Online identity card

int avail_identity(const LauncherModel *m) { return m && m->identity_offered ? 1 : 0; }

// Draws the player name field and, when the descriptor supplies one, an explanatory text. The
// field edits settings.player_name in place, so there is no model call and no separate save step
// here.
void panel_identity_draw(LauncherModel *m, const LauncherTheme *th) {
  launcher_imgui_begin_fit_child("identity", ImGui::GetContentRegionAvail().x, true);
  eyebrow_tracked(T("ONLINE"));
  ImGui::TextUnformatted(T("Player name"));
  // A tiny negative width makes Dear ImGui stretch the field to the right edge of the card,
  // whereas 0 would select its default width.
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputTextWithHint("##identity_name", T("console default"), m->settings.player_name,
                           sizeof(m->settings.player_name));
  s_tooltip_now("The name other players see online (the console nickname). Leave empty for the default.");
  if (!s_empty(m->identity_text)) {
    ImGui::Dummy(ImVec2(0, 4));
    s_wrapped_in(th->text_muted, T(m->identity_text));
  }
  launcher_imgui_end_fit_child();
}
