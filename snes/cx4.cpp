/*
 * Emulates the CX4 cartridge chip: the register window and data RAM the console sees, the chip's
 * own bus to ROM and SRAM, and the HG51B core that runs code from a two-page cache. Window writes
 * set fields and pending flags; cx4_sync later turns elapsed master clocks into a cycle budget and
 * performs the cache loads, DMA and instructions, which pay through Charge. The Cx4 record holds
 * the chip's state, while ROM and SRAM are borrowed. cx4_load_firmware must fill the data ROM
 * before a program reads it.
 */
#include "snes/cx4.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "host/env_switch.h"
#include "runtime/state_stream.h"

// The HG51B runs at 20 MHz against the 21,477,272 Hz master clock.
static const uint64_t kCx4Hz = 20000000;
static const uint64_t kMasterHz = 21477272;
// No catch-up spans more than a frame (357,368 master clocks): after a reset
// or a load the reference may lie far behind the master clock.
static const uint64_t kMaxElapsed = 357368;
// A saved budget lies between the overshoot of the longest DMA and a frame's
// cycles.
static const int64_t kMaxBudget = (int64_t)(kMaxElapsed * kCx4Hz / kMasterHz) + 1;
// The longest DMA moves up to 65,535 bytes at no more than 8 cycles for the read and 8 for the
// write; a cache load adds 256 words at up to 8 cycles.
static const int64_t kMinBudget = -(int64_t)(65536 * 16 + 256 * 8 + 256);

static EnvSwitch s_rom_switch{"QUILLFEN_CX4_ROM"};
// Process-wide, so the guard message appears once however many chips are created.
static bool s_guard_reported;

// Operands $50-$5F of the register space.
static const uint32_t kConstants[16] = {0x000000, 0xffffff, 0x00ff00, 0xff0000, 0x00ffff, 0xffff00,
                                        0x800000, 0x7fffff, 0x008000, 0x007fff, 0xff7fff, 0xffff7f,
                                        0x010000, 0xfeffff, 0x000100, 0x00feff};
// Left shift applied to A before an ALU operation, picked by opcode bits 8-9.
static const uint8_t kShifts[4] = {0, 1, 8, 16};

// Registers hold 24 bits with a clear top byte; this copies bit 23 upwards so a cast to int32_t
// gives the signed value. 0x800000 becomes 0xff800000.
static inline uint32_t Sext24(uint32_t v) { return (v & 0x800000) ? v | 0xff000000u : v; }

// ---------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------

static void PowerOn(Cx4 *c) {
  // The core starts halted and waits for a write to $7F4F.
  c->halt = 1;
  c->reg7f52 = 1;
  // A wait of 3 makes an access cost 4 cycles, see WaitCost.
  c->romWait = c->ramWait = 3;
}

Cx4 *cx4_create(uint8_t *rom, uint32_t rom_size, uint8_t *sram, uint32_t sram_size) {
  Cx4 *c = static_cast<Cx4 *>(calloc(1, sizeof(Cx4)));
  if (!c) return nullptr;
  c->romData = rom;
  // A null pointer gets size 0, the one thing the bus code tests before it indexes the memory or
  // divides by its size.
  c->romSize = rom ? rom_size : 0;
  c->sramData = sram;
  c->sramSize = sram ? sram_size : 0;
  PowerOn(c);
  return c;
}

// Clears field by field instead of wiping the record, so the ROM and SRAM pointers, the data ROM
// and the run and RDROM statistics survive a reset.
void cx4_reset(Cx4 *c) {
  if (!c) return;
  memset(c->program, 0, sizeof(c->program));
  memset(c->dataRam, 0, sizeof(c->dataRam));
  c->pb = 0;
  c->pc = 0;
  c->n = c->z = c->c = c->v = c->i = 0;
  c->a = 0;
  c->p = 0;
  c->mul = 0;
  c->mdr = c->rom = c->ram = c->mar = c->dpr = 0;
  memset(c->gpr, 0, sizeof(c->gpr));
  c->lock = c->irqDisable = 0;
  memset(c->vectors, 0, sizeof(c->vectors));
  c->suspendOn = c->suspendLength = 0;
  c->cacheLoad = c->cachePage = 0;
  c->cacheLock[0] = c->cacheLock[1] = 0;
  c->cacheTag[0] = c->cacheTag[1] = 0;
  c->programOffset = 0;
  c->pcPage = 0;
  c->pcStart = 0;
  c->dmaOn = 0;
  c->dmaSource = c->dmaTarget = 0;
  c->dmaLength = 0;
  c->busOn = c->busReading = c->busWriting = c->busWait = 0;
  c->busAddress = 0;
  memset(c->stack, 0, sizeof(c->stack));
  c->irqLine = 0;
  // The next cx4_sync sees a long gap from 0, which it cuts to one frame.
  c->lastClock = 0;
  c->budget = 0;
  c->clockRemainder = 0;
  PowerOn(c);
}

// Frees the record alone; the ROM and SRAM passed to cx4_create stay with the caller.
void cx4_destroy(Cx4 *c) { free(c); }

// ---------------------------------------------------------------------------
// Register window ($7F40-$7FAF, offsets & $3FF)
// ---------------------------------------------------------------------------

static uint8_t Status(const Cx4 *c) {
  // Bit 0 is suspended, bit 1 the interrupt flag, bit 6 active, bit 7 busy with a transfer. A
  // halted chip with a pending cache load or DMA therefore still reads as 0xc0.
  uint8_t s = (uint8_t)(c->suspendOn | c->i << 1);
  if (c->cacheLoad || c->dmaOn || c->busOn) s |= 0xc0;
  else if (!c->halt) s |= 0x40;
  return s;
}

static void RaiseIrq(Cx4 *c) {
  // A masked interrupt is dropped, not remembered: enabling interrupts later does not bring it
  // back.
  if (c->irqDisable) return;
  // The two flags are cleared separately: $7F5E clears i, and cx4_irq_acknowledge clears irqLine.
  c->i = 1;
  c->irqLine = 1;
}

static void Halt(Cx4 *c) {
  c->halt = 1;
  RaiseIrq(c);
}

static uint8_t Byte(uint32_t v, int n) { return (uint8_t)(v >> (8 * n)); }
// Replaces byte n of v, counted from the low end: SetByte(0x123456, 1, 0xff) gives 0x12ff56.
static uint32_t SetByte(uint32_t v, int n, uint8_t b) { return (v & ~(0xffu << (8 * n))) | (uint32_t)b << (8 * n); }

