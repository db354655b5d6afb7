// The home page's game card: box art, whether the chosen file is the right
// dump, the file in use, Browse, notes and the game's links and save row.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/launcher_i18n.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_imgui_home.h"
#include "launcher/launcher_imgui_picker.h"
#include "launcher/launcher_files.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_model_media.h"
#include "launcher/launcher_screens.h"

// Draws the game card as one ImGui child, from the art down to the save row, and rebuilds it from
// the LauncherModel on each call. A click either calls back into the model or opens a file picker.
// Disc profiles get their verdict from draw_verdict_block, other profiles get a headline with a
// state_mark. The art is sized from the height of everything below it, which panel_game_draw
// measures at its end and keeps in a static for the next frame. draw_home_page has to set
// g_game_visible_h and g_game_fill_h before the card is drawn.
static const char *T(const char *text) { return launcher_i18n_text(text); }
static bool Empty(const char *s) { return !s || !*s; }

static const char *s_media(const LauncherModel *m) { return Empty(m->media_word) ? "ROM" : m->media_word; }

static bool s_disc_profile(const LauncherModel *m) { return m->profile && m->profile->disc_media; }

// Asked twice by panel_game_draw, once to reserve height for the row and once to draw it, so the
// estimate and the drawing agree. Either password path is enough, even without battery RAM.
static bool s_save_row_applies(const LauncherModel *m) {
  return m->sram_path_present || !Empty(m->password_text_path) || !Empty(m->password_save_path);
}

static const char *s_bios_name(const LauncherModel *m) {
  // Null means that no BIOS is used; panel_game_draw relies on this to skip the missing-BIOS check
  // and its notice.
  if (!m->bios_used) return nullptr;
  return Empty(m->bios_hint) ? "BIOS" : m->bios_hint;
}

// The descriptor's ROM patterns, else the profile's.
static void s_patterns(const LauncherModel *m, const char *const **patterns, int *count, const char **filter) {
  // The list, count and filter label always come from the same source and are never mixed. A
  // descriptor list with a count of 0 counts as absent and falls through to the profile. With
  // neither, the caller gets a null list, a count of 0 and a null label.
  if (m->rom_patterns && m->rom_pattern_count > 0) {
    *patterns = m->rom_patterns;
    *count = m->rom_pattern_count;
    *filter = m->rom_filter_label;
  } else if (m->profile) {
    *patterns = m->profile->rom_patterns;
    *count = m->profile->rom_pattern_count;
    *filter = m->profile->rom_filter_label;
  } else {
    *patterns = nullptr;
    *count = 0;
    *filter = nullptr;
  }
}

// The mark is drawn with lines scaled to the text height, so it follows the font size and needs no
// glyph or texture. At a height of 20 the tick runs from 3.2 to 16.8 pixels across.
void state_mark(bool ok, const LauncherTheme *th) {
  const float h = ImGui::GetTextLineHeight();
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float x = at.x, c = at.y + h * 0.5f;
  ImDrawList *dl = ImGui::GetWindowDrawList();
  const ImU32 col = launcher_imgui_u32(ok ? th->success : th->warning);
  if (ok) {
    const ImVec2 pts[3] = {ImVec2(x + 0.16f * h, c), ImVec2(x + 0.4f * h, c + 0.26f * h),
                           ImVec2(x + 0.84f * h, c - 0.26f * h)};
    dl->AddPolyline(pts, 3, col, 0, 2.0f);
  } else {
    dl->AddLine(ImVec2(x + 0.22f * h, c - 0.24f * h), ImVec2(x + 0.78f * h, c + 0.24f * h), col, 2.0f);
    dl->AddLine(ImVec2(x + 0.22f * h, c + 0.24f * h), ImVec2(x + 0.78f * h, c - 0.24f * h), col, 2.0f);
  }
  // Draw list calls do not move the layout cursor. This h by h item claims the space, so that a
  // following SameLine lands beside the mark.
  ImGui::Dummy(ImVec2(h, h));
}

