// SA-1 coprocessor: a second 65816 with its own memory controller, I-RAM and
// BW-RAM, timers, DMA with character conversion, an arithmetic unit and a
// variable-length bit reader. Register names follow the published SA-1
// register map ($2200-$225B).
#pragma once

#include <cstddef>
#include <cstdint>

struct Interp816;
struct RtlStateStream;

// Register block, 128 bytes; also stored whole in the stream (16-, 32- and
// 64-bit values little-endian, unnamed bytes zero). Single bytes hold 0 or 1
// unless a width is given.
struct Sa1Regs {
  uint8_t irq_to_sa1;     // 0  CCNT bit 7 as written
  uint8_t sa1_wait;       // 1  CCNT bit 6
  uint8_t sa1_reset;      // 2  CCNT bit 5: held in reset
  uint8_t nmi_to_sa1;     // 3  CCNT bit 4 as written
  uint8_t smeg;           // 4  CCNT bits 0-3
  uint8_t sie_irq;        // 5  SIE bit 7
  uint8_t sie_dma;        // 6  SIE bit 5
  uint8_t pad7;
  uint16_t crv, cnv, civ;  // 8, 10, 12
  uint8_t scnt_irq;        // 14 SCNT bit 7 as written
  uint8_t scnt_siv;        // 15 SCNT bit 6
  uint8_t scnt_snv;        // 16 SCNT bit 4
  uint8_t cmeg;            // 17 SCNT bits 0-3
  uint8_t cie_irq, cie_timer, cie_dma, cie_nmi;  // 18-21
  uint16_t snv, siv;                              // 22, 24
  uint8_t tmc_linear, tmc_v, tmc_h;               // 26-28
  uint8_t pad29;
  uint16_t hcnt, vcnt;          // 30, 32
  uint8_t bank_lorom[4];        // 34-37 CXB-FXB bit 7
  uint8_t bank[4];              // 38-41 CXB-FXB bits 0-2
  uint8_t bmaps;                // 42 bits 0-4
  uint8_t bmap_bitmap;          // 43 BMAP bit 7
  uint8_t bmap;                 // 44 BMAP bits 0-6
  uint8_t sbwe, cbwe;           // 45, 46
  uint8_t bwpa;                 // 47 bits 0-3
  uint8_t siwp, ciwp;           // 48, 49 one bit per 256-byte I-RAM page
  uint8_t dma_enable;           // 50 DCNT bit 7
  uint8_t dma_priority;         // 51 bit 6
  uint8_t dma_char;             // 52 bit 5
  uint8_t dma_type1;            // 53 bit 4
  uint8_t dma_dest_bwram;       // 54 bit 2
  uint8_t dma_source;           // 55 bits 0-1: 0 ROM, 1 BW-RAM, 2 I-RAM
  uint8_t cdma_end;             // 56 CDMA bit 7
  uint8_t cdma_chars;           // 57 characters per line 2^n, n <= 5
  uint8_t cdma_depth;           // 58 0 8bpp, 1 4bpp, 2 2bpp
  uint8_t pad59;
  uint32_t sda, dda;            // 60, 64 (24-bit)
  uint16_t dtc;                 // 68
  uint8_t bbf;                  // 70 bitmap view is 2bpp
  uint8_t brf[16];              // 71-86
  uint8_t mcnt_sum, mcnt_div;   // 87, 88
  uint8_t pad89;
  uint16_t ma, mb;              // 90, 92
  uint8_t pad94[2];
  uint64_t mr;                  // 96 (40 bits used)
  uint8_t of;                   // 104
  uint8_t vbd_auto;             // 105
  uint8_t vbd_bits;             // 106 1-16
  uint8_t vbd_offset;           // 107 0-7
  uint32_t vda;                 // 108 (24-bit)
  uint8_t s_irq_flag, s_dma_flag;                                 // 112, 113 S-CPU side
  uint8_t sa1_irq_flag, timer_flag, dma_flag, nmi_flag;           // 114-117 SA-1 side
  uint16_t hcr, vcr;                                              // 118, 120
  uint8_t pad122[6];
};
static_assert(sizeof(Sa1Regs) == 128, "SA-1 register block is 128 bytes");
static_assert(offsetof(Sa1Regs, crv) == 8 && offsetof(Sa1Regs, hcnt) == 30 && offsetof(Sa1Regs, sda) == 60 &&
                  offsetof(Sa1Regs, brf) == 71 && offsetof(Sa1Regs, mr) == 96 && offsetof(Sa1Regs, vda) == 108 &&
                  offsetof(Sa1Regs, hcr) == 118,
              "SA-1 register block layout");

