// The footer bar: the netplay actions on the lobby browser, the room's
// controls, and elsewhere QUIT GAME or NETPLAY and the big PLAY button.
#include "launcher/launcher_imgui_footer.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/env_switch.h"
#include "launcher/launcher_i18n.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_commit.h"
#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_imgui_netplay.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_model_internal.h"
#include "launcher/launcher_model_media.h"
#include "launcher/launcher_screens.h"

// Defined elsewhere. The footer only clears it, just before the room's Settings dialog is asked to
// open.
extern bool g_lobby_settings_synced;
// External linkage despite the s_ prefix. Leaving a room resets it, so a dismissal in one room
// does not carry over to the next.
extern bool s_lobby_rom_dismissed;

// Read by lobby_start_match. The values "delay" and "lockstep" select the non-rollback delay
// formula there and skip the automatic prediction.
static EnvSwitch s_net_mode{"SNES_NET_MODE"};

static const char *T(const char *text) { return launcher_i18n_text(text); }
static bool Empty(const char *s) { return !s || !*s; }

// Copies the text, cut to the status buffer, so callers may pass short-lived strings. It does not
// translate; callers run fixed messages through T first.
static void s_status(LauncherModel *m, const char *text) {
  snprintf(m->netplay_status, sizeof(m->netplay_status), "%s", text);
}

static const char *s_media(const LauncherModel *m) { return Empty(m->media_word) ? "ROM" : m->media_word; }

