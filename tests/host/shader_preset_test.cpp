// Shader presets: reading the preset's keys and the passes' sources (no GL),
// and loading and drawing presets through the OpenGL renderer in a real X
// server (Mesa's llvmpipe), checked on the renderer's own screenshot of the
// window.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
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
#include "support/test_time.h"

// Xlib's macros clash with GoogleTest's names: last.
#include "x_window.h"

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

TEST(ShaderPreset, SourcesFollowIncludesAndTakeParameterLinesOut) {
  hostenv::TempDir dir;
  hostenv::WriteFile(dir / "main.glsl",
                     "  #include \"lib/common.inc\"\n"
                     "#pragma parameter GAIN \"Gain\" 0.5 0.0 2.0 0.1\n"
                     "void main() {}\n");
  std::filesystem::create_directory(dir / "lib");
  hostenv::WriteFile(dir / "lib/common.inc", "\t#pragma parameter BIAS \"Bias\" 0.1 -1 1\nfloat common;\n");

  GlslShader gs = {};
  GlslParam preset_bias = {};
  preset_bias.name = "BIAS";
  preset_bias.value = 0.75f;
  preset_bias.set_by_preset = true;
  gs.params.push_back(preset_bias);
  ByteArray out = {};
  EXPECT_TRUE(GlslShader_ReadShaderFile(&gs, (dir / "main.glsl").c_str(), &out));
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data), out.size), "float common;\nvoid main() {}\n");
  ASSERT_EQ(gs.params.size(), 2u);
  EXPECT_FLOAT_EQ(gs.params[0].value, 0.75f) << "the preset's value wins";
  EXPECT_FLOAT_EQ(gs.params[0].min, -1.0f);
  EXPECT_FLOAT_EQ(gs.params[1].value, 0.5f);
  EXPECT_FLOAT_EQ(gs.params[1].max, 2.0f);
  ByteArray_Destroy(&out);
  GlslShader_FreeRecords(&gs);
}

// Writes f0.glsl .. f<depth>.glsl in dir, each including the next one
// fanout times, the last declaring "float leaf;"; the path of f0.glsl.
std::string IncludeChain(const std::string &dir, int depth, int fanout) {
  for (int i = 0; i < depth; i++) {
    std::string text = "// f" + std::to_string(i) + "\n";
    for (int k = 0; k < fanout; k++) text += "#include \"f" + std::to_string(i + 1) + ".glsl\"\n";
    hostenv::WriteFile(dir + "/f" + std::to_string(i) + ".glsl", text);
  }
  hostenv::WriteFile(dir + "/f" + std::to_string(depth) + ".glsl", "float leaf;\n");
  return dir + "/f0.glsl";
}

