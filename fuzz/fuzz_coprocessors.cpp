// What the coprocessors read from outside: the first byte picks the reader,
// the rest is its input.
//   0  a CX4 data ROM dump (cx4.rom): taken only at 3,072 bytes, and then
//      the table holds the file's entries;
//   1  a DSP-1 firmware file: taken only at 8,192 bytes; the program then
//      runs against the ports, its pointers staying in their widths;
//   2  a CX4 program in cartridge ROM, run with DMA and the cache, the
//      core's registers staying in their widths;
//   3  an S-DD1 compressed stream, decompressed from exactly its bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "host/env_switch.h"
#include "snes/cx4.h"
#include "snes/dsp1.h"
#include "snes/sdd1.h"

namespace {

Cx4 *s_cx4;
Dsp1 *s_dsp1;
uint32_t s_synthesized[kCx4DataRomEntries];

uint32_t Entry(const uint8_t *p, uint32_t k) { return (uint32_t)(p[3 * k] | p[3 * k + 1] << 8 | p[3 * k + 2] << 16); }

void DataRom(const uint8_t *data, size_t size) {
  FUZZ_CHECK(fuzz::WriteFile("cx4.rom", data, size), "cannot write cx4.rom");
  cx4_synthesize_data_rom(s_cx4);
  const int taken = cx4_verify_against_file(s_cx4, "cx4.rom");
  FUZZ_CHECK(taken == (size == kCx4DataRomFileSize), "a %zu-byte dump %s", size, taken ? "taken" : "refused");
  for (uint32_t k = 0; k < kCx4DataRomEntries; k++) {
    const uint32_t want = taken ? Entry(data, k) : s_synthesized[k];
    FUZZ_CHECK(s_cx4->dataRom[k] == want, "entry %u is %06x, not %06x", k, s_cx4->dataRom[k], want);
  }
}

void Firmware(const uint8_t *data, size_t size) {
  FUZZ_CHECK(fuzz::WriteFile("dsp1.rom", data, size), "cannot write dsp1.rom");
  const int loaded = dsp1_load_firmware(s_dsp1, nullptr);
  FUZZ_CHECK(loaded == (size == kDsp1FirmwareSize), "a %zu-byte firmware %s", size, loaded ? "loaded" : "refused");
  if (!loaded) return;
  for (uint32_t op : s_dsp1->prom) FUZZ_CHECK(op <= 0xffffff, "an instruction of more than 24 bits");
  // The program against the ports: a command byte and words, a frame's time.
  uint64_t clock = 0;
  for (int step = 0; step < 64; step++) {
    dsp1_sync(s_dsp1, clock += 5000);
    if (dsp1_read(s_dsp1, 1) & 0x80) {
      if (step & 1) dsp1_read(s_dsp1, 0);
      else dsp1_write(s_dsp1, 0, data[(size_t)step * 97 % size]);
    }
    FUZZ_CHECK(s_dsp1->pc < 2048 && s_dsp1->sp < 16 && s_dsp1->dp < 256 && s_dsp1->rp < 1024,
               "pc %x sp %x dp %x rp %x out of their widths", s_dsp1->pc, s_dsp1->sp, s_dsp1->dp, s_dsp1->rp);
  }
}

void Cx4Program(const uint8_t *data, size_t size) {
  std::vector<uint8_t> rom(0x10000, 0);
  memcpy(rom.data(), data, size < rom.size() ? size : rom.size());
  std::vector<uint8_t> sram(0x2000, 0);
  Cx4 *c = cx4_create(rom.data(), (uint32_t)rom.size(), sram.data(), (uint32_t)sram.size());
  FUZZ_CHECK(c, "no CX4");
  cx4_synthesize_data_rom(c);
  // Program base, then a DMA from the ROM's second half into data RAM, and
  // the start; the bytes after the program choose the registers.
  const uint8_t *regs = size > 16 ? data + size - 16 : nullptr;
  cx4_write(c, 0x7f4a, 0x80);
  for (int i = 0; i < 16 && regs; i++) cx4_write(c, (uint16_t)(0x7f80 + i), regs[i]);
  cx4_write(c, 0x7f41, 0xc0);
  cx4_write(c, 0x7f43, regs ? regs[0] : 16);
  cx4_write(c, 0x7f46, 0x60);
  cx4_write(c, 0x7f47, 0);
  cx4_sync(c, 1);
  cx4_sync(c, 20000);
  cx4_write(c, 0x7f4f, 0);
  uint64_t clock = 20000;
  for (int step = 0; step < 20; step++) {
    cx4_sync(c, clock += 10000);
    FUZZ_CHECK(c->a <= 0xffffff && c->mar <= 0xffffff && c->dpr <= 0xffffff && c->pb <= 0x7fff && c->p <= 0x7fff &&
                   c->cachePage <= 1 && c->mul <= 0xffffffffffffull,
               "a core register out of its width");
    if (step == 10 && regs) cx4_write(c, (uint16_t)(0x7f48 + (regs[1] & 7)), regs[2]);
  }
  cx4_destroy(c);
}

void CompressedStream(const uint8_t *data, size_t size) {
  // Exactly the input's bytes on the heap, so a read past them is caught.
  uint8_t *in = size ? static_cast<uint8_t *>(malloc(size)) : nullptr;
  if (size) memcpy(in, data, size);
  const uint32_t length = size ? 1 + (uint32_t)data[0] * 64 : 16;
  std::vector<uint8_t> out(length), again(length);
  sdd1_decompress(out.data(), in, size, length);
  // Zeros past the end are the same as no bytes there.
  std::vector<uint8_t> padded(data, data + size);
  padded.resize(size + 64, 0);
  sdd1_decompress(again.data(), padded.data(), padded.size(), length);
  FUZZ_CHECK(out == again, "the bytes past the input were not read as 0");
  free(in);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_coprocessors");
  setenv("QUILLFEN_DSP1_ROM", "dsp1.rom", 1);
  env_switch_reset();
  s_cx4 = cx4_create(nullptr, 0, nullptr, 0);
  s_dsp1 = dsp1_create();
  FUZZ_CHECK(s_cx4 && s_dsp1, "no records");
  cx4_synthesize_data_rom(s_cx4);
  memcpy(s_synthesized, s_cx4->dataRom, sizeof(s_synthesized));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const uint8_t *in = data + 1;
  const size_t n = size - 1;
  switch (data[0] & 3) {
    case 0: DataRom(in, n); break;
    case 1: Firmware(in, n); break;
    case 2: Cx4Program(in, n); break;
    default: CompressedStream(in, n); break;
  }
  return 0;
}
