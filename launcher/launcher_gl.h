// Images for the launcher's screens: files decoded to 8-bit RGBA pixels and
// uploaded as OpenGL textures, optionally with a key colour made
// transparent. Texture calls need the launcher's GL context current on the
// calling thread (the drawing thread).
#pragma once

#include <cstddef>
#include <cstdint>

// A texture on the GPU; id 0 means none. Cleared before every load.
struct LauncherTexture {
  unsigned int id;
  int width, height;
};

// The image at path (host/image_decode: its formats and bounds) as RGBA
// bytes (rows top to bottom, 8 bits a channel; 16-bit images are reduced),
// freed by launcher_image_free; null for an empty path, an unreadable or
// refused image or a size of 0.
uint8_t *launcher_image_load_rgba(const char *path, int *width, int *height);
void launcher_image_free(uint8_t *pixels);

// Loads path into a texture; on failure the record stays empty (id 0).
void launcher_texture_load(LauncherTexture *texture, const char *path);
// The same, with every pixel whose red, green and blue each lie within
// tolerance (below 0 counts as 0) of the top-left pixel's made transparent.
void launcher_texture_load_colorkey(LauncherTexture *texture, const char *path, int tolerance);
// Deletes the texture (id not 0) and sets the id to 0.
void launcher_texture_free(LauncherTexture *texture);

// GL_VERSION of the current context into text ("(null)" when there is
// none); 1 when it holds a major and a minor number from its first digit on.
int launcher_gl_context_version(int *major, int *minor, char *text, size_t size);
