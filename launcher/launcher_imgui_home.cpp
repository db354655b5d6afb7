// The home page (view 0): the profile's home cards laid out by the window
// width, with the rows the home cards share.
#include "launcher/launcher_imgui_home.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>

#include "host/atomic_file.h"
#include "launcher/launcher_i18n.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_imgui_picker.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_model_media.h"
#include "launcher/launcher_screens.h"

namespace fs = std::filesystem;

static const char *T(const char *text) { return launcher_i18n_text(text); }
static bool Empty(const char *s) { return !s || !*s; }

// ---- Home layout

static const LauncherPanel *s_home_card(const LauncherModel *m, const char *name) {
  // A card shows only if the profile's null-terminated list names it and the panel is available
  // for this model. The list decides which cards appear, not their order, which draw_home_page
  // fixes. Without a profile there are no cards.
  const char *const *list = m->profile ? m->profile->panels_dashboard : nullptr;
  for (; list && *list; list++) {
    if (strcmp(*list, name) != 0) continue;
    const LauncherPanel *p = launcher_panel_find(name);
    return launcher_panel_available(p, m) ? p : nullptr;
  }
  return nullptr;
}

static void s_gap(float gap) { ImGui::Dummy(ImVec2(0, gap - ImGui::GetStyle().ItemSpacing.y)); }

// Draws the cards that are there, a gap before each but the first drawn.
static void s_cards(LauncherModel *m, const LauncherTheme *th, std::initializer_list<const LauncherPanel *> cards,
                    float gap, bool first) {
  // Null entries are cards that are not there; they take no gap either. Pass first as false when
  // something already stands above, as in the right column after the controller card.
  for (const LauncherPanel *p : cards) {
    if (!p) continue;
    if (!first) s_gap(gap);
    first = false;
    p->draw(m, th);
  }
}

// Below 820 pixels the cards form a single column. Otherwise the game card gets a left column of
// 400 and the controller card heads a right column with the others below it. The height and fill
// flags are globals read by the cards, so each must be set before the card concerned is drawn.
void draw_home_page(LauncherModel *m, const LauncherTheme *th, float width) {
  // Taken before any card is drawn, while the full height of the page is still available;
  // panel_game_draw sizes its art from it.
  g_game_visible_h = ImGui::GetContentRegionAvail().y;
  const LauncherPanel *game = s_home_card(m, "game"), *controller = s_home_card(m, "controller"),
                      *save = s_home_card(m, "save"), *tpak = s_home_card(m, "tpak"),
                      *identity = s_home_card(m, "identity");
  const float gap = th->spacing_x;
  if (width < 820) {
    g_game_fill_h = false;
    s_cards(m, th, {game, controller, tpak, identity, save}, th->spacing_y, true);
    return;
  }
  // Makes the column children transparent, so that they serve for layout and do not paint a panel
  // behind the cards.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float body_h = ImGui::GetContentRegionAvail().y;
  // With a save card on the page the left column shrinks to its content; without one the game card
  // fills the whole height. The flag goes back to false after the filling case.
  if (save) {
    g_game_fill_h = false;
    launcher_imgui_begin_fit_child("dash_l", 400, false);
    if (game) game->draw(m, th);
    launcher_imgui_end_fit_child();
  } else {
    g_game_fill_h = true;
    ImGui::BeginChild("dash_l", ImVec2(400, body_h), false);
    if (game) game->draw(m, th);
    ImGui::EndChild();
    g_game_fill_h = false;
  }
  if (controller) {
    // The left column moved the cursor below itself, so it is put back to the top, one gap to the
    // right. The remaining width can only be read after this move.
    ImGui::SetCursorScreenPos(ImVec2(origin.x + 400 + gap, origin.y));
    const float right_w = ImGui::GetContentRegionAvail().x;
    // With three or more visible players the controller card gets a scrolling child of its own, so
    // that its length cannot push the save card down.
    if (save && launcher_model_visible_player_count(m) >= 3) {
      float h = ImGui::GetContentRegionAvail().y;
      if (h < 80) h = 80;
      ImGui::BeginChild("dash_r", ImVec2(right_w, h), false, ImGuiWindowFlags_NoScrollbar);
      // Holds back 300 pixels and a gap for what follows. With 700 available and a gap of 16 the
      // controller area is 384 high, and it never goes below 100.
      float ctrl_h = ImGui::GetContentRegionAvail().y - 300 - gap;
      if (ctrl_h < 100) ctrl_h = 100;
      ImGui::BeginChild("dash_ctrl", ImVec2(0, ctrl_h), false);
      controller->draw(m, th);
      ImGui::EndChild();
      s_cards(m, th, {tpak, identity}, gap, false);
      s_gap(gap);
      // Set just around this draw, so a save card drawn in the other layouts keeps its natural
      // height.
      g_save_fill_h = true;
      save->draw(m, th);
      g_save_fill_h = false;
      ImGui::EndChild();
    } else {
      launcher_imgui_begin_fit_child("dash_r", right_w, false);
      controller->draw(m, th);
      if (save)
        s_cards(m, th, {tpak, identity, save}, gap, false);
      else
        s_cards(m, th, {tpak, identity}, gap, false);
      launcher_imgui_end_fit_child();
    }
  }
  ImGui::PopStyleColor();
}