// What a PC observer is handed before a watched instruction runs.
struct Sa1PcEvent {
  uint32_t pc;  // 24-bit
  uint32_t zero;
  uint64_t clock;  // SA-1 clock in master clocks
  uint8_t *iram;
  uint8_t *bwram;
  uint64_t iram_size;  // 2048
  uint64_t bwram_size;
  uint16_t x;
  uint8_t reserved[6];
};

typedef void (*Sa1PcObserver)(void *user, const Sa1PcEvent *event, uint32_t watched_count);

enum : uint32_t { kSa1IramSize = 2048, kSa1MaxWatchedPcs = 4, kSa1StateSize = 2238 };

struct Sa1 {
  uint8_t *rom;  // the cartridge's
  uint32_t rom_size;
  uint8_t *bwram;  // the cartridge's; absent when bwram_size is 0
  uint32_t bwram_size;
  uint8_t iram[kSa1IramSize];
  Interp816 *core;  // owned
  Sa1Regs regs;
  uint64_t clock;         // master clocks
  uint64_t instructions;
  uint32_t timer_h;
  uint16_t timer_v;
  uint8_t conv2_line;     // 0-15
  uint8_t conv1_active;
  uint8_t open_bus;       // last data byte seen on either side
  uint8_t vector_mode;    // during an interrupt entry: 0 none, 1 NMI, 2 IRQ
  uint32_t extra_cycles;  // of the instruction in progress
  uint32_t cpu_bus_address;  // S-CPU's, 24-bit
  Sa1PcObserver observer;
  void *observer_user;
  uint32_t watched[kSa1MaxWatchedPcs];
  uint32_t watched_count;
};

// New SA-1 over the cartridge's ROM and BW-RAM (both stay the cartridge's),
// reset; null when memory is short.
Sa1 *sa1_create(uint8_t *rom, uint32_t rom_size, uint8_t *bwram, uint32_t bwram_size);
// Power-on: registers and I-RAM cleared, held in reset, bank registers 0-3,
// BWPA 15, clocks 0. The observer survives.
void sa1_reset(Sa1 *sa1);
// Frees the core and the record (null allowed).
void sa1_destroy(Sa1 *sa1);
// S-CPU side of the chip's window; open_bus is what an unmapped read returns.
uint8_t sa1_cpu_read(Sa1 *sa1, uint8_t bank, uint16_t adr, uint8_t open_bus);
void sa1_cpu_write(Sa1 *sa1, uint8_t bank, uint16_t adr, uint8_t val);
// Pointer to the byte the S-CPU would read, or null (registers, overridden
// vectors, BW-RAM while a type-1 conversion is armed, unmapped).
uint8_t *sa1_cpu_memory_ptr(Sa1 *sa1, uint8_t bank, uint16_t adr);
// 1 when the chip asks for an S-CPU IRQ (0 for a missing SA-1).
int sa1_cpu_irq_pending(Sa1 *sa1);
void sa1_set_cpu_bus_address(Sa1 *sa1, uint32_t adr);
// Runs the SA-1 up to the master-clock position.
void sa1_sync(Sa1 *sa1, uint64_t master_clock);
// The two 64-bit counters (0 for a missing SA-1).
uint64_t sa1_instructions_executed(const Sa1 *sa1);
uint64_t sa1_master_clock(const Sa1 *sa1);
// Watches 1-4 PCs (each at most $FFFFFF); a null callback clears the
// observer. False, with nothing changed, for a list out of those bounds.
bool sa1_set_observer(Sa1 *sa1, const uint32_t *pcs, uint32_t count, Sa1PcObserver callback, void *user);
// The 2,238-byte block. A load that fails changes nothing.
void sa1_saveload(Sa1 *sa1, RtlStateStream *s);
