/*
 * Emulates the GSU coprocessor: the CPU side reads and writes its registers, cache and memory, and
 * superfx_sync turns elapsed master clocks into a budget that RunOne spends one opcode at a time.
 * Every memory access and slow multiply goes through Charge, which also advances the one-entry ROM
 * and RAM buffers. A write to the high byte of R15 starts a job and the STOP opcode ends it. Those
 * two points also arm and release the optional replays, which run detached copies of the GSU on
 * their own RAM after the live step has finished.
 */
#include "snes/superfx.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/state_stream.h"
#include "snes/snes.h"

// State of the mode 2 replay. StartJob fills the copy when a job starts at the match address,
// StopJob marks it ready, and AfterStep runs it to its end and reports it.
struct SuperFxPresentation {
  SuperFx gsu;   // the replay GSU
  uint8_t *ram;  // its RAM, owned
  uint8_t matchPbr;
  uint16_t matchPc;
  // armed means the live job was accepted by arm and is still running; pending means it has
  // stopped and the copy waits for AfterStep. A reset, a mode change or new match settings clear
  // both.
  uint8_t armed, pending;
  SuperFxArmFunc arm;
  SuperFxDoneFunc done;
  void *user;
};

// Most steps one sync may take. Clocks left over when it is reached stay in the budget for the
// next sync.
static const int kSyncStepLimit = 2000000;
// A sync further ahead of the GSU's reference than this (only after a
// reset of the console or a snapshot taken at another time) moves the
// reference instead of granting the clocks: the frame drivers sync the chip
// at least once a frame.
static const uint64_t kCatchUpLimit = 4ull * kSnesClocksPerFrame;
// Lowest budget accepted from a loaded state. The budget may go below zero because an instruction
// is finished once begun, and the next sync pays the debt.
static const int64_t kBudgetFloor = -4096;
// Bits per pixel, indexed by the low two bits of scmr; 1 and 2 both select 4.
static const uint8_t kBpp[4] = {2, 4, 4, 8};
// What the CPU reads from ROM while the GSU owns it (RON).
static const uint8_t kRonVectors[16] = {0, 1, 0, 1, 4, 1, 0, 1, 0, 1, 8, 1, 0, 1, 12, 1};
// Held in the pipeline while no job runs, so that the first step of a job does nothing but fetch
// the byte at R15.
static const uint8_t kNop = 0x01;

// The process-wide job log.
static SuperFxJob s_jobs[kSfxJobLogSize];
// The newest entry is at (head - 1) modulo the log size; the count itself is not reduced.
static uint32_t s_job_head;  // jobs ever started
// Compared by address only. It keeps the STOP of a replay copy from closing the log entry of the
// live GSU.
static SuperFx *s_job_owner;

// ---------------------------------------------------------------------------
// Memory map and clocks
// ---------------------------------------------------------------------------

static inline uint32_t MemCost(const SuperFx *f) { return f->clsr ? 5 : 6; }
// Clocks for one cached fetch, also the unit in which the multiply delays are counted.
static inline uint32_t FastCost(const SuperFx *f) { return f->clsr ? 1 : 2; }

// Banks $00-$3f pack 32 KB each, and both halves of a bank read the same bytes: $018000 and
// $010000 both give ROM offset $8000. Banks $40-$5f are linear. Unmapped banks and absent memory
// read 0, and no clocks are charged here.
static inline uint8_t MapRead(const SuperFx *f, uint32_t a) {
  uint32_t bank = (a >> 16) & 0xff;
  if (bank <= 0x3f) return f->rom ? f->rom[(((a >> 1) & 0x1f8000) | (a & 0x7fff)) & f->romMask] : 0;
  if (bank <= 0x5f) return f->rom ? f->rom[a & f->romMask] : 0;
  if (bank == 0x70 || bank == 0x71) return f->ram ? f->ram[a & f->ramMask] : 0;
  return 0;
}

// Only the two RAM banks take writes; an address anywhere else is dropped.
static inline void MapWrite(SuperFx *f, uint32_t a, uint8_t v) {
  uint32_t bank = (a >> 16) & 0xff;
  if ((bank == 0x70 || bank == 0x71) && f->ram) f->ram[a & f->ramMask] = v;
}

// rambr is 0 or 1, which gives bank $70 or $71.
static inline uint32_t RamAddress(const SuperFx *f, uint16_t adr) { return (uint32_t)(0x70 + f->rambr) << 16 | adr; }

// R14 and rombr are read when the wait ends, not when it starts. A new R14 restarts the wait, and
// the opcode that changes rombr waits first, so the byte belongs to the address that was asked
// for.
static void CompleteRom(SuperFx *f) {
  f->romPending = 0;
  f->romBuffer = MapRead(f, (uint32_t)f->rombr << 16 | f->regs[14].value);
  f->sfr &= (uint16_t)~kSfxR;
}

// The bank is likewise taken at completion, so rambr must not change while a store is pending.
static void CompleteRam(SuperFx *f) {
  f->ramPending = 0;
  MapWrite(f, RamAddress(f, f->ramPendingAddr), f->ramPendingValue);
}

// Takes n clocks from the budget; the ROM and RAM buffers run meanwhile.
static void Charge(SuperFx *f, uint32_t n) {
  // No check for zero: an instruction in progress may overdraw the budget. With 6 clocks left and
  // a cost of 20 it becomes -14.
  f->budget -= n;
  if (f->romPending) {
    if (f->romPending <= n) CompleteRom(f);
    else f->romPending -= n;
  }
  if (f->ramPending) {
    if (f->ramPending <= n) CompleteRam(f);
    else f->ramPending -= n;
  }
}

// Charges exactly the remaining wait, which makes Charge complete the read; romBuffer is valid on
// return.
static inline void WaitRom(SuperFx *f) {
  if (f->romPending) Charge(f, f->romPending);
}

static inline void WaitRam(SuperFx *f) {
  if (f->ramPending) Charge(f, f->ramPending);
}

// Starting again while a read is pending simply replaces the wait. kSfxR stays set until the byte
// has arrived.
static inline void StartRomRead(SuperFx *f) {
  f->sfr |= kSfxR;
  f->romPending = MemCost(f);
}

// Only the valid marks are cleared; the bytes stay and are refilled line by line on the next
// fetch.
static inline void InvalidateCache(SuperFx *f) { memset(f->cacheValid, 0, sizeof(f->cacheValid)); }

// Gets a code byte through the 512-byte cache window that starts at cbr, or straight from memory
// outside it. It charges at least one clock, so a job always uses up budget.
static uint8_t Fetch(SuperFx *f, uint16_t pc) {
  // The 16-bit subtraction lets the window wrap past $ffff. The cache is indexed by the low 9 bits
  // of pc, not by the distance from cbr: with cbr $8010, the byte at $8010 is in slot $010.
  if ((uint16_t)(pc - f->cbr) < 512) {
    uint32_t idx = pc & 0x1ff;
    // A miss loads the whole 16-byte line, including bytes before pc. At 6 clocks a byte that is
    // 96 clocks, and the buffers keep running meanwhile.
    if (!f->cacheValid[idx >> 4]) {
      uint32_t from = (uint32_t)f->pbr << 16 | (pc & 0xfff0);
      for (uint32_t i = 0; i < 16; i++) {
        f->cache[(idx & 0x1f0) + i] = MapRead(f, from + i);
        Charge(f, MemCost(f));
      }
      f->cacheValid[idx >> 4] = 1;
    }
    Charge(f, FastCost(f));
    return f->cache[idx];
  }
  // Code outside the cache shares its memory with a buffer, so a pending ROM read or RAM store has
  // to finish before the fetch.
  if (f->pbr <= 0x5f) WaitRom(f);
  else WaitRam(f);
  Charge(f, MemCost(f));
  return MapRead(f, (uint32_t)f->pbr << 16 | pc);
}

// Fetches the byte at pc into the pipeline; it is the instruction that
// executes next.
static inline void LoadPipeline(SuperFx *f, uint16_t pc) {
  // hookKey follows the pipeline, so when RunOne looks for hooks it holds the address of the
  // opcode about to run.
  f->pipeline = Fetch(f, pc);
  f->hookKey = (int32_t)((uint32_t)f->pbr << 16 | pc);
}

// An operand byte: the pipeline, which is then refilled from the next address.
static inline uint8_t Operand(SuperFx *f) {
  uint8_t v = f->pipeline;
  // R15 moves on by itself here, so after the operand it again addresses the byte now in the
  // pipeline, as it does at the start of Execute.
  f->regs[15].value++;
  LoadPipeline(f, f->regs[15].value);
  return v;
}

static uint8_t LoadByte(SuperFx *f, uint16_t adr) {
  // The pending store must land first, or a load from the same address would return the old byte.
  WaitRam(f);
  Charge(f, MemCost(f));
  return MapRead(f, RamAddress(f, adr));
}

