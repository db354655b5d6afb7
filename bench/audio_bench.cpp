// Audio throughput: emulated frames (17,088 audio cycles each) per second,
// for the audio unit alone with the sound CPU busy and all eight voices
// playing through echo, and for the whole console through the harness while
// our BRR ROM keeps the sound CPU, the S-DSP and the ports busy.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "runtime/common_rtl.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/snes.h"
#include "snes/spc.h"
#include "support/harness.h"
#include "support/testdata.h"

namespace {

// MOV $F2,#reg ; MOV $F3,#val
void PutReg(std::vector<uint8_t> &code, uint8_t reg, uint8_t val) {
  const uint8_t op[6] = {0x8F, reg, 0xF2, 0x8F, val, 0xF3};
  code.insert(code.end(), op, op + 6);
}

Apu *BusyUnit() {
  Apu *apu = apu_init();
  apu_reset(apu);
  std::vector<uint8_t> p;
  const uint8_t global[][2] = {{0x6C, 0x00}, {0x5D, 0x03}, {0x0C, 0x60}, {0x1C, 0x60}, {0x2C, 0x30},
                               {0x3C, 0x30}, {0x6D, 0x60}, {0x7D, 0x02}, {0x0D, 0x40}, {0x0F, 0x50},
                               {0x1F, 0x20}, {0x4D, 0xFF}, {0x2D, 0x08}};
  for (auto &r : global) PutReg(p, r[0], r[1]);
  for (int v = 0; v < 8; v++) {
    uint8_t base = (uint8_t)(v << 4);
    PutReg(p, base | 0x0, 0x30);
    PutReg(p, base | 0x1, 0x30);
    PutReg(p, base | 0x3, (uint8_t)(0x08 + v));  // different pitches
    PutReg(p, base | 0x5, 0x8E);
    PutReg(p, base | 0x6, 0xE0);
  }
  PutReg(p, 0x4C, 0xFF);
  const uint8_t loop[] = {
      0x8F, 0x10, 0xFA,  // MOV $FA,#16: timer 0 every 2 ms
      0x8F, 0x01, 0xF1,  // MOV $F1,#1
      0xE4, 0xFD,        // wait: MOV A,$FD
      0xF0, 0xFC,        //       BEQ wait
      0x8D, 0x4C,        // MOV Y,#$4C: key every voice on again
      0xCB, 0xF2,        // MOV $F2,Y
      0xE8, 0xFF,        // MOV A,#$FF
      0xC4, 0xF3,        // MOV $F3,A
      0x2F, 0xF2,        // BRA wait
  };
  p.insert(p.end(), loop, loop + sizeof(loop));
  memcpy(apu->ram + 0x0200, p.data(), p.size());
  const uint8_t dir[] = {0x00, 0x04, 0x09, 0x04};
  memcpy(apu->ram + 0x0300, dir, sizeof(dir));
  const uint8_t brr[] = {0xB0, 0x01, 0x23, 0x45, 0x67, 0x76, 0x54, 0x32, 0x10,
                         0xA7, 0x77, 0x77, 0x99, 0x99, 0x77, 0x77, 0x99, 0x99};
  memcpy(apu->ram + 0x0400, brr, sizeof(brr));
  apu->iplVisible = 0;
  apu->spc->pc = 0x0200;
  apu->spc->sp = 0xEF;
  return apu;
}

void BM_AudioUnitFrames(benchmark::State &state) {
  Apu *apu = BusyUnit();
  std::vector<int16_t> out(2 * kDspRingFrames);
  for (auto _ : state) {
    apu_run(apu, kApuCyclesPerFrame);
    benchmark::DoNotOptimize(dsp_getSamples(apu->dsp, out.data(), kDspRingFrames));
  }
  state.counters["frames/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
  apu_free(apu);
}
BENCHMARK(BM_AudioUnitFrames);

// Interpreter only, every frame drawn, the output ring drained as the host's
// audio callback would.
void BM_BrrVoicesRomFrames(benchmark::State &state) {
  if (!harness::BootFile(testdata::TestRom("brr_voices"))) {
    state.SkipWithError("brr_voices test ROM missing");
    return;
  }
  std::vector<int16_t> out(2 * kDspRingFrames);
  for (auto _ : state) {
    harness::RunFrames(1);
    benchmark::DoNotOptimize(dsp_getSamples(g_snes->apu->dsp, out.data(), kDspRingFrames));
  }
  state.counters["frames/s"] = benchmark::Counter((double)state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BrrVoicesRomFrames)->Unit(benchmark::kMicrosecond)->Iterations(3000);

}  // namespace
