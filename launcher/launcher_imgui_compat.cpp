#include "launcher/launcher_imgui_compat.h"

#include <SDL2/SDL.h>

#include <imgui_internal.h>

#include <backends/imgui_impl_opengl3.h>
#include <backends/imgui_impl_sdl.h>

int launcher_imgui_create_context(void) {
  IMGUI_CHECKVERSION();
  return ImGui::CreateContext() != nullptr;
}

int launcher_imgui_init_backends(SDL_Window *window, void *gl_context, const char *glsl_version) {
  ImGui_ImplSDL2_InitForOpenGL(window, gl_context);
  return ImGui_ImplOpenGL3_Init(glsl_version) ? 1 : 0;
}

void launcher_imgui_shutdown_backends(int renderer_running) {
  if (renderer_running) ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplSDL2_Shutdown();
}

void launcher_imgui_process_event(const SDL_Event *event) { ImGui_ImplSDL2_ProcessEvent(event); }

void launcher_imgui_new_frame(int renderer_running) {
  if (renderer_running) ImGui_ImplOpenGL3_NewFrame();
  ImGui_ImplSDL2_NewFrame();
}

void launcher_imgui_render(int renderer_running) {
  if (renderer_running) ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

void launcher_imgui_refresh_font_texture(int renderer_running) {
  if (!renderer_running) return;
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
}

void launcher_imgui_show_nav_cursor(void) { ImGui::GetCurrentContext()->NavDisableHighlight = false; }

static float s_scale_or_one(float scale) { return scale > 0 ? scale : 1.0f; }

ImFont *launcher_imgui_add_font(const char *path, float size, float scale, const ImWchar *ranges, bool merge,
                                bool pixel_snap) {
  if (!path) return nullptr;
  if (FILE *f = fopen(path, "rb"))
    fclose(f);
  else
    return nullptr;
  ImFontConfig cfg;
  cfg.OversampleH = cfg.OversampleV = 2;
  cfg.MergeMode = merge;
  cfg.PixelSnapH = pixel_snap;
  return ImGui::GetIO().Fonts->AddFontFromFileTTF(path, size * s_scale_or_one(scale), &cfg, ranges);
}

ImFont *launcher_imgui_add_default_font(float size, float scale) {
  ImFontConfig cfg;
  cfg.SizePixels = size * s_scale_or_one(scale);
  return ImGui::GetIO().Fonts->AddFontDefault(&cfg);
}

void launcher_imgui_set_font_scale(float scale) { ImGui::GetIO().FontGlobalScale = 1.0f / s_scale_or_one(scale); }

bool launcher_imgui_link(const char *label, const char *url) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_ButtonActive));
  ImGui::TextUnformatted(label);
  ImGui::PopStyleColor();
  const bool clicked = ImGui::IsItemClicked(ImGuiMouseButton_Left);
  if (ImGui::IsItemHovered()) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  if (clicked && url && *url) SDL_OpenURL(url);
  return clicked;
}

// Keys of the open fit children, innermost last.
static ImVector<ImGuiID> s_fit_keys;

bool launcher_imgui_begin_fit_child(const char *id, float width, bool border) {
  const ImGuiID key = ImGui::GetID(id);
  const float height = ImGui::GetStateStorage()->GetFloat(key, 0.0f);
  s_fit_keys.push_back(key);
  return ImGui::BeginChild(id, ImVec2(width, height > 0 ? height : 1.0f), border,
                           ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
}

void launcher_imgui_end_fit_child(void) {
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
  return g.HoveredIdTimer >= delay || g.HoveredIdNotActiveTimer >= delay;
}
