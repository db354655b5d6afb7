/*
 * Draws the controller configuration page and the home-page cards for seats, saves and Transfer
 * Paks, rebuilding their widgets from the model on each draw. Controls edit local copies or
 * nothing at all and pass the change to launcher_model_* and launcher_binds_* calls.
 * launcher_controller_regions decides which parts of the page a seat gets, and
 * draw_controller_config_view draws them in a fixed order. Rebinding spans frames: a click begins
 * a capture, and later frames read the model's capture fields to show the waiting button and
 * prompt. The Auto Map position, rename buffers and banner timers are file statics shared by all
 * seats.
 */
#include "launcher/launcher_imgui_controller.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "launcher/launcher_binds.h"
#include "launcher/launcher_i18n.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_imgui_home.h"
#include "launcher/launcher_imgui_input.h"
#include "launcher/launcher_imgui_picker.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_model_media.h"
#include "launcher/launcher_platform_sdl3.h"
#include "launcher/launcher_screens.h"

// Looks the platform's button name up in a short rename table, so "back" reads "select" and
// "leftshoulder" reads "l1". Other names pass through unchanged, and an empty name becomes
// "button", so callers have text to show. The name is compared without a null check, so the
// platform call must return a string.
const char *settings_pad_button_label(int button) {
  static const struct {
    const char *sdl, *label;
  } kRenames[] = {{"back", "select"},     {"leftstick", "l3"},     {"rightstick", "r3"},
                  {"leftshoulder", "l1"}, {"rightshoulder", "r1"}};
  const char *name = launcher_platform_gamepad_button_name(button);
  for (const auto &r : kRenames)
    if (strcmp(name, r.sdl) == 0) return r.label;
  return *name ? name : "button";
}

// Turns a stored pad code into text by its range: 1 to 99 is button code - 1, 100 to 999 an axis
// direction, and 1000 upwards a chord held as a bit mask. Zero, negative codes and a chord without
// bits (exactly 1000) read "(unbound)". Code 5 names button 4. A null or zero-sized buffer is left
// alone.
void settings_pad_label(int code, char *out, size_t size) {
  if (!out || size == 0) return;
  std::string text;
  if (code >= 1 && code <= 99) {
    text = settings_pad_button_label(code - 1);
  } else if (code >= 100 && code <= 999) {
    // Two codes share an axis, the even one for the negative direction and the odd one for the
    // positive: 102 and 103 both give axis 1, shown with "-" and "+".
    const char *axis = launcher_platform_gamepad_axis_name((code - 100) / 2);
    text = std::string(*axis ? axis : "axis") + (code % 2 ? "+" : "-");
  } else if (code >= 1000) {
    // Bit b stands for button b, so 1005 leaves 5, which is bits 0 and 2, and the two names are
    // joined with " + ". The mask is unsigned so that testing bit 31 is well defined.
    const unsigned bits = (unsigned)(code - 1000);
    for (int b = 0; b < 32; b++)
      if (bits & (1u << b)) text += (text.empty() ? "" : " + ") + std::string(settings_pad_button_label(b));
  }
  // The text is cut to 95 characters here even when the caller's buffer is larger.
  char label[96];
  snprintf(label, sizeof(label), "%s", text.empty() ? "(unbound)" : text.c_str());
  snprintf(out, size, "%s", label);
}

// Some enabled mod feature asks for the 3D camera controls.
static bool s_camera_offered(const LauncherModel *m) {
  // A model may have no mod provider, or one without these two callbacks; either counts as no
  // request for camera controls.
  const RecompLauncherCModProvider *mods = m->mod_provider;
  if (!mods || !mods->feature_count || !mods->feature_get) return false;
  const int n = mods->feature_count(mods->user_data);
  for (int i = 0; i < n; i++) {
    // A fresh zeroed record for each index keeps one feature's flags from leaking into the next.
    RecompLauncherCModFeature f{};
    if (mods->feature_get(mods->user_data, i, &f) && f.enabled && f.camera_controls) return true;
  }
  return false;
}

// Returns the kControllerRegion bits for seat p, or 0 for a null model or a seat outside 0 to 7.
// The range check must come first because p indexes the settings arrays. Motion and camera belong
// to the first seat, and the mouse region needs a seat whose source is 1. For example, seat 1 on
// source 1 with the mouse offered and no pak, light gun or assist actions gets Mouse and Bindings.
unsigned launcher_controller_regions(const LauncherModel *m, int p) {
  if (!m || p < 0 || p > 7) return 0;
  unsigned regions = 0;
  if (p < launcher_model_pak_ports(m)) regions |= kControllerRegionPak;
  if (m->mouse_offered && m->settings.player_source[p] == 1) regions |= kControllerRegionMouse;
  if (p == 0 && m->gyro_offered) regions |= kControllerRegionMotion;
  if (p == 0 && s_camera_offered(m)) regions |= kControllerRegionCamera;
  // Leaving here drops the light gun and assist regions along with the bindings, so those two bits
  // imply the bindings bit. draw_controller_config_view relies on that when it returns early.
  if (m->bindings_panel_hidden) return regions;
  regions |= kControllerRegionBindings;
  if (m->zapper_offered) regions |= kControllerRegionLightGun;
  if (m->assist_count > 0) regions |= kControllerRegionAssist;
  return regions;
}

// ---- Drawing

static const char *T(const char *text) { return launcher_i18n_text(text); }

// View state, one set for all seats.
static char s_snes_rename_buf[64];
// Stays true from the Rename click until the dialog closes; s_profile_buttons uses it to open the
// popup and to keep it open.
static bool s_snes_rename_open;
// The seat being auto-mapped and the next position to capture. Both are -1 when no run is in
// progress, and they are reset together.
static int s_automap_i = -1, s_automap_player = -1;

// The row number is also the index into the model's camera_labels and the argument of
// launcher_model_begin_camera_capture, so the order must match theirs. kPadDefaults runs parallel
// to it.
static const char *const kActionLabels[12] = {"Look up",    "Look down",  "Look left",       "Look right",
                                              "Roll left",  "Roll right", "Zoom in",         "Zoom out",
                                              "Sprites smaller", "Sprites larger", "Reset view", "Toggle Voxel 3D"};
// Display text for the third column of the camera table; no binding is read from it.
static const char *const kPadDefaults[12] = {"Right stick up", "Right stick down", "Right stick left",
                                             "Right stick right", "-", "-", "-", "-", "-", "-", "-", "-"};

// False when the model has no profile or the profile has no id, so callers can test an id without
// checking first.
static bool s_profile_is(const LauncherModel *m, const char *id) {
  return m->profile && m->profile->id && strcmp(m->profile->id, id) == 0;
}

static ImVec4 s_col(const LauncherThemeColor &c) { return launcher_imgui_color(c); }

// Translates the text itself, so callers pass the untranslated string. Printing through "%s" keeps
// a percent sign in a translation from being read as a format.
static void s_muted(const LauncherTheme *th, const char *text) {
  ImGui::TextColored(s_col(th->text_muted), "%s", T(text));
}

// A muted row label; the row's control follows after the label gap.
static void s_row_label(const LauncherTheme *th, const char *text) {
  ImGui::AlignTextToFramePadding();
  s_muted(th, text);
  ImGui::SameLine(0, th->spacing_x);
}

// Prefers the profile's own label and falls back to launcher_button_name when the profile has no
// table or b lies outside it. The result is not translated.
static const char *s_button_name(const LauncherModel *m, int b) {
  if (m->profile && m->profile->pad_buttons && b >= 0 && b < m->profile->button_count)
    return m->profile->pad_buttons[b].label;
  return launcher_button_name(b);
}

// The seat's pad as the launcher lists it: by instance, else by GUID.
static const LauncherGamepadInfo *s_seat_pad(const LauncherModel *m, int p) {
  // Source 2 is a gamepad; seats on any other source have no pad to look up.
  if (m->settings.player_source[p] != 2) return nullptr;
  const char *guid = m->settings.player_pad_guid[p];
  for (int i = 0; i < g_pad_count; i++) {
    // The setting holds the instance id plus one, which leaves 0 free to mean none: a stored 3
    // matches the pad whose instance_id is 2.
    if (m->settings.player_pad_instance1[p] > 0 &&
        g_pads[i].instance_id + 1 == (uint32_t)m->settings.player_pad_instance1[p])
      return &g_pads[i];
    // Both GUIDs must be non-empty, or a seat without a stored pad would match a listed pad that
    // reports none.
    if (guid[0] && g_pads[i].guid[0] && strcmp(g_pads[i].guid, guid) == 0) return &g_pads[i];
  }
  return nullptr;
}

// A seat without a stored instance counts as at rest, so code that waits for a release is not held
// up by a pad that is not there. The stored value is one above the id that the input call takes.
static bool s_seat_pad_at_rest(const LauncherModel *m, int p) {
  return m->settings.player_pad_instance1[p] <= 0 ||
         launcher_input_gamepad_at_rest((uint32_t)(m->settings.player_pad_instance1[p] - 1)) != 0;
}

// The begin call's result is ignored: a region submits its content and reaches s_region_end in any
// case, which keeps the child windows paired.
static void s_region_begin(const char *id) { launcher_imgui_begin_fit_child(id, 0, true); }
static void s_region_end() {
  launcher_imgui_end_fit_child();
  ImGui::Spacing();
}

