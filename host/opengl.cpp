// OpenGL renderer: the frame as a textured quad in a 3.3 core context, a
// shader preset over it when one is configured, the chat overlays, BMP
// screenshots with a short white flash.
#include "host/opengl.h"

#include <SDL2/SDL.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/end_signals.h"
#include "host/glsl_shader.h"
#include "host/host_base.h"
#include "host/host_chat.h"
#include "host/host_clock.h"
#include "host/host_descriptor.h"
#include "host/opengl_internal.h"
#include "host/qor_config.h"

// The table of OpenGL entry points that this renderer calls through; s_load_gl fills it during
// Init, so nothing here may use it earlier.
GlFuncs g_gl;

// Looks up each entry through SDL. One missing entry makes the result false, though the rest are
// still tried. A context must be current, so Init calls this after SDL_GL_MakeCurrent.
static bool s_load_gl(void) {
  bool ok = true;
#define QUILLFEN_GL_LOAD(name)                                                             \
  g_gl.name = reinterpret_cast<decltype(&::gl##name)>(SDL_GL_GetProcAddress("gl" #name)); \
  ok = ok && g_gl.name;
  QUILLFEN_GL_FUNCS(QUILLFEN_GL_LOAD)
#undef QUILLFEN_GL_LOAD
  return ok;
}

// The pixel limit is 16,777,216, which at 4 bytes a pixel caps the frame buffer at 64 MiB.
enum { kOverlaySlots = 16, kScreenBufferMaxPixels = 4096 * 4096 };

static SDL_Window *g_window;
static SDL_GLContext g_context;
// The frame's texture with the size its storage was last made for; 0 x 0 until the first upload,
// so that upload allocates instead of updating.
static GlTextureRecord g_texture;
static GLuint g_VAO, g_VBO;
static GLuint g_program, g_flash_program;
static GLint s_flash_color;
static uint32_t *g_screen_buffer;
static size_t g_screen_buffer_size;  // pixels
// Size of the last frame BeginDraw accepted. A refused frame leaves it alone, so EndDraw can lay
// out the previous picture again.
static int g_draw_width, g_draw_height;
static bool s_have_frame;  // the last BeginDraw handed out the buffer
static GlslShader *g_glsl_shader;
static char g_shader_path[1024];
static bool g_shader_resolved;
static QuillfenViewportHook *g_compute_viewport;
static QuillfenWindowOverlayHook *g_window_overlay;
static int g_vsync_override;
static bool g_vsync_set;
static bool g_want_screenshot;
// Negative while no flash is running.
static double g_screenshot_flash_start_time = -1;
static GLuint g_overlay_texture[kOverlaySlots];
// The generation each slot's texture was last uploaded from; with the size below it decides
// whether a quad needs a new upload.
static int32_t g_overlay_generation[kOverlaySlots];
static int g_overlay_w[kOverlaySlots], g_overlay_h[kOverlaySlots];
static int (*s_set_swap_interval)(int) = SDL_GL_SetSwapInterval;

static const char kVertexShader[] =
    "#version 330 core\n"
    "layout(location = 0) in vec3 aPos;\n"
    "layout(location = 1) in vec2 aTexCoord;\n"
    "out vec2 TexCoord;\n"
    "void main() {\n"
    "  gl_Position = vec4(aPos, 1.0);\n"
    "  TexCoord = aTexCoord;\n"
    "}\n";
static const char kFragmentShader[] =
    "#version 330 core\n"
    "in vec2 TexCoord;\n"
    "out vec4 FragColor;\n"
    "uniform sampler2D texture1;\n"
    "void main() { FragColor = texture(texture1, TexCoord); }\n";
static const char kFlashShader[] =
    "#version 330 core\n"
    "out vec4 FragColor;\n"
    "uniform vec4 color;\n"
    "void main() { FragColor = color; }\n";

// The full-viewport quad as a strip: x, y, z, u, v; v = 0 at the top.
static const float kQuad[] = {-1, 1, 0, 0, 0, -1, -1, 0, 0, 1, 1, 1, 0, 1, 0, 1, -1, 0, 1, 1};

// An interval given by the host wins over the config. A driver may refuse a negative interval
// (adaptive sync); plain vsync is then tried instead. The interval belongs to the current context,
// so Init and Reconfigure make theirs current first.
static void s_set_swap_interval_now(void) {
  int interval = g_vsync_set ? g_vsync_override : g_config.disable_frame_delay ? 0 : 1;
  if (s_set_swap_interval(interval) != 0 && interval < 0) s_set_swap_interval(1);
}

static GLuint s_compile(GLenum stage, const char *source) {
  GLuint shader = g_gl.CreateShader(stage);
  g_gl.ShaderSource(shader, 1, &source, nullptr);
  g_gl.CompileShader(shader);
  GLint ok = 0;
  g_gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[512];
    g_gl.GetShaderInfoLog(shader, sizeof(log), nullptr, log);
    printf("%s\n", log);
  }
  return shader;
}

