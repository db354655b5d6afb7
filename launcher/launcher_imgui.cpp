/*
 * Runs the launcher's window on Dear ImGui until an action is chosen, and returns that action.
 * After setting up the context and pictures, launcher_backend_run repeats one pass: take in SDL
 * events, poll the pads, draw a frame and present it. While a binding capture is on, input events
 * go to s_capture_event and not to ImGui. While the mod preparation job is busy, a small waiting
 * window replaces the screens and the loop's condition keeps it going, because the worker has to
 * be joined. Pictures, theme and pad list live in globals that this code fills.
 */
#include "launcher/launcher_imgui.h"

#include <SDL2/SDL.h>

#include <GL/gl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "host/atomic_file.h"
#include "host/env_switch.h"
#include "launcher/launcher_binds.h"
#include "launcher/launcher_boot_timing.h"
#include "launcher/launcher_debug.h"
#include "launcher/launcher_i18n.h"
#include "launcher/launcher_imgui_commit.h"
#include "launcher/launcher_imgui_chat.h"
#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_model_internal.h"
#include "launcher/launcher_platform_sdl3.h"
#include "launcher/launcher_screens.h"
#include "launcher/recomp_emoji.h"
#include "launcher/recomp_moderation.h"

const LauncherTheme *g_th;
// Points at the job on launcher_backend_run's stack; set when that starts and null again when it
// returns.
LauncherModPreparation *s_launch_commit;
// Set by the first pad or joystick button pressed outside a capture. Stick movement does not set
// it, so a drifting stick cannot start moving the focus.
bool s_pad_nav_armed;
LauncherGamepadInfo g_pads[8];
int g_pad_count;
// True for the rest of the pass in which Escape ended a capture; the loop resets it before reading
// events.
bool g_capture_escaped;
LauncherTexture g_boxart, g_pad, g_pad_analog, g_pad_digital, g_brand, g_wordmark, g_cart[5], g_tpak, g_verdict_ok,
    g_verdict_warn, g_verdict_bad, g_verdict_none, g_memcard;

static EnvSwitch s_nav_always{"ZEZ_NAV_ALWAYS"};
static EnvSwitch s_smoke_frames{"ZEZ_SMOKE_FRAMES"};

static const char *const kCartFiles[5] = {"cart_empty.tga", "cart_red.tga", "cart_blue.tga", "cart_yellow.tga",
                                          "cart_green.tga"};
// The main font's glyphs (pairs, zero-ended); Dear ImGui's characters are
// 16-bit here, so the emoji outline ranges are left out and colour emoji
// take private-use characters from U+E000.
static const ImWchar kRanges[] = {0x20, 0xFF, 0x2010, 0x2027, 0};
static const ImWchar kSymbolRanges[] = {0x2000, 0x206F, 0x2190, 0x21FF, 0x2300, 0x23FF, 0x2460, 0x24FF, 0x25A0,
                                        0x25FF, 0x2600, 0x26FF, 0x2700, 0x27BF, 0x2B00, 0x2BFF, 0};

// ---- UI clock

static double s_fixed_clock = -1.0;

// 0 and above freeze the clock at that time; a negative value returns it to the system clock.
void launcher_ui_clock_set(double seconds) { s_fixed_clock = seconds; }