// The general registers, three bytes each, answer at $7F80-$7FAF and again at
// $7FC0-$7FEF.
static inline bool IsGprByte(uint16_t r) { return r >= 0x380 && (r & 0x3f) < 0x30; }

static uint8_t WindowRead(const Cx4 *c, uint16_t r) {
  // Three bytes per register, low byte first: offset 0x385 is byte 5, so register 1, byte 2.
  if (IsGprByte(r)) return Byte(c->gpr[(r & 0x3f) / 3], (r & 0x3f) % 3);
  if (r >= 0x360 && r < 0x380) return c->vectors[r - 0x360];
  switch (r) {
    case 0x340:
    case 0x341:
    case 0x342: return Byte(c->dmaSource, r - 0x340);
    case 0x343:
    case 0x344: return Byte(c->dmaLength, r - 0x343);
    case 0x345:
    case 0x346:
    case 0x347: return Byte(c->dmaTarget, r - 0x345);
    case 0x348: return c->cachePage;
    case 0x349:
    case 0x34a:
    case 0x34b: return Byte(c->programOffset, r - 0x349);
    case 0x34c: return (uint8_t)(c->cacheLock[1] << 1 | c->cacheLock[0]);
    case 0x34d: return (uint8_t)c->pcPage;
    case 0x34e: return (uint8_t)(c->pcPage >> 8);
    case 0x34f: return c->pcStart;
    case 0x350: return (uint8_t)(c->romWait << 4 | c->ramWait);
    case 0x351: return c->irqDisable;
    case 0x352: return c->reg7f52;
    case 0x358:
    case 0x35a: return 0;
    // Offsets 0x353-0x35f read as the status, apart from 0x358 and 0x35a above.
    default: return (r >= 0x353 && r < 0x360) ? Status(c) : 0;
  }
}

static void LogStart(Cx4 *c, uint8_t start) {
  // A ring that overwrites its oldest entry; runCount keeps growing, so each entry carries its
  // serial number, starting at 0.
  c->runLog[c->runCount % kCx4RunLogSize] = Cx4RunEntry{c->runCount, c->pcPage, start, 0, c->programOffset};
  c->runCount++;
}

// Handles a console write, or one from the chip's own bus. The offsets that start work do so only
// while the core is halted; the transfers themselves run in cx4_sync.
static void WindowWrite(Cx4 *c, uint16_t r, uint8_t v) {
  if (IsGprByte(r)) {
    uint32_t &g = c->gpr[(r & 0x3f) / 3];
    g = SetByte(g, (r & 0x3f) % 3, v);
    return;
  }
  if (r >= 0x360 && r < 0x380) {
    c->vectors[r - 0x360] = v;
    return;
  }
  switch (r) {
    case 0x340:
    case 0x341:
    case 0x342: c->dmaSource = SetByte(c->dmaSource, r - 0x340, v); break;
    case 0x343:
    case 0x344: c->dmaLength = (uint16_t)SetByte(c->dmaLength, r - 0x343, v); break;
    case 0x345:
    case 0x346: c->dmaTarget = SetByte(c->dmaTarget, r - 0x345, v); break;
    case 0x347:
      c->dmaTarget = SetByte(c->dmaTarget, 2, v);
      // The high byte of the target is the trigger, so source, length and the lower target bytes
      // have to be written before it.
      if (c->halt) c->dmaOn = 1;
      break;
    case 0x348:
      // The page is selected even while the core runs, but only a halted core gets a load request.
      c->cachePage = v & 1;
      if (c->halt) c->cacheLoad = 1;
      break;
    case 0x349:
    case 0x34a:
    case 0x34b: c->programOffset = SetByte(c->programOffset, r - 0x349, v); break;
    case 0x34c:
      c->cacheLock[0] = v & 1;
      c->cacheLock[1] = (v >> 1) & 1;
      break;
    // The program page has 15 bits; each half is replaced without touching the other.
    case 0x34d: c->pcPage = (uint16_t)((c->pcPage & 0x7f00) | v); break;
    case 0x34e: c->pcPage = (uint16_t)((c->pcPage & 0x00ff) | (v & 0x7f) << 8); break;
    case 0x34f:
      c->pcStart = v;
      // A running core keeps its position; the write then only updates pcStart.
      if (c->halt) {
        c->halt = 0;
        c->pb = c->pcPage;
        c->pc = v;
        LogStart(c, v);
      }
      break;
    case 0x350:
      c->ramWait = v & 7;
      c->romWait = (v >> 4) & 7;
      break;
    case 0x351:
      c->irqDisable = v & 1;
      // Masking also withdraws an interrupt that is already pending.
      if (v & 1) c->i = c->irqLine = 0;
      break;
    case 0x352: c->reg7f52 = v & 1; break;
    // Stops the core without raising an interrupt, and releases the lock that Dma sets on a
    // forbidden transfer.
    case 0x353:
      c->lock = 0;
      c->halt = 1;
      break;
    case 0x355:
      c->suspendOn = 1;
      // Length 0 stands for a suspension without end, which lasts until $7F5D is written.
      c->suspendLength = 0;
      break;
    case 0x356:
    case 0x357:
    case 0x358:
    case 0x359:
    case 0x35a:
    case 0x35b:
    case 0x35c:
      c->suspendOn = 1;
      // Timed suspension in steps of 32 cycles: $7F56 gives 32 and $7F5C gives 224, which still
      // fits the byte.
      c->suspendLength = (uint8_t)((r - 0x355) * 32);
      break;
    case 0x35d: c->suspendOn = 0; break;
    case 0x35e: c->i = 0; break;
    default: break;
  }
}

// The first 3 KiB of each 4 KiB block are RAM. No upper limit is tested: BusRead and BusWrite
// arrive here only below $8000, since the upper half of those banks is ROM to them.
static inline bool IsDataRam(uint16_t adr) { return adr >= 0x6000 && (adr & 0x0c00) != 0x0c00; }
// The mask ignores bit 12, so the window answers at $6C00-$6FFF and $7C00-$7FFF, the 1 KiB gaps
// that IsDataRam leaves.
static inline bool IsWindow(uint16_t adr) { return (adr & 0xec00) == 0x6c00; }

