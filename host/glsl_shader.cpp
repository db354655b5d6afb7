/*
 * Loads a chain of GLSL passes from a preset, or a single .glsl file, and draws each frame through
 * it. GlslShader_CreateFromFile parses the preset, compiles the passes, uploads the lookup
 * textures and only then looks up uniform locations, because sources can add parameters. Entry 0
 * of the pass array stands for the incoming frame, so pass i reads entry i - 1 and the preset's
 * own numbers are one lower. GlslShader_Render walks the passes in order and then, if history is
 * kept, trades the frame's texture for the oldest one. Building, rendering and destroying GL
 * objects need the GL context current.
 */
#include "host/glsl_shader.h"

#include <SDL2/SDL.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "host/glsl_shader_internal.h"
#include "host/host_base.h"
#include "host/image_decode.h"
#include "host/opengl_internal.h"
#include "host/qor_config.h"

enum : uint64_t { kPresetMaxBytes = 1 << 20 };

// ---- Reading the preset

static bool s_has_suffix(const char *text, const char *suffix) {
  size_t n = strlen(text), m = strlen(suffix);
  return n >= m && strcmp(text + n - m, suffix) == 0;
}

// The pass number written right after name, with nothing following it, when
// it is below the pass count; -1 otherwise.
static int s_pass_number(const GlslShader *gs, const char *key, const char *name) {
  const char *rest = SkipPrefix(key, name);
  if (!rest || !*rest) return -1;
  int n = 0;
  for (; *rest; rest++) {
    // The limit is tested before another digit is taken in, so a long digit string cannot overflow
    // n.
    if (*rest < '0' || *rest > '9' || n >= kGlslMaxPasses) return -1;
    n = n * 10 + (*rest - '0');
  }
  return n < gs->n_pass ? n : -1;
}

static uint8_t s_scale_type(const char *value) {
  if (StringEqualsNoCase(value, "source")) return kGlslScaleSource;
  if (StringEqualsNoCase(value, "viewport")) return kGlslScaleViewport;
  if (StringEqualsNoCase(value, "absolute")) return kGlslScaleAbsolute;
  return kGlslScaleUnset;
}

// "clamp" is the legacy GL_CLAMP, which a core profile does not have; it
// clamps as clamp-to-edge does.
static uint32_t s_wrap_mode(const char *value) {
  if (!strcmp(value, "repeat")) return GL_REPEAT;
  if (!strcmp(value, "clamp_to_edge") || !strcmp(value, "clamp")) return GL_CLAMP_TO_EDGE;
  return GL_CLAMP_TO_BORDER;
}

static bool s_bool(const char *value) {
  uint8_t b = 0;
  return ParseBool(value, &b) && b;
}

static char *s_resolve(const char *base, const char *name) {
  return name[0] == '/' ? strdup(name) : ReplaceFilenameWithNewPath(base, name);
}

static bool ParseConfigKeyPass(GlslShader *gs, const char *preset, const char *key, const char *value) {
  static const char *const kKeys[] = {"filter_linear", "scale_type",  "scale_type_x",      "scale_type_y",
                                      "scale",         "scale_x",     "scale_y",           "shader",
                                      "wrap_mode",     "mipmap_input", "frame_count_mod",  "float_framebuffer",
                                      "srgb_framebuffer", "alias"};
  for (int k = 0; k < (int)(sizeof(kKeys) / sizeof(kKeys[0])); k++) {
    // A key that merely begins with a shorter entry is not mistaken for it: "scale_type_x0" tried
    // against "scale_type" leaves "_x0", which is not a number, and the search goes on to
    // "scale_type_x".
    int n = s_pass_number(gs, key, kKeys[k]);
    if (n < 0) continue;
    GlslPass *p = &gs->pass[n + 1];
    switch (k) {
      case 0: p->filter = s_bool(value) ? kGlslFilterLinear : kGlslFilterNearest; break;
      case 1: p->scale_type_x = p->scale_type_y = s_scale_type(value); break;
      case 2: p->scale_type_x = s_scale_type(value); break;
      case 3: p->scale_type_y = s_scale_type(value); break;
      case 4: p->scale_x = p->scale_y = strtof(value, nullptr); break;
      case 5: p->scale_x = strtof(value, nullptr); break;
      case 6: p->scale_y = strtof(value, nullptr); break;
      case 7:
        free(p->filename);
        p->filename = s_resolve(preset, value);
        break;
      case 8: p->wrap_mode = s_wrap_mode(value); break;
      case 9: p->mipmap_input = s_bool(value); break;
      case 10: p->frame_count_mod = (uint32_t)strtoul(value, nullptr, 10); break;
      case 11: p->float_framebuffer = s_bool(value); break;
      case 12: p->srgb_framebuffer = s_bool(value); break;
      // alias ends up here: it is recognised, so no unknown-key message appears, but nothing is
      // stored.
      default: break;
    }
    return true;
  }
  return false;
}