// ---- Links and update

void draw_game_links(LauncherModel *m, const LauncherTheme *th, float width, bool compact) {
  // The compact form shows the netplay notice in place of the update block, and only links flagged
  // for the online screens. The full form hides the update block while a game is running.
  if (compact) {
    if (!Empty(m->netplay_notice)) wrapped_text(th->warning, T(m->netplay_notice), width);
  } else if (m->update_action && !Empty(m->update_label) && !m->in_game) {
    ImGui::Dummy(ImVec2(0, 8));
    if (!Empty(m->update_note)) wrapped_text(th->accent, T(m->update_note), width);
    if (ImGui::Button(T(m->update_label), ImVec2(width, 34))) {
      // Clears the message of an earlier attempt, so that the text below always belongs to the
      // latest click.
      m->update_result[0] = 0;
      // On success the launcher is told to quit, with update_started recording why. On failure it
      // stays open and shows whatever the action wrote to the buffer.
      if (m->update_action(m->update_result, sizeof(m->update_result))) {
        m->update_started = 1;
        m->action = kLauncherActionQuit;
      }
    }
    if (m->update_result[0]) wrapped_text(th->text_muted, T(m->update_result), width);
  }
  for (int i = 0; i < m->link_count && m->links; i++) {
    const RecompLauncherCLink &link = m->links[i];
    if (!link.label || Empty(link.url) || (compact && !link.online_screens)) continue;
    ImGui::Dummy(ImVec2(0, 4));
    // ImGui derives a button's identity from its label, so two links with the same label would
    // clash without the index.
    ImGui::PushID(i);
    if (ImGui::Button(T(link.label), ImVec2(width, 30))) SDL_OpenURL(link.url);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", Empty(link.description) ? link.url : link.description);
    ImGui::PopID();
  }
}

// ---- Password and battery save

static bool s_pw_editing;
// Holds the text being edited from frame to frame. The model sees it only on Save, so Cancel
// merely leaves edit mode. One byte goes to the terminator, which leaves 127 for the password.
static char s_pw_buf[128];

// name shortened from its end behind "…" until it fits limit pixels.
static std::string s_fit_end(const char *name, float limit) {
  // A limit of 0 or less returns the name uncut. The result never ends in part of a UTF-8
  // character, and if nothing fits the ellipsis is returned alone.
  std::string text = name;
  if (limit <= 0 || ImGui::CalcTextSize(text.c_str()).x <= limit) return text;
  static const char kEllipsis[] = "\xE2\x80\xA6";
  while (!text.empty()) {
    text.pop_back();
    while (!text.empty() && ((unsigned char)text.back() & 0xC0) == 0x80) text.pop_back();
    if (!text.empty() && ((unsigned char)text.back() & 0xC0) == 0xC0) text.pop_back();
    if (ImGui::CalcTextSize((text + kEllipsis).c_str()).x <= limit) return text + kEllipsis;
  }
  return kEllipsis;
}