static GLuint s_link(const char *fragment_source) {
  GLuint vertex = s_compile(GL_VERTEX_SHADER, kVertexShader);
  GLuint fragment = s_compile(GL_FRAGMENT_SHADER, fragment_source);
  GLuint program = g_gl.CreateProgram();
  g_gl.AttachShader(program, vertex);
  g_gl.AttachShader(program, fragment);
  g_gl.LinkProgram(program);
  GLint ok = 0;
  g_gl.GetProgramiv(program, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[512];
    g_gl.GetProgramInfoLog(program, sizeof(log), nullptr, log);
    printf("%s\n", log);
  }
  // A shader still attached is only marked for deletion; it goes away with the program, which
  // stays usable.
  g_gl.DeleteShader(vertex);
  g_gl.DeleteShader(fragment);
  return program;
}

// A changed Shader path loads its preset (or drops it); the same one stays.
static void s_resolve_shader(void) {
  const char *path = g_config.shader ? g_config.shader : "";
  // A path whose preset came back null also counts as resolved, so it is not tried again until the
  // path changes; until then EndDraw draws the plain quad.
  if (g_shader_resolved && strcmp(path, g_shader_path) == 0) return;
  if (g_glsl_shader) GlslShader_Destroy(g_glsl_shader);
  g_glsl_shader = nullptr;
  snprintf(g_shader_path, sizeof(g_shader_path), "%s", path);
  g_shader_resolved = true;
  if (path[0]) g_glsl_shader = GlslShader_CreateFromFile(path);
}

static bool OpenGLRenderer_Init(SDL_Window *window) {
  g_window = window;
  g_context = SDL_GL_CreateContext(window);
  if (!g_context) Die("You need OpenGL 3.3");
  SDL_GL_MakeCurrent(window, g_context);
  s_set_swap_interval_now();
  GLint major = 0, minor = 0;
  if (s_load_gl()) {
    g_gl.GetIntegerv(GL_MAJOR_VERSION, &major);
    g_gl.GetIntegerv(GL_MINOR_VERSION, &minor);
  }
  // A failed load leaves major at 0, so missing entry points and too old a context both end here.
  if (major < 3 || (major == 3 && minor < 3)) Die("You need OpenGL 3.3");

  GLuint texture = 0;
  g_gl.GenTextures(1, &texture);
  g_texture = GlTextureRecord{texture, 0, 0};
  g_gl.GenVertexArrays(1, &g_VAO);
  g_gl.GenBuffers(1, &g_VBO);
  g_gl.BindVertexArray(g_VAO);
  g_gl.BindBuffer(GL_ARRAY_BUFFER, g_VBO);
  g_gl.BufferData(GL_ARRAY_BUFFER, sizeof(kQuad), kQuad, GL_STATIC_DRAW);
  g_gl.VertexAttribPointer(0, 3, GL_FLOAT, GL_FALSE, 5 * sizeof(float), nullptr);
  g_gl.EnableVertexAttribArray(0);
  // A vertex is 5 floats, 20 bytes, and u, v follow the 3 position floats at byte 12. The vertex
  // array object remembers this layout, so the draws below only bind g_VAO.
  g_gl.VertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, 5 * sizeof(float), reinterpret_cast<void *>(3 * sizeof(float)));
  g_gl.EnableVertexAttribArray(1);

  g_program = s_link(kFragmentShader);
  g_gl.UseProgram(g_program);
  // The sampler reads texture unit 0, which EndDraw and s_draw_overlays make active before they
  // bind a texture.
  g_gl.Uniform1i(g_gl.GetUniformLocation(g_program, "texture1"), 0);
  g_flash_program = s_link(kFlashShader);
  s_flash_color = g_gl.GetUniformLocation(g_flash_program, "color");

  // Nothing is played yet: a request to end the program while a preset
  // loads (a large one takes seconds) ends it there and then.
  EndSignals saved;
  end_signals_take(&saved, nullptr, 0);
  s_resolve_shader();
  end_signals_restore(&saved);
  return true;
}

