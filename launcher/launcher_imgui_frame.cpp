// The launcher window's frame: background, header with navigation, the page
// body of the current view, the footer bar and the modals.
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/launcher_i18n.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_commit.h"
#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_imgui_netplay.h"
#include "launcher/launcher_mod_visibility.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_screens.h"
#include "launcher/launcher_udp_port.h"

// Rewritten by s_draw_settings each time it lays out its cards; true here is only the value before
// that page first draws.
bool g_settings_two_col = true;
bool g_game_fill_h;
// Set by draw_ui before the page is drawn, so page code reads the height of the current frame's
// body, which is at least 80.
float g_game_visible_h;
bool g_save_fill_h;
// Shared with the room page: its match settings were read from the room.
bool g_lobby_settings_synced;

// Some results serve as printf formats, such as "Mods: %s +%d more", so a translation must keep
// the same conversions in the same order.
static const char *T(const char *text) { return launcher_i18n_text(text); }

static const char kRestoreTitle[] = "Restore default settings?";
static const float kNavButtonW = 110, kNavButtonH = 34, kNavGap = 6;

// Paints a vertical gradient that turns from bg to bg_alt and back, with the turn at 42% of the
// height: for y 0 and h 1000 the split is at 420. It uses the background draw list, which lies
// behind all windows, so the launcher window itself must be transparent for it to show. Without a
// theme there are no colours to read, hence the early return.
void draw_crt_background(float x, float y, float w, float h) {
  if (!g_th || w <= 0 || h <= 0) return;
  ImDrawList *bg = ImGui::GetBackgroundDrawList();
  const ImU32 top = launcher_imgui_u32(g_th->bg), mid = launcher_imgui_u32(g_th->bg_alt);
  const float split = y + h * 0.42f;
  bg->AddRectFilledMultiColor(ImVec2(x, y), ImVec2(x + w, split), top, top, mid, mid);
  // The four colours run clockwise from the upper left corner, so the first two are the top edge
  // and the last two the bottom edge.
  bg->AddRectFilledMultiColor(ImVec2(x, split), ImVec2(x + w, y + h), mid, mid, top, top);
  const ImU32 glow = launcher_imgui_u32(g_th->primary, 0.10f), clear = launcher_imgui_u32(g_th->primary, 0.0f);
  bg->AddRectFilledMultiColor(ImVec2(x, y), ImVec2(x + w, y + 90), glow, glow, clear, clear);
  if (g_th->scanlines) {
    ImDrawList *fg = ImGui::GetForegroundDrawList();
    const ImU32 line = launcher_imgui_u32(g_th->scanline);
    // One pixel is filled in every three, in the foreground list so that the lines cover the
    // widgets too. A height of 720 adds 240 rectangles per frame.
    for (float ly = y; ly < y + h; ly += 3) fg->AddRectFilled(ImVec2(x, ly), ImVec2(x + w, ly + 1), line);
  }
}

// ---- Room follow and invites

static bool s_in_room(const LauncherModel *m) {
  const RecompLauncherCNetplayCallbacks *cb = m->netplay;
  if (!cb) return false;
  // When the lobby callback exists its answer is final; lan_room counts only without it.
  if (cb->cb_in_lobby) return cb->cb_in_lobby(cb->user) != 0;
  return m->lan_room != 0;
}

// Makes the view follow room membership, whichever way the room was entered or left. A page that
// switches away from the room view while still in the room is sent back here on the next frame.
static void s_follow_room(LauncherModel *m) {
  if (!m->netplay_offered) return;
  const bool in_room = s_in_room(m);
  if (!in_room && m->view == kLauncherViewRoom) {
    // With cb_in_lobby deciding, lan_room may still be set at this point, so it is cleared along
    // with the room's open panels.
    m->lan_room = 0;
    m->lobby_settings_open = m->lobby_mods_open = 0;
    g_lobby_settings_synced = false;
    launcher_model_set_view(m, kLauncherViewLobbyBrowser);
    m->netplay_list_requested = 0;
  } else if (in_room && m->view != kLauncherViewRoom) {
    launcher_model_set_view(m, kLauncherViewRoom);
    // Clearing the flag on entry marks the settings as not yet read from this room, so values from
    // an earlier room do not pass for its own.
    g_lobby_settings_synced = false;
  }
}

