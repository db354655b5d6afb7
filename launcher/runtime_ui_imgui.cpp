/*
 * Draws the runtime menu and its toast with Dear ImGui and turns clicks, hovering and typing into
 * changes of the menu object. Each call computes a Frame of theme and sizes for the current
 * display, opens the window and fills it with two panes, or with one page at a time if it is
 * narrow. Rows read their values from the menu and write selection, folder and edits straight
 * back, so a change can already show further down in the same frame. The calls belong between Dear
 * ImGui's NewFrame and Render.
 */
#include "launcher/runtime_ui_imgui.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_theme.h"
#include "launcher/recomp_runtime_ui.h"

namespace {

float Min(float a, float b) { return a < b ? a : b; }
float Max(float a, float b) { return a > b ? a : b; }
float Clamp(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }
bool Empty(const char *s) { return !s || !*s; }

// One frame's menu, theme (scaled in the touch layout) and layout sizes.
struct Frame {
  RecompRuntimeUi *m;
  LauncherTheme th;
  bool touch;
  ImGuiWindowFlags nav;  // no Dear ImGui navigation unless a text is edited
  float side_w, side_gap;  // the "-" and "+" buttons
};

Frame MakeFrame(RecompRuntimeUi *m, float display_w, float display_h) {
  Frame f{m, launcher_theme_by_name(m->config.theme_name), (m->config.layout_flags & kRecompRuntimeUiTouchLayout) != 0,
          m->editing ? ImGuiWindowFlags_None : ImGuiWindowFlags_NoNav, 38, 6};
  if (f.touch && f.th.row_height > 0) {
    // Touch rows get a height of 92 to 124 pixels, and the other theme sizes grow by the same
    // factor. With a short side of 1200 the target is 102, so a theme row of 34 gives k = 3. Only
    // the Frame's copy of the theme is scaled.
    const float k = Clamp(0.085f * Min(display_w, display_h), 92, 124) / f.th.row_height;
    for (float *v : {&f.th.spacing_y, &f.th.spacing_x, &f.th.window_padding, &f.th.frame_rounding,
                     &f.th.window_rounding, &f.th.row_height})
      *v *= k;
  }
  if (f.touch) {
    // Uses the row height after scaling, so this has to follow the block above.
    f.side_w = Max(76, 0.9f * f.th.row_height);
    f.side_gap = 12;
  }
  return f;
}

// Kinds above kRecompRuntimeUiText count as numbers too, so a new kind placed there gets the "-"
// and "+" buttons unless it is handled here.
bool IsNumber(const RecompRuntimeUiItem *item) {
  return item->kind == kRecompRuntimeUiNumber || item->kind > kRecompRuntimeUiText;
}

// Texts and actions are settled first because they need no integer value. Of the rest, a choice
// without labels falls through to the plain number.
void ValueText(const RecompRuntimeUi *m, const RecompRuntimeUiItem *item, char *out, size_t size) {
  if (item->kind == kRecompRuntimeUiText) {
    recomp_runtime_ui_current_text(m, item, out, size);
    if (!out[0]) snprintf(out, size, "(not set)");
    return;
  }
  if (item->kind == kRecompRuntimeUiAction) {
    snprintf(out, size, "OPEN");
    return;
  }
  int32_t v = 0;
  if (!recomp_runtime_ui_current_value(m, item, &v)) {
    snprintf(out, size, "Unavailable");
  } else if (item->kind == kRecompRuntimeUiChoice && item->choice_labels) {
    const char *label = recomp_runtime_ui_choice_label(item, v);
    snprintf(out, size, "%s", label ? label : "Unavailable");
  } else if (item->kind == kRecompRuntimeUiToggle) {
    snprintf(out, size, "%s", v ? "On" : "Off");
  } else if (item->id && strcmp(item->id, "input.gyro_sensitivity") == 0) {
    // The value is kept in hundredths: 150 shows as 1.50x.
    snprintf(out, size, "%.2fx", v / 100.0);
  } else {
    snprintf(out, size, "%d", v);
  }
}

// Selecting a row by pointer also puts the view inside the section.
void Select(RecompRuntimeUi *m, uint64_t row) {
  m->selected = row;
  m->in_section = 1;
}

void SectionList(Frame &f, bool two_pane) {
  RecompRuntimeUi *m = f.m;
  for (uint64_t i = 0; i < m->section_count; i++) {
    // Dear ImGui derives a widget's identity from its label; the index keeps two sections with the
    // same name apart.
    ImGui::PushID((int)i);
    const bool clicked = ImGui::Selectable(m->sections[i], i == m->section, 0, ImVec2(0, f.th.row_height));
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    if (two_pane) {
      // The items pane follows the pointer; the view stays where it was.
      if ((clicked || hovered) && i != m->section) {
        // Entering a section may also move the view into it, so the flag is put back afterwards.
        // The test above lets this run only on a change of section, so a resting pointer does not
        // enter the same one again every frame.
        const int32_t in_section = m->in_section;
        recomp_runtime_ui_enter_section(m, i);
        m->in_section = in_section;
      }
    } else if (clicked) {
      recomp_runtime_ui_enter_section(m, i);
    } else if (hovered && i != m->section) {
      // On a narrow window hovering only moves the highlight; the section opens on a click.
      m->section = i;
    }
  }
}

// Lays the input over the right end of the row. Typing goes into the menu's edit buffer, and the
// setting itself changes only through the commit on Enter.
void EditField(Frame &f, const RecompRuntimeUiItem *item, ImVec2 lo, ImVec2 hi) {
  RecompRuntimeUi *m = f.m;
  const float row_h = hi.y - lo.y;
  const float w = f.touch ? Clamp(0.42f * (hi.x - lo.x), 240, 520) : 200;
  const float h = f.touch ? Max(0.72f * row_h, ImGui::GetFrameHeight()) : ImGui::GetFrameHeight();
  ImGui::SetCursorScreenPos(ImVec2(hi.x - f.th.spacing_x - w, lo.y + (row_h - h) * 0.5f));
  // The height of an input is the font size plus twice this padding, so the padding is worked out
  // from the wanted height: h = 60 with a 20-pixel font gives 20.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding,
                      ImVec2(ImGui::GetStyle().FramePadding.x, Max(0, (h - ImGui::GetFontSize()) * 0.5f)));
  ImGui::SetNextItemWidth(w);
  // Has to be read before the input is drawn. If nothing is active the field takes the focus; if
  // something is and it turns out not to be this field, another widget has taken over and editing
  // ends below.
  const bool other_active = ImGui::IsAnyItemActive();
  // Applies to the next widget, so nothing may be drawn between this and the input.
  if (!other_active) ImGui::SetKeyboardFocusHere();
  const bool entered = ImGui::InputText("##edit", m->edit, sizeof(m->edit),
                                        ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
  ImGui::PopStyleVar();
  // Tested first because Enter also deactivates the field; the other way round the text would be
  // discarded instead of committed.
  if (entered) {
    recomp_runtime_ui_commit_text(m, item, m->edit);
    m->editing = 0;
  } else if (ImGui::IsItemDeactivated() || (other_active && !ImGui::IsItemActive())) {
    // Escape, a click elsewhere or another item taking over: nothing stored.
    m->editing = 0;
  }
}

void SideButtons(Frame &f, uint64_t row, ImVec2 lo, ImVec2 hi) {
  RecompRuntimeUi *m = f.m;
  const float row_h = hi.y - lo.y;
  const float h = f.touch ? Max(0.72f * row_h, ImGui::GetFrameHeight()) : ImGui::GetFrameHeight();
  // Counts back from the right edge: a margin, two buttons and their gap, which is 82 pixels plus
  // the margin outside the touch layout. ItemRow keeps the same width free beside the value, so
  // the two must change together.
  ImGui::SetCursorScreenPos(ImVec2(hi.x - f.th.spacing_y - 2 * f.side_w - f.side_gap, lo.y + (row_h - h) * 0.5f));
  if (ImGui::Button("-", ImVec2(f.side_w, h))) {
    // The adjustment acts on the menu's current row, so the row of this button has to be selected
    // first.
    Select(m, row);
    recomp_runtime_ui_adjust_current(m, -1, 1, 0);
  }
  ImGui::SameLine(0, f.side_gap);
  if (ImGui::Button("+", ImVec2(f.side_w, h))) {
    Select(m, row);
    recomp_runtime_ui_adjust_current(m, 1, 1, 0);
  }
}

// One selectable covers the whole row and takes its clicks. Label, value and help are painted over
// it through the draw list, which adds no widgets, and the input or buttons are laid on top last.
void ItemRow(Frame &f, const RecompRuntimeUiItem *item, uint64_t row) {
  RecompRuntimeUi *m = f.m;
  const LauncherTheme &th = f.th;
  const bool enabled = recomp_runtime_ui_item_enabled(m, item) != 0;
  const bool number = IsNumber(item), text = item->kind == kRecompRuntimeUiText;
  const float row_h = th.row_height + (Empty(item->help) ? 0 : th.spacing_y);
  const bool selected = m->in_section && m->selected == row;

  // A disabled row reports neither click nor hover, so the pointer cannot select it.
  if (!enabled) ImGui::BeginDisabled();
  // Rows with controls allow overlap; otherwise the selectable would keep the pointer from the
  // buttons and the input above it.
  const bool clicked = ImGui::Selectable("##setting", selected,
                                         number || text ? ImGuiSelectableFlags_AllowItemOverlap : 0,
                                         ImVec2(0, row_h));
  const bool hovered = ImGui::IsItemHovered();
  if (!enabled) ImGui::EndDisabled();
  const ImVec2 lo = ImGui::GetItemRectMin(), hi = ImGui::GetItemRectMax();
  // The controls move the cursor, so the start of the next row is saved here and restored at the
  // end.
  const ImVec2 next = ImGui::GetCursorScreenPos();
  if (clicked) {
    Select(m, row);
    // Toggles, cycles, runs or starts editing; numbers change only by - and +.
    if (!number) recomp_runtime_ui_adjust_current(m, 1, 1, 0);
  } else if (hovered) {
    Select(m, row);
  }
  // Worked out again because the click or hover just handled may have selected this row; the value
  // from before the selectable would lag one frame.
  const bool now_selected = m->in_section && m->selected == row;
  const bool editing = text && m->editing && now_selected;

  ImDrawList *dl = ImGui::GetWindowDrawList();
  const float line = ImGui::GetTextLineHeight();
  const char *label = item->label ? item->label : "";
  dl->AddText(ImVec2(lo.x + th.spacing_x, lo.y + th.spacing_y),
              enabled ? launcher_imgui_u32(th.text) : launcher_imgui_u32(th.text_muted, 0.65f), label);
  if (!editing) {
    char value[kRecompRuntimeUiEditSize];
    ValueText(m, item, value, sizeof(value));
    float right = hi.x - th.spacing_x;
    // The room for the buttons is left free even on a disabled row that shows none, so the values
    // of number rows stay in one column.
    if (number) right -= 2 * f.side_w + f.side_gap + th.spacing_y;
    dl->AddText(ImVec2(right - ImGui::CalcTextSize(value).x, lo.y + th.spacing_y),
                launcher_imgui_u32(now_selected && enabled ? th.accent : th.text_muted), value);
  }
  if (!Empty(item->help))
    dl->AddText(ImVec2(lo.x + th.spacing_x, lo.y + th.spacing_y + line + 2), launcher_imgui_u32(th.text_muted),
                item->help);
  if (editing) EditField(f, item, lo, hi);
  if (number && enabled) SideButtons(f, row, lo, hi);
  ImGui::SetCursorScreenPos(next);
}

void ItemRows(Frame &f) {
  RecompRuntimeUi *m = f.m;
  // Count and row numbers belong to the page as it was when the loop began, which is why entering
  // a folder ends it at once.
  const uint64_t rows = recomp_runtime_ui_page_entry_count(m);
  for (uint64_t r = 0; r < rows; r++) {
    char name[kRecompRuntimeUiPathSize];
    const RecompRuntimeUiItem *item = recomp_runtime_ui_page_entry(m, r, name, sizeof(name));
    ImGui::PushID((int)r);
    if (item) {
      ItemRow(f, item, r);
      // Each path has to undo the PushID above before it leaves the loop body.
      ImGui::PopID();
      continue;
    }
    char label[kRecompRuntimeUiPathSize + 8];
    snprintf(label, sizeof(label), "%s  >", name);
    const bool clicked =
        ImGui::Selectable(label, m->in_section && m->selected == r, 0, ImVec2(0, f.th.row_height));
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    if (clicked) {
      Select(m, r);
      if (recomp_runtime_ui_enter_folder(m, r)) return;  // another page from the next frame
    } else if (hovered) {
      Select(m, r);
    }
  }
}

void PageTitle(const Frame &f) {
  char title[kRecompRuntimeUiPathSize + 64];
  recomp_runtime_ui_page_title(f.m, title, sizeof(title));
  ImGui::TextColored(launcher_imgui_color(f.th.accent), "%s", title);
}

// The status follows the footer text and counts down by elapsed time.
void Status(Frame &f) {
  RecompRuntimeUi *m = f.m;
  // At zero there is no status to show, so nothing is placed beside the footer.
  if (m->status_frames == 0) return;
  ImGui::SameLine();
  ImGui::TextColored(launcher_imgui_color(f.th.accent), "%s", m->status);
  const float dt = ImGui::GetIO().DeltaTime;
  if (dt == 0) return;
  // One status frame lasts a sixtieth of a second whatever the display rate, and the rest is
  // carried over. At 144 Hz each call adds about 0.42, so the third reaches 1.25, takes one frame
  // off and keeps 0.25. The comparison below keeps the unsigned count from going under zero.
  const float t = dt * 60.0f + m->status_fraction;
  if (t < (float)m->status_frames) {
    const float whole = std::floor(t);
    m->status_frames -= (uint32_t)whole;
    m->status_fraction = t - whole;
  } else {
    m->status_frames = 0;
    m->status_fraction = 0;
  }
}

// Fills the window from top to bottom: title, separator, panes, footer. The footer's height is set
// aside before the panes are drawn, since they take all the height that is left.
void Body(Frame &f, float window_w) {
  RecompRuntimeUi *m = f.m;
  const LauncherTheme &th = f.th;
  const ImGuiIO &io = ImGui::GetIO();
  if (f.touch) {
    const ImFont *font = ImGui::GetFont();
    // The font's size before the window scale. Touch text aims at 34 to 48 pixels: a short side of
    // 1000 asks for 36, so a base of 18 is scaled by 2. This comes before any text, so later
    // measurements include it.
    const float base = font->FontSize * font->Scale * io.FontGlobalScale;
    if (base > 0) ImGui::SetWindowFontScale(Clamp(Clamp(0.036f * Min(io.DisplaySize.x, io.DisplaySize.y), 34, 48) / base, 1, 4));
  }
  const ImVec4 accent = launcher_imgui_color(th.accent);

  ImGui::TextColored(accent, "%s", m->config.title ? m->config.title : "Settings");
  if (!Empty(m->config.subtitle)) {
    ImGui::SameLine();
    ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - ImGui::CalcTextSize(m->config.subtitle).x);
    ImGui::TextDisabled("%s", m->config.subtitle);
  }
  ImGui::Separator();