// Must follow its item directly, because the hover test refers to the last item submitted. It also
// answers for disabled items, which is how a greyed-out button explains itself. Null or empty text
// shows nothing, and the text is translated here, so callers pass it untranslated.
static void s_tooltip_any(const char *text) {
  if (text && *text && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", T(text));
}

// ---- Call to action

bool neon_cta(const char *id, const char *label, ImVec2 size, bool enabled, bool arrow) {
  const char *text = T(label);
  // Taken before the invisible button moves the cursor. All the drawing below uses these absolute
  // corners and adds no further item, so item queries made after the call still refer to the
  // button.
  const ImVec2 p0 = ImGui::GetCursorScreenPos(), p1(p0.x + size.x, p0.y + size.y);
  ImGui::BeginDisabled(!enabled);
  const bool clicked = ImGui::InvisibleButton(id, size);
  ImGui::EndDisabled();
  const bool hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  const bool focused = ImGui::IsItemFocused();
  // Without a theme nothing is painted, but the click area still works.
  if (!g_th) return clicked && enabled;
  const LauncherTheme &t = *g_th;
  ImDrawList *dl = ImGui::GetWindowDrawList();
  const float g = hovered ? 0.16f : 0.10f;
  // The glow is six rounded rectangles painted from the widest to the narrowest, with opacity
  // rising by g each time. At rest the first reaches 12 pixels out at 0.10 and the last 2 pixels
  // out at 0.60; hovered, the last has 0.96.
  const float grow[6] = {12, 10, 8, 6, 4, 2};
  for (int k = 1; k <= 6; k++) {
    const float e = grow[k - 1];
    dl->AddRectFilled(ImVec2(p0.x - e, p0.y - e), ImVec2(p1.x + e, p1.y + e),
                      launcher_imgui_u32(t.primary, (float)k * g), t.frame_rounding + e);
  }
  dl->AddRectFilled(p0, p1, launcher_imgui_u32(t.primary_active), t.frame_rounding);
  dl->PushClipRect(p0, p1, true);
  const ImU32 top = launcher_imgui_u32(t.primary), bottom = launcher_imgui_u32(t.primary_active);
  dl->AddRectFilledMultiColor(p0, p1, top, top, bottom, bottom);
  dl->PopClipRect();
  dl->AddRect(p0, p1, launcher_imgui_u32(t.primary, hovered ? 0.9f : 0.5f), t.frame_rounding, 0, 1.0f);
  if (focused)
    dl->AddRect(ImVec2(p0.x - 2, p0.y - 2), ImVec2(p1.x + 2, p1.y + 2), launcher_imgui_u32(t.info),
                t.frame_rounding + 2, 0, t.size_fine);
  const ImU32 ink = launcher_imgui_u32(t.on_primary);
  // Measured without any "##" suffix, to match the text drawn below, which stops at the same
  // marker.
  const ImVec2 ts = ImGui::CalcTextSize(text, nullptr, true);
  // The arrow takes 21 pixels: 11 for the triangle and 10 of gap. On a 210 wide button with 60
  // wide text the unit is 81, so the arrow starts 64.5 pixels in and the text 85.5.
  const float unit = ts.x + (arrow ? 21 : 0);
  float x = p0.x + (size.x - unit) * 0.5f;
  const float cy = p0.y + size.y * 0.5f;
  if (arrow) {
    dl->AddTriangleFilled(ImVec2(x, cy - 6.05f), ImVec2(x, cy + 6.05f), ImVec2(x + 11, cy), ink);
    x += 21;
  }
  // Null when the label has no suffix, which makes AddText draw up to the terminator.
  const char *end = strstr(text, "##");
  dl->AddText(ImVec2(x, cy - ts.y * 0.5f), ink, text, end);
  return clicked && enabled;
}

// ---- Netplay actions

static bool s_signed_in(const RecompLauncherCNetplayCallbacks *cb) {
  // Signed in means account state 2 and a handle that is not empty. A true result also proves that
  // cb and cb_account_handle are set, which s_host_lobby_action relies on when it builds the lobby
  // title.
  if (!cb || !cb->cb_account_state || cb->cb_account_state(cb->user) != 2 || !cb->cb_account_handle) return false;
  const char *handle = cb->cb_account_handle(cb->user);
  return !Empty(handle);
}

static void s_host_lobby_action(LauncherModel *m) {
  const RecompLauncherCNetplayCallbacks *cb = m->netplay;
  // The disc check comes before all else, so a refused disc opens no dialog. The identity's own
  // detail is preferred to the general message.
  if (!launcher_model_netplay_disc_ok(m)) {
    s_status(m, m->disc_identity.detail[0] ? m->disc_identity.detail
                                           : T("Mount the supported .cue dump before hosting."));
    return;
  }
  const bool signed_in = s_signed_in(cb);
  // Hosting needs some name to show. Without an account handle or a player name this opens the
  // name dialog and returns with the host dialog still closed.
  if (!signed_in && !m->player_name[0]) {
    // player_name is empty on this path, so the copy clears whatever an earlier edit left in the
    // field.
    snprintf(m->player_name_edit, sizeof(m->player_name_edit), "%s", m->player_name);
    m->player_name_error[0] = 0;
    m->player_name_modal_open = 1;
    return;
  }
  m->host_is_lan = m->netplay_mode == 1;
  // Only the online mode, 2, connects here; mode 1 is the LAN mode recorded just above.
  if (m->netplay_mode == 2) np_connect_and_list(m);
  np_refresh_host_ip(m);
  // A title that is already set is kept. Otherwise it is built from the handle when signed in,
  // else from the player name: "Ana" gives "Ana's Lobby".
  if (!m->lobby_title[0])
    snprintf(m->lobby_title, sizeof(m->lobby_title), "%s's Lobby",
             signed_in ? cb->cb_account_handle(cb->user) : m->player_name);
  // Unlike the title, the password is wiped each time the host dialog is opened from here.
  m->host_password[0] = 0;
  m->host_lobby_open = 1;
}

static void s_automatch_action(LauncherModel *m, bool queued) {
  const RecompLauncherCNetplayCallbacks *cb = m->netplay;
  // The same button joins and leaves: while queued, a press only cancels, and does nothing if the
  // host has no cancel callback.
  if (queued) {
    if (cb->cb_automatch_cancel) cb->cb_automatch_cancel(cb->user);
    return;
  }
  // The picker opens only when there is a choice to make. With fewer than two rulesets, or no
  // count callback, the queue is joined at once.
  if (cb->cb_automatch_ruleset_count && cb->cb_automatch_ruleset_count(cb->user) >= 2) {
    m->automatch_picker_open = 1;
    return;
  }
  // A missing queue callback is handled like a refusal. The callback's own error text is shown as
  // it is, and the translated general message stands in when there is none.
  if (!cb->cb_automatch_queue || cb->cb_automatch_queue(cb->user, "") != 0) {
    const char *error = cb->cb_automatch_error ? cb->cb_automatch_error(cb->user) : nullptr;
    s_status(m, !Empty(error) ? error : T("Could not join the automatch queue."));
  } else {
    // Removes the message of an earlier failed attempt.
    m->netplay_status[0] = 0;
  }
}

void np_join_from_clipboard_invite(LauncherModel *m) {
  if (!m || !m->invite_accept_cb) return;
  bool joined = false;
  // SDL hands over an allocated string that must be released with SDL_free, whether or not the
  // invite is accepted.
  if (char *text = SDL_GetClipboardText()) {
    joined = text[0] && m->invite_accept_cb(m->invite_user, text) == 1;
    SDL_free(text);
  }
  // An empty clipboard, text that is no invite and an invite the callback turns down all end in
  // this one message.
  if (!joined)
    s_status(m, T("No room invite in the clipboard. Copy your friend's whole invite message, then press Join from "
                  "Invite."));
}

static void s_open_network_settings(LauncherModel *m) {
  np_network_settings_edit(m);
  m->network_settings_open = 1;
}

// ---- View 3: lobby browser

static void s_draw_browser_footer(LauncherModel *m, float bar_w) {
  // draw_footer has already checked that the callback table exists. Its single entries may still
  // be null, so each is tested before use.
  const RecompLauncherCNetplayCallbacks *cb = m->netplay;
  const bool available = cb->cb_automatch_available && cb->cb_automatch_available(cb->user) != 0;
  const int state = cb->cb_automatch_state ? cb->cb_automatch_state(cb->user) : 0;
  // State 1 is queued, 2 and 3 are a match offer. Other values, and the 0 used without a state
  // callback, count as idle.
  const bool queued = state == 1, offer = state == 2 || state == 3;
  const int pool = cb->cb_automatch_pool ? cb->cb_automatch_pool(cb->user) : 0;
  const int secs = cb->cb_automatch_queued_secs ? cb->cb_automatch_queued_secs(cb->user) : 0;
  char raw[80], label[80];
  // Minutes are not padded but seconds are: 125 seconds reads 2:05.
  if (queued)
    snprintf(raw, sizeof(raw), "\xE2\x9A\xA1 %s %d:%02d", T("Queued"), secs / 60, secs % 60);
  else
    snprintf(raw, sizeof(raw), "\xE2\x9A\xA1 %s", T("Automatch"));
  emoji_display(raw, label, sizeof(label));
  // The first match wins, so a missing callback is reported before an unwilling server, and a
  // pending offer before the queue state.
  const char *tip = !cb->cb_automatch_available ? "This build has no automatch support yet"
                    : !available                ? "This lobby server does not offer automatch"
                    : offer                     ? "Answer the match offer to continue"
                    : queued && pool >= 1       ? "Others are waiting in this queue - click to leave"
                    : queued                    ? "Nobody else is waiting yet - click to leave"
                                                : "Queue for a match against anyone else waiting";
  const bool online = m->netplay_mode == 2;
  const bool invite = online && m->invite_accept_cb;
  // The notice blocks hosting only in online mode; LAN hosting stays open.
  const bool notice = online && !Empty(m->netplay_notice);
  // The widths at which the full bar fits. With the invite button the left group ends at 510 + 170
  // = 680 and the right button needs 190, so 888 leaves an 18 pixel gap. Without it the group ends
  // at 500, and 708 leaves the same gap. Moving or resizing a button below means changing these
  // numbers too.
  const bool compact = bar_w < (invite ? 888 : 708);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  if (compact) {
    if (ImGui::Button(T("Actions##np_footer"), ImVec2(160, 46))) ImGui::OpenPopup("##netplay_footer_menu");
    if (ImGui::BeginPopup("##netplay_footer_menu")) {
      // The items sit in a child window, whose selectables do not close the
      // menu: a chosen item closes it here, so that the dialog it asks for
      // can open (no dialog opens over another popup).
      bool chosen = false;
      ImGui::BeginChild("##np_footer_scroll", ImVec2(220, 168), false);
      if (ImGui::Selectable(T("Host Lobby"), false, notice ? ImGuiSelectableFlags_Disabled : 0)) {
        s_host_lobby_action(m);
        chosen = true;
      }
      if (ImGui::Selectable(T("Network Settings"))) {
        s_open_network_settings(m);
        chosen = true;
      }
      if (ImGui::Selectable(T("Refresh"))) {
        np_refresh_lobby_list(m);
        chosen = true;
      }
      s_tooltip_any("Reload server lobbies and rescan LAN/Direct IP");
      // The invite test comes first, so the item is not submitted at all when invites are
      // unavailable.
      if (invite && ImGui::Selectable(T("Join from Invite"))) {
        np_join_from_clipboard_invite(m);
        chosen = true;
      }
      if (online) {
        // Disabled under the same condition as the full bar's automatch button, so that both
        // layouts allow the same actions.
        if (ImGui::Selectable(T(label), false, !available || offer ? ImGuiSelectableFlags_Disabled : 0)) {
          s_automatch_action(m, queued);
          chosen = true;
        }
        s_tooltip_any(tip);
      } else if (ImGui::Selectable(T("Join Direct"))) {
        m->join_direct_open = 1;
        chosen = true;
      }
      ImGui::EndChild();
      if (chosen) ImGui::CloseCurrentPopup();
      ImGui::EndPopup();
    }
    return;
  }
  if (neon_cta("##np_host", "Host Lobby", ImVec2(190, 46), !notice, false)) s_host_lobby_action(m);
  if (notice) s_tooltip_any(m->netplay_notice);
  // Positions are absolute offsets from the bar's start, each the previous button's end plus 10:
  // 190 + 10 = 200, then 200 + 170 + 10 = 380.
  ImGui::SetCursorScreenPos(ImVec2(at.x + 200, at.y));
  if (ImGui::Button(T("Network Settings"), ImVec2(170, 46))) s_open_network_settings(m);
  ImGui::SetCursorScreenPos(ImVec2(at.x + 380, at.y));
  if (ImGui::Button(T("Refresh"), ImVec2(120, 46))) np_refresh_lobby_list(m);
  s_tooltip_any("Reload server lobbies and rescan LAN/Direct IP");
  if (invite) {
    ImGui::SetCursorScreenPos(ImVec2(at.x + 510, at.y));
    if (ImGui::Button(T("Join from Invite"), ImVec2(170, 46))) np_join_from_clipboard_invite(m);
    s_tooltip_any("Copy a friend's room invite (from Discord or any chat), then press this to join their room");
  }
  ImGui::SetCursorScreenPos(ImVec2(at.x + bar_w - 190, at.y));
  if (online) {
    if (neon_cta("##np_automatch", label, ImVec2(190, 46), available && !offer, false)) s_automatch_action(m, queued);
    s_tooltip_any(tip);
    if (queued) {
      char waiting[32];
      snprintf(waiting, sizeof(waiting), "%d waiting", pool);
      const float tw = ImGui::CalcTextSize(waiting).x;
      // Centres the count under the 190 wide button, 2 pixels below its lower edge.
      ImGui::SetCursorScreenPos(ImVec2(at.x + bar_w - 190 + (190 - tw) * 0.5f, at.y + 46 + 2));
      ImGui::TextColored(launcher_imgui_color(g_th->text_muted), "%s", T(waiting));
    }
  } else if (ImGui::Button(T("Join Direct"), ImVec2(190, 46))) {
    m->join_direct_open = 1;
  }
}

// ---- View 7: room

void lobby_start_match(LauncherModel *m) {
  const RecompLauncherCNetplayCallbacks *cb = m ? m->netplay : nullptr;
  if (!cb) return;
  // The rollback choice, delay, prediction and ready state are all sent before the start request
  // further down, so the request finds them already set.
  if (cb->cb_rollback_set) cb->cb_rollback_set(cb->user, m->rollback_enabled);
  const char *mode = env_switch_text(&s_net_mode);
  const bool rollback = m->rollback_enabled == 1 && (!mode || (strcmp(mode, "delay") != 0 && strcmp(mode, "lockstep") != 0));
  int largest = -1, second = -1, counted = 0;
  const int count = cb->cb_member_count ? cb->cb_member_count(cb->user) : 0;
  for (int i = 0; i < count && cb->cb_member_get; i++) {
    RecompLauncherCNetplayMember row;
    memset(&row, 0, sizeof(row));
    // Preset to -1 so that a member whose latency the callback leaves untouched counts as unknown.
    row.latency_ms = -1;
    if (!cb->cb_member_get(cb->user, i, &row) || row.is_local) continue;
    counted++;
    // Keeps the two highest latencies of the remote members. For 40, 90, 60 the pair goes 40/-1,
    // 90/40, 90/60. Two equal values fill both places through the second branch.
    if (row.latency_ms > largest) {
      second = largest;
      largest = row.latency_ms;
    } else if (row.latency_ms > second) {
      second = row.latency_ms;
    }
  }
  // Unknown latencies add nothing. With 90 and 60 the sum is 150; with a single remote member it
  // is that member's latency alone.
  int sum = largest > 0 ? largest : 0;
  if (counted >= 2 && second > 0) sum += second;
  if (!m->manual_input_delay && cb->cb_input_delay_set) {
    int delay;
    // Rollback uses steps: a sum of 150 gives 8. Otherwise the sum is divided by 33 rounding up,
    // capped at 17, and 3 is added: 150 gives 5 + 3 = 8, and the result never exceeds 20. A sum of
    // 0 is set to 4 explicitly, since the formula would give 3.
    if (rollback)
      delay = sum < 50 ? 4 : sum < 80 ? 5 : sum < 120 ? 7 : sum < 160 ? 8 : sum < 200 ? 9 : 10;
    else
      delay = sum == 0 ? 4 : ((sum + 32) / 33 < 17 ? (sum + 32) / 33 : 17) + 3;
    m->input_delay = delay;
    cb->cb_input_delay_set(cb->user, delay);
  }
  if (rollback && !m->manual_input_prediction && cb->cb_input_prediction_set) {
    // Works from the delay now in the model, whether computed above or set by hand, and treats it
    // as at least 2. A delay of 8 predicts 12; from 12 upwards the result stays at 16.
    const int base = m->input_delay > 2 ? m->input_delay : 2;
    m->input_prediction = base + 4 < 16 ? base + 4 : 16;
    cb->cb_input_prediction_set(cb->user, m->input_prediction);
  }
  // The local player is marked not ready while lobby mods are missing, but the start is still
  // requested and its result decides what follows.
  if (cb->cb_set_ready)
    cb->cb_set_ready(cb->user, cb->cb_lobby_mods_missing && cb->cb_lobby_mods_missing(cb->user) ? 0 : 1);
  if (!cb->cb_request_start || cb->cb_request_start(cb->user, &m->settings) != 0) {
    s_status(m, T("Could not start lobby (need at least two players, or server rejected start)."));
    return;
  }
  m->netplay_status[0] = 0;
  // If the launch is already pending it is tried at once; otherwise only the status changes and
  // this function returns without launching.
  if (cb->cb_launch_pending && cb->cb_launch_pending(cb->user))
    np_try_launch(m);
  else
    s_status(m, T("Starting match\xE2\x80\xA6"));
}

static void s_draw_room_footer(LauncherModel *m, float bar_w) {
  const RecompLauncherCNetplayCallbacks *cb = m->netplay;
  LobbySnapshot snap;
  // One snapshot serves the whole bar, so the host test, the button states and the reasons agree
  // within a frame.
  np_lobby_snapshot(m, cb, &snap);
  const bool host = snap.local_is_host != 0;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Four colours are pushed for this one button and PopStyleColor(4) takes them off again; the two
  // counts must match.
  ImGui::PushStyleColor(ImGuiCol_Button, ImVec4(0.72f, 0.20f, 0.24f, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonHovered, ImVec4(0.84f, 0.28f, 0.32f, 1));
  ImGui::PushStyleColor(ImGuiCol_ButtonActive, ImVec4(0.58f, 0.14f, 0.18f, 1));
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  if (ImGui::Button(T("Leave Lobby"), ImVec2(150, 46))) {
    // The room's state in the model is reset before the leave callback runs. The view returns to
    // the browser even when there is no such callback.
    s_lobby_rom_dismissed = false;
    m->lan_room = 0;
    m->lobby_settings_open = m->lobby_mods_open = 0;
    m->room_size = 0;
    if (cb->cb_leave) cb->cb_leave(cb->user);
    launcher_model_set_view(m, kLauncherViewLobbyBrowser);
    m->netplay_list_requested = 0;
  }
  ImGui::PopStyleColor(4);
  // Advances only past buttons that are drawn, so an absent one leaves no gap: Copy Invite sits at
  // 440 with the Mods button and at 300 without it.
  float x = at.x + 160;
  ImGui::SetCursorScreenPos(ImVec2(x, at.y));
  if (ImGui::Button(T(host ? "Settings" : "Room Info"), ImVec2(130, 46))) {
    g_lobby_settings_synced = false;
    m->lobby_settings_open = 1;
  }
  if (launcher_imgui_hovered_for(0.5f))
    ImGui::SetTooltip("%s", T(host ? "Room address, match settings, and the mod plan"
                                   : "Room address and the settings the host chose"));
  if (m->mod_provider) {
    x += 140;
    ImGui::SetCursorScreenPos(ImVec2(x, at.y));
    if (ImGui::Button(T(host ? "Mods" : "View Mods"), ImVec2(130, 46))) m->lobby_mods_open = 1;
    if (launcher_imgui_hovered_for(0.5f))
      ImGui::SetTooltip("%s", T(host ? "Pick the mods everyone in this lobby will run"
                                     : "See the mods the host has enabled for this lobby"));
  }
  char invite[512] = "";
  // The button appears only if the callback returns 1 and wrote some text. The text is fetched
  // again on every frame, so a click copies the current invite.
  if (m->invite_text_cb && m->invite_text_cb(m->invite_user, invite, sizeof(invite)) == 1 && invite[0]) {
    // Forces a terminator before the buffer is used as a C string.
    invite[sizeof(invite) - 1] = 0;
    x += 140;
    ImGui::SetCursorScreenPos(ImVec2(x, at.y));
    const double now = launcher_ui_now();
    // The label confirms the copy for two seconds: copied at 10.0, it reads "Copied!" until 12.0.
    // A time of 0 means nothing has been copied.
    const bool copied = m->invite_copied_at > 0 && now - m->invite_copied_at < 2.0;
    if (ImGui::Button(T(copied ? "Copied!##invite" : "Copy Invite##invite"), ImVec2(150, 46))) {
      ImGui::SetClipboardText(invite);
      m->invite_copied_at = now;
    }
    if (launcher_imgui_hovered_for(0.5f))
      ImGui::SetTooltip("%s", T("Copy an invite to paste in Discord or any chat.\nFriends copy it and press Join "
                                "from Invite\non the Online Netplay page."));
  }
  const float right = at.x + bar_w - 210;
  ImGui::SetCursorScreenPos(ImVec2(right, at.y));
  if (!host && !snap.rom_needed) {
    const char *text = T("Waiting for the host to start\xE2\x80\xA6");
    // Centres the line in the 46 pixel bar: text 16 high starts 15 pixels down.
    ImGui::SetCursorScreenPos(ImVec2(right, at.y + (46 - ImGui::GetTextLineHeight()) * 0.5f));
    ImGui::TextColored(launcher_imgui_color(g_th->text_muted), "%s", text);
  } else if (!host) {
    char label[64];
    snprintf(label, sizeof(label), "Select %s\xE2\x80\xA6", s_media(m));
    if (neon_cta("##lobby_select_rom", label, ImVec2(210, 46), true, true)) lobby_pick_game_rom(m);
    s_tooltip_any("The match cannot start until you select your copy of the game.");
  } else {
    // The first match wins and null means the match can start. The same value switches PLAY on and
    // supplies its tooltip, so the button cannot be off without an explanation.
    const char *reason = snap.seated_count < 2          ? "Waiting for another player to join"
                         : snap.rom_needed              ? "Select your copy of the game first"
                         : snap.local_missing_count > 0 ? "Select the files this lobby's mods need first"
                         : snap.not_ready_count > 0
                             ? "Waiting for every player to be ready (their copy of the game, or this lobby's mods)"
                         : snap.needs_files_count > 0
                             ? "Waiting for every player to select the files this lobby's mods need"
                             : nullptr;
    if (neon_cta("##lobby_play", "PLAY", ImVec2(210, 46), !reason, true)) lobby_start_match(m);
    s_tooltip_any(reason);
  }
}

// ---- Other views

// The footer's buttons take keyboard focus from a press of the pad's right
// face button or Start, or of Backspace.
static bool s_focus_request() {
  // Buttons held at the previous call, one mask per pad slot, kept between frames so that holding
  // a button does not ask for focus again.
  static uint32_t s_prev[8];
  bool pressed = false;
  for (int i = 0; i < g_pad_count && i < 8; i++) {
    const uint32_t held = launcher_input_gamepad_button_mask(g_pads[i].instance_id);
    const uint32_t want = (1u << SDL_CONTROLLER_BUTTON_B) | (1u << SDL_CONTROLLER_BUTTON_START);
    // True only for a wanted button that is down now and was up before. The loop does not stop at
    // the first hit, because every slot's mask has to be brought up to date.
    pressed = pressed || (held & want & ~s_prev[i]);
    s_prev[i] = held;
  }
  pressed = pressed || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Backspace), false);
  const ImGuiIO &io = ImGui::GetIO();
  // A press made while typing, while an item is active or while any popup is open is dropped, not
  // kept for later, as the masks above have already been updated.
  return pressed && !io.WantTextInput && !ImGui::IsAnyItemActive() &&
         !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel);
}

