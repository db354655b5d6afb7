// S-DD1 decompression chip and its memory controller.
#pragma once

#include <cstdint>

struct RtlStateStream;
struct Sdd1;

// New record over the cartridge's ROM (not owned), or null.
Sdd1 *sdd1_create(const uint8_t *rom, uint32_t rom_size);
uint8_t sdd1_read(Sdd1 *sdd1, uint32_t adr);
void sdd1_write(Sdd1 *sdd1, uint32_t adr, uint8_t val);
// Shadows a DMA channel register write ($4300-$437F).
void sdd1_dma_channel_write(Sdd1 *sdd1, uint32_t adr, uint8_t val);
void sdd1_dma_init(Sdd1 *sdd1, int channel, uint32_t src, uint16_t count);
int sdd1_dma_active(Sdd1 *sdd1, int channel);
uint8_t sdd1_dma_get_byte(Sdd1 *sdd1, int channel);
// Serves a ROM read from the decompression path: 1 with *out set, 0 to leave it to the cartridge.
int sdd1_cpu_read(Sdd1 *sdd1, uint32_t adr, uint8_t *out);
// ROM byte of a $C0-$FF address through the bank mapping; 0 outside the ROM.
uint8_t sdd1_mmc_read(Sdd1 *sdd1, uint32_t adr);
// ROM offset of a $C0-$FF address, or -1.
int64_t sdd1_mmc_offset(Sdd1 *sdd1, uint32_t adr);
// ROM offset of a LoROM-area address, or -1.
int64_t sdd1_lorom_window_offset(Sdd1 *sdd1, uint8_t bank, uint16_t adr);
// The chip needs no clock.
void sdd1_sync(void);
void sdd1_reset(Sdd1 *sdd1);
// Releases every buffer and the record (null allowed).
void sdd1_destroy(Sdd1 *sdd1);
void sdd1_saveload(Sdd1 *sdd1, RtlStateStream *s);