uint8_t cx4_read(Cx4 *c, uint16_t adr) {
  if (!c) return 0;
  // The result reflects the last cx4_sync; nothing here advances the chip.
  if (IsWindow(adr)) return WindowRead(c, adr & 0x3ff);
  if (IsDataRam(adr)) return c->dataRam[adr & 0xfff];
  return 0;
}

void cx4_write(Cx4 *c, uint16_t adr, uint8_t val) {
  if (!c) return;
  if (IsWindow(adr)) WindowWrite(c, adr & 0x3ff, val);
  else if (IsDataRam(adr)) c->dataRam[adr & 0xfff] = val;
}

// Gives direct access to data RAM only. The register window has no plain bytes behind it and
// yields null.
uint8_t *cx4_ram_ptr(Cx4 *c, uint16_t adr) {
  if (!c || !IsDataRam(adr)) return nullptr;
  return &c->dataRam[adr & 0xfff];
}

int cx4_owns_bus(Cx4 *c) { return c && (c->cacheLoad || c->dmaOn || c->busOn); }

// Maps the low six address bits onto offsets 0x340-0x37f: $FFEA gives 0x36a, which is vectors[10].
uint8_t cx4_read_vector_override(Cx4 *c, uint16_t adr) { return c ? WindowRead(c, 0x340 + (adr & 0x3f)) : 0; }

int cx4_irq_pending(Cx4 *c) { return c ? c->irqLine : 0; }

void cx4_irq_acknowledge(Cx4 *c) {
  if (c) c->irqLine = 0;
}

int cx4_locked(Cx4 *c) { return c ? c->lock : 0; }

// ---------------------------------------------------------------------------
// The CX4's own bus
// ---------------------------------------------------------------------------

static inline bool BusIsRom(uint32_t a) { return (a & 0x408000) == 0x8000 || a >= 0xc00000; }
// Expects an address already cut to 24 bits, as the callers do.
static inline bool BusIsSram(uint32_t a) { return (a >> 16) >= 0x70 && (a >> 16) <= 0x77 && (a & 0xffff) < 0x8000; }

static uint8_t BusRead(Cx4 *c, uint32_t a) {
  a &= 0xffffff;
  // Joins the 32 KiB upper halves of the banks: $018000 becomes offset 0x8000. The modulo repeats
  // a ROM smaller than the 2 MiB this can address.
  if (BusIsRom(a)) return c->romSize ? c->romData[((a & 0x7fff) | ((a >> 1) & 0x1f8000)) % c->romSize] : 0;
  // Each bank adds 32 KiB, so $710000 is offset 0x8000, folded to the SRAM size.
  if (BusIsSram(a)) return c->sramSize ? c->sramData[(((a >> 1) & 0x38000) | (a & 0x7fff)) % c->sramSize] : 0;
  // The chip's data RAM and register window are on its own bus too, which is how DMA reaches data
  // RAM.
  if (!(a & 0x400000)) return cx4_read(c, (uint16_t)a);
  return 0;
}

static void BusWrite(Cx4 *c, uint32_t a, uint8_t v) {
  a &= 0xffffff;
  if (BusIsRom(a)) return;
  if (BusIsSram(a)) {
    if (c->sramSize) c->sramData[(((a >> 1) & 0x38000) | (a & 0x7fff)) % c->sramSize] = v;
    return;
  }
  if (!(a & 0x400000)) cx4_write(c, (uint16_t)a, v);
}

// Cycles for one access: the wait setting plus one for ROM and SRAM, a single cycle elsewhere.
static uint32_t WaitCost(const Cx4 *c, uint32_t a) {
  a &= 0xffffff;
  if (BusIsRom(a)) return c->romWait + 1u;
  if (BusIsSram(a)) return c->ramWait + 1u;
  return 1;
}

// Spends k cycles; a single-byte bus access in progress completes when its
// wait runs out.
static void Charge(Cx4 *c, int64_t k) {
  // May go below zero. The debt stays in the budget and is worked off by later grants in cx4_sync.
  c->budget -= k;
  if (!c->busOn) return;
  if ((int64_t)c->busWait > k) {
    c->busWait = (uint8_t)(c->busWait - k);
    return;
  }
  c->busOn = 0;
  c->busWait = 0;
  // A read byte lands in mdr only now, so a program has to wait for it before using mdr.
  if (c->busReading) c->mdr = BusRead(c, c->busAddress);
  // The written byte is the low byte of mdr at completion, not at the start of the access.
  if (c->busWriting) BusWrite(c, c->busAddress, (uint8_t)c->mdr);
  c->busReading = c->busWriting = 0;
}

static void StartBus(Cx4 *c, bool write, uint8_t wait) {
  c->busOn = 1;
  c->busReading = !write;
  c->busWriting = write;
  // The address is latched, so the program may change mar while the access is still running.
  c->busAddress = c->mar;
  c->busWait = (uint8_t)(wait + 1);
}

// Makes the cache hold the program bank pb; false when both pages are locked.
static bool Cache(Cx4 *c) {
  c->cacheLoad = 0;
  // A program page is 512 bytes, or 256 instruction words: page 2 with offset 0x8000 starts at
  // 0x8400.
  const uint32_t address = (c->pb * 512u + c->programOffset) & 0xffffff;
  if (c->cacheTag[c->cachePage] == address) return true;
  // A hit in the other page just switches to it and costs nothing.
  if (c->cacheTag[c->cachePage ^ 1] == address) {
    c->cachePage ^= 1;
    return true;
  }
  uint8_t page;
  // Prefers to overwrite the other page, so the code in the current one stays cached.
  if (!c->cacheLock[c->cachePage ^ 1]) page = c->cachePage ^ 1;
  else if (!c->cacheLock[c->cachePage]) page = c->cachePage;
  else return false;
  c->cachePage = page;
  c->cacheTag[page] = address;
  for (int w = 0; w < 256; w++) {
    const uint32_t a = address + 2u * w;
    c->program[page][w] = (uint16_t)(BusRead(c, a) | BusRead(c, a + 1) << 8);
    // One charge covers a whole 16-bit word. With a ROM wait of 3 a page costs 256 * 4 = 1024
    // cycles, spent in one go even if the budget runs out.
    Charge(c, WaitCost(c, a));
  }
  return true;
}

