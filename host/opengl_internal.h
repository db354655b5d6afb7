// The OpenGL entry points the renderer and the shader presets call, loaded
// through SDL once the renderer's context exists (OpenGLRenderer_Init); the
// prototypes only give their types.
#pragma once

#define GL_GLEXT_PROTOTYPES 1
#include <SDL2/SDL_opengl.h>

#define QUILLFEN_GL_FUNCS(X)                                                                                    \
  X(GetIntegerv) X(Viewport) X(ClearColor) X(Clear) X(GenTextures) X(BindTexture) X(TexParameteri)          \
  X(TexImage2D) X(TexSubImage2D) X(PixelStorei) X(ReadPixels) X(Enable) X(Disable) X(BlendFunc)             \
  X(BlendFuncSeparate) X(DrawArrays) X(ActiveTexture) X(GenBuffers) X(BindBuffer) X(BufferData)             \
  X(GenVertexArrays) X(BindVertexArray) X(VertexAttribPointer) X(EnableVertexAttribArray) X(CreateShader)   \
  X(ShaderSource) X(CompileShader) X(GetShaderiv) X(GetShaderInfoLog) X(CreateProgram) X(AttachShader)      \
  X(LinkProgram) X(GetProgramiv) X(GetProgramInfoLog) X(DeleteShader) X(UseProgram) X(GetUniformLocation)   \
  X(Uniform1i) X(Uniform4f) X(BindFramebuffer) X(Uniform1f) X(Uniform2f) X(UniformMatrix4fv)               \
  X(GetAttribLocation) X(DisableVertexAttribArray) X(GenFramebuffers) X(DeleteFramebuffers)                 \
  X(FramebufferTexture2D) X(GenerateMipmap) X(DeleteTextures) X(DeleteProgram) X(DeleteBuffers)             \
  X(DeleteVertexArrays)

struct GlFuncs {
#define QUILLFEN_GL_FIELD(name) decltype(&::gl##name) name;
  QUILLFEN_GL_FUNCS(QUILLFEN_GL_FIELD)
#undef QUILLFEN_GL_FIELD
};

// Null entries until the renderer's Init loaded them.
extern GlFuncs g_gl;
