// Shader presets: reading the preset's keys and the passes' sources (no GL),
// and loading and drawing presets through the OpenGL renderer in a real X
// server (Mesa's llvmpipe), checked on the renderer's own screenshot of the
// window.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/glsl_shader.h"
#include "host/glsl_shader_internal.h"
#include "host/host_main_internal.h"
#include "host/opengl.h"
#include "host/opengl_internal.h"
#include "host/qor_config.h"
#include "rebuilt_program.h"
#include "support/testdata.h"

namespace {

// Vertex stage shared by the test passes: the quad through MVPMatrix and
// the texture coordinates on.
const char kVertex[] =
    "#if defined(VERTEX)\n"
    "in vec4 VertexCoord;\n"
    "in vec4 TexCoord;\n"
    "out vec2 uv;\n"
    "uniform mat4 MVPMatrix;\n"
    "void main() { gl_Position = MVPMatrix * VertexCoord; uv = TexCoord.xy; }\n"
    "#elif defined(FRAGMENT)\n"
    "in vec2 uv;\n"
    "out vec4 FragColor;\n";

std::string Pass(const std::string &fragment) { return kVertex + fragment + "#endif\n"; }

std::string ReadPresetError(const std::string &path, GlslShader *gs, bool *ok) {
  testing::internal::CaptureStderr();
  *ok = GlslShader_ReadPreset(gs, path.c_str());
  return testing::internal::GetCapturedStderr();
}

// A lookup image whose first data chunk is empty is refused before the
// decoder sees it (it would copy that chunk into a buffer not yet made).
TEST(ShaderPreset, LookupImageWithAnEmptyFirstDataChunkIsRefused) {
  hostenv::TempDir dir;
  const std::string png = dir / "lut.png";
  ASSERT_TRUE(testdata::WritePng(png, {0xFF0000u, 0x00FF00u, 0x0000FFu, 0xFFFFFFu}, 2, 2));
  for (bool empty_first : {false, true}) {
    if (empty_first) {
      ASSERT_TRUE(testdata::InsertEmptyPngData(png));
    }
    int w = 0, h = 0, channels = 0;
    uint8_t *pixels = GlslShader_LoadImage(png.c_str(), &w, &h, &channels);
    EXPECT_EQ(pixels != nullptr, !empty_first);
    if (pixels) {
      EXPECT_EQ(pixels[3 * 1 + 1], 0xFF) << "the second pixel is green";
    }
    GlslShader_FreeImage(pixels);
  }
}

TEST(ShaderPreset, AFirstKeyOtherThanAValidShaderCountFailsTheRead) {
  hostenv::TempDir dir;
  struct Case {
    const char *text;
  } cases[] = {{"shaders = 0\n"}, {"shaders = 21\n"}, {"shader0 = a.glsl\nshaders = 1\n"}, {""}};
  for (const Case &c : cases) {
    std::string path = dir / "p.glslp";
    hostenv::WriteFile(path, c.text);
    GlslShader gs = {};
    bool ok = true;
    std::string err = ReadPresetError(path, &gs, &ok);
    EXPECT_FALSE(ok) << c.text;
    EXPECT_NE(err.find("Unable to read file '" + path + "'\n"), std::string::npos) << err;
    GlslShader_FreeRecords(&gs);
    testing::internal::CaptureStderr();
    EXPECT_EQ(GlslShader_CreateFromFile(path.c_str()), nullptr) << c.text;
    testing::internal::GetCapturedStderr();
  }
}

TEST(ShaderPreset, KeysFillThePassesAndUnknownOnesAreReportedAndSkipped) {
  hostenv::TempDir dir;
  std::string path = dir / "p.glslp";
  hostenv::WriteFile(path,
                     "# two passes\n"
                     "shaders = \"2\"\n"
                     "shader0 = \"sub/first.glsl\"\n"
                     "shader1 = second.glsl\n"
                     "scale_type0 = Source\n"
                     "scale0 = 0.5\n"
                     "scale_type_y1 = absolute\n"
                     "scale_y1 = 100\n"
                     "filter_linear1 = true\n"
                     "wrap_mode0 = repeat\n"
                     "frame_count_mod1 = 4\n"
                     "scale_type2 = viewport\n"
                     "not a pair\n"
                     "textures = \"LUT; Noise\"\n"
                     "textures = Other\n"
                     "LUT = lut.png\n"
                     "LUT_linear = yes\n"
                     "Noise_wrap_mode = clamp_to_edge\n"
                     "parameters = \"GAIN;BIAS\"\n"
                     "BIAS = 0.25\n");
  GlslShader gs = {};
  bool ok = false;
  std::string err = ReadPresetError(path, &gs, &ok);
  ASSERT_TRUE(ok) << err;
  EXPECT_EQ(err, path + ":12: Unknown key 'scale_type2'\n" + path + ":13: Expecting key=value\n" + path +
                     ":15: Unknown key 'textures'\n");
  ASSERT_EQ(gs.n_pass, 2);
  EXPECT_EQ(std::string(gs.pass[1].filename), dir / "sub/first.glsl");
  EXPECT_EQ(std::string(gs.pass[2].filename), dir / "second.glsl");
  EXPECT_EQ(gs.pass[1].scale_type_x, kGlslScaleSource);
  EXPECT_EQ(gs.pass[1].scale_type_y, kGlslScaleSource);
  EXPECT_FLOAT_EQ(gs.pass[1].scale_x, 0.5f);
  EXPECT_EQ(gs.pass[1].wrap_mode, (uint32_t)GL_REPEAT);
  EXPECT_EQ(gs.pass[2].scale_type_x, kGlslScaleUnset);
  EXPECT_EQ(gs.pass[2].scale_type_y, kGlslScaleAbsolute);
  EXPECT_FLOAT_EQ(gs.pass[2].scale_y, 100.0f);
  EXPECT_EQ(gs.pass[2].filter, kGlslFilterLinear);
  EXPECT_EQ(gs.pass[2].frame_count_mod, 4u);
  EXPECT_EQ(gs.pass[2].wrap_mode, (uint32_t)GL_CLAMP_TO_BORDER);
  ASSERT_EQ(gs.textures.size(), 2u);
  EXPECT_EQ(gs.textures[0].id, "LUT");
  EXPECT_EQ(std::string(gs.textures[0].filename), dir / "lut.png");
  EXPECT_EQ(gs.textures[0].filter, kGlslFilterLinear);
  EXPECT_EQ(gs.textures[1].wrap_mode, (uint32_t)GL_CLAMP_TO_EDGE);
  ASSERT_EQ(gs.params.size(), 2u);
  EXPECT_FALSE(gs.params[0].set_by_preset);
  EXPECT_TRUE(gs.params[1].set_by_preset);
  EXPECT_FLOAT_EQ(gs.params[1].value, 0.25f);
  GlslShader_FreeRecords(&gs);
}

TEST(ShaderPreset, SourcesFollowIncludesTakeParameterLinesOutAndStopAtACycle) {
  hostenv::TempDir dir;
  hostenv::WriteFile(dir / "main.glsl",
                     "  #include \"lib/common.inc\"\n"
                     "#pragma parameter GAIN \"Gain\" 0.5 0.0 2.0 0.1\n"
                     "void main() {}\n");
  std::filesystem::create_directory(dir / "lib");
  hostenv::WriteFile(dir / "lib/common.inc", "\t#pragma parameter BIAS \"Bias\" 0.1 -1 1\nfloat common;\n");
  hostenv::WriteFile(dir / "a.glsl", "// a\n#include b.glsl\n");
  hostenv::WriteFile(dir / "b.glsl", "// b\n#include a.glsl\n");

  GlslShader gs = {};
  GlslParam preset_bias = {};
  preset_bias.name = "BIAS";
  preset_bias.value = 0.75f;
  preset_bias.set_by_preset = true;
  gs.params.push_back(preset_bias);
  ByteArray out = {};
  GlslShader_ReadShaderFile(&gs, (dir / "main.glsl").c_str(), &out);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data), out.size), "float common;\nvoid main() {}\n");
  ASSERT_EQ(gs.params.size(), 2u);
  EXPECT_FLOAT_EQ(gs.params[0].value, 0.75f) << "the preset's value wins";
  EXPECT_FLOAT_EQ(gs.params[0].min, -1.0f);
  EXPECT_FLOAT_EQ(gs.params[1].value, 0.5f);
  EXPECT_FLOAT_EQ(gs.params[1].max, 2.0f);
  ByteArray_Destroy(&out);

  testing::internal::CaptureStderr();
  GlslShader_ReadShaderFile(&gs, (dir / "a.glsl").c_str(), &out);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Includes nested too deeply at '"), std::string::npos) << err;
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data), 5), "// a\n");
  ByteArray_Destroy(&out);
  GlslShader_FreeRecords(&gs);
}