static void Dma(Cx4 *c) {
  // Runs the whole transfer in one call, whatever the budget, which is why kMinBudget reaches so
  // low. Length 0 copies nothing.
  for (uint32_t i = 0; i < c->dmaLength; i++) {
    const uint32_t s = (c->dmaSource + i) & 0xffffff, t = (c->dmaTarget + i) & 0xffffff;
    // Source and target may not both be ROM or both SRAM. The test is repeated per byte because a
    // long transfer can cross into another region; bytes already copied remain.
    if ((BusIsRom(s) && BusIsRom(t)) || (BusIsSram(s) && BusIsSram(t))) {
      c->lock = 1;
      break;
    }
    const uint8_t v = BusRead(c, s);
    Charge(c, WaitCost(c, s));
    BusWrite(c, t, v);
    Charge(c, WaitCost(c, t));
  }
  c->dmaOn = 0;
}

// ---------------------------------------------------------------------------
// HG51B core
// ---------------------------------------------------------------------------

static uint32_t ReadReg(Cx4 *c, uint8_t n) {
  n &= 0x7f;
  // Registers 0x60-0x7f select the 16 general registers twice over.
  if (n >= 0x60) return c->gpr[n & 15];
  if (n >= 0x50) return kConstants[n & 15];
  switch (n) {
    case 0x01: return (uint32_t)(c->mul >> 24) & 0xffffff;
    case 0x02: return (uint32_t)c->mul & 0xffffff;
    case 0x03: return c->mdr;
    case 0x08: return c->rom;
    case 0x0c: return c->ram;
    case 0x13: return c->mar;
    case 0x1c: return c->dpr;
    case 0x20: return c->pc;
    case 0x28: return c->p;
    // Reading 0x2e or 0x2f has a side effect: it starts a bus read from mar and returns 0. The
    // byte arrives in mdr through Charge. An operand must therefore be fetched exactly once.
    case 0x2e: StartBus(c, false, c->romWait); return 0;
    case 0x2f: StartBus(c, false, c->ramWait); return 0;
    default: return 0;
  }
}

static void WriteReg(Cx4 *c, uint8_t n, uint32_t v) {
  n &= 0x7f;
  v &= 0xffffff;
  if (n >= 0x60) {
    c->gpr[n & 15] = v;
    return;
  }
  switch (n) {
    // mul is 48 bits wide; this replaces the upper 24 and the next case the lower 24.
    case 0x01: c->mul = (c->mul & 0xffffff) | (uint64_t)v << 24; break;
    case 0x02: c->mul = (c->mul & 0xffffff000000ull) | v; break;
    case 0x03: c->mdr = v; break;
    case 0x08: c->rom = v; break;
    case 0x0c: c->ram = v; break;
    case 0x13: c->mar = v; break;
    case 0x1c: c->dpr = v; break;
    // Acts as a jump within the page, because Step has already advanced pc.
    case 0x20: c->pc = (uint8_t)v; break;
    case 0x28: c->p = (uint16_t)(v & 0x7fff); break;
    case 0x2e: StartBus(c, true, c->romWait); break;
    case 0x2f: StartBus(c, true, c->ramWait); break;
    default: break;
  }
}

static inline uint8_t &RamByte(Cx4 *c, uint32_t index) {
  index &= 0xfff;
  // The array has 3072 bytes, so indexes 3072-4095 fold onto the last 1024: 3072 reads byte 2048.
  return c->dataRam[index >= 3072 ? index - 1024 : index];
}

static void SetNz(Cx4 *c, uint32_t r) {
  // r must already be cut to 24 bits, or the zero test fails on leftover high bits.
  c->n = (r >> 23) & 1;
  c->z = r == 0;
}

static uint32_t Add(Cx4 *c, uint32_t x, uint32_t y) {
  const uint32_t sum = x + y, r = sum & 0xffffff;
  c->c = sum > 0xffffff;
  // Overflow means both inputs share a sign that the result lacks: 0x7fffff + 1 gives 0x800000
  // with v set and c clear.
  c->v = (((x ^ r) & ~(x ^ y)) >> 23) & 1;
  SetNz(c, r);
  return r;
}

// x - y, carry set when nothing is borrowed.
static uint32_t Sub(Cx4 *c, uint32_t x, uint32_t y) {
  const uint32_t r = (x - y) & 0xffffff;
  // 0 - 1 gives 0xffffff with the carry clear; equal operands give 0 with it set.
  c->c = x >= y;
  c->v = (((x ^ r) & (x ^ y)) >> 23) & 1;
  SetNz(c, r);
  return r;
}

// XNOR, XOR, AND, OR.
static uint32_t Logic(uint32_t x, uint32_t y, int kind) {
  switch (kind) {
    case 0: return ~(x ^ y) & 0xffffff;
    case 1: return x ^ y;
    case 2: return x & y;
    default: return x | y;
  }
}

// Logical right, arithmetic right, rotate right within 24 bits, left; counts
// above 24 give 0.
static uint32_t Shift(uint32_t a, uint32_t count, int kind) {
  // Only five bits of the count matter, so 32 shifts by 0.
  count &= 31;
  if (count > 24) return 0;
  switch (kind) {
    case 0: return a >> count;
    // Copies of bit 23 move in from the left: 0x800000 by 4 gives 0xf80000.
    case 1: return (uint32_t)((int32_t)Sext24(a) >> count) & 0xffffff;
    case 2: return count ? ((a >> count) | (a << (24 - count))) & 0xffffff : a;
    default: return (a << count) & 0xffffff;
  }
}

static void ReadRom(Cx4 *c, uint32_t x) {
  // The table has 1024 entries, so higher bits of the index are ignored.
  x &= 0x3ff;
  c->rdromHits++;
  // One bit per entry, which cx4_rdrom_distinct counts.
  c->rdromSeen[x >> 3] |= (uint8_t)(1 << (x & 7));
  c->rdromBlockHits[x >> 8]++;
  // A separate flag is needed because 0 is a valid index and cannot mark an empty range.
  if (!c->rdromRangeValid) {
    c->rdromLowest = c->rdromHighest = x;
    c->rdromRangeValid = 1;
  } else {
    if (x < c->rdromLowest) c->rdromLowest = x;
    if (x > c->rdromHighest) c->rdromHighest = x;
  }
  if (!c->dataRomReady && !c->rdromWarned) {
    c->rdromWarned = 1;
    fprintf(stderr,
            "[cx4] RDROM executed before the HG51B S169 data ROM was initialized \u2014\n"
            "[cx4] every result derived from it will be wrong (reading zeros).\n"
            "[cx4] Call cx4_load_firmware() during cartridge initialization.\n");
  }
  c->rom = c->dataRom[x];
}

