/*
 * Draws the launcher's mods view in ImGui's immediate mode: each frame reads the records again
 * from the provider's callback table, draws them and sends clicks straight back through that
 * table. draw_mods_page puts the ROM patch card above draw_mod_packages, which shows either the
 * features page or the packages page by the model's page mode. The model carries what lasts
 * between frames: the search text, the status line, the page mode and one selected index for each
 * page. Both pages draw the list first and settle the selection there, then draw the detail pane
 * from that index. Records are local copies, so a change made by a click shows up in them only
 * after the next fetch.
 */
#include "launcher/launcher_imgui_mods.h"

#include <SDL2/SDL.h>
#include <imgui.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/launcher_i18n.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_imgui_home.h"
#include "launcher/launcher_imgui_mod_widgets.h"
#include "launcher/launcher_imgui_picker.h"
#include "launcher/launcher_mod_visibility.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_model_media.h"
#include "launcher/launcher_screens.h"

namespace {

const char *T(const char *text) { return launcher_i18n_text(text); }
bool Empty(const char *s) { return !s || !*s; }

// Used when the provider names no archive kind of its own.
constexpr const char *kDefaultArchiveExtension = ".zip";
constexpr const char *kDefaultArchiveLabel = "Mod package (.zip)";

const char *kExperimentalText =
    "Works, but has not been validated on this game. Expect rough edges, and turn it off if something looks wrong.";
const char *kDeveloperText =
    "A work-in-progress instrument rather than a player feature. Released builds do not include it -- you are "
    "seeing it because this is a local build.";

ImVec4 Col(const LauncherThemeColor &c) { return launcher_imgui_color(c); }

void Status(LauncherModel *m, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Formats into the model's fixed status buffer, cutting text that does not fit, and replaces the
// previous message. The format attribute on the declaration lets the compiler check the arguments.
// Text from elsewhere goes in through "%s", so a percent sign in it is never read as a conversion.
void Status(LauncherModel *m, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(m->mod_status, sizeof(m->mod_status), fmt, ap);
  va_end(ap);
}

// Works on its own copy and folds only A to Z, whatever the locale. Bytes of multi-byte UTF-8
// characters pass through unchanged, so accented letters still compare with their case.
std::string Lower(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = (char)(c - 'A' + 'a');
  return s;
}

// Both sides are folded, so "HUD" finds "hud scale". An empty search is found at position 0 and
// matches; a null search is not allowed here.
bool ContainsFolded(const std::string &text, const char *search) {
  return Lower(text).find(Lower(search)) != std::string::npos;
}

// After a change that may decide whether the BIOS is needed.
const char *ArchiveExtension(const RecompLauncherCModProvider *p) {
  return Empty(p->archive_extension) ? kDefaultArchiveExtension : p->archive_extension;
}
const char *ArchiveLabel(const RecompLauncherCModProvider *p) {
  return Empty(p->archive_filter_label) ? kDefaultArchiveLabel : p->archive_filter_label;
}

// Draws nothing without a URL. A missing label falls back to a general one, and the tooltip shows
// the real address, because the label can say anything.
void SourceLine(const char *label, const char *url, const LauncherTheme *th) {
  if (Empty(url)) return;
  ImGui::TextColored(Col(th->text_muted), "Source: ");
  ImGui::SameLine(0, 0);
  const char *text = Empty(label) ? T("Project page") : label;
  launcher_imgui_web_link(text, url, Col(th->text_muted));
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", url);
}

// The install button: picker, then the provider's install.
void InstallButton(LauncherModel *m, const char *label) {
  RecompLauncherCModProvider *p = m->mod_provider;
  if (!ImGui::Button(label)) return;
  // The provider gives a bare extension and the picker wants a wildcard: ".zip" becomes "*.zip".
  const std::string pattern = std::string("*") + ArchiveExtension(p);
  const char *patterns[] = {pattern.c_str()};
  ui_pick_file(m, "Install Mod Package", patterns, 1, ArchiveLabel(p), [m](const char *path) {
    // A null path ends the callback before the status line is touched, so the message already
    // there stays.
    if (!path) return;
    // The provider is read from the model again when the callback runs, not captured from the
    // click. The callback holds only the model pointer, so the model must still exist at that
    // point.
    RecompLauncherCModProvider *q = m->mod_provider;
    if (q && q->install && q->install(q->user_data, path))
      Status(m, "%s", T("Package installed. Changes apply when you press PLAY."));
    else
      mod_note_error(m);
  });
}

// ---- ROM patch card

void DrawRomPatchCard(LauncherModel *m, const LauncherTheme *th) {
  RecompLauncherCSettings &s = m->settings;
  ImGui::BeginChild("##rom_patch", ImVec2(0, 170), true);
  eyebrow_tracked(T("ROM PATCH"));
  const float left = ImGui::GetCursorPosX();
  const float avail = ImGui::GetContentRegionAvail().x;
  // ImGui needs a bool to edit, so this is a copy of the setting made for one frame. The model
  // function makes the real change, and the next frame reads the result back.
  bool enabled = s.rom_patch_enabled != 0;
  if (ImGui::Checkbox(T("Enable ROM patch"), &enabled)) launcher_model_toggle_rom_patch(m);
  // Right-aligns the two buttons: 95 for Browse, a gap of 8 and 70 for Clear add up to 173.
  // Changing either width or the gap means changing this sum as well.
  ImGui::SameLine(left + avail - 173);
  if (ImGui::Button(T("Browse..."), ImVec2(95, 28))) {
    const char *patterns[] = {"*.ips", "*.ips32", "*.bps"};
    ui_pick_file(m, "Select ROM patch", patterns, 3, "ROM patches", [m](const char *path) {
      if (path) launcher_model_set_rom_patch(m, path);
    });
  }
  ImGui::SameLine(0, 8);
  const bool has_path = s.rom_patch_path[0] != 0;
  // BeginDisabled and EndDisabled must stay paired on every path, so the button is greyed out
  // rather than skipped when there is no patch to clear.
  ImGui::BeginDisabled(!has_path);
  if (ImGui::Button(T("Clear"), ImVec2(70, 28))) launcher_model_clear_rom_patch(m);
  ImGui::EndDisabled();

  char shown[sizeof(s.rom_patch_path) + 8];
  // The path is shortened to the width left in the card, which is why the tooltip below repeats it
  // in full. The "No patch selected" text gets no tooltip.
  elide_left(has_path ? s.rom_patch_path : T("No patch selected"), ImGui::GetContentRegionAvail().x, shown,
             sizeof(shown));
  ImGui::TextColored(Col(th->text_muted), "%s", shown);
  if (has_path && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", s.rom_patch_path);
  if (!Empty(m->rom_patch_label)) ImGui::TextWrapped("%s", m->rom_patch_label);
  if (m->rom_patch_status[0]) ImGui::TextColored(Col(th->primary), "%s", T(m->rom_patch_status));
  ImGui::EndChild();
}

// ---- Load problems

void DrawLoadProblems(LauncherModel *m, const LauncherTheme *th) {
  RecompLauncherCModProvider *p = m->mod_provider;
  // Both slots are optional. A provider that lacks either one, or reports no failures, gets no
  // section at all, not even the separator.
  if (!p->load_failure_count || !p->load_failure_get) return;
  const int32_t n = p->load_failure_count(p->user_data);
  if (n < 1) return;
  // The translated text is itself the format string, so every translation must keep exactly one
  // %d.
  const char *format = T(n == 1 ? "%d mod package could not be loaded" : "%d mod packages could not be loaded");
  char heading[160];
  const int len = snprintf(heading, sizeof(heading) - 24, format, n);
  // ImGui takes the header's id from "###" onward, so the open or closed state survives a change
  // of count or language. snprintf returns the length it wanted, not what it wrote, hence the
  // clamp. "3 mod packages could not be loaded" puts the suffix at offset 34; an overlong
  // translation is cut at 135 characters, and 135 plus the 24 reserved bytes still fits in 160.
  snprintf(heading + std::clamp(len, 0, (int)sizeof(heading) - 25), 24, "###mod_load_problems");
  if (ImGui::CollapsingHeader(heading, ImGuiTreeNodeFlags_DefaultOpen)) {
    ImGui::PushStyleColor(ImGuiCol_Text, Col(th->text_muted));
    ImGui::TextWrapped("%s", T("These packages are not installed. Fix the package's manifest and restart, or check "
                               "the package file with the mod package validator."));
    ImGui::PopStyleColor();
    for (int32_t i = 0; i < n; i++) {
      RecompLauncherCModDiagnostic d{};
      // A record that cannot be read is skipped, while the heading still counts it.
      if (!p->load_failure_get(p->user_data, i, &d)) continue;
      ImGui::TextColored(Col(th->warning), "%s", d.message);
      if (d.subject[0]) wrapped_text(d.subject);
    }
    ImGui::Spacing();
  }
  ImGui::Separator();
  ImGui::Spacing();
}

// ---- Packages page

// A package-level option (providers without features only).
void DrawPackageOption(LauncherModel *m, const RecompLauncherCModPackage &pkg, const RecompLauncherCModOption &o,
                       const LauncherTheme *th) {
  RecompLauncherCModProvider *p = m->mod_provider;
  ImGui::PushID(o.id);
  // The widgets edit this copy. The provider is called once at the end, and only if a widget
  // reported a change.
  char value[128];
  snprintf(value, sizeof(value), "%s", o.value);
  bool changed = false;
  if (o.type == 0) {
    // Option values travel as text. Only the exact string "true" ticks the box; anything else, "1"
    // included, shows as off.
    bool on = strcmp(o.value, "true") == 0;
    if (ImGui::Checkbox(o.label, &on)) {
      snprintf(value, sizeof(value), "%s", on ? "true" : "false");
      changed = true;
    }
  } else if (o.type == 1) {
    ImGui::TextUnformatted(o.label);
    ImGui::SameLine(260);
    ImGui::SetNextItemWidth(230);
    // The choices are collected before the combo opens because its closed preview needs the label
    // of the current value. If no choice has that value, the preview stays the raw value.
    std::vector<RecompLauncherCModChoice> choices;
    const char *preview = o.value;
    for (int32_t c = 0; p->choice_get && c < o.choice_count; c++) {
      RecompLauncherCModChoice ch{};
      if (p->choice_get(p->user_data, pkg.id, o.id, c, &ch)) choices.push_back(ch);
    }
    for (const RecompLauncherCModChoice &ch : choices)
      if (strcmp(ch.value, o.value) == 0) {
        preview = ch.label[0] ? ch.label : ch.value;
        break;
      }
    if (ImGui::BeginCombo("##choice", preview)) {
      for (const RecompLauncherCModChoice &ch : choices) {
        const bool sel = strcmp(ch.value, o.value) == 0;
        if (ImGui::Selectable(ch.label[0] ? ch.label : ch.value, sel)) {
          snprintf(value, sizeof(value), "%s", ch.value);
          changed = true;
        }
        if (sel) ImGui::SetItemDefaultFocus();
      }
      ImGui::EndCombo();
    }
  } else {
    // Integer and text values are edited on the features page only.
    ImGui::TextUnformatted(o.label);
    ImGui::SameLine(260);
    ImGui::TextColored(Col(th->text_muted), "%s", o.value);
  }
  // The hover test applies to the last item drawn above: the checkbox, the combo or the value
  // text. In the last two cases the label to the left does not bring up the tooltip.
  if (o.description[0] && ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(420);
    ImGui::TextUnformatted(o.description);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
  if (changed) {
    // A missing set_option slot is reported like a refused change. The BIOS refresh follows in
    // both cases.
    if (!p->set_option || !p->set_option(p->user_data, pkg.id, o.id, value)) mod_note_error(m);
    mod_refresh_bios(m);
  }
  ImGui::PopID();
}

// Draws the selected package. With features set, the Enabled box and the options are left out,
// since those are then handled per feature; version choice and removal remain.
void DrawPackageDetail(LauncherModel *m, const LauncherTheme *th, bool features) {
  RecompLauncherCModProvider *p = m->mod_provider;
  void *u = p->user_data;
  RecompLauncherCModPackage pkg{};
  // The stored index may be out of date or point at a package that is not listed, so both tests
  // run before anything else in the record is used.
  if (!p->package_get(u, m->mod_package_selection, &pkg) || !launcher_mod_package_listed(p, pkg.id)) {
    ImGui::TextColored(Col(th->text_muted), "%s", T("Install or select a package to configure it."));
    return;
  }
  ImGui::TextColored(Col(th->accent), "%s", pkg.name);
  ImGui::SameLine();
  ImGui::TextColored(Col(th->text_muted), "%s", pkg.version);
  if (pkg.author[0])
    draw_linkified_mod_author(pkg.author, pkg.author_links, std::min<int32_t>(pkg.author_link_count, 8), th);
  if (pkg.description[0]) wrapped_text(pkg.description);
  SourceLine(pkg.source_label, pkg.source_url, th);
  if (pkg.license[0]) ImGui::TextColored(Col(th->text_muted), "License: %s", pkg.license);
  ImGui::Spacing();

  // Tells whether a control already stands on this row. The checkbox, the version combo and the
  // Remove button can each be absent, and the first one present must not call SameLine, or it
  // would join the line above.
  bool line_started = false;
  if (!features) {
    bool on = pkg.enabled != 0;
    if (ImGui::Checkbox(T("Enabled"), &on)) {
      if (!p->enable || !p->enable(u, pkg.id, on ? 1 : 0)) mod_note_error(m);
      mod_refresh_bios(m);
    }
    line_started = true;
  }
  if (p->version_count && p->version_get && p->select) {
    const int32_t versions = p->version_count(u, pkg.id);
    // With a single version there is nothing to choose, so the combo appears from two upward.
    if (versions >= 2) {
      if (line_started) ImGui::SameLine();
      line_started = true;
      ImGui::SetNextItemWidth(170);
      const bool open = ImGui::BeginCombo("##mod_version", pkg.version);
      // Tested before the version rows are drawn, because each of those becomes ImGui's last item
      // in turn.
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", "Select an installed version (rollback)");
      if (open) {
        for (int32_t v = 0; v < versions; v++) {
          RecompLauncherCModVersion rec{};
          if (!p->version_get(u, pkg.id, v, &rec)) continue;
          // The index keeps the row ids apart even if two entries show the same version text.
          ImGui::PushID(v);
          if (ImGui::Selectable(rec.version, rec.selected != 0) && !p->select(u, pkg.id, rec.version))
            mod_note_error(m);
          if (rec.selected) ImGui::SetItemDefaultFocus();
          ImGui::PopID();
        }
        ImGui::EndCombo();
      }
    }
  }
  if (pkg.removable) {
    if (line_started) ImGui::SameLine();
    // The popup's title is also its id. The string here and in BeginPopupModal must stay
    // identical, and both calls must be made at the same ID stack level, or the dialog never
    // opens. That is why the title is not translated.
    if (ImGui::Button(T("Remove"))) ImGui::OpenPopup("Remove mod package?");
  }
  if (ImGui::BeginPopupModal("Remove mod package?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
    ImGui::TextWrapped("Remove %s %s from this installation?", pkg.name, pkg.version);
    if (ImGui::Button(T("Cancel"), ImVec2(110, 0))) ImGui::CloseCurrentPopup();
    ImGui::SameLine();
    if (ImGui::Button(T("Remove"), ImVec2(110, 0))) {
      if (p->remove && p->remove(u, pkg.id, pkg.version)) {
        // Steps back one row so the index does not run past the end when the last package goes:
        // removing row 4 selects row 3, and row 0 stays at 0. If the new row is not listed,
        // DrawPackagesPage moves to the first listed one on the next frame.
        if (m->mod_package_selection >= 1) m->mod_package_selection--;
      } else {
        mod_note_error(m);
      }
      ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
  }
  ImGui::Separator();

  if (features || pkg.option_count < 1) return;
  std::string group;
  bool first_group = true;
  for (int32_t i = 0; i < pkg.option_count; i++) {
    RecompLauncherCModOption o{};
    if (!p->option_get || !p->option_get(u, pkg.id, i, &o)) continue;
    if (m->mod_search[0]) {
      // Reuses the package search for an option by putting the option's texts into a copy of the
      // package record. The id and author stay the package's own, so a search for the author keeps
      // all the options, while a search that matches only the package name hides them.
      RecompLauncherCModPackage probe = pkg;
      snprintf(probe.name, sizeof(probe.name), "%s", o.label);
      const std::string text = std::string(o.description) + " " + o.group;
      snprintf(probe.description, sizeof(probe.description), "%s", text.c_str());
      if (!mod_text_matches(m->mod_search, &probe)) continue;
    }
    // A heading is drawn when the group differs from the last option shown, so options of one
    // group must arrive together: groups A, B, A give three headings. The flag is needed because
    // an empty first group equals the initial empty string and would otherwise lose its "General"
    // heading.
    if (first_group || group != o.group) {
      first_group = false;
      group = o.group;
      ImGui::Spacing();
      ImGui::TextColored(Col(th->primary), "%s", o.group[0] ? o.group : T("General"));
      ImGui::Separator();
    }
    DrawPackageOption(m, pkg, o, th);
  }
}

void DrawPackagesPage(LauncherModel *m, const LauncherTheme *th, bool features) {
  RecompLauncherCModProvider *p = m->mod_provider;
  if (!p->package_count || !p->package_get) return;
  void *u = p->user_data;
  char install[96];
  snprintf(install, sizeof(install), "%s %s", T("Install"), ArchiveExtension(p));
  InstallButton(m, install);
  ImGui::SameLine();
  ImGui::SetNextItemWidth(300);
  // The features page edits the same search buffer, so the text carries over when the player
  // switches pages.
  ImGui::InputTextWithHint("##mod_search", T("Search mods and options..."), m->mod_search, sizeof(m->mod_search));
  if (m->mod_status[0]) {
    ImGui::SameLine();
    ImGui::TextColored(Col(th->warning), "%s", T(m->mod_status));
  }
  ImGui::Spacing();

  ImGui::BeginChild("##mod_list", ImVec2(300, 0), true);
  const int32_t n = p->package_count(u);
  int32_t first_listed = -1;
  bool selection_listed = false, drawn = false;
  for (int32_t i = 0; i < n; i++) {
    RecompLauncherCModPackage pkg{};
    if (!p->package_get(u, i, &pkg) || !launcher_mod_package_listed(p, pkg.id)) continue;
    // Rows are known by the provider's index, not by their place on screen, so filtering never
    // changes what a selection means.
    if (first_listed < 0) first_listed = i;
    // Noted before the search filter: a search can hide the selected row, but the package stays
    // selected and its details stay visible.
    if (i == m->mod_package_selection) selection_listed = true;
    if (!mod_text_matches(m->mod_search, &pkg)) continue;
    char label[320];
    if (features)
      snprintf(label, sizeof(label), "%s\n%s", pkg.name, pkg.version);
    else
      snprintf(label, sizeof(label), "%s\n%s  %s", pkg.name, pkg.version,
               T(pkg.enabled ? "[enabled]" : "[disabled]"));
    // Two packages may show the same name and version, so the index supplies the id.
    ImGui::PushID(i);
    if (ImGui::Selectable(label, i == m->mod_package_selection, 0, ImVec2(0, 52))) m->mod_package_selection = i;
    if (pkg.needs_attention) ImGui::TextColored(Col(th->warning), "%s", pkg.state);
    ImGui::PopID();
    drawn = true;
  }
  if (!drawn) ImGui::TextColored(Col(th->text_muted), "%s", T("No matching packages."));
  // Replaces a selection that is no longer listed, in time for the detail pane below. With nothing
  // listed the index is left alone and the pane shows its hint.
  if (!selection_listed && first_listed >= 0) m->mod_package_selection = first_listed;
  ImGui::EndChild();

  ImGui::SameLine();
  ImGui::BeginChild("##mod_detail", ImVec2(0, 0), true);
  DrawPackageDetail(m, th, features);
  ImGui::EndChild();
}

// ---- Features page

const char *BadgeWord(int32_t stability) {
  // Null means no badge. Callers test this word and then use BadgeText without a test, so both
  // functions must cover the same values.
  return stability == 1 ? "EXPERIMENTAL" : stability == 2 ? "DEVELOPER" : nullptr;
}
const char *BadgeText(int32_t stability) {
  return stability == 1 ? kExperimentalText : stability == 2 ? kDeveloperText : nullptr;
}
const LauncherThemeColor &BadgeColor(const LauncherTheme *th, int32_t stability) {
  return stability == 1 ? th->warning : th->accent;
}

// One snapshot of every feature; false (with the mod error text) when any
// fetch fails.
bool Snapshot(LauncherModel *m, std::vector<RecompLauncherCModFeature> *out) {
  RecompLauncherCModProvider *p = m->mod_provider;
  const int32_t n = p->feature_count(p->user_data);
  // The bulk actions fetch everything before changing anything. They then address features by
  // package id and feature id, so their loops do not depend on provider indices staying put while
  // features are switched.
  for (int32_t i = 0; i < n; i++) {
    RecompLauncherCModFeature f{};
    if (!p->feature_get(p->user_data, i, &f)) {
      mod_note_error(m);
      return false;
    }
    out->push_back(f);
  }
  return true;
}

// Best effort: a refusal is counted and the loop goes on, with nothing undone. With five features,
// one already on and one refused, the message says 3 enabled and 1 not. The search text plays no
// part, and unlike the switch on a row this does not prompt for missing files.
void EnableAll(LauncherModel *m) {
  RecompLauncherCModProvider *p = m->mod_provider;
  std::vector<RecompLauncherCModFeature> all;
  if (!Snapshot(m, &all)) return;
  int ok = 0, failed = 0;
  for (const RecompLauncherCModFeature &f : all) {
    if (launcher_mod_feature_concealed(p, &f) || f.enabled) continue;
    if (p->feature_enable(p->user_data, f.package_id, f.id, 1))
      ok++;
    else
      failed++;
  }
  mod_refresh_bios(m);
  if (failed)
    Status(m, "%d feature(s) enabled, %d could not be enabled (conflict or missing file). Changes apply on PLAY.", ok,
           failed);
  else
    Status(m, "%s", "All mod features enabled. Changes apply on PLAY.");
}

// Stops at the first refusal and restores what it had switched off. If A and B went off and C
// refuses, B is switched back on first, then A. Concealed features and those already off are
// skipped and so never enter the undo list.
void DisableAll(LauncherModel *m) {
  RecompLauncherCModProvider *p = m->mod_provider;
  std::vector<RecompLauncherCModFeature> all;
  if (!Snapshot(m, &all)) return;
  std::vector<size_t> done;
  for (size_t i = 0; i < all.size(); i++) {
    const RecompLauncherCModFeature &f = all[i];
    if (launcher_mod_feature_concealed(p, &f) || !f.enabled) continue;
    if (p->feature_enable(p->user_data, f.package_id, f.id, 0)) {
      done.push_back(i);
      continue;
    }
    // All or nothing: put back what was switched off.
    const char *err = p->error ? p->error(p->user_data) : nullptr;
    // The error text is copied before the undo, since the calls below go to the same provider and
    // may replace it.
    const std::string kept = err ? err : "";
    // Last switched off, first restored, using the enabled value from the snapshot. The results of
    // these calls are not checked; the message shown is the one from the refusal that started the
    // undo.
    for (auto it = done.rbegin(); it != done.rend(); ++it)
      p->feature_enable(p->user_data, all[*it].package_id, all[*it].id, (int32_t)all[*it].enabled);
    if (kept.empty())
      mod_note_error(m);
    else
      Status(m, "%s", kept.c_str());
    return;
  }
  mod_refresh_bios(m);
  Status(m, "%s", "All mod features disabled. Changes apply on PLAY.");
}

bool FeatureMatches(const RecompLauncherCModFeature &f, const char *search) {
  // The fields are joined with spaces so that the end of one and the start of the next do not form
  // a false match. The badge word is added in translated form, so a player can search for the word
  // as the page shows it.
  std::string text = std::string(f.name) + " " + f.group + " " + f.author + " " + f.description + " " +
                     f.package_name + " " + f.package_id + " " + f.state;
  if (const char *badge = BadgeWord(f.stability)) text += std::string(" ") + T(badge);
  return ContainsFolded(text, search);
}

void DrawFeatureRow(LauncherModel *m, const LauncherTheme *th, const ModFeatureListItem &item) {
  RecompLauncherCModProvider *p = m->mod_provider;
  const RecompLauncherCModFeature &f = item.feature;
  // A feature id need not be unique across packages, so the package id goes on the ID stack first.
  // Both pushes need their pops at the end of the row.
  ImGui::PushID(f.package_id);
  ImGui::PushID(f.id);
  // Taken where the switch is drawn: the name leads to the switch.
  const char *name = T(f.name);
  bool on = f.enabled != 0;
  if (ImGui::Checkbox("##enabled", &on)) {
    // The prompt for missing files comes only after the provider has accepted the switch, and only
    // when turning on. The BIOS refresh runs after either result.
    if (!p->feature_enable(p->user_data, f.package_id, f.id, on ? 1 : 0))
      mod_note_error(m);
    else if (on)
      prompt_missing_mod_resources(m, f.package_id, f.id, 0);
    mod_refresh_bios(m);
  }
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s %s", T(f.enabled ? "Disable" : "Enable"), name);
  if (f.needs_attention) {
    ImGui::SameLine();
    ImGui::TextColored(Col(th->warning), "!");
    if (f.state[0] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", f.state);
  }
  if (const char *badge = BadgeWord(f.stability)) {
    ImGui::SameLine();
    ImGui::TextColored(Col(BadgeColor(th, f.stability)), "%s", f.stability == 1 ? "EXP" : "DEV");
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s\n%s", T(badge), T(BadgeText(f.stability)));
  }
  ImGui::SameLine();
  char label[400];
  // Two lines, such as "Widescreen" over "Display Pack  1.2". The package id stands in for a
  // missing name, and the two spaces are dropped when there is no version.
  snprintf(label, sizeof(label), "%s\n%s%s%s", name, f.package_name[0] ? f.package_name : f.package_id,
           f.version[0] ? "  " : "", f.version);
  // Stores the provider's index carried by the item. The position in the sorted list would point
  // at a different feature.
  if (ImGui::Selectable(label, item.index == m->mod_feature_selection, 0, ImVec2(0, 44)))
    m->mod_feature_selection = item.index;
  ImGui::PopID();
  ImGui::PopID();
}

void DrawFeatureFiles(LauncherModel *m, const LauncherTheme *th, const RecompLauncherCModFeature &f) {
  RecompLauncherCModProvider *p = m->mod_provider;
  void *u = p->user_data;
  // File support is optional and needs all three slots. Without them, or with no files to list,
  // not even the heading is drawn.
  if (!p->feature_resource_count || !p->feature_resource_get || !p->feature_resource_set_path) return;
  const int32_t n = p->feature_resource_count(u, f.package_id, f.id);
  if (n <= 0) return;
  ImGui::Spacing();
  ImGui::Separator();
  ImGui::Spacing();
  ImGui::TextColored(Col(th->primary), "%s", T("Files"));
  for (int32_t i = 0; i < n; i++) {
    RecompLauncherCModResource r{};
    if (!p->feature_resource_get(u, f.package_id, f.id, i, &r)) continue;
    ImGui::PushID(r.id);
    if (r.required)
      ImGui::TextUnformatted(r.label);
    else
      ImGui::Text("%s %s", r.label, T("(optional)"));
    if (r.description[0]) wrapped_text(r.description);
    // A valid file gets the accent colour. An invalid one is a warning if it is required or a path
    // was chosen; an optional file that was never chosen stays muted, because nothing is wrong.
    const LauncherThemeColor &c = r.valid ? th->accent : (r.required || r.path[0]) ? th->warning : th->text_muted;
    ImGui::PushStyleColor(ImGuiCol_Text, Col(c));
    wrapped_text(r.status[0] ? r.status : T("Not selected"));
    ImGui::PopStyleColor();
    const bool chosen = r.path[0] != 0;
    if (chosen) {
      const char *slash = strrchr(r.path, '/'), *back = strrchr(r.path, '\\');
      // Paths may use either separator, so the later one marks the file name: "C:\mods/data.bin"
      // shows as "data.bin". Without a separator the whole path is shown.
      const char *last = std::max(slash, back);
      ImGui::TextColored(Col(th->text_muted), "%s", last ? last + 1 : r.path);
      if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", r.path);
    }
    const bool folder = strcmp(r.format, "directory") == 0 || strcmp(r.format, "folder") == 0;
    const char *button = folder ? (chosen ? "Change folder" : "Select folder") : (chosen ? "Change file" : "Select file");
    if (ImGui::Button(T(button))) pick_mod_feature_resource(m, f.package_id, f.id, &r, nullptr);
    // Only an optional file can be cleared. A required one can only be exchanged through the
    // button above.
    if (!r.required && chosen) {
      ImGui::SameLine();
      if (ImGui::Button(T("Clear selection"))) {
        if (p->feature_resource_set_path(u, f.package_id, f.id, r.id, ""))
          Status(m, "%s selection cleared. Changes apply on PLAY.", r.label);
        else
          mod_note_error(m);
      }
    }
    if (folder && chosen) {
      ImGui::SameLine();
      if (ImGui::Button(T("Open folder"))) {
        std::string url, error;
        if (!launcher_directory_url(r.path, &url, &error)) {
          // A failure without error text leaves the current status message in place.
          if (!error.empty()) Status(m, "Could not open folder: %s", error.c_str());
        } else if (SDL_OpenURL(url.c_str()) == 0) {
          // A zero from SDL_OpenURL means the system accepted the request, not that a folder
          // window has appeared.
          Status(m, "%s opened.", r.label);
        } else {
          const char *why = SDL_GetError();
          Status(m, "Could not open folder: %s", Empty(why) ? "The system folder opener failed." : why);
        }
      }
    }
    ImGui::Spacing();
    ImGui::PopID();
  }
}

void DrawFeatureDetail(LauncherModel *m, const LauncherTheme *th, bool any_shown) {
  RecompLauncherCModProvider *p = m->mod_provider;
  RecompLauncherCModFeature f{};
  // The order of the tests matters: feature_get fills the record that the listed test reads.
  // any_shown is false when the search leaves no row, and the pane then shows the hint even though
  // a selection is still stored.
  if (!any_shown || !p->feature_get(p->user_data, m->mod_feature_selection, &f) ||
      !launcher_mod_feature_listed(p, &f)) {
    ImGui::TextColored(Col(th->text_muted), "%s", T("Install or select a feature to configure it."));
    return;
  }
  ImGui::TextColored(Col(th->accent), "%s", f.name);
  const char *badge = BadgeWord(f.stability);
  if (badge) {
    ImGui::SameLine();
    ImGui::TextColored(Col(BadgeColor(th, f.stability)), "%s", T(badge));
  }
  if (f.group[0]) {
    ImGui::SameLine();
    ImGui::TextColored(Col(th->text_muted), "%s", f.group);
  }
  ImGui::TextColored(Col(th->text_muted), "%s %s%s%s", T("From"), f.package_name[0] ? f.package_name : f.package_id,
                     f.version[0] ? " " : "", f.version);
  if (f.author[0])
    draw_linkified_mod_author(f.author, f.author_links, (int32_t)std::min<uint32_t>((uint32_t)f.author_link_count, 8),
                              th);
  SourceLine(f.source_label, f.source_url, th);
  if (badge) {
    ImGui::PushStyleColor(ImGuiCol_Text, Col(BadgeColor(th, f.stability)));
    ImGui::TextWrapped("%s", T(BadgeText(f.stability)));
    ImGui::PopStyleColor();
    ImGui::Spacing();
  }
  if (f.description[0]) wrapped_text(f.description);
  ImGui::Spacing();
  if (f.camera_controls) {
    ImGui::Separator();
    ImGui::Spacing();
    ImGui::TextColored(Col(th->primary), "%s", T("3D camera controls"));
    if (f.enabled) {
      ImGui::TextWrapped("%s", T("This mod adds live camera input. Review the current right-stick and keyboard "
                                 "bindings before playing."));
      if (ImGui::Button(T("Review Camera Bindings"))) launcher_model_open_config(m, 0);
    } else {
      ImGui::TextWrapped("%s", T("Enable this feature to expose its camera bindings on the Controller page."));
    }
    ImGui::Spacing();
  }
  DrawFeatureFiles(m, th, f);
  draw_mod_feature_diagnostics(p, th, &f);
  if (f.option_count >= 1) {
    ImGui::Spacing();
    ImGui::Separator();
    std::string group;
    bool first = true;
    for (uint32_t i = 0; i < f.option_count; i++) {
      RecompLauncherCModOption o{};
      if (!p->feature_option_get(p->user_data, f.package_id, f.id, (int32_t)i, &o)) continue;
      // Uses the same heading rule as the package options, so groups must arrive in runs. The
      // search text does not filter the options here.
      if (first || group != o.group) {
        first = false;
        group = o.group;
        ImGui::Spacing();
        ImGui::TextColored(Col(th->primary), "%s", o.group[0] ? o.group : T("Configuration"));
        ImGui::Separator();
      }
      draw_mod_feature_option(m, &f, &o);
    }
  }
}

}  // namespace

bool mod_features_supported(const RecompLauncherCModProvider *p) {
  // These are the slots the features page calls without testing. The optional ones for files,
  // diagnostics and errors are tested where they are used; a new unguarded call needs its slot
  // added here.
  return p && p->feature_count && p->feature_get && p->feature_option_get && p->feature_enable &&
         p->feature_set_option;
}

bool mod_text_matches(const char *search, const RecompLauncherCModPackage *package) {
  // The order decides the null case: an empty search matches even a null package, any other search
  // does not.
  if (Empty(search)) return true;
  if (!package) return false;
  const std::string text = std::string(package->name) + " " + package->id + " " + package->author + " " +
                           package->description;
  return ContainsFolded(text, search);
}

bool mod_feature_less(const ModFeatureListItem &a, const ModFeatureListItem &b) {
  // Group must stay the first key, because draw_mod_features cuts the sorted list into runs of
  // equal group. An empty group sorts first, so "General" leads, and "Zoom" comes before "audio"
  // because capitals have lower byte values. The ids only settle ties between equal names.
  if (int c = strcmp(a.feature.group, b.feature.group)) return c < 0;
  if (int c = strcmp(a.feature.name, b.feature.name)) return c < 0;
  if (int c = strcmp(a.feature.package_id, b.feature.package_id)) return c < 0;
  return strcmp(a.feature.id, b.feature.id) < 0;
}

void draw_mod_feature_diagnostics(const RecompLauncherCModProvider *p, const LauncherTheme *th,
                                  const RecompLauncherCModFeature *f) {
  if (!p || !th || !f) return;
  // The state line does not depend on the diagnostic slots, so it appears even with a provider
  // that offers no findings.
  if (f->state[0]) {
    ImGui::Spacing();
    ImGui::TextColored(Col(f->needs_attention ? th->warning : th->text_muted), "%s", f->state);
  }
  if (!p->diagnostic_count || !p->diagnostic_get) return;
  const int32_t n = p->diagnostic_count(p->user_data, f->package_id, f->id);
  if (n <= 0) return;
  ImGui::Spacing();
  ImGui::TextColored(Col(th->primary), "Validation");
  ImGui::Separator();
  for (int32_t i = 0; i < n; i++) {
    RecompLauncherCModDiagnostic d{};
    if (!p->diagnostic_get(p->user_data, f->package_id, f->id, i, &d)) continue;
    ImGui::PushID(i);
    ImGui::TextColored(Col(d.severity == 2 ? th->warning : th->text_muted), "%s", d.message);
    if (d.subject[0]) ImGui::TextColored(Col(th->text_muted), "Resource: %s", d.subject);
    // Reads "pack / feature", or just the feature when no package is given. A related package
    // without a related feature is not shown.
    if (d.related_feature[0])
      ImGui::TextColored(Col(th->text_muted), "Also involved: %s%s%s", d.related_package,
                         d.related_package[0] ? " / " : "", d.related_feature);
    ImGui::PopID();
  }
}

void draw_mod_features(LauncherModel *m, const LauncherTheme *th) {
  if (!m || !th || !mod_features_supported(m->mod_provider)) return;
  RecompLauncherCModProvider *p = m->mod_provider;

  char install[96];
  snprintf(install, sizeof(install), "Install %s", ArchiveExtension(p));
  InstallButton(m, install);
  ImGui::SameLine();
  // The bulk buttons act before the features are fetched below, so the list already shows the
  // result in the same frame.
  if (ImGui::Button(T("Enable all"))) EnableAll(m);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Enable every installed mod feature"));
  ImGui::SameLine();
  if (ImGui::Button(T("Disable all"))) DisableAll(m);
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", T("Disable every installed mod feature"));
  ImGui::SameLine();
  ImGui::SetNextItemWidth(300);
  ImGui::InputTextWithHint("##mod_search", T("Search features, groups, packages..."), m->mod_search,
                           sizeof(m->mod_search));
  if (m->mod_status[0]) {
    ImGui::PushStyleColor(ImGuiCol_Text, Col(th->warning));
    wrapped_text(T(m->mod_status));
    ImGui::PopStyleColor();
    ImGui::Spacing();
  }

  // The list, rebuilt every frame.
  const int32_t n = p->feature_count(p->user_data);
  // Keeps the index in range after features disappear: with 5 features a selection of 7 becomes 4,
  // and with none it becomes 0.
  if (n < 1)
    m->mod_feature_selection = 0;
  else if (m->mod_feature_selection >= n)
    m->mod_feature_selection = n - 1;
  const bool searching = m->mod_search[0] != 0;
  std::vector<ModFeatureListItem> items;
  int listed = 0, first_listed = -1;
  bool selection_listed = false;
  for (int32_t i = 0; i < n; i++) {
    ModFeatureListItem item{};
    item.index = i;
    if (!p->feature_get(p->user_data, i, &item.feature) || !launcher_mod_feature_listed(p, &item.feature)) continue;
    // Counted before the search filter, so an empty list can say whether nothing matched or
    // nothing is installed.
    listed++;
    if (first_listed < 0) first_listed = i;
    if (i == m->mod_feature_selection) selection_listed = true;
    if (searching && !FeatureMatches(item.feature, m->mod_search)) continue;
    items.push_back(item);
  }
  std::stable_sort(items.begin(), items.end(), mod_feature_less);
  // A selection that is no longer listed moves to the top row shown. If the search hides every row
  // it moves to the first listed feature instead, so there is a valid selection once the search is
  // cleared.
  if (!selection_listed && listed > 0) m->mod_feature_selection = items.empty() ? first_listed : items.front().index;
  // A selection the search hides gives way to the list's first row; with
  // no row shown the detail pane shows no feature.
  const bool selection_shown = std::any_of(items.begin(), items.end(), [&](const ModFeatureListItem &item) {
    return item.index == m->mod_feature_selection;
  });
  if (!selection_shown && !items.empty()) m->mod_feature_selection = items.front().index;

  ImGui::BeginChild("##mod_feature_list", ImVec2(330, 0), true);
  // Each pass takes one run of rows with an equal group. Groups "", "Audio", "Audio", "Video" give
  // the runs 0 to 1, 1 to 3 and 3 to 4, with the end not included. This relies on the sort above.
  for (size_t start = 0; start < items.size();) {
    size_t end = start;
    while (end < items.size() && strcmp(items[end].feature.group, items[start].feature.group) == 0) end++;
    const char *group = items[start].feature.group;
    ImGui::PushID(group[0] ? group : "##general");
    // A search opens every header without touching the player's choice: the
    // forced header has an id of its own.
    std::string header = std::string(group[0] ? group : T("General")) + (searching ? "###search" : "###group");
    if (searching) ImGui::SetNextItemOpen(true, ImGuiCond_Always);
    if (ImGui::CollapsingHeader(header.c_str(), ImGuiTreeNodeFlags_DefaultOpen))
      for (size_t k = start; k < end; k++) DrawFeatureRow(m, th, items[k]);
    ImGui::PopID();
    start = end;
  }
  if (items.empty())
    ImGui::TextColored(Col(th->text_muted), "%s", T(listed ? "No matching features." : "No mod features installed."));
  ImGui::EndChild();

  ImGui::SameLine();
  ImGui::BeginChild("##mod_feature_detail", ImVec2(0, 0), true);
  // Drawn after the list, so a row clicked in this frame already fills the pane.
  DrawFeatureDetail(m, th, !items.empty());
  ImGui::EndChild();
}

void draw_mod_packages(LauncherModel *m, const LauncherTheme *th) {
  if (!m || !th || !m->mod_provider) return;
  // Comes before the page switch, so load problems show above whichever page is chosen.
  DrawLoadProblems(m, th);
  const bool features = mod_features_supported(m->mod_provider);
  if (features) {
    if (ImGui::RadioButton(T("Features"), m->mod_page_mode == 0)) m->mod_page_mode = 0;
    ImGui::SameLine();
    if (ImGui::RadioButton(T("Installed packages"), m->mod_page_mode == 1)) m->mod_page_mode = 1;
    ImGui::Spacing();
    if (m->mod_page_mode == 0) {
      draw_mod_features(m, th);
      return;
    }
  } else {
    // Without feature support there is no switch to draw, so the mode is set to the only page
    // available.
    m->mod_page_mode = 1;
  }
  DrawPackagesPage(m, th, features);
}

void draw_rom_patch(LauncherModel *m, const LauncherTheme *th) {
  if (m && th) DrawRomPatchCard(m, th);
}

void draw_mods_page(LauncherModel *m, const LauncherTheme *th) {
  if (!m || !th) return;
  // The offer is checked here and not in draw_rom_patch, so a caller using that function directly
  // always gets the card. The spacer below is added only when both parts are drawn.
  if (m->rom_patch_offered) draw_rom_patch(m, th);
  if (!m->mod_provider) return;
  if (m->rom_patch_offered) ImGui::Dummy(ImVec2(0, 8));
  draw_mod_packages(m, th);
}
