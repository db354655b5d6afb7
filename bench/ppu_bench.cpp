// Picture unit: frames per second of the fast and the per-pixel renderer on
// a busy scene (mode 1, three layers, 128 sprites, windows, colour math with
// the sub screen), of the fast renderer on that scene in mode 7, and of the
// fast renderer with widescreen margins of 272 pixels, also with the tile
// shadow answering BG1's and BG2's margin tiles.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "snes/ppu.h"
#include "snes/ppu_widescreen.h"
#include "snes/ws_shadow.h"

namespace {

Ppu *BusyScene() {
  Ppu *p = ppu_init();
  ppu_reset(p);
  std::mt19937 rng(7);
  for (int i = 0; i < 0x8000; i++) p->vram[i] = (uint16_t)rng();
  for (int i = 0; i < 256; i++) p->cgram[i] = (uint16_t)rng();
  for (int i = 0; i < 128; i++) {
    p->oam[2 * i] = (uint16_t)((rng() % 256) | (rng() % 224) << 8);
    p->oam[2 * i + 1] = (uint16_t)rng();
  }
  for (int i = 0; i < 32; i++) p->high_oam[i] = (uint8_t)(rng() & 0xaa);
  PpuRegs &r = p->regs;
  r.inidisp = 0x0f;
  r.bgmode = 0x09;
  r.obsel = 0x62;
  r.bgsc[0] = 0x41;
  r.bgsc[1] = 0x4a;
  r.bgsc[2] = 0x53;
  r.bg12nba = 0x21;
  r.bg34nba = 0x03;
  r.tm = 0x13;
  r.ts = 0x04;
  r.tmw = 0x11;
  r.w12sel = 0x02;
  r.wobjsel = 0x28;
  r.wh[0] = 40;
  r.wh[1] = 200;
  r.wh[2] = 100;
  r.wh[3] = 150;
  r.cgwsel = 0x12;
  r.cgadsub = 0x43;
  r.fixed_color = 0x1234;
  for (int i = 0; i < 3; i++) {
    r.hofs[i] = (uint16_t)(13 * i + 5);
    r.vofs[i] = (uint16_t)(7 * i + 1);
  }
  return p;
}

// The busy scene in mode 7, the plane rotated and scaled, with sprites.
Ppu *Mode7Scene() {
  Ppu *p = BusyScene();
  PpuRegs &r = p->regs;
  r.bgmode = 7;
  r.tm = 0x11;
  r.m7a = 0x00b5;
  r.m7b = -0x00b5;
  r.m7c = 0x00b5;
  r.m7d = 0x00b5;
  r.m7x = 0x0080;
  r.m7y = 0x0070;
  return p;
}

// Per-frame settings of widescreen frames, after the extra space.
typedef void FrameSetup(Ppu *p, int64_t frame);

void TrackBothLayers(Ppu *p, int64_t frame) {
  for (int layer = 0; layer < 2; layer++) WsShadowSetWorld(layer, 2048 + (int)(frame & 63), 0);
  WsShadowFrame(p);
}

void RenderFrames(benchmark::State &state, Ppu *(*scene)(), uint32_t flags, int extra = 0,
                  FrameSetup *setup = nullptr) {
  Ppu *p = scene();
  int width = 256 + 2 * extra;
  std::vector<uint32_t> px((size_t)width * 224);
  PpuBeginDrawing(p, px.data(), (uint32_t)width * 4, flags);
  int64_t frames = 0;
  for (auto _ : state) {
    if (extra) PpuSetExtraSpace(p, extra);
    if (setup) setup(p, frames);
    for (int line = 0; line <= 224; line++) ppu_runLine(p, line);
    benchmark::DoNotOptimize(px.data());
    frames++;
  }
  state.counters["fps"] = benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
  if (setup) WsShadowReset();
  ppu_free(p);
}

void BM_PpuFastRenderer(benchmark::State &state) { RenderFrames(state, BusyScene, kPpuRenderFast); }
void BM_PpuPerPixelRenderer(benchmark::State &state) { RenderFrames(state, BusyScene, 0); }
void BM_PpuFastRendererMode7(benchmark::State &state) { RenderFrames(state, Mode7Scene, kPpuRenderFast); }
void BM_PpuFastRendererExtra272(benchmark::State &state) { RenderFrames(state, BusyScene, kPpuRenderFast, 272); }
void BM_PpuFastRendererExtra272Shadow(benchmark::State &state) {
  RenderFrames(state, BusyScene, kPpuRenderFast, 272, TrackBothLayers);
}

BENCHMARK(BM_PpuFastRenderer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PpuPerPixelRenderer)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PpuFastRendererMode7)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PpuFastRendererExtra272)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PpuFastRendererExtra272Shadow)->Unit(benchmark::kMicrosecond);

}  // namespace
