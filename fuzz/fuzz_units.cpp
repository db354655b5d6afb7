/*
 * Builds a table of saved-state blocks that can be exercised one at a time, giving each a save, a
 * load from arbitrary bytes and, for many, a function that rewrites a block into the form a later
 * save gives back. PrepareUnits comes first and needs a live g_snes: it builds the boards and
 * chips, measures the hardware stream and keeps every unit's starting block. ResetUnit then loads
 * such a block back, and OldFormSeed derives an older layout from one. Units share the machine's
 * objects, so loading the apu block also changes what dsp and spc save.
 */
#include "fuzz/fuzz_units.h"

#include <cstring>
#include <algorithm>
#include <functional>

#include "runtime/beam_frame_driver.h"
#include "runtime/common_rtl_snapshot.h"
#include "runtime/interp_bridge.h"
#include "runtime/state_stream.h"
#include "snes/apu.h"
#include "snes/cart.h"
#include "snes/cpu.h"
#include "snes/cx4.h"
#include "snes/dma.h"
#include "snes/dsp.h"
#include "snes/dsp1.h"
#include "snes/joypad.h"
#include "snes/ppu.h"
#include "snes/sa1.h"
#include "snes/sdd1.h"
#include "snes/snes.h"
#include "snes/spc.h"
#include "snes/superfx.h"