static uint16_t LoadWord(SuperFx *f, uint16_t adr) {
  uint8_t lo = LoadByte(f, adr);
  // The second byte is at adr ^ 1, not adr + 1: a word at $0101 takes its low byte from $0101 and
  // its high byte from $0100. StoreWord mirrors this.
  return (uint16_t)(lo | LoadByte(f, adr ^ 1) << 8);
}

// Queues the byte and returns without charging for it. There is room for one store only, so a
// second one first waits for the earlier one.
static void StoreByte(SuperFx *f, uint16_t adr, uint8_t v) {
  WaitRam(f);
  f->ramPending = MemCost(f);
  f->ramPendingAddr = adr;
  f->ramPendingValue = v;
}

static void StoreWord(SuperFx *f, uint16_t adr, uint16_t v) {
  StoreByte(f, adr, (uint8_t)v);
  // This call waits for the low byte to land, so after a word store only the high byte is still
  // pending.
  StoreByte(f, adr ^ 1, (uint8_t)(v >> 8));
}

// ---------------------------------------------------------------------------
// Plotting
// ---------------------------------------------------------------------------

static bool Transparent(const SuperFx *f, uint8_t c) {
  // Bit 0 of por turns the test off, and colour 0 is then plotted too.
  if (f->por & 0x01) return false;
  // Below 8 bits per pixel, or with por bit 3 set, the low nibble alone decides: $50 counts as
  // transparent.
  if ((f->scmr & 3) != 3 || (f->por & 0x08)) return (c & 15) == 0;
  return c == 0;
}

// Por bit 1 picks a nibble by the parity of x ^ y, except at 8 bits per pixel. Colour $52 gives 2
// on even and 5 on odd pixels.
static uint8_t Dither(const SuperFx *f, uint8_t c, uint32_t parity) {
  if ((f->por & 0x02) && (f->scmr & 3) != 3) return (parity & 1) ? c >> 4 : c & 15;
  return c;
}

// Address of the first plane byte of the pixel's row within its tile. Tiles run down the columns,
// with 16, 20 or 24 tiles to a column for heights 0, 1 and 2: at height 0, pixel (20, 10) is in
// tile 2 * 16 + 1 = 33.
static uint32_t PixelAddress(const SuperFx *f, uint32_t x, uint32_t y) {
  uint32_t height = (f->scmr >> 5 & 1) * 2 + (f->scmr >> 2 & 1);
  uint32_t tile;
  // This layout instead has four 128 by 128 blocks of 16 tiles a row: pixel ($89, $93) gives 1 +
  // $100 + $200 + $20 = tile $321.
  if ((f->por & 0x10) || height == 3) tile = ((x >> 3) & 15) + ((x & 0x80) << 1) + ((y & 0x80) << 2) + ((y & 0x78) << 1);
  else if (height == 0) tile = (x & 0xf8) * 2 + (y >> 3);
  else if (height == 1) tile = (x & 0xf8) * 5 / 2 + (y >> 3);
  else tile = (x & 0xf8) * 3 + (y >> 3);
  return 0x700000 + (uint32_t)f->scbr * 1024 + tile * kBpp[f->scmr & 3] * 8 + (y & 7) * 2;
}

// Planes lie in pairs: 0 and 1 are adjacent bytes, 2 and 3 start 16 bytes on, so plane 5 is at
// base + 33.
static inline uint32_t PlaneAddress(uint32_t base, uint32_t n) { return base + (n & 1) + 16 * (n >> 1); }

// Writes the eight cached pixels to RAM, one byte per plane, and empties the cache. The offset
// packs y in the bits from 5 up and the tile column in the low five. An empty cache returns first,
// so its marker offset $ffff is never turned into an address.
static void FlushPixels(SuperFx *f, SuperFxPixelCache *c) {
  if (!c->pending) return;
  uint32_t base = PixelAddress(f, (uint32_t)(c->offset & 31) << 3, c->offset >> 5);
  uint32_t bpp = kBpp[f->scmr & 3];
  for (uint32_t n = 0; n < bpp; n++) {
    uint32_t a = PlaneAddress(base, n);
    uint8_t bits = 0;
    // Slot s already equals the bit number, since Plot stores the leftmost pixel in slot 7.
    for (int s = 0; s < 8; s++) bits |= (uint8_t)(((c->colours[s] >> n) & 1) << s);
    bits &= c->pending;
    // With some pixels missing, the old byte is read and merged. This doubles the cost: 8 accesses
    // instead of 4 at 4 bits per pixel.
    if (c->pending != 0xff) {
      Charge(f, MemCost(f));
      bits |= MapRead(f, a) & (uint8_t)~c->pending;
    }
    Charge(f, MemCost(f));
    // A high scbr can point past the two RAM banks: 255 * 1024 puts the base at $73fc00. Such
    // planes cost clocks but write nothing.
    if (a < 0x720000) MapWrite(f, a, bits);
  }
  c->pending = 0;
}

// The colour of a pixel of the frame buffer in RAM, without clocks.
static uint8_t PeekPixel(const SuperFx *f, uint32_t x, uint32_t y) {
  uint32_t base = PixelAddress(f, x, y), bpp = kBpp[f->scmr & 3];
  uint8_t v = 0;
  for (uint32_t n = 0; n < bpp; n++) v |= (uint8_t)(((MapRead(f, PlaneAddress(base, n)) >> (7 - (x & 7))) & 1) << n);
  return v;
}

// True only in the GSU that WidescreenReplay runs; CopyDetached clears canvasPlotting and the
// canvases in other copies.
static inline bool CanvasMode(const SuperFx *f) {
  return f->canvasPlotting && f->enhancementMode == 1 && f->drawColour && f->drawCoverage;
}

// Plots colr at (R1, R2) and steps R1, even when the pixel is transparent or off the canvas. In
// canvas mode it writes straight to the canvas with the full 16-bit x; otherwise pixels gather in
// two caches of eight, so RAM may lag behind until a flush.
static void Plot(SuperFx *f) {
  uint16_t x16 = f->regs[1].value;
  uint32_t y = f->regs[2].value & 0xff;
  uint8_t c = f->colr;
  if (CanvasMode(f)) {
    if (!Transparent(f, c) && x16 < f->canvasWidth && y < f->canvasHeight) {
      // The extra columns are taken off again before the parity is formed, so the dither pattern
      // matches the one in the unwidened picture.
      c = Dither(f, c, (uint32_t)(uint16_t)(x16 - f->extraColumns) ^ y);
      uint32_t i = y * f->canvasWidth + x16;
      f->drawColour[i] = c;
      // Coverage is taken after dithering, so a pixel whose chosen nibble is 0 is marked as not
      // covered.
      f->drawCoverage[i] = c != 0;
    }
  } else if (!Transparent(f, c)) {
    uint32_t x = x16 & 0xff;
    c = Dither(f, c, x ^ y);
    uint16_t off = (uint16_t)((y << 5 | x >> 3) & 0x1fff);
    SuperFxPixelCache *primary = &f->pixelCache[0], *secondary = &f->pixelCache[1];
    // The pixel belongs to another group of eight: the older group is written out, the current one
    // takes its place, and the first cache starts empty at the new offset.
    if (off != primary->offset) {
      FlushPixels(f, secondary);
      *secondary = *primary;
      primary->offset = off;
      primary->pending = 0;
    }
    uint32_t slot = 7 - (x & 7);
    primary->colours[slot] = c;
    primary->pending |= (uint8_t)(1 << slot);
    // A full group moves on at once. The marker $ffff cannot equal a real offset, which has 13
    // bits, so the next pixel opens a new group.
    if (primary->pending == 0xff) {
      FlushPixels(f, secondary);
      *secondary = *primary;
      primary->pending = 0;
      primary->offset = 0xffff;
    }
  }
  f->regs[1].value = (uint16_t)(x16 + 1);
  f->regs[1].modified = 1;
}

// Reads a pixel back at (R1, R2) without moving R1. Canvas reads cost nothing and give 0 outside
// the canvas.
static uint16_t ReadPixel(SuperFx *f) {
  uint16_t x16 = f->regs[1].value;
  uint32_t y = f->regs[2].value & 0xff;
  if (CanvasMode(f)) return x16 < f->canvasWidth && y < f->canvasHeight ? f->drawColour[y * f->canvasWidth + x16] : 0;
  // The second cache is the older one and must go first; both may hold the same offset, and the
  // later pixels have to win.
  FlushPixels(f, &f->pixelCache[1]);
  FlushPixels(f, &f->pixelCache[0]);
  uint32_t x = x16 & 0xff;
  uint32_t base = PixelAddress(f, x, y), bpp = kBpp[f->scmr & 3];
  uint16_t v = 0;
  for (uint32_t n = 0; n < bpp; n++) {
    Charge(f, MemCost(f));
    v |= (uint16_t)(((MapRead(f, PlaneAddress(base, n)) >> (7 - (x & 7))) & 1) << n);
  }
  return v;
}