// The text goes in as an argument, not as the format, so a percent sign in a translation is
// harmless; text too long for the field is cut.
static void s_status(LauncherModel *m, const char *text) {
  snprintf(m->netplay_status, sizeof(m->netplay_status), "%s", T(text));
}

// Joins by the stored code. The fetched list only adds detail: a room that is not in it is still
// tried, with found left at -1, and its need for a password then shows up as the -2 result.
static void s_join_invite(LauncherModel *m, const RecompLauncherCNetplayCallbacks *cb) {
  const int count = cb->cb_list_count ? cb->cb_list_count(cb->user) : 0;
  RecompLauncherCNetplayLobby row;
  int found = -1;
  for (int i = 0; i < count && cb->cb_list_get; i++) {
    // Cleared for each entry so no field survives from the one before. After a match the loop
    // stops with the row intact; the code below reads row only when found is 0 or more.
    memset(&row, 0, sizeof(row));
    if (cb->cb_list_get(cb->user, i, &row) && strncmp(row.lobby_id, m->external_join_code, sizeof(row.lobby_id)) == 0) {
      found = i;
      break;
    }
  }
  // A listed room with a password is not joined here. It is selected and the password dialog
  // opened with an empty field.
  if (found >= 0 && row.has_password) {
    m->netplay_selection = found;
    m->join_password[0] = 0;
    m->join_lobby_open = 1;
    return;
  }
  char endpoint[64];
  // The local endpoint must be ready before cb_join, which takes it as an argument.
  if (launcher_udp_prepare_guest_bind(endpoint, sizeof(endpoint)) != 0) {
    s_status(m, "No free UDP port near 7778. Try again.");
    return;
  }
  m->join_sent_password = 0;
  const int r = cb->cb_join(cb->user, m->external_join_code, "", endpoint);
  if (r == -2) {
    s_status(m, "That room needs a password: join it from the list.");
  } else if (r != 0) {
    s_status(m, "Could not join your friend's room (it may be full, closed, or on another version).");
  } else {
    // Success leaves the view alone: s_follow_room opens the room page once cb_in_lobby reports
    // the membership.
    m->match_end_reason[0] = 0;
    m->lan_room = 0;
    m->lan_room_endpoint[0] = 0;
    // A listed room with max_players 4 gives 4; a value below 2, or a room not in the list, falls
    // back to the model's own limit.
    m->room_size = found >= 0 && row.max_players >= 2 ? row.max_players
                                                       : launcher_model_netplay_room_max_players(m, 0);
    m->netplay_status[0] = 0;
  }
}

// Runs each frame and carries an invite across frames. external_join_pending stays set while the
// connection is awaited and is cleared when the join is tried, refused or timed out.
static void s_follow_invite(LauncherModel *m) {
  if (m->external_join_poll) {
    char code[40] = "";
    if (m->external_join_poll(m->external_join_user, code, sizeof(code)) && code[0]) {
      code[sizeof(code) - 1] = 0;
      // A new code replaces one still waiting, and restarts both its time limit and its single
      // connection attempt.
      snprintf(m->external_join_code, sizeof(m->external_join_code), "%s", code);
      m->external_join_pending = 1;
      m->invite_arrival = launcher_ui_now();
      m->invite_connect_attempted = 0;
    }
  }
  if (!m->external_join_pending) return;
  const RecompLauncherCNetplayCallbacks *cb = m->netplay;
  if (!m->netplay_offered || !cb || !cb->cb_join) {
    m->external_join_pending = 0;
    return;
  }
  // Tested before the view switch below, because s_follow_room would move a player who is in a
  // room straight back to the room page.
  if (cb->cb_in_lobby && cb->cb_in_lobby(cb->user)) {
    m->external_join_pending = 0;
    s_status(m, "Leave your current room first to join the invite.");
    return;
  }
  // Done only on arrival; repeating it while waiting would clear the list request flag on each
  // frame.
  if (!(m->view == kLauncherViewLobbyBrowser && m->netplay_mode == 2)) {
    m->netplay_mode = 2;
    m->netplay_list_requested = 0;
    s_status(m, "Connecting to lobby server\xE2\x80\xA6");
    launcher_model_set_view(m, kLauncherViewLobbyBrowser);
  }
  const bool connected = cb->cb_connected && cb->cb_connected(cb->user);
  if (connected) {
    // Cleared before the attempt, so a failed join is reported once and not retried on the next
    // frame.
    m->external_join_pending = 0;
    s_join_invite(m, cb);
    return;
  }
  // One connection attempt per invite; later frames only wait for cb_connected.
  if (!m->invite_connect_attempted) {
    np_connect_and_list(m);
    m->invite_connect_attempted = 1;
  }
  // An invite that arrived at 12.0 still waits at 42.0 and is dropped on the first frame after
  // that.
  if (launcher_ui_now() - m->invite_arrival > 30.0) {
    m->external_join_pending = 0;
    s_status(m, "Could not reach the lobby server to join the invite.");
  } else {
    s_status(m, "Joining your friend's room\xE2\x80\xA6");
  }
}