double launcher_ui_now(void) {
  if (s_fixed_clock >= 0) return s_fixed_clock;
  timespec ts;
  // The monotonic clock does not jump when the system's date or time is set.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

// ---- Panel registry

static const LauncherPanel kPanelRegistry[] = {
    {"game", 0, 0, nullptr, panel_game_draw},
    {"controller", 0, 1, nullptr, panel_controller_draw},
    {"identity", 0, 1, avail_identity, panel_identity_draw},
    {"save", 0, 2, avail_save, panel_save_draw},
    {"tpak", 0, 1, avail_tpak, panel_tpak_draw},
    {"video", 1, 0, nullptr, panel_video_draw},
    {"audio", 1, 1, nullptr, panel_audio_draw},
    {"input", 1, 1, avail_input, panel_input_draw},
    {"system", 1, 1, avail_system, panel_system_draw},
    {"solar", 1, 1, avail_solar, panel_solar_draw},
    {"hotkeys", 1, 2, nullptr, panel_hotkeys_draw},
    {"controller_config", 2, 2, nullptr, panel_controller_config_draw},
    {nullptr, 0, 0, nullptr, nullptr},
};

// The table ends with an entry whose name is null, and a walk over it has to stop there.
const LauncherPanel *launcher_panels_all(void) { return kPanelRegistry; }

const LauncherPanel *launcher_panel_find(const char *name) {
  if (!name) return nullptr;
  for (const LauncherPanel *p = kPanelRegistry; p->name; p++)
    if (strcmp(p->name, name) == 0) return p;
  return nullptr;
}

// A panel without an available callback counts as available whatever the model holds; a null panel
// does not.
bool launcher_panel_available(const LauncherPanel *panel, const LauncherModel *model) {
  if (!panel) return false;
  return !panel->available || panel->available(model) != 0;
}

const char *launcher_backend_name(void) { return "Dear ImGui"; }

// ---- Assets

const char *asset(const char *name) {
  // Holds the result between calls, so the returned pointer is good until the next call. A caller
  // that needs the path for longer must copy it.
  static std::string s_out;
  std::string n = name ? name : "";
  for (char &c : n)
    if (c == '\\') c = '/';
  // Drive paths such as "C:/x" or "C:\x" count as absolute as well. The drive test reads the
  // original name, where the backslash has not been replaced.
  const bool absolute = (!n.empty() && n[0] == '/') ||
                        (name && name[0] && name[0] != '/' && isalpha((unsigned char)name[0]) && name[1] == ':' &&
                         (name[2] == '/' || name[2] == '\\'));
  if (absolute || (name && name[0] == '\\')) {
    s_out = n;
    return s_out.c_str();
  }
  std::string base;
  // SDL allocates this string and the caller frees it. When it is null, base stays empty and the
  // name is left relative to the working directory.
  if (char *b = SDL_GetBasePath()) {
    base = b;
    SDL_free(b);
  }
  for (char &c : base)
    if (c == '\\') c = '/';
  // An empty name gets no slash added and returns the base folder as it is, which the moderation
  // folder lookup relies on.
  if (!n.empty() && !base.empty() && base.back() != '/') base += '/';
  s_out = base + n;
  return s_out.c_str();
}

// ---- Pictures and fonts

static LauncherTexture *const kPictures[] = {&g_boxart, &g_pad, &g_pad_analog, &g_pad_digital, &g_brand,
                                             &g_wordmark, &g_cart[0], &g_cart[1], &g_cart[2], &g_cart[3],
                                             &g_cart[4], &g_tpak, &g_verdict_ok, &g_verdict_warn, &g_verdict_bad,
                                             &g_verdict_none, &g_memcard};

static void s_load_img(LauncherTexture *t, const char *name) {
  launcher_texture_load(t, asset((std::string("assets/img/") + name).c_str()));
}

// 32-bit TGA pads carry their own alpha; others are keyed by their corner.
static void s_load_pad(const char *name) {
  // Copied out of asset's shared buffer, since the path is used again further down.
  const std::string path = asset((std::string("assets/img/") + name).c_str());
  unsigned char header[18] = {};
  bool alpha = false;
  if (FILE *f = atomic_file_fopen_read(path.c_str(), nullptr)) {
    // Byte 16 of the 18-byte TGA header is the number of bits per pixel. A file that cannot be
    // opened or is shorter than the header leaves alpha false.
    alpha = fread(header, 1, sizeof(header), f) == sizeof(header) && header[16] == 32;
    fclose(f);
  }
  if (alpha)
    launcher_texture_load(&g_pad, path.c_str());
  else
    launcher_texture_load_colorkey(&g_pad, path.c_str(), 24);
}

static void s_load_pictures(LauncherModel *m) {
  const LauncherSystemProfile *prof = m->profile;
  // A null or empty box art path falls back to the bundled picture.
  if (m->boxart_path && *m->boxart_path)
    launcher_texture_load(&g_boxart, asset(m->boxart_path));
  else
    s_load_img(&g_boxart, "boxart.tga");
  s_load_pad(prof && prof->pad_image ? prof->pad_image : "pad.tga");
  if (prof && prof->pad_image_analog) s_load_img(&g_pad_analog, prof->pad_image_analog);
  if (prof && prof->pad_image_digital) s_load_img(&g_pad_digital, prof->pad_image_digital);
  const char *brand = prof && prof->brand_image ? prof->brand_image : "brand_mark.tga";
  // Null in the profile means the default brand picture, while an empty name means none.
  if (*brand) s_load_img(&g_brand, brand);
  if (prof && prof->wordmark_image && *prof->wordmark_image) s_load_img(&g_wordmark, prof->wordmark_image);
  // Without such ports these pictures are not loaded, and their ids stay 0.
  if (launcher_model_pak_ports(m) > 0) {
    for (int i = 0; i < 5; i++) s_load_img(&g_cart[i], kCartFiles[i]);
    s_load_img(&g_tpak, "tpak_empty.tga");
  }
  s_load_img(&g_verdict_ok, "verdict_ok.tga");
  s_load_img(&g_verdict_warn, "verdict_warn.tga");
  s_load_img(&g_verdict_bad, "verdict_bad.tga");
  s_load_img(&g_verdict_none, "verdict_none.tga");
  s_load_img(&g_memcard, "memcard.tga");
  if (!recomp_emoji_flags_load(asset("assets/img/flags.png")))
    fprintf(stderr, "[rui] no flag sheet at assets/img/flags.png; flags fall back to the emoji provider\n");
}

void launcher_apply_style(const LauncherTheme *t) {
  ImGuiStyle &s = ImGui::GetStyle();
  // Starts from ImGui's defaults each time, so a second call after a scale change does not build
  // on the first.
  s = ImGuiStyle();
  // Fills in the colours that the theme does not set below.
  ImGui::StyleColorsDark(&s);
  s.WindowPadding = ImVec2(t->window_padding, t->window_padding);
  s.FramePadding = ImVec2(t->spacing_x, t->spacing_y);
  s.ItemSpacing = ImVec2(t->spacing_x, t->spacing_y);
  s.WindowRounding = s.ChildRounding = t->window_rounding;
  s.FrameRounding = s.GrabRounding = t->frame_rounding;
  s.ChildBorderSize = s.FrameBorderSize = 1.0f;
  ImVec4 *c = s.Colors;
  c[ImGuiCol_Text] = launcher_imgui_color(t->text);
  c[ImGuiCol_TextDisabled] = launcher_imgui_color(t->text_muted);
  c[ImGuiCol_WindowBg] = launcher_imgui_color(t->bg);
  c[ImGuiCol_ChildBg] = c[ImGuiCol_PopupBg] = c[ImGuiCol_ScrollbarBg] = launcher_imgui_color(t->panel);
  c[ImGuiCol_Border] = c[ImGuiCol_ScrollbarGrab] = c[ImGuiCol_Separator] = launcher_imgui_color(t->border);
  c[ImGuiCol_FrameBg] = c[ImGuiCol_Button] = launcher_imgui_color(t->button);
  c[ImGuiCol_FrameBgHovered] = c[ImGuiCol_FrameBgActive] = c[ImGuiCol_ScrollbarGrabHovered] =
      c[ImGuiCol_ButtonHovered] = c[ImGuiCol_Header] = c[ImGuiCol_HeaderHovered] = launcher_imgui_color(t->selected);
  c[ImGuiCol_CheckMark] = c[ImGuiCol_ButtonActive] = c[ImGuiCol_HeaderActive] = launcher_imgui_color(t->primary);
  c[kLauncherImGuiColNavCursor] = launcher_imgui_color(t->info);
}

// Fonts for the display scale, then the style; the renderer's font texture
// follows.
static void s_apply_scale(const LauncherTheme *t, float scale, int renderer_running) {
  static bool s_built_once, s_emoji_logged;
  ImGuiIO &io = ImGui::GetIO();
  // The fonts are rebuilt as a whole; font pointers from before this call are dead after it.
  io.Fonts->Clear();
  ImFont *main_font = launcher_imgui_add_font(asset("assets/fonts/LatoLatin-Regular.ttf"), t->font_size, scale,
                                              kRanges, false, false);
  // The bundled font file may fail to load, and the emoji glyphs below need a main font to attach
  // to.
  if (!main_font) main_font = launcher_imgui_add_default_font(t->font_size, scale);
  launcher_imgui_add_font(asset("assets/fonts/NotoSansJP-Subset.ttf"), t->font_size, scale,
                          io.Fonts->GetGlyphRangesJapanese(), true, false);
  launcher_imgui_add_font(asset("assets/fonts/NotoSansSymbols2-Regular.ttf"), t->font_size, scale, kSymbolRanges,
                          true, true);
  launcher_imgui_set_font_scale(scale);
  // Colour emoji: glyphs at the font's raster size, filled in once built.
  const float raster = t->font_size * (scale > 0 ? scale : 1.0f);
  launcher_emoji_atlas_add(main_font, raster, (int)(raster + 0.5f));
  // The order matters: emoji glyphs are added before Build lays out the atlas, their pixels are
  // filled in after it, and the renderer's texture is refreshed last so that it holds both.
  io.Fonts->Build();
  launcher_emoji_atlas_fill();
  if (!s_emoji_logged) {
    s_emoji_logged = true;
    fprintf(stderr, "[rui] color emoji backend: %s; flags: %s\n", recomp_emoji_backend_name(),
            recomp_emoji_flags_available() ? "bundled sheet" : "provider");
  }
  launcher_imgui_refresh_font_texture(renderer_running);
  launcher_apply_style(t);
  if (!s_built_once) {
    s_built_once = true;
    launcher_boot_timing_mark("rui:fonts_built");
  }
}

// ---- Input routing during captures

static bool s_capture_any(const LauncherModel *m) {
  return m->capture_active || m->hotkey_capture_active || m->camera_capture_active;
}

// The captured key into the capture's slot (the second key of two-key profiles).
static void s_bind_key(LauncherModel *m, int seat, int scancode) {
  if (m->capture_slot == 1)
    launcher_binds_set_button_slot(m, seat, m->capture_index, 1, scancode);
  else
    launcher_binds_set_button(m, seat, m->capture_index, scancode);
}

// During a map-all run one finished binding moves the run along; cancelling here would end it
// after the first control.
static void s_capture_done(LauncherModel *m) {
  if (m->map_all_active)
    launcher_model_map_all_advance(m);
  else
    launcher_model_cancel_capture(m);
}

static bool s_wait_release;  // a pad capture waits until the pad is at rest

// The pad instance is stored plus one so that 0 can mean none: a stored 3 gives instance 2.
// Failing that, source 2 looks for the first connected pad with the saved GUID. With -1 the caller
// accepts any pad.
static int s_capture_pad(const LauncherModel *m) {
  const int player = m->config_player;
  if (m->settings.player_pad_instance1[player] > 0) return m->settings.player_pad_instance1[player] - 1;
  if (m->settings.player_source[player] == 2 && m->settings.player_pad_guid[player][0])
    for (int i = 0; i < g_pad_count; i++)
      if (strcmp(g_pads[i].guid, m->settings.player_pad_guid[player]) == 0) return (int)g_pads[i].instance_id;
  return -1;
}

// Gives one event to the active capture. Escape and Backspace are tested first, then the camera,
// hotkey, key and pad captures in that order. Each branch returns, so no event is used twice.
static void s_capture_event(LauncherModel *m, const SDL_Event &e) {
  // Players count from 0 here and seats from 1 in the binding calls, hence the player + 1 below.
  const int player = m->config_player;
  // Escape ends any capture before the key can be stored, so it cannot be bound here.
  if (e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_ESCAPE) {
    g_capture_escaped = true;
    launcher_model_cancel_capture(m);
    launcher_model_cancel_hk_capture(m);
    launcher_model_cancel_camera_capture(m);
    return;
  }
  // Backspace clears the binding being captured. Key repeats are left out, as holding it down in a
  // map-all run would clear one control after another.
  if (e.type == SDL_KEYDOWN && e.key.keysym.sym == SDLK_BACKSPACE && !e.key.repeat) {
    if (m->camera_capture_active) {
      launcher_binds_set_camera(m, m->camera_capture_index, 0);
      launcher_model_cancel_camera_capture(m);
    } else if (m->hotkey_capture_active) {
      launcher_binds_set_hotkey(m, m->hotkey_capture_index, 0, 0);
      launcher_model_cancel_hk_capture(m);
    } else {
      if (m->assist_capture)
        m->capture_pad ? launcher_model_set_captured_pad(m, 0) : launcher_model_set_captured_key(m, 0);
      else if (m->capture_pad)
        launcher_binds_set_pad_button(m, player + 1, m->capture_index, 0, 0, 0);
      else
        s_bind_key(m, player + 1, 0);
      s_capture_done(m);
    }
    return;
  }
  if (m->camera_capture_active) {
    if (e.type == SDL_KEYDOWN) {
      launcher_binds_set_camera(m, m->camera_capture_index, e.key.keysym.scancode);
      launcher_model_cancel_camera_capture(m);
    }
    return;
  }
  if (m->hotkey_capture_active) {
    const int sc = e.key.keysym.scancode;
    // Scancodes 224 to 231 are the modifier keys themselves, from left Ctrl to right GUI. They are
    // passed over so that Ctrl can be held while the real key is awaited.
    if (e.type == SDL_KEYDOWN && !(sc >= 224 && sc <= 231)) {
      int mods = 0;
      // Either side of a modifier stores the bits of both: left Ctrl is 0x0040 and right Ctrl
      // 0x0080, and each gives 0x00C0.
      if (e.key.keysym.mod & KMOD_CTRL) mods |= 0x00C0;
      if (e.key.keysym.mod & KMOD_ALT) mods |= 0x0300;
      if (e.key.keysym.mod & KMOD_SHIFT) mods |= 0x0003;
      // Hotkeys keep the key symbol, which follows the keyboard layout; the button and camera
      // bindings keep the scancode, which is the key's position.
      launcher_binds_set_hotkey(m, m->hotkey_capture_index, e.key.keysym.sym, mods);
      launcher_model_cancel_hk_capture(m);
    }
    return;
  }
  if (!m->capture_pad) {
    // Repeats are dropped in a map-all run, where one held key would otherwise fill several
    // controls.
    if (e.type == SDL_KEYDOWN && !(e.key.repeat && m->map_all_active)) {
      if (m->assist_capture)
        launcher_model_set_captured_key(m, e.key.keysym.scancode);
      else
        s_bind_key(m, player + 1, e.key.keysym.scancode);
      s_capture_done(m);
    }
    return;
  }
  const bool button = e.type == SDL_CONTROLLERBUTTONDOWN;
  // 20000 is about 61 percent of the full travel of 32767, so drift and light touches do not bind.
  const bool axis = e.type == SDL_CONTROLLERAXISMOTION && (e.caxis.value >= 20000 || e.caxis.value <= -20000);
  if (!button && !axis) return;
  const int which = button ? e.cbutton.which : e.caxis.which;
  if (m->assist_capture) {
    int code = 0;
    if (axis) {
      // Two codes for each axis: axis 2 gives 104 in the negative direction and 105 in the
      // positive.
      code = 100 + 2 * e.caxis.axis + (e.caxis.value > 0 ? 1 : 0);
    } else {
      // The pressed button's own bit is added in case the polled mask does not show it yet.
      const uint32_t held = launcher_input_gamepad_button_mask((uint32_t)which) | (1u << e.cbutton.button);
      // Another held button makes this a chord: pressing button 1 while 0 is down gives mask 3 and
      // code 1003. Back on its own binds nothing and leaves the capture on, so it can serve as the
      // held half of a chord.
      if (held & ~(1u << e.cbutton.button))
        code = 1000 + (int)held;
      else if (e.cbutton.button == SDL_CONTROLLER_BUTTON_BACK)
        return;
      else
        code = launcher_model_assist_pad_button_capture_binding(m, player, e.cbutton.button);
    }
    launcher_model_set_captured_pad(m, code);
    launcher_model_cancel_capture(m);
    return;
  }
  const int pad = s_capture_pad(m);
  // When the player has a pad of their own, other pads cannot answer the capture.
  if (pad >= 0 && which != pad) return;
  // A stick still pushed from the last binding keeps sending events, which would fill the next
  // control too. Events are dropped until the pad is at rest.
  if (s_wait_release) {
    if (launcher_input_gamepad_at_rest((uint32_t)which)) s_wait_release = false;
    return;
  }
  // Kind 1 is a button, kind 2 an axis with its direction as 1 or -1. The Backspace branch writes
  // kind 0 to clear the binding.
  if (button)
    launcher_binds_set_pad_button(m, player + 1, m->capture_index, 1, e.cbutton.button, 0);
  else
    launcher_binds_set_pad_button(m, player + 1, m->capture_index, 2, e.caxis.axis, e.caxis.value > 0 ? 1 : -1);
  s_wait_release = true;
  s_capture_done(m);
}

// ---- The commit job's small window

static void s_draw_commit_window(const LauncherModPreparation &job) {
  const ImGuiViewport *vp = ImGui::GetMainViewport();
  draw_crt_background(vp->Pos.x, vp->Pos.y, vp->Size.x, vp->Size.y);
  // The 0.5 pivot puts the window's own centre on the centre of the viewport.
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                          ImVec2(0.5f, 0.5f));
  // A height of 0 lets ImGui fit the window to its content.
  ImGui::SetNextWindowSize(ImVec2(420, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, launcher_imgui_color(g_th->bg));
  // ImGui does not display the part after ##; it just goes into the window's id.
  const std::string title = std::string(launcher_i18n_text("Preparing game")) + "##launch_commit";
  if (ImGui::Begin(title.c_str(), nullptr,
                   ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                       ImGuiWindowFlags_NoSavedSettings)) {
    ImGui::TextUnformatted(launcher_i18n_text("Preparing your game..."));
    // A negative fraction makes ImGui draw a moving bar without an amount, as the job reports no
    // progress figure here.
    ImGui::ProgressBar(-1.0f * (float)ImGui::GetTime(), ImVec2(-1, 12), "");
    ImGui::TextWrapped("%s", launcher_i18n_text(job.close_requested
                                                    ? "Closing when preparation finishes."
                                                    : "Checking and preparing your selected content. Please wait."));
  }
  // ImGui requires End even when Begin returned false, so it stands outside the block.
  ImGui::End();
  ImGui::PopStyleColor();
}

// ---- The loop

int launcher_backend_run(LauncherPlatform *p, LauncherModel *m, const LauncherTheme *theme) {
  LauncherModPreparation job;
  launcher_boot_timing_mark("rui:backend_run:begin");
  s_launch_commit = &job;

  launcher_imgui_create_context();
  ImGuiIO &io = ImGui::GetIO();
  io.ConfigFlags |= ImGuiConfigFlags_NavEnableKeyboard;
  // Stops ImGui from writing its window layout to an ini file.
  io.IniFilename = nullptr;
  const char *nav = env_switch_text(&s_nav_always);
  const bool nav_always = nav && nav[0] == '1';
  // These flags outlive a run, so each run resets them.
  s_pad_nav_armed = false;
  s_wait_release = false;
  g_th = theme;

  // GLSL 330 belongs to OpenGL 3.3 and later; anything older gets 130, the version of OpenGL 3.0.
  const bool gl33 = p->gl_major > 3 || (p->gl_major == 3 && p->gl_minor >= 3);
  const char *glsl = gl33 ? "#version 330" : "#version 130";
  const int renderer = launcher_imgui_init_backends(p->window, p->gl_context, glsl);
  if (!renderer)
    fprintf(stderr, "[rui] ImGui OpenGL3 backend failed to initialize (GL %d.%d, %s)\n", p->gl_major, p->gl_minor,
            glsl);
  launcher_boot_timing_mark("rui:imgui_gl_ready");
  launcher_emoji_hook_clipboard();

  s_load_pictures(m);
  launcher_boot_timing_mark("rui:textures_loaded");
  launcher_debug_init();
  recomp_moderation_load(recomp_moderation_dir(asset("")));

  // 0 sets no limit. With 3, the loop ends once three frames have been presented, or later if a
  // job is busy at that point.
  const long smoke = (long)env_switch_int(&s_smoke_frames, 0, 0, 1L << 30);
  // Differs from any real display scale, so the first pass builds the fonts before the first
  // frame.
  float font_scale = -1.0f;
  bool quit = false, first_swap = false, cancel_forced = false;
  uint64_t cancel_started = 0;
  long frames = 0;

  // A chosen action or a quit does not end the loop by itself while the job is busy, since job and
  // its worker thread belong to this function.
  while ((m->action == kLauncherActionNone && !quit) || job.busy) {
    // The job's results are read only after done is seen with acquire order and the worker has
    // been joined.
    if (job.busy && job.done.load(std::memory_order_acquire)) {
      if (job.worker.joinable()) job.worker.join();
      job.busy = false;
      // A close request wins over success, so the game is not launched after the player asked to
      // close.
      if (job.close_requested || quit) {
        quit = true;
      } else if (job.ok) {
        m->mod_status[0] = 0;
        if (job.launch_after_commit) m->action = kLauncherActionLaunch;
      } else {
        lm_copy_text(m->mod_status, job.commit_error);
        launcher_model_set_view(m, kLauncherViewMods);
      }
      if (quit || m->action != kLauncherActionNone) break;
    }
    if (smoke > 0 && frames >= smoke) {
      if (!job.busy) {
        quit = true;
        break;
      }
      // A busy job cannot be dropped, so the frame limit asks for a close and the loop goes on
      // until the job ends.
      job.close_requested = true;
    }

    // Sleeps up to 16 ms, about one frame at 60 Hz. With a null event the one that woke it stays
    // in the queue for the loop below.
    SDL_WaitEventTimeout(nullptr, 16);
    g_capture_escaped = false;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
      const float ratio = p->pixel_ratio;
      // Brings mouse positions into the units of the ImGui display size: at a ratio of 2, x 300
      // becomes 150.
      if (ratio != 1.0f && ratio > 0) {
        if (e.type == SDL_MOUSEMOTION) {
          e.motion.x = (Sint32)(e.motion.x / ratio);
          e.motion.y = (Sint32)(e.motion.y / ratio);
          e.motion.xrel = (Sint32)(e.motion.xrel / ratio);
          e.motion.yrel = (Sint32)(e.motion.yrel / ratio);
        } else if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP) {
          e.button.x = (Sint32)(e.button.x / ratio);
          e.button.y = (Sint32)(e.button.y / ratio);
        }
      }
      const bool close = e.type == SDL_QUIT ||
                         (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE &&
                          e.window.windowID == SDL_GetWindowID(p->window));
      if (close) {
        if (job.busy) {
          // Just noted here; the loop quits when the job reports done.
          job.close_requested = true;
          launcher_imgui_process_event(&e);
        } else if (launcher_model_request_close(m)) {
          quit = true;
        }
        continue;
      }
      if (e.type == SDL_TEXTINPUT) launcher_emoji_text_event(e.text.text, sizeof(e.text.text));
      if (job.busy) {
        launcher_imgui_process_event(&e);
        continue;
      }
      if (!s_capture_any(m)) {
        // A button pressed for a capture does not count as a wish to navigate, so navigation is
        // armed on this branch alone.
        if (e.type == SDL_CONTROLLERBUTTONDOWN || e.type == SDL_JOYBUTTONDOWN) s_pad_nav_armed = true;
        launcher_imgui_process_event(&e);
      } else {
        s_capture_event(m, e);
      }
    }

    // A confirmed close waits for the ended job (its children get SIGKILL
    // after 3 s), then closes; never more than 10 s.
    if (m->close_after_cancel) {
      const uint64_t now = SDL_GetTicks64();
      // 0 means the wait has not begun; the first pass with a confirmed close sets the start time.
      if (!cancel_started) cancel_started = now;
      // cancel_forced lets this stronger call through once, though the condition stays true on
      // later passes.
      if (m->job_running && now - cancel_started > 3000 && !cancel_forced && m->job_cancel_cb) {
        cancel_forced = true;
        m->job_cancel_cb(1);
      }
      if (!m->job_running || now - cancel_started > 10000) {
        quit = true;
        break;
      }
    }

    launcher_platform_refresh_metrics(p);
    // ImGui locks the font atlas during a frame, so a rebuild for a new scale or new emoji has to
    // happen before NewFrame.
    if (p->display_scale != font_scale || g_emoji_atlas_dirty) {
      font_scale = p->display_scale;
      s_apply_scale(theme, font_scale, renderer);
    }
    if (!job.busy) {
      g_pad_count = launcher_input_poll(g_pads, 8, 0);
      launcher_binds_sync_psx_pad_sources(m, g_pads, g_pad_count);
      launcher_binds_hydrate_snes_pad_names(m, g_pads, g_pad_count);
      // A pad at rest sends no events, so the wait is also ended from here. With no particular pad
      // to watch it is dropped at once.
      if (s_wait_release && m->capture_active && m->capture_pad) {
        const int pad = s_capture_pad(m);
        if (pad < 0 || launcher_input_gamepad_at_rest((uint32_t)pad)) s_wait_release = false;
      }
    }

    launcher_imgui_new_frame(renderer);
    const bool pad_nav = s_pad_nav_armed && !job.busy && !s_capture_any(m) && !m->map_all_active;
    // Decided anew each frame and before ImGui::NewFrame, so a capture or a job takes the pad away
    // from the menus at once.
    if (pad_nav)
      io.ConfigFlags |= ImGuiConfigFlags_NavEnableGamepad;
    else
      io.ConfigFlags &= ~ImGuiConfigFlags_NavEnableGamepad;
    // These values replace what the backend's new-frame call set, so they have to stand between
    // that call and ImGui::NewFrame.
    if (p->pixel_ratio != 1.0f && p->width > 0) {
      if (SDL_GetWindowFlags(p->window) & SDL_WINDOW_MINIMIZED) {
        io.DisplaySize = ImVec2(0, 0);
      } else {
        io.DisplaySize = ImVec2((float)p->width, (float)p->height);
        io.DisplayFramebufferScale = ImVec2(p->display_scale, p->display_scale);
      }
      const char *driver = SDL_GetCurrentVideoDriver();
      static const char *const kGlobalMouse[] = {"windows", "cocoa", "x11", "DIVE", "VMAN"};
      bool global = false;
      for (const char *d : kGlobalMouse) global = global || (driver && strcmp(driver, d) == 0);
      // On these video drivers the pointer's desktop position is used, also when it is outside the
      // window. With the pointer at 700, the window's left edge at 100 and a ratio of 2, x becomes
      // 300.
      if (global && SDL_GetKeyboardFocus() == p->window) {
        int gx = 0, gy = 0, wx = 0, wy = 0;
        SDL_GetGlobalMouseState(&gx, &gy);
        SDL_GetWindowPosition(p->window, &wx, &wy);
        io.MousePos = ImVec2((float)(gx - wx) / p->pixel_ratio, (float)(gy - wy) / p->pixel_ratio);
      }
    }
    ImGui::NewFrame();
    if (nav_always) launcher_imgui_show_nav_cursor();
    if (job.busy)
      s_draw_commit_window(job);
    else
      draw_ui(m, theme, (float)p->width);
    ImGui::Render();
    // Changes the finished draw data, so it belongs between Render and the renderer call below.
    launcher_emoji_untint(ImGui::GetDrawData());
    launcher_emoji_frame_end();

    // Preparation is considered from a quiet screen: a ROM is chosen, no other job runs, no lobby,
    // room, netplay or sign-in view is showing, no item is in use and no popup is open.
    if (!job.busy && m->action == kLauncherActionNone && !quit && launcher_model_rom_path(m)[0] &&
        !m->job_running && m->view != kLauncherViewLobbyBrowser && m->view != kLauncherViewRoom &&
        m->view != kLauncherViewNetplayMode && m->view != kLauncherViewSignIn && !ImGui::IsAnyItemActive() &&
        !ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId | ImGuiPopupFlags_AnyPopupLevel)) {
      // For the game's own ROM, also when a patched copy is played.
      const int r = job.prepare_if_changed(m->mod_provider, m->in_game, launcher_model_rom_path(m));
      // Any result other than ready or failed leaves the status text as it is.
      if (r == kModPrepReady) {
        m->mod_status[0] = 0;
      } else if (r == kModPrepFailed) {
        // The preparation's own message comes first; the commit error stands in when that is
        // empty.
        lm_copy_text(m->mod_status, job.preparation_error[0] ? job.preparation_error : job.commit_error);
        launcher_model_set_view(m, kLauncherViewMods);
      }
    }
    // Started after ImGui::Render, so the frame in progress was drawn with the job in one state
    // throughout. With quit already set, the job's end closes the launcher and does not launch.
    if (job.start_pending) {
      if (quit) job.close_requested = true;
      job.start();
    }

    // The viewport takes real pixels, which differ from the window's units on a scaled display.
    glViewport(0, 0, p->pixel_width, p->pixel_height);
    glClearColor(theme->bg.r, theme->bg.g, theme->bg.b, theme->bg.a);
    glClear(GL_COLOR_BUFFER_BIT);
    launcher_imgui_render(renderer);

    if (job.busy) {
      // The normal debug step also takes the model; while the job is busy this one goes without it
      // and can merely ask for a close.
      if (launcher_debug_step_pending(p) == 1) job.close_requested = true;
    } else {
      launcher_debug_step(p, m);
    }
    launcher_platform_present(p);
    frames++;
    if (!first_swap) {
      first_swap = true;
      launcher_boot_timing_mark("rui:first_swap");
    }
  }

  launcher_boot_timing_mark("rui:action_requested");
  launcher_input_shutdown();
  launcher_boot_timing_mark("rui:input_closed");
  // Deleting textures needs the GL context, which is still there at this point. Each id goes back
  // to 0, so a later run does not take an old picture for a loaded one.
  for (LauncherTexture *t : kPictures) launcher_texture_free(t);
  // The backends keep their state in the ImGui context and must be shut down before it is
  // destroyed.
  launcher_imgui_shutdown_backends(renderer);
  ImGui::DestroyContext();
  launcher_boot_timing_mark("rui:backend_closed");

  // Closing the launcher with in_game set means going on with the game, so mod_commit_launch runs
  // and the action becomes launch. Otherwise closing quits. An action chosen earlier is left
  // alone.
  if (quit && m->action == kLauncherActionNone) {
    if (m->in_game) {
      mod_commit_launch(m);
      m->action = kLauncherActionLaunch;
    } else {
      m->action = kLauncherActionQuit;
    }
  }
  // The job goes out of scope on return, so the pointer to it must not stay set.
  s_launch_commit = nullptr;
  g_th = nullptr;
  return m->action;
}