// Por bit 2 moves the high nibble down, bit 3 keeps the low one, and both retain the high nibble
// of colr. With colr $50, the value $a7 becomes $5a or $57.
static uint8_t ColourValue(const SuperFx *f, uint8_t v) {
  if (f->por & 0x04) v = (uint8_t)((f->colr & 0xf0) | (v >> 4));
  if (f->por & 0x08) v = (uint8_t)((f->colr & 0xf0) | (v & 0x0f));
  return v;
}

// ---------------------------------------------------------------------------
// Jobs: start, stop, replays
// ---------------------------------------------------------------------------

// A copy of src that runs on ram and owns nothing: no hooks, no replay
// records, no canvases.
static void CopyDetached(SuperFx *out, const SuperFx *src, uint8_t *ram) {
  *out = *src;
  // The plain copy also took src's owned pointers. They are cleared below so that the two records
  // never share a buffer that one of them frees; the ROM pointer stays shared because a GSU does
  // not own it.
  out->ram = ram;
  out->hooks = nullptr;
  out->hookCount = out->hookCapacity = 0;
  out->redirectPending = 0;
  out->presentation = nullptr;
  out->drawColour = out->drawCoverage = out->doneColour = out->doneCoverage = nullptr;
  out->captureRecord = nullptr;
  out->captureRam = nullptr;
  out->captureArmed = out->replayPending = out->canvasPlotting = 0;
}

// No mask is applied: the caller must have checked that off + 1 lies below ramSize.
static inline uint16_t RamWord(const SuperFx *f, uint16_t off) { return (uint16_t)(f->ram[off] | f->ram[off + 1] << 8); }

// Runs when the CPU writes the high byte of R15, with pbr and the registers already set. It logs
// the job, then takes whatever copy the current mode needs before the first instruction can change
// anything.
static void StartJob(SuperFx *f) {
  f->sfr |= kSfxGo;
  uint32_t pc24 = (uint32_t)f->pbr << 16 | f->regs[15].value;
  // An end of 0 marks the job as still running; StopJob fills it in.
  s_jobs[s_job_head % kSfxJobLogSize] = SuperFxJob{f->lastClock, 0, pc24, 0};
  s_job_head++;
  s_job_owner = f;

  SuperFxPresentation *p = f->presentation;
  if (f->enhancementMode == 2 && p && p->arm && p->matchPbr == f->pbr && p->matchPc == f->regs[15].value) {
    CopyDetached(&p->gsu, f, p->ram);
    // The replay runs as a plain GSU in mode 0, so its own STOP arms nothing further.
    p->gsu.enhancementMode = 0;
    // The RAM copy must be complete before arm is called, as arm is handed that copy. A return of
    // 0 declines the replay.
    if (f->ram) memcpy(p->ram, f->ram, f->ramSize);
    p->armed = p->arm(p->user, f, p->ram) != 0;
    p->pending = 0;
  }

  if (f->enhancementMode == 1 && f->extraColumns > 0 && f->pbr == f->matchPbr && f->regs[15].value == f->matchPc &&
      f->drawColour && f->captureRecord && f->captureRam && f->ram) {
    // Both bound words must lie inside RAM; the bounds of a job that is not
    // captured leave those of the last capture alone.
    if ((uint32_t)f->leftBoundAddr + 1 >= f->ramSize || (uint32_t)f->rightBoundAddr + 1 >= f->ramSize) return;
    uint16_t left = RamWord(f, f->leftBoundAddr), right = RamWord(f, f->rightBoundAddr);
    // The original columns 0 to right, plus the extra ones on each side: right 223 with 16 extra
    // columns gives 223 + 32 + 1 = 256.
    uint32_t width = (uint32_t)right + 2u * f->extraColumns + 1;
    if (width <= kSfxCanvasMaxWidth && left <= right) {
      f->leftBound = left;
      f->rightBound = right;
      // Set before the record is copied. The record also holds the live pointers, but it is only
      // used through CopyDetached, which drops them.
      f->canvasWidth = (uint16_t)width;
      *f->captureRecord = *f;
      memcpy(f->captureRam, f->ram, f->ramSize);
      f->captureArmed = 1;
    }
  }
}

// Reached from the STOP opcode only. A CPU write that clears GO does not raise the interrupt,
// release a replay or close the log entry.
static void StopJob(SuperFx *f) {
  // Bit 7 of cfgr masks the interrupt, both the flag and the line.
  if (!(f->cfgr & 0x80)) {
    f->sfr |= kSfxIrq;
    f->irqLine = 1;
  }
  f->sfr &= (uint16_t)~kSfxGo;
  f->pipeline = kNop;
  // The pipeline now holds a filler with no address, so no hook may match it.
  f->hookKey = -1;
  if (SuperFxPresentation *p = f->presentation; p && p->armed) {
    p->armed = 0;
    p->pending = 1;
  }
  // Only a captured job is replayed: another job's stop would replay the
  // last capture again.
  if (f->enhancementMode == 1 && f->captureArmed) f->replayPending = 1;
  f->captureArmed = 0;
  if (s_job_head && s_job_owner == f) {
    SuperFxJob &job = s_jobs[(s_job_head - 1) % kSfxJobLogSize];
    // lastClock is the sync target, and a positive budget is the part not yet run. With lastClock
    // 10000 and 400 clocks left, the job ended at 9600. The limit on the next line keeps the
    // result from going below 0.
    uint64_t ahead = f->budget > 0 ? (uint64_t)f->budget : 0;
    if (!job.end) job.end = f->lastClock - (ahead < f->lastClock ? ahead : f->lastClock);
  }
}

static void RunOne(SuperFx *f);

// Runs a replay GSU until it stops; false when it is still running after the guard.
static bool RunToStop(SuperFx *g) {
  // The budget is not looked at: a replay runs to its end at one moment of console time. The step
  // limit catches a job that never stops.
  for (uint32_t i = 0; i < kSfxReplayStepLimit && (g->sfr & kSfxGo); i++) RunOne(g);
  return !(g->sfr & kSfxGo);
}

// Runs the captured job again with wider bounds, plotting onto the draw canvases instead of RAM.
// It works on a private copy of the captured RAM, so the live GSU sees none of its stores.
// frameReady tells whether the result may be latched.
static void WidescreenReplay(SuperFx *f) {
  f->replayPending = 0;
  // Cleared before the checks below, so an early return leaves no pixels of an earlier replay
  // behind.
  if (f->drawColour) memset(f->drawColour, 0, kSfxCanvasBytes);
  if (f->drawCoverage) memset(f->drawCoverage, 0, kSfxCanvasBytes);
  if (f->enhancementMode != 1 || !f->drawColour || !f->captureRecord || !f->captureRam || !f->ramSize) {
    f->frameReady = 0;
    return;
  }
  uint8_t *ram = static_cast<uint8_t *>(malloc(f->ramSize));
  SuperFx *g = static_cast<SuperFx *>(malloc(sizeof(SuperFx)));
  if (!ram || !g) {
    free(ram);
    free(g);
    f->frameReady = 0;
    return;
  }
  memcpy(ram, f->captureRam, f->ramSize);
  CopyDetached(g, f->captureRecord, ram);
  // Needed with canvasPlotting for CanvasMode to hold. It cannot lead to another replay, because
  // captureArmed is 0 in the copy.
  g->enhancementMode = 1;
  g->drawColour = f->drawColour;
  g->drawCoverage = f->drawCoverage;
  g->canvasHeight = f->canvasHeight;
  g->canvasWidth = f->canvasWidth;
  g->extraColumns = f->extraColumns;
  g->leftBound = f->leftBound;
  g->rightBound = f->rightBound;
  g->canvasPlotting = 1;

  // The requested words are cleared before the bounds are written, so a bound that shares an
  // address with one of them still gets its value.
  for (uint32_t i = 0; i < g->zeroWordCount && i < 8; i++) {
    uint32_t off = g->zeroWords[i];
    if (off + 1 < f->ramSize) ram[off] = ram[off + 1] = 0;
  }
  // Pixels that were cached when the job began go into the RAM copy, older group first, so that
  // the loop below finds them.
  FlushPixels(g, &g->pixelCache[1]);
  FlushPixels(g, &g->pixelCache[0]);
  // The picture already in RAM is laid down shifted right by the extra columns. Its coverage stays
  // 0; only pixels the replay plots are marked.
  uint32_t extra = f->extraColumns;
  for (uint32_t y = 0; y < f->canvasHeight; y++)
    for (uint32_t x = 0; x <= f->rightBound; x++) f->drawColour[y * f->canvasWidth + extra + x] = PeekPixel(g, x, y);
  if ((uint32_t)f->leftBoundAddr + 1 < f->ramSize) rtl_put_le16(ram + f->leftBoundAddr, (uint16_t)(f->leftBound + extra));
  // The new right bound is the last canvas column: 223 + 32 = 255 on a canvas 256 wide.
  if ((uint32_t)f->rightBoundAddr + 1 < f->ramSize)
    rtl_put_le16(ram + f->rightBoundAddr, (uint16_t)(f->rightBound + 2 * extra));

  bool ok = true;
  if (g->sfr & kSfxGo) {
    ok = RunToStop(g);
    if (!ok) fprintf(stderr, "[superfx] widescreen replay exceeded guard\n");
  }
  // g owns only borrowed pointers, so freeing the two blocks is enough; the canvases still belong
  // to f.
  free(ram);
  free(g);
  f->frameReady = ok;
}