namespace fuzz {
namespace {

// ---------------------------------------------------------------------------
// Stream plumbing

using Saveload = std::function<void(RtlStateStream *)>;

// Runs fn twice: without a buffer the stream only counts, and its position becomes the size of the
// buffer for the second, real pass. fn must therefore write the same number of bytes both times;
// 24 and then 25 would stop at the check.
Bytes StreamSave(const Saveload &fn) {
  // The version is set outside the stream object, so it is set before the pass rather than left at
  // whatever an earlier caller chose.
  snes_saveload_set_version(kRtlSnapshotVersion);
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, nullptr, 0, true);
  fn(&s);
  Bytes b(s.pos);
  RtlStateStreamInitMemory(&s, b.data(), b.size(), true);
  fn(&s);
  FUZZ_CHECK(!s.failed && s.pos == b.size(), "a counted save and a save differ in size");
  return b;
}

// used receives the stream position even when the load fails. A caller that needs the whole input
// consumed has to compare it with size itself, as ResetUnit does.
bool StreamLoad(const Saveload &fn, const uint8_t *data, size_t size, size_t *used) {
  snes_saveload_set_version(kRtlSnapshotVersion);
  RtlStateStream s;
  // The stream type serves both directions and so takes a writable pointer; the final false
  // selects reading, which is why const can be cast away here.
  RtlStateStreamInitMemory(&s, const_cast<uint8_t *>(data), size, false);
  fn(&s);
  *used = (size_t)s.pos;
  return !s.failed;
}

// A fixed-size block handed to a byte loader: the input cut or zero-padded.
Bytes Fixed(const uint8_t *data, size_t size, size_t n) {
  // The loaders fed from this take a pointer without a length, so n readable bytes must exist
  // however short the input is.
  Bytes b(n, 0);
  memcpy(b.data(), data, size < n ? size : n);
  return b;
}

// ---------------------------------------------------------------------------
// Field masks of the re-saved form

void Flag(Bytes &b, size_t at) { b[at] = b[at] ? 1 : 0; }
void Flags(Bytes &b, size_t at, size_t n) {
  for (size_t i = 0; i < n; i++) Flag(b, at + i);
}
void Zero(Bytes &b, size_t at, size_t n) { memset(b.data() + at, 0, n); }
void Mask8(Bytes &b, size_t at, uint8_t m) { b[at] &= m; }
// Goes through the little-endian helpers so that the result does not depend on the host: bytes FF
// FF under the mask 0x3ff become FF 03.
void Mask16(Bytes &b, size_t at, uint16_t m) { rtl_put_le16(b.data() + at, rtl_le16(b.data() + at) & m); }

// Bytes 14 to 22 are nine flags that come back as 0 or 1; byte 23 fills the block up to 24 bytes
// and comes back as 0.
void CanonCpu(Bytes &b) {
  Flags(b, 14, 9);
  Zero(b, 23, 1);
}

// Takes an offset because the same 15 bytes also stand at the end of the APU block.
void CanonSpcAt(Bytes &b, size_t o) { Flags(b, o + 6, 9); }
void CanonSpc(Bytes &b) { CanonSpcAt(b, 0); }

// Eight voice records of 86 bytes follow the first 128 bytes, so voice 7 starts at 128 + 602 = 730
// and ends at 816, where the shared fields begin. Bytes not touched here are expected back exactly
// as they were given, so a new field needs a line here only if loading narrows it.
void CanonDspAt(Bytes &b, size_t o) {
  for (int v = 0; v < 8; v++) {
    size_t p = o + 128 + 86 * v;
    Flag(b, p + 4);
    Zero(b, p + 5, 1);
    Zero(b, p + 45, 1);
    Mask8(b, p + 48, 3);
    Zero(b, p + 49, 1);
    Flag(b, p + 54);
    Zero(b, p + 55, 1);
    Zero(b, p + 67, 1);
    Flag(b, p + 70);
    Mask8(b, p + 71, 3);
    Flag(b, p + 72);
    Zero(b, p + 73, 1);
    Flags(b, p + 78, 2);
    Flag(b, p + 84);
    Zero(b, p + 85, 1);
  }
  Mask8(b, o + 818, 1);
  Flags(b, o + 819, 2);
  Zero(b, o + 823, 1);
  Flag(b, o + 830);
  Mask8(b, o + 842, 7);
  Zero(b, o + 851, 1);
  Zero(b, o + 33660, 4);
}
void CanonDsp(Bytes &b) { CanonDspAt(b, 0); }

enum { kApuBlock = 65576, kDspBlock = 33664, kSpcBlock = 15 };

// The block is 64 KiB of RAM, 40 bytes of the APU's own fields, then the DSP and SPC blocks nested
// at 65576 and 99240. The three timers are 5-byte records from 65554 on; their output counters
// have four bits, so a stored 0x1F comes back as 0x0F.
void CanonApu(Bytes &b) {
  Flag(b, 65536);
  Zero(b, 65538, 2);
  for (int t = 0; t < 3; t++) {
    Mask8(b, 65554 + 5 * t + 3, 15);
    Flag(b, 65554 + 5 * t + 4);
  }
  Zero(b, 65570, 6);
  CanonDspAt(b, kApuBlock);
  CanonSpcAt(b, kApuBlock + kDspBlock);
}

void CanonPpuRegsAt(Bytes &b, size_t o) {
  for (int i = 0; i < 8; i++) Mask16(b, o + 14 + 2 * i, 0x3ff);  // hofs, vofs
  for (int i = 0; i < 4; i++) Mask16(b, o + 38 + 2 * i, 0x1fff);  // m7x, m7y, m7hofs, m7vofs
  Mask16(b, o + 46, 0x7fff);
}

// The tag and size are written over whatever stood there, so the expected block carries the
// current header. The registers start after these 8 bytes, hence the offset passed on.
void CanonPpu(Bytes &b) {
  memcpy(b.data(), "PPU0", 4);
  rtl_put_le32(b.data() + 4, kPpuBlockSize);
  CanonPpuRegsAt(b, 8);
}

// The masks keep twelve bits of each pad word, one per button. The block is 58 bytes, the same
// size that Layout adds between the joypad and NMI offsets.
void CanonJoypad(Bytes &b) {
  for (int i = 0; i < 8; i++) Mask16(b, 2 * i, 0xfff);
  Flags(b, 16, 12);
  for (int i = 0; i < 8; i++) Mask16(b, 28 + 2 * i, 0xfff);
  Flag(b, 56);
  Zero(b, 57, 1);
}

enum { kDmaBlock = 222, kDmaOldBlock = 216, kDmaChannels = 208 };

void CanonDmaChannels(Bytes &b) {
  for (int c = 0; c < 8; c++) {
    size_t p = 26 * c;
    Zero(b, p + 1, 1);
    Zero(b, p + 5, 1);
    Zero(b, p + 9, 1);
    Flags(b, p + 14, 2);
    Mask8(b, p + 16, 7);
    Flags(b, p + 17, 7);
    Mask8(b, p + 24, 3);
    Zero(b, p + 25, 1);
  }
}

// Brings both accepted sizes to the 222-byte form before masking, since a save writes the new form
// even after an old block was loaded.
void CanonDma(Bytes &b) {
  if (b.size() == kDmaOldBlock) {  // wait count, busy, 3 spare -> 2 spare, wait count, busy, 7 spare
    Bytes n(b.begin(), b.begin() + kDmaChannels);
    n.insert(n.end(), 2, 0);
    // The five bytes are the 4-byte wait count and the busy flag. They move from 208 to 210, so
    // the total is 208 + 2 + 5 + 7 = 222 and the busy flag lands on 214, where it is normalised
    // below.
    n.insert(n.end(), b.begin() + 208, b.begin() + 213);
    n.insert(n.end(), 7, 0);
    b = n;
  }
  CanonDmaChannels(b);
  Zero(b, 208, 2);
  Flag(b, 214);
  Zero(b, 215, 7);
}

// ---------------------------------------------------------------------------
// The timing block and the system record's fields after work RAM travel
// inside the whole hardware stream: the input supplies them, the machine's
// own blocks fill the rest.
//   input   0   96  timing block
//          96    4  $2180 address
//         100    7  strobe, serial counts, latched pads
//         107    1  NMI flag
enum { kTimingBlock = 96, kTimingInput = 108 };

// Offsets into the whole hardware stream, in ascending order; total is its length.
struct HwLayout {
  size_t timing, wram, tail1, joypad, nmi, total;
};

// Measures the blocks before the timing block by saving them, because the cartridge's size depends
// on the board loaded. The order and the fixed sizes after it must follow snes_saveload; a
// difference in total length is caught by the check in SaveHardware.
HwLayout Layout() {
  HwLayout l;
  Bytes cpu = StreamSave([](RtlStateStream *s) { cpu_saveload(g_snes->cpu, s); });
  Bytes apu = StreamSave([](RtlStateStream *s) { apu_saveload(g_snes->apu, s); });
  Bytes dma = StreamSave([](RtlStateStream *s) { dma_saveload(g_snes->dma, s); });
  Bytes ppu = StreamSave([](RtlStateStream *s) { ppu_saveload(g_snes->ppu, s); });
  Bytes cart = StreamSave([](RtlStateStream *s) { cart_saveload(g_snes->cart, s); });
  l.timing = cpu.size() + apu.size() + dma.size() + ppu.size() + cart.size();
  l.wram = l.timing + kTimingBlock;
  l.tail1 = l.wram + 0x20000;
  l.joypad = l.tail1 + 11;
  l.nmi = l.joypad + 58;
  l.total = l.nmi + 1;
  return l;
}

HwLayout s_hw;
// Reused: a fresh 300 KiB buffer per call costs more than the work.
Bytes s_hw_save, s_hw_load;

// Returns the shared buffer itself, so the reference holds good only until the next call
// overwrites it.
const Bytes &SaveHardware() {
  snes_saveload_set_version(kRtlSnapshotVersion);
  s_hw_save.resize(s_hw.total);
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, s_hw_save.data(), s_hw_save.size(), true);
  snes_saveload(g_snes, &s);
  FUZZ_CHECK(!s.failed && s.pos == s_hw.total, "hardware stream of %llu bytes, %zu expected",
             (unsigned long long)s.pos, s_hw.total);
  return s_hw_save;
}