  const float button_h = Max(0.82f * th.row_height, ImGui::GetFrameHeight());
  const float avail = ImGui::GetContentRegionAvail().y;
  // At least 1, because Dear ImGui reads a child height of zero or less as relative to the
  // remaining space and the footer would be pushed out.
  const float content_h =
      Max(1, f.touch ? avail - (2 * th.spacing_y + button_h)
                     : avail - (ImGui::GetTextLineHeightWithSpacing() + th.window_padding + 2));
  // Outside the touch layout two panes need a window of 640, which the margins of DrawMenu allow
  // from a display width of 688.
  if (window_w >= (f.touch ? 900 : 640)) {
    const float sections_w = f.touch ? Clamp(0.2f * window_w, 280, 520) : 190;
    ImGui::BeginChild("##sections", ImVec2(sections_w, content_h), false, f.nav);
    SectionList(f, true);
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginChild("##items", ImVec2(0, content_h), false, f.nav);
    // The button is drawn only inside a folder; the section list beside it makes a way out of the
    // section needless here.
    if (m->path[0] && ImGui::SmallButton("< Back")) recomp_runtime_ui_leave_folder(m);
    PageTitle(f);
    ImGui::Separator();
    ItemRows(f);
    ImGui::EndChild();
  } else {
    ImGui::BeginChild("##content", ImVec2(0, content_h), false, f.nav);
    if (m->in_section) {
      // Goes up one folder if it can; only when there is none to leave does it return to the
      // section list.
      if (ImGui::SmallButton("< Back") && !recomp_runtime_ui_leave_folder(m)) recomp_runtime_ui_leave_section(m);
      ImGui::SameLine();
      PageTitle(f);
      ImGui::Separator();
      ItemRows(f);
    } else {
      SectionList(f, false);
    }
    ImGui::EndChild();
  }