static GlslParam *s_find_param(GlslShader *gs, const char *name) {
  for (GlslParam &p : gs->params)
    if (p.name == name) return &p;
  return nullptr;
}

// Returns the existing entry for a known name, so a parameter listed in the preset and declared in
// several sources has one record. The pointer is into a vector and holds only until the next
// parameter is added.
static GlslParam *s_add_param(GlslShader *gs, const char *name) {
  if (GlslParam *p = s_find_param(gs, name)) return p;
  GlslParam p = {};
  p.name = name;
  for (int32_t &u : p.uniform) u = -1;
  gs->params.push_back(p);
  return &gs->params.back();
}

// Names separated by ";", each trimmed of blanks; empty names are skipped.
template <typename Fn>
static void s_each_name(char *value, Fn fn) {
  char *cursor = value;
  while (cursor) {
    char *name = NextDelim(&cursor, ';');
    if (!name) break;
    char *end = name + strlen(name);
    while (end > name && (end[-1] == ' ' || end[-1] == '\t')) *--end = 0;
    if (*name) fn(name);
  }
}

static void ParseTextures(GlslShader *gs, char *value) {
  s_each_name(value, [gs](const char *name) {
    if (gs->textures.size() >= kGlslMaxTextures) return;
    GlslTexture t = {};
    t.id = name;
    t.filter = kGlslFilterNearest;
    t.wrap_mode = GL_CLAMP_TO_BORDER;
    for (int32_t &u : t.uniform) u = -1;
    gs->textures.push_back(t);
  });
}

static void ParseParameters(GlslShader *gs, char *value) {
  s_each_name(value, [gs](const char *name) { s_add_param(gs, name); });
}

static bool ParseTextureKeyValue(GlslShader *gs, const char *preset, const char *key, const char *value) {
  for (GlslTexture &t : gs->textures) {
    const char *rest = SkipPrefix(key, t.id.c_str());
    if (!rest) continue;
    if (!*rest) {
      free(t.filename);
      t.filename = s_resolve(preset, value);
    } else if (!strcmp(rest, "_wrap_mode")) {
      t.wrap_mode = s_wrap_mode(value);
    } else if (!strcmp(rest, "_mipmap")) {
      t.mipmap = s_bool(value);
    } else if (!strcmp(rest, "_linear")) {
      t.filter = s_bool(value) ? kGlslFilterLinear : kGlslFilterNearest;
    } else {
      // Only the prefix matched, so another texture may own the key: with "lut" and "lut2" listed,
      // the key "lut2" leaves "2" for the first and then matches the second in full.
      continue;
    }
    return true;
  }
  return false;
}

static bool ParseParameterKeyValue(GlslShader *gs, const char *key, const char *value) {
  // The name has to be known already, so a preset must list it under "parameters" before giving
  // its value.
  GlslParam *p = s_find_param(gs, key);
  if (!p) return false;
  p->value = strtof(value, nullptr);
  p->set_by_preset = true;
  return true;
}

static void s_init_passes(GlslShader *gs, int n) {
  gs->n_pass = n;
  // One entry more than the passes, for the frame at index 0. calloc also leaves each filename
  // null, which lets the free calls run on passes that were not named.
  gs->pass = static_cast<GlslPass *>(calloc((size_t)n + 1, sizeof(GlslPass)));
  if (!gs->pass) Die("malloc failed");
  for (int i = 0; i <= n; i++) {
    gs->pass[i].scale_x = gs->pass[i].scale_y = 1.0f;
    gs->pass[i].wrap_mode = GL_CLAMP_TO_BORDER;
  }
}