// pc + 1; past word 255 of page 0 the code goes on in page 1 with pb = p,
// past page 1 the core halts.
static void AdvancePc(Cx4 *c) {
  // pc is eight bits wide and becomes 0 only after word 255.
  if (++c->pc) return;
  if (c->cachePage == 0 && !c->cacheLock[1]) {
    c->cachePage = 1;
    c->pb = c->p;
    if (Cache(c)) return;
  }
  Halt(c);
}

// Z, C, N, V.
static bool Condition(const Cx4 *c, unsigned which) {
  // Flag order for the conditional jumps and calls; the skip instructions of group 9 use another
  // one.
  const uint8_t flags[4] = {c->z, c->c, c->n, c->v};
  return flags[which];
}

static void Jump(Cx4 *c, uint16_t op) {
  c->pc = (uint8_t)op;
  // Bit 9 makes the jump a far one, to the page in p. Nothing is loaded here; the Cache call of
  // the next Step does it.
  if (op & 0x200) c->pb = c->p;
  // Comes on top of the cycle charged in Step, so a taken jump costs three.
  Charge(c, 2);
}

static void Push(Cx4 *c) {
  // The stack holds eight entries; a ninth push discards the oldest.
  memmove(&c->stack[1], &c->stack[0], 7 * sizeof(c->stack[0]));
  // pc already points past the call, so this is the return address: 15 bits of page above 8 bits
  // of word.
  c->stack[0] = ((uint32_t)c->pb << 8 | c->pc) & 0x7fffff;
}

static void Execute(Cx4 *c, uint16_t op) {
  // An opcode is six bits of group, two bits of lane and an eight-bit operand: 0x6405 is group 25,
  // lane 0, operand 5, and loads A with 5.
  const unsigned group = op >> 10, hi = op >> 8;
  const uint8_t imm = (uint8_t)op;
  const unsigned lane = hi & 3;
  // The ALU groups use this shifted copy of A; lane 2 gives A << 8, cut to 24 bits.
  const uint32_t as = (c->a << kShifts[lane]) & 0xffffff;
  // Even groups of the ALU take a register, odd ones the immediate.
  auto operand = [&]() -> uint32_t { return (group & 1) ? imm : ReadReg(c, imm); };
  switch (group) {
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
      // Group 2 jumps unconditionally, and groups 3-6 on Z, C, N and V. The calls in groups 10-14
      // follow the same pattern.
      if (group == 2 || Condition(c, group - 3)) Jump(c, op);
      break;
    case 7:
      // Charges exactly the remaining wait, which makes Charge finish the access.
      if (c->busOn) Charge(c, c->busWait);
      break;
    case 9: {
      const uint8_t flag = hi == 0x24 ? c->v : hi == 0x25 ? c->c : hi == 0x26 ? c->z : c->n;
      // Skips the next instruction when the flag equals bit 0 of the opcode. AdvancePc is used so
      // that a skip can also cross the page end.
      if (flag == (op & 1)) {
        AdvancePc(c);
        Charge(c, 1);
      }
      break;
    }
    case 10:
    case 11:
    case 12:
    case 13:
    case 14:
      if (group == 10 || Condition(c, group - 11)) {
        // Push must come before Jump, which overwrites pc and may overwrite pb.
        Push(c);
        Jump(c, op);
      }
      break;
    case 15: {
      const uint32_t top = c->stack[0];
      memmove(&c->stack[0], &c->stack[1], 7 * sizeof(c->stack[0]));
      // Zero fills the freed slot, so a return with nothing pushed goes to word 0 of page 0.
      c->stack[7] = 0;
      c->pb = (uint16_t)((top >> 8) & 0x7fff);
      c->pc = (uint8_t)top;
      Charge(c, 2);
      break;
    }
    case 16: c->mar = (c->mar + 1) & 0xffffff; break;
    case 18:
    // The compare groups keep the flags that Sub sets and discard the difference; groups 34-37 do
    // the same subtractions and store it.
    case 19: Sub(c, operand(), as); break;
    case 20:
    case 21: Sub(c, as, operand()); break;
    case 22:
      if (hi == 0x59 || hi == 0x5a) {
        // Sign-extends the low byte or low word of A: 0x80 becomes 0xffff80 in the byte form.
        c->a = (uint32_t)(hi == 0x59 ? (int32_t)(int8_t)c->a : (int32_t)(int16_t)c->a) & 0xffffff;
        SetNz(c, c->a);
      }
      break;
    case 24:
      if (hi == 0x60) c->a = ReadReg(c, imm);
      else if (hi == 0x61) c->mdr = ReadReg(c, imm);
      else if (hi == 0x62) c->mar = ReadReg(c, imm);
      else c->p = (uint16_t)(c->gpr[imm & 15] & 0x7fff);
      break;
    case 25:
      if (hi == 0x64) c->a = imm;
      else if (hi == 0x65) c->mdr = imm;
      else if (hi == 0x66) c->mar = imm;
      else c->p = imm;
      break;
    case 26:
      // Loads one byte lane of ram from the address in A, leaving the other two; lane 3 has no
      // byte and does nothing.
      if (lane < 3) c->ram = SetByte(c->ram, lane, RamByte(c, c->a));
      break;
    case 27:
      if (lane < 3) c->ram = SetByte(c->ram, lane, RamByte(c, c->dpr + imm));
      break;
    case 28: ReadRom(c, c->a); break;
    // ReadRom cuts the opcode to ten bits, so the lane bits serve as the top of the index.
    case 29: ReadRom(c, op); break;
    case 31:
      // Sets the halves of p separately, since an eight-bit operand cannot carry the 15-bit page.
      if (hi == 0x7c) c->p = (uint16_t)((c->p & 0x7f00) | imm);
      else if (hi == 0x7d) c->p = (uint16_t)((op & 0x7f) << 8 | (c->p & 0xff));
      break;
    case 32:
    case 33: c->a = Add(c, as, operand()); break;
    case 34:
    case 35: c->a = Sub(c, operand(), as); break;
    case 36:
    case 37: c->a = Sub(c, as, operand()); break;
    case 38:
    case 39: {
      const int64_t x = (int32_t)Sext24(c->a);
      // The register form is signed, but the immediate is 0-255. The product is kept as 48-bit
      // two's complement: 0xffffff times 2 gives 0xfffffffffffe.
      const int64_t y = group == 38 ? (int32_t)Sext24(ReadReg(c, imm)) : imm;
      c->mul = (uint64_t)(x * y) & 0xffffffffffffull;
      break;
    }
    case 40:
    case 41:
    case 42:
    case 43:
    case 44:
    case 45:
    case 46:
    case 47:
      // Each operation owns an even and an odd group, so halving the distance gives its kind:
      // groups 42 and 43 are XOR.
      c->a = Logic(as, operand(), (group - 40) >> 1);
      SetNz(c, c->a);
      break;
    case 48:
    case 49:
    case 50:
    case 51:
    case 52:
    case 53:
    case 54:
    case 55:
      // Uses A itself, not the copy shifted by the lane.
      c->a = Shift(c->a, operand(), (group - 48) >> 1);
      SetNz(c, c->a);
      break;
    case 56:
      if (hi == 0xe0) WriteReg(c, imm, c->a);
      else if (hi == 0xe1) WriteReg(c, imm, c->mdr);
      break;
    case 58:
      if (lane < 3) RamByte(c, c->a) = Byte(c->ram, lane);
      break;
    case 59:
      if (lane < 3) RamByte(c, c->dpr + imm) = Byte(c->ram, lane);
      break;
    case 60: {
      const uint32_t t = c->a;
      c->a = c->gpr[imm & 15];
      c->gpr[imm & 15] = t;
      break;
    }
    case 62: c->a = c->p = c->ram = c->dpr = 0; break;
    case 63: Halt(c); break;
    default: break;  // groups 0, 1, 8, 17, 23, 30, 57 and 61 do nothing
  }
}