// Why PLAY is off, first match wins; written into out.
static void s_play_reason(const LauncherModel *m, char *out, size_t size, bool *two_lines) {
  *two_lines = false;
  const char *media = s_media(m);
  // The medium counts as present only when one was chosen and its size text is not the "--"
  // placeholder. Without it the three medium branches below are skipped and the last, general
  // reason is used.
  const bool medium = m->rom_chosen && strcmp(m->rom_size_text, "--") != 0;
  const bool disc = m->profile && m->profile->disc_media;
  // BIOS problems come before problems with the game. This branch names the BIOS to select; the
  // next one covers a BIOS that is not accepted.
  if (m->bios_used && !Empty(m->bios_hint) && launcher_model_bios_missing(m)) {
    snprintf(out, size, "Select the %s first", m->bios_hint);
  } else if (m->bios_used && !m->bios_ok) {
    snprintf(out, size, "%s", "Select a valid BIOS first (or Use OpenBIOS when this build allows it).");
  } else if (medium && disc && (m->disc_identity.verdict == 0 || m->disc_identity.verdict == 3)) {
    snprintf(out, size, "Select a verified %s first", media);
  } else if (medium && m->job_running) {
    snprintf(out, size, "%s", "Wait for the current setup job to finish");
  } else if (medium && m->rom_verdict != kLauncherRomVerified && m->rom_detail[0]) {
    // The headline goes on the first line and the detail on the second; the flag set below tells
    // the caller to draw a wrapped tooltip.
    char headline[64];
    launcher_model_rom_headline(m, headline, sizeof(headline));
    snprintf(out, size, "%s\n%s", headline, m->rom_detail);
    *two_lines = true;
  } else {
    snprintf(out, size, "Select a valid %s first", media);
  }
}