bool GlslShader_ReadPreset(GlslShader *gs, const char *path) {
  if (s_has_suffix(path, ".glsl")) {
    s_init_passes(gs, 1);
    gs->pass[1].filename = strdup(path);
    return true;
  }
  char *text = ReadWholeFile(path, kPresetMaxBytes, nullptr);
  char *cursor = text;
  int lineno = 0;
  while (char *line = NextLineStripComments(&cursor)) {
    lineno++;
    if (!*line) continue;
    char *value = SplitKeyValue(line);
    if (!value) {
      fprintf(stderr, "%s:%d: Expecting key=value\n", path, lineno);
      continue;
    }
    if (*value == '"') {
      value++;
      if (char *quote = strchr(value, '"')) *quote = 0;
    }
    // "shaders" must be the first key, because it sizes the pass array that the other keys fill.
    // Another key, or a count outside 1 to kGlslMaxPasses, leaves n_pass at 0 and the load fails
    // below.
    if (gs->n_pass == 0) {
      if (strcmp(line, "shaders") != 0) {
        fprintf(stderr, "%s:%d: Expecting 'shaders'\n", path, lineno);
        break;
      }
      long n = strtol(value, nullptr, 10);
      if (n < 1 || n > kGlslMaxPasses) break;
      s_init_passes(gs, (int)n);
      continue;
    }
    // Pass keys are tried first, then the two lists, then keys that belong to a listed texture or
    // parameter; a list must therefore stand above the keys that use its names.
    if (ParseConfigKeyPass(gs, path, line, value)) continue;
    if (!strcmp(line, "textures") && gs->textures.empty()) {
      ParseTextures(gs, value);
    } else if (!strcmp(line, "parameters")) {
      ParseParameters(gs, value);
    } else if (!ParseTextureKeyValue(gs, path, line, value) && !ParseParameterKeyValue(gs, line, value)) {
      fprintf(stderr, "%s:%d: Unknown key '%s'\n", path, lineno, line);
    }
  }
  free(text);
  if (gs->n_pass == 0) {
    fprintf(stderr, "Unable to read file '%s'\n", path);
    return false;
  }
  return true;
}

// ---- Reading a pass's source

static void s_read_parameter_line(GlslShader *gs, char *cursor) {
  char *name = NextPossiblyQuotedString(&cursor);
  if (!name || !*name) return;
  NextPossiblyQuotedString(&cursor);  // the description
  float numbers[3] = {0, 0, 0};
  for (float &f : numbers) {
    if (!cursor) break;
    char *end = nullptr;
    f = strtof(cursor, &end);
    cursor = end;
  }
  bool is_new = !s_find_param(gs, name);
  GlslParam *p = s_add_param(gs, name);
  // A value from the preset wins over the source's default, but the range is taken from the source
  // either way.
  if (is_new || !p->set_by_preset) p->value = numbers[0];
  p->min = numbers[1];
  p->max = numbers[2];
}

// What a pass's source has cost so far, over all its files.
struct GlslSourceBudget {
  int includes;
  uint64_t bytes;
  int unreadable;  // files that could not be read
  bool refused;
};

#if defined(__GNUC__)
__attribute__((format(printf, 3, 4)))
#endif
static void s_refuse_source(GlslSourceBudget *b, const char *pass, const char *format, ...) {
  char reason[1200];
  va_list args;
  va_start(args, format);
  vsnprintf(reason, sizeof(reason), format, args);
  va_end(args);
  fprintf(stderr, "Shader source '%s' refused: %s\n", pass, reason);
  b->refused = true;
}

static void s_read_source(GlslShader *gs, const char *pass, const char *path, ByteArray *out, int depth,
                          GlslSourceBudget *b) {
  if (depth > kGlslMaxIncludeDepth) {
    s_refuse_source(b, pass, "includes nested deeper than %d at '%s' (an include cycle?)", kGlslMaxIncludeDepth,
                    path);
    return;
  }
  size_t length = 0;
  int why = kAtomicFileReadOk;
  char *text = atomic_file_read_whole(path, kGlslMaxSourceBytes - b->bytes, &length, &why);
  if (why == kAtomicFileReadNoMemory) Die("malloc failed");
  if (why == kAtomicFileReadTooLarge) {
    s_refuse_source(b, pass, "more than %llu bytes of source with its includes, at '%s'",
                    (unsigned long long)kGlslMaxSourceBytes, path);
    return;
  }
  if (!text) {
    // Repeats are counted and named once at the end.
    if (b->unreadable++ == 0) fprintf(stderr, "Unable to read file '%s'\n", path);
    return;
  }
  b->bytes += length;
  char *cursor = text;
  while (cursor && *cursor && !b->refused) {
    char *line = cursor;
    char *newline = strchr(cursor, '\n');
    if (newline) {
      *newline = 0;
      cursor = newline + 1;
    } else {
      cursor = nullptr;
    }
    while (*line == ' ' || *line == '\t') line++;
    if (const char *rest = SkipPrefix(line, "#include")) {
      char *words = const_cast<char *>(rest);
      char *name = NextPossiblyQuotedString(&words);
      if (name && *name) {
        // The depth limit alone would not bound the work well: if each file includes two others,
        // ten levels already make 2 + 4 + ... + 1024 = 2046 reads.
        if (++b->includes > kGlslMaxIncludes) {
          s_refuse_source(b, pass, "more than %d includes, at '%s' (a file included over and over?)",
                          kGlslMaxIncludes, path);
          break;
        }
        char *included = s_resolve(path, name);
        if (!included) Die("malloc failed");
        s_read_source(gs, pass, included, out, depth + 1, b);
        free(included);
      }
    } else if (const char *rest = SkipPrefix(line, "#pragma parameter")) {
      s_read_parameter_line(gs, const_cast<char *>(rest));
    } else {
      // The newline is put back even after a last line that had none, so text from the including
      // file starts on a line of its own.
      ByteArray_AppendData(out, line, strlen(line));
      ByteArray_AppendData(out, "\n", 1);
    }
  }
  free(text);
}

