// The Assist Tools and Credits pages: the game's optional host mode with its
// fast-forward speed and shortcut bindings, and the game's credits text.
#include <cstdio>
#include <cstring>

#include "launcher/launcher_i18n.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_imgui_controller.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_platform_sdl3.h"
#include "launcher/launcher_screens.h"

static const char *T(const char *text) { return launcher_i18n_text(text); }

static const char kAssistDefaultText[] =
    "This optional host mode enables game-specific convenience features. The game window should disclose when it "
    "is active.";

static void s_muted_wrapped(const LauncherTheme *th, const char *text) { wrapped_text(th->text_muted, T(text)); }

static bool s_profile_is(const LauncherModel *m, const char *id) {
  return m->profile && m->profile->id && strcmp(m->profile->id, id) == 0;
}

// Player 1's gamepad is among the connected pads: by instance id, else by GUID.
static bool s_player1_pad_connected(const LauncherModel *m) {
  const int32_t instance1 = m->settings.player_pad_instance1[0];
  const char *guid = m->settings.player_pad_guid[0];
  for (int k = 0; k < g_pad_count && k < 8; k++) {
    if (instance1 != 0 && (int64_t)g_pads[k].instance_id + 1 == instance1) return true;
    if (guid[0] && g_pads[k].guid[0] && strcmp(guid, g_pads[k].guid) == 0) return true;
  }
  return false;
}

static bool s_capturing(const LauncherModel *m, int action, int pad) {
  return m->capture_active && m->assist_capture && m->capture_index == action && (m->capture_pad != 0) == (pad != 0);
}

static void s_assist_bindings(LauncherModel *m, const LauncherTheme *th) {
  const bool psx = s_profile_is(m, "psx");
  const bool p1_gamepad = m->settings.player_source[0] == 2;
  const bool pad_column = !psx || (p1_gamepad && s_player1_pad_connected(m));
  const bool assist = m->assist_flag != 0;

  ImGui::TextColored(launcher_imgui_color(th->accent), "%s", T(assist ? "ASSIST CONTROLS" : "HOST SHORTCUTS"));
  s_muted_wrapped(th, assist ? "Global controls; they only operate while Assist Tools is enabled."
                             : "Press a controller button or chord.");

  if (ImGui::BeginTable("assist_binds", pad_column ? 3 : 2, ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_RowBg)) {
    ImGui::TableSetupColumn(T("Action"), ImGuiTableColumnFlags_WidthFixed, 150);
    ImGui::TableSetupColumn(T("Keyboard"), ImGuiTableColumnFlags_WidthFixed, 180);
    if (pad_column) ImGui::TableSetupColumn(T("Controller"), ImGuiTableColumnFlags_WidthFixed, 180);
    ImGui::TableHeadersRow();
    for (int i = 0; i < m->assist_count; i++) {
      ImGui::PushID(i);
      ImGui::TableNextRow();
      ImGui::TableSetColumnIndex(0);
      ImGui::AlignTextToFramePadding();
      const char *name = m->assist_action_labels[i];
      ImGui::TextUnformatted(T(name ? name : ""));

      ImGui::TableSetColumnIndex(1);
      ImGui::PushID("key");
      const int32_t key = m->settings.assist_keys[i];
      const char *key_name = key > 0 ? launcher_platform_scancode_name(key) : "";
      const char *key_text = s_capturing(m, i, 0) ? "[ press a key... ]" : key_name[0] ? key_name : "(unbound)";
      if (ImGui::Button(T(key_text), ImVec2(170, 0))) launcher_model_begin_assist_capture(m, i, 0);
      ImGui::PopID();

      if (pad_column) {
        ImGui::TableSetColumnIndex(2);
        ImGui::PushID("pad");
        const int32_t code = m->settings.assist_pads[i];
        char label[128], text[160];
        settings_pad_label(code, label, sizeof(label));
        if (s_capturing(m, i, 1))
          snprintf(text, sizeof(text), "%s", "[ press a button... ]");
        else if (psx && code >= 1 && code <= 999)
          snprintf(text, sizeof(text), "select + %s", label);
        else
          snprintf(text, sizeof(text), "%s", label);
        if (ImGui::Button(T(text), ImVec2(170, 0))) launcher_model_begin_assist_capture(m, i, 1);
        ImGui::PopID();
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }

  if (pad_column && psx) {
    bool single = false;
    for (int i = 0; i < m->assist_count; i++) single |= m->settings.assist_pads[i] >= 1 && m->settings.assist_pads[i] <= 999;
    if (single)
      s_muted_wrapped(th, "Single-button shortcuts fire with Select held; capture two buttons together for a chord "
                          "without Select.");
  } else if (!pad_column) {
    s_muted_wrapped(th, p1_gamepad ? "Controller shortcuts hidden: Player 1's gamepad is not connected."
                                   : "Controller shortcuts hidden: set Player 1's input source to a gamepad.");
  }
  if (ImGui::Button(T(assist ? "Reset Assist Controls" : "Reset Host Shortcuts"))) launcher_model_reset_assist_bindings(m);
  if (m->capture_active && m->assist_capture)
    ImGui::TextColored(launcher_imgui_color(th->warning), "%s", T("Listening... (Esc cancels, Backspace unbinds)"));
}

void draw_assist_page(LauncherModel *m, const LauncherTheme *th) {
  if (!m || !th) return;
  launcher_imgui_begin_fit_child("assist_tools_page", ImGui::GetContentRegionAvail().x, true);
  eyebrow_tracked(T("ASSIST TOOLS / CHEATS"));
  bool on = m->settings.assist_enabled != 0;
  if (ImGui::Checkbox(T("Enable Assist Tools / Cheats"), &on)) m->settings.assist_enabled = on ? 1 : 0;
  ImGui::Dummy(ImVec2(0, 6));
  const char *about = m->assist_disclosure_text;
  s_muted_wrapped(th, about && *about ? about : kAssistDefaultText);

  if (m->fast_forward_min < m->fast_forward_max) {
    ImGui::Dummy(ImVec2(0, 8));
    ImGui::TextColored(launcher_imgui_color(th->accent), "%s", T("FAST-FORWARD SPEED"));
    s_muted_wrapped(th, "Target emulation speed while Fast-forward is held or latched.");
    int speed = m->settings.fast_forward_speed;
    ImGui::SetNextItemWidth(360);
    if (ImGui::SliderInt("##assist_fast_forward_speed", &speed, m->fast_forward_min, m->fast_forward_max, "%dx"))
      m->settings.fast_forward_speed = speed;
  }

  if (m->bindings_in_settings) {
    ImGui::Dummy(ImVec2(0, 8));
    if (m->assist_count > 0 && m->assist_action_labels) s_assist_bindings(m, th);
  }
  launcher_imgui_end_fit_child();
}

void draw_credits_page(LauncherModel *m, const LauncherTheme *th) {
  if (!m || !th) return;
  launcher_imgui_begin_fit_child("credits_page", ImGui::GetContentRegionAvail().x, true);
  eyebrow_tracked(T("CREDITS"));
  const char *text = m->credits_text && *m->credits_text ? m->credits_text
                                                         : "Credits have not been supplied for this title.";
  ImGui::PushStyleColor(ImGuiCol_Text, launcher_imgui_color(th->text));
  ImGui::TextWrapped("%s", T(text));
  ImGui::PopStyleColor();
  launcher_imgui_end_fit_child();
}
