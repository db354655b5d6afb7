// SuperFX (GSU) coprocessor: a 16-register RISC core that runs from cartridge
// ROM, its 512-byte instruction cache or the cartridge RAM, and plots into a
// bitplane frame buffer in that RAM through two pixel caches. The published
// GSU instruction set (ALT1-ALT3 prefixes, TO/FROM/WITH, a one-byte pipeline
// with a branch delay slot). On top of the chip: PC hooks, a process-wide job
// log, replays of a job on a copy of its RAM, and a widescreen canvas.
#pragma once

#include <cstdint>

struct RtlStateStream;
struct SuperFx;

struct SuperFxReg {
  uint16_t value;
  uint8_t modified;  // written during the current instruction
};

// Eight pixels of one row of a character, waiting to be written as bitplanes.
struct SuperFxPixelCache {
  uint16_t offset;  // (y << 5 | x >> 3) & $1FFF; $FFFF when empty
  uint8_t pending;  // bit s: colours[s] is to be written (s = 7 - (x & 7))
  uint8_t colours[8];
};

struct SuperFxTraceEntry {
  uint64_t step;
  uint16_t r15, sfr;
  uint8_t pbr, opcode;
};

// A hook runs before the GSU executes the instruction at its key
// (PBR << 16 | address); it may call superfx_hook_redirect.
typedef void (*SuperFxHookFunc)(SuperFx *sfx, uint32_t key, void *user);
struct SuperFxHook {
  uint32_t key;  // 24 bits used
  SuperFxHookFunc func;
  void *user;
};

// Presentation replay: armCallback decides at the start of the chosen job
// whether to replay it (non-zero arms, given the replay's RAM copy);
// doneCallback gets the stopped replay GSU, or null when it did not stop.
typedef int (*SuperFxArmFunc)(void *user, SuperFx *live, uint8_t *replay_ram);
typedef void (*SuperFxDoneFunc)(void *user, SuperFx *replay);

struct SuperFxPresentation;

// SFR bits.
enum : uint16_t {
  kSfxZ = 1 << 1,
  kSfxCy = 1 << 2,
  kSfxS = 1 << 3,
  kSfxOv = 1 << 4,
  kSfxGo = 1 << 5,
  kSfxR = 1 << 6,
  kSfxAlt1 = 1 << 8,
  kSfxAlt2 = 1 << 9,
  kSfxB = 1 << 12,
  kSfxIrq = 1 << 15,
};

enum : uint32_t {
  kSfxStateSize = 696,
  kSfxCanvasMaxWidth = 800,
  kSfxCanvasMaxHeight = 192,
  kSfxCanvasBytes = kSfxCanvasMaxWidth * kSfxCanvasMaxHeight,
  kSfxMaxExtraColumns = 288,
  kSfxJobLogSize = 4096,
  kSfxReplayStepLimit = 20000000,
};

struct SuperFx {
  uint8_t *rom;  // the cartridge's
  uint32_t romSize, romMask;
  uint8_t *ram;  // the cartridge's (the replays' own copies)
  uint32_t ramSize, ramMask;
  // Snapshot block, from here to irqLine.
  SuperFxReg regs[16];  // R15 is the program counter
  uint16_t sfr;
  uint8_t pbr, rombr, rambr;
  uint16_t cbr;     // multiple of 16
  uint8_t scbr;     // screen base, x 1 KiB
  uint8_t scmr;     // bits 0-1 colour depth, 2 and 5 height, 3 RAN, 4 RON
  uint8_t colr;
  uint8_t por;      // 0 transparent, 1 dither, 2 high nibble, 3 freeze high, 4 sprite layout
  uint8_t bramr, vcr, cfgr, clsr;
  uint8_t pipeline;  // the opcode that executes next
  uint16_t ramAddr;  // of the last word or byte access (SBK stores there)
  uint8_t sreg, dreg;
  uint32_t romPending;  // clocks until the ROM buffer read completes
  uint8_t romBuffer;
  uint32_t ramPending;  // clocks until the buffered RAM store completes
  uint16_t ramPendingAddr;
  uint8_t ramPendingValue;
  uint8_t cache[512];
  uint8_t cacheValid[32];  // per 16-byte line
  SuperFxPixelCache pixelCache[2];  // primary, secondary
  uint64_t lastClock;  // master clock of the last sync
  int64_t budget;      // master clocks granted and not yet used
  uint8_t irqLine;     // the GSU's IRQ output to the main CPU
  // Diagnostics.
  uint64_t steps;
  SuperFxTraceEntry trace[256];
  // Hooks, replays and the widescreen canvas.
  int32_t hookKey;  // PBR << 16 | address of the instruction that executes next; -1 none
  SuperFxHook *hooks;
  uint16_t hookCount, hookCapacity;
  uint8_t redirectPending;
  uint16_t redirectPc;
  uint32_t enhancementMode;  // 0 none, 1 widescreen canvas, 2 presentation replay
  uint8_t *drawColour, *drawCoverage, *doneColour, *doneCoverage;  // kSfxCanvasBytes each
  SuperFx *captureRecord;
  uint8_t *captureRam;
  uint16_t canvasWidth;   // right bound + 2 x extra + 1
  uint16_t extraColumns;  // added on each side
  uint8_t canvasHeight;
  uint8_t captureArmed, replayPending, canvasPlotting, frameAvailable, frameReady;
  uint8_t zeroWordCount;
  uint16_t zeroWords[8];
  uint16_t leftBound, rightBound;
  uint16_t matchPc;
  uint16_t leftBoundAddr, rightBoundAddr;
  uint8_t matchPbr;
  SuperFxPresentation *presentation;
};