// Returns false only for a refused source. An unreadable one still returns true, with out possibly
// empty, so s_build_pass tests the size as well; in both cases the caller must destroy out.
bool GlslShader_ReadShaderFile(GlslShader *gs, const char *path, ByteArray *out) {
  GlslSourceBudget b = {};
  s_read_source(gs, path, path, out, 0, &b);
  if (b.unreadable > 1) fprintf(stderr, "Unable to read %d more files included by '%s'\n", b.unreadable - 1, path);
  return !b.refused;
}

// ---- GL objects

// "Error" or "While" (a log beside success); a null stage is the link.
static void s_print_log(const char *what, const char *stage, const char *file, const char *log) {
  if (stage)
    fprintf(stderr, "%s compiling %s shader in file '%s':\n%s\n", what, stage, file, log);
  else
    fprintf(stderr, "%s linking shader in file '%s':\n%s\n", what, file, log);
}

// Both stages come from the same text, told apart by the VERTEX or FRAGMENT define. GLSL wants
// #version ahead of everything but comments and blanks, so a version line that opens the source is
// lifted out and the defines go in behind it; other sources get 330.
static bool GlslPass_Compile(GlslPass *p, GLenum stage, const char *source) {
  const char *version = "#version 330\n", *rest = source;
  std::string first_line;
  if (!strncmp(source, "#version", 8)) {
    const char *newline = strchr(source, '\n');
    size_t n = newline ? (size_t)(newline - source) + 1 : strlen(source);
    first_line.assign(source, n);
    // Without this newline the first #define would join the version line.
    if (!newline) first_line += '\n';
    version = first_line.c_str();
    rest = source + (newline ? n : strlen(source));
  }
  const char *pieces[3] = {version,
                           stage == GL_VERTEX_SHADER ? "#define VERTEX\n#define PARAMETER_UNIFORM\n"
                                                     : "#define FRAGMENT\n#define PARAMETER_UNIFORM\n",
                           rest};
  GLuint shader = g_gl.CreateShader(stage);
  g_gl.ShaderSource(shader, 3, pieces, nullptr);
  g_gl.CompileShader(shader);
  GLint ok = 0;
  char log[256] = "";
  g_gl.GetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  g_gl.GetShaderInfoLog(shader, sizeof(log), nullptr, log);
  const char *stage_name = stage == GL_VERTEX_SHADER ? "vertex" : "fragment";
  if (!ok) {
    s_print_log("Error", stage_name, p->filename, log);
    g_gl.DeleteShader(shader);
    return false;
  }
  if (log[0]) s_print_log("While", stage_name, p->filename, log);
  g_gl.AttachShader(p->program, shader);
  g_gl.DeleteShader(shader);  // freed with the program
  return true;
}

static void s_texture_parameters(GLint min_filter, GLint mag_filter, GLint wrap) {
  g_gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, min_filter);
  g_gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, mag_filter);
  g_gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, wrap);
  g_gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, wrap);
}

// Builds one pass: flattened source, program, then framebuffer and texture. On failure a program
// already created stays in the record for GlslShader_Destroy to delete.
static bool s_build_pass(GlslShader *gs, int i) {
  GlslPass *p = &gs->pass[i];
  if (!p->filename) {
    fprintf(stderr, "shader%d attribute missing\n", i - 1);
    return false;
  }
  ByteArray source = {};
  if (!GlslShader_ReadShaderFile(gs, p->filename, &source)) {
    ByteArray_Destroy(&source);
    return false;
  }
  if (source.size == 0) {
    ByteArray_Destroy(&source);
    fprintf(stderr, "Couldn't read shader in file '%s'\n", p->filename);
    return false;
  }
  ByteArray_AppendData(&source, "", 1);
  p->program = g_gl.CreateProgram();
  const char *text = reinterpret_cast<const char *>(source.data);
  bool ok = GlslPass_Compile(p, GL_VERTEX_SHADER, text) && GlslPass_Compile(p, GL_FRAGMENT_SHADER, text);
  ByteArray_Destroy(&source);
  if (!ok) return false;
  g_gl.LinkProgram(p->program);
  GLint linked = 0;
  char log[256] = "";
  g_gl.GetProgramiv(p->program, GL_LINK_STATUS, &linked);
  g_gl.GetProgramInfoLog(p->program, sizeof(log), nullptr, log);
  if (!linked) {
    s_print_log("Error", nullptr, p->filename, log);
    return false;
  }
  if (log[0]) s_print_log("While", nullptr, p->filename, log);
  g_gl.GenFramebuffers(1, &p->fbo);
  g_gl.GenTextures(1, &p->gl_texture);
  g_gl.BindTexture(GL_TEXTURE_2D, p->gl_texture);
  s_texture_parameters(GL_NEAREST, GL_NEAREST, GL_CLAMP_TO_EDGE);
  return true;
}

