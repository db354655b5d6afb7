// S-DD1 decompression chip.
#pragma once

#include <cstdint>

struct RtlStateStream;
struct Sdd1;

uint8_t sdd1_read(Sdd1 *sdd1, uint32_t adr);
void sdd1_write(Sdd1 *sdd1, uint32_t adr, uint8_t val);
// Shadows a DMA channel register write ($4300-$437F).
void sdd1_dma_channel_write(Sdd1 *sdd1, uint32_t adr, uint8_t val);
void sdd1_dma_init(Sdd1 *sdd1, int channel, uint32_t src, uint16_t count);
int sdd1_dma_active(Sdd1 *sdd1, int channel);
uint8_t sdd1_dma_get_byte(Sdd1 *sdd1, int channel);
void sdd1_reset(Sdd1 *sdd1);
void sdd1_destroy(Sdd1 *sdd1);
void sdd1_saveload(Sdd1 *sdd1, RtlStateStream *s);