// Includes nest at most 32 deep, and one pass's files together take at most
// 1024 includes and 4 MiB: past either the source is refused on one line
// (a file that includes itself twice would otherwise be read 2^33 times).
TEST(ShaderPreset, ASourceWhoseIncludesRunPastTheirBoundsIsRefusedOnOneLine) {
  const std::string big(1 << 20, '/');
  struct Case {
    const char *name;
    std::function<std::string(const hostenv::TempDir &)> write;  // the pass's file
    const char *reason;                                           // null: read whole
    size_t leaves;                                                // "float leaf;" lines read
  } cases[] = {
      {"a file that includes itself twice",
       [](const hostenv::TempDir &d) {
         hostenv::WriteFile(d / "a.glsl", "#include \"a.glsl\"\n#include \"a.glsl\"\n");
         return d / "a.glsl";
       },
       "includes nested deeper than 32 at '", 0},
      {"a 40-deep chain of two includes each", [](const hostenv::TempDir &d) { return IncludeChain(d.path(), 40, 2); },
       "includes nested deeper than 32 at '", 0},
      {"a 33-deep chain of one include each", [](const hostenv::TempDir &d) { return IncludeChain(d.path(), 33, 1); },
       "includes nested deeper than 32 at '", 0},
      {"a 32-deep chain of one include each", [](const hostenv::TempDir &d) { return IncludeChain(d.path(), 32, 1); },
       nullptr, 1},
      {"a 20-deep chain of two includes each", [](const hostenv::TempDir &d) { return IncludeChain(d.path(), 20, 2); },
       "more than 1024 includes, at '", 0},
      {"a 10-deep chain of two includes each (2046 includes)",
       [](const hostenv::TempDir &d) { return IncludeChain(d.path(), 10, 2); }, "more than 1024 includes, at '", 0},
      {"a 9-deep chain of two includes each (1022 includes)",
       [](const hostenv::TempDir &d) { return IncludeChain(d.path(), 9, 2); }, nullptr, 512},
      {"a 1 MiB file included four times",
       [&big](const hostenv::TempDir &d) {
         hostenv::WriteFile(d / "big.inc", big);
         hostenv::WriteFile(d / "a.glsl", "#include big.inc\n#include big.inc\n#include big.inc\n#include big.inc\n");
         return d / "a.glsl";
       },
       "more than 4194304 bytes of source with its includes, at '", 0},
      {"files of 4 MiB together",
       [&big](const hostenv::TempDir &d) {
         const std::string a = "#include big.inc\n#include big.inc\n#include big.inc\n#include rest.inc\n";
         hostenv::WriteFile(d / "big.inc", big);
         const std::string leaf = "\nfloat leaf;\n";
         hostenv::WriteFile(d / "rest.inc", big.substr(a.size() + leaf.size()) + leaf);
         hostenv::WriteFile(d / "a.glsl", a);
         return d / "a.glsl";
       },
       nullptr, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    hostenv::TempDir dir;
    const std::string pass = c.write(dir);
    GlslShader gs = {};
    ByteArray out = {};
    testing::internal::CaptureStderr();
    const bool ok = GlslShader_ReadShaderFile(&gs, pass.c_str(), &out);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string text(reinterpret_cast<char *>(out.data), out.size);
    if (c.reason) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(err.find("Shader source '" + pass + "' refused: " + c.reason), 0u) << err;
      EXPECT_EQ(err.find('\n'), err.size() - 1) << "one line: " << err;
    } else {
      EXPECT_TRUE(ok) << err;
      EXPECT_EQ(err, "");
      size_t leaves = 0;
      for (size_t at = text.find("float leaf;\n"); at != std::string::npos; at = text.find("float leaf;\n", at + 1))
        leaves++;
      EXPECT_EQ(leaves, c.leaves);
    }
    ByteArray_Destroy(&out);
    GlslShader_FreeRecords(&gs);
  }
}

// A file that cannot be read adds nothing and the source goes on; the same
// missing include a hundred times is named once.
TEST(ShaderPreset, IncludesThatCannotBeReadAreNamedOnceAndSkipped) {
  hostenv::TempDir dir;
  std::string text;
  for (int i = 0; i < 100; i++) text += "#include missing.inc\n";
  hostenv::WriteFile(dir / "a.glsl", text + "void main() {}\n");
  GlslShader gs = {};
  ByteArray out = {};
  testing::internal::CaptureStderr();
  EXPECT_TRUE(GlslShader_ReadShaderFile(&gs, (dir / "a.glsl").c_str(), &out));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Unable to read file '" + (dir / "missing.inc") + "'\nUnable to read 99 more files included by '" +
                     (dir / "a.glsl") + "'\n");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data), out.size), "void main() {}\n");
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

// ---- Through the program

// config.ini's lines that have the OpenGL renderer draw through preset.
std::string PresetConfig(const std::string &preset) {
  return "[Graphics]\nWindowSize = 640x480\nOutputMethod = OpenGL\nShader = " + preset + "\n";
}

// The tone ROM's program.
pid_t StartTone(const rebuilt::Program &program) {
  return program.Start({"--no-launcher", testdata::TestRom("tone")}, {"SDL_AUDIODRIVER=dummy"});
}

