/*
 * Wraps the Dear ImGui calls that depend on its SDL2 and OpenGL 3 back ends or its internals, and
 * adds a few small widgets. The context comes first, then the back ends; each frame then goes from
 * events through new_frame to render. Callers pass renderer_running so that the OpenGL half is
 * skipped when there is no renderer, while the SDL half still runs. Fonts are rasterised at a
 * display scale that the global font scale divides out again.
 */
#include "launcher/launcher_imgui_compat.h"

#include <SDL2/SDL.h>

#include <imgui_internal.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

#include "host/atomic_file.h"

int launcher_imgui_create_context(void) {
  IMGUI_CHECKVERSION();
  return ImGui::CreateContext() != nullptr;
}

int launcher_imgui_init_backends(SDL_Window *window, void *gl_context, const char *glsl_version) {
  ImGui_ImplSDL2_InitForOpenGL(window, gl_context);
  return ImGui_ImplOpenGL3_Init(glsl_version) ? 1 : 0;
}

void launcher_imgui_shutdown_backends(int renderer_running) {
  // The renderer goes before the platform back end, the reverse of their start.
  if (renderer_running) ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
}

void launcher_imgui_process_event(const SDL_Event *event) { ImGui_ImplSDL2_ProcessEvent(event); }

// Both back ends must have begun the frame before ImGui::NewFrame is called.
void launcher_imgui_new_frame(int renderer_running) {
  if (renderer_running) ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
}

void launcher_imgui_render(int renderer_running) {
  // GetDrawData is valid only after ImGui::Render has closed the frame.
  if (renderer_running) ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

// Needed after the atlas changes, because the texture on the GPU still holds the old glyphs; the
// OpenGL context must be current.
void launcher_imgui_refresh_font_texture(int renderer_running) {
  if (!renderer_running) return;
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
}

void launcher_imgui_show_nav_cursor(void) { ImGui::GetCurrentContext()->NavDisableHighlight = false; }

// Zero, negative and NaN scales all fail the comparison and become 1, which also keeps the
// division in set_font_scale finite.
static float s_scale_or_one(float scale) { return scale > 0 ? scale : 1.0f; }

ImFont *launcher_imgui_add_font(const char *path, float size, float scale, const ImWchar *ranges, bool merge,
                                bool pixel_snap) {
  if (!path) return nullptr;
  // Dear ImGui asserts on a font file it cannot open, so a trial open turns a missing file into a
  // null result.
  if (FILE *f = atomic_file_fopen_read(path, nullptr))
    fclose(f);
  else
    return nullptr;
  ImFontConfig cfg;
  cfg.OversampleH = cfg.OversampleV = 2;
  // Merging adds the glyphs to the font added before this one, so a base font must already be in
  // the atlas.
  cfg.MergeMode = merge;
  cfg.PixelSnapH = pixel_snap;
  return ImGui::GetIO().Fonts->AddFontFromFileTTF(path, size * s_scale_or_one(scale), &cfg, ranges);
}

ImFont *launcher_imgui_add_default_font(float size, float scale) {
  ImFontConfig cfg;
  cfg.SizePixels = size * s_scale_or_one(scale);
  return ImGui::GetIO().Fonts->AddFontDefault(&cfg);
}

// Undoes the enlargement from the font loaders: size 16 at scale 1.5 is rasterised at 24 pixels,
// and 24 / 1.5 lays out as 16 again.
void launcher_imgui_set_font_scale(float scale) { ImGui::GetIO().FontGlobalScale = 1.0f / s_scale_or_one(scale); }

bool launcher_imgui_link(const char *label, const char *url) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
  ImGui::TextUnformatted(label);
  ImGui::PopStyleColor();
  // The click and hover tests refer to the last item, so they must follow the text directly. The
  // result reports the click even when url is empty and nothing is opened.
  const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (clicked && url && *url) SDL_OpenURL(url);
  return clicked;
}

bool launcher_url_is_web(const char *url) {
  if (!url) return false;
  return SDL_strncasecmp(url, "http://", 7) == 0 || SDL_strncasecmp(url, "https://", 8) == 0;
}