// Gathers the three separate pieces into 96 + 11 + 1 = 108 bytes, in the order LoadTiming expects.
Bytes SaveTiming() {
  const Bytes &hw = SaveHardware();
  Bytes b(hw.begin() + s_hw.timing, hw.begin() + s_hw.wram);
  b.insert(b.end(), hw.begin() + s_hw.tail1, hw.begin() + s_hw.joypad);
  b.push_back(hw[s_hw.nmi]);
  return b;
}

// Lays the input over a fresh copy of the machine's own stream and loads the whole stream, so that
// the other blocks are loaded with their present contents. used counts input bytes, not stream
// bytes, and input beyond 108 bytes is ignored.
bool LoadTiming(const uint8_t *data, size_t size, size_t *used) {
  const Bytes &hw = SaveHardware();
  const size_t in = size < kTimingInput ? size : kTimingInput;
  // The machine's own stream with the input's fields in their places, cut
  // where the input ends, as a short stream would be.
  Bytes &stream = s_hw_load;
  stream = hw;
  struct Field {
    size_t input, stream, n;
  } const kFields[] = {
      {0, s_hw.timing, kTimingBlock}, {kTimingBlock, s_hw.tail1, 11}, {kTimingBlock + 11, s_hw.nmi, 1}};
  size_t end = stream.size();
  // The fields must stay in stream order, because the first one that is not filled decides where
  // the stream ends. With 100 input bytes the timing block is complete, the second field gets 4 of
  // its 11 bytes, and end becomes tail1 + 4.
  for (const Field &p : kFields) {
    size_t k = p.input < in ? std::min(p.n, in - p.input) : 0;
    memcpy(stream.data() + p.stream, data + p.input, k);
    if (k < p.n) {
      end = p.stream + k;
      break;
    }
  }
  size_t stream_used = 0;
  bool ok = StreamLoad([](RtlStateStream *s) { snes_saveload(g_snes, s); }, stream.data(), end, &stream_used);
  *used = in;
  // A stream cut short counts as refused even if the loader accepted it, so success needs all 108
  // input bytes.
  return ok && end == stream.size();
}

// Mirrors the limits that loading puts on the timing fields. Positions wrap round instead of being
// capped, so a line number equal to kSnesLinesPerFrame becomes 0.
void CanonTiming(Bytes &b) {
  uint8_t *p = b.data();
  rtl_put_le16(p + 0, rtl_le16(p + 0) % kSnesClocksPerLine);
  uint16_t vpos = rtl_le16(p + 2) % kSnesLinesPerFrame;
  rtl_put_le16(p + 2, vpos);
  Zero(b, 4, 4);
  double catchup;
  uint64_t bits = rtl_le64(p + 8);
  memcpy(&catchup, &bits, 8);
  // Written as a negated comparison so that NaN, for which every ordering test is false, also
  // becomes 0.
  if (!(catchup >= 0)) catchup = 0;
  if (catchup > 10000) catchup = 10000;
  memcpy(&bits, &catchup, 8);
  rtl_put_le64(p + 8, bits);
  Flags(b, 16, 3);
  Zero(b, 19, 1);
  Mask16(b, 20, 0x1ff);
  Mask16(b, 22, 0x1ff);
  Flags(b, 24, 2);
  Zero(b, 26, 2);
  Flag(b, 38);
  Zero(b, 39, 1);
  Zero(b, 60, 20);
  // The vertical-blank flag is worked out from the line number after wrapping; the input's own
  // byte has no effect.
  p[80] = vpos >= kSnesFirstVblankLine;
  Flags(b, 81, 2);
  Zero(b, 83, 1);
  if (rtl_le16(p + 84) > kSnesAutoJoyBusyClocks) rtl_put_le16(p + 84, kSnesAutoJoyBusyClocks);
  Flag(b, 86);
  Zero(b, 94, 2);
  // Seventeen bits address the 128 KiB of work RAM, so 0x20005 becomes 0x00005.
  rtl_put_le32(p + 96, rtl_le32(p + 96) & 0x1ffff);
  p[100] &= 1;
  for (int i = 0; i < 2; i++)
    if (p[101 + i] > 16) p[101 + i] = 16;
  Flag(b, 107);
}