// ---- Header

static void s_draw_header_left(LauncherModel *m) {
  const float lh = ImGui::GetTextLineHeight();
  // Height of the large title line, one item spacing and one normal line. With a line height of 16
  // and spacing 8 that is 24.8 + 8 + 16 = 48.8, used to centre the brand image vertically.
  const float block_h = 1.55f * lh + ImGui::GetStyle().ItemSpacing.y + lh;
  float box_w = 44, box_h = 33;
  // A null brand_image still allows the image, while an empty one turns it off. The height test
  // also guards the divisions below; without a brand a blank 44 by 33 box width is kept so the
  // title does not shift to the edge.
  const bool brand = m->profile && (!m->profile->brand_image || m->profile->brand_image[0]) && g_brand.height > 0;
  if (brand) {
    box_h = 32;
    box_w = (float)g_brand.width * 32.0f / (float)g_brand.height;
    if (box_w > 130) box_w = 130;
  }
  const ImVec2 top = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(box_w, block_h));
  if (brand) {
    // Refits the image after the width cap. A 400x100 image gets 128x32; a 600x100 one would need
    // 192, is capped at 130 and drawn about 21.7 high, centred in the block.
    float w = box_w, h = (float)g_brand.height * box_w / (float)g_brand.width;
    if (h > box_h) {
      h = box_h;
      w = (float)g_brand.width * box_h / (float)g_brand.height;
    }
    const ImVec2 at(top.x + (box_w - w) * 0.5f, top.y + (block_h - h) * 0.5f);
    ImGui::GetWindowDrawList()->AddImage((ImTextureID)(intptr_t)g_brand.id, at, ImVec2(at.x + w, at.y + h));
  }
  ImGui::SameLine(0, 12);
  ImGui::BeginGroup();
  ImGui::SetWindowFontScale(1.55f);
  ImGui::TextUnformatted(m->game_name ? m->game_name : "(null)");
  ImGui::SetWindowFontScale(1.0f);
  const bool version = m->version_label && *m->version_label;
  // The wordmark is fitted into 240 by 20. An image of 1200x60 is drawn 240x12; one of 600x100
  // would be 40 high, so it becomes 120x20. An id without a height keeps the space blank.
  if (g_wordmark.id) {
    ImGui::Dummy(ImVec2(0, 2));
    float w = 240, h = 20;
    if (g_wordmark.height > 0) {
      h = (float)g_wordmark.height * 240.0f / (float)g_wordmark.width;
      if (h > 20) {
        h = 20;
        w = (float)g_wordmark.width * 20.0f / (float)g_wordmark.height;
      }
      ImGui::Image((ImTextureID)(intptr_t)g_wordmark.id, ImVec2(w, h));
    } else {
      ImGui::Dummy(ImVec2(240, 20));
    }
    if (version) ImGui::TextDisabled("%s", m->version_label);
  } else if (version) {
    ImGui::TextDisabled("%s", m->version_label);
  }
  ImGui::EndGroup();
}

static void s_nav_to(LauncherModel *m, int view) { launcher_model_set_view(m, view); }

