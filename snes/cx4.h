// CX4 coprocessor (HG51B core) and its data ROM.
#pragma once

#include <cstdint>

struct RtlStateStream;

enum {
  kCx4DataRomEntries = 1024,
  kCx4DataRomFileSize = 3072,  // entry k at 3k, 24 bits little-endian
  kCx4DataRamSize = 3072,
  kCx4BlockSize = 4337,
  kCx4RunLogSize = 4096,
};

// One program start ($7F4F written while halted); 12 bytes as copied out.
struct Cx4RunEntry {
  uint32_t sequence;
  uint16_t pcPage;
  uint8_t pcStart;
  uint8_t padding;
  uint32_t programOffset;
};
static_assert(sizeof(Cx4RunEntry) == 12, "run-log records are 12 bytes");

// Registers hold 24 bits unless noted.
struct Cx4 {
  uint16_t program[2][256];  // program cache pages
  uint32_t dataRom[kCx4DataRomEntries];
  uint8_t dataRam[kCx4DataRamSize];
  // Core.
  uint16_t pb;  // 15 bits
  uint8_t pc;
  uint8_t n, z, c, v, i;  // i: the IRQ flag
  uint32_t a;
  uint16_t p;    // 15 bits: next program bank
  uint64_t mul;  // 48 bits
  uint32_t mdr, rom, ram, mar, dpr;
  uint32_t gpr[16];
  // I/O.
  uint8_t lock;  // an invalid DMA stopped the core until $7F53
  uint8_t halt;
  uint8_t irqDisable;
  uint8_t reg7f52;
  uint8_t vectors[32];  // $7F60-$7F7F
  uint8_t romWait, ramWait;
  uint8_t suspendOn, suspendLength;  // length 0: until resumed
  uint8_t cacheLoad, cachePage;
  uint8_t cacheLock[2];
  uint32_t cacheTag[2];  // bus address loaded into each page
  uint32_t programOffset;
  uint16_t pcPage;  // 15 bits
  uint8_t pcStart;
  uint8_t dmaOn;
  uint32_t dmaSource, dmaTarget;
  uint16_t dmaLength;
  uint8_t busOn, busReading, busWriting, busWait;
  uint32_t busAddress;
  uint32_t stack[8];  // entry 0 newest, 23 bits
  // Cartridge memories (not owned).
  uint8_t *romData;
  uint32_t romSize;
  uint8_t *sramData;
  uint32_t sramSize;
  uint8_t irqLine;
  uint32_t dataRomReady;
  // Clock.
  uint64_t lastClock;  // master clock of the last sync
  int64_t budget;      // CX4 cycles granted and not yet used
  uint32_t clockRemainder;
  uint32_t syncing;
  // Diagnostics (never reset).
  Cx4RunEntry runLog[kCx4RunLogSize];
  uint32_t runCount;
  uint64_t instructionsExecuted;
  uint32_t rdromHits;
  uint32_t rdromWarned;
  uint8_t rdromSeen[128];
  uint32_t rdromBlockHits[4];
  uint32_t rdromLowest, rdromHighest;
  uint32_t rdromRangeValid;
};

// New CX4 bound to the cartridge's ROM and SRAM (not owned); null when none can be made.
Cx4 *cx4_create(uint8_t *rom, uint32_t rom_size, uint8_t *sram, uint32_t sram_size);
// Halted, with program cache, data RAM, registers and stack cleared; the data
// ROM, the cartridge bindings and the diagnostics stay.
void cx4_reset(Cx4 *cx4);
// Frees the record (null allowed).
void cx4_destroy(Cx4 *cx4);

// Main-CPU side of $6000-$7FFF (16-bit offsets): data RAM outside $xC00-$xFFF,
// the register window at $6C00-$6FFF and $7C00-$7FFF.
uint8_t cx4_read(Cx4 *cx4, uint16_t adr);
void cx4_write(Cx4 *cx4, uint16_t adr, uint8_t val);
// Host pointer into the data RAM for $6000-$7FFF outside $xC00-$xFFF, else null.
uint8_t *cx4_ram_ptr(Cx4 *cx4, uint16_t adr);
// True while a cache load, a DMA or a bus access is in progress (vectors then
// come from the register window).
int cx4_owns_bus(Cx4 *cx4);
// Register $7F40 + (adr & $3F): what $FFC0-$FFFF read while the CX4 owns the bus.
uint8_t cx4_read_vector_override(Cx4 *cx4, uint16_t adr);
// The IRQ line (0 for null), and its acknowledge.
int cx4_irq_pending(Cx4 *cx4);
void cx4_irq_acknowledge(Cx4 *cx4);
int cx4_locked(Cx4 *cx4);
// Runs the CX4 up to the master-clock position (20 MHz against the master
// clock); a position behind the last one only resets the reference.
void cx4_sync(Cx4 *cx4, uint64_t master_clock);
// The 4,337-byte block (layout in cx4.cpp). A loaded block has its fields
// masked to their widths; one that cannot be made valid fails the stream and
// changes nothing.
void cx4_saveload(Cx4 *cx4, RtlStateStream *s);
// Moves the 8-byte master-clock position the CX4 has run to (the runtime's
// execution record carries it, not the hardware block).
void cx4_saveload_clock(Cx4 *cx4, RtlStateStream *s);

// ---- Data ROM and diagnostics

// Fills the data ROM from its closed forms.
void cx4_synthesize_data_rom(Cx4 *cx4);
// Synthesizes the data ROM, then compares it with the first dump found:
// QUILLFEN_CX4_ROM, cx4.rom, cx4.data.rom, firmware/cx4.rom, then cx4.rom in
// rom_path's folder (rom_path may be null). A dump that differs wins. 1 (0
// only for null).
int cx4_load_firmware(Cx4 *cx4, const char *rom_path);
// 1 when the file decided the table (equal, or differing and taken), 0 to
// try the next candidate (missing or not 3,072 bytes).
int cx4_verify_against_file(Cx4 *cx4, const char *path);
int cx4_firmware_loaded(Cx4 *cx4);
// Program starts so far, and the newest min(count, max, 4096), oldest first.
uint32_t cx4_run_ring_count(Cx4 *cx4);
uint32_t cx4_run_ring_copy(Cx4 *cx4, Cx4RunEntry *out, uint32_t max);
uint64_t cx4_instructions_executed(Cx4 *cx4);
uint32_t cx4_rdrom_hits(Cx4 *cx4);
// RDROM count by index >> 8 (block 0-3).
uint32_t cx4_rdrom_block_hits(Cx4 *cx4, int block);
// Distinct data ROM indices read.
uint32_t cx4_rdrom_distinct(Cx4 *cx4);
// Lowest and highest index read (0 before the first RDROM); null outputs allowed.
void cx4_rdrom_index_range(Cx4 *cx4, uint32_t *lowest, uint32_t *highest);