long MsSince(std::chrono::steady_clock::time_point start) {
  return (long)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

// A preset whose source includes run away is refused on one line and the
// game shows its plain picture within 10 s (a quiet machine's seconds,
// scaled), at every start: config.ini keeps the preset, as it keeps any
// preset that fails to load.
TEST(ShaderPresetProgram, ThePlainPictureComesAtEveryStartWhenAPresetsIncludesRunAway) {
  REQUIRE_X_SERVER();
  struct Case {
    const char *name;
    std::function<std::string(const std::string &)> write;  // the pass's file, in the folder given
    const char *reason;
    int starts;
  } cases[] = {
      {"a file that includes itself twice",
       [](const std::string &dir) {
         hostenv::WriteFile(dir + "/a.glsl", "#include \"a.glsl\"\n#include \"a.glsl\"\n");
         return dir + "/a.glsl";
       },
       "includes nested deeper than 32 at '", 2},
      {"a 40-deep chain of two includes each", [](const std::string &dir) { return IncludeChain(dir, 40, 2); },
       "includes nested deeper than 32 at '", 1},
      {"a 20-deep chain of two includes each", [](const std::string &dir) { return IncludeChain(dir, 20, 2); },
       "more than 1024 includes, at '", 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rebuilt::Program program;
    std::filesystem::create_directory(program.path("shaders"));
    const std::string pass = c.write(program.path("shaders"));
    program.WriteConfig(PresetConfig(pass));
    for (int start = 1; start <= c.starts; start++) {
      SCOPED_TRACE("start " + std::to_string(start));
      const auto t0 = std::chrono::steady_clock::now();
      const pid_t pid = StartTone(program);
      ASSERT_GT(pid, 0);
      xwin::XWindow x;
      ASSERT_TRUE(x.connected());
      const bool found = x.Find(pid, 10);
      xwin::Capture shot = found ? x.GrabWhenRed(program.path("window.xwd"), 10) : xwin::Capture();
      const long ms = MsSince(t0);
      if (found) x.Close();
      rebuilt::Result r = program.Wait(pid, 30);
      ASSERT_TRUE(found) << "no window\n" << r.err;
      ASSERT_GT(shot.width, 0) << r.err;
      EXPECT_TRUE(xwin::IsRed(shot.at(shot.width / 2, shot.height / 2))) << "no plain picture in time\n" << r.err;
      printf("[ timing ] %s, start %d: the plain picture after %ld ms\n", c.name, start, ms);
      EXPECT_TRUE(r.exited && r.status == 0) << r.err;
      const std::string line = "Shader source '" + pass + "' refused: " + c.reason;
      const size_t at = r.err.find(line);
      EXPECT_NE(at, std::string::npos) << r.err;
      EXPECT_EQ(r.err.find(" refused: ", at + line.size()), std::string::npos) << "refused once\n" << r.err;
      EXPECT_EQ(r.err.find("nested"), r.err.rfind("nested")) << r.err;
      EXPECT_NE(hostenv::ReadFile(program.path("config.ini")).find("\nShader = " + pass + "\n"), std::string::npos)
          << "config.ini keeps the preset";
    }
  }
}

// Bytes the process has read through read() and its kin.
uint64_t BytesRead(pid_t pid) {
  const std::string io = hostenv::ReadFile("/proc/" + std::to_string(pid) + "/io");
  const size_t at = io.find("rchar: ");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 7));
}

// Twenty passes of nearly 4 MiB of comments each: within every bound, and
// seconds of compiling. SIGTERM or SIGINT in the middle ends the program by
// that signal at once; SDL's own handlers would only queue a quit event,
// read after the last pass.
TEST(ShaderPresetProgram, AnEndSignalEndsAStartStillLoadingAPreset) {
  REQUIRE_X_SERVER();
  std::string comments;
  while (comments.size() < kGlslMaxSourceBytes - (64 << 10))
    comments += "// a line of comment that the compiler reads and throws away\n";
  const std::string source = Pass(comments + "uniform sampler2D Texture;\n"
                                             "void main() { FragColor = texture(Texture, uv); }\n");
  std::string preset = "shaders = 20\n";
  for (int i = 0; i < 20; i++) preset += "shader" + std::to_string(i) + " = slow.glsl\n";
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    rebuilt::Program program;
    hostenv::WriteFile(program.path("slow.glsl"), source);
    hostenv::WriteFile(program.path("slow.glslp"), preset);
    program.WriteConfig(PresetConfig(program.path("slow.glslp")));
    const pid_t pid = StartTone(program);
    ASSERT_GT(pid, 0);
    // Under way once two passes' sources have been read.
    const bool loading = testtime::WaitUntil([&] { return BytesRead(pid) > 2 * source.size(); }, 30);
    const auto t0 = std::chrono::steady_clock::now();
    kill(pid, sig);
    rebuilt::Result r = program.Wait(pid, 2);
    const long ms = MsSince(t0);
    ASSERT_TRUE(loading) << r.err;
    EXPECT_EQ(r.err.find("entering main loop"), std::string::npos) << "the load was over\n" << r.err;
    EXPECT_FALSE(r.exited) << r.err;
    EXPECT_EQ(r.status, -sig) << "ended by the signal (-1: still running after 2 s)\n" << r.err;
    printf("[ timing ] %s during the load: the program ended after %ld ms\n", strsignal(sig), ms);
  }
}

}  // namespace