  ImGui::Separator();
  if (f.touch)
    ImGui::TextDisabled("Tap a section or setting");
  else
    ImGui::TextDisabled("%s  Select    %s  Back    D-pad / Arrows  Navigate",
                        m->config.confirm_name ? m->config.confirm_name : "Select",
                        m->config.back_name ? m->config.back_name : "Back");
  Status(f);
  float resume_w = ImGui::CalcTextSize("Resume").x + 2 * th.window_padding;
  if (f.touch) resume_w = Max(resume_w, 320);
  ImGui::SameLine();
  ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - resume_w);
  // A height of 0 lets Dear ImGui choose its default. Closing changes only the menu, so the window
  // is still completed in this frame.
  if (ImGui::Button("Resume", ImVec2(resume_w, f.touch ? button_h : 0))) recomp_runtime_ui_close(m);
}

void DrawMenu(Frame &f, float display_w, float display_h) {
  RecompRuntimeUi *m = f.m;
  const LauncherTheme &th = f.th;
  // Dear ImGui wants an alpha of 0 to 255, so a dim of 0.5882353 gives 150. The background list is
  // painted behind the windows, so only the game is darkened.
  const int dim = (int)std::lround(Clamp(m->dim, 0, 1) * 255.0f);
  ImGui::GetBackgroundDrawList()->AddRectFilled(ImVec2(0, 0), ImVec2(display_w, display_h), IM_COL32(0, 0, 0, dim));

  float margin = 24, largest_w = 780, largest_h = 680;
  if (f.touch) {
    margin = Max(20, 0.025f * Min(display_w, display_h));
    largest_w = display_w;
    largest_h = display_h;
  }
  // Outside the touch layout a 1280 by 720 display gives 780 by 672, placed at 250, 24. The outer
  // limit of 0 covers displays smaller than the margins.
  const float w = Max(0, Min(display_w - 2 * margin, largest_w)), h = Max(0, Min(display_h - 2 * margin, largest_h));
  ImGui::SetNextWindowPos(ImVec2((display_w - w) * 0.5f, (display_h - h) * 0.5f), ImGuiCond_Always);
  ImGui::SetNextWindowSize(ImVec2(w, h), ImGuiCond_Always);

  // Has to match the number of style variables pushed, 5 or 7 with the touch pair, because the pop
  // at the end relies on it.
  int vars = 5;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, th.window_rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, th.frame_rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, th.frame_rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(th.window_padding, th.window_padding));
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(th.spacing_y, th.spacing_y));
  if (f.touch) {
    const float grab = Max(30, 1.5f * th.window_padding);
    ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, grab);
    ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, grab);
    vars += 2;
  }
  // Fades only the window and pane backgrounds; text, borders and buttons stay at full strength.
  const float opacity = m->opacity;
  const struct {
    ImGuiCol slot;
    ImVec4 colour;
  } colours[] = {
      {ImGuiCol_WindowBg, launcher_imgui_color(th.bg, opacity * 0.98f)},
      {ImGuiCol_ChildBg, launcher_imgui_color(th.panel, opacity * 0.96f)},
      {ImGuiCol_Border, launcher_imgui_color(th.border)},
      {ImGuiCol_Text, launcher_imgui_color(th.text)},
      {ImGuiCol_TextDisabled, launcher_imgui_color(th.text_muted)},
      {ImGuiCol_Header, launcher_imgui_color(th.selected)},
      {ImGuiCol_HeaderHovered, launcher_imgui_color(th.hover)},
      {ImGuiCol_HeaderActive, launcher_imgui_color(th.primary_active)},
      {ImGuiCol_Button, launcher_imgui_color(th.button)},
      {ImGuiCol_ButtonHovered, launcher_imgui_color(th.selected)},
      {ImGuiCol_ButtonActive, launcher_imgui_color(th.primary_active)},
  };
  for (const auto &c : colours) ImGui::PushStyleColor(c.slot, c.colour);

  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                                 ImGuiWindowFlags_NoSavedSettings | f.nav;
  // End must follow even when Begin returns false, so only the body depends on the result.
  if (ImGui::Begin("##recomp-runtime-ui", nullptr, flags)) Body(f, w);
  ImGui::End();
  ImGui::PopStyleColor((int)(sizeof(colours) / sizeof(colours[0])));
  ImGui::PopStyleVar(vars);
}

