/*
 * Decodes image files to RGBA pixels and turns them into OpenGL textures, with an optional step
 * between that makes pixels near a key colour transparent. Both texture loaders go through
 * s_texture_load, which releases the pixels once uploaded and leaves the id and size in the
 * caller's record. A separate helper reads the version numbers of the current context.
 */
#include "launcher/launcher_gl.h"

#include <ctype.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <GL/gl.h>

#include "host/image_decode.h"

uint8_t *launcher_image_load_rgba(const char *path, int *width, int *height) {
  if (width) *width = 0;
  if (height) *height = 0;
  ImageDecoded image = {};
  if (!image_decode_file(path, 4, &image)) return nullptr;
  if (width) *width = image.width;
  if (height) *height = image.height;
  return image.pixels;
}

void launcher_image_free(uint8_t *pixels) { image_decode_free(pixels); }

static void s_colour_key(uint8_t *px, int width, int height, int tolerance) {
  // The key comes from the top-left pixel. With tolerance 24 and a key red of 100, reds from 76 to
  // 124 match.
  const int key[3] = {px[0], px[1], px[2]};
  const size_t count = (size_t)width * (size_t)height;
  for (size_t i = 0; i < count; i++) {
    uint8_t *p = px + 4 * i;
    if (abs(p[0] - key[0]) <= tolerance && abs(p[1] - key[1]) <= tolerance && abs(p[2] - key[2]) <= tolerance)
      p[3] = 0;
  }
}

// tolerance below 0: no colour key.
static void s_texture_load(LauncherTexture *t, const char *path, int tolerance) {
  if (!t) return;
  *t = {};
  int w = 0, h = 0;
  uint8_t *px = launcher_image_load_rgba(path, &w, &h);
  if (!px) return;
  if (tolerance >= 0) s_colour_key(px, w, h, tolerance);
  GLuint id = 0;
  glGenTextures(1, &id);
  glBindTexture(GL_TEXTURE_2D, id);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Clamping keeps linear filtering from mixing in the opposite edge.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
  glBindTexture(GL_TEXTURE_2D, 0);
  launcher_image_free(px);
  t->id = id;
  t->width = w;
  t->height = h;
}

void launcher_texture_load(LauncherTexture *texture, const char *path) { s_texture_load(texture, path, -1); }

void launcher_texture_load_colorkey(LauncherTexture *texture, const char *path, int tolerance) {
  // Below 0 would mean no key at all in s_texture_load, so it becomes 0, an exact match.
  s_texture_load(texture, path, tolerance < 0 ? 0 : tolerance);
}

void launcher_texture_free(LauncherTexture *texture) {
  if (!texture || !texture->id) return;
  GLuint id = texture->id;
  glDeleteTextures(1, &id);
  // With the id at 0 a second call returns early.
  texture->id = 0;
}

int launcher_gl_context_version(int *major, int *minor, char *text, size_t size) {
  const char *version = reinterpret_cast<const char *>(glGetString(GL_VERSION));
  if (text && size) snprintf(text, size, "%s", version ? version : "(null)");
  if (!version) return 0;
  while (*version && !isdigit((unsigned char)*version)) version++;
  int a = 0, b = 0;
  // Starts at the first digit, so "OpenGL ES 3.2" gives 3 and 2.
  if (sscanf(version, "%d.%d", &a, &b) != 2) return 0;
  if (major) *major = a;
  if (minor) *minor = b;
  return 1;
}
