// Mod services: drawing a 1,000-triangle textured mesh that covers about
// 160 x 160 pixels of a 256 x 224 frame at supersampling 1 and 4, and the
// mod sound mixer's cost for one second of 48,000 Hz stereo audio with all
// eight voices playing (looping, at different pitches).
#include <benchmark/benchmark.h>

#include <vector>

#include "host/host_mesh.h"
#include "host/mod_audio.h"
#include "support/mesh_blobs.h"

namespace {

void Project(void *, float *sx, float *sy, float x, float y, float z) {
  *sx = 48 + 160 * x / z;
  *sy = 32 + 160 * y / z;
}

void BM_MeshDraw(benchmark::State &state) {
  std::vector<uint8_t> blob = mesh_blobs::Grid(1000, kHostMeshTextured | kHostMeshBilinear | kHostMeshVertexColour);
  HostMesh *m = host_mesh_load(blob.data(), blob.size(), nullptr);
  if (!m) {
    state.SkipWithError("mesh refused");
    return;
  }
  std::vector<uint32_t> frame(256 * 224, 0xff203040u);
  HostMeshDrawParams p;
  host_mesh_draw_params_init(&p);
  p.mesh = m;
  p.project = Project;
  p.root[11] = 1;
  p.target = frame.data();
  p.target_pitch = 256 * 4;
  p.target_width = 256;
  p.target_height = 224;
  p.supersampling = (int)state.range(0);
  int pixels = 0;
  for (auto _ : state) pixels = host_mesh_draw(&p);
  state.counters["pixels"] = pixels;
  state.counters["draws/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  host_mesh_free(m);
}
BENCHMARK(BM_MeshDraw)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond);

void BM_ModAudioMixOneSecond(benchmark::State &state) {
  std::vector<int16_t> samples(2 * 32000);
  for (size_t i = 0; i < samples.size(); i++) samples[i] = (int16_t)((i * 7919) % 20000 - 10000);
  int clip = snes_mod_audio_register_pcm_s16(samples.data(), 32000, 32000, 2);
  for (int v = 0; v < kModAudioVoices; v++)
    snes_mod_audio_set_voice_pitch(snes_mod_audio_play_loop(clip, 60, 0, 0), 768 + 128 * v);
  // The device takes blocks of one sixtieth of its rate.
  std::vector<int16_t> block(2 * 800);
  for (auto _ : state) {
    for (int b = 0; b < 60; b++) snes_mod_audio_mix(block.data(), 800, 48000, 2);
    benchmark::DoNotOptimize(block.data());
  }
  state.counters["audio s/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  snes_mod_audio_unregister(clip);
}
BENCHMARK(BM_ModAudioMixOneSecond)->Unit(benchmark::kMicrosecond);

}  // namespace