// A missing or undecodable image does not fail the shader: the texture object stays without an
// image and is still bound in Render.
static void s_build_texture(GlslTexture *t) {
  g_gl.GenTextures(1, &t->gl_texture);
  g_gl.BindTexture(GL_TEXTURE_2D, t->gl_texture);
  bool linear = t->filter == kGlslFilterLinear;
  GLint min = t->mipmap ? (linear ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST) : linear ? GL_LINEAR : GL_NEAREST;
  s_texture_parameters(min, linear ? GL_LINEAR : GL_NEAREST, (GLint)t->wrap_mode);
  if (!t->filename) return;
  ImageDecoded image = {};
  if (!image_decode_file(t->filename, 0, &image)) {
    fprintf(stderr, "Unable to read PNG '%s'\n", t->filename);
    return;
  }
  GLenum format = image.channels == 4 ? GL_RGBA : image.channels == 3 ? GL_RGB : GL_RED;
  // Rows are read as tightly packed: five RGB pixels take 15 bytes, while the default alignment of
  // 4 would make GL step 16.
  g_gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
  g_gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  g_gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, image.width, image.height, 0, format, GL_UNSIGNED_BYTE, image.pixels);
  g_gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
  image_decode_free(image.pixels);
  if (t->mipmap) g_gl.GenerateMipmap(GL_TEXTURE_2D);
}

// Looks up the four names that share a prefix: "Prev1" gives Prev1Texture, Prev1InputSize,
// Prev1TextureSize and Prev1TexCoord. Names the program does not use come back as -1.
static GlslTextureGroup s_group(GLuint program, const char *prefix) {
  std::string p = prefix;
  return GlslTextureGroup{g_gl.GetUniformLocation(program, (p + "Texture").c_str()),
                          g_gl.GetUniformLocation(program, (p + "InputSize").c_str()),
                          g_gl.GetUniformLocation(program, (p + "TextureSize").c_str()),
                          g_gl.GetAttribLocation(program, (p + "TexCoord").c_str())};
}

static void s_lookup_locations(GlslShader *gs, int i) {
  GlslPass *p = &gs->pass[i];
  GLuint program = p->program;
  // Uniform calls act on the current program, so the matrix below needs this one in use.
  g_gl.UseProgram(program);
  p->mvp_matrix = g_gl.GetUniformLocation(program, "MVPMatrix");
  if (p->mvp_matrix >= 0) {
    // Column-major; maps 0..1 to clip space as 2v - 1, so corner (0,0) lands on (-1,-1) and (1,1)
    // on (1,1).
    static const float kOrtho[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, -1, 0, -1, -1, 0, 1};
    g_gl.UniformMatrix4fv(p->mvp_matrix, 1, GL_FALSE, kOrtho);
  }
  p->input = s_group(program, "");
  p->orig = s_group(program, "Orig");
  for (int k = 0; k < kGlslPrevGroups; k++)
    p->prev[k] = s_group(program, k == 0 ? "Prev" : ("Prev" + std::to_string(k)).c_str());
  for (int j = 0; j < gs->n_pass; j++) {
    p->pass[j] = s_group(program, ("Pass" + std::to_string(j)).c_str());
    p->pass_prev[j] = s_group(program, ("PassPrev" + std::to_string(j)).c_str());
  }
  p->output_size = g_gl.GetUniformLocation(program, "OutputSize");
  p->frame_count = g_gl.GetUniformLocation(program, "FrameCount");
  p->frame_direction = g_gl.GetUniformLocation(program, "FrameDirection");
  p->lut_tex_coord = g_gl.GetAttribLocation(program, "LUTTexCoord");
  p->vertex_coord = g_gl.GetAttribLocation(program, "VertexCoord");
  for (GlslTexture &t : gs->textures) t.uniform[i] = g_gl.GetUniformLocation(program, t.id.c_str());
  for (GlslParam &param : gs->params) param.uniform[i] = g_gl.GetUniformLocation(program, param.name.c_str());
  // The deepest history any pass samples: a program using Prev2Texture (k = 2) needs 3 past
  // frames. Later passes can only raise the figure.
  for (int k = 0; k < kGlslPrevGroups; k++)
    if (p->prev[k].texture >= 0 && gs->history_depth < k + 1) gs->history_depth = k + 1;
}

