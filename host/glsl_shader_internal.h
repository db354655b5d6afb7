// The loaded preset's records, and the steps of loading that make no GL
// objects: reading the preset's keys and reading a pass's source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/glsl_shader.h"
#include "host/util.h"

enum {
  kGlslMaxPasses = 20,
  kGlslMaxTextures = 10,
  kGlslHistory = 8,        // ring entries
  kGlslPrevGroups = 7,     // Prev, Prev1 .. Prev6
  kGlslMaxIncludeDepth = 32,
  kGlslMaxIncludes = 1024,  // include lines followed for one pass, over all its files
};
enum : uint64_t { kGlslMaxSourceBytes = 4 << 20 };  // bytes read for one pass, over all its files
enum GlslScaleType : uint8_t { kGlslScaleUnset, kGlslScaleSource, kGlslScaleViewport, kGlslScaleAbsolute };
enum GlslFilter : uint8_t { kGlslFilterUnset, kGlslFilterNearest, kGlslFilterLinear };

// Uniform locations of a texture group (-1 when the pass does not use it)
// and the attribute location of its texture coordinates.
struct GlslTextureGroup {
  int32_t texture, input_size, texture_size, tex_coord;
};

struct GlslPass {
  char *filename;  // owned; resolved against the preset's folder
  uint8_t scale_type_x, scale_type_y;
  bool float_framebuffer, srgb_framebuffer, mipmap_input;
  float scale_x, scale_y;
  uint32_t wrap_mode;  // GL wrap mode
  uint32_t frame_count_mod;
  uint8_t filter;  // GlslFilter
  uint32_t program, fbo, gl_texture;
  uint16_t width, height;
  GlslTextureGroup input, orig, prev[kGlslPrevGroups], pass[kGlslMaxPasses], pass_prev[kGlslMaxPasses];
  int32_t mvp_matrix, output_size, frame_count, frame_direction, lut_tex_coord, vertex_coord;
};

struct GlslParam {
  std::string name;
  float value, min, max;
  bool set_by_preset;
  int32_t uniform[kGlslMaxPasses + 1];
};

struct GlslTexture {
  std::string id;
  char *filename;  // owned, resolved against the preset's folder; null: no image
  uint8_t filter;  // kGlslFilterNearest or kGlslFilterLinear
  bool mipmap;
  uint32_t wrap_mode;
  uint32_t gl_texture;
  int32_t uniform[kGlslMaxPasses + 1];
};

struct GlslHistoryEntry {
  uint32_t gl_texture;
  uint16_t width, height;
};

struct GlslShader {
  int n_pass;
  GlslPass *pass;  // n_pass + 1 records; record 0 is the frame as uploaded
  std::vector<GlslParam> params;
  std::vector<GlslTexture> textures;
  uint32_t vbo, vao;
  uint32_t frame_count;
  int history_depth;
  GlslHistoryEntry history[kGlslHistory];
};

// Reads the preset's keys (or takes a .glsl file as one pass) into a fresh
// record; false with the reason printed. Makes no GL objects.
bool GlslShader_ReadPreset(GlslShader *gs, const char *path);
// Appends the source at path, its include lines read in their place and its
// parameter lines taken out, to out. False, with the reason on one line,
// when the includes nest deeper than kGlslMaxIncludeDepth or the pass's
// files together go past kGlslMaxIncludes includes or kGlslMaxSourceBytes
// bytes: the pass cannot be used.
bool GlslShader_ReadShaderFile(GlslShader *gs, const char *path, ByteArray *out);
// Frees what the records own (GL objects are the caller's).
void GlslShader_FreeRecords(GlslShader *gs);