// The replay checks after each step of a sync.
static void AfterStep(SuperFx *f) {
  // Runs outside RunOne, when the live step is complete. The flag is cleared before the run and
  // the callback, and done gets null if the copy did not stop within the step limit.
  if (SuperFxPresentation *p = f->presentation; p && p->pending) {
    p->pending = 0;
    bool stopped = RunToStop(&p->gsu);
    if (p->done) p->done(p->user, stopped ? &p->gsu : nullptr);
  }
  if (f->replayPending) WidescreenReplay(f);
}

// ---------------------------------------------------------------------------
// Instructions
// ---------------------------------------------------------------------------

static inline uint16_t Src(const SuperFx *f) { return f->regs[f->sreg].value; }

// The mark is what lets RunOne see a write to R14, which starts a ROM read, and to R15, which is a
// jump.
static inline void SetReg(SuperFx *f, uint32_t n, uint16_t v) {
  f->regs[n].value = v;
  f->regs[n].modified = 1;
}

static inline void SetFlag(SuperFx *f, uint16_t bit, bool on) { f->sfr = (uint16_t)(on ? f->sfr | bit : f->sfr & ~bit); }

static inline void SetSZ(SuperFx *f, uint16_t r) {
  SetFlag(f, kSfxS, r & 0x8000);
  SetFlag(f, kSfxZ, r == 0);
}

static inline bool Flag(const SuperFx *f, uint16_t bit) { return (f->sfr & bit) != 0; }

// For results that set S and Z. Opcodes that leave these flags alone, or form them differently,
// call SetReg instead.
static inline void Result(SuperFx *f, uint16_t r) {
  SetReg(f, f->dreg, r);
  SetSZ(f, r);
}

// Equal S and Ov means greater or equal in a signed compare, so 6 and 7 are the signed tests.
static bool BranchTaken(const SuperFx *f, uint8_t op) {
  bool s = Flag(f, kSfxS), ov = Flag(f, kSfxOv);
  switch (op) {
    case 0x05: return true;
    case 0x06: return s == ov;
    case 0x07: return s != ov;
    case 0x08: return !Flag(f, kSfxZ);
    case 0x09: return Flag(f, kSfxZ);
    case 0x0a: return !s;
    case 0x0b: return s;
    case 0x0c: return !Flag(f, kSfxCy);
    case 0x0d: return Flag(f, kSfxCy);
    case 0x0e: return !ov;
    default: return ov;
  }
}