// ---------------------------------------------------------------------------
// The cartridge blocks of two boards of our own, each chip caught in the
// middle of a job: SA-1 with 8 KiB of BW-RAM (the SRAM, the noted bus
// address, the SA-1's block), its program counting in I-RAM under a running
// timer; SuperFX with 64 KiB of GSU RAM (the RAM, the GSU's block), plotting
// a row from its cache.
Cart *s_cart;
Cart *s_sfx_cart;

// Builds both boards once; later calls return at once. The two programs share one ROM image, at
// file offsets 0 and 0x1000, which the CPU map shows at $8000 and $9000.
void MakeCart() {
  if (s_cart) return;
  Bytes rom(0x8000, 0);
  // SA-1 at $00:8000: CIWP = $FF; TMC = H; then INC $0100; BRA back.
  const uint8_t sa1_code[] = {0xa9, 0xff, 0x8d, 0x2a, 0x22, 0xa9, 0x01, 0x8d, 0x10, 0x22,
                              0xee, 0x00, 0x01, 0x80, 0xfb};
  // The last byte, 0xfb, is -5 counted from the end of the branch: 15 - 5 = 10, the offset of the
  // INC instruction. The write to $222A must come before the loop, as it opens I-RAM to the SA-1's
  // writes.
  memcpy(rom.data(), sa1_code, sizeof(sa1_code));
  // GSU at $00:9000: CACHE; IBT R0,#7; COLOR; then PLOT; INC R1; BRA back.
  const uint8_t gsu_code[] = {0x02, 0xa0, 0x07, 0x4e, 0x4c, 0xd1, 0x05, 0xfc, 0x01};
  // The branch offset 0xfc is -4 from offset 8, which leads back to PLOT at 4. The GSU runs the
  // byte after a branch before it jumps, so the final 0x01, a NOP, fills that place.
  memcpy(rom.data() + 0x1000, gsu_code, sizeof(gsu_code));

  s_cart = cart_init(g_snes);
  FUZZ_CHECK(s_cart && cart_load(s_cart, kCartSa1, rom.data(), (uint32_t)rom.size(), 0x2000), "no SA-1 board");
  // Since 7 is odd, any 256 bytes in a row are all different, so RAM that is shifted or left out
  // of the block shows up.
  for (uint32_t i = 0; i < s_cart->ramSize; i++) s_cart->ram[i] = (uint8_t)(i * 7 + 3);
  s_cart->cpuBusAddress = 0x00ffb4;
  Sa1 *sa1 = s_cart->sa1;
  // The reset vector $8000 has to be in place before the write to $2200 releases the SA-1 from
  // reset.
  sa1_cpu_write(sa1, 0x00, 0x2203, 0x00);
  sa1_cpu_write(sa1, 0x00, 0x2204, 0x80);
  sa1_cpu_write(sa1, 0x00, 0x2200, 0x00);
  sa1_sync(sa1, 20000);
  FUZZ_CHECK(sa1->iram[0x100] != 0, "the SA-1 is not counting");

  s_sfx_cart = cart_init(g_snes);
  FUZZ_CHECK(s_sfx_cart && cart_load(s_sfx_cart, kCartSuperFx, rom.data(), (uint32_t)rom.size(), 0x10000),
             "no SuperFX board");
  SuperFx *sfx = s_sfx_cart->superfx;
  // The low byte of R15 goes first, because writing its high byte starts the GSU at the address
  // then held, $9000.
  superfx_cpu_write_io(sfx, 0x301e, 0x00);
  superfx_cpu_write_io(sfx, 0x301f, 0x90);
  superfx_sync(sfx, 3001);
  FUZZ_CHECK(superfx_is_running(sfx) && sfx->regs[1].value != 0, "the GSU is not plotting");
}

// The 28-byte register block of a 65816 core.
void CanonCoreAt(Bytes &b, size_t o) {
  Flags(b, o + 14, 14);
  // The order matters: E sets the X flag, which then clears the high index bytes. With E set, X
  // flag 0 and index X = 0x1234, the result is X flag 1 and X = 0x0034.
  if (b[o + 22]) b[o + 20] = b[o + 21] = 1;  // E forces M = X = 1
  if (b[o + 20]) b[o + 3] = b[o + 5] = 0;    // X = 1: 8-bit X and Y
}

// Clears the top byte of a little-endian 32-bit field, leaving a 24-bit address.
void Mask24(Bytes &b, size_t at) { b[at + 3] = 0; }