static void OpenGLRenderer_Destroy(void) {}

static void OpenGLRenderer_GetOutputSize(int *width, int *height) {
  *width = *height = 0;
  if (g_window) SDL_GL_GetDrawableSize(g_window, width, height);
}

// Lends the caller a buffer to fill before EndDraw uploads it. The pointer is null when the size
// is not positive, exceeds the pixel limit or cannot be allocated; EndDraw then shows the last
// uploaded picture. The buffer still belongs to the renderer, and a later, larger frame may free
// it.
static void OpenGLRenderer_BeginDraw(int width, int height, uint32_t **pixels, int *pitch) {
  *pixels = nullptr;
  *pitch = 0;
  s_have_frame = false;
  if (width <= 0 || height <= 0 || (size_t)width * (size_t)height > kScreenBufferMaxPixels) return;
  size_t wanted = (size_t)width * (size_t)height;
  // The buffer only grows, and its old pixels are not kept. A 256 x 224 frame needs 57,344 pixels,
  // or 229,376 bytes; a smaller one after it reuses the same memory. A failed allocation records
  // size 0, so the next frame tries again.
  if (wanted > g_screen_buffer_size) {
    free(g_screen_buffer);
    g_screen_buffer = static_cast<uint32_t *>(malloc(wanted * 4));
    g_screen_buffer_size = g_screen_buffer ? wanted : 0;
    if (!g_screen_buffer) return;
  }
  g_draw_width = width;
  g_draw_height = height;
  s_have_frame = true;
  *pixels = g_screen_buffer;
  *pitch = width * 4;
}

