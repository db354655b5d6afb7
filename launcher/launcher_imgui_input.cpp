// Input sources, pak picker and Transfer Pak card of the controller seats.
#include "launcher/launcher_imgui_input.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "launcher/launcher_binds.h"
#include "launcher/launcher_imgui_picker.h"
#include "launcher/launcher_i18n.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_model_media.h"

// The returned text may be the catalogue's own string, so callers here only read it.
static const char *T(const char *text) { return launcher_i18n_text(text); }

static bool s_profile_is(const LauncherModel *m, const char *id) {
  return m && m->profile && m->profile->id && strcmp(m->profile->id, id) == 0;
}

// N is deduced from the array, so the size given to snprintf matches the destination. A null
// source gives an empty string, and longer text is cut to N - 1 bytes and still terminated.
template <size_t N>
static void s_copy(char (&dst)[N], const char *src) {
  snprintf(dst, N, "%s", src ? src : "");
}

// ---- Input sources

static const LauncherGamepadInfo *s_open_pad_by_guid(const char *guid) {
  // An empty GUID finds no pad; without this test it would compare equal to an open pad that
  // reports no GUID.
  if (!guid || !*guid) return nullptr;
  for (int i = 0; i < g_pad_count && i < 8; i++)
    if (strcmp(g_pads[i].guid, guid) == 0) return &g_pads[i];
  return nullptr;
}

// The list built so far doubles as the record of GUIDs already seen, so each pass can skip what an
// earlier one added.
static bool s_listed(const LauncherPadCandidate *out, int n, const char *guid) {
  for (int i = 0; i < n; i++)
    if (strcmp(out[i].guid, guid) == 0) return true;
  return false;
}

// PSX entries are unique by GUID and come from three passes in this order: the store's pads, the
// seat's own pad, then open pads not yet listed. The other profiles list just the open pads, one
// entry each, so two identical pads stay two rows.
int launcher_pad_candidates(const LauncherModel *m, int p, LauncherPadCandidate *out, int capacity) {
  if (!m || !out || capacity <= 0 || p < 0 || p > 7) return 0;
  const int cap = std::min(capacity, 32);
  int n = 0;
  const int pads = std::min(g_pad_count, 8);
  if (s_profile_is(m, "psx")) {
    for (int k = 0; k < launcher_binds_psx_known_count() && n < cap; k++) {
      LauncherPadCandidate c{};
      if (!launcher_binds_psx_known_at(k, c.guid, sizeof(c.guid), c.label, sizeof(c.label))) continue;
      if (!c.guid[0] || s_listed(out, n, c.guid)) continue;
      // A known pad that is open takes its live instance id. One that is not keeps connected false
      // and instance 0 from the value initialisation above.
      if (const LauncherGamepadInfo *pad = s_open_pad_by_guid(c.guid)) {
        c.connected = true;
        c.instance_id = (int32_t)pad->instance_id;
        // A custom name wins over the device's name. The store's label also stays when the device
        // reports no name or just "Gamepad".
        if (!launcher_binds_psx_name_is_custom(c.guid) && pad->name[0] && strcmp(pad->name, "Gamepad") != 0)
          s_copy(c.label, pad->name);
      }
      out[n++] = c;
    }
    // The seat's saved pad is listed even when the store does not know it and it is unplugged, so
    // the combo can still show the seat's choice.
    const char *own = m->settings.player_pad_guid[p];
    if (own[0] && !s_listed(out, n, own) && n < cap) {
      LauncherPadCandidate c{};
      s_copy(c.guid, own);
      s_copy(c.label, m->player_pad_name[p]);
      if (const LauncherGamepadInfo *pad = s_open_pad_by_guid(own)) {
        c.connected = true;
        c.instance_id = (int32_t)pad->instance_id;
      } else {
        // With no open pad to ask, the instance the model holds for this seat is used.
        c.instance_id = m->player_pad_instance[p];
      }
      out[n++] = c;
    }
    for (int i = 0; i < pads && n < cap; i++) {
      if (!g_pads[i].guid[0] || s_listed(out, n, g_pads[i].guid)) continue;
      LauncherPadCandidate c{};
      s_copy(c.guid, g_pads[i].guid);
      s_copy(c.label, g_pads[i].name);
      c.instance_id = (int32_t)g_pads[i].instance_id;
      c.connected = true;
      out[n++] = c;
    }
  } else {
    for (int i = 0; i < pads && n < cap; i++) {
      if (!g_pads[i].guid[0]) continue;
      LauncherPadCandidate c{};
      s_copy(c.guid, g_pads[i].guid);
      // Pads sharing a name are numbered by how many listed pads before them have it: three called
      // "Pad" become "Pad", "Pad (2)" and "Pad (3)". Pads without a GUID are not listed, so they
      // are not counted.
      int same = 0;
      for (int j = 0; j < i; j++)
        if (g_pads[j].guid[0] && strcmp(g_pads[j].name, g_pads[i].name) == 0) same++;
      if (same > 0)
        snprintf(c.label, sizeof(c.label), "%s (%d)", g_pads[i].name, same + 1);
      else
        s_copy(c.label, g_pads[i].name);
      c.instance_id = (int32_t)g_pads[i].instance_id;
      c.connected = true;
      out[n++] = c;
    }
  }
  for (int i = 0; i < n; i++)
    if (!out[i].label[0] || strcmp(out[i].label, "Gamepad") == 0) s_copy(out[i].label, "Controller");
  return n;
}

