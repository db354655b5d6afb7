// Shader presets: multi-pass GLSL programs (.glslp key convention) that the
// OpenGL renderer runs over the frame. Main thread, with the renderer's GL
// context current.
#pragma once

#include <cstdint>

struct GlslShader;

// The frame texture the renderer hands a preset.
struct GlTextureRecord {
  uint32_t gl_texture;
  uint16_t width, height;
};

// The preset at path, or null when it cannot be loaded.
GlslShader *GlslShader_CreateFromFile(const char *path);
// Draws the frame through the passes into (x, y, width, height) of the
// window's framebuffer (origin at the bottom left).
void GlslShader_Render(GlslShader *shader, GlTextureRecord *frame, int x, int y, int width, int height);
void GlslShader_Destroy(GlslShader *shader);