// Executes one opcode; false for the prefixes, which keep ALT, B, sreg and dreg.
static bool Execute(SuperFx *f, uint8_t op) {
  // 0 to 3, from the two ALT bits: mostly bit 0 changes the operation and bit 1 replaces the
  // register by the number n.
  uint32_t alt = (f->sfr >> 8) & 3;
  uint32_t n = op & 15;
  // Read before anything is written, so an opcode may use the same register as source and
  // destination.
  uint16_t s = Src(f);
  switch (op >> 4) {
    case 0x0:
      switch (op) {
        case 0x00: StopJob(f); return true;
        case 0x01: return true;
        case 0x02: {
          uint16_t base = f->regs[15].value & 0xfff0;
          // Running this again at the same place keeps the loaded lines, so a loop that contains
          // it is not fetched anew each time.
          if (f->cbr != base) {
            f->cbr = base;
            InvalidateCache(f);
          }
          return true;
        }
        case 0x03:
          SetFlag(f, kSfxCy, s & 1);
          Result(f, s >> 1);
          return true;
        case 0x04: {
          // Formed before the carry is overwritten, since the old carry becomes bit 0.
          uint16_t r = (uint16_t)(s << 1 | Flag(f, kSfxCy));
          SetFlag(f, kSfxCy, s & 0x8000);
          Result(f, r);
          return true;
        }
        default: {
          // The operand is consumed whether or not the branch is taken. The byte after it is then
          // already in the pipeline and runs in either case: a branch at $8000 with offset $10
          // runs the opcode at $8002 and then goes to $8012.
          int8_t d = (int8_t)Operand(f);
          if (BranchTaken(f, op)) SetReg(f, 15, (uint16_t)(f->regs[15].value + d));
          return true;
        }
      }
    case 0x1:
      // After the prefix $2n, $1n is a move from register n's named source into Rn and leaves the
      // flags alone; without it, n only selects the destination.
      if (Flag(f, kSfxB)) {
        SetReg(f, n, s);
        return true;
      }
      f->dreg = (uint8_t)n;
      return false;
    case 0x2:
      f->sreg = f->dreg = (uint8_t)n;
      f->sfr |= kSfxB;
      return false;
    case 0x3:
      if (n <= 11) {
        uint16_t adr = f->regs[n].value;
        // Kept for opcode $90, which stores back to the last RAM address used.
        f->ramAddr = adr;
        if (alt & 1) StoreByte(f, adr, (uint8_t)s);
        else StoreWord(f, adr, s);
        return true;
      }
      if (n == 12) {
        uint16_t r = (uint16_t)(f->regs[12].value - 1);
        SetReg(f, 12, r);
        SetSZ(f, r);
        // R13 holds the top of the loop. The opcode after this one is already in the pipeline and
        // runs on each pass.
        if (r) SetReg(f, 15, f->regs[13].value);
        return true;
      }
      f->sfr = (uint16_t)((f->sfr & ~(kSfxAlt1 | kSfxAlt2)) | (n == 13 ? kSfxAlt1 : n == 14 ? kSfxAlt2 : kSfxAlt1 | kSfxAlt2));
      return false;
    case 0x4:
      if (n <= 11) {
        uint16_t adr = f->regs[n].value;
        f->ramAddr = adr;
        // Loads leave S and Z as they were.
        SetReg(f, f->dreg, (alt & 1) ? LoadByte(f, adr) : LoadWord(f, adr));
        return true;
      }
      switch (n) {
        case 12:
          if (alt & 1) {
            uint16_t r = ReadPixel(f);
            SetReg(f, f->dreg, r);
            SetFlag(f, kSfxZ, r == 0);
            SetFlag(f, kSfxS, false);
          } else {
            Plot(f);
          }
          return true;
        case 13: Result(f, (uint16_t)(s >> 8 | s << 8)); return true;
        case 14:
          if (alt & 1) f->por = s & 0x1f;
          else f->colr = ColourValue(f, (uint8_t)s);
          return true;
        default: Result(f, (uint16_t)~s); return true;
      }
    case 0x5: {
      uint32_t operand = (alt & 2) ? n : f->regs[n].value;
      uint32_t r = s + operand + ((alt & 1) && Flag(f, kSfxCy) ? 1 : 0);
      // Overflow needs operands of equal sign and a result of the other: $7fff + 1 = $8000 sets Ov
      // and leaves the carry clear.
      SetFlag(f, kSfxOv, ~(s ^ operand) & (s ^ r) & 0x8000);
      SetFlag(f, kSfxCy, r >= 0x10000);
      Result(f, (uint16_t)r);
      return true;
    }
    case 0x6: {
      uint32_t operand = alt == 2 ? n : f->regs[n].value;
      // Only alt 1 subtracts the borrow, and alt 3 is a compare with a register that drops the
      // result.
      int32_t r = (int32_t)s - (int32_t)operand - (alt == 1 && !Flag(f, kSfxCy) ? 1 : 0);
      SetFlag(f, kSfxOv, (s ^ operand) & (s ^ (uint32_t)r) & 0x8000);
      // The carry means no borrow: 5 - 3 sets it, while 3 - 5 clears it and gives $fffe.
      SetFlag(f, kSfxCy, r >= 0);
      if (alt == 3) SetSZ(f, (uint16_t)r);
      else Result(f, (uint16_t)r);
      return true;
    }
    case 0x7: {
      if (n == 0) {
        // Joins the high bytes of R7 and R8: $1234 and $5678 give $1256. The flags then test the
        // top bits of both bytes at once.
        uint16_t r = (uint16_t)((f->regs[7].value & 0xff00) | f->regs[8].value >> 8);
        SetReg(f, f->dreg, r);
        SetFlag(f, kSfxS, r & 0x8080);
        SetFlag(f, kSfxOv, r & 0xc0c0);
        SetFlag(f, kSfxCy, r & 0xe0e0);
        SetFlag(f, kSfxZ, r & 0xf0f0);  // set when any high nibble is not 0
        return true;
      }
      uint16_t operand = (alt & 2) ? (uint16_t)n : f->regs[n].value;
      Result(f, (alt & 1) ? (uint16_t)(s & ~operand) : (uint16_t)(s & operand));
      return true;
    }
    case 0x8: {
      uint16_t operand = (alt & 2) ? (uint16_t)n : f->regs[n].value;
      // Only the low bytes are multiplied: $ff by $ff is $fe01 unsigned, but 1 as signed -1 by -1.
      uint16_t r = (alt & 1) ? (uint16_t)((uint8_t)s * (uint8_t)operand)
                             : (uint16_t)((int8_t)s * (int8_t)operand);
      Result(f, r);
      if (!(f->cfgr & 0x20)) Charge(f, FastCost(f));
      return true;
    }
    case 0x9:
      switch (n) {
        case 0: StoreWord(f, f->ramAddr, s); return true;
        case 1:
        case 2:
        case 3:
        // R15 is the address of the next opcode here, so link 4 at $8000 puts $8005 in R11.
        case 4: SetReg(f, 11, (uint16_t)(f->regs[15].value + n)); return true;
        case 5: Result(f, (uint16_t)(int16_t)(int8_t)s); return true;
        case 6: {
          SetFlag(f, kSfxCy, s & 1);
          uint16_t r = (uint16_t)((int16_t)s >> 1);
          // With alt bit 0 this is a division by two in which -1 gives 0; the plain shift would
          // leave -1.
          Result(f, (alt & 1) && s == 0xffff ? 0 : r);
          return true;
        }
        case 7: {
          uint16_t r = (uint16_t)(s >> 1 | Flag(f, kSfxCy) << 15);
          SetFlag(f, kSfxCy, s & 1);
          Result(f, r);
          return true;
        }
        case 14: {
          uint16_t r = s & 0xff;
          SetReg(f, f->dreg, r);
          SetFlag(f, kSfxS, r & 0x80);
          SetFlag(f, kSfxZ, r == 0);
          return true;
        }
        case 15: {
          int32_t p = (int32_t)(int16_t)s * (int16_t)f->regs[6].value;
          // The low word is written first, so if R4 is also the destination it ends up with the
          // high word.
          if (alt & 1) SetReg(f, 4, (uint16_t)p);
          uint16_t r = (uint16_t)((uint32_t)p >> 16);
          // The carry is bit 15 of the product, the highest bit lost from the result: $0180 times
          // $0100 is $18000, which gives 1 with the carry set.
          SetFlag(f, kSfxCy, p & 0x8000);
          Result(f, r);
          Charge(f, ((f->cfgr & 0x20) ? 3 : 7) * (f->clsr ? 1 : 2));
          return true;
        }
        default:
          if (alt & 1) {
            // The bank changes for the fetches that follow; the opcode already in the pipeline
            // came from the old bank and still runs. Cached lines carry no bank, so they are
            // dropped.
            f->pbr = f->regs[n].value & 0x7f;
            SetReg(f, 15, s);
            f->cbr = s & 0xfff0;
            InvalidateCache(f);
          } else {
            SetReg(f, 15, f->regs[n].value);
          }
          return true;
      }
    case 0xa: {
      uint8_t imm = Operand(f);
      // The byte counts words, so $80 means address $0100. Without ALT it is a signed value
      // instead: $f0 loads $fff0.
      if (alt == 2) StoreWord(f, f->ramAddr = (uint16_t)(imm << 1), f->regs[n].value);
      else if (alt & 1) SetReg(f, n, LoadWord(f, f->ramAddr = (uint16_t)(imm << 1)));
      else SetReg(f, n, (uint16_t)(int16_t)(int8_t)imm);
      return true;
    }
    case 0xb:
      if (Flag(f, kSfxB)) {
        uint16_t r = f->regs[n].value;
        SetReg(f, f->dreg, r);
        // Ov here is bit 7, the sign of the low byte, while S is the sign of the whole word.
        SetFlag(f, kSfxOv, r & 0x80);
        SetSZ(f, r);
        return true;
      }
      f->sreg = (uint8_t)n;
      return false;
    case 0xc: {
      if (n == 0) {
        uint16_t r = s >> 8;
        SetReg(f, f->dreg, r);
        SetFlag(f, kSfxS, r & 0x80);
        SetFlag(f, kSfxZ, r == 0);
        return true;
      }
      uint16_t operand = (alt & 2) ? (uint16_t)n : f->regs[n].value;
      Result(f, (alt & 1) ? (uint16_t)(s ^ operand) : (uint16_t)(s | operand));
      return true;
    }
    case 0xd:
      if (n < 15) {
        uint16_t r = (uint16_t)(f->regs[n].value + 1);
        SetReg(f, n, r);
        SetSZ(f, r);
      } else if (alt == 2) {
        // The pending store must still go to the old bank, as its bank is looked up when it
        // completes.
        WaitRam(f);
        f->rambr = s & 1;
      } else if (alt == 3) {
        // The same rule for the ROM buffer: the read under way has to use the old rombr.
        WaitRom(f);
        f->rombr = s & 0x7f;
      } else {
        WaitRom(f);
        f->colr = ColourValue(f, f->romBuffer);
      }
      return true;
    case 0xe:
      if (n < 15) {
        uint16_t r = (uint16_t)(f->regs[n].value - 1);
        SetReg(f, n, r);
        SetSZ(f, r);
      } else {
        WaitRom(f);
        uint8_t b = f->romBuffer;
        // With the ROM byte $9c and source $1234, alt 0 to 3 give $009c, $9c34, $129c and $ff9c.
        // The flags are not changed.
        uint16_t r = alt == 0 ? b : alt == 1 ? (uint16_t)(b << 8 | (s & 0xff)) : alt == 2 ? (uint16_t)((s & 0xff00) | b)
                                                                                          : (uint16_t)(int16_t)(int8_t)b;
        SetReg(f, f->dreg, r);
      }
      return true;
    default: {
      uint8_t lo = Operand(f);
      // The low byte comes first. Loading R15 this way is a jump, and the opcode behind the two
      // bytes still runs before the target.
      uint16_t w = (uint16_t)(lo | Operand(f) << 8);
      if (alt == 2) StoreWord(f, f->ramAddr = w, f->regs[n].value);
      else if (alt & 1) SetReg(f, n, LoadWord(f, f->ramAddr = w));
      else SetReg(f, n, w);
      return true;
    }
  }
}

// One step: call a hook if one matches, fetch the following byte, execute the one in the pipeline,
// then apply the effects of writes to R14 and R15.
static void RunOne(SuperFx *f) {
  if (!(f->sfr & kSfxGo)) {
    Charge(f, 6);
    return;
  }
  if (f->hookCount && f->hookKey != -1) {
    for (uint32_t i = 0; i < f->hookCount; i++) {
      if (f->hooks[i].key != (uint32_t)f->hookKey) continue;
      // Copied out first, because the hook may change the table, and growing it can move it.
      SuperFxHookFunc func = f->hooks[i].func;
      void *user = f->hooks[i].user;
      f->redirectPending = 0;
      func(f, (uint32_t)f->hookKey, user);
      if (f->redirectPending) {
        f->redirectPending = 0;
        uint16_t pc = f->redirectPc;
        // The opcode in the pipeline is discarded and the new one loaded, but not run in this
        // step. Hooks are tested again there, so a redirect to the hook's own address calls it
        // again.
        LoadPipeline(f, pc);
        f->regs[15].value = (uint16_t)(pc + 1);
        return;
      }
      break;
    }
  }
  f->steps++;
  f->trace[f->steps & 255] = SuperFxTraceEntry{f->steps, f->regs[15].value, f->sfr, f->pbr, f->pipeline};
  uint8_t op = f->pipeline;
  // Fetched before the execution, which is why the opcode behind a jump still runs. R15 still
  // addresses this byte and moves on at the end of the step.
  LoadPipeline(f, f->regs[15].value);
  // Cleared so that only a write by this opcode counts as a jump.
  f->regs[15].modified = 0;
  if (Execute(f, op)) {
    f->sfr &= (uint16_t)~(kSfxAlt1 | kSfxAlt2 | kSfxB);
    f->sreg = f->dreg = 0;
  }
  // Any write to R14 starts a read, even one that leaves its value unchanged.
  if (f->regs[14].modified) StartRomRead(f);
  if (!f->regs[15].modified) f->regs[15].value++;
  for (SuperFxReg &r : f->regs) r.modified = 0;
}

// ---------------------------------------------------------------------------
// Life cycle
// ---------------------------------------------------------------------------