// The SA-1's 2,238-byte block at o.
void CanonSa1At(Bytes &b, size_t o) {
  CanonCoreAt(b, o);
  size_t r = o + 28;
  Flags(b, r + 0, 4);
  Mask8(b, r + 4, 15);
  Flags(b, r + 5, 2);
  Zero(b, r + 7, 1);
  Flags(b, r + 14, 3);
  Mask8(b, r + 17, 15);
  Flags(b, r + 18, 4);
  Flags(b, r + 26, 3);
  Zero(b, r + 29, 1);
  Flags(b, r + 34, 4);
  for (int i = 0; i < 4; i++) Mask8(b, r + 38 + i, 7);
  Mask8(b, r + 42, 0x1f);
  Flag(b, r + 43);
  Mask8(b, r + 44, 0x7f);
  Flags(b, r + 45, 2);
  Mask8(b, r + 47, 15);
  Flags(b, r + 50, 5);
  Mask8(b, r + 55, 3);
  Flag(b, r + 56);
  // Out-of-range values are not all treated alike in this block: this byte is capped at 5, while
  // the vector mode further down falls back to 0.
  if (b[r + 57] > 5) b[r + 57] = 5;
  // The mask leaves 0 to 3, and 3 is then folded to 2: 0x0F becomes 3, then 2, while 0x05 becomes
  // 1.
  Mask8(b, r + 58, 3);
  if (b[r + 58] == 3) b[r + 58] = 2;
  Zero(b, r + 59, 1);
  Mask24(b, r + 60);
  Mask24(b, r + 64);
  Flag(b, r + 70);
  Flags(b, r + 87, 2);
  Zero(b, r + 89, 1);
  Zero(b, r + 94, 2);
  Zero(b, r + 101, 3);  // MR: 40 bits
  Flags(b, r + 104, 2);
  // Both ends are tested, because 0 is as invalid as 17; either becomes 16.
  if (b[r + 106] < 1 || b[r + 106] > 16) b[r + 106] = 16;
  Mask8(b, r + 107, 7);
  Mask24(b, r + 108);
  Flags(b, r + 112, 6);
  Zero(b, r + 122, 6);
  rtl_put_le32(b.data() + o + 2220, rtl_le32(b.data() + o + 2220) & 2047);  // timer H
  Mask16(b, o + 2224, 511);                                                // timer V
  Mask8(b, o + 2226, 15);                                                  // conversion-2 line
  Flag(b, o + 2227);
  if (b[o + 2229] > 2) b[o + 2229] = 0;  // vector mode
  Mask24(b, o + 2234);
}

void CanonCart(Bytes &b) {
  // A block too short for the 8 KiB of RAM, the 4-byte bus address and the SA-1's block is left as
  // it is, which keeps the fixed offsets below within the buffer.
  if (b.size() < 0x2004 + 2238) return;
  Mask24(b, 0x2000);
  CanonSa1At(b, 0x2004);
}

// The GSU's 696-byte block after the 64 KiB of RAM.
void CanonSuperFxCart(Bytes &b) {
  const size_t o = 0x10000;
  if (b.size() < o + 696) return;
  // Each of the sixteen registers takes four bytes: a 16-bit value kept whole, a flag and a spare
  // byte.
  for (int i = 0; i < 16; i++) {
    Flag(b, o + 4 * i + 2);
    Zero(b, o + 4 * i + 3, 1);
  }
  Mask8(b, o + 66, 0x7f);
  Mask8(b, o + 67, 0x7f);
  Mask8(b, o + 68, 1);
  Zero(b, o + 69, 1);
  Mask16(b, o + 70, 0xfff0);
  Mask8(b, o + 73, 0x3f);
  Mask8(b, o + 75, 0x1f);
  Mask8(b, o + 76, 1);
  Mask8(b, o + 78, 0xa0);
  Mask8(b, o + 79, 1);
  Zero(b, o + 81, 1);
  Mask8(b, o + 84, 15);
  Mask8(b, o + 85, 15);
  Zero(b, o + 86, 2);
  for (size_t at : {o + 88, o + 96})
    if (rtl_le32(b.data() + at) > 6) rtl_put_le32(b.data() + at, 6);  // buffer waits: one access at most
  Zero(b, o + 93, 3);
  Flags(b, o + 615, 32);
  Zero(b, o + 647, 1);
  for (size_t at : {o + 648, o + 660}) {
    // 0xffff is a value of its own and must be tested for before masking, which would turn it into
    // 0x1fff. Other values keep 13 bits, so 0x2005 becomes 0x0005.
    if (rtl_le16(b.data() + at) != 0xffff) Mask16(b, at, 0x1fff);
    Zero(b, at + 11, 1);
  }
  // Read as signed, so eight FF bytes mean -1 and stay, while anything below -4096 or above four
  // frames of clocks is brought to the nearer limit.
  int64_t budget = (int64_t)rtl_le64(b.data() + o + 680);
  const int64_t kMost = 4 * (int64_t)kSnesClocksPerFrame;
  rtl_put_le64(b.data() + o + 680, (uint64_t)(budget < -4096 ? -4096 : budget > kMost ? kMost : budget));
  Flag(b, o + 688);
  Zero(b, o + 689, 7);
}

// ---------------------------------------------------------------------------
// The coprocessors' blocks, each of a chip of our own caught in the middle of
// its work: a CX4 counting down in a program, a DSP-1 without firmware
// between the input words of a Parameter, an S-DD1 half-way through a
// decompressing DMA.
Bytes s_coproc_rom(0x20000, 0);
Cx4 *s_cx4;
Dsp1 *s_dsp1;
Sdd1 *s_sdd1;