// A profile's pad buttons beside the input source: each profile names its
// buttons, its rename popup and the operations they call.
struct ProfileButtons {
  // When null, the Save button is left out and save_tip and save_fn go unused.
  const char *save;  // null: none
  const char *save_tip;
  const char *rename;
  const char *remove;
  const char *remove_tip;  // null: none
  const char *popup, *prompt, *input_id;
  // The buffer, the open flag and the banner time point at statics because the dialog lives across
  // many frames while this struct is rebuilt on each one.
  char *buf;
  size_t buf_size;
  bool *open;
  // The launcher_ui_now time at which the saved banner disappears.
  double *saved_until;  // null: no banner
  // These three operations take the seat counted from 1, unlike the 0-based p used for indexing.
  void (*save_fn)(LauncherModel *, int);
  void (*rename_fn)(LauncherModel *, int, const char *);
  void (*remove_fn)(LauncherModel *, int);
};

static const char kSaveTip[] =
    "Store this controller's mapping, name and deadzone so it comes back next time it is selected";

static char s_n64_rename_buf[64], s_rename_buf[64];
static bool s_n64_rename_open, s_rename_open;
// End times of the "Input Profile Saved!" banners. The last two belong to the gamepad and keyboard
// pages of the PSX bindings, so saving on one does not light the banner on the other.
static double s_n64_saved_until, s_profile_saved_until, s_kb_profile_saved_until;

// Stays on the line of the item drawn before it, and draws nothing once the time has passed.
static void s_saved_banner(const LauncherTheme *th, double until) {
  if (launcher_ui_now() >= until) return;
  ImGui::SameLine();
  ImGui::TextColored(s_col(th->accent), "%s", T("Input Profile Saved!"));
}