// Largest power of two not above size, minus 1 (0 for none).
static uint32_t MaskFor(uint32_t size) {
  // Size $180000 gives mask $fffff, so the part above the largest power of two is not reached.
  // Comparing with size / 2 keeps p from overflowing.
  if (!size) return 0;
  uint32_t p = 1;
  while (p <= size / 2) p <<= 1;
  return p - 1;
}

// rom and ram are borrowed: they must outlive the GSU, and superfx_destroy does not free them. A
// size of 0 counts as absent memory. Null when out of memory.
SuperFx *superfx_create(uint8_t *rom, uint32_t rom_size, uint8_t *ram, uint32_t ram_size) {
  SuperFx *f = static_cast<SuperFx *>(calloc(1, sizeof(SuperFx)));
  if (!f) return nullptr;
  f->rom = rom_size ? rom : nullptr;
  f->romSize = f->rom ? rom_size : 0;
  f->romMask = MaskFor(f->romSize);
  f->ram = ram_size ? ram : nullptr;
  f->ramSize = f->ram ? ram_size : 0;
  f->ramMask = MaskFor(f->ramSize);
  f->hookKey = -1;
  superfx_reset(f);
  return f;
}

void superfx_reset(SuperFx *f) {
  if (!f) return;
  // Everything not restored below becomes 0, including the clocks and the widescreen match and
  // bound addresses. Buffers, hooks and the mode survive, and the contents of RAM are not touched.
  SuperFx keep = *f;
  memset(f, 0, sizeof(*f));
  f->rom = keep.rom;
  f->romSize = keep.romSize;
  f->romMask = keep.romMask;
  f->ram = keep.ram;
  f->ramSize = keep.ramSize;
  f->ramMask = keep.ramMask;
  f->hooks = keep.hooks;
  f->hookCount = keep.hookCount;
  f->hookCapacity = keep.hookCapacity;
  f->enhancementMode = keep.enhancementMode;
  f->drawColour = keep.drawColour;
  f->drawCoverage = keep.drawCoverage;
  f->doneColour = keep.doneColour;
  f->doneCoverage = keep.doneCoverage;
  f->captureRecord = keep.captureRecord;
  f->captureRam = keep.captureRam;
  f->extraColumns = keep.extraColumns;
  f->presentation = keep.presentation;
  if (f->presentation) f->presentation->armed = f->presentation->pending = 0;
  f->vcr = 4;
  f->pipeline = kNop;
  f->pixelCache[0].offset = f->pixelCache[1].offset = 0xffff;
  f->hookKey = -1;
}

// The presentation's GSU copy owns nothing, so only its RAM is freed with it.
void superfx_destroy(SuperFx *f) {
  if (!f) return;
  free(f->drawColour);
  free(f->drawCoverage);
  free(f->doneColour);
  free(f->doneCoverage);
  free(f->captureRecord);
  free(f->captureRam);
  if (f->presentation) free(f->presentation->ram);
  free(f->presentation);
  free(f->hooks);
  free(f);
}

// ---------------------------------------------------------------------------
// Main-CPU side
// ---------------------------------------------------------------------------

uint8_t superfx_cpu_read_io(SuperFx *f, uint16_t adr) {
  if (!f) return 0;
  uint32_t a = adr & 0x3ff;
  if (a < 0x20) {
    uint16_t v = f->regs[a >> 1].value;
    return (uint8_t)(a & 1 ? v >> 8 : v);
  }
  // The CPU sees the cache relative to cbr: with cbr $8010, address $3100 is slot $010.
  if (a >= 0x100 && a < 0x300) return f->cache[((a - 0x100) + f->cbr) & 0x1ff];
  switch (a) {
    case 0x30: return (uint8_t)f->sfr;
    case 0x31: {
      // Reading the high status byte acknowledges the interrupt, so the value is taken before the
      // flag is cleared.
      uint8_t v = (uint8_t)(f->sfr >> 8);
      f->sfr &= (uint16_t)~kSfxIrq;
      f->irqLine = 0;
      return v;
    }
    case 0x34: return f->pbr;
    case 0x36: return f->rombr;
    case 0x3b: return f->vcr;
    case 0x3c: return f->rambr;
    case 0x3e: return (uint8_t)f->cbr;
    case 0x3f: return (uint8_t)(f->cbr >> 8);
    default: return 0;
  }
}

void superfx_cpu_write_io(SuperFx *f, uint16_t adr, uint8_t val) {
  if (!f) return;
  uint32_t a = adr & 0x3ff;
  if (a < 0x20) {
    SuperFxReg &r = f->regs[a >> 1];
    r.value = (uint16_t)(a & 1 ? (r.value & 0x00ff) | val << 8 : (r.value & 0xff00) | val);
    r.modified = 1;
    // Writes to either half of R14 start a read, and the second restarts the wait.
    if (a >> 1 == 14) StartRomRead(f);
    // The high byte of R15 is the trigger, so the low byte and the other registers must be written
    // before it.
    if (a == 0x1f) StartJob(f);
    return;
  }
  if (a >= 0x100 && a < 0x300) {
    uint32_t idx = ((a - 0x100) + f->cbr) & 0x1ff;
    f->cache[idx] = val;
    // A line becomes valid when its last byte is written, so uploads have to fill each line in
    // rising order.
    if ((idx & 15) == 15) f->cacheValid[idx >> 4] = 1;
    return;
  }
  switch (a) {
    case 0x30: {
      bool was = f->sfr & kSfxGo;
      f->sfr = (uint16_t)((f->sfr & 0xff00) | val);
      // Only a change of GO from 1 to 0 resets the cache base; writing 0 to an idle GSU leaves it
      // alone.
      if (was && !(f->sfr & kSfxGo)) {
        f->cbr = 0;
        InvalidateCache(f);
      }
      break;
    }
    case 0x31: f->sfr = (uint16_t)((f->sfr & 0x00ff) | val << 8); break;
    case 0x33: f->bramr = val & 1; break;
    case 0x34:
      f->pbr = val & 0x7f;
      InvalidateCache(f);
      break;
    case 0x37: f->cfgr = val & 0xa0; break;
    case 0x38: f->scbr = val; break;
    case 0x39: f->clsr = val & 1; break;
    case 0x3a: f->scmr = val & 0x3f; break;
    default: break;
  }
}

uint8_t superfx_cpu_read_rom(SuperFx *f, uint32_t adr) {
  if (!f || !f->rom) return 0;
  // Bit 4 of scmr gives ROM to the GSU while it runs; the CPU then gets a fixed pattern chosen by
  // the low four address bits.
  if ((f->sfr & kSfxGo) && (f->scmr & 0x10)) return kRonVectors[adr & 15];
  return f->rom[adr & f->romMask];
}

uint8_t superfx_cpu_read_ram(SuperFx *f, uint32_t adr, uint8_t open_bus) {
  if (!f || !f->ram) return open_bus;
  if ((f->sfr & kSfxGo) && (f->scmr & 0x08)) return open_bus;
  return f->ram[adr & f->ramMask];
}

void superfx_cpu_write_ram(SuperFx *f, uint32_t adr, uint8_t val) {
  if (f && f->ram) f->ram[adr & f->ramMask] = val;
}

// Brings the GSU up to master_clock. Unused clocks and debts carry over: with a budget of -10, a
// sync 30 clocks later leaves 20 to spend.
void superfx_sync(SuperFx *f, uint64_t master_clock) {
  if (!f) return;
  if (master_clock < f->lastClock || master_clock - f->lastClock > kCatchUpLimit) {
    f->lastClock = master_clock;
    f->budget = 0;
    return;
  }
  f->budget += (int64_t)(master_clock - f->lastClock);
  f->lastClock = master_clock;
  if (f->budget < 6) return;
  for (int i = 0; i < kSyncStepLimit; i++) {
    if (!(f->sfr & kSfxGo)) {
      // Idle steps of 6 clocks, taken together.
      int64_t k = f->budget / 6;
      // Never below 1, as the budget is at least 6 here. A budget of 100 gives 16 idle steps, 96
      // clocks, and leaves 4.
      if (k > kSyncStepLimit - i) k = kSyncStepLimit - i;
      Charge(f, (uint32_t)(6 * k));
      // The loop adds the last step itself.
      i += (int)k - 1;
    } else {
      RunOne(f);
    }
    AfterStep(f);
    if (f->budget < 6) break;
  }
}

int superfx_is_running(SuperFx *f) { return f && (f->sfr & kSfxGo) ? 1 : 0; }

// ---------------------------------------------------------------------------
// Host and mod access
// ---------------------------------------------------------------------------

uint16_t superfx_reg(SuperFx *f, int n) { return f ? f->regs[n & 15].value : 0; }

