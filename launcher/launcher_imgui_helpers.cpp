// Drawing helpers the launcher cards share.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/text_wrap.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_compat.h"

// Measures, shortens and draws text in the current ImGui font, so the functions here must be
// called inside a frame with a window open. Both wrapping and height measurement go through
// text_wrap with s_text_width, so wrapped_text_height predicts what wrapped_text will draw. Text
// is handled as UTF-8 and cut only between characters.
static const char kEllipsis[] = "\xE2\x80\xA6";

// Keeps the longest tail that fits behind the ellipsis, trying one character less each time. At 10
// pixels per glyph and a width of 60, "/games/a.sfc" becomes "…a.sfc". If no tail fits, the
// ellipsis alone is written, even when it is wider than the limit.
void elide_left(const char *text, float width, char *out, size_t size) {
  if (!out || size == 0) return;
  if (!text) text = "";
  if (ImGui::CalcTextSize(text).x <= width) {
    snprintf(out, size, "%s", text);
    return;
  }
  // Drop whole UTF-8 characters from the start: never a continuation byte.
  // The candidate is measured whole, however long the text.
  std::string candidate;
  for (const char *rest = text + 1; *rest; rest++) {
    if (((unsigned char)*rest & 0xC0) == 0x80) continue;
    candidate.assign(kEllipsis).append(rest);
    if (ImGui::CalcTextSize(candidate.c_str()).x <= width) {
      snprintf(out, size, "%s", candidate.c_str());
      return;
    }
  }
  snprintf(out, size, "%s", kEllipsis);
}

// Places each character by itself with 2.2 pixels of extra space, because AddText has no letter
// spacing. The closing Dummy gives the hand-drawn bar and text a size in the layout.
void eyebrow_tracked(const char *text) {
  if (!text) text = "";
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float lh = ImGui::GetTextLineHeight();
  ImDrawList *dl = ImGui::GetWindowDrawList();
  // Without a current theme a fixed accent colour is used, so the heading can still be drawn.
  const LauncherThemeColor accent = g_th ? g_th->accent : LauncherThemeColor{0.604f, 0.361f, 1, 1};
  const ImU32 colour = launcher_imgui_u32(accent);
  dl->AddRectFilled(ImVec2(at.x, at.y + lh * 0.12f), ImVec2(at.x + 3, at.y + lh * 0.90f), colour, 1.5f);
  float x = at.x + 3 + 10;
  ImFont *font = ImGui::GetFont();
  const float px = ImGui::GetFontSize();
  for (const char *c = text; *c;) {
    const char *next = c + 1;
    while (*next && ((unsigned char)*next & 0xC0) == 0x80) next++;
    dl->AddText(font, px, ImVec2(x, at.y), colour, c, next);
    x += font->CalcTextSizeA(px, 1e9f, 0.0f, c, next).x + 2.2f;
    c = next;
  }
  ImGui::Dummy(ImVec2(x - at.x, lh));
  ImGui::Spacing();
}

static float s_text_width(const char *begin, const char *end, void *) { return ImGui::CalcTextSize(begin, end).x; }

// The text with a line feed at each of its breaks at width.
static std::string s_broken(const char *text, float width) {
  std::string out;
  // A width of 0 or less means the space left in the window; wrapped_text_height applies the same
  // rule.
  if (width <= 0) width = ImGui::GetContentRegionAvail().x;
  const std::vector<TextWrapLine> lines = text_wrap(text, width, s_text_width, nullptr);
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out += '\n';
    out.append(text + lines[i].begin, text + lines[i].end);
  }
  return out;
}

void wrapped_text(const char *text, float width) {
  if (!text || !*text) return;
  const std::string broken = s_broken(text, width);
  // Broken already: ImGui must not break it again (after a '.' in a host).
  ImGui::PushTextWrapPos(-1.0f);
  ImGui::TextUnformatted(broken.c_str(), broken.c_str() + broken.size());
  ImGui::PopTextWrapPos();
}

void wrapped_text(const LauncherThemeColor &colour, const char *text, float width) {
  ImGui::PushStyleColor(ImGuiCol_Text, launcher_imgui_color(colour));
  wrapped_text(text, width);
  ImGui::PopStyleColor();
}

// Counts lines only: gaps around the text are for the caller to add. Null or empty text takes no
// height, just as wrapped_text draws nothing for it.
float wrapped_text_height(const char *text, float width) {
  if (!text || !*text) return 0;
  if (width <= 0) width = ImGui::GetContentRegionAvail().x;
  return (float)text_wrap(text, width, s_text_width, nullptr).size() * ImGui::GetTextLineHeight();
}