static void s_play(LauncherModel *m) {
  // PLAY stays enabled while the BIOS blocks the launch, so that a press arrives here and brings
  // up the prompt.
  if (launcher_model_bios_blocks_play(m)) {
    launcher_model_bios_play_prompt(m);
    return;
  }
  // A failed patch stops the launch. The Mods view is opened only if a patch is offered and a path
  // is set; otherwise the view stays as it is.
  if (!launcher_model_prepare_rom_patch(m)) {
    if (m->rom_patch_offered && m->settings.rom_patch_path[0]) launcher_model_set_view(m, kLauncherViewMods);
    return;
  }
  if (!s_launch_commit) {
    // Without a commit object the simpler commit is used. The launch is only asked for through the
    // model's action, and only after the mods have been committed.
    if (mod_commit_launch(m)) m->action = kLauncherActionLaunch;
    return;
  }
  // Mods are committed for the game's own ROM, the patched copy's verified source.
  const int r = s_launch_commit->launch(m->mod_provider, m->in_game, launcher_model_rom_path(m));
  // On failure the preparation error is preferred to the commit error, and the Mods view is opened
  // to show it. A result that is neither failed nor ready changes nothing here.
  if (r == kModPrepFailed) {
    lm_copy_text(m->mod_status, s_launch_commit->preparation_error[0] ? s_launch_commit->preparation_error
                                                                      : s_launch_commit->commit_error);
    launcher_model_set_view(m, kLauncherViewMods);
  } else if (r == kModPrepReady) {
    m->mod_status[0] = 0;
    m->action = kLauncherActionLaunch;
  }
}