void draw_save_row(LauncherModel *m, const LauncherTheme *th) {
  const ImGuiStyle &style = ImGui::GetStyle();
  const ImVec4 muted = launcher_imgui_color(th->text_muted);
  const bool password = !Empty(m->password_text_path) || !Empty(m->password_save_path);
  if (password) {
    ImGui::TextColored(muted, "%s", T("Password"));
    ImGui::SameLine(0, th->window_padding);
    if (s_pw_editing) {
      // Leaves room for two buttons of 84 and the gaps before them: 380 available with a spacing
      // of 8 gives a field of 196. It never gets narrower than 80.
      float w = ImGui::GetContentRegionAvail().x - 168 - 2 * th->spacing_y;
      if (w < 80) w = 80;
      ImGui::SetNextItemWidth(w);
      ImGui::InputText("##pwedit", s_pw_buf, sizeof(s_pw_buf));
      ImGui::SameLine(0, th->spacing_y);
      if (ImGui::Button(T("Save"), ImVec2(84, 30))) {
        launcher_model_password_commit(m, s_pw_buf);
        s_pw_editing = false;
      }
      ImGui::SameLine(0, th->spacing_y);
      if (ImGui::Button(T("Cancel"), ImVec2(84, 30))) s_pw_editing = false;
    } else {
      if (m->password_text[0])
        ImGui::TextUnformatted(m->password_text);
      else
        ImGui::TextColored(muted, "%s", "(Not set)");
      ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 84);
      if (ImGui::Button(T("Edit"), ImVec2(84, 30))) {
        // Editing starts from the stored password, replacing whatever an earlier cancelled edit
        // left in the buffer.
        snprintf(s_pw_buf, sizeof(s_pw_buf), "%s", m->password_text);
        s_pw_editing = true;
      }
    }
    // A game that has only a password ends its row here, without the battery save line.
    if (!m->sram_path_present) return;
    ImGui::Dummy(ImVec2(0, 4 - style.ItemSpacing.y));
  }
  bool exists = false;
  // The save counts as present if it can be opened for reading. The handle is closed at once, and
  // the result decides both the text shown and whether Clear is enabled.
  if (!Empty(m->sram_path))
    if (FILE *f = atomic_file_fopen_read(m->sram_path, nullptr)) {
      exists = true;
      fclose(f);
    }
  const float left = ImGui::GetCursorPosX();
  ImGui::TextColored(muted, "%s", T("Save"));
  ImGui::SameLine(left + 76);
  if (exists) {
    const char *name = m->sram_path;
    // Both separators are accepted, so "saves/a\b.srm" shows as "b.srm".
    for (const char *c = m->sram_path; *c; c++)
      if (*c == '/' || *c == '\\') name = c + 1;
    const float limit = ImGui::GetContentRegionAvail().x - (168 + th->spacing_y) - th->spacing_x;
    // The shortened string is a temporary that lives until the end of this statement; keeping its
    // pointer in a variable would leave it dangling.
    ImGui::TextUnformatted(T(s_fit_end(name, limit).c_str()));
  } else {
    ImGui::TextColored(muted, "%s", "no save yet");
  }
  ImGui::SameLine(ImGui::GetWindowContentRegionMax().x - 168 - th->spacing_y);
  if (ImGui::Button(T("Import"), ImVec2(84, 30))) {
    // Static, so the pattern array stays valid after this function has returned.
    static const char *const kPatterns[] = {"*.srm", "*.sav"};
    ui_pick_file(m, "Import SRAM save", kPatterns, 2, "Battery save (.srm .sav)", [m](const char *path) {
      if (path) launcher_model_import_sram(m, path);
    });
  }
  ImGui::SameLine(0, th->spacing_y);
  ImGui::BeginDisabled(!exists);
  if (ImGui::Button(T("Clear"), ImVec2(84, 30))) launcher_model_clear_sram(m);
  ImGui::EndDisabled();
}

// ---- Folders as links

std::string launcher_directory_path_url(const char *path) {
  const std::string norm = fs::path(path ? path : "").lexically_normal().generic_string();
  std::string url = norm.rfind("//", 0) == 0 ? "file:" : norm.rfind("/", 0) == 0 ? "file://" : "file:///";
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t i = 0; i < norm.size(); i++) {
    const unsigned char c = (unsigned char)norm[i];
    // A colon stays plain only as part of a drive prefix such as "C:/"; elsewhere it becomes %3A.
    // Other bytes are escaped one by one, so a space turns into %20 and a two-byte UTF-8 character
    // into two escapes.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~' || c == '/' ||
                       (c == ':' && i == 1 && i + 1 < norm.size() && norm[i + 1] == '/');
    if (plain) {
      url += (char)c;
    } else {
      url += '%';
      url += kHex[c >> 4];
      url += kHex[c & 15];
    }
  }
  return url;
}

// Both outputs are optional and are cleared first, so after the call the URL is filled on success
// and the error on failure. Since the clearing comes before path is read, path must not point into
// either string.
bool launcher_directory_url(const char *path, std::string *url, std::string *error) {
  std::string scratch_url, scratch_error;
  std::string &u = url ? *url : scratch_url, &e = error ? *error : scratch_error;
  u.clear();
  e.clear();
  try {
    if (Empty(path)) {
      e = "No folder selected.";
      return false;
    }
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec) {
      e = ec.message();
      return false;
    }
    const fs::file_status st = fs::status(absolute, ec);
    if (!fs::is_directory(st)) {
      // A folder that was not found gets a message of its own, while other errors, such as denied
      // access, keep the system's text.
      e = ec && ec != std::errc::no_such_file_or_directory ? ec.message() : "The selected folder does not exist.";
      return false;
    }
    u = launcher_directory_path_url(absolute.string().c_str());
    return true;
  } catch (const std::exception &ex) {
    // The error_code overloads do not cover everything: building or converting a path can still
    // throw. Such exceptions end here as an error text and a false result.
    e = std::string("Invalid folder path: ") + ex.what();
  } catch (...) {
    e = "Invalid folder path: ";
  }
  return false;
}