// Seat q on a gamepad holds the candidate: by instance for a connected pad
// while q has one (not for PSX), else by GUID.
static bool s_seat_holds(const LauncherModel *m, int q, const LauncherPadCandidate *c) {
  const RecompLauncherCSettings &s = m->settings;
  if (s.player_source[q] != 2) return false;
  // The seat stores the instance id plus one, which leaves 0 free to mean none; instance 0 is
  // stored as 1. PSX skips this test because its list has one entry per GUID.
  if (!s_profile_is(m, "psx") && c->connected && s.player_pad_instance1[q] != 0)
    return s.player_pad_instance1[q] == c->instance_id + 1;
  return s.player_pad_guid[q][0] && strcmp(s.player_pad_guid[q], c->guid) == 0;
}

// Only visible seats are asked, so a choice left in a hidden seat does not block a pad. Seat p is
// skipped, or its own pad would count as taken.
bool launcher_pad_candidate_taken(const LauncherModel *m, int p, const LauncherPadCandidate *c) {
  if (!m || !c) return false;
  const int n = launcher_model_visible_player_count(m);
  for (int q = 0; q < n && q < 8; q++)
    if (q != p && s_seat_holds(m, q, c)) return true;
  return false;
}

bool launcher_seat_has_pad(const LauncherModel *m, int p) {
  if (!m || p < 0 || p > 7 || m->settings.player_source[p] != 2) return false;
  LauncherPadCandidate list[32];
  const int n = launcher_pad_candidates(m, p, list, 32);
  // The connected test matters for PSX, whose list also holds pads that are known but unplugged.
  for (int i = 0; i < n; i++)
    if (list[i].connected && (s_seat_holds(m, p, &list[i]) || !launcher_pad_candidate_taken(m, p, &list[i])))
      return true;
  return false;
}

// Called after a change to None or Keyboard; choosing a gamepad does its own refresh in the
// candidate loop.
static void s_refresh_psx(LauncherModel *m) {
  if (s_profile_is(m, "psx")) launcher_binds_refresh(m);
}