// ---- Through the renderer

// An OpenGL renderer on an 800 x 480 window in this process; the frame is
// drawn and the screenshot read back. Window and context stay to the end of
// the process, as in the program.
class GlPreset {
 public:
  GlPreset() : cwd_(dir_.path()) {
    saved_ = g_config;
    g_config.ignore_aspect_ratio = 0;
    g_config.display_aspect = 0;
    g_config.linear_filtering = 0;
    g_config.shader = nullptr;
    ok_ = SDL_Init(SDL_INIT_VIDEO) == 0;
    OpenGLRenderer_Create(&gl_);
    window_ = ok_ ? SDL_CreateWindow("gl", 0, 0, 800, 480, SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN) : nullptr;
    ok_ = window_ && gl_.Init(window_);
  }
  ~GlPreset() { g_config = saved_; }
  bool ok() const { return ok_; }
  const hostenv::TempDir &dir() const { return dir_; }

  // Reconfigures with Shader = path (null: none).
  void Use(const char *path) {
    g_config.shader = path;
    gl_.Reconfigure();
  }
  // Draws the 256 x 224 frame and returns the window's screenshot, rows
  // from the top, 0x00RRGGBB.
  std::vector<uint32_t> Draw(const std::vector<uint32_t> &frame) {
    uint32_t *pixels = nullptr;
    int pitch = 0;
    gl_.BeginDraw(256, 224, &pixels, &pitch);
    if (!pixels) return {};
    std::copy(frame.begin(), frame.end(), pixels);
    std::filesystem::remove_all(dir_ / "screenshots");
    OpenGLRenderer_RequestScreenshot();
    gl_.EndDraw();
    std::string bmp;
    for (const auto &e : std::filesystem::directory_iterator(dir_ / "screenshots")) bmp = hostenv::ReadFile(e.path());
    if (bmp.size() != 54 + 800 * 480 * 4) return {};
    std::vector<uint32_t> window(800 * 480);
    for (int y = 0; y < 480; y++)
      for (int x = 0; x < 800; x++) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(bmp.data()) + 54 + ((479 - y) * 800 + x) * 4;
        window[y * 800 + x] = (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0];
      }
    return window;
  }

 private:
  hostenv::TempDir dir_;
  hostenv::ScopedCwd cwd_;
  Config saved_;
  RendererFuncs gl_ = {};
  SDL_Window *window_ = nullptr;
  bool ok_ = false;
};