void GlslShader_FreeRecords(GlslShader *gs) {
  if (gs->pass)
    for (int i = 0; i <= gs->n_pass; i++) free(gs->pass[i].filename);
  free(gs->pass);
  gs->pass = nullptr;
  for (GlslTexture &t : gs->textures) free(t.filename);
  gs->textures.clear();
  gs->params.clear();
}

GlslShader *GlslShader_CreateFromFile(const char *path) {
  char local[1024];
  // A bundled shader is looked for under SDL's base path first; if it cannot be opened there, the
  // path is used as given.
  if (SkipPrefix(path, "assets/shaders/")) {
    if (char *base = SDL_GetBasePath()) {
      snprintf(local, sizeof(local), "%s%s", base, path);
      SDL_free(base);
      if (FILE *f = atomic_file_fopen_read(local, nullptr)) {
        fclose(f);
        path = local;
      }
    }
  }
  GlslShader *gs = new GlslShader();
  if (!GlslShader_ReadPreset(gs, path)) {
    GlslShader_Destroy(gs);
    return nullptr;
  }
  for (int i = 1; i <= gs->n_pass; i++) {
    if (!s_build_pass(gs, i)) {
      GlslShader_Destroy(gs);
      return nullptr;
    }
  }
  for (GlslTexture &t : gs->textures) s_build_texture(&t);
  // Has to wait until all sources are read, since they supply the ranges. A value of 5 with a
  // range of 0 to 2 becomes 2.
  for (GlslParam &p : gs->params) p.value = p.value < p.min ? p.min : p.value < p.max ? p.value : p.max;
  for (int i = 1; i <= gs->n_pass; i++) s_lookup_locations(gs, i);
  // Stand in for the frames before the first. With kGlslHistory a power of two, these are the
  // slots that Render's (frame_count - 1 - k) % kGlslHistory reaches while frame_count is still 0.
  for (int k = 0; k < gs->history_depth; k++) g_gl.GenTextures(1, &gs->history[kGlslHistory - 1 - k].gl_texture);

  // Eight x,y pairs for a four-vertex strip. The first four are positions and also the texture
  // coordinates of passes drawn into textures; the last four are the same corners with y flipped,
  // for the last pass: position (0,0) samples (0,1).
  static const float kCorners[16] = {0, 0, 1, 0, 0, 1, 1, 1, 0, 1, 1, 1, 0, 0, 1, 0};
  g_gl.GenVertexArrays(1, &gs->vao);
  g_gl.GenBuffers(1, &gs->vbo);
  g_gl.BindBuffer(GL_ARRAY_BUFFER, gs->vbo);
  g_gl.BufferData(GL_ARRAY_BUFFER, sizeof(kCorners), kCorners, GL_STATIC_DRAW);
  g_gl.BindBuffer(GL_ARRAY_BUFFER, 0);
  g_gl.UseProgram(0);
  return gs;
}

// ---- Rendering

// A pass's output size on one axis, cut to an integer and kept within 1 to
// 65,535 (the record's 16 bits; a preset may give any scale).
static int s_output_size(uint8_t type, float scale, int previous, int viewport, bool last) {
  double size;
  switch (type) {
    case kGlslScaleViewport: size = (double)scale * viewport; break;
    case kGlslScaleAbsolute: size = scale; break;
    case kGlslScaleSource: size = (double)previous * scale; break;
    // No type given: the last pass fills the viewport and the others scale their input.
    default: size = last ? viewport : (double)previous * scale; break;
  }
  // Written as a negation so that NaN, which fails the comparison, also gives 1.
  if (!(size >= 1)) return 1;
  return size > 0xFFFF ? 0xFFFF : (int)size;
}

struct GlslBinder {
  int unit;
  int attribs[2 * (kGlslMaxPasses + kGlslPrevGroups + 4)];
  int n_attribs;
  size_t coords;  // byte offset of the texture coordinates in the vertex buffer
};

static void s_attrib(GlslBinder *b, int location, size_t offset) {
  if (location < 0) return;
  g_gl.EnableVertexAttribArray((GLuint)location);
  // Stride 0 means tightly packed pairs; the pointer argument is a byte offset into the bound
  // vertex buffer.
  g_gl.VertexAttribPointer((GLuint)location, 2, GL_FLOAT, GL_FALSE, 0, reinterpret_cast<void *>(offset));
  if (b->n_attribs < (int)(sizeof(b->attribs) / sizeof(b->attribs[0]))) b->attribs[b->n_attribs++] = location;
}