void draw_source_selectables(LauncherModel *m, int p) {
  if (!m || p < 0 || p > 7) return;
  const RecompLauncherCSettings &s = m->settings;
  if (ImGui::Selectable(T("None"), s.player_source[p] == 0)) {
    launcher_model_set_source(m, p, 0, 0, nullptr, nullptr);
    s_refresh_psx(m);
  }
  // Only seat 0 can be offered the mouse. Both rows then stand for source 1 and are told apart by
  // mouse_enabled, so both commit through the mouse setter.
  if (p == 0 && m->mouse_offered) {
    if (ImGui::Selectable(T("Keyboard + Mouse"), s.player_source[0] == 1 && s.mouse_enabled))
      launcher_model_set_mouse_source(m, 1);
    if (ImGui::Selectable(T("Keyboard"), s.player_source[0] == 1 && !s.mouse_enabled))
      launcher_model_set_mouse_source(m, 0);
  } else if (ImGui::Selectable(T("Keyboard"), s.player_source[p] == 1)) {
    launcher_model_set_source(m, p, 1, 0, nullptr, nullptr);
    s_refresh_psx(m);
  }
  // NES reads the open pads directly instead of the candidate list, so a pad held by another seat
  // stays selectable and a pad without a GUID is listed too.
  if (s_profile_is(m, "nes")) {
    const int pads = std::min(g_pad_count, 8);
    for (int i = 0; i < pads; i++) {
      const LauncherGamepadInfo &pad = g_pads[i];
      const int32_t inst1 = s.player_pad_instance1[p];
      // The stored instance decides when there is one: a stored 3 selects the pad with instance 2.
      // The GUID is compared only when the stored value is 0.
      const bool selected =
          s.player_source[p] == 2 &&
          (inst1 != 0 ? inst1 == (int32_t)pad.instance_id + 1
                      : (s.player_pad_guid[p][0] && pad.guid[0] && strcmp(s.player_pad_guid[p], pad.guid) == 0));
      // ImGui derives an item's id from its label, so the index keeps two pads of the same name
      // apart.
      ImGui::PushID(i);
      if (ImGui::Selectable(T(pad.name), selected))
        launcher_model_set_source(m, p, 2, (int)pad.instance_id, pad.name, pad.guid);
      ImGui::PopID();
    }
    if (pads == 0) {
      ImGui::BeginDisabled();
      ImGui::Selectable(T("(no gamepad connected)"), false);
      ImGui::EndDisabled();
    }
    return;
  }
  LauncherPadCandidate list[32];
  const int n = launcher_pad_candidates(m, p, list, 32);
  for (int i = 0; i < n; i++) {
    const LauncherPadCandidate &c = list[i];
    ImGui::PushID(i);
    // A pad held by another seat stays visible but greyed out, so the player can see why it cannot
    // be chosen.
    const bool taken = launcher_pad_candidate_taken(m, p, &c);
    char text[96];
    if (c.connected)
      snprintf(text, sizeof(text), "%s", c.label);
    else
      snprintf(text, sizeof(text), "%s %s", c.label, T("(disconnected)"));
    ImGui::BeginDisabled(taken);
    const bool chosen = ImGui::Selectable(T(text), s_seat_holds(m, p, &c));
    ImGui::EndDisabled();
    if (chosen && !taken) {
      // The source is set first, so the bind calls below run for a seat that already names the new
      // pad. They count players from 1, hence p + 1 for seat p.
      launcher_model_set_source(m, p, 2, c.instance_id, c.label, c.guid);
      if (s_profile_is(m, "psx")) {
        launcher_binds_apply_psx_pad_profile(m, p + 1);
        launcher_binds_refresh(m);
      } else if (s_profile_is(m, "snes")) {
        launcher_binds_apply_snes_pad_profile(m, p + 1);
        // The refresh follows the pad profile so that it reads the binds after they were applied.
        launcher_binds_refresh(m);
      } else if (s_profile_is(m, "n64")) {
        launcher_binds_refresh(m);
      }
    }
    ImGui::PopID();
  }
  if (n == 0) {
    ImGui::BeginDisabled();
    ImGui::Selectable(T("(no gamepad connected)"), false);
    ImGui::EndDisabled();
  }
}

// ---- Picker answers

void tpak_rom_picked(LauncherModel *m, int port, const char *path) {
  if (path) launcher_model_set_tpak_rom(m, port, path);
}
// The answers share one signature, so s_pick can take any of them as a plain function pointer.
void tpak_save_picked(LauncherModel *m, int port, const char *path) {
  if (path) launcher_model_set_tpak_save(m, port, path);
}
void memcard_picked(LauncherModel *m, int slot, const char *path) {
  if (path) launcher_model_set_memcard_path(m, slot, path);
}
void memcard_new_chosen(LauncherModel *m, int slot, const char *path) {
  if (path) launcher_model_new_memcard(m, slot, path);
}

// ---- Pak kind picker and card

void pak_kind_picker(LauncherModel *m, int p, float width) {
  if (!m) return;
  const bool on = launcher_model_tpak_enabled(m, p) != 0;
  // The port is not part of this id, so two of these combos in one window need an outer ID scope
  // for each port.
  ImGui::PushID("pak");
  ImGui::SetNextItemWidth(width);
  if (ImGui::BeginCombo("##pakkind", T(on ? "Transfer Pak" : "None"))) {
    // The model offers only a toggle, so a row acts only when it differs from the current state;
    // picking the selected row again would otherwise flip it.
    if (ImGui::Selectable(T("None"), !on) && on) launcher_model_toggle_tpak(m, p);
    if (ImGui::Selectable(T("Transfer Pak"), on) && !on) launcher_model_toggle_tpak(m, p);
    ImGui::EndCombo();
  }
  ImGui::PopID();
}

