// 65816 interpreter core: instructions per second on a tight loop over a flat
// 16 MiB bus, with and without the word callbacks.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "snes/interp816.h"

namespace {

struct FlatMemory {
  std::vector<uint8_t> mem = std::vector<uint8_t>(1 << 24);
};

uint8_t Read(void *u, uint32_t a) { return static_cast<FlatMemory *>(u)->mem[a]; }
void Write(void *u, uint32_t a, uint8_t v) { static_cast<FlatMemory *>(u)->mem[a] = v; }
bool ReadWord(void *u, uint32_t lo, uint32_t hi, uint16_t *v) {
  auto &m = static_cast<FlatMemory *>(u)->mem;
  *v = (uint16_t)(m[lo] | m[hi] << 8);
  return true;
}
bool WriteWord(void *u, uint32_t lo, uint32_t hi, uint16_t v, bool) {
  auto &m = static_cast<FlatMemory *>(u)->mem;
  m[lo] = (uint8_t)v;
  m[hi] = (uint8_t)(v >> 8);
  return true;
}

// Native mode, 16-bit registers: add 1 to each word of a 512-byte table, forever.
const uint8_t kLoop[] = {
    0x18, 0xfb,              // 8000 CLC; XCE
    0xc2, 0x30,              // 8002 REP #$30
    0xa2, 0x00, 0x00,        // 8004 LDX #$0000
    0xbd, 0x00, 0x10,        // 8007 LDA $1000,X
    0x18,                    // 800A CLC
    0x69, 0x01, 0x00,        // 800B ADC #$0001
    0x9d, 0x00, 0x10,        // 800E STA $1000,X
    0xe8, 0xe8,              // 8011 INX; INX
    0xe0, 0x00, 0x02,        // 8013 CPX #$0200
    0xd0, 0xef,              // 8016 BNE $8007
    0x80, 0xea,              // 8018 BRA $8004
};

void RunLoop(benchmark::State &state, bool words) {
  FlatMemory bus;
  memcpy(&bus.mem[0x8000], kLoop, sizeof kLoop);
  bus.mem[0xfffc] = 0x00;
  bus.mem[0xfffd] = 0x80;
  Interp816 *core = interp816_init(&bus, Read, Write);
  if (words) {
    core->read_word = ReadWord;
    core->write_word = WriteWord;
  }
  interp816_reset(core);
  constexpr int kBatch = 4096;
  int64_t cycles = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; i++) cycles += interp816_runOpcode(core);
  }
  benchmark::DoNotOptimize(cycles);
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["cpu_cycles/insn"] = (double)cycles / (double)(state.iterations() * kBatch);
  interp816_free(core);
}

void BM_Interp816LoopWordCallbacks(benchmark::State &state) { RunLoop(state, true); }
void BM_Interp816LoopByteCallbacks(benchmark::State &state) { RunLoop(state, false); }

}  // namespace

BENCHMARK(BM_Interp816LoopWordCallbacks);
BENCHMARK(BM_Interp816LoopByteCallbacks);