static void s_draw_play_footer(LauncherModel *m, float bar_w) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // PLAY is 210 wide and flush right. The second button is 170 wide and starts 182 before it,
  // which leaves a gap of 12.
  const float play_x = at.x + bar_w - 210;
  bool focus = s_focus_request();
  // QUIT GAME takes this place whenever a game is running. NETPLAY needs the offer and a view no
  // later in the enum than the controller page, so the order of the view constants matters.
  if (m->in_game || (m->netplay_offered && m->view <= kLauncherViewController)) {
    ImGui::SetCursorScreenPos(ImVec2(play_x - 182, at.y));
    if (focus) {
      // Applies to the next item, so it has to come before the button. Clearing the flag keeps
      // PLAY from taking the focus as well.
      ImGui::SetKeyboardFocusHere();
      focus = false;
    }
    if (m->in_game) {
      if (ImGui::Button(T("QUIT GAME"), ImVec2(170, 46))) m->action = kLauncherActionQuit;
    } else {
      const bool notice = !Empty(m->netplay_notice);
      if (notice) {
        const char *warn = T("Update to play online / Atualize para jogar online");
        const ImVec2 ts = ImGui::CalcTextSize(warn);
        // Drawn straight into the window's draw list, centred over the button and ending 6 pixels
        // above it; a text wider than 170 sticks out equally on both sides.
        ImGui::GetWindowDrawList()->AddText(ImVec2(play_x - 182 + (170 - ts.x) * 0.5f, at.y - 6 - ts.y),
                                            launcher_imgui_u32(g_th->warning), warn);
      }
      ImGui::BeginDisabled(notice);
      if (ImGui::Button(T("NETPLAY"), ImVec2(170, 46))) launcher_model_set_view(m, kLauncherViewNetplayMode);
      ImGui::EndDisabled();
      if (notice) s_tooltip_any(m->netplay_notice);
    }
  }
  // The mode page has no PLAY button; a focus request not yet used is dropped here.
  if (m->view == kLauncherViewNetplayMode) return;
  ImGui::SetCursorScreenPos(ImVec2(play_x, at.y));
  const bool enabled = launcher_model_can_launch(m) || launcher_model_bios_blocks_play(m);
  if (focus) ImGui::SetKeyboardFocusHere();
  if (neon_cta("##play", m->in_game ? "RESUME" : "PLAY", ImVec2(210, 46), enabled, true)) s_play(m);
  if (enabled) {
    // Refers to the last item, which is PLAY, and makes it the default for keyboard and pad
    // navigation.
    ImGui::SetItemDefaultFocus();
    return;
  }
  if (!ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
  // Holds the headline, a line break and the detail; longer text is cut by snprintf.
  char reason[1400];
  bool two_lines = false;
  s_play_reason(m, reason, sizeof(reason), &two_lines);
  if (!two_lines) {
    ImGui::SetTooltip("%s", T(reason));
    return;
  }
  ImGui::BeginTooltip();
  // Wraps long details at 32 times the font size, for example 512 pixels with a 16 pixel font.
  ImGui::PushTextWrapPos(32 * ImGui::GetFontSize());
  ImGui::TextUnformatted(T(reason));
  ImGui::PopTextWrapPos();
  ImGui::EndTooltip();
}

void draw_footer(LauncherModel *m, const LauncherTheme *, float bar_width) {
  if (!m) return;
  if (m->view == kLauncherViewLobbyBrowser || m->view == kLauncherViewRoom) {
    // Both netplay bars use the callback table without testing it again, so this check must stay
    // ahead of them. Without netplay these two views get no footer.
    if (!m->netplay_offered || !m->netplay) return;
    if (m->view == kLauncherViewLobbyBrowser)
      s_draw_browser_footer(m, bar_width);
    else
      s_draw_room_footer(m, bar_width);
    return;
  }
  s_draw_play_footer(m, bar_width);
}