// Picks text, colour and icon from the verdict, draws them as one unit, then adds the disc combo
// for sets of two or more and the checklist table. Until a file is chosen the identity is not
// consulted: the values show a dash and the rows have no mark.
void draw_verdict_block(LauncherModel *m, const LauncherTheme *th, float width) {
  const bool chosen = m->rom_chosen != 0;
  const char *text = "No disc selected";
  ImVec4 colour = launcher_imgui_color(th->text_muted);
  const LauncherTexture *icon = &g_verdict_none;
  if (chosen) {
    switch (m->disc_identity.verdict) {
      case 1: text = "Disc verified", colour = launcher_imgui_color(th->success), icon = &g_verdict_ok; break;
      case 2: text = "Disc verified (warnings)", colour = launcher_imgui_color(th->warning), icon = &g_verdict_warn; break;
      case 3: text = "Disc verification failed", colour = ImVec4(0.945f, 0.322f, 0.322f, 1), icon = &g_verdict_bad; break;
      // The icon stays g_verdict_none here, so an unrecognised disc differs from the unselected
      // state by its text and colour.
      default: text = "Disc not recognized", colour = launcher_imgui_color(th->warning); break;
    }
  }
  const float lh = ImGui::GetTextLineHeight();
  const float icon_h = 1.35f * lh;
  // Keeps the texture's aspect ratio at 1.35 text lines high: with a line of 20, a 64 by 32
  // texture becomes 54 by 27. A texture without a usable height is drawn square, and with no
  // texture the width is that of the mark or box drawn instead, one line.
  const float icon_w = icon->id && icon->height > 0 ? icon_h * (float)icon->width / (float)icon->height
                       : icon->id                  ? icon_h
                                                   : lh;
  const float unit = icon_w + 6 + ImGui::CalcTextSize(text).x;
  const float x0 = ImGui::GetCursorPosX();
  ImGui::SetCursorPosX(x0 + (width - unit) * 0.5f);
  if (icon->id) {
    ImGui::Image((ImTextureID)(intptr_t)icon->id, ImVec2(icon_w, icon_h));
  } else if (chosen) {
    // Without a texture only verdict 1 gets the tick; the other verdicts get the cross.
    state_mark(m->disc_identity.verdict == 1, th);
  } else {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::GetWindowDrawList()->AddRect(at, ImVec2(at.x + lh, at.y + lh), launcher_imgui_u32(th->border));
    // Reserves the box's space, as AddRect leaves the cursor where it was and the SameLine below
    // needs an item to follow.
    ImGui::Dummy(ImVec2(lh, lh));
  }
  ImGui::SameLine(0, 6);
  ImGui::TextColored(colour, "%s", T(text));
  ImGui::Dummy(ImVec2(0, 8));
  const int discs = launcher_model_disc_count(m);
  if (discs >= 2) {
    ImGui::TextColored(launcher_imgui_color(th->text_muted), "%s", T("Disc Selection"));
    ImGui::Dummy(ImVec2(0, 4));
    const int sel = launcher_model_disc_selected(m);
    ImGui::SetNextItemWidth(width);
    // A negative selection means that no disc is selected, so the label lookup is skipped and the
    // preview stays blank.
    if (ImGui::BeginCombo("##disc_selection", sel >= 0 ? launcher_model_disc_label(m, sel) : "")) {
      for (int i = 0; i < discs; i++) {
        if (ImGui::Selectable(launcher_model_disc_label(m, i), i == sel)) launcher_model_select_disc(m, i);
        // Gives the current disc the initial focus, so that the list opens scrolled to it.
        if (i == sel) ImGui::SetItemDefaultFocus();
      }
      ImGui::EndCombo();
    }
    ImGui::Dummy(ImVec2(0, 10));
  }
  const float label_w = std::max(96.0f, ImGui::CalcTextSize("ISO header").x + 18);
  if (ImGui::BeginTable("verdict_checklist", 3, ImGuiTableFlags_SizingStretchProp, ImVec2(width, 0))) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, label_w);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("mark", ImGuiTableColumnFlags_WidthFixed, 28);
    const RecompLauncherCDiscIdentity &id = m->disc_identity;
    struct Row {
      const char *label, *value;
      // The mark is an int and not a bool because "nothing chosen" needs a third state, for which
      // the column stays blank.
      int mark;  // -1 none, 0 cross, 1 tick
    } rows[3] = {{"Serial", chosen && id.game_id[0] ? id.game_id : "\xE2\x80\x94", chosen ? id.game_id[0] != 0 : -1},
                 {"Region", chosen && id.region[0] ? id.region : "\xE2\x80\x94", chosen ? id.region[0] != 0 : -1},
                 {"ISO header", chosen ? (id.accepted ? "OK" : "Mismatch") : "\xE2\x80\x94",
                  chosen ? id.accepted != 0 : -1}};
    for (const Row &r : rows) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::TextColored(launcher_imgui_color(th->text_muted), "%s", T(r.label));
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(r.value);
      ImGui::TableNextColumn();
      if (r.mark >= 0) state_mark(r.mark == 1, th);
    }
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextColored(launcher_imgui_color(th->text_muted), "%s", T("SBI File"));
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(chosen ? "N/A" : "\xE2\x80\x94");
    ImGui::EndTable();
  }
}