static void s_draw_header_right(LauncherModel *m, float header_top) {
  const float right = ImGui::GetWindowContentRegionMax().x;
  // header_top is a screen coordinate while SetCursorPos takes window coordinates, so the window
  // position is subtracted.
  const float y = header_top - ImGui::GetWindowPos().y + 6;
  const int view = m->view;
  // The room page gets a text instead of buttons; a Back button would have no effect, since
  // s_follow_room returns to the room while the player is in it.
  if (view == kLauncherViewRoom) {
    char text[160];
    const RecompLauncherCModProvider *p = m->mod_provider;
    if (p && p->feature_count) {
      char first[128] = "";
      int listed = 0;
      const int count = p->feature_count(p->user_data);
      for (int i = 0; i < count && p->feature_get; i++) {
        RecompLauncherCModFeature f;
        memset(&f, 0, sizeof(f));
        // Only features that are both enabled and listed count. With three of them, the first
        // named A, the text becomes "Mods: A +2 more".
        if (!p->feature_get(p->user_data, i, &f) || !f.enabled || !launcher_mod_feature_listed(p, &f)) continue;
        if (listed++ == 0) snprintf(first, sizeof(first), "%s", f.name);
      }
      if (listed == 0)
        snprintf(text, sizeof(text), "%s", T("Mods: vanilla match"));
      else if (listed == 1)
        snprintf(text, sizeof(text), T("Mods: %s"), first);
      else
        snprintf(text, sizeof(text), T("Mods: %s +%d more"), first, listed - 1);
    } else {
      snprintf(text, sizeof(text), "%s", T("LOBBY"));
    }
    const ImVec2 size = ImGui::CalcTextSize(text);
    ImGui::SetCursorPos(ImVec2(right - size.x, y + (kNavButtonH - size.y) * 0.5f));
    ImGui::TextColored(launcher_imgui_color(g_th->accent), "%s", text);
    return;
  }
  if (view == kLauncherViewHome) {
    // The array has room for exactly the four possible entries below; another page needs a larger
    // one.
    struct Nav {
      const char *label;
      int view;
    } navs[4];
    int n = 0;
    navs[n++] = {"Settings", kLauncherViewSettings};
    if (launcher_model_mods_offered(m)) navs[n++] = {"Mods", kLauncherViewMods};
    if (m->assist_flag) navs[n++] = {"Assist Tools", kLauncherViewAssist};
    if (m->credits_text && *m->credits_text) navs[n++] = {"Credits", kLauncherViewCredits};
    // Three buttons take 3 * 110 + 2 * 6 = 342, so they start 342, 226 and 110 left of the right
    // edge, and the row stays flush right however many are offered.
    const float row = n * kNavButtonW + (n - 1) * kNavGap;
    for (int i = 0; i < n; i++) {
      ImGui::SetCursorPos(ImVec2(right - row + i * (kNavButtonW + kNavGap), y));
      if (ImGui::Button(T(navs[i].label), ImVec2(kNavButtonW, kNavButtonH))) s_nav_to(m, navs[i].view);
    }
    return;
  }
  if ((view == kLauncherViewLobbyBrowser || view == kLauncherViewNetplayMode) && m->netplay_offered) {
    const RecompLauncherCNetplayCallbacks *cb = m->netplay;
    const char *handle = nullptr;
    // The account handle is used only in state 2 and when not empty; next comes the local player
    // name, then the prompt text.
    if (cb && cb->cb_account_state && cb->cb_account_state(cb->user) == 2 && cb->cb_account_handle) {
      handle = cb->cb_account_handle(cb->user);
      if (handle && !*handle) handle = nullptr;
    }
    const char *name = handle ? handle : m->player_name[0] ? m->player_name : nullptr;
    char label[96];
    emoji_display(name ? name : T("Set player name"), label, sizeof(label));
    ImGui::SetCursorPos(ImVec2(right - kNavButtonW - kNavGap - 170, y));
    // Keeps a player name that equals another widget's label, such as the Back button's, from
    // sharing its ID.
    ImGui::PushID("player_name");
    if (ImGui::Button(label, ImVec2(170, kNavButtonH))) {
      // The edit field gets the plain name, not the label made by emoji_display, and stays empty
      // when only the prompt was shown.
      snprintf(m->player_name_edit, sizeof(m->player_name_edit), "%s", name ? name : "");
      m->player_name_error[0] = 0;
      m->player_name_modal_open = 1;
    }
    ImGui::PopID();
  }
  ImGui::SetCursorPos(ImVec2(right - kNavButtonW, y));
  if (ImGui::Button(T("< Back"), ImVec2(kNavButtonW, kNavButtonH)))
    s_nav_to(m, view == kLauncherViewSignIn || view == kLauncherViewLobbyBrowser ? kLauncherViewNetplayMode
                                                                                 : kLauncherViewHome);
}