void DrawToast(const Frame &f, float display_w) {
  const RecompRuntimeUi *m = f.m;
  const LauncherTheme &th = f.th;
  // The pivot of 0.5, 0 puts the middle of the top edge at this point, so the toast stays centred
  // whatever width its text gives it.
  ImGui::SetNextWindowPos(ImVec2(display_w * 0.5f, th.window_padding), ImGuiCond_Always, ImVec2(0.5f, 0));
  // Overrides the alpha of the window colour, so the panel colour pushed below needs none of its
  // own.
  ImGui::SetNextWindowBgAlpha(m->opacity * 0.92f);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, th.window_rounding);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(th.window_padding, th.spacing_x));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
  ImGui::PushStyleColor(ImGuiCol_Border, launcher_imgui_color(th.accent, 0.85f));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, launcher_imgui_color(th.panel));
  ImGui::PushStyleColor(ImGuiCol_Text, launcher_imgui_color(th.text));
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_AlwaysAutoResize |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoFocusOnAppearing |
                                 ImGuiWindowFlags_NoInputs;
  if (ImGui::Begin("##recomp-runtime-ui-toast", nullptr, flags)) {
    // Printed through "%s" so that a percent sign in the title is not taken for a format;
    // TextUnformatted does the same for the body.
    if (m->toast_title[0]) ImGui::TextColored(launcher_imgui_color(th.accent), "%s", m->toast_title);
    if (m->toast_title[0] && m->toast_body[0]) ImGui::Separator();
    if (m->toast_body[0]) ImGui::TextUnformatted(m->toast_body);
  }
  ImGui::End();
  ImGui::PopStyleColor(3);
  ImGui::PopStyleVar(3);
}

}  // namespace

// Draws nothing without a menu, a Dear ImGui context or a display area. The toast does not depend
// on the menu being open.
void recomp_runtime_ui_render_imgui(RecompRuntimeUi *menu) {
  if (!menu || !ImGui::GetCurrentContext()) return;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // Written as a negated test so that NaN sizes are turned away as well as zero and negative ones.
  if (!(display.x > 0 && display.y > 0)) return;
  Frame f = MakeFrame(menu, display.x, display.y);
  if (menu->open) DrawMenu(f, display.x, display.y);
  // Checked after the menu has handled its clicks, so a toast raised by one of them can appear in
  // the same frame.
  if (recomp_runtime_ui_toast_visible(menu)) DrawToast(f, display.x);
}