// The placeholder cartridge in a panel art_h high, centred in width.
static void s_placeholder(const LauncherTheme *th, float width, float art_h) {
  // The panel is 0.72 times as wide as it is high unless the card is narrower. With an art height
  // of 300 and a width of 384 it is 216 wide and starts 84 pixels in.
  const float panel_w = std::min(width, 0.72f * art_h);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ImVec2 p0(at.x + (width - panel_w) * 0.5f, at.y), p1(p0.x + panel_w, p0.y + art_h);
  ImDrawList *dl = ImGui::GetWindowDrawList();
  dl->AddRectFilled(p0, p1, launcher_imgui_u32(th->hover), 6);
  dl->AddRect(p0, p1, launcher_imgui_u32(th->border), 6);
  const float cw = 0.52f * panel_w, ch = 1.04f * cw;
  const ImVec2 c0(p0.x + (panel_w - cw) * 0.5f, p0.y + (art_h - ch) * 0.5f), c1(c0.x + cw, c0.y + ch);
  // Each bar is 0.12 of the cartridge width with equal gaps of 0.12, so the three span 0.20 to
  // 0.80 and sit centred. They must be drawn before the body, which then covers all but the 5%
  // that sticks out above it.
  for (float start : {0.20f, 0.44f, 0.68f})
    dl->AddRectFilled(ImVec2(c0.x + start * cw, c0.y - 0.05f * ch), ImVec2(c0.x + (start + 0.12f) * cw, c0.y + 0.10f * ch),
                      launcher_imgui_u32(th->primary));
  dl->AddRectFilled(c0, c1, launcher_imgui_u32(th->primary_active), cw * 0.1f);
  dl->AddRectFilled(ImVec2(c0.x + 0.16f * cw, c0.y + 0.30f * ch), ImVec2(c1.x - 0.16f * cw, c1.y - 0.16f * ch),
                    launcher_imgui_u32(th->panel));
  // Claims the full width and art height, the same space as real box art takes, so the rows below
  // do not depend on which of the two is drawn.
  ImGui::Dummy(ImVec2(width, art_h));
}

