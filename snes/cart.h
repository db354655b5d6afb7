// The cartridge: ROM, battery RAM (SRAM), board type and coprocessor, and
// the cartridge's share of the A-bus.
#pragma once

#include <cstddef>
#include <cstdint>

struct Cx4;
struct Dsp1;
struct RtlStateStream;
struct Sa1;
struct Sdd1;
struct Snes;
struct SuperFx;

enum {
  kCartNone = 0,
  kCartLoRom = 1,
  kCartHiRom = 2,
  kCartSuperFx = 3,
  kCartCx4 = 4,
  kCartDsp1LoRom = 5,
  kCartDsp1HiRom = 6,
  kCartSa1 = 7,
  kCartSdd1 = 8,
};

// Largest image snes_loadRom accepts and largest SRAM a header may claim (the
// most that the LoROM and HiROM SRAM windows can address).
enum : uint32_t { kCartMaxImage = 16u << 20, kCartMaxSram = 512u << 10 };
// Largest ROM file: the largest image behind a 512-byte copier header. A
// reader of ROM files need not read more.
enum : uint32_t { kCartMaxFile = kCartMaxImage + 512 };
// Smallest ROM file snes_loadRom takes: one 32 KiB bank.
enum : uint32_t { kCartMinFile = 32768 };

struct Cart {
  Snes *snes;
  uint8_t type;  // kCart*; 0 before a load
  uint8_t *rom;  // owned, mirrored to romSize
  uint32_t romSize;     // mapped size (power of two, at least 32 KiB)
  uint32_t loadedSize;  // image size as loaded
  uint8_t *ram;         // SRAM, owned, absent when ramSize is 0
  uint32_t ramSize;
  const uint64_t *masterClock;  // position coprocessors are caught up to
  uint32_t cpuBusAddress;       // bank << 16 | address last noted by the runtime
  // At most one coprocessor is present; each is owned.
  SuperFx *superfx;
  Cx4 *cx4;
  Dsp1 *dsp1;
  Sa1 *sa1;
  Sdd1 *sdd1;
};

// One internal-header candidate read by readHeader.
struct CartHeader {
  uint8_t kind;  // 3 extended header (maker $33), 2 when title byte 21 is 0, else 1
  char title[22];
  uint8_t mapMode;  // $FFD5
  uint8_t coproc;   // chipset high nibble
  uint8_t chips;    // chipset low nibble
  uint8_t chipset;  // $FFD6
  uint64_t romSize;   // 1024 << ($FFD7 & 31)
  uint64_t sramSize;  // 1024 << ($FFD8 & 31)
  uint8_t region, maker, version;
  uint16_t checksumComplement, checksum;
  char makerCode[3];
  char gameCode[5];
  uint64_t flashSize, expRamSize;  // kind 3 only
  uint8_t specialVersion;          // kind 3 only
  uint8_t chipSubtype;             // $FFBF, kinds 2 and 3
  uint8_t pal;
  uint8_t provisionalType;  // 1 below $9000, else 2
  int16_t score;
};

// Fills a candidate from the 64-byte header (and the 16 bytes before it) at pos.
void readHeader(const uint8_t *data, size_t length, uint32_t pos, CartHeader *out);
// The header candidate snes_loadRom chooses for an image of length bytes
// (readable at $7FC0): 0 at $7FC0, 1 at $81C0, 2 at $FFC0, 3 at $101C0 (1
// and 3 behind a copier header); *out is filled.
int cart_chooseHeader(const uint8_t *data, size_t length, CartHeader *out);
// Whether the header snes_loadRom would choose is a cartridge's: a reset
// vector into the image's ROM, and a LoROM/HiROM map mode or a matching
// checksum and complement. False for sizes the loader refuses.
bool cart_headerPlausible(const uint8_t *data, size_t length);
// Examines and installs a player's ROM image; the bytes stay the caller's.
// False, with a message on stdout and nothing loaded, for a refused image.
bool snes_loadRom(Snes *snes, const uint8_t *data, size_t length);
// False, with snes_loadRom's message on stdout, for a file of more than
// kCartMaxFile bytes.
bool cart_romFileFits(uint64_t length);
// The reason the last snes_loadRom on this thread refused its image, in
// words ("rom to small (24 bytes)"); "" after a success.
const char *snes_load_error(void);

// Zero-filled cartridge around the system record.
Cart *cart_init(Snes *snes);
// Destroys the coprocessor and frees ROM, SRAM and the record (null allowed).
void cart_free(Cart *cart);
// Resets whichever coprocessor exists.
void cart_reset(Cart *cart);
// Installs a copy of rom (romSize bytes, a power of two), zero-filled SRAM of
// sramSize bytes and the coprocessor of the type. False when memory is short.
bool cart_load(Cart *cart, uint8_t type, const uint8_t *rom, uint32_t romSize, uint32_t sramSize);
// The cartridge's share of the A-bus; unmapped reads return 0, stray writes are ignored.
uint8_t cart_read(Cart *cart, uint8_t bank, uint16_t adr);
void cart_write(Cart *cart, uint8_t bank, uint16_t adr, uint8_t val);
// Pointer to the ROM byte an address maps to, or null (no ROM, banks $7E/$7F,
// SRAM, coprocessor windows, unmapped).
uint8_t *cart_getRomPtr(Cart *cart, uint8_t bank, uint16_t adr);
// Catches every present coprocessor up to the master-clock position.
void cart_sync_coprocessors(Cart *cart, uint64_t master_clock);
// Notes the CPU bus address (bank << 16 | adr) for the SA-1.
void cart_note_cpu_bus(Cart *cart, uint8_t bank, uint16_t adr);
// Replaces the clock the coprocessors are caught up to (null: none).
void cart_set_master_clock_source(Cart *cart, const uint64_t *clock);
// The cartridge block of the hardware state stream.
void cart_saveload(Cart *cart, RtlStateStream *s);