static void s_bind_group(GlslBinder *b, const GlslTextureGroup &g, GLuint texture, int w, int h) {
  if (g.texture >= 0) {
    g_gl.ActiveTexture(GL_TEXTURE0 + b->unit);
    g_gl.BindTexture(GL_TEXTURE_2D, texture);
    g_gl.Uniform1i(g.texture, b->unit);
    b->unit++;
  }
  if (g.input_size >= 0) g_gl.Uniform2f(g.input_size, (float)w, (float)h);
  if (g.texture_size >= 0) g_gl.Uniform2f(g.texture_size, (float)w, (float)h);
  s_attrib(b, g.tex_coord, b->coords);
}

static void s_bind_unit(GlslBinder *b, GLint uniform, GLuint texture) {
  if (uniform < 0) return;
  g_gl.ActiveTexture(GL_TEXTURE0 + b->unit);
  g_gl.BindTexture(GL_TEXTURE_2D, texture);
  g_gl.Uniform1i(uniform, b->unit);
  b->unit++;
}

// Draws the frame into a rectangle of the framebuffer bound at the call. When history is kept,
// *frame holds a different texture on return, so the caller must not hold on to the old name.
void GlslShader_Render(GlslShader *gs, GlTextureRecord *frame, int x, int y, int width, int height) {
  GlslPass *passes = gs->pass;
  passes[0].gl_texture = frame->gl_texture;
  passes[0].width = frame->width;
  passes[0].height = frame->height;
  GLint previous_fbo = 0;
  g_gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &previous_fbo);
  g_gl.BindVertexArray(gs->vao);
  g_gl.BindBuffer(GL_ARRAY_BUFFER, gs->vbo);

  for (int i = 1; i <= gs->n_pass; i++) {
    GlslPass *p = &passes[i];
    const GlslPass *prev = &passes[i - 1];
    bool last = i == gs->n_pass;
    // Uses the size just computed for the pass before, so scales chain: a 256-wide frame at source
    // scale 2 and then 1.5 gives 512 and 768.
    int ow = s_output_size(p->scale_type_x, p->scale_x, prev->width, width, last);
    int oh = s_output_size(p->scale_type_y, p->scale_y, prev->height, height, last);
    p->width = (uint16_t)ow;
    p->height = (uint16_t)oh;
    if (last) {
      g_gl.BindFramebuffer(GL_FRAMEBUFFER, (GLuint)previous_fbo);
      // The last pass fills the given rectangle whatever its scale; ow and oh then serve only the
      // OutputSize uniform.
      g_gl.Viewport(x, y, width, height);
    } else {
      g_gl.ActiveTexture(GL_TEXTURE0);
      g_gl.BindTexture(GL_TEXTURE_2D, p->gl_texture);
      // sRGB wins when both formats are asked for. Storage is specified anew each frame, so the
      // size can follow the window and the input.
      if (p->srgb_framebuffer) {
        // Makes GL encode to sRGB on write; switched off after the draw so that the next pass is
        // unaffected.
        g_gl.Enable(GL_FRAMEBUFFER_SRGB);
        g_gl.TexImage2D(GL_TEXTURE_2D, 0, GL_SRGB8_ALPHA8, ow, oh, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
      } else if (p->float_framebuffer) {
        g_gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, ow, oh, 0, GL_RGBA, GL_FLOAT, nullptr);
      } else {
        g_gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, ow, oh, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
      }
      g_gl.Viewport(0, 0, ow, oh);
      g_gl.BindFramebuffer(GL_FRAMEBUFFER, p->fbo);
      g_gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, p->gl_texture, 0);
    }

    // The input's sampling.
    g_gl.ActiveTexture(GL_TEXTURE0);
    g_gl.BindTexture(GL_TEXTURE_2D, prev->gl_texture);
    // A filter from the preset decides; without one only the last pass follows the user's setting
    // and the others sample nearest.
    bool linear = p->filter == kGlslFilterLinear ||
                  (p->filter == kGlslFilterUnset && last && g_config.linear_filtering);
    GLint min = linear ? GL_LINEAR : GL_NEAREST;
    if (p->mipmap_input) {
      min = linear ? GL_LINEAR_MIPMAP_LINEAR : GL_NEAREST_MIPMAP_NEAREST;
      g_gl.GenerateMipmap(GL_TEXTURE_2D);
    }
    // These settings belong to the texture, not to the pass, so a texture read again further on as
    // Orig or PassN keeps what was set when it was last a pass's direct input.
    s_texture_parameters(min, linear ? GL_LINEAR : GL_NEAREST, (GLint)p->wrap_mode);

    g_gl.UseProgram(p->program);
    GlslBinder b = {};
    b.coords = last ? 8 * sizeof(float) : 0;
    s_bind_group(&b, p->input, prev->gl_texture, prev->width, prev->height);
    if (p->output_size >= 0) g_gl.Uniform2f(p->output_size, (float)ow, (float)oh);
    // A modulus of 0 means the count runs on; with 60, frame 130 is passed as 10.
    if (p->frame_count >= 0)
      g_gl.Uniform1i(p->frame_count, (GLint)(p->frame_count_mod ? gs->frame_count % p->frame_count_mod : gs->frame_count));
    if (p->frame_direction >= 0) g_gl.Uniform1i(p->frame_direction, 1);
    s_attrib(&b, p->lut_tex_coord, b.coords);
    s_attrib(&b, p->vertex_coord, 0);
    s_bind_group(&b, p->orig, passes[0].gl_texture, passes[0].width, passes[0].height);
    for (int k = 0; k < gs->history_depth; k++) {
      // k = 0 is the frame before this one: at frame_count 5 it reads slot 4 % kGlslHistory.
      const GlslHistoryEntry &h = gs->history[(gs->frame_count - (uint32_t)(k + 1)) % kGlslHistory];
      if (h.gl_texture) s_bind_group(&b, p->prev[k], h.gl_texture, h.width, h.height);
    }
    for (const GlslTexture &t : gs->textures) s_bind_unit(&b, t.uniform[i], t.gl_texture);
    // Earlier passes are reachable by number and by distance. In pass 3, pass 1 is Pass1 and
    // PassPrev2, and pass 2 is Pass2 and PassPrev1.
    for (int j = 1; j < i; j++) {
      const GlslPass *earlier = &passes[j];
      s_bind_group(&b, p->pass[j], earlier->gl_texture, earlier->width, earlier->height);
      s_bind_group(&b, p->pass_prev[i - j], earlier->gl_texture, earlier->width, earlier->height);
    }
    for (const GlslParam &param : gs->params)
      if (param.uniform[i] >= 0) g_gl.Uniform1f(param.uniform[i], param.value);

    g_gl.ActiveTexture(GL_TEXTURE0);
    g_gl.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    // The vertex array object is shared by the passes, and the next program may use other
    // locations.
    for (int a = 0; a < b.n_attribs; a++) g_gl.DisableVertexAttribArray((GLuint)b.attribs[a]);
    g_gl.Disable(GL_FRAMEBUFFER_SRGB);
  }

  g_gl.BindFramebuffer(GL_FRAMEBUFFER, (GLuint)previous_fbo);
  g_gl.UseProgram(0);
  g_gl.ActiveTexture(GL_TEXTURE0);
  g_gl.BindTexture(GL_TEXTURE_2D, 0);
  g_gl.BindBuffer(GL_ARRAY_BUFFER, 0);
  g_gl.BindVertexArray(0);

  // The frame goes into the history; the caller uploads the next one into
  // the texture of the oldest entry kept.
  if (gs->history_depth) {
    gs->history[gs->frame_count % kGlslHistory] = GlslHistoryEntry{frame->gl_texture, frame->width, frame->height};
    // With a depth of 1, frame 5 has just been stored and the texture of frame 4 goes back to the
    // caller. The slot is then cleared so that one texture has one owner. At a depth equal to
    // kGlslHistory this would be the slot just written, so the depth must stay below it.
    GlslHistoryEntry *oldest = &gs->history[(gs->frame_count - (uint32_t)gs->history_depth) % kGlslHistory];
    *frame = GlTextureRecord{oldest->gl_texture, oldest->width, oldest->height};
    *oldest = GlslHistoryEntry{};
  }
  gs->frame_count++;
}