static void Step(Cx4 *c) {
  // Checked for each instruction, since a jump, a return or a start from the window only changes
  // pb. When the page is already cached this costs no cycles.
  if (!Cache(c)) {
    Halt(c);
    return;
  }
  const uint16_t op = c->program[c->cachePage][c->pc];
  // Advances before executing, so calls push the following address and jumps override it. The
  // fetched instruction still executes when this halts the core at the end of page 1.
  AdvancePc(c);
  Charge(c, 1);
  c->instructionsExecuted++;
  Execute(c, op);
}

// ---------------------------------------------------------------------------
// Clock
// ---------------------------------------------------------------------------

static bool Idle(const Cx4 *c) {
  return !c->cacheLoad && !c->dmaOn && !c->busOn && c->halt && !c->lock && !c->suspendOn;
}

void cx4_sync(Cx4 *c, uint64_t master_clock) {
  // The syncing flag turns a nested call into a no-op, so a running loop is never entered twice.
  if (!c || c->syncing) return;
  const uint64_t last = c->lastClock;
  // Stored even when the clock has moved backwards; such a call grants nothing and only sets the
  // new reference.
  c->lastClock = master_clock;
  if (master_clock <= last) return;
  uint64_t elapsed = master_clock - last;
  if (elapsed > kMaxElapsed) elapsed = kMaxElapsed;
  // The remainder carries over so that frequent short calls lose no time: 100 master clocks give
  // 93 cycles and leave 2,613,704 for the next call.
  const uint64_t t = elapsed * kCx4Hz + c->clockRemainder;
  c->budget += (int64_t)(t / kMasterHz);
  c->clockRemainder = (uint32_t)(t % kMasterHz);
  if (c->budget <= 0) return;
  if (Idle(c)) {
    // An idle chip saves nothing up; otherwise work started later would run on old cycles.
    c->budget = 0;
    return;
  }
  c->syncing = 1;
  // Most passes spend at least one cycle. The extra 4096 leave room for those that spend none,
  // such as a DMA of length 0 or a cache load that hits.
  uint64_t guard = (uint64_t)c->budget + 4096;
  while (c->budget > 0) {
    if (guard-- == 0) {
      if (!s_guard_reported) {
        s_guard_reported = true;
        fprintf(stderr, "[cx4] sync guard tripped \u2014 DSP is not converging\n");
      }
      c->budget = 0;
      break;
    }
    // The order of these tests is the priority: lock and suspension hold back transfers, and
    // transfers go before instructions.
    if (c->lock || (c->suspendOn && !c->suspendLength)) {
      Charge(c, c->budget);  // idle cycles to the end of the grant
    } else if (c->suspendOn) {
      Charge(c, c->suspendLength);
      c->suspendOn = 0;
    } else if (c->cacheLoad) {
      Cache(c);
    } else if (c->dmaOn) {
      Dma(c);
    } else if (c->halt) {
      // Spends the rest of the grant, which can also finish a bus access the program left open.
      Charge(c, c->budget);
    } else {
      Step(c);
    }
  }
  c->syncing = 0;
}

// ---------------------------------------------------------------------------
// State block (4,337 bytes, little-endian)
//      0  1024  program cache, page 0 then page 1
//   1024  3072  data RAM
//   4096   112  core: 0 pb, 2 pc, 3 n z c v i, 8 a, 12 p, 14 pad (2), 16 mul,
//               24 mdr, 28 rom, 32 ram, 36 mar, 40 dpr, 44 gpr 0-15, 108 pad (4)
//   4208    84  I/O: 0 lock, 1 halt, 2 irqDisable, 3 reg7f52, 4 vectors (32),
//               36 romWait, 37 ramWait, 38 suspendOn, 39 suspendLength,
//               40 cacheLoad, 41 cachePage, 42 cacheLock (2), 44 cacheTag (2 x 4),
//               52 programOffset, 56 pcPage, 58 pcStart, 59 pad, 60 dmaOn,
//               61 pad (3), 64 dmaSource, 68 dmaTarget, 72 dmaLength, 74 pad (2),
//               76 busOn, busReading, busWriting, busWait, 80 busAddress
//   4292    32  stack, entries 0-7
//   4324     1  irqLine
//   4325     8  budget (signed)
//   4333     4  clock remainder
// The data ROM is built with the cartridge and is not saved.
// ---------------------------------------------------------------------------