void draw_pak_card(LauncherModel *m, const LauncherTheme *th, int port, float width) {
  if (!m || !launcher_model_tpak_enabled(m, port)) return;
  char id[16];
  snprintf(id, sizeof(id), "pk%d", port);
  // Only the outer child is transparent. The colour is popped before the inner child begins, so
  // the framed card keeps its normal background.
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  launcher_imgui_begin_fit_child(id, width, false);
  ImGui::PopStyleColor();
  snprintf(id, sizeof(id), "pak%d", port);
  launcher_imgui_begin_fit_child(id, ImGui::GetContentRegionAvail().x, true);
  ImGui::PushID(port);
  char title[64];
  snprintf(title, sizeof(title), "%s %d - %s", T("PLAYER"), port + 1, T("Transfer Pak"));
  // Only ASCII letters are raised, so the bytes of multi-byte UTF-8 characters in a translated
  // title pass unchanged. Untranslated, port 0 reads "PLAYER 1 - TRANSFER PAK".
  for (char *c = title; *c; c++)
    if (*c >= 'a' && *c <= 'z') *c = (char)(*c - 'a' + 'A');
  eyebrow_tracked(title);
  pak_body_transfer(m, th, port);
  ImGui::PopID();
  launcher_imgui_end_fit_child();
  launcher_imgui_end_fit_child();
}

// A picture scaled to fit w x h keeping its aspect, or a gap of that size.
static void s_picture(const LauncherTexture &t, float w, float h) {
  // A texture that is not loaded still takes the full space, so the items after it do not move.
  if (!t.id || t.width <= 0 || t.height <= 0) {
    ImGui::Dummy(ImVec2(w, h));
    return;
  }
  // The smaller ratio makes both sides fit: a 200 x 100 picture in 88 x 112 gets 0.44 and is drawn
  // 88 x 44.
  const float k = std::min(w / (float)t.width, h / (float)t.height);
  ImGui::Image((ImTextureID)(intptr_t)t.id, ImVec2((float)t.width * k, (float)t.height * k));
}

// Returns a pointer into path, valid only as long as path is. Both separators count, and a path
// ending in one gives an empty name.
static const char *s_base_name(const char *path) {
  const char *base = path;
  for (const char *c = path; *c; c++)
    if (*c == '/' || *c == '\\') base = c + 1;
  return base;
}

// The desktop picker or the built-in browser; answer sees only a chosen path.
static void s_pick(LauncherModel *m, int port, const char *title, const char *const *patterns, int count,
                   const char *filter, void (*answer)(LauncherModel *, int, const char *)) {
  // The callback holds its own copies of port and answer but only the pointer to the model, which
  // must still exist when the picker answers.
  ui_pick_file(m, title, patterns, count, filter, [m, port, answer](const char *path) {
    if (path) answer(m, port, path);
  });
}