// Writes the lowest byte first whatever the machine's byte order: 0x1234 in 2 bytes becomes 0x34,
// 0x12.
static void s_write_le(uint8_t *p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// The window's pixels as a 32-bit BMP, rows bottom-up, under screenshots/.
static void s_take_screenshot(int ow, int oh) {
  size_t image = (size_t)ow * (size_t)oh * 4;
  uint8_t *pixels = ow > 0 && oh > 0 ? static_cast<uint8_t *>(malloc(image)) : nullptr;
  if (!pixels) return;
  g_gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
  // OpenGL returns the lowest row first, and GL_BGRA gives the byte order a BMP stores, so the
  // buffer goes to the file without flipping or swapping. Rows of 4-byte pixels need no padding.
  g_gl.ReadPixels(0, 0, ow, oh, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
  // The result is not checked because the folder usually exists already; if it could not be made,
  // the fopen below reports it.
  mkdir("screenshots", 0755);
  time_t now = time(nullptr);
  struct tm t = {};
  if (!localtime_r(&now, &t)) t = tm{};  // 1900-01, zero for the rest
  char path[128];
  snprintf(path, sizeof(path), "screenshots/screenshot_%04d%02d%02d_%02d%02d%02d.bmp", t.tm_year + 1900,
           t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  FILE *f = fopen(path, "wb");
  if (!f) {
    fprintf(stderr, "Screenshot: couldn't open '%s' for writing\n", path);
    free(pixels);
    return;
  }
  uint8_t header[54] = {'B', 'M'};
  // The pixels follow 54 header bytes (14 for the file, 40 for the image). At 1920 x 1080 they
  // take 8,294,400 bytes and the file 8,294,454.
  s_write_le(header + 2, (uint32_t)(54 + image), 4);
  s_write_le(header + 10, 54, 4);
  s_write_le(header + 14, 40, 4);
  s_write_le(header + 18, (uint32_t)ow, 4);
  s_write_le(header + 22, (uint32_t)oh, 4);
  s_write_le(header + 26, 1, 2);
  s_write_le(header + 28, 32, 2);
  s_write_le(header + 34, (uint32_t)image, 4);
  fwrite(header, 1, sizeof(header), f);
  fwrite(pixels, 1, image, f);
  fclose(f);
  free(pixels);
  printf("Screenshot saved: %s\n", path);
  // Set after the pixels were read, so this shot's own flash is not in the picture.
  g_screenshot_flash_start_time = MonotonicSeconds();
}

// The window-overlay hook's images, alpha-blended at their places.
static void s_draw_overlays(int ow, int oh, const SnesHostRect *rect) {
  if (!g_window_overlay) return;
  // EndDraw passes the rectangle with a bottom-left origin, but the hook expects top-left, so it
  // is turned back. With oh 1080 and h 800, a GL y of 180 becomes 100.
  SnesHostRect top_left = {rect->x, oh - rect->y - rect->h, rect->w, rect->h};
  const HostChatQuad *quads = nullptr;
  int count = g_window_overlay(ow, oh, &top_left, g_draw_width, g_draw_height, &quads);
  if (count <= 0 || !quads) return;
  // Overlays go to the window itself, whatever framebuffer a shader preset may have left bound.
  g_gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
  g_gl.ActiveTexture(GL_TEXTURE0);
  g_gl.Enable(GL_BLEND);
  // Colour is blended by the overlay's alpha, while the alpha channel adds the source at full
  // weight, so coverage is not multiplied by alpha twice.
  g_gl.BlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  g_gl.UseProgram(g_program);
  g_gl.BindVertexArray(g_VAO);
  for (int i = 0; i < count; i++) {
    const HostChatQuad *q = &quads[i];
    // The slot indexes the fixed arrays, so one out of range is skipped like an empty image; the
    // remaining quads are still drawn.
    if (!q->pixels || q->w <= 0 || q->h <= 0 || q->slot < 0 || q->slot >= kOverlaySlots) continue;
    int slot = q->slot;
    if (!g_overlay_texture[slot]) {
      g_gl.GenTextures(1, &g_overlay_texture[slot]);
      // A new texture has no storage yet; a generation that differs from the quad's forces the
      // upload below.
      g_overlay_generation[slot] = q->generation - 1;
    }
    g_gl.BindTexture(GL_TEXTURE_2D, g_overlay_texture[slot]);
    g_gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    g_gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    g_gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    g_gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    // Pixels are sent again only when the generation or size changes, so the hook must change the
    // generation whenever it redraws an image of the same size.
    if (g_overlay_generation[slot] != q->generation || g_overlay_w[slot] != q->w || g_overlay_h[slot] != q->h) {
      g_gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
      g_gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
      g_gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, q->w, q->h, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, q->pixels);
      g_overlay_generation[slot] = q->generation;
      g_overlay_w[slot] = q->w;
      g_overlay_h[slot] = q->h;
    }
    // The shared quad fills the viewport, so the viewport alone places the image. q->y counts from
    // the top: with oh 720, y 10 and h 20, the GL origin is 690.
    g_gl.Viewport(q->x, oh - q->y - q->h, q->w, q->h);
    g_gl.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }
  g_gl.Disable(GL_BLEND);
  g_gl.BindTexture(GL_TEXTURE_2D, g_texture.gl_texture);
}

// Half-opaque white fading out over 0.15 s after a screenshot.
static void s_draw_flash(int ow, int oh) {
  if (g_screenshot_flash_start_time < 0) return;
  double elapsed = MonotonicSeconds() - g_screenshot_flash_start_time;
  if (elapsed >= 0.15) {
    g_screenshot_flash_start_time = -1;
    return;
  }
  g_gl.Viewport(0, 0, ow, oh);
  g_gl.Enable(GL_BLEND);
  g_gl.BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  g_gl.UseProgram(g_flash_program);
  // The alpha falls in a straight line from 0.5: halfway, at 0.075 s, it is 0.25.
  g_gl.Uniform4f(s_flash_color, 1, 1, 1, (float)((1.0 - elapsed / 0.15) * 0.5));
  g_gl.BindVertexArray(g_VAO);
  g_gl.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  g_gl.Disable(GL_BLEND);
}

// Uploads the frame, draws it, takes a requested screenshot, then adds overlays and flash and
// swaps. Without a new frame the upload is skipped and the texture's last picture is drawn again.
static void OpenGLRenderer_EndDraw(void) {
  if (!g_context) return;
  int ow = 0, oh = 0;
  OpenGLRenderer_GetOutputSize(&ow, &oh);
  int fw = g_draw_width, fh = g_draw_height;
  // Top-left origin like the SDL renderer's; turned over for GL below.
  SnesHostRect rect;
  RendererLetterbox(fw, fh, ow, oh, &rect);
  // The hook gets the letterboxed rectangle and may change it in place; both the picture and the
  // overlays then follow its choice.
  if (g_compute_viewport) g_compute_viewport(fw, fh, ow, oh, &rect);
  SnesHostRect gl_rect = {rect.x, oh - rect.y - rect.h, rect.w, rect.h};

  g_gl.ActiveTexture(GL_TEXTURE0);
  g_gl.BindTexture(GL_TEXTURE_2D, g_texture.gl_texture);
  if (s_have_frame) {
    g_gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    g_gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // Storage of the same size is updated in place; a changed size needs new storage, and the
    // record must follow so that the next frame compares correctly.
    if (fw == g_texture.width && fh == g_texture.height) {
      g_gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, fw, fh, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, g_screen_buffer);
    } else {
      g_texture.width = (uint16_t)fw;
      g_texture.height = (uint16_t)fh;
      g_gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, fw, fh, 0, GL_BGRA, GL_UNSIGNED_INT_8_8_8_8_REV, g_screen_buffer);
      g_gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
      g_gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    }
  }

  g_gl.Viewport(0, 0, ow, oh);
  g_gl.ClearColor(0, 0, 0, 1);
  g_gl.Clear(GL_COLOR_BUFFER_BIT);
  if (g_glsl_shader) {
    GlslShader_Render(g_glsl_shader, &g_texture, gl_rect.x, gl_rect.y, gl_rect.w, gl_rect.h);
  } else {
    g_gl.Viewport(gl_rect.x, gl_rect.y, gl_rect.w, gl_rect.h);
    g_gl.UseProgram(g_program);
    GLint filter = g_config.linear_filtering ? GL_LINEAR : GL_NEAREST;
    // Set on each plain draw, so a changed config shows at once. The default minifying filter
    // expects mipmaps, which this texture does not have.
    g_gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    g_gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    g_gl.BindVertexArray(g_VAO);
    g_gl.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  }

  // Read before the overlays, the flash and the swap: the picture has its black borders but no
  // chat, and the back buffer's contents are no longer defined after a swap.
  if (g_want_screenshot) {
    g_want_screenshot = false;
    s_take_screenshot(ow, oh);
  }
  s_draw_overlays(ow, oh, &gl_rect);
  s_draw_flash(ow, oh);
  SDL_GL_SwapWindow(g_window);
}

