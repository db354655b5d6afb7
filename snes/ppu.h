// The picture unit: registers, VRAM, CGRAM and OAM.
#pragma once

#include <cstdint>

struct RtlStateStream;

// 64-byte register block (saved in "PPU0", copied by the mid-frame recorder).
struct PpuRegs {
  uint8_t inidisp, obsel, oamaddl, oamaddh, bgmode, mosaic;
  uint8_t bgsc[4];
  uint8_t bg12nba, bg34nba, m7sel, setini;
  uint16_t hofs[4], vofs[4];
  int16_t m7a, m7b, m7c, m7d;
  uint16_t m7x, m7y, m7hofs, m7vofs;
  uint16_t fixed_color;
  uint8_t w12sel, w34sel, wobjsel, reserved;
  uint8_t wh[4];
  uint8_t wbglog, wobjlog, tm, ts, tmw, tsw, cgadsub, cgwsel;
};
static_assert(sizeof(PpuRegs) == 64, "PPU register block is 64 bytes");

struct Ppu {
  PpuRegs regs;
  uint16_t vram_addr;
  uint16_t cgram[256];
  uint16_t oam[256];
  uint16_t highOam[16];
  uint16_t vram[0x8000];
};

Ppu *ppu_init(void);
void ppu_free(Ppu *ppu);
void ppu_reset(Ppu *ppu);
// Register access by B-bus address ($2100 + adr).
uint8_t ppu_read(Ppu *ppu, uint8_t adr);
void ppu_write(Ppu *ppu, uint8_t adr, uint8_t val);
// The "PPU0" block of the hardware state stream.
void ppu_saveload(Ppu *ppu, RtlStateStream *s);

// Mid-frame register recording.
void ppu_rasterReset(void);
void ppu_rasterFieldBoundary(void);
void ppu_rasterRecord(uint16_t adr, int scanline, uint8_t val);
void ppu_wlog_note_reg(uint16_t adr, uint8_t val);