void pak_body_transfer(LauncherModel *m, const LauncherTheme *th, int port) {
  // The port indexes the per-port settings and info arrays, so it is checked before any of them is
  // read.
  if (!m || port < 0 || port > 3) return;
  const RecompLauncherCSettings &s = m->settings;
  const float W = std::min(ImGui::GetContentRegionAvail().x, 420.0f);
  // Everything down to the battery save is placed by offsets from this point: the pak picture on
  // the left, the cartridge column 100 to the right.
  const ImVec2 o = ImGui::GetCursorPos();
  const bool has_rom = s.tpak_rom[port][0] != 0;
  const bool inspected = m->tpak_info_valid[port] != 0;
  const RecompLauncherCPakInfo &info = m->tpak_info[port];
  s_picture(g_tpak, 88, 112);
  // The column takes what the picture leaves, but at least 80: a width of 420 gives 320, and 150
  // gives 80 rather than 50.
  const float B = std::max(80.0f, W - 100);
  ImGui::SetCursorPos(ImVec2(o.x + 100, o.y));
  const uint32_t kind = info.cartridge_kind;
  // Kinds 1 to 4 index the cartridge pictures. Any other value, or a cartridge not inspected,
  // leaves a gap of the same size.
  if (has_rom && inspected && kind >= 1 && kind <= 4)
    s_picture(g_cart[kind], 28, 28);
  else
    ImGui::Dummy(ImVec2(28, 28));
  // The title read from the cartridge is preferred, with the file's name as the fallback.
  const char *title = !has_rom ? "Empty" : (inspected && info.title[0]) ? info.title : s_base_name(s.tpak_rom[port]);
  char sub[160];
  if (!has_rom)
    snprintf(sub, sizeof(sub), "%s", T("No cartridge"));
  else if (!inspected || !info.save_description[0])
    snprintf(sub, sizeof(sub), "%s", T("No save data"));
  else if (info.id_text[0])
    snprintf(sub, sizeof(sub), "%s  \xC2\xB7  ID %s", info.save_description, info.id_text);
  else
    snprintf(sub, sizeof(sub), "%s", info.save_description);
  char shown[600];
  ImGui::SetCursorPos(ImVec2(o.x + 132, o.y + 2));
  // Only the placeholder is translated; a game's title or file name is shown as it is. The text
  // starts 32 into the column, past the cartridge picture, so that much is taken off its width.
  elide_left(has_rom ? title : T(title), B - 32, shown, sizeof(shown));
  ImGui::PushStyleColor(ImGuiCol_Text, launcher_imgui_color(has_rom ? th->text : th->text_muted));
  ImGui::TextUnformatted(shown);
  ImGui::PopStyleColor();
  ImGui::SetCursorPos(ImVec2(o.x + 132, o.y + 2 + ImGui::GetTextLineHeight() + 4));
  elide_left(sub, B - 32, shown, sizeof(shown));
  ImGui::PushStyleColor(ImGuiCol_Text, launcher_imgui_color(th->text_muted));
  ImGui::TextUnformatted(shown);
  ImGui::PopStyleColor();
  ImGui::SetCursorPos(ImVec2(o.x + 100, o.y + 48));
  if (ImGui::Button(T(has_rom ? "Change cartridge..." : "Insert cartridge..."), ImVec2(B, 28))) {
    // Static, so the pattern array outlives this call even if the picker is still open afterwards.
    static const char *const kCarts[] = {"*.gb", "*.gbc"};
    s_pick(m, port, T("Select Game Boy cartridge"), kCarts, 2, T("Game Boy cartridge (.gb .gbc)"), tpak_rom_picked);
  }
  // An empty pak has nothing to remove and no save to choose. The cursor is left 10 below the 112
  // high picture, where the save section would begin.
  if (!has_rom) {
    ImGui::SetCursorPos(ImVec2(o.x, o.y + 122));
    return;
  }
  ImGui::SetCursorPos(ImVec2(o.x + 100, o.y + 80));
  if (ImGui::Button(T("Remove"), ImVec2(B, 26))) {
    launcher_model_clear_tpak(m, port);
    // If clearing the cartridge also switched the pak off, it is switched on again, so the player
    // keeps an empty Transfer Pak and its card.
    if (!launcher_model_tpak_enabled(m, port)) launcher_model_toggle_tpak(m, port);
  }
  ImGui::SetCursorPos(ImVec2(o.x, o.y + 122));
  ImGui::PushStyleColor(ImGuiCol_Text, launcher_imgui_color(th->text_muted));
  ImGui::TextUnformatted(T("Battery save"));
  ImGui::PopStyleColor();
  elide_left(s.tpak_save[port][0] ? s_base_name(s.tpak_save[port]) : T("Default (runtime chooses)"), W, shown,
             sizeof(shown));
  ImGui::TextUnformatted(shown);
  // Two buttons and the gap between them fill W: with 420 and a gap of 8, each is 206 wide.
  const float half = (W - th->spacing_y) / 2;
  if (ImGui::Button(T("Browse save..."), ImVec2(half, 26))) {
    static const char *const kSaves[] = {"*.srm"};
    s_pick(m, port, T("Select battery save"), kSaves, 1, T("Game Boy battery save (.srm)"), tpak_save_picked);
  }
  ImGui::SameLine(0, th->spacing_y);
  // An empty path is the state shown above as the default.
  if (ImGui::Button(T("Use default"), ImVec2(half, 26))) launcher_model_set_tpak_save(m, port, "");
}