// The frame in 8 x 8 blocks: red = 8 bx, green = 9 by, blue = 7 bx + 13 by.
std::vector<uint32_t> BlockFrame() {
  std::vector<uint32_t> f(256 * 224);
  for (int y = 0; y < 224; y++)
    for (int x = 0; x < 256; x++) {
      uint32_t bx = x / 8, by = y / 8;
      f[y * 256 + x] = 0xFF000000u | (8 * bx) << 16 | (9 * by) << 8 | ((7 * bx + 13 * by) & 0xFF);
    }
  return f;
}

// Pass 1 renders at half size and turns (r, g, b) into (g, b, r); pass 2
// reads Pass1 and turns it again, into (b, r, g) of the frame; pass 3 takes
// red from PassPrev2 (pass 1: the frame's green), green from Orig (the
// frame's red) and blue from its input (pass 2: the frame's blue). All
// sampling is nearest, so each block of the frame shows (g, r, b) in its
// place of the 640 x 480 picture at x 80.
TEST(ShaderPresetGl, AThreePassPresetDrawsWhatItsPassesCompute) {
  REQUIRE_X_SERVER();
  GlPreset gl;
  ASSERT_TRUE(gl.ok()) << SDL_GetError();
  hostenv::WriteFile(gl.dir() / "p1.glsl", Pass("uniform sampler2D Texture;\n"
                                                "void main() { FragColor = vec4(texture(Texture, uv).gbr, 1.0); }\n"));
  hostenv::WriteFile(gl.dir() / "p2.glsl",
                     Pass("uniform sampler2D Pass1Texture;\n"
                          "void main() { FragColor = vec4(texture(Pass1Texture, uv).gbr, 1.0); }\n"));
  hostenv::WriteFile(gl.dir() / "p3.glsl",
                     Pass("uniform sampler2D Texture, PassPrev2Texture, OrigTexture;\n"
                          "void main() {\n"
                          "  FragColor = vec4(texture(PassPrev2Texture, uv).r, texture(OrigTexture, uv).r,\n"
                          "                   texture(Texture, uv).r, 1.0);\n"
                          "}\n"));
  std::string preset = gl.dir() / "three.glslp";
  hostenv::WriteFile(preset,
                     "shaders = 3\nshader0 = p1.glsl\nscale_type0 = source\nscale0 = 0.5\nfilter_linear0 = false\n"
                     "shader1 = p2.glsl\nshader2 = p3.glsl\n");
  testing::internal::CaptureStderr();
  gl.Use(preset.c_str());
  std::vector<uint32_t> w = gl.Draw(BlockFrame());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(w.size(), 800u * 480u) << err;
  int wrong = 0;
  for (uint32_t by = 0; by < 28; by++)
    for (uint32_t bx = 0; bx < 32; bx++) {
      int x = 80 + 20 * bx + 10, y = (int)(by * 480 / 28.0 + 480 / 56.0);
      uint32_t want = (9 * by) << 16 | (8 * bx) << 8 | ((7 * bx + 13 * by) & 0xFF);
      if (w[y * 800 + x] != want && wrong++ < 5)
        ADD_FAILURE() << "block (" << bx << "," << by << ") at (" << x << "," << y << "): " << std::hex
                      << w[y * 800 + x] << " want " << want;
    }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(w[240 * 800 + 79], 0u) << "letterbox";
  EXPECT_EQ(w[240 * 800 + 720], 0u) << "letterbox";
}

