// What a refusal costs: small image files that claim large pictures, and
// pass sources whose includes run away, each refused before the work it
// claims (the goal: well under 100 ms each, sanitizers included). Beside
// them the largest picture the decoder takes, for scale.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/glsl_shader_internal.h"
#include "host/host_test_env.h"
#include "host/image_decode.h"
#include "support/image_files.h"

namespace {

// Standard error goes to /dev/null while it lives: every refusal says why.
class QuietStderr {
 public:
  // The initializer duplicates descriptor 2 before dup2 replaces it, as the destructor needs that
  // copy to restore. The flush comes first so that text buffered earlier still reaches the real
  // stream.
  QuietStderr() : saved_(dup(2)) {
    fflush(stderr);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(null);
  }
  // Flushed before the restore, so that buffered refusal messages go to /dev/null and not to the
  // terminal.
  ~QuietStderr() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

// The caller builds the file once, outside the timed loop; expect is the decoder's return value, 0
// for a refusal and 1 for a picture.
void Decode(benchmark::State &state, const std::string &file, int expect) {
  QuietStderr quiet;
  for (auto _ : state) {
    ImageDecoded image = {};
    const int ok = image_decode_memory(reinterpret_cast<const uint8_t *>(file.data()), file.size(), "bench", 0, &image);
    image_decode_free(image.pixels);
    if (ok != expect) state.SkipWithError("unexpected outcome");
  }
}

// An 18-byte header and 49 bytes of data make the 67; the claimed 24-bit pixels would need 6168 x
// 6168 x 3 = 114,132,672 bytes.
void BM_ImageRefusedTga67BytesClaiming6168x6168(benchmark::State &state) {
  Decode(state, imagefiles::Tga(2, 6168, 6168, 24, std::string(49, '\x7F')), 0);
}
// The one packet, 0xFF and a colour, repeats that colour for 128 pixels, where 16,000,000 are
// claimed.
void BM_ImageRefusedRunLengthTgaClaiming4000x4000(benchmark::State &state) {
  Decode(state, imagefiles::Tga(10, 4000, 4000, 24, "\xFF\x10\x20\x30"), 0);
}
void BM_ImageRefusedPngClaiming4000x4000(benchmark::State &state) {
  Decode(state, imagefiles::Png(4000, 4000, 8, 6, std::string(41, '\0')), 0);
}
void BM_ImageRefusedJpegClaiming4000x4000(benchmark::State &state) {
  Decode(state, imagefiles::JpegClaiming(imagefiles::Jpeg(16, 16, 1, std::vector<uint8_t>(256, 0x80)), 4000, 4000), 0);
}
// A 1x1 8-bit grey picture needs two bytes, a filter byte and a sample, against the 16,777,216
// zeros packed here.
void BM_ImageRefusedPngInflatingTo16MiBFor1x1(benchmark::State &state) {
  Decode(state, imagefiles::Png(1, 1, 8, 0, std::string(16 << 20, '\0')), 0);
}
void BM_ImageTaken1BitPngAtTheBudget(benchmark::State &state) {
  // A row is 8192 / 8 = 1024 bytes and its filter byte, hence 1025.
  Decode(state, imagefiles::Png(8192, 2048, 1, 0, std::string((size_t)2048 * 1025, '\0')), 1);
}

// A pass source read until its bounds refuse it.
void ReadSource(benchmark::State &state, int depth, int fanout) {
  hostenv::TempDir dir;
  // Each file includes the next one fanout times, so full expansion would hold fanout^depth copies
  // of the leaf: 2^20 = 1,048,576 at depth 20.
  for (int i = 0; i < depth; i++) {
    std::string text;
    for (int k = 0; k < fanout; k++) text += "#include \"f" + std::to_string(i + 1) + ".glsl\"\n";
    hostenv::WriteFile(dir / ("f" + std::to_string(i) + ".glsl"), text);
  }
  hostenv::WriteFile(dir / ("f" + std::to_string(depth) + ".glsl"), "float leaf;\n");
  const std::string pass = dir / "f0.glsl";
  QuietStderr quiet;
  for (auto _ : state) {
    // A fresh shader for each read, so no records carry over from the one before.
    GlslShader gs = {};
    ByteArray out = {};
    if (GlslShader_ReadShaderFile(&gs, pass.c_str(), &out)) state.SkipWithError("the source was taken");
    // Released after a refusal too, as the read may have left partial text and records.
    ByteArray_Destroy(&out);
    GlslShader_FreeRecords(&gs);
  }
}
void BM_ShaderSourceRefused40DeepChainOfTwoIncludes(benchmark::State &state) { ReadSource(state, 40, 2); }
void BM_ShaderSourceRefused20DeepChainOfTwoIncludes(benchmark::State &state) { ReadSource(state, 20, 2); }

}  // namespace

BENCHMARK(BM_ImageRefusedTga67BytesClaiming6168x6168)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageRefusedRunLengthTgaClaiming4000x4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageRefusedPngClaiming4000x4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageRefusedJpegClaiming4000x4000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImageRefusedPngInflatingTo16MiBFor1x1)->Unit(benchmark::kMicrosecond);
// In milliseconds, since this case decodes all 16,777,216 pixels.
BENCHMARK(BM_ImageTaken1BitPngAtTheBudget)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShaderSourceRefused40DeepChainOfTwoIncludes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShaderSourceRefused20DeepChainOfTwoIncludes)->Unit(benchmark::kMicrosecond);