bool launcher_imgui_web_link(const char *label, const char *url, const ImVec4 &plain) {
  if (launcher_url_is_web(url)) return launcher_imgui_link(label, url);
  ImGui::TextColored(plain, "%s", label ? label : "");
  return false;
}

static int64_t s_add_saturated(int64_t v, int64_t d) {
  int64_t out;
  // Overflow can only happen in the direction of d, so its sign picks the limit: INT64_MAX plus 1
  // stays INT64_MAX.
  if (__builtin_add_overflow(v, d, &out)) return d > 0 ? INT64_MAX : INT64_MIN;
  return out;
}

int launcher_imgui_input_i64(const char *id, int64_t *value, int64_t step, float width) {
  int result = 0;
  const ImGuiStyle &style = ImGui::GetStyle();
  const float side = ImGui::GetFrameHeight();
  ImGui::PushID(id);
  ImGui::BeginGroup();
  char buf[32];
  snprintf(buf, sizeof(buf), "%lld", (long long)*value);
  // The two square buttons and their gaps come out of the total: width 200, side 20 and spacing 4
  // leave 152. The floor of 1 matters because Dear ImGui gives zero and negative widths other
  // meanings.
  const float field = width - 2 * (side + style.ItemInnerSpacing.x);
  ImGui::SetNextItemWidth(field > 1 ? field : 1);
  if (ImGui::InputText("##value", buf, sizeof(buf),
                       ImGuiInputTextFlags_CharsDecimal | ImGuiInputTextFlags_AutoSelectAll)) {
    // strtoll sets errno on overflow but never clears it, so an old ERANGE would reject a good
    // number.
    errno = 0;
    char *end = nullptr;
    const long long v = strtoll(buf, &end, 10);
    // Empty text, a lone "-", "1.5" and numbers beyond 64 bits leave the value as it was.
    if (end != buf && !*end && errno != ERANGE) {
      *value = v;
      result |= kLauncherStepTyped;
    }
  }
  // Asks about the last item, so it has to stay ahead of the buttons.
  if (ImGui::IsItemDeactivatedAfterEdit()) result |= kLauncherStepLeft;
  ImGui::SameLine(0, style.ItemInnerSpacing.x);
  if (ImGui::Button("-", ImVec2(side, side))) {
    *value = s_add_saturated(*value, -step);
    result |= kLauncherStepButton;
  }
  ImGui::SameLine(0, style.ItemInnerSpacing.x);
  if (ImGui::Button("+", ImVec2(side, side))) {
    *value = s_add_saturated(*value, step);
    result |= kLauncherStepButton;
  }
  ImGui::EndGroup();
  ImGui::PopID();
  return result;
}

// Keys of the open fit children, innermost last.
static ImVector<ImGuiID> s_fit_keys;

bool launcher_imgui_begin_fit_child(const char *id, float width, bool border) {
  const ImGuiID key = ImGui::GetID(id);
  // The height stored by an earlier pass is used, so a new child starts one pixel high and grows
  // once measured. Zero would make BeginChild take the remaining space instead.
  const float height = ImGui::GetStateStorage()->GetFloat(key, 0.0f);
  s_fit_keys.push_back(key);
  return ImGui::BeginChild(id, ImVec2(width, height > 0 ? height : 1.0f), border,
                           ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
}

void launcher_imgui_end_fit_child(void) {
  // Measured before EndChild, while the child is still the current window; afterwards the parent
  // is current again, whose storage begin_fit_child reads. Content of 120 with padding 8 stores
  // 136. Call this for every begin, even one that returned false, as BeginChild requires.
  ImGuiWindow *child = ImGui::GetCurrentWindow();
  const float content = child->ContentSize.y + child->WindowPadding.y * 2.0f;
  ImGui::EndChild();
  if (s_fit_keys.empty()) return;
  ImGui::GetStateStorage()->SetFloat(s_fit_keys.back(), content);
  s_fit_keys.pop_back();
}

bool launcher_imgui_hovered_for(float delay) {
  if (!ImGui::IsItemHovered()) return false;
  ImGuiContext &g = *ImGui::GetCurrentContext();
  // The timers belong to the context, not to one item, so the hover test above ties them to the
  // last item.
  return g.HoveredIdTimer >= delay || g.HoveredIdNotActiveTimer >= delay;
}