// Applies changed vsync and shader settings. The context is made current first because both the
// interval and the preset's objects belong to it.
static void OpenGLRenderer_Reconfigure(void) {
  if (g_context) SDL_GL_MakeCurrent(g_window, g_context);
  s_set_swap_interval_now();
  // Presets are GL objects: without a context there is nothing to load into.
  if (g_context) s_resolve_shader();
}

const RendererFuncs kOpenGLRendererFuncs = {OpenGLRenderer_Init,      OpenGLRenderer_Destroy,
                                            OpenGLRenderer_GetOutputSize, OpenGLRenderer_BeginDraw,
                                            OpenGLRenderer_EndDraw,   OpenGLRenderer_Reconfigure};

// The attributes affect contexts created later, so this must run before Init creates one.
void OpenGLRenderer_Create(RendererFuncs *funcs) {
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
  SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
  *funcs = kOpenGLRendererFuncs;
}

void quillfen_opengl_set_viewport(QuillfenViewportHook *hook) { g_compute_viewport = hook; }
void quillfen_opengl_set_window_overlay(QuillfenWindowOverlayHook *hook) { g_window_overlay = hook; }

// Only stores the interval; it reaches the driver at the next Init or Reconfigure.
void quillfen_opengl_set_vsync(int interval) {
  g_vsync_override = interval;
  g_vsync_set = true;
}

void OpenGLRenderer_RequestScreenshot(void) { g_want_screenshot = true; }

void OpenGLRenderer_SetSwapIntervalFunc(int (*set_swap_interval)(int interval)) {
  s_set_swap_interval = set_swap_interval ? set_swap_interval : SDL_GL_SetSwapInterval;
  g_vsync_set = false;
  g_vsync_override = 0;
}