static void Transfer(Cx4 *c, RtlStateStream *s) {
  // The same calls save and load, so their order and widths are the format described above.
  // lastClock is not part of it; cx4_saveload_clock carries that.
  rtl_sl_u16_array(s, &c->program[0][0], 512);
  rtl_sl_bytes(s, c->dataRam, sizeof(c->dataRam));
  rtl_sl_u16(s, &c->pb);
  rtl_sl_u8(s, &c->pc);
  for (uint8_t *f : {&c->n, &c->z, &c->c, &c->v, &c->i}) rtl_sl_flag(s, f);
  rtl_sl_u32(s, &c->a);
  rtl_sl_u16(s, &c->p);
  rtl_sl_zero(s, 2);
  rtl_sl_u64(s, &c->mul);
  for (uint32_t *r : {&c->mdr, &c->rom, &c->ram, &c->mar, &c->dpr}) rtl_sl_u32(s, r);
  for (uint32_t &g : c->gpr) rtl_sl_u32(s, &g);
  rtl_sl_zero(s, 4);

  for (uint8_t *f : {&c->lock, &c->halt, &c->irqDisable, &c->reg7f52}) rtl_sl_flag(s, f);
  rtl_sl_bytes(s, c->vectors, sizeof(c->vectors));
  rtl_sl_u8(s, &c->romWait);
  rtl_sl_u8(s, &c->ramWait);
  rtl_sl_flag(s, &c->suspendOn);
  rtl_sl_u8(s, &c->suspendLength);
  rtl_sl_flag(s, &c->cacheLoad);
  rtl_sl_u8(s, &c->cachePage);
  rtl_sl_flag(s, &c->cacheLock[0]);
  rtl_sl_flag(s, &c->cacheLock[1]);
  rtl_sl_u32(s, &c->cacheTag[0]);
  rtl_sl_u32(s, &c->cacheTag[1]);
  rtl_sl_u32(s, &c->programOffset);
  rtl_sl_u16(s, &c->pcPage);
  rtl_sl_u8(s, &c->pcStart);
  rtl_sl_zero(s, 1);
  rtl_sl_flag(s, &c->dmaOn);
  rtl_sl_zero(s, 3);
  rtl_sl_u32(s, &c->dmaSource);
  rtl_sl_u32(s, &c->dmaTarget);
  rtl_sl_u16(s, &c->dmaLength);
  rtl_sl_zero(s, 2);
  rtl_sl_flag(s, &c->busOn);
  rtl_sl_flag(s, &c->busReading);
  rtl_sl_flag(s, &c->busWriting);
  rtl_sl_u8(s, &c->busWait);
  rtl_sl_u32(s, &c->busAddress);

  for (uint32_t &e : c->stack) rtl_sl_u32(s, &e);
  rtl_sl_flag(s, &c->irqLine);
  // The signed budget travels as its 64-bit pattern, so a debt survives a save.
  rtl_sl_u64(s, reinterpret_cast<uint64_t *>(&c->budget));
  rtl_sl_u32(s, &c->clockRemainder);
}

// Brings every loaded field to its width; false for a clock state no sync
// could have left.
static bool Sanitize(Cx4 *c) {
  c->pb &= 0x7fff;
  c->p &= 0x7fff;
  c->pcPage &= 0x7fff;
  c->mul &= 0xffffffffffffull;
  for (uint32_t *r : {&c->a, &c->mdr, &c->rom, &c->ram, &c->mar, &c->dpr, &c->cacheTag[0], &c->cacheTag[1],
                      &c->programOffset, &c->dmaSource, &c->dmaTarget, &c->busAddress})
    *r &= 0xffffff;
  for (uint32_t &g : c->gpr) g &= 0xffffff;
  for (uint32_t &e : c->stack) e &= 0x7fffff;
  c->romWait &= 7;
  c->ramWait &= 7;
  // cachePage indexes program, cacheTag and cacheLock, which have two entries each.
  c->cachePage &= 1;
  // A budget far out of range would stall the chip or make the next cx4_sync run for a very long
  // time, so it is refused instead of clamped.
  return c->budget >= kMinBudget && c->budget <= kMaxBudget && c->clockRemainder < kMasterHz;
}

void cx4_saveload(Cx4 *c, RtlStateStream *s) {
  if (!c || !s) return;
  if (rtl_sl_saving(s)) {
    Transfer(c, s);
    return;
  }
  // Transfer writes straight into the live record; the copy lets a failed load put the chip back
  // as it was.
  Cx4 *keep = static_cast<Cx4 *>(malloc(sizeof(Cx4)));
  if (!keep) {
    RtlStateStreamFail(s);
    return;
  }
  memcpy(keep, c, sizeof(Cx4));
  Transfer(c, s);
  if (!rtl_sl_failed(s) && !Sanitize(c)) {
    fprintf(stderr, "[cx4] state block refused: budget %lld or clock remainder %u out of range\n",
            (long long)c->budget, c->clockRemainder);
    RtlStateStreamFail(s);
  }
  // Covers both a stream that failed part-way and a block refused by Sanitize.
  if (rtl_sl_failed(s)) memcpy(c, keep, sizeof(Cx4));
  free(keep);
}

void cx4_saveload_clock(Cx4 *c, RtlStateStream *s) {
  if (c && s) rtl_sl_u64(s, &c->lastClock);
}

// ---------------------------------------------------------------------------
// Data ROM
// ---------------------------------------------------------------------------

static uint32_t Floor24(double v) { return (uint32_t)(int64_t)std::floor(v) & 0xffffff; }

// Fills six tables: 256 reciprocals, 256 square roots, then 128 entries each of sine, arcsine,
// tangent and cosine.
void cx4_synthesize_data_rom(Cx4 *c) {
  if (!c) return;
  uint32_t *t = c->dataRom;
  // Entry 0 would divide by zero and takes the largest value instead. Entry 3 is 0x800000 / 3 =
  // 0x2aaaaa.
  t[0] = 0xffffff;
  for (uint32_t k = 1; k < 256; k++) t[k] = (0x800000 / k) & 0xffffff;
  for (uint64_t k = 0; k < 256; k++) {
    // Largest j with j * j <= k * 2^40.
    const uint64_t n = k << 40;
    // The floating-point root is only a first guess; the two loops correct rounding in exact
    // integer arithmetic.
    uint64_t j = (uint64_t)std::sqrt((double)n);
    while (j * j > n) j--;
    while ((j + 1) * (j + 1) <= n) j++;
    t[256 + k] = (uint32_t)j & 0xffffff;
  }
  for (int k = 0; k < 128; k++) {
    // 128 steps cover a quarter turn: entry 64 is 45 degrees, whose sine is stored as 0xb504f3.
    const double x = k * M_PI / 256;
    t[512 + k] = Floor24(std::sin(x) * 16777216.0);
    t[640 + k] = Floor24(std::asin(k / 128.0) * 5340353.715440872);
    // The tangent of 45 degrees is exactly 1, but a computed value just below it would floor to
    // 0xffff.
    t[768 + k] = k == 64 ? 0x010000 : Floor24(std::tan(x) * 65536.0);
    const double cosine = std::floor(std::cos(x) * 16777216.0);
    // The cosine of 0 scales to 0x1000000, which the 24-bit mask would turn into 0, so it is
    // capped.
    t[896 + k] = cosine > 0xffffff ? 0xffffff : Floor24(cosine);
  }
  c->dataRomReady = 1;
}

