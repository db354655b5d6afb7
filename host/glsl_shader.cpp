#include "host/glsl_shader.h"

// FIXME: shader presets are not built yet: none loads, so the renderer draws
// with its plain program.
GlslShader *GlslShader_CreateFromFile(const char *) { return nullptr; }
void GlslShader_Render(GlslShader *, GlTextureRecord *, int, int, int, int) {}
void GlslShader_Destroy(GlslShader *) {}