TEST(ShaderPresetGl, LoadingKeepsTheVersionLineClampsParametersAndFindsHistoryAndTextures) {
  REQUIRE_X_SERVER();
  GlPreset gl;
  ASSERT_TRUE(gl.ok()) << SDL_GetError();
  const hostenv::TempDir &dir = gl.dir();
  // After "#define VERTEX" a version line would not compile.
  hostenv::WriteFile(dir / "v130.glsl", "#version 130\n" + Pass("uniform sampler2D Texture;\n"
                                                               "void main() { FragColor = texture(Texture, uv); }\n"));
  hostenv::WriteFile(dir / "params.glsl",
                     "#pragma parameter GAIN \"Gain\" 5.0 0.0 1.0 0.1\n"
                     "#pragma parameter BIAS \"Bias\" 0.2 0.0 1.0 0.1\n" +
                         Pass("uniform sampler2D Texture, Prev2Texture, LUT;\n"
                              "#ifdef PARAMETER_UNIFORM\nuniform float GAIN, BIAS;\n#endif\n"
                              "void main() { FragColor = texture(Texture, uv) * GAIN + BIAS + "
                              "texture(Prev2Texture, uv) + texture(LUT, uv); }\n"));
  std::string preset = dir / "params.glslp";
  hostenv::WriteFile(preset,
                     "shaders = 1\nshader0 = params.glsl\nparameters = \"BIAS;EXTRA\"\nBIAS = 0.7\nEXTRA = 3\n"
                     "textures = \"LUT;Missing\"\nLUT = lut.png\nMissing = missing.png\n");
  ASSERT_TRUE(testdata::WritePng(dir / "lut.png", {0xFF0000u, 0x00FF00u}, 2, 1));

  testing::internal::CaptureStderr();
  GlslShader *v130 = GlslShader_CreateFromFile((dir / "v130.glsl").c_str());
  GlslShader *gs = GlslShader_CreateFromFile(preset.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(v130) << err;
  EXPECT_EQ(v130->n_pass, 1);
  EXPECT_EQ(v130->history_depth, 0);
  ASSERT_TRUE(gs) << err;
  EXPECT_NE(err.find("Unable to read PNG '" + (dir / "missing.png") + "'\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("lut.png"), std::string::npos) << err;
  EXPECT_EQ(gs->history_depth, 3) << "Prev2";
  ASSERT_EQ(gs->params.size(), 3u);
  for (const GlslParam &p : gs->params) {
    float want = p.name == "GAIN" ? 1.0f : p.name == "BIAS" ? 0.7f : 0.0f;
    EXPECT_FLOAT_EQ(p.value, want) << p.name;
    EXPECT_GE(p.uniform[1], p.name == "EXTRA" ? -1 : 0) << p.name;
  }
  ASSERT_EQ(gs->textures.size(), 2u);
  EXPECT_GE(gs->textures[0].uniform[1], 0);
  GlslShader_Destroy(v130);
  GlslShader_Destroy(gs);
}

// Shader = the swap preset turns the red frame blue at the next
// Reconfigure; the same path again keeps the loaded preset (its file is gone
// by then), an empty one drops it.
TEST(ShaderPresetGl, ReconfigureLoadsOrDropsThePresetWhenThePathChanges) {
  REQUIRE_X_SERVER();
  GlPreset gl;
  ASSERT_TRUE(gl.ok()) << SDL_GetError();
  std::string preset = gl.dir() / "swap.glsl";
  hostenv::WriteFile(preset, Pass("uniform sampler2D Texture;\n"
                                  "void main() { FragColor = vec4(texture(Texture, uv).gbr, 1.0); }\n"));
  std::vector<uint32_t> red(256 * 224, 0xFFFF0000u);
  const size_t centre = 240 * 800 + 400;
  EXPECT_EQ(gl.Draw(red).at(centre), 0xFF0000u);
  std::string path = preset;
  gl.Use(path.c_str());
  EXPECT_EQ(gl.Draw(red).at(centre), 0x0000FFu);
  std::filesystem::remove(preset);
  std::string same = preset;  // an equal text at another address
  gl.Use(same.c_str());
  EXPECT_EQ(gl.Draw(red).at(centre), 0x0000FFu) << "not loaded again";
  gl.Use("");
  EXPECT_EQ(gl.Draw(red).at(centre), 0xFF0000u);
}

}  // namespace