// Continues the line of the input source combo with the Save, Rename and Delete buttons, then runs
// the rename dialog. The dialog is drawn outside the disabled block, so it stays usable whatever
// state the buttons are in. Arrays are indexed with p, while the profile operations get p + 1.
static void s_profile_buttons(LauncherModel *m, const LauncherTheme *th, int p, const ProfileButtons &b) {
  const int seat = p + 1;
  // The operations concern one particular controller, so the buttons need a seat set to a gamepad
  // with a stored GUID.
  const bool chosen = m->settings.player_source[p] == 2 && m->settings.player_pad_guid[p][0];
  ImGui::BeginDisabled(!chosen);
  if (b.save) {
    ImGui::SameLine();
    if (ImGui::Button(T(b.save))) {
      b.save_fn(m, seat);
      if (b.saved_until) *b.saved_until = launcher_ui_now() + 2.5;
    }
    if (chosen && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T(b.save_tip));
  }
  ImGui::SameLine();
  if (ImGui::Button(T(b.rename))) {
    // The dialog starts from the current name, cut to the buffer size. Filling it on the click and
    // not while drawing is what lets the user's typing survive from frame to frame.
    snprintf(b.buf, b.buf_size, "%s", m->player_pad_name[p]);
    *b.open = true;
  }
  ImGui::SameLine();
  // Pushes the 130 px button to the right edge. The cursor moves only to the right, so in a narrow
  // window the button follows the previous one and does not cover it.
  const float right = ImGui::GetWindowContentRegionMax().x - 130;
  if (ImGui::GetCursorPosX() < right) ImGui::SetCursorPosX(right);
  if (ImGui::Button(T(b.remove), ImVec2(130, 0))) b.remove_fn(m, seat);
  if (chosen && b.remove_tip && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T(b.remove_tip));
  ImGui::EndDisabled();
  if (b.saved_until) s_saved_banner(th, *b.saved_until);

  // The flag asks for the popup, and the check keeps it from being reopened while it is showing.
  // OpenPopup and BeginPopupModal must run at the same level of the ID stack, or they would refer
  // to different popups.
  if (*b.open && !ImGui::IsPopupOpen(b.popup)) ImGui::OpenPopup(b.popup);
  const ImGuiViewport *vp = ImGui::GetMainViewport();
  // Applies to the next window begun, so it has to stay directly before BeginPopupModal. The 0.5
  // pivot puts the dialog's middle on the viewport's middle, and repeating it on each frame keeps
  // it centred as the dialog resizes itself.
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  // Passing the flag gives the title bar a close button, which clears it just as Cancel does.
  if (ImGui::BeginPopupModal(b.popup, b.open, ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::TextUnformatted(T(b.prompt));
    ImGui::SetNextItemWidth(320);
    const bool enter = ImGui::InputText(b.input_id, b.buf, b.buf_size, ImGuiInputTextFlags_EnterReturnsTrue);
    // Read after the input field, so it reflects what was typed in this frame.
    const bool empty = b.buf[0] == 0;
    bool close = false;
    if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) close = true;
    ImGui::SameLine();
    ImGui::BeginDisabled(empty);
    const bool ok = ImGui::Button(T("OK"), ImVec2(120, 0));
    ImGui::EndDisabled();
    // Enter does not go through the disabled OK button, so the empty name has to be ruled out here
    // as well. Enter on an empty field leaves the dialog open.
    if ((ok || enter) && !empty) {
      b.rename_fn(m, seat, b.buf);
      close = true;
    }
    // Both steps are needed: closing the popup while the flag stayed true would open it again on
    // the next frame.
    if (close) {
      *b.open = false;
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
}

// Supplies the texts, storage and operations for the profile ids "snes", "n64" and "psx"; other
// profiles get no buttons here. SNES passes no banner time, so a save there shows none. PSX passes
// no save operation because s_psx_actions draws that button beside the bindings.
static void s_console_profile_buttons(LauncherModel *m, const LauncherTheme *th, int p) {
  if (s_profile_is(m, "snes")) {
    s_profile_buttons(m, th, p,
                      {"Save Profile", kSaveTip, "Rename", "Delete Profile",
                       "Forget this controller's saved profile. The mapping in use is not changed.",
                       "Rename Controller", "Display name for this controller:", "##snes_rename_pad",
                       s_snes_rename_buf, sizeof(s_snes_rename_buf), &s_snes_rename_open, nullptr,
                       launcher_binds_save_snes_gamepad, launcher_binds_rename_snes_gamepad,
                       launcher_binds_delete_snes_gamepad});
  } else if (s_profile_is(m, "n64")) {
    s_profile_buttons(m, th, p,
                      {"Save Profile", kSaveTip, "Rename Gamepad", "Delete Gamepad",
                       "Forget this controller's saved mapping, name and deadzone.", "Rename Gamepad",
                       "Display name for this gamepad:", "##n64_rename_pad", s_n64_rename_buf,
                       sizeof(s_n64_rename_buf), &s_n64_rename_open, &s_n64_saved_until,
                       launcher_binds_save_n64_gamepad, launcher_binds_rename_n64_gamepad,
                       launcher_binds_delete_n64_gamepad});
  } else if (s_profile_is(m, "psx")) {
    // Loads the stored names when the seat has a pad but its name is still empty, before the
    // Rename button could copy that empty name into the dialog. The request repeats on each frame
    // until a name is there.
    if (m->settings.player_source[p] == 2 && m->settings.player_pad_guid[p][0] && !m->player_pad_name[p][0])
      launcher_binds_hydrate_psx_pad_names(m);
    s_profile_buttons(m, th, p,
                      {nullptr, nullptr, "Rename Gamepad", "Delete Gamepad", nullptr, "Rename Gamepad",
                       "Display name for this gamepad:", "##rename_pad", s_rename_buf, sizeof(s_rename_buf),
                       &s_rename_open, nullptr, nullptr, launcher_binds_rename_psx_gamepad,
                       launcher_binds_delete_psx_gamepad});
  }
}

static void s_player_region(LauncherModel *m, const LauncherTheme *th, int p) {
  s_region_begin("cfg_src");
  ImGui::TextColored(s_col(th->accent), "%s %d", T("CONTROLLER - PLAYER"), p + 1);
  s_row_label(th, "Input source");
  ImGui::SetNextItemWidth(200);
  if (ImGui::BeginCombo("##csrc", launcher_model_player_src_label(m, p))) {
    draw_source_selectables(m, p);
    ImGui::EndCombo();
  }
  s_console_profile_buttons(m, th, p);
  s_row_label(th, "Deadzone");
  ImGui::SetNextItemWidth(240);
  // The wider range holds while the stored value needs it; it narrows from
  // the frame after the value drops.
  int dz = m->settings.player_deadzone[p];
  // The clamp flag also covers values typed into the slider with Ctrl+click: 75 typed while the
  // range ends at 50 is stored as 50.
  if (ImGui::SliderInt("##dz", &dz, 0, dz >= 51 ? 100 : 50, "%d%%", ImGuiSliderFlags_AlwaysClamp))
    launcher_model_set_deadzone(m, p, dz);
  s_region_end();
}

// Draws the pak picker for the seat's port, followed by the transfer controls when the port's
// Transfer Pak is enabled. The pushed seat number keeps the widget ids of different seats apart.
static void s_pak_region(LauncherModel *m, const LauncherTheme *th, int p) {
  s_region_begin("cfg_pak");
  ImGui::PushID(p);
  eyebrow_tracked(T("CONTROLLER PAK"));
  pak_kind_picker(m, p, ImGui::GetContentRegionAvail().x);
  if (launcher_model_tpak_enabled(m, p)) {
    ImGui::Dummy(ImVec2(0, 8));
    pak_body_transfer(m, th, p);
  }
  ImGui::PopID();
  s_region_end();
}

static void s_mouse_region(LauncherModel *m, const LauncherTheme *th) {
  s_region_begin("cfg_mouse");
  eyebrow_tracked(T("MOUSE"));
  s_row_label(th, "Sensitivity");
  ImGui::SetNextItemWidth(200);
  float sens = m->settings.mouse_sensitivity;
  if (ImGui::SliderFloat("##msens", &sens, 0.01f, 0.5f, "%.2f")) launcher_model_set_mouse_sensitivity(m, sens);
  // The model calls flip the stored value, so the local copies exist just to show the state and
  // register a click. Calling a toggle without a click would undo the setting on the next frame.
  bool inv_x = m->settings.mouse_invert_x != 0, inv_y = m->settings.mouse_invert_y != 0;
  if (ImGui::Checkbox(T("Invert X"), &inv_x)) launcher_model_toggle_mouse_invert_x(m);
  ImGui::SameLine();
  if (ImGui::Checkbox(T("Invert Y"), &inv_y)) launcher_model_toggle_mouse_invert_y(m);
  static const char *const kClicks[3] = {"Left click", "Right click", "Middle click"};
  // Without a profile the list offers 12 buttons, named by launcher_button_name.
  const int n = m->profile ? m->profile->button_count : 12;
  for (int which = 0; which < 3; which++) {
    ImGui::PushID(which);
    s_row_label(th, kClicks[which]);
    ImGui::SetNextItemWidth(200);
    // A negative value means no button. A stored index beyond the current profile's buttons also
    // reads "None" in the closed combo, but the setting itself is left as it is.
    const int bound = m->settings.mouse_binds[which];
    if (ImGui::BeginCombo("##mbtn", bound >= 0 && bound < n ? s_button_name(m, bound) : T("None"))) {
      if (ImGui::Selectable(T("None"), bound < 0)) launcher_model_set_mouse_bind(m, which, -1);
      for (int b = 0; b < n; b++) {
        // Ids come from the number, so two buttons with the same label remain separate entries.
        ImGui::PushID(b);
        if (ImGui::Selectable(s_button_name(m, b), bound == b)) launcher_model_set_mouse_bind(m, which, b);
        ImGui::PopID();
      }
      ImGui::EndCombo();
    }
    ImGui::PopID();
  }
  s_region_end();
}

// Shows the gyro sensitivity and a live meter of what the first seat's pad would produce. Without
// a sensor the rate is taken as 0, so the needle rests in the centre, coloured as a warning
// instead of a success.
static void s_motion_region(LauncherModel *m, const LauncherTheme *th) {
  s_region_begin("cfg_motion");
  eyebrow_tracked(T("MOTION"));
  s_row_label(th, "Gyro sensitivity");
  ImGui::SetNextItemWidth(200);
  float sens = m->settings.gyro_sensitivity;
  if (ImGui::SliderFloat("##gyrosens", &sens, 0.25f, 4.0f, "%.2fx")) launcher_model_set_gyro_sensitivity(m, sens);
  const LauncherGamepadInfo *pad = s_seat_pad(m, 0);
  const bool sensor = pad && pad->gyro_valid;
  ImGui::TextUnformatted(!pad ? T("No gyro controller detected")
                              : !sensor ? T("Selected controller has no gyro sensor") : pad->name);
  const float rate = sensor ? pad->gyro_z : 0.0f;
  // The sign is reversed and the result limited to 1536 either way. At 2 rad/s and sensitivity 1.5
  // the output is 2 * -128 * 1.5 = -384; at sensitivity 1 the limit is reached at 12 rad/s.
  const float out = std::clamp(rate * -128.0f * m->settings.gyro_sensitivity, -1536.0f, 1536.0f);
  const float w = std::min(ImGui::GetContentRegionAvail().x, 360.0f), h = 26;
  const ImVec2 a = ImGui::GetCursorScreenPos();
  // Reserves the space that the draw list calls paint over, since those do not move the layout.
  // Dear ImGui asserts on an item of zero width here, hence the minimum of 1.
  ImGui::InvisibleButton("##gyro_meter", ImVec2(w > 1 ? w : 1, h));
  ImDrawList *dl = ImGui::GetWindowDrawList();
  const float r = th->frame_rounding, cx = a.x + w / 2;
  dl->AddRectFilled(a, ImVec2(a.x + w, a.y + h), launcher_imgui_u32(th->button), r);
  dl->AddRect(a, ImVec2(a.x + w, a.y + h), launcher_imgui_u32(th->border), r);
  for (float f : {-0.4f, -0.2f, 0.2f, 0.4f})
    dl->AddLine(ImVec2(cx + f * w, a.y + 7), ImVec2(cx + f * w, a.y + h - 7), launcher_imgui_u32(th->border));
  dl->AddLine(ImVec2(cx, a.y + 7), ImVec2(cx, a.y + h - 7), launcher_imgui_u32(th->border), 2);
  // Full output reaches the meter's edge, half its width from the centre. With a 360 px meter, an
  // output of -384 gives 360 * -0.25 / 2, a needle 45 px left of centre.
  const float end = cx + w * (out / 1536.0f) / 2;
  // The bar may run to either side of the centre, so its corners are sorted before the rectangle
  // is filled.
  dl->AddRectFilled(ImVec2(std::min(cx, end), a.y + 9), ImVec2(std::max(cx, end), a.y + h - 9),
                    launcher_imgui_u32(th->primary), 3);
  dl->AddLine(ImVec2(end, a.y + 3), ImVec2(end, a.y + h - 3),
              launcher_imgui_u32(sensor ? th->success : th->warning), 3);
  ImGui::Text("Output %+.0f / 1536   Sensor %+.2f rad/s", out, rate);
  ImGui::PushStyleColor(ImGuiCol_Text, s_col(th->text_muted));
  ImGui::TextWrapped("%s", T("A compatible controller motion sensor is used automatically. Mouse drag remains "
                             "available as a fallback."));
  ImGui::PopStyleColor();
  s_region_end();
}

// A capturing button: the accent colour while it waits.
static bool s_capture_button(const LauncherTheme *th, bool capturing, const char *waiting, const char *label,
                             float width) {
  // The colour is pushed and popped under the same flag, which keeps the style stack balanced.
  // Dear ImGui derives a button's id from its label, so callers wrap this in PushID; otherwise two
  // cells reading "(unbound)" would share an id. A width of -1 stretches the button across its
  // table cell.
  if (capturing) ImGui::PushStyleColor(ImGuiCol_Button, s_col(th->primary));
  const bool clicked = ImGui::Button(capturing ? T(waiting) : T(label), ImVec2(width, 0));
  if (capturing) ImGui::PopStyleColor();
  return clicked;
}

static void s_camera_region(LauncherModel *m, const LauncherTheme *th) {
  s_region_begin("cfg_camera");
  // Runs before the table because the key labels drawn there come from the model.
  launcher_binds_refresh_camera(m);
  eyebrow_tracked(T("3D CAMERA"));
  ImGui::PushStyleColor(ImGuiCol_Text, s_col(th->text_muted));
  ImGui::TextWrapped("%s", T("Active while the enabled Voxel mod is running. Right-stick look is the gamepad "
                             "default; keyboard actions use the numpad."));
  ImGui::PopStyleColor();
  const ImGuiTableFlags flags = ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_BordersInnerH |
                                ImGuiTableFlags_PadOuterX;
  // EndTable belongs to a successful BeginTable alone, so it sits inside the branch.
  if (ImGui::BeginTable("camera_binds", 3, flags)) {
    ImGui::TableSetupColumn(T("Action"), ImGuiTableColumnFlags_WidthStretch, 1.2f);
    ImGui::TableSetupColumn(T("Keyboard"), ImGuiTableColumnFlags_WidthStretch, 1.0f);
    ImGui::TableSetupColumn(T("Gamepad default"), ImGuiTableColumnFlags_WidthStretch, 1.0f);
    ImGui::TableHeadersRow();
    for (int row = 0; row < 12; row++) {
      ImGui::PushID(row);
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(T(kActionLabels[row]));
      ImGui::TableNextColumn();
      // Camera captures have their own active flag and index, separate from the capture fields
      // that button and assist bindings share.
      const bool capturing = m->camera_capture_active && m->camera_capture_index == row;
      if (s_capture_button(th, capturing, "[ press a key... ]", m->camera_labels[row], -1))
        launcher_model_begin_camera_capture(m, row);
      ImGui::TableNextColumn();
      s_muted(th, kPadDefaults[row]);
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  if (ImGui::Button(T("Reset Camera Bindings"))) launcher_binds_reset_camera(m);
  if (m->camera_capture_active)
    ImGui::TextColored(s_col(th->warning), "%s", T("Listening... (Esc cancels, Backspace unbinds)"));
  s_region_end();
}

static void s_zapper_region(LauncherModel *m, const LauncherTheme *th) {
  s_region_begin("cfg_zapper");
  ImGui::TextColored(s_col(th->primary), "%s", T("ZAPPER (LIGHT GUN)"));
  s_muted(th, "The mouse is the Zapper: move to aim, left-click to fire.");
  ImGui::Dummy(ImVec2(0, 4));
  // As with the mouse inversion boxes, the local copies show the state and a click calls the
  // model's toggle.
  bool mouse = m->zapper_mouse != 0, crosshair = m->zapper_crosshair != 0;
  if (ImGui::Checkbox(T("Mouse acts as the Zapper"), &mouse)) launcher_model_toggle_zapper_mouse(m);
  if (ImGui::Checkbox(T("Show crosshair (hides the OS cursor)"), &crosshair)) launcher_model_toggle_zapper_crosshair(m);
  s_region_end();
}

static void s_assist_region(LauncherModel *m, const LauncherTheme *th) {
  s_region_begin("cfg_assist_binds");
  const bool psx = s_profile_is(m, "psx");
  ImGui::TextColored(s_col(th->accent), "%s", T(m->assist_flag ? "ASSIST SHORTCUTS" : "HOST SHORTCUTS"));
  ImGui::SameLine();
  s_muted(th, m->assist_flag ? "(global; requires Assist Tools)" : "(keyboard and controller)");
  // On PSX the controller column appears only while the first seat's pad is in the launcher's
  // list; other profiles show it regardless. The column count passed to BeginTable and the third
  // TableSetupColumn both follow this flag and must agree.
  const bool pad_column = !psx || s_seat_pad(m, 0) != nullptr;
  // Shows at most eight actions, whatever count the model reports.
  const int n = std::min(m->assist_count, 8);
  bool single = false;
  const ImGuiTableFlags flags = ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_BordersInnerH |
                                ImGuiTableFlags_PadOuterX;
  if (ImGui::BeginTable("controller_assist_binds", pad_column ? 3 : 2, flags)) {
    ImGui::TableSetupColumn(T("Action"), ImGuiTableColumnFlags_WidthStretch, 1.1f);
    ImGui::TableSetupColumn(T("Keyboard"), ImGuiTableColumnFlags_WidthStretch, 1.0f);
    if (pad_column) ImGui::TableSetupColumn(T("Controller"), ImGuiTableColumnFlags_WidthStretch, 1.0f);
    ImGui::TableHeadersRow();
    for (int a = 0; a < n; a++) {
      ImGui::PushID(a);
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(T(m->assist_action_labels ? m->assist_action_labels[a] : ""));
      ImGui::TableNextColumn();
      // Button captures use the same active flag and index, so assist_capture is what tells an
      // assist row from a button with the same number.
      const bool capturing = m->capture_active && m->assist_capture && m->capture_index == a;
      // The stored key is an SDL scancode, with 0 or less meaning none. SDL returns an empty name
      // for a scancode it cannot name, and such a key is shown as "(unbound)" too.
      const int key = m->settings.assist_keys[a];
      const char *key_name = key > 0 ? SDL_GetScancodeName((SDL_Scancode)key) : "";
      // The key and pad buttons of one row can both read "(unbound)", so each gets its own id
      // scope.
      ImGui::PushID("key");
      if (s_capture_button(th, capturing && !m->capture_pad, "[ key... ]", key_name[0] ? key_name : "(unbound)",
                           -1))
        launcher_model_begin_assist_capture(m, a, 0);
      ImGui::PopID();
      if (pad_column) {
        ImGui::TableNextColumn();
        const int code = m->settings.assist_pads[a];
        char label[96], shown[112];
        settings_pad_label(code, label, sizeof(label));
        // Codes up to 999 are a single button or axis, which on PSX fires with Select held, so the
        // label says so: "l1" is shown as "select + l1". Chords from 1000 upwards are shown as
        // captured. The flag brings up the explanation below the table.
        if (psx && code >= 1 && code <= 999) {
          snprintf(shown, sizeof(shown), "select + %s", label);
          single = true;
        } else {
          snprintf(shown, sizeof(shown), "%s", label);
        }
        ImGui::PushID("pad");
        if (s_capture_button(th, capturing && m->capture_pad, "[ button... ]", shown, -1))
          launcher_model_begin_assist_capture(m, a, 1);
        ImGui::PopID();
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  if (psx && pad_column && single)
    s_muted(th, "Single-button shortcuts fire with Select held; capture two buttons together for a chord without "
                "Select.");
  // Explains the absent column: either the first seat is set to a gamepad that is not listed, or
  // it is not set to a gamepad at all.
  if (!pad_column)
    s_muted(th, m->settings.player_source[0] == 2
                    ? "Controller shortcuts hidden: Player 1's gamepad is not connected."
                    : "Controller shortcuts hidden: set Player 1's input source to a gamepad.");
  if (m->capture_active && m->assist_capture)
    ImGui::TextColored(s_col(th->warning), "%s", T("Listening... (Esc cancels, Backspace unbinds)"));
  s_region_end();
}

// The button at Auto Map position i: through the profile's bind order when
// it lays the table out.
static int s_automap_button(const LauncherModel *m, int i, bool ordered) {
  // With an ordered table, position i is read straight from the bind order, which the table lays
  // out column by column, so a run goes down the first column before starting the second. The
  // caller keeps i below the button count.
  if (!ordered) return i;
  const LauncherSystemProfile *pr = m->profile;
  return pr->gamepad_bind_order[i];
}

// ---- PSX bindings: three fixed columns of eight in kPsxGamepadBindOrder

// Set when a gamepad capture began while the seat's pad still held an
// input: the capture waits for its release first.
static bool s_psx_wait_release;

// After a capture began on a gamepad: wait for the release when the
// seat's pad is not at rest.
static void s_psx_note_release(const LauncherModel *m, int p) {
  // Must run after the capture has begun, because it reads the capture fields that the begin call
  // leaves behind. It only raises the flag; callers lower it before a new capture, and
  // s_psx_pad_block lowers it once the pad is at rest.
  if (m->capture_active && m->capture_pad && m->settings.player_pad_instance1[p] > 0 && !s_seat_pad_at_rest(m, p))
    s_psx_wait_release = true;
}

static const char *s_psx_map_all_suffix(const LauncherModel *m) {
  return m->map_all_active ? " \xE2\x80\x94 Map All" : "";
}

// "Map All Bindings", "Reset to Defaults" and "Save Profile" (120 px, 120 px
// before the right edge) with its banner.
static void s_psx_actions(LauncherModel *m, const LauncherTheme *th, int p, bool gamepad) {
  const int seat = p + 1;
  if (ImGui::Button(T("Map All Bindings"))) {
    // A wait left over from an earlier capture is cleared first, and s_psx_note_release then
    // decides afresh for the new one.
    s_psx_wait_release = false;
    launcher_model_begin_map_all(m);
    if (gamepad) s_psx_note_release(m, p);
  }
  ImGui::SameLine();
  if (ImGui::Button(T("Reset to Defaults"))) launcher_binds_reset_player(m, seat);
  ImGui::SameLine();
  // Right-aligns the 120 px button, but leaves it where it is when the line is already too long.
  const float right = ImGui::GetWindowContentRegionMax().x - 120;
  if (ImGui::GetCursorPosX() < right) ImGui::SetCursorPosX(right);
  // A reference, so the time set by the button below lands in the timer of the page being shown.
  double &until = gamepad ? s_profile_saved_until : s_kb_profile_saved_until;
  if (ImGui::Button(T("Save Profile"), ImVec2(120, 0))) {
    // The keyboard save takes no seat, unlike the gamepad save.
    gamepad ? launcher_binds_save_psx_gamepad(m, seat) : launcher_binds_save_psx_keyboard(m);
    until = launcher_ui_now() + 2.5;
  }
  if (launcher_ui_now() < until) ImGui::TextColored(s_col(th->accent), "%s", T("Input Profile Saved!"));
}

// The widest of the 24 names plus 20 px, but at least 90, so all label columns line up.
static float s_psx_name_width(const LauncherModel *m) {
  float w = 90;
  for (int b = 0; b < 24; b++) w = std::max(w, ImGui::CalcTextSize(s_button_name(m, b)).x + 20);
  return w;
}

// The button's name in the muted colour, padded to the label width.
static void s_psx_name(const LauncherModel *m, const LauncherTheme *th, int b, float name_w) {
  ImGui::AlignTextToFramePadding();
  const char *name = T(s_button_name(m, b));
  ImGui::TextColored(s_col(th->text_muted), "%s", name);
  ImGui::SameLine(0, 0);
  // The invisible spacer fills the rest of the label width. Its minimum of 6 px keeps a gap even
  // when the drawn name is wider than the width allowed for it.
  ImGui::Dummy(ImVec2(std::max(6.0f, name_w - ImGui::CalcTextSize(name).x), 0));
  ImGui::SameLine(0, 0);
}

// Width of the key buttons of a PSX cell: full in a wide window, narrower
// (not below 60 px) where three cells would not fit.
static float s_psx_button_width(float name_w, int buttons, float full) {
  // A third of the width, less the label, a 16 px margin and 6 px between buttons. With 900 px
  // available, a 100 px label and two buttons, 300 - 100 - 16 - 6 = 178 leaves 89 for each. At
  // 1200 px the result would be 139 and is held to the full 112; at 600 px it would be 39 and is
  // raised to 60.
  const float room = ImGui::GetContentRegionAvail().x / 3 - name_w - 16 - 6 * (buttons - 1);
  return std::max(60.0f, std::min(full, room / buttons));
}

// Works on the label text, so it depends on the model writing an unbound slot as empty or exactly
// "(unbound)".
static bool s_psx_bound(const char *label) { return label[0] && strcmp(label, "(unbound)") != 0; }

static void s_psx_pad_block(LauncherModel *m, const LauncherTheme *th, int p) {
  char heading[96];
  // The translated text is itself the format, so a translation has to keep its %d.
  snprintf(heading, sizeof(heading), T("GAMEPAD BINDINGS - PLAYER %d"), p + 1);
  ImGui::TextColored(s_col(th->accent), "%s", heading);
  const float name_w = s_psx_name_width(m), button_w = s_psx_button_width(name_w, 1, 140),
              cell = name_w + button_w + 16;
  // The wait ends when the pad comes to rest, and also when the capture stops or is no longer a
  // pad capture, so it cannot linger into a later one. It runs before the button text is chosen,
  // so the text matches this frame's state.
  if (!m->capture_active || !m->capture_pad || s_seat_pad_at_rest(m, p)) s_psx_wait_release = false;
  const char *capture_text = s_psx_wait_release ? "[ release button... ]" : "[ press a button... ]";
  if (ImGui::BeginTable("psx_pad_binds", 3, ImGuiTableFlags_SizingFixedFit)) {
    for (int c = 0; c < 3; c++) ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, cell);
    for (int row = 0; row < 8; row++)
      for (int c = 0; c < 3; c++) {
        // The table is filled row by row while the order is stored by column, eight entries each:
        // row 2 of column 1 reads entry 10.
        const int b = kPsxGamepadBindOrder[c * 8 + row];
        ImGui::TableNextColumn();
        ImGui::PushID(b);
        s_psx_name(m, th, b, name_w);
        const bool capturing = m->capture_active && m->capture_pad && !m->assist_capture && m->capture_index == b;
        const char *label = m->pad_labels[p][b][0] ? m->pad_labels[p][b] : "(unbound)";
        if (s_capture_button(th, capturing, capture_text, label, button_w)) {
          // A click on one cell means a single rebind, so a running Map All is ended before the
          // new capture starts.
          m->map_all_active = 0;
          s_psx_wait_release = false;
          launcher_model_begin_pad_capture(m, b);
          s_psx_note_release(m, p);
        }
        ImGui::PopID();
      }
    ImGui::EndTable();
  }
  s_psx_actions(m, th, p, true);
  if (m->capture_active && m->capture_pad && !m->assist_capture) {
    // Read after the table, so a click made in this frame already shows its prompt. An index
    // outside the 24 buttons is shown as "?" and is not used for a lookup.
    const int b = m->capture_index;
    if (s_psx_wait_release)
      ImGui::TextColored(s_col(th->warning), T("Release Button (Esc cancels, Backspace unbinds)%s"),
                         s_psx_map_all_suffix(m));
    else
      ImGui::TextColored(s_col(th->warning), T("Map an input to %s (Esc cancels, Backspace unbinds)%s"),
                         b >= 0 && b < 24 ? T(s_button_name(m, b)) : "?", s_psx_map_all_suffix(m));
  }
}

// Draws two key slots per button in the same three columns as the pad page. Keys used more than
// once are found by comparing label texts, and a right-click clears a slot. Left-clicking a slot
// starts a capture for that button and slot.
static void s_psx_key_block(LauncherModel *m, const LauncherTheme *th, int p) {
  char heading[96];
  snprintf(heading, sizeof(heading), T("KEYBOARD BINDINGS - PLAYER %d"), p + 1);
  ImGui::TextColored(s_col(th->accent), "%s", heading);
  ImGui::SameLine(0, 0);
  s_muted(th, "  (click to rebind, right-click to clear; yellow = bound more than once)");
  // How often each bound label occurs among the seat's 48 keys.
  auto uses = [&](const char *label) {
    // Both slots of a button count separately, so the same key in a button's primary and alternate
    // slot already gives 2.
    int n = 0;
    for (int b = 0; b < 24; b++) n += (strcmp(m->key_labels[p][b], label) == 0) + (strcmp(m->key_labels_alt[p][b], label) == 0);
    return n;
  };
  const float name_w = s_psx_name_width(m), button_w = s_psx_button_width(name_w, 2, 112),
              cell = name_w + 2 * button_w + 6 + 16;
  if (ImGui::BeginTable("psx_key_binds", 3, ImGuiTableFlags_SizingFixedFit)) {
    for (int c = 0; c < 3; c++) ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, cell);
    for (int row = 0; row < 8; row++)
      for (int c = 0; c < 3; c++) {
        const int b = kPsxGamepadBindOrder[c * 8 + row];
        ImGui::TableNextColumn();
        ImGui::PushID(b);
        s_psx_name(m, th, b, name_w);
        for (int slot = 0; slot < 2; slot++) {
          ImGui::PushID(slot);
          if (slot) ImGui::SameLine(0, 6);
          const char *label = slot ? m->key_labels_alt[p][b] : m->key_labels[p][b];
          const bool bound = s_psx_bound(label);
          // Index and slot must both match, otherwise both buttons of the pair would show as
          // waiting.
          const bool capturing = m->capture_active && !m->capture_pad && !m->assist_capture &&
                                 m->capture_index == b && m->capture_slot == slot;
          // The count includes this slot itself, so 2 or more means that the key is used somewhere
          // else as well.
          const bool twice = bound && uses(label) >= 2;
          const char *shown = bound ? label : slot ? "-" : "(unbound)";
          // A waiting button keeps its normal text colour. An empty primary slot also stays plain
          // and reads "(unbound)", while an empty alternate is muted to a dash.
          const bool tint = !capturing && (twice || (!bound && slot));
          if (tint) ImGui::PushStyleColor(ImGuiCol_Text, s_col(twice ? th->warning : th->text_muted));
          if (s_capture_button(th, capturing, "[ press... ]", shown, button_w)) {
            m->map_all_active = 0;
            launcher_model_begin_capture_slot(m, b, slot);
          }
          if (tint) ImGui::PopStyleColor();
          // Tests the button just drawn, so it must follow s_capture_button directly. It is
          // blocked during a capture because mouse buttons can be bound too, and a right-click
          // meant as a binding must not clear the slot under the pointer.
          if (bound && !m->capture_active && ImGui::IsItemHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Right))
            launcher_binds_set_button_slot(m, p + 1, b, slot, 0);
          if (!m->capture_active && ImGui::IsItemHovered()) {
            const char *which = slot ? "Alternate" : "Primary";
            std::string also;
            // The search runs only for a label used more than once; the condition ends the loop at
            // once otherwise.
            for (int o = 0; twice && o < 24; o++)
              for (int os = 0; os < 2; os++) {
                if ((o == b && os == slot) || strcmp(os ? m->key_labels_alt[p][o] : m->key_labels[p][o], label) != 0)
                  continue;
                const std::string name = T(s_button_name(m, o));
                // A button that uses the key in both slots is listed once.
                if (also.find(name) == std::string::npos) also += (also.empty() ? "" : ", ") + name;
              }
            // Keeps the tooltip line to 159 bytes at most.
            also = also.substr(0, 159);
            if (twice)
              ImGui::SetTooltip(T("%s bind: %s\nAlso bound to: %s\nClick to rebind (key or mouse button), right-click "
                                  "to clear"),
                                T(which), shown, also.c_str());
            else
              ImGui::SetTooltip(T("%s bind: %s\nClick to rebind (key or mouse button), right-click to clear"), T(which),
                                shown);
          }
          ImGui::PopID();
        }
        ImGui::PopID();
      }
    ImGui::EndTable();
  }
  s_psx_actions(m, th, p, false);
  if (m->capture_active && !m->capture_pad && !m->assist_capture) {
    const int b = m->capture_index;
    ImGui::TextColored(s_col(th->warning), T("Map %s to %s (Esc cancels, Backspace unbinds)%s"),
                       T(m->capture_slot == 1 ? "an alternate key / mouse button" : "a key"),
                       b >= 0 && b < 24 ? T(s_button_name(m, b)) : "?", s_psx_map_all_suffix(m));
  }
}

static void s_psx_bindings_region(LauncherModel *m, const LauncherTheme *th, int p) {
  s_region_begin("cfg_binds");
  // Brings the labels up to date before either block reads them.
  launcher_binds_refresh(m);
  // The pad page needs a gamepad source with a stored GUID; a gamepad seat without one gets the
  // keyboard page.
  if (m->settings.player_source[p] == 2 && m->settings.player_pad_guid[p][0])
    s_psx_pad_block(m, th, p);
  else
    s_psx_key_block(m, th, p);
  s_region_end();
}

// The bindings table for profiles other than PSX, in three forms: one key, one pad input, or
// several key slots per button. Auto Map runs from here as well, advancing by at most one step per
// frame, so it progresses only while this region is drawn.
static void s_bindings_region(LauncherModel *m, const LauncherTheme *th, int p) {
  s_region_begin("cfg_binds");
  const int seat = p + 1;
  // When set, bindings are read from the settings as scancodes and pad codes and are reset through
  // the model; otherwise the labels prepared by the launcher_binds calls are shown.
  const bool host_managed = m->bindings_in_settings != 0;
  // Host-managed bindings have one slot, and a profile that reports zero slots still gets one.
  const int slots = host_managed ? 1 : std::max(1, m->profile ? (int)m->profile->key_slots : 1);
  launcher_binds_refresh(m);
  const bool pad_flag = m->profile && m->profile->per_player_bindings;
  // Pad inputs can be bound when the host manages the bindings or the profile keeps them per
  // player. In other cases a gamepad seat still sees the keyboard table.
  const bool gamepad = (host_managed || pad_flag) && m->settings.player_source[p] == 2;
  char heading[96];
  snprintf(heading, sizeof(heading),
           T(host_managed || pad_flag ? "INPUT BINDINGS - PLAYER %d" : "KEYBOARD BINDINGS - PLAYER %d"), seat);
  ImGui::TextColored(s_col(th->accent), "%s", heading);
  // On a gamepad the page binds pad inputs: a key capture started for this
  // seat's buttons elsewhere (the scripted driver) becomes a pad capture.
  if (gamepad && m->capture_active && !m->capture_pad && !m->assist_capture) launcher_model_begin_pad_capture(m, -1);

  const int n = launcher_model_active_button_count(m, p);
  float name_w = 70;
  for (int b = 0; b < n; b++) name_w = std::max(name_w, ImGui::CalcTextSize(s_button_name(m, b)).x + 20);
  // Label, buttons and a 16 px margin: with a 70 px label, one 160 px button makes a 246 px cell,
  // and two of 118 px with their 6 px gap make 328 px.
  const float cell = slots == 1 ? name_w + 160 + 16 : name_w + 118 + 6 + 118 + 16;
  const LauncherSystemProfile *pr = m->profile;
  // The profile's order is used only when its grid has exactly n places; otherwise the lookup
  // below could run past the order or leave buttons out.
  const bool ordered = pr && pr->gamepad_bind_order && pr->bind_grid_columns >= 1 && pr->bind_grid_rows >= 1 &&
                       pr->bind_grid_columns * pr->bind_grid_rows == n;
  // Without a profile grid, as many columns as fit, from 1 to 4: 600 px with 246 px cells gives 2.
  const int columns =
      ordered ? pr->bind_grid_columns : std::clamp((int)(ImGui::GetContentRegionAvail().x / cell), 1, 4);
  if (n > 0 && ImGui::BeginTable("binds", columns, ImGuiTableFlags_SizingFixedFit)) {
    for (int c = 0; c < columns; c++) ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, cell);
    for (int i = 0; i < n; i++) {
      // Converts the row-by-row drawing position into the order's column-by-column index. With 3
      // columns of 4 rows, position 4 is row 1 of column 1 and reads entry 1 * 4 + 1 = 5.
      const int b = ordered ? pr->gamepad_bind_order[(i % columns) * pr->bind_grid_rows + i / columns] : i;
      ImGui::TableNextColumn();
      ImGui::PushID(b);
      ImGui::AlignTextToFramePadding();
      const char *name = T(s_button_name(m, b));
      ImGui::TextColored(s_col(th->text_muted), "%s", name);
      ImGui::SameLine(0, 0);
      ImGui::Dummy(ImVec2(std::max(6.0f, name_w - ImGui::CalcTextSize(name).x), 0));
      ImGui::SameLine(0, 0);
      // True for key and pad captures alike; the branches below add the capture_pad or slot test
      // that fits their button.
      const bool key_capture = m->capture_active && !m->assist_capture && m->capture_index == b;
      if (slots == 1 && !gamepad) {
        char label[64];
        if (host_managed) {
          const int sc = m->settings.player_keys[p][b];
          const char *sn = sc > 0 ? SDL_GetScancodeName((SDL_Scancode)sc) : "";
          snprintf(label, sizeof(label), "%s", sn[0] ? sn : "(unbound)");
        } else {
          snprintf(label, sizeof(label), "%s", m->key_labels[p][b]);
        }
        if (s_capture_button(th, key_capture && !m->capture_pad, "[ press a key... ]", label, 160))
          launcher_model_begin_capture(m, b);
      } else if (slots == 1) {
        ImGui::PushID("pad");
        char label[96];
        if (host_managed)
          settings_pad_label(m->settings.player_pad_buttons[p][b], label, sizeof(label));
        else
          snprintf(label, sizeof(label), "%s", m->pad_labels[p][b][0] ? m->pad_labels[p][b] : "(unbound)");
        if (s_capture_button(th, key_capture && m->capture_pad, "[ press a button... ]", label, 160))
          launcher_model_begin_pad_capture(m, b);
        ImGui::PopID();
      } else {
        // Slot 0 shows the primary label and later slots the alternate one.
        for (int s = 0; s < slots; s++) {
          ImGui::PushID(s);
          if (s) ImGui::SameLine(0, 6);
          const char *label = s == 0 ? m->key_labels[p][b] : m->key_labels_alt[p][b];
          if (s_capture_button(th, key_capture && m->capture_slot == s, "[ press a key... ]", label, 118))
            launcher_model_begin_capture_slot(m, b, s);
          ImGui::PopID();
        }
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }

  // Auto Map: one capture per button, in the table's order.
  const bool running = s_automap_player == p && s_automap_i >= 0;
  // An input still held from the previous step would be taken at once for the next button, so a
  // gamepad run waits until the pad is at rest.
  const bool pad_held = gamepad && !s_seat_pad_at_rest(m, p);
  if (running) {
    // GetKeyIndex is needed because IsKeyPressed in Dear ImGui 1.86 takes the back end's key
    // number. The second flag also ends the run, so Escape during a capture stops the whole run
    // and not just one button.
    const bool escape = ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), true) || g_capture_escaped;
    if (escape) {
      s_automap_i = s_automap_player = -1;
    } else if (!m->capture_active && !pad_held) {
      // The position has moved past the last button and its capture has ended, so the run is
      // complete.
      if (s_automap_i >= n) {
        s_automap_i = s_automap_player = -1;
      } else {
        const int b = s_automap_button(m, s_automap_i, ordered);
        // The position is advanced right after the capture begins, so during a capture s_automap_i
        // is one past the button being asked for. With 12 buttons, the last capture runs while it
        // stands at 12.
        gamepad ? launcher_model_begin_pad_capture(m, b) : launcher_model_begin_capture(m, b);
        s_automap_i++;
      }
    }
  }
  // Evaluated again because the step above may have just ended the run.
  const bool still = s_automap_player == p && s_automap_i >= 0;
  if (!still) {
    // Only sets the starting position. The stepping code sits above this button, so the first
    // capture begins on the next frame.
    if (ImGui::Button(T("Auto Map All"))) {
      s_automap_player = p;
      s_automap_i = 0;
    }
  } else if (ImGui::Button(T("Cancel Auto Map"))) {
    s_automap_i = s_automap_player = -1;
  }
  ImGui::SameLine();
  if (ImGui::Button(T("Reset to Defaults"))) {
    // The two reset calls count seats differently: the model takes p from 0, the binds call takes
    // the seat from 1.
    if (host_managed)
      launcher_model_reset_player_bindings(m, p);
    else
      launcher_binds_reset_player(m, seat);
  }
  if (s_automap_player == p && s_automap_i >= 0) {
    if (!pad_held || m->capture_active) {
      // Names the button being captured, which is one behind the position: "3/12" asks for
      // position 2. In the frame of the starting click the position is still 0 and button 0 is
      // named.
      const int prev = s_automap_i >= 1 && s_automap_i <= n ? s_automap_button(m, s_automap_i - 1, ordered) : 0;
      ImGui::TextColored(s_col(th->primary), "Auto Map %d/%d - press %s%s", s_automap_i, n,
                         s_button_name(m, prev), gamepad ? " on the controller" : "");
    } else {
      ImGui::TextColored(s_col(th->warning), "%s", T("Auto Map - release the controller to continue"));
    }
  } else if (m->capture_active && !m->assist_capture) {
    ImGui::TextColored(s_col(th->warning), "%s", T("Listening... (Esc cancels, Backspace unbinds)"));
  }
  s_region_end();
}

// Entry point of the page. The configured player is clamped to 0 to 7 because the regions index
// per-seat arrays with it. Regions are chosen once at the top, so a source changed in the first
// region affects the choice of the others from the next frame on.
void draw_controller_config_view(LauncherModel *m, const LauncherTheme *th) {
  if (!m || !th) return;
  const int p = std::clamp((int)m->config_player, 0, 7);
  const unsigned regions = launcher_controller_regions(m, p);
  s_player_region(m, th, p);
  if (regions & kControllerRegionPak) s_pak_region(m, th, p);
  if (regions & kControllerRegionMouse) s_mouse_region(m, th);
  if (regions & kControllerRegionMotion) s_motion_region(m, th);
  if (regions & kControllerRegionCamera) s_camera_region(m, th);
  // Nothing is lost by leaving here, since the light gun and assist bits are set only together
  // with the bindings bit.
  if (!(regions & kControllerRegionBindings)) return;
  if (s_profile_is(m, "psx"))
    s_psx_bindings_region(m, th, p);
  else
    s_bindings_region(m, th, p);
  if (regions & kControllerRegionLightGun) s_zapper_region(m, th);
  if (regions & kControllerRegionAssist) s_assist_region(m, th);
}

void panel_controller_config_draw(LauncherModel *m, const LauncherTheme *th) { draw_controller_config_view(m, th); }

// ---- Home-page cards: controller, save and Transfer Pak

static int s_player_tab;

// No descriptor field asks for the Transfer-Pak card here: the controller
// card keeps the seat's pak controls.
static bool s_tpak_card(const LauncherModel *) { return false; }

// The seat this player holds in a netplay match: the launch record's, else 0.
static int s_netplay_local_seat(const LauncherModel *m) {
  const RecompLauncherCNetplayCallbacks *np = m->netplay;
  if (!np || !np->user) return 0;
  if (np->cb_fill_launch) {
    // Zero-filled, so a callback that succeeds without writing a field leaves valid at 0, and seat
    // 0 is assumed.
    RecompLauncherCNetplayLaunch launch{};
    if (np->cb_fill_launch(np->user, &launch) && launch.valid == 1 && launch.local_slot >= 0)
      return launch.local_slot;
  }
  return 0;
}

// Profiles without an analog image share one picture. Otherwise mode 2 shows the digital pad and
// other modes the analog one, except that a source 1 seat without a mode table shows the digital
// pad, matching the analog choice disabled in s_pad_mode_row.
static const LauncherTexture *s_pad_picture(const LauncherModel *m, int p) {
  const LauncherSystemProfile *pr = m->profile;
  if (!pr || !pr->pad_image_analog) return &g_pad;
  const bool table = pr->pad_modes && pr->pad_mode_count > 0;
  if (m->settings.player_source[p] == 1 && !table) return &g_pad_digital;
  return m->settings.player_pad_mode[p] == 2 ? &g_pad_digital : &g_pad_analog;
}

static void s_picture(const LauncherTexture *t, float box_w, float box_h, float row_w) {
  const ImVec2 at = ImGui::GetCursorPos();
  if (t && t->id && t->width > 0 && t->height > 0) {
    // The smaller ratio fits the picture without distortion: 240 x 120 in a 120 x 78 box scales by
    // 0.5 to 120 x 60 and sits 9 px down.
    const float scale = std::min(box_w / (float)t->width, box_h / (float)t->height);
    const float w = t->width * scale, h = t->height * scale;
    ImGui::SetCursorPos(ImVec2(at.x + (row_w - w) / 2, at.y + (box_h - h) / 2));
    ImGui::Image((ImTextureID)(intptr_t)t->id, ImVec2(w, h));
  }
  // Going back and reserving the whole box gives the row the same height with a picture of any
  // shape or with none.
  ImGui::SetCursorPos(at);
  ImGui::Dummy(ImVec2(row_w, box_h));
}

static void s_seat_tabs(LauncherModel *m, const LauncherTheme *th, int seats) {
  // Shares the row among the tabs with 4 px gaps, up to 120 px each: eight seats in 500 px get
  // (500 - 28) / 8 = 59 px.
  const float w = std::min((ImGui::GetContentRegionAvail().x - 4 * (seats - 1)) / seats, 120.0f);
  for (int i = 0; i < seats; i++) {
    if (i) ImGui::SameLine(0, 4);
    const bool selected = i == s_player_tab;
    const LauncherThemeColor &face = selected ? th->primary : th->button;
    ImGui::PushStyleColor(ImGuiCol_Button, s_col(face));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, s_col(selected ? th->primary : th->selected));
    ImGui::PushStyleColor(ImGuiCol_ButtonActive, s_col(selected ? th->primary : th->selected));
    ImGui::PushStyleColor(ImGuiCol_Text, s_col(selected ? th->on_primary
                                                        : m->settings.player_source[i] == 0 ? th->text_muted
                                                                                            : th->text));
    char label[64];
    // Dear ImGui takes the id from the "###" part alone, so the tab keeps its identity when the
    // translated title changes.
    snprintf(label, sizeof(label), "%s %d###ptab%d", T("PLAYER"), i + 1, i);
    if (ImGui::Button(label, ImVec2(w, 30))) s_player_tab = i;
    ImGui::PopStyleColor(4);
  }
  ImGui::Dummy(ImVec2(0, th->spacing_y));
}

// Draws one button per pad mode, from the profile's table (at most eight rows) or else from the
// two default modes. The stored setting is the row's value, not its position, so a table may
// number its modes freely.
static void s_pad_mode_row(LauncherModel *m, const LauncherTheme *th, int p, float width) {
  static const LauncherPadModeRow kDefaultModes[2] = {{1, "Analog", 0}, {2, "D-Pad", 0}};
  const LauncherSystemProfile *pr = m->profile;
  const bool table = pr && pr->pad_modes && pr->pad_mode_count > 0;
  const LauncherPadModeRow *modes = table ? pr->pad_modes : kDefaultModes;
  const int count = table ? std::min((int)pr->pad_mode_count, 8) : 2;
  const float w = (width - 4 * (count - 1)) / count;
  for (int i = 0; i < count; i++) {
    if (i) ImGui::SameLine(0, 4);
    const bool current = m->settings.player_pad_mode[p] == modes[i].value;
    ImGui::PushID(i);
    ImGui::PushStyleColor(ImGuiCol_Button, s_col(current ? th->primary : th->button));
    ImGui::PushStyleColor(ImGuiCol_ButtonHovered, s_col(current ? th->primary : th->selected));
    // With the default modes, a seat on source 1 cannot pick Analog. A profile's own table lifts
    // that restriction.
    ImGui::BeginDisabled(m->settings.player_source[p] == 1 && !table && modes[i].value == 1);
    if (ImGui::Button(T(modes[i].label), ImVec2(w, 28))) launcher_model_set_pad_mode(m, p, modes[i].value);
    ImGui::EndDisabled();
    ImGui::PopStyleColor(2);
    ImGui::PopID();
  }
  ImGui::Dummy(ImVec2(0, 6));
}

void panel_controller_draw(LauncherModel *m, const LauncherTheme *th) {
  if (!m || !th || s_tpak_card(m)) return;
  const int seats = std::clamp(launcher_model_visible_player_count(m), 1, 8);
  // The tab outlives changes in the number of seats, so a selection that no longer exists returns
  // to the first one.
  if (s_player_tab < 0 || s_player_tab >= seats) s_player_tab = 0;
  if (seats >= 2) s_seat_tabs(m, th, seats);
  // Read after the tabs, so a click switches the card in the same frame.
  const int p = s_player_tab;
  const float avail = ImGui::GetContentRegionAvail().x;
  const bool pak = p < launcher_model_pak_ports(m);
  // Two cards side by side need 600 px plus the gap. With a 16 px gap and 700 px available, each
  // is (700 - 16) / 2 = 342 px wide; below 616 px the pak card goes underneath.
  const bool beside = pak && avail >= th->spacing_x + 600;
  const float card_w = beside ? (avail - th->spacing_x) / 2 : avail;
  const ImVec2 origin = ImGui::GetCursorScreenPos();

  ImGui::PushID(p);
  // Makes the outer child transparent. The colour is popped straight after that child begins, so
  // the bordered inner card keeps its normal background.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  launcher_imgui_begin_fit_child("pc", card_w, false);
  ImGui::PopStyleColor();
  char id[16];
  snprintf(id, sizeof(id), "player%d", p);
  launcher_imgui_begin_fit_child(id, 0, true);
  char title[64];
  if (p == 0 && m->netplay_offered)
    snprintf(title, sizeof(title), "%s %d / %s", T("PLAYER"), s_netplay_local_seat(m) + 1, T("NETPLAY"));
  else
    snprintf(title, sizeof(title), "%s %d", T("PLAYER"), p + 1);
  eyebrow_tracked(T(title));
  const float w = ImGui::GetContentRegionAvail().x;
  s_picture(s_pad_picture(m, p), 120, 78, w);
  ImGui::Dummy(ImVec2(0, 6));
  if (m->pad_mode_offered && m->pad_mode_per_player) s_pad_mode_row(m, th, p, w);
  ImGui::SetNextItemWidth(w);
  if (ImGui::BeginCombo("##src", launcher_model_player_src_label(m, p))) {
    draw_source_selectables(m, p);
    ImGui::EndCombo();
  }
  ImGui::Dummy(ImVec2(0, 4));
  const float half = (w - th->spacing_y) / 2;
  if (ImGui::Button(T("Configure"), ImVec2(half, 32))) launcher_model_open_config(m, p);
  // The connection state, centred in the other half.
  const ImVec2 button_min = ImGui::GetItemRectMin();
  // A seat set to a gamepad shows connected only while one is there to serve it.
  const int source = m->settings.player_source[p];
  // Source 1 needs no device check, while source 2 depends on a pad being present, and other
  // sources count as not assigned.
  const bool assigned = source == 1 || (source == 2 && launcher_seat_has_pad(m, p));
  const char *state = T(assigned ? "connected" : source == 2 ? "no gamepad connected" : "not assigned");
  // A 10 px dot, an 8 px gap and the text, measured together so that they can be centred as one.
  const float text_w = ImGui::CalcTextSize(state).x, row_w = 10 + 8 + text_w;
  const float x = button_min.x + half + th->spacing_y + (w - half - th->spacing_y - row_w) / 2;
  const float cy = button_min.y + 16;
  // Dot and text are painted directly and take no layout space, so the cursor stays below the
  // Configure button.
  ImDrawList *dl = ImGui::GetWindowDrawList();
  if (assigned)
    dl->AddCircleFilled(ImVec2(x + 5, cy), 5, launcher_imgui_u32(th->success));
  else
    dl->AddCircle(ImVec2(x + 5, cy), 5, launcher_imgui_u32(th->text_muted), 0, 1.5f);
  dl->AddText(ImVec2(x + 18, cy - ImGui::GetTextLineHeight() / 2),
              launcher_imgui_u32(assigned ? th->success : th->text_muted), state);
  if (pak) {
    ImGui::Dummy(ImVec2(0, 6));
    pak_kind_picker(m, p, w);
  }
  launcher_imgui_end_fit_child();
  launcher_imgui_end_fit_child();
  // Must be read directly after the outer child ends, while that child is still the last item; it
  // tells where a pak card underneath has to start.
  const ImVec2 card_max = ImGui::GetItemRectMax();
  // The pak card is placed by hand from the saved corner, because normal layout would put it below
  // the first card even when there is room beside it.
  if (launcher_model_tpak_enabled(m, p)) {
    if (beside)
      ImGui::SetCursorScreenPos(ImVec2(origin.x + card_w + th->spacing_x, origin.y));
    else
      ImGui::SetCursorScreenPos(ImVec2(origin.x, card_max.y + th->spacing_x));
    draw_pak_card(m, th, p, ImGui::GetContentRegionAvail().x);
  }
  ImGui::PopID();
}

// Returns 1 when the save card has something to show: for save kind 2 in any case, for kind 1 only
// when the save path is marked present and is not empty.
int avail_save(const LauncherModel *m) {
  if (!m || !m->profile) return 0;
  if (m->profile->save_kind == 2) return 1;
  return m->profile->save_kind == 1 && m->sram_path_present && m->sram_path && m->sram_path[0];
}

// Draws one memory card: picture, switch, name, a row of 15 block squares and the file buttons.
// With fill set, the picture and the gap above the buttons grow with the remaining height;
// otherwise both have fixed sizes.
static void s_memcard(LauncherModel *m, const LauncherTheme *th, int i, float card_w, bool fill) {
  const bool enabled = m->settings.memcard_enabled[i] != 0;
  // Aims at a picture half the card's width but leaves 110 px for what follows, within 92 to 200.
  // A 300 px card with 250 px left gives min(166, 140) = 140.
  const float pic_h = fill ? std::clamp(std::min(card_w * 0.5f * 1.1081082f,
                                                 ImGui::GetContentRegionAvail().y - 110),
                                        92.0f, 200.0f)
                           : 108.0f;
  // Width follows the texture's proportions. Without a texture a fixed ratio keeps the space, so
  // the text beside it does not shift: 108 px high gives about 97 px.
  const float pic_w = g_memcard.id && g_memcard.height > 0 ? pic_h * g_memcard.width / (float)g_memcard.height
                                                           : 0.902439f * pic_h;
  const ImVec2 at = ImGui::GetCursorPos();
  if (g_memcard.id) ImGui::Image((ImTextureID)(intptr_t)g_memcard.id, ImVec2(pic_w, pic_h));
  ImGui::SetCursorPos(ImVec2(at.x + pic_w + 14, at.y));
  bool on = enabled;
  if (ImGui::Checkbox(T("Enabled"), &on)) launcher_model_toggle_memcard(m, i);
  // A new item starts at the left margin again, so the column beside the picture has to be set
  // anew for each line.
  ImGui::SetCursorPos(ImVec2(at.x + pic_w + 14, ImGui::GetCursorPosY() + 10));
  const char *path = m->settings.memcard_path[i];
  char name[40];
  if (path[0]) {
    // Shows what follows the last slash or backslash, so both path styles work: "cards/a.mcd" and
    // "cards\a.mcd" read "a.mcd". The name is cut to 39 characters.
    const char *base = path;
    for (const char *c = path; *c; c++)
      if (*c == '/' || *c == '\\') base = c + 1;
    snprintf(name, sizeof(name), "%s", base);
  } else {
    snprintf(name, sizeof(name), "%s %d", T("Memory Card"), i + 1);
  }
  ImGui::TextColored(s_col(enabled ? th->primary : th->text_muted), "%s", name);
  ImGui::SetCursorPosX(at.x + pic_w + 14);
  const uint16_t used = launcher_model_memcard_blocks_used(m, i);
  int count = 0;
  // Bit b of the mask marks block b as used; a mask of 5 has bits 0 and 2 set and counts as 2.
  for (int b = 0; b < 15; b++) count += used >> b & 1;
  ImGui::TextColored(s_col(th->text_muted), "%d / 15", count);
  ImGui::SetCursorPos(ImVec2(at.x, at.y + pic_h + 14));
  const float alpha = enabled ? 1.0f : 0.4f;
  // The 56 px are the 14 gaps of 4 px between 15 squares. A 300 px card gives 244 / 15, about 16
  // px, and 18 is the limit.
  const float sq = std::min(18.0f, (card_w - 56) / 15);
  const ImVec2 row = ImGui::GetCursorScreenPos();
  ImDrawList *dl = ImGui::GetWindowDrawList();
  for (int b = 0; b < 15; b++) {
    const ImVec2 a(row.x + b * (sq + 4), row.y), z(a.x + sq, a.y + sq);
    dl->AddRectFilled(a, z, launcher_imgui_u32(used >> b & 1 ? th->primary : th->button, alpha), 3);
    dl->AddRect(a, z, launcher_imgui_u32(th->border, alpha), 3);
  }
  ImGui::Dummy(ImVec2(15 * (sq + 4), sq));
  // When filling, takes up all the height except the 32 px of the buttons, which puts them at the
  // bottom of the card.
  const float gap = fill ? std::max(16.0f, ImGui::GetContentRegionAvail().y - 32) : 16.0f;
  ImGui::Dummy(ImVec2(0, gap));
  // Dims the buttons of a card that is switched off without disabling them, so a file can still be
  // chosen. The squares above apply the same factor through their colours and are drawn before
  // this push, so they are not dimmed twice.
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * alpha);
  const float half = (ImGui::GetContentRegionAvail().x - th->spacing_y) / 2;
  if (ImGui::Button(T("Browse"), ImVec2(half, 32))) {
    static const char *const kCards[] = {"*.mcd", "*.mcr", "*.mc"};
    ui_pick_file(m, T("Select memory card image"), kCards, 3, T("PS1 memory card (.mcd .mcr .mc)"),
                 [m, i](const char *path) { memcard_picked(m, i, path); });
  }
  ImGui::SameLine(0, th->spacing_y);
  if (ImGui::Button(T("New"), ImVec2(half, 32))) {
    PickRequest r;
    r.kind = 1;
    r.title = T("Create new memory card");
    r.patterns = {"*.mcd"};
    r.filter_description = T("PS1 memory card (.mcd)");
    r.callback = [m, i](const char *path) { memcard_new_chosen(m, i, path); };
    ui_pick(m, std::move(r));
  }
  ImGui::PopStyleVar();
}

// Profiles with save kind 2 get memory cards, the rest a single save row. The cards are laid out
// in one or two columns, either as high as their content or, when g_save_fill_h asks for it, as
// high as the space left.
void panel_save_draw(LauncherModel *m, const LauncherTheme *th) {
  if (!m || !th) return;
  if (!m->profile || m->profile->save_kind != 2) {
    launcher_imgui_begin_fit_child("save", 0, true);
    eyebrow_tracked(T("SAVES"));
    draw_save_row(m, th);
    launcher_imgui_end_fit_child();
    return;
  }
  // A slot count other than 1 or 2 is treated as 2, which also bounds the slot index used by
  // s_memcard.
  const int slots = m->profile->save_slots == 1 || m->profile->save_slots == 2 ? m->profile->save_slots : 2;
  const float width = ImGui::GetContentRegionAvail().x, gap = th->spacing_y;
  // Cards are 300 px wide when two of them and the gap fit, and otherwise take the full width.
  // With an 8 px gap, 608 px holds two cards in a row, while at 607 px they are stacked.
  const bool whole = width < 300 || 2 * 300 + gap > width;
  const float card_w = whole ? width : 300;
  const int columns = std::clamp((int)((width + gap) / (card_w + gap)), 1, slots);
  // Measured once before the loop, so both cards of a row get the same height.
  const float cell_h = ImGui::GetContentRegionAvail().y;
  const bool fill = g_save_fill_h && cell_h > 180;
  if (cell_h <= 180) g_save_fill_h = false;
  for (int i = 0; i < slots; i++) {
    if (i % columns) ImGui::SameLine(0, gap);
    ImGui::PushID(i);
    char outer[16], inner[16];
    snprintf(outer, sizeof(outer), "mcc%d", i);
    snprintf(inner, sizeof(inner), "mcp%d", i);
    if (fill) {
      // Ordinary children with an explicit height are used here, because a fitted child takes its
      // height from its content and could not stretch to the cell.
      ImGui::BeginChild(outer, ImVec2(card_w, cell_h), false, ImGuiWindowFlags_NoScrollbar);
      ImGui::BeginChild(inner, ImVec2(0, 0), true, ImGuiWindowFlags_NoScrollbar);
      s_memcard(m, th, i, card_w, true);
      ImGui::EndChild();
      ImGui::EndChild();
    } else {
      launcher_imgui_begin_fit_child(outer, card_w, false);
      launcher_imgui_begin_fit_child(inner, 0, true);
      s_memcard(m, th, i, card_w, false);
      launcher_imgui_end_fit_child();
      launcher_imgui_end_fit_child();
    }
    ImGui::PopID();
  }
  // The request lasts for one draw; it has to be set again before the next one that should fill.
  g_save_fill_h = false;
}

int avail_tpak(const LauncherModel *m) {
  if (!m || !s_tpak_card(m)) return 0;
  for (int port = 0; port < launcher_model_pak_ports(m); port++)
    if (launcher_model_tpak_enabled(m, port)) return 1;
  return 0;
}

void panel_tpak_draw(LauncherModel *m, const LauncherTheme *th) {
  if (!m || !th) return;
  int ports[4], count = 0;
  // Collects the ports with an enabled Transfer Pak and stops at four, the size of the array.
  for (int port = 0; port < launcher_model_pak_ports(m) && count < 4; port++)
    if (launcher_model_tpak_enabled(m, port)) ports[count++] = port;
  if (count == 0) return;
  const float width = ImGui::GetContentRegionAvail().x, gap = th->spacing_x;
  // As many columns of at least 300 px as fit, but no more than there are cards. With 900 px and a
  // 16 px gap, 916 / 316 gives 2 columns of (900 - 16) / 2 = 442 px.
  const int columns = std::clamp((int)((width + gap) / (300 + gap)), 1, count);
  float card_w = (width - (columns - 1) * gap) / columns;
  if (card_w < 1) card_w = width;
  for (int i = 0; i < count; i++) {
    // Within a row the next card goes to the right of the last; at the start of each later row a
    // spacer adds vertical distance.
    if (i % columns)
      ImGui::SameLine(0, gap);
    else if (i)
      ImGui::Dummy(ImVec2(0, gap));
    // The group makes the whole card count as one item, so SameLine places the next card beside
    // all of it and not beside its last widget.
    ImGui::BeginGroup();
    draw_pak_card(m, th, ports[i], card_w);
    ImGui::EndGroup();
  }
}