// Runs its body once. The chips are given pointers into s_coproc_rom, which must therefore not be
// resized afterwards.
void MakeCoprocessors() {
  if (s_cx4) return;
  // CX4: a = 200; count down; halt.
  const uint16_t program[] = {0x6400 | 200, 0x9401, 0x0c04, 0x0801, 0xfc00};
  // Word 1 subtracts, word 2 leaves for word 4 when the result is zero, and word 3 jumps back to
  // word 1, so the count takes 200 rounds.
  for (size_t i = 0; i < sizeof(program) / 2; i++) rtl_put_le16(s_coproc_rom.data() + 2 * i, program[i]);
  s_cx4 = cx4_create(s_coproc_rom.data(), (uint32_t)s_coproc_rom.size(), nullptr, 0);
  FUZZ_CHECK(s_cx4, "no CX4");
  cx4_synthesize_data_rom(s_cx4);
  // 0x7f4f comes last because writing it starts the program; the base set before it is 0x008000,
  // the start of the ROM.
  for (uint16_t r : {0x7f49, 0x7f4a, 0x7f4b, 0x7f4d, 0x7f4e, 0x7f4f}) cx4_write(s_cx4, r, r == 0x7f4a ? 0x80 : 0);
  cx4_sync(s_cx4, 1);
  cx4_sync(s_cx4, 1400);
  cx4_write(s_cx4, 0x7f57, 0);

  s_dsp1 = dsp1_create();
  FUZZ_CHECK(s_dsp1 && dsp1_load_firmware(s_dsp1, nullptr) == 0, "no firmware-free DSP-1");
  uint64_t clock = 0;
  // The command byte is followed by three 16-bit words: 0, 0 and 0x0100. Parameter takes seven, so
  // the chip is left waiting for the fourth.
  const uint8_t bytes[] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01};
  for (uint8_t b : bytes) {
    // Waits for the request bit in the status byte before each write, for at most 100 steps of 50
    // clocks. The clock is not reset between bytes, since the chip is synchronised to an absolute
    // time.
    for (int i = 0; i < 100 && !(dsp1_read(s_dsp1, 1) & 0x80); i++) dsp1_sync(s_dsp1, clock += 50);
    dsp1_write(s_dsp1, 0, b);
  }

  s_sdd1 = sdd1_create(s_coproc_rom.data(), (uint32_t)s_coproc_rom.size());
  FUZZ_CHECK(s_sdd1, "no S-DD1");
  sdd1_reset(s_sdd1);
  for (size_t i = 0x10000; i < 0x10400; i++) s_coproc_rom[i] = (uint8_t)(i * 37 >> 3);
  // A channel is decompressed when its bit is set in both registers: 0x22 and 0x20 share bit 5,
  // which is the channel used for the transfer below.
  sdd1_write(s_sdd1, 0x4800, 0x22);
  sdd1_write(s_sdd1, 0x4801, 0x20);
  sdd1_write(s_sdd1, 0x4805, 0x81);
  sdd1_dma_init(s_sdd1, 5, 0xc10000, 600);
  // Takes 200 of the 600 bytes, so the saved block holds a decoder with 400 bytes still to
  // deliver.
  for (int i = 0; i < 200; i++) sdd1_dma_get_byte(s_sdd1, 5);
}

// ---------------------------------------------------------------------------
// Byte blocks of the runtime

void CanonBridge(Bytes &b) {
  // After the spare bytes at 4 come, from 72 on, 64 entries of 8 bytes, each ending in two spare
  // bytes.
  Zero(b, 4, 4);
  for (int i = 0; i < 64; i++) Zero(b, 72 + 8 * i + 6, 2);
}

// Handles two parts of varying length. Each has 76 bytes of fixed fields, with its record count at
// 68, and then 6-byte records whose last byte is spare. With 3 records in the first part, the
// second starts at 16 + 76 + 18 = 110. The counts are taken from the block without a bounds test,
// so it must be one whose records all lie inside it.
void CanonRasterAt(Bytes &b, size_t o) {
  rtl_put_le32(b.data() + o + 8, rtl_le32(b.data() + o + 8) != 0);
  rtl_put_le32(b.data() + o + 12, rtl_le32(b.data() + o + 12) != 0);
  size_t p = o + 16;
  for (int f = 0; f < 2; f++) {
    CanonPpuRegsAt(b, p);
    uint32_t count = rtl_le32(b.data() + p + 68);
    for (uint32_t i = 0; i < count; i++) Zero(b, p + 76 + 6 * i + 5, 1);
    p += 76 + 6 * (size_t)count;
  }
}
void CanonRaster(Bytes &b) { CanonRasterAt(b, 0); }
// The raster state follows 9 bytes of the driver's own, which come back unchanged.
void CanonDriver(Bytes &b) { CanonRasterAt(b, 9); }

void CanonPortQueue(Bytes &b) {
  // Entries are 16 bytes; byte 8 keeps two bits, enough for the four APU ports, and the last six
  // bytes are spare.
  for (int k = 0; k < kApuPortQueueSize; k++) {
    Mask8(b, 16 * k + 8, 3);
    Zero(b, 16 * k + 10, 6);
  }
  // This offset is a plain number and does not follow kApuPortQueueSize, so a change to the
  // queue's length has to be carried over here.
  Flag(b, 16432);
  Zero(b, 16433, 7);
}