// Compares the table with a file of 1024 little-endian 24-bit entries. Returns 1 when they match
// and also when the file differs and replaces the table; 0 means no usable file.
int cx4_verify_against_file(Cx4 *c, const char *path) {
  if (!c || !path) return 0;
  int fd = atomic_file_open_read(path, nullptr, nullptr);
  if (fd < 0) return 0;
  // The spare byte exposes a longer file: it reads as 3073 bytes and is refused.
  uint8_t buf[kCx4DataRomFileSize + 1];
  const size_t n = atomic_file_read_fd(fd, buf, sizeof(buf));
  close(fd);
  if (n != kCx4DataRomFileSize) {
    fprintf(stderr, "[cx4] %s is %u bytes, expected 3072 \u2014 ignoring\n", path, (unsigned)n);
    return 0;
  }
  uint32_t differ = 0, first = 0;
  for (uint32_t k = 0; k < kCx4DataRomEntries; k++) {
    const uint32_t v = (uint32_t)(buf[3 * k] | buf[3 * k + 1] << 8 | buf[3 * k + 2] << 16);
    // differ is 0 only at the first mismatch, so first keeps the lowest differing index.
    if (v != c->dataRom[k] && differ++ == 0) first = k;
  }
  if (!differ) {
    fprintf(stderr, "[cx4] data ROM synthesis VERIFIED bit-exact against %s (1024/1024)\n", path);
    return 1;
  }
  const uint32_t file_first = (uint32_t)(buf[3 * first] | buf[3 * first + 1] << 8 | buf[3 * first + 2] << 16);
  fprintf(stderr,
          "\n[cx4] ***  SYNTHESIS MISMATCH  ***\n[cx4] %u of 1024 synthesized entries differ from %s (first at "
          "%u:\n[cx4] synth=%#08x file=%#08x). Trusting the FILE and continuing.\n[cx4] This means the closed-form "
          "model is wrong on this platform's\n[cx4] libm \u2014 please report it; see tests/test_cx4_datarom.\n\n",
          differ, path, first, c->dataRom[first], file_first);
  for (uint32_t k = 0; k < kCx4DataRomEntries; k++)
    c->dataRom[k] = (uint32_t)(buf[3 * k] | buf[3 * k + 1] << 8 | buf[3 * k + 2] << 16);
  c->dataRomReady = 1;
  return 1;
}

int cx4_load_firmware(Cx4 *c, const char *rom_path) {
  if (!c) return 0;
  // Comes first because the file checks compare against this table, and it remains in use when no
  // file is found.
  cx4_synthesize_data_rom(c);
  const char *named = env_switch_text(&s_rom_switch);
  if (named && *named && cx4_verify_against_file(c, named)) return 1;
  for (const char *name : {"cx4.rom", "cx4.data.rom", "firmware/cx4.rom"})
    if (cx4_verify_against_file(c, name)) return 1;
  // The length limit leaves room in path for the folder plus the file name.
  if (rom_path && *rom_path && strlen(rom_path) < 1008) {
    // Length of the folder part with its separator: "games/a.sfc" gives 6 and so "games/cx4.rom";
    // without a separator it is 0.
    size_t folder = 0;
    for (size_t i = 0; rom_path[i]; i++)
      if (rom_path[i] == '/' || rom_path[i] == '\\') folder = i + 1;
    char path[1100];
    snprintf(path, sizeof(path), "%.*scx4.rom", (int)folder, rom_path);
    if (cx4_verify_against_file(c, path)) return 1;
  }
  fprintf(stderr,
          "[cx4] data ROM synthesized from closed forms (no cx4.rom present to cross-check against; none is "
          "required)\n");
  return 1;
}

int cx4_firmware_loaded(Cx4 *c) { return c ? (int)c->dataRomReady : 0; }

uint32_t cx4_run_ring_count(Cx4 *c) { return c ? c->runCount : 0; }

uint32_t cx4_run_ring_copy(Cx4 *c, Cx4RunEntry *out, uint32_t max) {
  if (!c || !out || !max) return 0;
  uint32_t n = c->runCount;
  if (n > max) n = max;
  if (n > kCx4RunLogSize) n = kCx4RunLogSize;
  // Copies the newest n entries, oldest first: with runCount 5 and n 3 these are serials 2, 3 and
  // 4.
  for (uint32_t i = 0; i < n; i++) out[i] = c->runLog[(c->runCount - n + i) % kCx4RunLogSize];
  return n;
}

uint64_t cx4_instructions_executed(Cx4 *c) { return c ? c->instructionsExecuted : 0; }
uint32_t cx4_rdrom_hits(Cx4 *c) { return c ? c->rdromHits : 0; }

uint32_t cx4_rdrom_block_hits(Cx4 *c, int block) {
  return c && block >= 0 && block < 4 ? c->rdromBlockHits[block] : 0;
}

uint32_t cx4_rdrom_distinct(Cx4 *c) {
  if (!c) return 0;
  uint32_t n = 0;
  for (uint8_t b : c->rdromSeen) n += (uint32_t)__builtin_popcount(b);
  return n;
}

void cx4_rdrom_index_range(Cx4 *c, uint32_t *lowest, uint32_t *highest) {
  // Before the first data ROM read, or for a null chip, both bounds come back as 0; either output
  // pointer may be null.
  const bool valid = c && c->rdromRangeValid;
  if (lowest) *lowest = valid ? c->rdromLowest : 0;
  if (highest) *highest = valid ? c->rdromHighest : 0;
}
