// DMA and HDMA: the eight channels at $4300-$437F.
#pragma once

#include <cstdint>

struct RtlStateStream;
struct Snes;

// 26-byte channel record; this exact layout is stored in the state stream.
struct DmaChannel {
  uint8_t bAdr;
  uint8_t pad1;
  uint16_t aAdr;
  uint8_t aBank;
  uint8_t pad5;
  uint16_t size;  // 0 means 65,536; indirect HDMA: current indirect address
  uint8_t indBank;
  uint8_t pad9;
  uint16_t hdmaTableAdr;
  uint8_t lineCounter;
  uint8_t spareByte;
  uint8_t dmaPending;
  uint8_t hdmaActive;
  uint8_t mode;
  uint8_t fixedAdr;
  uint8_t adrDecrement;
  uint8_t indirect;
  uint8_t fromB;
  uint8_t bit5;
  uint8_t lineTransfer;
  uint8_t hdmaDone;
  uint8_t unitIndex;
  uint8_t pad25;
};
static_assert(sizeof(DmaChannel) == 26, "DMA channel record is 26 bytes");

// Most master clocks a general DMA can leave to wait: the 16 of its start,
// then one channel of 65,536 bytes at 8 a byte and 8 for the channel.
enum { kDmaWaitCountMax = 16 + 8 + 8 * 65536 };

struct Dma {
  Snes *snes;
  uint8_t hdmaInitPending;  // bit n: channel n loads its table at its next HDMA line
  DmaChannel channel[8];
  uint32_t waitCount;  // master clocks before the next step (2 a step)
  uint8_t busy;
};

// Called for general DMA into VRAM: bank, address, VRAM word address, count.
typedef void DmaVramNotifyHook(uint8_t bank, uint16_t adr, uint16_t vram_addr, uint16_t size);

Dma *dma_init(Snes *snes);
void dma_free(Dma *dma);
void dma_reset(Dma *dma);
uint8_t dma_read(Dma *dma, uint16_t adr);
void dma_write(Dma *dma, uint16_t adr, uint8_t val);
// MDMAEN (hdma = false) or HDMAEN (hdma = true) write.
void dma_startDma(Dma *dma, uint8_t val, bool hdma);
// Returns the busy byte before the call; when busy, performs one step.
uint8_t dma_cycle(Dma *dma);
// Frame start of HDMA, and the HDMA of one line (at the line's end).
void dma_initHdma(Dma *dma);
void dma_doHdma(Dma *dma);
// The 222-byte block; a loading stream holding the older 216-byte block is
// recognised by peeking at the picture unit's header that follows it. A block
// whose wait count is above kDmaWaitCountMax fails the stream and leaves the
// unit as it was.
void dma_saveload(Dma *dma, RtlStateStream *s);
bool dma_stream_has_old_block(RtlStateStream *s);
uint8_t dma_hdma_pending_init_get(const Dma *dma);
void dma_hdma_pending_init_set(Dma *dma, uint8_t val);
uint32_t dma_hdmaMasterEstimate(const Dma *dma);
bool dma_source_is_offmap(uint8_t cart_type, bool fromB, uint8_t bank, uint16_t adr);
void dma_set_vram_notify_hook(DmaVramNotifyHook *hook);