void CanonResidue(Bytes &b) {
  Flags(b, 1, 2);
  Zero(b, 262, 2);
}

// ---------------------------------------------------------------------------
// The table

const Unit kUnits[] = {
    {"cpu", false, [] { return StreamSave([](RtlStateStream *s) { cpu_saveload(g_snes->cpu, s); }); },
     [](const uint8_t *d, size_t n, size_t *u) {
       return StreamLoad([](RtlStateStream *s) { cpu_saveload(g_snes->cpu, s); }, d, n, u);
     },
     CanonCpu},
    {"dma", false, [] { return StreamSave([](RtlStateStream *s) { dma_saveload(g_snes->dma, s); }); },
     [](const uint8_t *d, size_t n, size_t *u) {
       return StreamLoad([](RtlStateStream *s) { dma_saveload(g_snes->dma, s); }, d, n, u);
     },
     CanonDma},
    {"joypad", false, [] { return StreamSave([](RtlStateStream *s) { joypad_saveload(s); }); },
     [](const uint8_t *d, size_t n, size_t *u) {
       return StreamLoad([](RtlStateStream *s) { joypad_saveload(s); }, d, n, u);
     },
     CanonJoypad},
    {"ppu", true, [] { return StreamSave([](RtlStateStream *s) { ppu_saveload(g_snes->ppu, s); }); },
     [](const uint8_t *d, size_t n, size_t *u) {
       return StreamLoad([](RtlStateStream *s) { ppu_saveload(g_snes->ppu, s); }, d, n, u);
     },
     CanonPpu},
    {"apu", true, [] { return StreamSave([](RtlStateStream *s) { apu_saveload(g_snes->apu, s); }); },
     [](const uint8_t *d, size_t n, size_t *u) {
       return StreamLoad([](RtlStateStream *s) { apu_saveload(g_snes->apu, s); }, d, n, u);
     },
     CanonApu},
    {"dsp", true, [] { return StreamSave([](RtlStateStream *s) { dsp_saveload(g_snes->apu->dsp, s); }); },
     [](const uint8_t *d, size_t n, size_t *u) {
       return StreamLoad([](RtlStateStream *s) { dsp_saveload(g_snes->apu->dsp, s); }, d, n, u);
     },
     CanonDsp},
    {"spc", false, [] { return StreamSave([](RtlStateStream *s) { spc_saveload(g_snes->apu->spc, s); }); },
     [](const uint8_t *d, size_t n, size_t *u) {
       return StreamLoad([](RtlStateStream *s) { spc_saveload(g_snes->apu->spc, s); }, d, n, u);
     },
     CanonSpc},
    {"timing", false, SaveTiming, LoadTiming, CanonTiming},
    {"cart", false, [] { return StreamSave([](RtlStateStream *s) { cart_saveload(s_cart, s); }); },
     [](const uint8_t *d, size_t n, size_t *u) {
       // s_cart is read when the lambda runs, so the table can be initialised while the board does
       // not exist yet; the same holds for the chips further down.
       return StreamLoad([](RtlStateStream *s) { cart_saveload(s_cart, s); }, d, n, u);
     },
     CanonCart},
    {"superfx cart", false, [] { return StreamSave([](RtlStateStream *s) { cart_saveload(s_sfx_cart, s); }); },
     [](const uint8_t *d, size_t n, size_t *u) {
       return StreamLoad([](RtlStateStream *s) { cart_saveload(s_sfx_cart, s); }, d, n, u);
     },
     CanonSuperFxCart},
    {"bridge", true,
     [] {
       Bytes b(INTERP_BRIDGE_RB_STATE_SIZE);
       interp_bridge_rb_state_save(b.data());
       return b;
     },
     [](const uint8_t *d, size_t n, size_t *u) {
       // Short input is padded rather than refused, and used reports the full block size, which
       // may be more than n.
       Bytes b = Fixed(d, n, INTERP_BRIDGE_RB_STATE_SIZE);
       *u = b.size();
       return interp_bridge_rb_state_load(b.data()) == 1;
     },
     CanonBridge},
    {"frame driver", true,
     [] {
       Bytes b(snes_beam_frame_driver_exec_state_bound());
       // The buffer starts at the upper bound and is cut to the size actually written, as this
       // state varies in length.
       b.resize(snes_beam_frame_driver_exec_state_save(b.data(), b.size()));
       return b;
     },
     [](const uint8_t *d, size_t n, size_t *u) {
       *u = n;
       // The loader gets the real length and judges the input as a whole, so used is simply n.
       return snes_beam_frame_driver_exec_state_load(d, n);
     },
     CanonDriver},
    {"raster", true,
     [] {
       Bytes b(ppu_raster_state_bound());
       b.resize(ppu_raster_state_save(b.data(), b.size()));
       return b;
     },
     [](const uint8_t *d, size_t n, size_t *u) {
       *u = n;
       return ppu_raster_state_load(d, n) == 1;
     },
     CanonRaster},
    {"port queue", true,
     [] {
       Bytes b(kApuPortSchedBlockSize);
       apu_port_sched_save(g_snes->apu, b.data());
       return b;
     },
     [](const uint8_t *d, size_t n, size_t *u) {
       Bytes b = Fixed(d, n, kApuPortSchedBlockSize);
       *u = b.size();
       return apu_port_sched_restore(g_snes->apu, b.data());
     },
     CanonPortQueue},
    {"output ring", true,
     [] {
       Bytes b(kDspRingBlockSize);
       dsp_output_ring_save(g_snes->apu->dsp, b.data());
       return b;
     },
     [](const uint8_t *d, size_t n, size_t *u) {
       Bytes b = Fixed(d, n, kDspRingBlockSize);
       *u = b.size();
       return dsp_output_ring_restore(g_snes->apu->dsp, b.data());
     },
     nullptr},
    {"ppu residue", false,
     [] {
       Bytes b(kPpuResidueSize, 0);
       ppu_rb_residue_get(g_snes->ppu, b.data());
       return b;
     },
     [](const uint8_t *d, size_t n, size_t *u) {
       Bytes b = Fixed(d, n, kPpuResidueSize);
       *u = b.size();
       ppu_rb_residue_set(g_snes->ppu, b.data());
       // The setter reports no result, so this unit accepts any input.
       return true;
     },
     CanonResidue},
    {"cx4", true, [] { return StreamSave([](RtlStateStream *s) { cx4_saveload(s_cx4, s); }); },
     [](const uint8_t *d, size_t n, size_t *u) {
       return StreamLoad([](RtlStateStream *s) { cx4_saveload(s_cx4, s); }, d, n, u);
     },
     nullptr},
    {"dsp1", true, [] { return StreamSave([](RtlStateStream *s) { dsp1_saveload(s_dsp1, s); }); },
     [](const uint8_t *d, size_t n, size_t *u) {
       return StreamLoad([](RtlStateStream *s) { dsp1_saveload(s_dsp1, s); }, d, n, u);
     },
     nullptr},
    {"sdd1", true, [] { return StreamSave([](RtlStateStream *s) { sdd1_saveload(s_sdd1, s); }); },
     [](const uint8_t *d, size_t n, size_t *u) {
       return StreamLoad([](RtlStateStream *s) { sdd1_saveload(s_sdd1, s); }, d, n, u);
     },
     nullptr},
    // The execution record goes to the pending slot and is then applied.
    {"execution record", true, [] { return StreamSave([](RtlStateStream *s) { RtlSaveExecutionState(s); }); },
     [](const uint8_t *d, size_t n, size_t *u) {
       bool ok = StreamLoad(
           [](RtlStateStream *s) {
             // A refusal is turned into a stream failure, because StreamLoad looks at the stream's
             // state alone.
             if (!RtlLoadExecutionState(s)) RtlStateStreamFail(s);
           },
           d, n, u);
       // Applying is tried after a refusal too: it must return 0, which shows that no part of the
       // refused record stayed in the pending slot.
       if (!ok) {
         FUZZ_CHECK(RtlApplyExecutionState() == 0, "a refused record was left pending");
         return false;
       }
       FUZZ_CHECK(RtlApplyExecutionState() == 1, "an accepted record was not applied");
       return true;
     },
     nullptr},
};