// Starts a ROM read for R14 like a CPU write, but writing R15 here does not start a job.
void superfx_set_reg(SuperFx *f, int n, uint16_t value) {
  if (!f) return;
  f->regs[n & 15].value = value;
  if ((n & 15) == 14) StartRomRead(f);
}

uint8_t superfx_ram_peek(SuperFx *f, uint16_t adr) {
  if (!f || !f->ram) return 0;
  // A store still in the buffer is not in RAM yet, so its value is returned directly.
  if (f->ramPending && f->ramPendingAddr == adr) return f->ramPendingValue;
  return f->ram[((((uint32_t)f->rambr << 16) & 0x1ffff) | adr) & f->ramMask];
}

// ---------------------------------------------------------------------------
// PC hooks and the job log
// ---------------------------------------------------------------------------

bool superfx_set_pc_hook(SuperFx *f, uint32_t key, SuperFxHookFunc func, void *user) {
  if (!f) return false;
  // Keys are pbr in bits 16 up and the 16-bit pc below, the form LoadPipeline puts in hookKey.
  key &= 0xffffff;
  for (uint32_t i = 0; i < f->hookCount; i++) {
    if (f->hooks[i].key != key) continue;
    // Each key appears once, so setting it again replaces the entry. Removal moves the last entry
    // into the gap; order has no meaning.
    if (func) f->hooks[i] = SuperFxHook{key, func, user};
    else f->hooks[i] = f->hooks[--f->hookCount];
    return true;
  }
  if (!func) return true;
  if (f->hookCount == f->hookCapacity) {
    if (f->hookCapacity == 0xffff) return false;
    // Grows 8, 16, 32 and so on. Doubling $8000 would not fit the 16-bit capacity, so the last
    // size is $ffff.
    uint32_t cap = f->hookCapacity ? 2u * f->hookCapacity : 8;
    if (cap > 0xffff) cap = 0xffff;
    // Kept apart from f->hooks, because the old table stays valid when realloc fails.
    SuperFxHook *grown = static_cast<SuperFxHook *>(realloc(f->hooks, cap * sizeof(SuperFxHook)));
    if (!grown) return false;
    f->hooks = grown;
    f->hookCapacity = (uint16_t)cap;
  }
  f->hooks[f->hookCount++] = SuperFxHook{key, func, user};
  return true;
}

void superfx_clear_pc_hooks(SuperFx *f) {
  // The table keeps its memory for later hooks.
  if (f) f->hookCount = 0;
}

// Takes effect only when called from inside a hook, since RunOne clears the request before the
// call and tests it right after.
void superfx_hook_redirect(SuperFx *f, uint16_t pc) {
  if (!f) return;
  f->redirectPending = 1;
  f->redirectPc = pc;
}

int superfx_job_log(SuperFxJob *out, int max) {
  if (!out || max <= 0) return 0;
  uint32_t n = (uint32_t)max;
  if (n > s_job_head) n = s_job_head;
  if (n > kSfxJobLogSize) n = kSfxJobLogSize;
  // Oldest first: with 5 jobs started and room for 3, jobs 2, 3 and 4 are copied.
  for (uint32_t i = 0; i < n; i++) out[i] = s_jobs[(s_job_head - n + i) % kSfxJobLogSize];
  return (int)n;
}

// ---------------------------------------------------------------------------
// Replays
// ---------------------------------------------------------------------------

void superfx_set_enhancement_mode(SuperFx *f, uint32_t mode) {
  if (!f) return;
  if (mode > 2) mode = 0;
  // Setting the same mode again disturbs nothing. A real change drops replays and finished frames
  // but keeps the buffers allocated.
  if (mode != f->enhancementMode) {
    if (f->presentation) f->presentation->armed = f->presentation->pending = 0;
    f->canvasPlotting = f->frameAvailable = f->frameReady = f->zeroWordCount = 0;
    f->canvasWidth = 0;
  }
  f->enhancementMode = mode;
}

uint32_t superfx_get_enhancement_mode(SuperFx *f) { return f ? f->enhancementMode : 0; }

// Runs a copy of f to its STOP on ram_copy, which the caller fills beforehand, and leaves the
// final state in out. f itself is not changed. If no job is running, out is just the copy and the
// result is true.
bool superfx_replay_snapshot_with_hooks(SuperFx *f, uint8_t *ram_copy, SuperFx *out, const SuperFxHook *hooks,
                                        uint32_t count) {
  if (!f || !ram_copy || !out || out == f || ram_copy == f->ram || f->enhancementMode != 2) return false;
  if (count > 0xffff || (count && !hooks)) return false;
  for (uint32_t i = 0; i < count; i++)
    if (!hooks[i].func) return false;
  SuperFxHook *table = nullptr;
  if (count) {
    table = static_cast<SuperFxHook *>(malloc(count * sizeof(SuperFxHook)));
    if (!table) return false;
    // The table is a private copy, so hooks added or removed during the run do not touch the
    // caller's array.
    for (uint32_t i = 0; i < count; i++) table[i] = SuperFxHook{hooks[i].key & 0xffffff, hooks[i].func, hooks[i].user};
  }
  CopyDetached(out, f, ram_copy);
  out->enhancementMode = 0;
  out->hooks = table;
  out->hookCount = out->hookCapacity = (uint16_t)count;
  bool stopped = RunToStop(out);
  free(out->hooks);  // the table the run ended with (a hook may have grown it)
  out->hooks = nullptr;
  out->hookCount = out->hookCapacity = 0;
  return stopped;
}

bool superfx_replay_snapshot(SuperFx *f, uint8_t *ram_copy, SuperFx *out) {
  return superfx_replay_snapshot_with_hooks(f, ram_copy, out, nullptr, 0);
}

bool superfx_set_presentation_replay(SuperFx *f, uint8_t pbr, uint16_t pc, SuperFxArmFunc arm,
                                     SuperFxDoneFunc done, void *user) {
  if (!f || f->enhancementMode != 2) return false;
  SuperFxPresentation *p = f->presentation;
  if (!p) {
    p = static_cast<SuperFxPresentation *>(calloc(1, sizeof(SuperFxPresentation)));
    // At least one byte, so that a null result can only mean a lack of memory.
    uint8_t *ram = p ? static_cast<uint8_t *>(calloc(1, f->ramSize ? f->ramSize : 1)) : nullptr;
    if (!ram) {
      free(p);
      return false;
    }
    p->ram = ram;
    f->presentation = p;
  }
  // Repeating the same settings leaves a replay in progress alone; any difference cancels it, so
  // that new callbacks are not given a job the old ones accepted.
  if (p->matchPbr != pbr || p->matchPc != pc || p->arm != arm || p->done != done || p->user != user)
    p->armed = p->pending = 0;
  p->matchPbr = pbr;
  p->matchPc = pc;
  p->arm = arm;
  p->done = done;
  p->user = user;
  return true;
}

// ---------------------------------------------------------------------------
// Widescreen canvas
// ---------------------------------------------------------------------------

static void FreeCanvases(SuperFx *f) {
  // The pointers are set to null because superfx_set_widescreen takes a null drawColour as the
  // sign to allocate the whole set again.
  uint8_t **bufs[] = {&f->drawColour, &f->drawCoverage, &f->doneColour, &f->doneCoverage, &f->captureRam};
  for (uint8_t **b : bufs) {
    free(*b);
    *b = nullptr;
  }
  free(f->captureRecord);
  f->captureRecord = nullptr;
}

void superfx_set_widescreen(SuperFx *f, uint16_t extra_columns, uint8_t match_pbr, uint16_t match_pc,
                            uint16_t left_bound_addr, uint16_t right_bound_addr, uint8_t height) {
  if (!f) return;
  if (f->enhancementMode != 1) {
    f->extraColumns = 0;
    return;
  }
  uint16_t extra = extra_columns > kSfxMaxExtraColumns ? (uint16_t)kSfxMaxExtraColumns : extra_columns;
  // No extra columns means no widescreen work: captures, waiting replays and finished frames are
  // all dropped.
  if (extra_columns == 0) f->frameReady = f->captureArmed = f->replayPending = f->canvasPlotting = f->frameAvailable = 0;
  if (extra != f->extraColumns) f->frameAvailable = f->frameReady = 0;
  f->extraColumns = extra;
  f->matchPbr = match_pbr;
  f->matchPc = match_pc;
  f->leftBoundAddr = left_bound_addr;
  f->rightBoundAddr = right_bound_addr;
  f->canvasHeight = height > kSfxCanvasMaxHeight ? (uint8_t)kSfxCanvasMaxHeight : height;
  // The buffers are allocated once and kept when the columns later go to 0, so turning them on
  // again costs nothing.
  if (extra_columns && !f->drawColour) {
    uint8_t **bufs[] = {&f->drawColour, &f->drawCoverage, &f->doneColour, &f->doneCoverage};
    bool ok = true;
    // The allocation stands before the && so that it is tried for every buffer; FreeCanvases can
    // then release whichever succeeded.
    for (uint8_t **b : bufs) ok = (*b = static_cast<uint8_t *>(calloc(1, kSfxCanvasBytes))) && ok;
    f->captureRecord = static_cast<SuperFx *>(calloc(1, sizeof(SuperFx)));
    f->captureRam = static_cast<uint8_t *>(calloc(1, f->ramSize ? f->ramSize : 1));
    if (!ok || !f->captureRecord || !f->captureRam) {
      FreeCanvases(f);
      f->extraColumns = 0;
    }
  }
}

