// Coprocessor speed against real time: the CX4 core (20 MHz), the DSP-1's
// uPD77C25 interpreter (7.6 MHz) and the S-DD1 decompressor, each on its
// own; "x real time" is emulated time per host second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "snes/cx4.h"
#include "snes/dsp1.h"
#include "snes/sdd1.h"
#include "support/sdd1_encoder.h"

static const double kMasterHz = 21477272.0;
static const uint64_t kFrame = 357368;

// A CX4 program that never halts: multiply, read the data ROM, add, loop.
static void BM_Cx4BusyCore(benchmark::State &state) {
  std::vector<uint8_t> rom(0x10000, 0);
  const uint16_t program[] = {0x6405, 0x9861, 0x7000, 0x8401, 0x0801};
  for (size_t i = 0; i < sizeof(program) / 2; i++) {
    rom[2 * i] = (uint8_t)program[i];
    rom[2 * i + 1] = (uint8_t)(program[i] >> 8);
  }
  Cx4 *cx4 = cx4_create(rom.data(), (uint32_t)rom.size(), nullptr, 0);
  cx4_synthesize_data_rom(cx4);
  cx4_write(cx4, 0x7f4a, 0x80);
  cx4_write(cx4, 0x7f4f, 0);
  uint64_t clock = 0;
  cx4_sync(cx4, clock);
  for (auto _ : state) cx4_sync(cx4, clock += kFrame);
  state.counters["x real time"] =
      benchmark::Counter((double)state.iterations() * kFrame / kMasterHz, benchmark::Counter::kIsRate);
  cx4_destroy(cx4);
}
BENCHMARK(BM_Cx4BusyCore)->Unit(benchmark::kMicrosecond);

// A uPD77C25 program that keeps the ALU, the multiplier and data RAM busy:
// K and L loaded, then A += M into RAM[DP++], B -= RAM into L, looping.
static void BM_Dsp1Interpreter(benchmark::State &state) {
  Dsp1 *d = dsp1_create();
  const uint32_t program[] = {0xc48d0a, 0xc159cd, 0x25201f, 0x04802c, 0xa00008};
  for (size_t i = 0; i < sizeof(program) / sizeof(program[0]); i++) d->prom[i] = program[i];
  d->firmware_loaded = 1;
  uint64_t clock = 0;
  dsp1_sync(d, clock);
  for (auto _ : state) dsp1_sync(d, clock += kFrame);
  state.counters["x real time"] =
      benchmark::Counter((double)state.iterations() * kFrame / kMasterHz, benchmark::Counter::kIsRate);
  dsp1_destroy(d);
}
BENCHMARK(BM_Dsp1Interpreter)->Unit(benchmark::kMicrosecond);

// 64 KiB of 4-bit-plane tiles from a compressed stream.
static void BM_Sdd1Decompress64KiB(benchmark::State &state) {
  const std::vector<uint8_t> packed = sdd1_test::Encode(sdd1_test::Pattern(2, 65536), 2, 1);
  std::vector<uint8_t> out(65536);
  for (auto _ : state) {
    sdd1_decompress(out.data(), packed.data(), packed.size(), 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed((int64_t)state.iterations() * 65536);
}
BENCHMARK(BM_Sdd1Decompress64KiB)->Unit(benchmark::kMicrosecond);