constexpr size_t kUnitCount = sizeof(kUnits) / sizeof(kUnits[0]);
// The blocks saved at start-up, by index into kUnits; empty until PrepareUnits has run.
Bytes s_start[kUnitCount];

}  // namespace

const Unit *Units(size_t *count) {
  *count = kUnitCount;
  return kUnits;
}

void PrepareUnits() {
  MakeCart();
  MakeCoprocessors();
  // Must come before the loop, since saving the timing unit cuts its pieces out at these offsets.
  s_hw = Layout();
  for (size_t i = 0; i < kUnitCount; i++) {
    s_start[i] = kUnits[i].save();
    FUZZ_CHECK(!s_start[i].empty(), "no %s block", kUnits[i].name);
  }
}

// Undoes what earlier inputs did to one unit. A starting block that is refused or not read to its
// end stops the run, as later results would then depend on the inputs before them.
void ResetUnit(size_t index) {
  const Bytes &b = s_start[index];
  size_t used = 0;
  FUZZ_CHECK(kUnits[index].load(b.data(), b.size(), &used) && used == b.size(),
             "the %s block taken at start-up no longer loads", kUnits[index].name);
}

// Gives an empty result for units other than dma. For dma it reverses the conversion in CanonDma:
// wait count and busy flag return from 210 to 208, followed by 3 spare bytes instead of 7.
Bytes OldFormSeed(size_t index) {
  if (strcmp(kUnits[index].name, "dma") != 0) return {};
  // The 216-byte block is told by the picture unit's header after it.
  Bytes b = s_start[index];
  Bytes old(b.begin(), b.begin() + kDmaChannels);
  old.insert(old.end(), b.begin() + 210, b.begin() + 215);
  old.insert(old.end(), 3, 0);
  // With these 8 bytes the seed is 224 bytes long, enough for the 222-byte form as well, so the
  // length alone could not tell the two apart.
  const uint8_t head[8] = {'P', 'P', 'U', '0', 0x60, 0x04, 0x01, 0x00};  // 66656
  old.insert(old.end(), head, head + 8);
  return old;
}

}  // namespace fuzz