// One job of the process-wide job log.
struct SuperFxJob {
  uint64_t start;  // master clock
  uint64_t end;    // 0 while the job runs
  uint32_t pc24;   // PBR << 16 | R15 at the start
  uint32_t reserved;
};
static_assert(sizeof(SuperFxJob) == 24, "job log entries are 24 bytes");

// ---- Life cycle (the cartridge)

// New GSU bound to the cartridge's ROM and RAM (not owned; sizes powers of
// two); null when none can be made.
SuperFx *superfx_create(uint8_t *rom, uint32_t rom_size, uint8_t *ram, uint32_t ram_size);
// Power-on. Hooks, the enhancement mode, the widescreen buffers and column
// count and the presentation record (disarmed) survive.
void superfx_reset(SuperFx *sfx);
// Frees what the record owns and the record (null allowed).
void superfx_destroy(SuperFx *sfx);
// The 696-byte block. A load that fails or is refused changes nothing.
void superfx_saveload(SuperFx *sfx, RtlStateStream *s);

// ---- Main-CPU side

// Register window ($3000-$32FF, address & $3FF).
uint8_t superfx_cpu_read_io(SuperFx *sfx, uint16_t adr);
void superfx_cpu_write_io(SuperFx *sfx, uint16_t adr, uint8_t val);
uint8_t superfx_cpu_read_rom(SuperFx *sfx, uint32_t adr);
uint8_t superfx_cpu_read_ram(SuperFx *sfx, uint32_t adr, uint8_t open_bus);
void superfx_cpu_write_ram(SuperFx *sfx, uint32_t adr, uint8_t val);
// Runs the GSU up to the master-clock position.
void superfx_sync(SuperFx *sfx, uint64_t master_clock);
// The GO bit (0 for null).
int superfx_is_running(SuperFx *sfx);

// ---- Host and mod access

uint16_t superfx_reg(SuperFx *sfx, int n);
// Sets R(n & 15) without the modified flag; R14 also starts the ROM buffer.
void superfx_set_reg(SuperFx *sfx, int n, uint16_t value);
// RAM byte in the current RAM bank, or the value of a store still buffered there.
uint8_t superfx_ram_peek(SuperFx *sfx, uint16_t adr);

// ---- PC hooks

// Installs, replaces (one entry per key) or, with a null function, removes a
// hook; false for null or when the table cannot grow.
bool superfx_set_pc_hook(SuperFx *sfx, uint32_t key, SuperFxHookFunc func, void *user);
void superfx_clear_pc_hooks(SuperFx *sfx);
// From inside a hook: continue at pc (same bank) without executing the
// hooked instruction.
void superfx_hook_redirect(SuperFx *sfx, uint16_t pc);

// ---- Job log

// Copies the newest min(max, jobs started, 4096) jobs, oldest first; returns
// how many.
int superfx_job_log(SuperFxJob *out, int max);

// ---- Replays

// A mode above 2 counts as 0.
void superfx_set_enhancement_mode(SuperFx *sfx, uint32_t mode);
uint32_t superfx_get_enhancement_mode(SuperFx *sfx);
// In mode 2: runs a copy of the live GSU on ramCopy (ramSize bytes, the
// caller's) in out (the caller's record, whose owned pointers stay null)
// until it stops, at most kSfxReplayStepLimit steps; true when it stopped.
bool superfx_replay_snapshot(SuperFx *sfx, uint8_t *ram_copy, SuperFx *out);
// The same with its own hook table for the run (count at most 65,535, every
// entry with a function).
bool superfx_replay_snapshot_with_hooks(SuperFx *sfx, uint8_t *ram_copy, SuperFx *out, const SuperFxHook *hooks,
                                        uint32_t count);
// In mode 2: replays every job that starts at pbr:pc after the live one stops.
bool superfx_set_presentation_replay(SuperFx *sfx, uint8_t pbr, uint16_t pc, SuperFxArmFunc arm,
                                     SuperFxDoneFunc done, void *user);

// ---- Widescreen canvas (mode 1)

// The job at matchPbr:matchPc is captured when it starts, with the bound
// words at the two RAM offsets, and replayed widened by extraColumns (at most
// 288) on each side into a canvas of height rows (at most 192).
void superfx_set_widescreen(SuperFx *sfx, uint16_t extra_columns, uint8_t match_pbr, uint16_t match_pc,
                            uint16_t left_bound_addr, uint16_t right_bound_addr, uint8_t height);
// RAM offsets whose words are zeroed before each replay (at most 8).
void superfx_set_widescreen_replay_zero_words(SuperFx *sfx, const uint16_t *words, uint32_t count);
// Makes the newest replayed canvas the one superfx_get_widescreen_frame reads.
void superfx_latch_widescreen_frame(SuperFx *sfx);
// The latched canvas: colour and coverage bytes, row stride = width.
bool superfx_get_widescreen_frame(SuperFx *sfx, const uint8_t **colour, const uint8_t **coverage, uint16_t *width,
                                  uint8_t *height);