// Accepts null and a half-built shader, since failures in GlslShader_CreateFromFile end here;
// objects whose name is 0 were not created and are skipped.
void GlslShader_Destroy(GlslShader *gs) {
  if (!gs) return;
  if (gs->pass && g_gl.DeleteProgram) {
    // Starts at 1 because entry 0 merely borrows the caller's frame texture.
    for (int i = 1; i <= gs->n_pass; i++) {
      GlslPass *p = &gs->pass[i];
      if (p->program) g_gl.DeleteProgram(p->program);
      if (p->gl_texture) g_gl.DeleteTextures(1, &p->gl_texture);
      if (p->fbo) g_gl.DeleteFramebuffers(1, &p->fbo);
    }
  }
  if (g_gl.DeleteTextures) {
    for (GlslTexture &t : gs->textures)
      if (t.gl_texture) g_gl.DeleteTextures(1, &t.gl_texture);
    for (GlslHistoryEntry &h : gs->history)
      if (h.gl_texture) g_gl.DeleteTextures(1, &h.gl_texture);
    if (gs->vbo) g_gl.DeleteBuffers(1, &gs->vbo);
    if (gs->vao) g_gl.DeleteVertexArrays(1, &gs->vao);
  }
  GlslShader_FreeRecords(gs);
  delete gs;
}
