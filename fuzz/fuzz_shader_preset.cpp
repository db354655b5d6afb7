// A shader preset and a pass source from outside: the input is the preset
// text, then "\n--source--\n" and the source a.glsl (which the preset may
// name and which may include itself, once or many times). Reading never
// fails for anything but a missing or bad pass count, keeps every count in
// its bounds; the source read ends (refused past its bounds, or whole) with
// no more than the bytes bound (and a line feed a file) and leaves no
// include or parameter line behind.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "host/glsl_shader_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static std::string dir = fuzz::EnterTempDir("shader_preset");
  fuzz::Bytes preset, source;
  bool found = false;
  fuzz::SplitOn(data, size, "\n--source--\n", &preset, &source, &found);
  std::string preset_path = dir + "/p.glslp", source_path = dir + "/a.glsl";
  if (!fuzz::WriteFile(preset_path, preset) || !fuzz::WriteFile(source_path, source)) fuzz::Fail("cannot write");

  GlslShader gs = {};
  if (GlslShader_ReadPreset(&gs, preset_path.c_str())) {
    FUZZ_CHECK(gs.n_pass >= 1 && gs.n_pass <= kGlslMaxPasses, "pass count %d", gs.n_pass);
    FUZZ_CHECK(gs.textures.size() <= kGlslMaxTextures, "%zu textures", gs.textures.size());
  } else {
    FUZZ_CHECK(gs.n_pass == 0 && !gs.pass, "a failed read with passes");
  }
  ByteArray out = {};
  GlslShader_ReadShaderFile(&gs, source_path.c_str(), &out);
  // A line feed may follow the last line of each file read.
  FUZZ_CHECK(out.size <= kGlslMaxSourceBytes + kGlslMaxIncludes + 1, "%zu bytes of source", (size_t)out.size);
  std::string text(reinterpret_cast<const char *>(out.data), (size_t)out.size);
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    FUZZ_CHECK(end != std::string::npos, "a line without its line feed");
    std::string line = text.substr(at, end - at);
    FUZZ_CHECK(line.rfind("#include", 0) != 0 && line.rfind("#pragma parameter", 0) != 0, "kept '%s'", line.c_str());
    at = end + 1;
  }
  ByteArray_Destroy(&out);
  GlslShader_FreeRecords(&gs);
  return 0;
}