static void s_draw_accent_line() {
  // ImGui adds the item spacing after each item, so it is subtracted to leave exactly 8 above the
  // line; the last spacer does the same for 12 below, where two spacings fall.
  ImGui::Dummy(ImVec2(0, 8 - ImGui::GetStyle().ItemSpacing.y));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  ImDrawList *dl = ImGui::GetWindowDrawList();
  // Lower right corner of the line's left half. Only that half glows: three rectangles, the widest
  // and faintest first, overlap so the light grows stronger towards the line.
  const ImVec2 left_half(at.x + w * 0.5f, at.y + 2);
  const float grow[3] = {6, 4, 2};
  const float alpha[3] = {1.0f / 60.0f, 1.0f / 30.0f, 0.05f};
  for (int i = 0; i < 3; i++)
    dl->AddRectFilled(ImVec2(at.x - grow[i], at.y - grow[i]), ImVec2(left_half.x + grow[i], left_half.y + grow[i]),
                      launcher_imgui_u32(g_th->accent, alpha[i]), grow[i]);
  const ImU32 l = launcher_imgui_u32(g_th->accent, 0.9f), r = launcher_imgui_u32(g_th->accent, 0.15f);
  dl->AddRectFilledMultiColor(at, ImVec2(at.x + w, at.y + 2), l, r, r, l);
  ImGui::Dummy(ImVec2(w, 2));
  ImGui::Dummy(ImVec2(0, 12 - 2 * ImGui::GetStyle().ItemSpacing.y));
}

// ---- Settings and controller pages

static bool s_listed(const char *const *list, const char *name) {
  // The list ends with a null pointer; a null list has no entries.
  for (; list && *list; list++)
    if (strcmp(*list, name) == 0) return true;
  return false;
}

// The caller must pop this one colour again.
static void s_push_clear_child() { ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0)); }

// Places the cards by explicit screen positions. left_bottom and right_bottom hold where each
// column ends, and each further card in the right column starts one gap below right_bottom.
static void s_draw_settings(LauncherModel *m, const LauncherTheme *th) {
  if (m->settings_rows_supported) {
    ImGui::TextDisabled("%s", T("Changes are saved when you press Play or close the launcher."));
    ImGui::Spacing();
  }
  const float gap = th->spacing_x;
  const float avail = ImGui::GetContentRegionAvail().x;
  // Two columns need room for a long label, 150 for its control and three gaps in each. With a
  // label of 190 and a gap of 10 a column needs 370, so the page splits from a width of 750.
  const float need = ImGui::CalcTextSize("Affine background smoothing").x + 150 + 3 * gap;
  const bool two = need <= (avail - gap) / 2;
  const float col = two ? (avail - gap) / 2 : avail;
  g_settings_two_col = two;
  const char *const *list = m->profile ? m->profile->panels_settings : nullptr;
  const bool psx = m->profile && m->profile->id && strcmp(m->profile->id, "psx") == 0;
  // Null unless the profile lists the panel, it is registered and it is available now. An unlisted
  // name passes a null panel to launcher_panel_available.
  auto card = [&](const char *name) -> const LauncherPanel * {
    const LauncherPanel *p = s_listed(list, name) ? launcher_panel_find(name) : nullptr;
    return launcher_panel_available(p, m) ? p : nullptr;
  };
  const LauncherPanel *video = card("video"), *audio = card("audio"), *hotkeys = card("hotkeys");
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  float left_bottom = origin.y, right_bottom = origin.y;
  s_push_clear_child();
  if (video) {
    // Side by side, a card that does not grow gets a fixed height of 240, so video and audio end
    // level; a growing card, or a single column, fits its content.
    if (two && !video_card_grows(m)) {
      ImGui::BeginChild("set_l", ImVec2(col, 240), false);
      video->draw(m, th);
      ImGui::EndChild();
    } else {
      launcher_imgui_begin_fit_child("set_l", col, false);
      video->draw(m, th);
      launcher_imgui_end_fit_child();
    }
    // After the child ends it is the last item, so its rectangle gives the card's bottom edge.
    left_bottom = ImGui::GetItemRectMax().y;
  }
  const bool audio_fixed = audio && two && !audio_card_grows(m);
  float right_x = two ? origin.x + col + gap : origin.x;
  if (audio) {
    if (two)
      ImGui::SetCursorScreenPos(ImVec2(right_x, origin.y));
    else if (video)
      ImGui::SetCursorScreenPos(ImVec2(origin.x, left_bottom + gap));
    if (audio_fixed) {
      ImGui::BeginChild("set_r", ImVec2(col, 240), false);
      audio->draw(m, th);
      ImGui::EndChild();
    } else {
      launcher_imgui_begin_fit_child("set_r", col, false);
      audio->draw(m, th);
      launcher_imgui_end_fit_child();
    }
    right_x = ImGui::GetItemRectMin().x;
    right_bottom = ImGui::GetItemRectMax().y;
  }
  for (const char *const *it = list; it && *it; it++) {
    const LauncherPanel *p = card(*it);
    // Audio is already drawn above. The other column 1 panels follow in the profile's order, under
    // audio if it is there, otherwise at the current cursor.
    if (!p || p->column != 1 || strcmp(p->name, "audio") == 0) continue;
    if (audio) {
      ImGui::SetCursorScreenPos(ImVec2(right_x, right_bottom + gap));
      // The ID carries the panel's name, as two children with the same ID would share one window.
      const std::string id = std::string("set_r_") + p->name;
      launcher_imgui_begin_fit_child(id.c_str(), col, false);
      p->draw(m, th);
      launcher_imgui_end_fit_child();
      right_bottom = ImGui::GetItemRectMax().y;
    } else {
      p->draw(m, th);
    }
  }
  if (psx && hotkeys && audio) {
    ImGui::SetCursorScreenPos(ImVec2(right_x, right_bottom + gap));
    launcher_imgui_begin_fit_child("set_r_hotkeys", col, false);
    hotkeys->draw(m, th);
    launcher_imgui_end_fit_child();
    right_bottom = ImGui::GetItemRectMax().y;
  }
  ImGui::PopStyleColor();
  // Moves below the longer column: bottoms of 400 and 520 with a gap of 10 put the cursor at 530.
  if (audio_fixed) ImGui::SetCursorScreenPos(ImVec2(origin.x, (left_bottom > right_bottom ? left_bottom : right_bottom) + gap));
  if (hotkeys && !psx) hotkeys->draw(m, th);
}

