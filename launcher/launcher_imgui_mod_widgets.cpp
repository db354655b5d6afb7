/*
 * Draws a mod feature's options as ImGui widgets and hands each committed change to the model's
 * mod provider. The widget chosen by the option's type writes the new text into a value buffer and
 * returns true; only then is the provider called, a refusal noted on the status line and the BIOS
 * checked again. Text and integer fields keep unfinished input between frames in state shared by
 * the whole program and keyed by ImGui id. The rest splits an author line into plain and linked
 * runs, and asks for missing resource files through a chain in which each accepted answer opens
 * the next picker.
 */
#include "launcher/launcher_imgui_mod_widgets.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_imgui_picker.h"
#include "launcher/launcher_model.h"

namespace {

// The provider fills these fixed arrays, so each is terminated here before it is compared or
// printed as a string. At most the last byte is lost.
template <size_t N>
void Cut(char (&field)[N]) {
  field[N - 1] = 0;
}

// Label on the left, then the field 260 from the content edge, 230 wide.
void FieldLabel(const RecompLauncherCModOption *o) {
  ImGui::TextUnformatted(o->label);
  ImGui::SameLine(260);
  ImGui::SetNextItemWidth(230);
}

// The text field being edited and its buffer.
char s_text_edit[128];
// Zero means no field is being edited. One buffer is enough because ImGui has one active item at a
// time.
ImGuiID s_text_owner;

// Integer fields by id: the value shown and the option text it came from.
struct IntegerEdit {
  int64_t value = 0;
  std::string source;
  bool known = false;
};
// Entries stay after a field leaves the screen; the source text shows whether a kept value still
// belongs to the option.
std::unordered_map<ImGuiID, IntegerEdit> s_integer_edits;

// The whole text must be a decimal number: "12a", an empty text or a value beyond 64 bits fails
// and leaves out untouched.
bool ParseI64(const char *text, int64_t *out) {
  if (!text || !*text) return false;
  errno = 0;
  char *end = nullptr;
  const long long v = strtoll(text, &end, 10);
  if (errno == ERANGE || end == text || *end) return false;
  *out = v;
  return true;
}

int64_t ClampI64(int64_t v, int64_t lo, int64_t hi) {
  // An empty range, with hi below lo, gives lo.
  if (hi < lo) return lo;
  return v < lo ? lo : v > hi ? hi : v;
}

bool ChoiceOption(const RecompLauncherCModProvider *p, const RecompLauncherCModFeature *f,
                  const RecompLauncherCModOption *o, char *value, size_t size) {
  FieldLabel(o);
  std::vector<RecompLauncherCModChoice> choices;
  // Without a provider or its callback the list stays empty, and the combo shows the option's raw
  // value.
  for (int32_t i = 0; p && p->feature_choice_get && i < o->choice_count; i++) {
    RecompLauncherCModChoice c;
    memset(&c, 0, sizeof(c));
    if (!p->feature_choice_get(p->user_data, f->package_id, f->id, o->id, i, &c)) continue;
    Cut(c.value);
    Cut(c.label);
    choices.push_back(c);
  }
  // A value that matches no choice is shown as it is. The preview may point into choices, which
  // must not grow from here on.
  const char *preview = o->value;
  for (const RecompLauncherCModChoice &c : choices)
    if (strcmp(c.value, o->value) == 0) {
      preview = c.label[0] ? c.label : c.value;
      break;
    }
  bool changed = false;
  if (ImGui::BeginCombo("##choice", preview)) {
    for (size_t i = 0; i < choices.size(); i++) {
      const RecompLauncherCModChoice &c = choices[i];
      const bool current = strcmp(c.value, o->value) == 0;
      // Labels may repeat, so the index gives each row its own id.
      ImGui::PushID((int)i);
      if (ImGui::Selectable(c.label[0] ? c.label : c.value, current)) {
        snprintf(value, size, "%s", c.value);
        changed = true;
      }
      if (current) ImGui::SetItemDefaultFocus();
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  return changed;
}

bool BiosChecked(const LauncherModel *m) { return m->bios_used && (m->bios_verify_cb || m->bios_probe_cb); }

}  // namespace

void mod_note_error(LauncherModel *m) {
  if (!m) return;
  const RecompLauncherCModProvider *p = m->mod_provider;
  const char *text = p && p->error ? p->error(p->user_data) : nullptr;
  snprintf(m->mod_status, sizeof(m->mod_status), "%s", text && *text ? text : "The mod operation failed.");
}

void mod_refresh_bios(LauncherModel *m) {
  if (m && BiosChecked(m)) launcher_model_refresh_bios_status(m);
}

bool draw_mod_text_option(const RecompLauncherCModOption *o, char *value, size_t size) {
  FieldLabel(o);
  // Must be the id InputText gets below, so both are made from the same label in the same ID
  // scope.
  const ImGuiID id = ImGui::GetID("##text");
  // An idle field shows the option's value; the one being edited keeps the
  // player's text.
  char idle[sizeof(s_text_edit)];
  snprintf(idle, sizeof(idle), "%s", o->value);
  char *buf = s_text_owner == id ? s_text_edit : idle;
  ImGui::InputText("##text", buf, sizeof(s_text_edit));
  bool changed = false;
  // In the frame the field is entered, ImGui was given the idle copy. Its text is moved to the
  // lasting buffer, which the next frame passes in because the owner now matches.
  if (ImGui::IsItemActivated()) {
    // Copying the buffer onto itself would be an overlapping memcpy, which is undefined.
    if (buf != s_text_edit) memcpy(s_text_edit, buf, sizeof(s_text_edit));
    s_text_owner = id;
  }
  if (ImGui::IsItemDeactivatedAfterEdit()) {
    snprintf(value, size, "%s", buf);
    changed = true;
  }
  // Cleared only by the owner, since another field may already have taken over the buffer in this
  // frame.
  if (ImGui::IsItemDeactivated() && s_text_owner == id) s_text_owner = 0;
  return changed;
}

bool draw_mod_integer_option(const RecompLauncherCModOption *o, char *value, size_t size) {
  FieldLabel(o);
  int64_t parsed = o->min;
  if (!ParseI64(o->value, &parsed)) parsed = o->min;
  const ImGuiID id = ImGui::GetID("##integer");
  IntegerEdit &e = s_integer_edits[id];
  // The value is reloaded only when the option's text differs from the one it came from; reloading
  // every frame would wipe what the player is typing.
  if (!e.known || e.source != o->value) {
    e.value = ClampI64(parsed, o->min, o->max);
    e.source = o->value;
    e.known = true;
  }
  const int64_t step = o->step >= 2 ? o->step : 1;
  const int r = launcher_imgui_input_i64("##integer", &e.value, step, 230);
  // Other results leave the edit in e.value for the next frame without reporting a change.
  if (!(r & (kLauncherStepLeft | kLauncherStepButton))) return false;
  int64_t v = ClampI64(e.value, o->min, o->max);
  // Snaps down to the grid that starts at min: with min 5, max 30 and step 10, a typed 28 loses
  // (28 - 5) % 10 = 3 and becomes 25. The subtraction is unsigned because the distance from a very
  // low min can overflow a signed 64-bit value.
  if (o->max >= o->min) v -= (int64_t)(((uint64_t)v - (uint64_t)o->min) % (uint64_t)step);
  e.value = v;
  snprintf(value, size, "%lld", (long long)v);
  // Recording the new text keeps the field from reloading once the option reports it. If the
  // provider keeps the old text, that differs from the source and the old value comes back.
  e.source = value;
  return true;
}

void draw_mod_feature_option(LauncherModel *m, const RecompLauncherCModFeature *feature,
                             const RecompLauncherCModOption *option) {
  if (!m || !feature || !option) return;
  const RecompLauncherCModProvider *p = m->mod_provider;
  // Works on a copy, so terminating the fields leaves the caller's option as it was.
  RecompLauncherCModOption o = *option;
  Cut(o.id);
  Cut(o.label);
  Cut(o.description);
  Cut(o.value);
  // The widgets use fixed labels such as "##text", so the option's id is what keeps their ids
  // apart.
  ImGui::PushID(o.id);
  char value[128];
  snprintf(value, sizeof(value), "%s", o.value);
  bool changed = false;
  if (o.type == 3) {
    changed = draw_mod_text_option(&o, value, sizeof(value));
  } else if (o.type == 1) {
    changed = ChoiceOption(p, feature, &o, value, sizeof(value));
  } else if (o.type == 0) {
    bool on = strcmp(o.value, "true") == 0;
    if (ImGui::Checkbox(o.label, &on)) {
      snprintf(value, sizeof(value), "%s", on ? "true" : "false");
      changed = true;
    }
  } else {
    changed = draw_mod_integer_option(&o, value, sizeof(value));
  }
  // Asks about the last item drawn, so nothing may be drawn between the widget and this test.
  if (o.description[0] && ImGui::IsItemHovered()) {
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(420);
    ImGui::TextUnformatted(o.description);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
  }
  if (changed) {
    if (!p || !p->feature_set_option ||
        !p->feature_set_option(p->user_data, feature->package_id, feature->id, o.id, value))
      mod_note_error(m);
    mod_refresh_bios(m);
  }
  ImGui::PopID();
}

// Each turn takes the earliest link name at or after pos, then moves past it. With links "Blue"
// and "Red", the text "Red & Blue" gives "Red" (1), " & " (-1) and "Blue" (0). Joined together,
// the parts give the whole text again.
std::vector<ModAuthorPart> mod_author_parts(const char *author, const RecompLauncherCModAuthorLink *links,
                                            int32_t link_count) {
  std::vector<ModAuthorPart> parts;
  if (!author || !*author) return parts;
  const std::string text = author;
  const int32_t count = link_count < 0 ? 0 : link_count > 8 ? 8 : link_count;
  size_t pos = 0;
  while (count > 0 && links) {
    int best = -1;
    size_t best_at = std::string::npos, best_len = 0;
    for (int32_t i = 0; i < count; i++) {
      const std::string name(links[i].name, strnlen(links[i].name, sizeof(links[i].name)));
      // An empty name would be found at pos every time and the loop would not advance. A link
      // without a URL stays plain text.
      if (name.empty() || !links[i].url[0]) continue;
      const size_t at = text.find(name, pos);
      // The strict comparison lets the link listed first win when two names start at the same
      // place.
      if (at != std::string::npos && at < best_at) {
        best = i;
        best_at = at;
        best_len = name.size();
      }
    }
    if (best < 0) break;
    if (best_at > pos) parts.push_back({text.substr(pos, best_at - pos), -1});
    parts.push_back({text.substr(best_at, best_len), best});
    pos = best_at + best_len;
    if (pos >= text.size()) return parts;
  }
  if (pos < text.size()) parts.push_back({text.substr(pos), -1});
  return parts;
}

void draw_linkified_mod_author(const char *author, const RecompLauncherCModAuthorLink *links, int32_t link_count,
                               const LauncherTheme *th) {
  if (!author || !*author || !th) return;
  const ImVec4 muted = launcher_imgui_color(th->text_muted);
  ImGui::TextColored(muted, "%s", "by: ");
  for (const ModAuthorPart &part : mod_author_parts(author, links, link_count)) {
    // No gap is added, because the runs carry their own spaces.
    ImGui::SameLine(0, 0);
    if (part.link < 0) {
      ImGui::TextColored(muted, "%s", part.text.c_str());
      continue;
    }
    const RecompLauncherCModAuthorLink &l = links[part.link];
    const std::string url(l.url, strnlen(l.url, sizeof(l.url)));
    launcher_imgui_web_link(part.text.c_str(), url.c_str(), muted);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", url.c_str());
  }
}

void pick_mod_feature_resource(LauncherModel *m, const char *package_id, const char *feature_id,
                               const RecompLauncherCModResource *resource, ModResourceFollowUp follow_up) {
  const RecompLauncherCModProvider *p = m ? m->mod_provider : nullptr;
  if (!p || !p->feature_resource_set_path || !resource || !package_id || !feature_id) return;
  RecompLauncherCModResource r = *resource;
  Cut(r.id);
  Cut(r.label);
  Cut(r.file_patterns);
  Cut(r.file_description);
  Cut(r.format);
  // Copied into strings because the answer can arrive after the caller's buffers are gone. The
  // model and the provider are held by pointer and must outlive the picker.
  const std::string package = package_id, feature = feature_id, id = r.id, label = r.label;
  PickCallback done = [m, p, package, feature, id, label, follow_up](const char *path) {
    bool accepted = false;
    if (path) {
      if (p->feature_resource_set_path(p->user_data, package.c_str(), feature.c_str(), id.c_str(), path)) {
        snprintf(m->mod_status, sizeof(m->mod_status), "%s verified. Changes apply on PLAY.", label.c_str());
        accepted = true;
      } else {
        mod_note_error(m);
      }
    }
    // Runs after the status line is set, so the follow-up can replace that message. It is called
    // on cancel too.
    if (follow_up) follow_up(path, accepted);
  };
  if (strcmp(r.format, "directory") == 0 || strcmp(r.format, "folder") == 0) {
    ui_pick_folder(m, label.c_str(), std::move(done));
    return;
  }
  std::vector<std::string> patterns;
  std::string piece;
  // The terminator is treated like a comma, so the last pattern is kept: "*.bin,,*.iso" gives two
  // patterns, the empty piece being dropped. Spaces are not trimmed.
  for (const char *c = r.file_patterns;; c++) {
    if (*c == ',' || !*c) {
      if (!piece.empty()) patterns.push_back(piece);
      piece.clear();
      if (!*c) break;
    } else {
      piece += *c;
    }
  }
  // Built only once patterns is complete, because a growing vector moves its strings and would
  // leave these pointers dangling.
  std::vector<const char *> list;
  for (const std::string &s : patterns) list.push_back(s.c_str());
  ui_pick_file(m, label.c_str(), list.data(), (int)list.size(), r.file_description[0] ? r.file_description : nullptr,
               std::move(done));
}

void prompt_missing_mod_resources(LauncherModel *m, const char *package_id, const char *feature_id, int32_t first) {
  const RecompLauncherCModProvider *p = m ? m->mod_provider : nullptr;
  if (!p || !p->feature_resource_count || !p->feature_resource_get || !p->feature_resource_set_path || !package_id ||
      !feature_id)
    return;
  const int32_t count = p->feature_resource_count(p->user_data, package_id, feature_id);
  for (int32_t i = first < 0 ? 0 : first; i < count; i++) {
    RecompLauncherCModResource r;
    memset(&r, 0, sizeof(r));
    if (!p->feature_resource_get(p->user_data, package_id, feature_id, i, &r)) continue;
    Cut(r.path);
    Cut(r.label);
    // Optional resources and those that already have a path are passed over.
    if (!r.required || r.path[0]) continue;
    const std::string package = package_id, feature = feature_id, label = r.label;
    pick_mod_feature_resource(m, package_id, feature_id, &r, [m, package, feature, label, i](const char *path,
                                                                                               bool accepted) {
      // Going on from i + 1 asks for each resource at most once in a run. A refused file matches
      // neither branch, so the chain stops and the provider's error stays on the status line.
      if (accepted)
        prompt_missing_mod_resources(m, package.c_str(), feature.c_str(), i + 1);
      else if (!path)
        snprintf(m->mod_status, sizeof(m->mod_status), "%s not selected. Select it under Files before PLAY.",
                 label.c_str());
    });
    // Only one picker is opened per call; the callback asks for the rest.
    return;
  }
}
