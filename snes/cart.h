// The cartridge: ROM, battery RAM, board type and coprocessor.
#pragma once

#include <cstdint>

struct RtlStateStream;
struct Sdd1;
struct Snes;

struct Cart {
  Snes *snes;
  uint8_t type;  // 1 LoROM, 2 HiROM, 3 SuperFX, 4 CX4, 5/6 DSP-1, 7 SA-1, 8 S-DD1; 0 before a load
  uint8_t *rom;
  uint32_t romSize;     // mapped size (power of two)
  uint32_t loadedSize;  // image size as loaded
  uint8_t *ram;         // SRAM, absent when ramSize is 0
  uint32_t ramSize;
  const uint64_t *masterClock;  // position coprocessors are caught up to
  uint32_t cpuBusAddress;
  Sdd1 *sdd1;
};

Cart *cart_init(Snes *snes);
void cart_free(Cart *cart);
void cart_reset(Cart *cart);
uint8_t cart_read(Cart *cart, uint8_t bank, uint16_t adr);
void cart_write(Cart *cart, uint8_t bank, uint16_t adr, uint8_t val);
void cart_saveload(Cart *cart, RtlStateStream *s);