void superfx_set_widescreen_replay_zero_words(SuperFx *f, const uint16_t *words, uint32_t count) {
  if (!f) return;
  // Null words or another mode empties the list, and entries after the eighth are ignored.
  f->zeroWordCount = (f->enhancementMode == 1 && words) ? (uint8_t)(count > 8 ? 8 : count) : 0;
  for (uint32_t i = 0; i < f->zeroWordCount; i++) f->zeroWords[i] = words[i];
}

void superfx_latch_widescreen_frame(SuperFx *f) {
  if (!f || f->enhancementMode != 1 || !f->frameReady) return;
  // Swapping the pairs lets the next replay draw while the finished frame stays readable. Without
  // a new frame nothing moves, and the last one remains available.
  uint8_t *c = f->drawColour, *v = f->drawCoverage;
  f->drawColour = f->doneColour;
  f->drawCoverage = f->doneCoverage;
  f->doneColour = c;
  f->doneCoverage = v;
  f->frameAvailable = 1;
  f->frameReady = 0;
}

// The canvases returned stay owned by f. After the next latch they become the drawing pair and
// will be overwritten.
bool superfx_get_widescreen_frame(SuperFx *f, const uint8_t **colour, const uint8_t **coverage, uint16_t *width,
                                  uint8_t *height) {
  if (!f || f->enhancementMode != 1 || !f->frameAvailable || !f->doneColour || !f->doneCoverage) return false;
  if (colour) *colour = f->doneColour;
  if (coverage) *coverage = f->doneCoverage;
  if (width) *width = f->canvasWidth;
  if (height) *height = f->canvasHeight;
  return true;
}

// ---------------------------------------------------------------------------
// Stream block (696 bytes, the record from regs to irqLine):
//     0  64  R0-R15: value (2), modified (1), reserved (1)
//    64   2  SFR        66 PBR   67 ROMBR   68 RAMBR   69 reserved
//    70   2  CBR        72 SCBR  73 SCMR    74 COLR    75 POR
//    76 BRAMR  77 VCR  78 CFGR  79 CLSR  80 pipeline  81 reserved
//    82   2  ramAddr    84 sreg  85 dreg    86 2 reserved
//    88   4  romPending 92 romBuffer        93 3 reserved
//    96   4  ramPending 100 2 ramPendingAddr 102 ramPendingValue
//   103 512  cache     615 32 cacheValid    647 reserved
//   648  12  primary pixel cache: offset (2), pending (1), colours (8), reserved (1)
//   660  12  secondary pixel cache
//   672   8  lastClock  680 8 budget  688 irqLine  689 7 reserved
// ---------------------------------------------------------------------------

static void PackBlock(const SuperFx *f, uint8_t *b) {
  // Reserved bytes must be 0, because superfx_saveload compares whole blocks.
  memset(b, 0, kSfxStateSize);
  for (int i = 0; i < 16; i++) {
    rtl_put_le16(b + 4 * i, f->regs[i].value);
    b[4 * i + 2] = f->regs[i].modified;
  }
  rtl_put_le16(b + 64, f->sfr);
  b[66] = f->pbr;
  b[67] = f->rombr;
  b[68] = f->rambr;
  rtl_put_le16(b + 70, f->cbr);
  const uint8_t bytes[] = {f->scbr, f->scmr, f->colr, f->por, f->bramr, f->vcr, f->cfgr, f->clsr, f->pipeline};
  memcpy(b + 72, bytes, sizeof(bytes));
  rtl_put_le16(b + 82, f->ramAddr);
  b[84] = f->sreg;
  b[85] = f->dreg;
  rtl_put_le32(b + 88, f->romPending);
  b[92] = f->romBuffer;
  rtl_put_le32(b + 96, f->ramPending);
  rtl_put_le16(b + 100, f->ramPendingAddr);
  b[102] = f->ramPendingValue;
  memcpy(b + 103, f->cache, 512);
  memcpy(b + 615, f->cacheValid, 32);
  for (int k = 0; k < 2; k++) {
    uint8_t *p = b + 648 + 12 * k;
    rtl_put_le16(p, f->pixelCache[k].offset);
    p[2] = f->pixelCache[k].pending;
    memcpy(p + 3, f->pixelCache[k].colours, 8);
  }
  rtl_put_le64(b + 672, f->lastClock);
  rtl_put_le64(b + 680, (uint64_t)f->budget);
  b[688] = f->irqLine;
}

// Takes a loaded block into the record, every field brought into its range.
static void UnpackBlock(SuperFx *f, const uint8_t *b) {
  for (int i = 0; i < 16; i++) {
    f->regs[i].value = rtl_le16(b + 4 * i);
    f->regs[i].modified = b[4 * i + 2] != 0;
  }
  f->sfr = rtl_le16(b + 64);
  f->pbr = b[66] & 0x7f;
  f->rombr = b[67] & 0x7f;
  f->rambr = b[68] & 1;
  f->cbr = rtl_le16(b + 70) & 0xfff0;
  f->scbr = b[72];
  f->scmr = b[73] & 0x3f;
  f->colr = b[74];
  f->por = b[75] & 0x1f;
  f->bramr = b[76] & 1;
  f->vcr = b[77];
  f->cfgr = b[78] & 0xa0;
  f->clsr = b[79] & 1;
  f->pipeline = b[80];
  f->ramAddr = rtl_le16(b + 82);
  // Both are used as indexes into the 16 registers, so a damaged block must not carry a larger
  // value.
  f->sreg = b[84] & 15;
  f->dreg = b[85] & 15;
  uint32_t longest = 6;  // a buffer never waits longer than one memory access
  f->romPending = rtl_le32(b + 88) > longest ? longest : rtl_le32(b + 88);
  f->romBuffer = b[92];
  f->ramPending = rtl_le32(b + 96) > longest ? longest : rtl_le32(b + 96);
  f->ramPendingAddr = rtl_le16(b + 100);
  f->ramPendingValue = b[102];
  memcpy(f->cache, b + 103, 512);
  for (int i = 0; i < 32; i++) f->cacheValid[i] = b[615 + i] != 0;
  for (int k = 0; k < 2; k++) {
    const uint8_t *p = b + 648 + 12 * k;
    uint16_t off = rtl_le16(p);
    // Real offsets have 13 bits; $ffff alone is kept whole as the marker for an empty cache.
    f->pixelCache[k].offset = off == 0xffff ? off : off & 0x1fff;
    f->pixelCache[k].pending = p[2];
    memcpy(f->pixelCache[k].colours, p + 3, 8);
  }
  f->lastClock = rtl_le64(b + 672);
  int64_t budget = (int64_t)rtl_le64(b + 680);
  // Keeps a damaged value from stalling the GSU for long or making one sync run a huge number of
  // steps.
  f->budget = budget < kBudgetFloor ? kBudgetFloor : budget > (int64_t)kCatchUpLimit ? (int64_t)kCatchUpLimit : budget;
  f->irqLine = b[688] != 0;
}

// Saves or loads the block through the same call. GSU RAM, hooks, canvases and the mode are not
// part of it. A stream that fails while loading leaves f as it was.
void superfx_saveload(SuperFx *f, RtlStateStream *s) {
  if (!f || !s) return;
  uint8_t now[kSfxStateSize];
  PackBlock(f, now);
  if (rtl_sl_saving(s)) {
    rtl_sl_bytes(s, now, sizeof(now));
    return;
  }
  uint8_t block[kSfxStateSize];
  rtl_sl_bytes(s, block, sizeof(block));
  if (rtl_sl_failed(s)) return;
  // Starting from the current record keeps the pointers and settings that the block does not hold.
  SuperFx loaded = *f;
  UnpackBlock(&loaded, block);
  // Packed again after the ranges were applied, so the comparison is between two normalised
  // blocks. If nothing differs, f is not touched and keeps its exact hookKey.
  PackBlock(&loaded, block);
  if (memcmp(block, now, sizeof(now)) == 0) return;
  *f = loaded;
  // The key is not in the block, so it is rebuilt: pbr 1 and R15 $8001 give $018000. Without a
  // running job it is -1 and matches no hook.
  f->hookKey = (f->sfr & kSfxGo) ? (int32_t)((uint32_t)f->pbr << 16 | (uint16_t)(f->regs[15].value - 1)) : -1;
  f->redirectPending = 0;
}
