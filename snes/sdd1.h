// S-DD1 decompression chip and its memory controller.
#pragma once

#include <cstddef>
#include <cstdint>

struct RtlStateStream;

enum { kSdd1BlockSize = 118 };

// A channel decompressing for the DMA unit.
struct Sdd1DmaChannel {
  uint8_t armed;
  uint32_t source;     // 24 bits
  uint32_t stream;     // where the compressed input continues
  uint32_t remaining;  // bytes the DMA still takes (at most 65536)
  uint8_t bufferValid;
  uint8_t *buffer;  // owned
  uint32_t bufferSize;
  uint32_t position;
};

// A channel serving repeated CPU reads of its shadowed DMA source address.
struct Sdd1ReadChannel {
  uint32_t source;  // from $43x2-$43x4
  uint16_t count;   // from $43x5/$43x6; 0 means 65536
  uint8_t armed;
  uint8_t *buffer;  // owned
  uint32_t bufferSize;
  uint32_t position;
};

struct Sdd1 {
  uint8_t dma_enable;     // $4800
  uint8_t decomp_enable;  // $4801; a channel's bit clears when its transfer ends
  uint8_t mmc[4];         // $4804-$4807: 1 MiB banks of $C0-$FF (bit 7 of $4805/$4807 folds LoROM banks)
  const uint8_t *rom;     // not owned
  uint32_t rom_size;
  Sdd1DmaChannel dma[8];
  Sdd1ReadChannel read[8];
};

// New record over the cartridge's ROM (not owned), or null.
Sdd1 *sdd1_create(const uint8_t *rom, uint32_t rom_size);
// $4800, $4801, $4804-$4807 read back their registers; anything else reads 0.
uint8_t sdd1_read(Sdd1 *sdd1, uint32_t adr);
void sdd1_write(Sdd1 *sdd1, uint32_t adr, uint8_t val);
// Shadows a DMA channel register write ($4300-$437F) for the read path.
void sdd1_dma_channel_write(Sdd1 *sdd1, uint32_t adr, uint8_t val);
// A DMA of count bytes (0: 65536) starts on the channel; it decompresses when
// the channel is enabled in $4800 and $4801.
void sdd1_dma_init(Sdd1 *sdd1, int channel, uint32_t src, uint16_t count);
int sdd1_dma_active(Sdd1 *sdd1, int channel);
// Next decompressed byte of an armed channel (0 when not armed).
uint8_t sdd1_dma_get_byte(Sdd1 *sdd1, int channel);
// The armed source address; 0 for a bad channel or no record.
uint32_t sdd1_dma_src_addr(Sdd1 *sdd1, int channel);
// Serves a ROM read from the decompression path: 1 with *out set, 0 to leave it to the cartridge.
int sdd1_cpu_read(Sdd1 *sdd1, uint32_t adr, uint8_t *out);
// ROM byte of a $C0-$FF address through the bank mapping; 0 outside the ROM.
uint8_t sdd1_mmc_read(Sdd1 *sdd1, uint32_t adr);
// ROM offset of a $C0-$FF address, or -1.
int64_t sdd1_mmc_offset(Sdd1 *sdd1, uint32_t adr);
// ROM offset of a LoROM-area address, or -1.
int64_t sdd1_lorom_window_offset(Sdd1 *sdd1, uint8_t bank, uint16_t adr);
// Decompresses length bytes (0: 65536) into out from in_size bytes of
// compressed input (read as 0 beyond it); the input bytes it used.
size_t sdd1_decompress(uint8_t *out, const uint8_t *in, size_t in_size, uint32_t length);
// Decompresses min(count, out_size, 65535) bytes read through the bank
// mapping from adr; the bytes produced (0 when an argument is missing or 0).
uint32_t sdd1_decompress_to_buf(Sdd1 *sdd1, uint32_t adr, uint32_t count, uint8_t *out, uint32_t out_size);
// The same from a copy of min(count, out_size) + 256 ROM bytes at the mapped
// offset (bytes past the ROM read 0); 0 when the address is unmapped.
uint32_t sdd1_test_decompress(Sdd1 *sdd1, uint32_t adr, uint32_t count, uint8_t *out, uint32_t out_size);
// The chip needs no clock.
void sdd1_sync(void);
void sdd1_reset(Sdd1 *sdd1);
// Releases every buffer and the record (null allowed).
void sdd1_destroy(Sdd1 *sdd1);
// The 118-byte block: registers and the DMA channels (buffers, positions and
// the read path are not saved). A loaded block has its fields masked; one
// whose byte counts cannot be valid fails the stream and changes nothing.
void sdd1_saveload(Sdd1 *sdd1, RtlStateStream *s);

// The published tables of the decompressor: the run length of each Golomb
// codeword, and the probability states {code number, next after MPS, next
// after LPS}.
extern const uint8_t kSdd1RunCount[256];
extern const uint8_t kSdd1Evolution[33][3];