// Works in three stages: decide which optional blocks will show, size and draw the art from the
// height they leave, then draw those blocks. A new block below the art also needs its share in the
// estimate, which is all the first frame has to go by.
void panel_game_draw(LauncherModel *m, const LauncherTheme *th) {
  const bool disc = s_disc_profile(m);
  if (g_game_fill_h)
    ImGui::BeginChild("game", ImVec2(0, 0), true);
  else
    launcher_imgui_begin_fit_child("game", 0, true);
  const float w = ImGui::GetContentRegionAvail().x;
  const ImGuiStyle &style = ImGui::GetStyle();
  const char *media = s_media(m);
  const int discs = launcher_model_disc_count(m);
  const bool builtin_forced = builtin_picker_forced();
  // True when the desktop picker failed or is not available, unless the built-in picker is forced.
  // It adds an explanation and a second button under Browse.
  const bool fallback = !builtin_forced && (g_native_picker_failed || !launcher_native_file_picker_available());
  const char *bios = s_bios_name(m);
  const bool bios_missing = bios && launcher_model_bios_missing(m);

  // Why the Mods page is not there for the chosen ROM.
  char mods_note[600];
  launcher_model_mods_unavailable_note(m, mods_note, sizeof(mods_note));

  // The art takes what the rest of the card leaves: the rest as last drawn
  // (its texts wrapped at this width), else an estimate.
  static float s_rest_h;
  // The estimate counts only until a measured height exists. A cartridge profile with a save row
  // and the picker fallback, for example, reserves 198 + 96 + 84 = 378 pixels.
  float reserved = disc ? 318 : 198;
  if (mods_note[0]) reserved += wrapped_text_height(mods_note, w) + 4;
  if (discs >= 2) reserved += 62;
  if (s_save_row_applies(m)) reserved += 96;
  if (bios_missing) reserved += 110;
  if (m->msu1_patch_offered) reserved += 198;
  if (fallback) reserved += 84;
  if (m->job_error[0]) reserved += wrapped_text_height(m->job_error, w) + style.ItemSpacing.y;
  if (!disc && m->rom_detail[0]) reserved += wrapped_text_height(m->rom_detail, w) + 40;
  // The measurement replaces the whole estimate. The added 10 is the gap under the art, which
  // s_rest_h leaves out.
  if (s_rest_h > 0) reserved = s_rest_h + 10;
  // With 700 visible, a padding of 8 and 300 reserved this gives 384, which the cap cuts to 368.
  // In a short window it can turn negative; below 96 no art is drawn at all.
  float art_h = g_game_visible_h - 2 * style.WindowPadding.y - reserved;
  if (art_h > 368) art_h = 368;
  const float top = ImGui::GetCursorPosY();
  float art_taken = 0;
  if (art_h >= 96) {
    if (g_boxart.id && g_boxart.width > 0 && g_boxart.height > 0) {
      float h = art_h, aw = h * (float)g_boxart.width / (float)g_boxart.height;
      // Art that is too wide is fitted to the width instead. A 500 by 400 image at a height of 368
      // would be 460 wide; in a card 350 wide it becomes 350 by 280.
      if (aw > w) {
        aw = w;
        h = aw * (float)g_boxart.height / (float)g_boxart.width;
      }
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const ImVec2 p0(at.x + (w - aw) * 0.5f, at.y), p1(p0.x + aw, p0.y + h);
      ImDrawList *dl = ImGui::GetWindowDrawList();
      dl->AddImageRounded((ImTextureID)(intptr_t)g_boxart.id, p0, p1, ImVec2(0, 0), ImVec2(1, 1), IM_COL32_WHITE, 4);
      dl->AddRect(p0, p1, launcher_imgui_u32(th->border), 4);
      // Reserves art_h and not the fitted h, so the text below stays in place whatever the shape
      // of the image.
      ImGui::Dummy(ImVec2(w, art_h));
    } else {
      s_placeholder(th, w, art_h);
    }
    // ImGui adds its item spacing both before and after a Dummy; the subtraction takes one of the
    // two back. The other small gaps in this card do the same.
    ImGui::Dummy(ImVec2(0, 10 - style.ItemSpacing.y));
    // Includes the gap as well as the art, so that subtracting it at the end leaves just the rest.
    // It stays 0 when the art is skipped.
    art_taken = ImGui::GetCursorPosY() - top;
  }

  if (disc) {
    draw_verdict_block(m, th, w);
  } else {
    char headline[64];
    launcher_model_rom_headline(m, headline, sizeof(headline));
    const bool verified = launcher_model_rom_verified(m);
    const float lh = ImGui::GetTextLineHeight();
    const float unit = lh + 6 + ImGui::CalcTextSize(headline).x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (w - unit) * 0.5f);
    state_mark(verified, th);
    ImGui::SameLine(0, 6);
    ImGui::TextColored(launcher_imgui_color(verified ? th->success : th->warning), "%s", T(headline));
    // The details and the copy button appear only when the model has something to say about the
    // file.
    if (m->rom_detail[0]) {
      ImGui::Dummy(ImVec2(0, 4 - style.ItemSpacing.y));
      wrapped_text(th->text_muted, m->rom_detail, w);
      if (ImGui::SmallButton(T("Copy details"))) {
        std::vector<char> report(2048);
        launcher_model_rom_report(m, report.data(), report.size());
        ImGui::SetClipboardText(report.data());
      }
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Copy this file's checksums and the required ROM"));
    }
  }
  if (mods_note[0]) {
    ImGui::Dummy(ImVec2(0, 4 - style.ItemSpacing.y));
    wrapped_text(th->warning, T(mods_note), w);
  }

  ImGui::Dummy(ImVec2(0, 10 - style.ItemSpacing.y));
  if (ImGui::BeginTable("meta", 2, ImGuiTableFlags_SizingStretchProp)) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed, 76);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
    // Disc profiles already show a region in the verdict checklist, so the row is left to the
    // others.
    if (!disc && !Empty(m->region_label)) {
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::TextColored(launcher_imgui_color(th->text_muted), "%s", T("Region"));
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(m->region_label);
    }
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    ImGui::TextColored(launcher_imgui_color(th->text_muted), "%s", T("File"));
    ImGui::TableNextColumn();
    ImGui::TextUnformatted(m->rom_display_name[0] ? m->rom_display_name : "(none)");
    ImGui::EndTable();
  }
  ImGui::Dummy(ImVec2(0, 12 - style.ItemSpacing.y));

  const char *const *patterns = nullptr;
  int pattern_count = 0;
  const char *filter = nullptr;
  s_patterns(m, &patterns, &pattern_count, &filter);
  const bool sbi = m->sbi_patch_cb != nullptr;
  const int sel = launcher_model_disc_selected(m);
  // 0 stands for "no number": a single disc, or a set with none selected, gets the plain labels.
  const int disc_no = discs >= 2 && sel >= 0 ? launcher_model_disc_number(m, sel) : 0;
  char label[48], title[96];
  if (disc_no >= 1) {
    // With the media word "Disc", disc 2 and an SBI callback set, the button reads "Browse For
    // Disc 2 / SBI" and the picker title "Select Disc 2". The finished string is the key given to
    // T, so a translation has to match it whole. snprintf cuts longer text to fit the buffer.
    snprintf(label, sizeof(label), "%s %s %d%s", "Browse For", media, disc_no, sbi ? " / SBI" : "");
    snprintf(title, sizeof(title), "Select %s %d", media, disc_no);
  } else {
    snprintf(label, sizeof(label), "%s %s%s", "Browse For", media, sbi ? " / SBI" : "");
    snprintf(title, sizeof(title), "Select %s%s", media, sbi ? " / SBI" : "");
  }
  if (ImGui::Button(T(label), ImVec2(w, 34))) request_rom_picker(m, title, patterns, pattern_count, filter, false);
  if (fallback) {
    wrapped_text(th->text_muted,
                 T(g_native_picker_failed ? "The desktop file picker could not run."
                                          : "No desktop file picker (zenity/kdialog) found."),
                 w);
    char builtin[64];
    snprintf(builtin, sizeof(builtin), "%s %s (built-in)", "Browse For", media);
    if (ImGui::Button(T(builtin), ImVec2(w, 28))) {
      char builtin_title[64];
      snprintf(builtin_title, sizeof(builtin_title), "Select %s", media);
      PickRequest req = rom_pick_request(m, builtin_title, patterns, pattern_count, filter, false);
      // Runs when the picker reports back, which may be after this function has returned, so it
      // captures the model pointer by value and none of the local buffers. The model has to
      // outlive the picker. A null path leaves the current file as it is.
      req.callback = [m](const char *path) {
        if (path) launcher_model_pick_rom(m, path);
      };
      open_builtin_picker(m, std::move(req));
    }
  }
  if (bios_missing) {
    ImGui::Dummy(ImVec2(0, 10 - style.ItemSpacing.y));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + w);
    ImGui::TextColored(launcher_imgui_color(th->warning), "%s %s", bios, T("required"));
    if (m->bios_status[0]) ImGui::TextColored(launcher_imgui_color(th->text_muted), "%s", m->bios_status);
    ImGui::TextColored(launcher_imgui_color(th->text_muted), "%s", T("Select it in Settings > System."));
    ImGui::PopTextWrapPos();
  }
  if (m->job_error[0]) wrapped_text(th->warning, T(m->job_error), w);
  if (m->msu1_patch_offered) {
    ImGui::Dummy(ImVec2(0, 10 - style.ItemSpacing.y));
    // Both colours are pushed before the child begins, because ImGui paints a child's background
    // and border with the colours current at that point. The single pop of two after the child
    // ends balances them.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, launcher_imgui_color(th->hover));
    ImGui::PushStyleColor(ImGuiCol_Border, launcher_imgui_color(th->warning));
    launcher_imgui_begin_fit_child("msu1_patch_block", w, true);
    ImGui::TextColored(launcher_imgui_color(th->warning), "%s", T("MSU-1 patch available"));
    // A wrap position of 0 means the right edge of the child, so the text follows the block's own
    // width.
    ImGui::PushTextWrapPos(0);
    ImGui::TextColored(launcher_imgui_color(th->text_muted), "%s",
                       !Empty(m->msu1_help_text) ? m->msu1_help_text
                                                 : T("An MSU-1 patch exists for this game. Patch a copy beside your "
                                                     "ROM (the original is never modified)?"));
    ImGui::PopTextWrapPos();
    ImGui::Dummy(ImVec2(0, 8 - style.ItemSpacing.y));
    if (ImGui::Button(T("Patch ROM"), ImVec2(-1, 32))) launcher_model_apply_msu1_patch(m);
    ImGui::Dummy(ImVec2(0, th->gap - style.ItemSpacing.y));
    if (ImGui::Button(T("Skip (Play Unpatched)"), ImVec2(-1, 32))) launcher_model_skip_msu1_patch(m);
    launcher_imgui_end_fit_child();
    ImGui::PopStyleColor(2);
  }
  // Passing false for compact asks for the update button and the links that are not limited to the
  // online screens.
  draw_game_links(m, th, w, false);
  if (s_save_row_applies(m)) {
    ImGui::Dummy(ImVec2(0, 8 - style.ItemSpacing.y));
    ImGui::PushStyleColor(ImGuiCol_Separator, launcher_imgui_color(th->border));
    ImGui::Separator();
    ImGui::PopStyleColor();
    ImGui::Dummy(ImVec2(0, 6 - style.ItemSpacing.y));
    draw_save_row(m, th);
  }
  // Has to come after the last item and before the child ends, since the cursor belongs to the
  // child. A block that appears or vanishes therefore changes the art height one frame later.
  s_rest_h = ImGui::GetCursorPosY() - top - art_taken;
  // Must test the same flag as the begin at the top. Nothing drawn in between may change it, or
  // the begin and end calls would not match.
  if (g_game_fill_h)
    ImGui::EndChild();
  else
    launcher_imgui_end_fit_child();
}