static void s_draw_controller_page(LauncherModel *m, const LauncherTheme *th) {
  const char *const *list = m->profile ? m->profile->panels_controller : nullptr;
  for (; list && *list; list++) {
    if (strcmp(*list, "controller_config") != 0) continue;
    const LauncherPanel *p = launcher_panel_find(*list);
    if (launcher_panel_available(p, m)) p->draw(m, th);
    // Stops at the first match, available or not, so a repeated entry cannot draw the page twice.
    return;
  }
}

static void s_draw_body(LauncherModel *m, const LauncherTheme *th, float width) {
  switch (m->view) {
    case kLauncherViewHome: draw_home_page(m, th, width); break;
    case kLauncherViewSettings: s_draw_settings(m, th); break;
    case kLauncherViewController: s_draw_controller_page(m, th); break;
    case kLauncherViewLobbyBrowser: draw_lobby_browser(m, th); break;
    case kLauncherViewMods: draw_mods_page(m, th); break;
    case kLauncherViewAssist: draw_assist_page(m, th); break;
    case kLauncherViewCredits: draw_credits_page(m, th); break;
    case kLauncherViewRoom: draw_lobby(m, th); break;
    case kLauncherViewNetplayMode: draw_netplay_mode_page(m, th); break;
    case kLauncherViewSignIn: draw_sign_in_page(m, th); break;
    // An unknown view leaves the body empty, while header and footer still draw.
    default: break;
  }
}

// ---- Footer and restore-defaults prompt

