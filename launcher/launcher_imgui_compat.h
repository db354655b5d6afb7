// Dear ImGui as installed here (1.86, with its SDL2 and OpenGL3 back ends)
// behind the few calls the launcher screens make that differ from newer
// releases: fonts rasterised at size x scale and shown at 1/scale, the
// navigation cursor colour, a link widget, children that fit their content's
// height, and tooltips that wait for the pointer to rest. Drawing thread only.
#pragma once

#include <imgui.h>

#include <cstdint>

#include "launcher/launcher_theme.h"

struct SDL_Window;
union SDL_Event;

static_assert(IMGUI_VERSION_NUM >= 18600, "the launcher needs Dear ImGui 1.86 or newer");

// The colour slot of the keyboard and gamepad navigation cursor.
constexpr ImGuiCol kLauncherImGuiColNavCursor = ImGuiCol_NavHighlight;

inline ImVec4 launcher_imgui_color(const LauncherThemeColor &c, float alpha_scale = 1.0f) {
  return ImVec4(c.r, c.g, c.b, c.a * alpha_scale);
}
inline ImU32 launcher_imgui_u32(const LauncherThemeColor &c, float alpha_scale = 1.0f) {
  return ImGui::GetColorU32(launcher_imgui_color(c, alpha_scale));
}

// Checks the headers against the library (aborts on a mismatch) and creates
// the context; 1 on success.
int launcher_imgui_create_context(void);
// The SDL2 and OpenGL3 back ends on the window's current context: 1 when the
// renderer started (the platform side always does).
int launcher_imgui_init_backends(SDL_Window *window, void *gl_context, const char *glsl_version);
void launcher_imgui_shutdown_backends(int renderer_running);
// Hands one event to the platform back end.
void launcher_imgui_process_event(const SDL_Event *event);
// Starts a frame of both back ends (renderer first).
void launcher_imgui_new_frame(int renderer_running);
// Draws the frame's draw data with the renderer back end.
void launcher_imgui_render(int renderer_running);
// Recreates the renderer's font texture after the atlas changed.
void launcher_imgui_refresh_font_texture(int renderer_running);

// Keeps the navigation cursor shown this frame, mouse or not.
void launcher_imgui_show_nav_cursor(void);

// Adds a font from a file at size pixels rasterised for scale (1 when not
// positive), with ranges (null: the default ones); merge adds its glyphs to
// the previous font. Null when the file does not open. Call
// launcher_imgui_set_font_scale with the same scale afterwards.
ImFont *launcher_imgui_add_font(const char *path, float size, float scale, const ImWchar *ranges, bool merge,
                                bool pixel_snap);
// Dear ImGui's own font at size pixels rasterised for scale.
ImFont *launcher_imgui_add_default_font(float size, float scale);
void launcher_imgui_set_font_scale(float scale);

// Text in the link colour that opens url when clicked; true on that click.
bool launcher_imgui_link(const char *label, const char *url);
// An http or https address (any case); links from outside open only then.
bool launcher_url_is_web(const char *url);
// launcher_imgui_link for an address from outside: any other address shows
// the label as plain text in the plain colour; true on a click that opened it.
bool launcher_imgui_web_link(const char *label, const char *url, const ImVec4 &plain);
// A signed 64-bit field with - and + buttons that move it by step, width
// wide in all, at the cursor (Dear ImGui 1.86's own stepped field asserts
// when a click on a window's background ends an edit). What happened, as
// the bits below.
enum {
  kLauncherStepTyped = 1,   // an edit changed the value
  kLauncherStepButton = 2,  // - or + changed it
  kLauncherStepLeft = 4,    // the field was left after an edit
};
int launcher_imgui_input_i64(const char *id, int64_t *value, int64_t step, float width);
// A bordered child as wide as width whose height is that of its content in
// the previous frame (the first frame takes a guess); end it with
// launcher_imgui_end_fit_child.
bool launcher_imgui_begin_fit_child(const char *id, float width, bool border);
void launcher_imgui_end_fit_child(void);
// The last item is hovered and the pointer has rested on it for delay seconds.
bool launcher_imgui_hovered_for(float delay);