static void s_draw_footer_bar(LauncherModel *m, const LauncherTheme *th) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  const ImU32 l = launcher_imgui_u32(th->border, 0.2f), r = launcher_imgui_u32(th->accent, 0.7f);
  ImGui::GetWindowDrawList()->AddRectFilledMultiColor(at, ImVec2(at.x + w, at.y + 1.5f), l, r, r, l);
  const float row = at.y + 23.75f;
  if (m->view == kLauncherViewSettings && launcher_model_can_restore_defaults(m)) {
    // The offset of 6 centres the 34 high button in a 46 high row; the checkbox below computes its
    // own from the frame height.
    ImGui::SetCursorScreenPos(ImVec2(at.x, row + 6));
    if (ImGui::Button(T("Restore Defaults"), ImVec2(150, 34))) launcher_model_request_restore_defaults(m);
  } else if (m->view == kLauncherViewHome) {
    ImGui::SetCursorScreenPos(ImVec2(at.x, row + (46 - ImGui::GetFrameHeight()) * 0.5f));
    // The checkbox changes only this copy. The model is asked to toggle, and its value is read
    // afresh on the next frame.
    bool skip = m->settings.skip_launcher != 0;
    if (ImGui::Checkbox(T("Skip launcher on boot"), &skip)) launcher_model_request_skip_toggle(m);
  }
  // Back to the left edge of the same row, so draw_footer shares it with the control drawn above
  // and gets the full width.
  ImGui::SetCursorScreenPos(ImVec2(at.x, row));
  draw_footer(m, th, w);
}

static void s_draw_restore_modal(LauncherModel *m) {
  // The model's flag opens the prompt, and the open test keeps it from being opened anew on each
  // frame.
  if (m->restore_confirm_pending && !ImGui::IsPopupOpen(kRestoreTitle)) ImGui::OpenPopup(kRestoreTitle);
  const ImGuiViewport *vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  // The title passes the text hook only while the prompt shows.
  const char *title = ImGui::IsPopupOpen(kRestoreTitle) ? T(kRestoreTitle) : kRestoreTitle;
  if (!ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  ImGui::PushTextWrapPos(ImGui::GetFontSize() * 26);
  ImGui::TextWrapped("%s", T("This resets display, audio, controller, and launcher choices. Your selected ROM, SRAM, "
                             "and save states are not changed."));
  ImGui::PopTextWrapPos();
  if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) {
    // Closing the popup does not touch restore_confirm_pending, and while that is set the prompt
    // would open again, so the model has to be told first.
    launcher_model_cancel_restore_defaults(m);
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  if (ImGui::Button(T("Restore Defaults"), ImVec2(150, 0))) {
    launcher_model_restore_defaults(m);
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

// ---- The frame

void draw_ui(LauncherModel *m, const LauncherTheme *th, float width) {
  const ImGuiViewport *vp = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(vp->Pos);
  ImGui::SetNextWindowSize(vp->Size);
  draw_crt_background(vp->Pos.x, vp->Pos.y, vp->Size.x, vp->Size.y);
  // The background was painted behind the window, so an opaque window would hide it.
  ImGui::SetNextWindowBgAlpha(0.0f);
  // The frame fills the viewport: no corners or edge of its own.
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0.0f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.0f);
  ImGui::Begin("##launcher", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus);
  // Begin has already read both values; popping them now leaves child windows and popups with the
  // theme's own style.
  ImGui::PopStyleVar(2);
  // Comes before the header so that header and body both see the view that fits the room state.
  s_follow_room(m);
  const float header_top = ImGui::GetCursorScreenPos().y;
  s_draw_header_left(m);
  const ImVec2 after_left = ImGui::GetCursorPos();
  s_draw_header_right(m, header_top);
  // The right side moved the cursor to the top; this puts it back under the left block, where the
  // accent line belongs.
  ImGui::SetCursorPos(after_left);
  s_draw_accent_line();
  // May switch the view after the header was drawn, in which case the body shows the lobby browser
  // one frame before the header matches.
  s_follow_invite(m);

  // Keeps 92 for the footer: 600 available gives a body of 508. With 150 the result of 58 is
  // raised to 80, and the footer then reaches past the bottom.
  float body_h = ImGui::GetContentRegionAvail().y - 92;
  if (body_h < 80) body_h = 80;
  g_game_visible_h = body_h;
  s_push_clear_child();
  ImGui::BeginChild("body", ImVec2(0, body_h), false);
  ImGui::PopStyleColor();
  s_draw_body(m, th, width);
  ImGui::EndChild();
  s_draw_footer_bar(m, th);

  // No modal while the launch's mod preparation runs.
  if (!(s_launch_commit && s_launch_commit->busy)) {
    draw_setup_modals(m, th);
    draw_netplay_modals(m, th);
    draw_moderation_modals(m, th);
    // A restore request made while this block is skipped is not lost: its flag stays set and the
    // prompt opens once the block runs again.
    s_draw_restore_modal(m);
  }
  ImGui::End();
}
